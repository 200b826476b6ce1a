"""The estimators: the same bits as orvanel.fit and Model on the same data and start, the
parameter letters, and scikit-learn's clone, Pipeline and GridSearchCV."""

from __future__ import annotations

import numpy as np
import pytest

import orvanel

pytestmark = pytest.mark.filterwarnings("ignore::orvanel.FitWarning")  # the sequence of one step says so

MODELS = {
    "gaussian": orvanel.Model([0.6, 0.4], [[0.9, 0.1], [0.2, 0.8]],
                              orvanel.Gaussian([[0.0, 1.0], [3.0, -1.0]], variances=[[1.0, 0.5], [0.7, 1.0]])),
    "categorical": orvanel.Model([0.5, 0.5], [[0.85, 0.15], [0.1, 0.9]],
                                 orvanel.Categorical([[0.7, 0.2, 0.1], [0.1, 0.3, 0.6]])),
    "poisson": orvanel.Model([0.5, 0.5], [[0.9, 0.1], [0.15, 0.85]], orvanel.Poisson([1.5, 7.0])),
    "bernoulli": orvanel.Model([0.5, 0.5], [[0.9, 0.1], [0.2, 0.8]],
                               orvanel.Bernoulli([[0.9, 0.2, 0.1], [0.1, 0.7, 0.8]])),
}
LENGTHS = [180, 1, 120]

# name: (estimator, family of orvanel.fit, its options, how a sequence is a block of rows of X)
CASES = {
    "gaussian diag": (lambda **o: orvanel.GaussianHMM(2, **o), "gaussian",
                      {"covariance": "diag", "init": "kmeans"}, lambda x: x),
    "gaussian full": (lambda **o: orvanel.GaussianHMM(2, covariance_type="full", **o), "gaussian",
                      {"covariance": "full", "init": "kmeans"}, lambda x: x),
    "categorical": (lambda **o: orvanel.CategoricalHMM(2, **o), "categorical", {}, lambda x: x[:, None]),
    "poisson": (lambda **o: orvanel.PoissonHMM(2, **o), "poisson", {"init": "kmeans"}, lambda x: x[:, None]),
    "bernoulli": (lambda **o: orvanel.BernoulliHMM(2, **o), "bernoulli", {}, lambda x: x),
}


def data(family: str, seed: int = 3):
    sequences, _ = MODELS[family].sample(LENGTHS, seed=seed)
    return sequences


@pytest.mark.parametrize("case", CASES)
def test_an_estimator_fits_and_decodes_the_bits_of_orvanel_fit_and_its_model(case):
    make, family, options, as_rows = CASES[case]
    sequences = data(family.split()[0])
    X = np.concatenate([as_rows(x) for x in sequences])
    estimator = make(random_state=5, n_iter=25).fit(X, LENGTHS)
    reference = orvanel.fit([as_rows(x) if family == "gaussian" else x for x in sequences], 2, family, seed=5,
                            max_iter=25, tol=1e-2, tol_mode="absolute", **options)
    assert np.array_equal(estimator.trace_, reference.trace) and estimator.converged_ == reference.converged
    model = reference.model
    assert np.array_equal(estimator.startprob_, model.initial) and np.array_equal(estimator.transmat_, model.transition)
    for key, value in model.emission.arrays().items():
        if key in ("means", "covariances", "probabilities", "rates"):
            assert np.array_equal(getattr(estimator.model_.emission, key), value), key
    decoded = [as_rows(x) if family == "gaussian" else x for x in sequences]
    assert np.array_equal(estimator.predict(X, LENGTHS), np.concatenate([r.path for r in model.viterbi(decoded)]))
    assert np.array_equal(estimator.predict_proba(X, LENGTHS),
                          np.concatenate([r.smoothed for r in model.smooth(decoded)]))
    assert estimator.score(X, LENGTHS) == model.score(decoded) == reference.log_likelihood
    assert estimator.aic(X, LENGTHS) == reference.aic and estimator.bic(X, LENGTHS) == reference.bic


def test_attributes_set_by_the_caller_start_the_fit_and_params_choose_what_moves():
    X = data("gaussian")
    rows = np.concatenate(X)
    start = MODELS["gaussian"]
    estimator = orvanel.GaussianHMM(2, init_params="", n_iter=8, tol=0.0)
    estimator.startprob_, estimator.transmat_ = start.initial, start.transition
    estimator.means_, estimator.covars_ = start.emission.means + 0.5, start.emission.covariances
    estimator.fit(rows, LENGTHS)
    reference = orvanel.fit(X, 2, start=orvanel.Model(start.initial, start.transition, orvanel.Gaussian(
        start.emission.means + 0.5, start.emission.covariances, covariance="diag")), max_iter=8, tol=0.0,
        tol_mode="absolute")
    assert np.array_equal(estimator.trace_, reference.trace) and estimator.n_iter_ == 8
    assert np.array_equal(estimator.means_, reference.model.emission.means)

    held = orvanel.GaussianHMM(2, params="t", init_params="tmc", random_state=1, n_iter=5)
    held.startprob_ = np.array([0.25, 0.75])
    held.fit(rows, LENGTHS)
    drawn = orvanel.fitting.draw_start(X, 2, seed=1, covariance="diag", init="kmeans").emission
    assert np.array_equal(held.startprob_, [0.25, 0.75]) and np.array_equal(held.means_, drawn.means)
    assert not np.array_equal(held.transmat_, np.full((2, 2), 0.5))


def test_string_symbols_are_fitted_decoded_and_sampled_as_labels():
    symbols = np.array(["heads", "tails", "edge"])
    X = symbols[data("categorical")[0]][:, None]
    estimator = orvanel.CategoricalHMM(2, random_state=2, n_iter=20).fit(X)
    assert list(estimator.symbols_) == sorted(symbols)
    drawn, states = estimator.sample(40, random_state=3)
    assert drawn.shape == (40, 1) and set(drawn[:, 0]) <= set(symbols) and len(states) == 40
    assert np.array_equal(estimator.predict(X), estimator.model_.viterbi(X[:, 0]).path)
    assert np.array_equal(estimator.model_.emission.encode(X[:, 0]), np.searchsorted(estimator.symbols_, X[:, 0]))


def test_annotated_chains_take_classes_per_row():
    model = orvanel.Model([[0.5, 0.5], [0.9, 0.1]], [[[0.9, 0.1], [0.2, 0.8]], [[0.5, 0.5], [0.5, 0.5]]],
                          orvanel.Poisson([1.0, 6.0]))
    classes = [np.tile([1, 1, 2], n // 3) for n in (150, 90)]
    sequences, _ = model.sample([150, 90], classes=classes, seed=4)
    X, a = np.concatenate(sequences)[:, None], np.concatenate(classes)
    estimator = orvanel.PoissonHMM(2, random_state=6, n_iter=15).fit(X, [150, 90], classes=a)
    reference = orvanel.fit(sequences, 2, "poisson", classes=classes, seed=6, init="kmeans", max_iter=15, tol=1e-2,
                            tol_mode="absolute")
    assert estimator.startprob_.shape == (2, 2) and estimator.transmat_.shape == (2, 2, 2)
    assert np.array_equal(estimator.trace_, reference.trace)
    assert estimator.score(X, [150, 90], classes=a) == reference.log_likelihood


def test_decode_by_viterbi_and_by_posteriors():
    X = np.concatenate(data("gaussian"))
    estimator = orvanel.GaussianHMM(2, random_state=0).fit(X, LENGTHS)
    log_weight, path = estimator.decode(X, LENGTHS)
    log_likelihood, states = estimator.decode(X, LENGTHS, algorithm="map")
    assert log_weight <= log_likelihood and log_likelihood == estimator.score(X, LENGTHS)
    assert np.array_equal(states, estimator.predict_proba(X, LENGTHS).argmax(axis=1))
    assert np.array_equal(path, estimator.set_params(algorithm="viterbi").predict(X, LENGTHS))
    assert np.array_equal(states, estimator.set_params(algorithm="map").predict(X, LENGTHS))


@pytest.mark.parametrize("make, call, message", [
    (lambda: orvanel.GaussianHMM(2, params="stm"), "fit", "re-estimated together"),
    (lambda: orvanel.GaussianHMM(2, init_params="sx"), "fit", "letters among 'stmc'"),
    (lambda: orvanel.GaussianHMM(2, covariance_type="tied"), "fit", "tie none"),
    (lambda: orvanel.GaussianHMM(2, algorithm="forward"), "fit", "algorithm"),
    (lambda: orvanel.GaussianHMM(2), "lengths", "summing to the n_samples = 301"),
    (lambda: orvanel.GaussianHMM(2), "predict", "has no startprob_: fit it first"),
    (lambda: orvanel.GaussianHMM(2), "flat", "one feature: X.reshape"),
    (lambda: orvanel.GaussianHMM(2), "set_params", "not a parameter of GaussianHMM"),
])
def test_estimator_faults_are_named(make, call, message):
    X = np.concatenate(data("gaussian"))
    calls = {"fit": lambda e: e.fit(X, LENGTHS), "lengths": lambda e: e.fit(X, [300]),
             "predict": lambda e: e.predict(X), "flat": lambda e: e.fit(X[:, 0]),
             "set_params": lambda e: e.set_params(n_states=3)}
    with pytest.raises((ValueError, AttributeError), match=message):
        calls[call](make())


def test_scikit_learn_clones_pipelines_and_searches_the_estimators():
    pytest.importorskip("sklearn")
    from sklearn.base import clone
    from sklearn.model_selection import GridSearchCV, KFold
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    X = np.concatenate(data("gaussian", seed=8))
    estimator = orvanel.GaussianHMM(3, covariance_type="full", random_state=np.random.RandomState(1), n_iter=7)
    copy = clone(estimator)
    parameters = estimator.get_params()
    assert {**copy.get_params(), "random_state": None} == {**parameters, "random_state": None}
    assert not hasattr(copy, "means_")
    assert repr(copy).startswith("GaussianHMM(n_components=3, covariance_type='full'")

    pipeline = make_pipeline(StandardScaler(), orvanel.GaussianHMM(2, random_state=0)).fit(X)
    scaled = StandardScaler().fit_transform(X)
    alone = orvanel.GaussianHMM(2, random_state=0).fit(scaled)
    assert np.array_equal(pipeline.predict(X), alone.predict(scaled)) and pipeline.score(X) == alone.score(scaled)

    search = GridSearchCV(orvanel.GaussianHMM(random_state=0, n_iter=20), {"n_components": [1, 2, 3]},
                          cv=KFold(3)).fit(X)
    assert search.best_params_["n_components"] > 1 and search.best_estimator_.n_components == \
        search.best_params_["n_components"]


def test_a_sequence_of_weight_zero_changes_nothing():
    sequences = data("poisson")
    start = MODELS["poisson"]
    kept = orvanel.fit([sequences[0], sequences[2]], 2, start=start, max_iter=6, tol=0.0)
    weighted = orvanel.fit(sequences, 2, start=start, max_iter=6, tol=0.0, weights=[1, 0, 1])
    assert np.array_equal(kept.trace, weighted.trace)
    assert np.array_equal(kept.model.transition, weighted.model.transition)
    assert np.array_equal(kept.model.emission.rates, weighted.model.emission.rates)
    estimator = orvanel.PoissonHMM(2, init_params="", n_iter=6, tol=0.0)
    estimator.startprob_, estimator.transmat_ = start.initial, start.transition
    estimator.lambdas_ = start.emission.rates[:, None]
    estimator.fit(np.concatenate(sequences)[:, None], LENGTHS, weights=[1, 0, 1])
    assert np.array_equal(estimator.trace_, weighted.trace)


def test_known_states_in_fitting_are_those_of_orvanel_fit_and_pin_the_posteriors():
    sequences = data("gaussian")
    X = np.concatenate(sequences)
    known = np.full(len(X), -1)
    known[[0, 50, 51, 200]] = [1, 0, 0, 1]
    estimator = orvanel.GaussianHMM(2, random_state=3, n_iter=12).fit(X, LENGTHS, known=known)
    reference = orvanel.fit(sequences, 2, seed=3, init="kmeans", covariance="diag", max_iter=12, tol=1e-2,
                            tol_mode="absolute", known=np.split(known, np.cumsum(LENGTHS)[:-1]))
    assert np.array_equal(estimator.trace_, reference.trace)
    posteriors = estimator.predict_proba(X, LENGTHS, known=known)
    pinned = known >= 0
    assert (posteriors[pinned][np.eye(2)[known[pinned]] == 0] == 0).all()
