"""EM: the M-step against the enumerated expected complete log-weight, monotone
log-likelihoods, structural zeros, degenerate data, options and argument checks.

The E-step here is the enumeration of every path (brute_force.py), so that these tests
hold the M-step and the iterations to the mathematics whatever the library computes;
test_fit_library.py holds the library's E-step to the same enumeration."""

from __future__ import annotations

import numpy as np
import pytest
from brute_force import enumerate_many, path_log_weights

import orvanel
from orvanel import fitting

VARIANTS = {
    "homogeneous": (None, None),
    "annotated": ([2, 1, 2, 2, 1, 1], None),
    "restarting": ([1, 2, 2, 1, 2, 1], [0, 1, 0, 1, 0, 0]),
}
EMISSIONS = {
    "categorical": (orvanel.Categorical([[0.6, 0.3, 0.1], [0.2, 0.2, 0.6]]), np.array([0, 2, 2, 1, 0, 2])),
    "poisson": (orvanel.Poisson([1.0, 3.0]), np.array([0, 4, 5, 1, 0, 9])),
    "gaussian": (orvanel.Gaussian([0.0, 1.0], [1.0, 2.0]), np.array([0.1, 1.9, 2.5, -0.3, 0.0, 7.0])),
    "gaussian full": (orvanel.Gaussian([[0.0, 0.0], [1.0, 1.0]], [np.eye(2), 2 * np.eye(2)]),
                      np.array([[0.1, 0.2], [1.9, 1.0], [2.5, 2.0], [-0.3, 0.1], [0.0, 0.5], [7.0, -3.0]])),
    "gaussian gaps": (orvanel.Gaussian([[0.0, 0.0], [1.0, 1.0]], [np.eye(2), [[2.0, 0.5], [0.5, 1.0]]]),
                      np.array([[0.1, np.nan], [1.9, 1.0], [np.nan, np.nan], [-0.3, 0.1], [np.nan, 0.5], [7.0, -3.0]])),
    "bernoulli": (orvanel.Bernoulli([[0.2, 0.7, 0.5], [0.6, 0.3, 0.5]]),
                  np.array([[0, 1, 1], [1, np.nan, 1], [1, 0, 1], [np.nan] * 3, [0, 1, np.nan], [1, 1, 1.0]])),
    "fixed": (orvanel.Fixed(2), np.array([[0.9, 0.1], [0.2, 0.7], [0.5, 0.5], [1.0, 0.0], [0.3, 0.3], [0.1, 0.8]])),
}


@pytest.fixture
def enumerated(monkeypatch):
    monkeypatch.setattr(fitting, "expectations", enumerate_many)


def start_model(variant: str, emission) -> orvanel.Model:
    if variant == "homogeneous":
        return orvanel.Model([0.6, 0.4], [[0.7, 0.3], [0.4, 0.6]], emission)
    return orvanel.Model([[0.6, 0.4], [0.3, 0.7]], [[[0.7, 0.3], [0.4, 0.6]], [[0.2, 0.8], [0.5, 0.5]]], emission)


def expected_complete_log_weight(model, other, x, classes, restarts):
    """Σ over paths of p(path | x; model) · log(weight of the path and of x under other)."""
    T = len(x)
    paths, chain = path_log_weights(T, model.initial_rows, model.transition_stack, classes, restarts)
    joint = chain + model.log_likelihoods(x)[np.arange(T), paths].sum(axis=1)
    posterior = np.exp(joint - joint.max())
    posterior /= posterior.sum()
    _, other_chain = path_log_weights(T, other.initial_rows, other.transition_stack, classes, restarts)
    other_joint = other_chain + other.log_likelihoods(x)[np.arange(T), paths].sum(axis=1)
    with np.errstate(invalid="ignore"):  # paths of posterior 0 and weight 0 count as 0
        return float(np.where(posterior > 0, posterior * other_joint, 0).sum())


def nearby(model: orvanel.Model, rng, scale: float) -> orvanel.Model:
    """The chain mixed with random distributions of the same zeros."""
    def mix(p):
        noise = rng.random(p.shape) * (p > 0)
        return (1 - scale) * p + scale * noise / noise.sum(axis=-1, keepdims=True)
    return model.with_parameters(mix(model.initial_rows), mix(model.transition_stack), model.emission)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("family", EMISSIONS)
def test_one_m_step_maximises_the_enumerated_expected_complete_log_weight(variant, family, rng):
    emission, x = EMISSIONS[family]
    classes, restarts = VARIANTS[variant]
    model = start_model(variant, emission)
    data = fitting._check_data([x], False, model, classes, restarts)
    updated = fitting.maximise(model, enumerate_many(model, data), data)
    best = expected_complete_log_weight(model, updated, x, classes, restarts)
    assert best > expected_complete_log_weight(model, model, x, classes, restarts)
    for scale in (1e-4, 1e-2, 0.3):
        other = nearby(updated, rng, scale)
        assert expected_complete_log_weight(model, other, x, classes, restarts) <= best + 1e-12 * abs(best)


@pytest.mark.filterwarnings("ignore::orvanel.FitWarning")  # the annotated example starts in class 2 only
@pytest.mark.filterwarnings("ignore::orvanel.VarianceFloorWarning")  # six points in two dimensions
@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("family", EMISSIONS)
def test_the_log_likelihood_never_decreases(variant, family, enumerated):
    emission, x = EMISSIONS[family]
    classes, restarts = VARIANTS[variant]
    for start in (start_model(variant, emission), None):
        result = orvanel.fit(x, 2, emission, classes=classes, restarts=restarts, start=start, seed=5,
                             max_iter=30, tol=0)
        assert len(result.trace) > 2 and np.isfinite(result.trace).all()
        assert np.diff(result.trace).min() >= -1e-12 * np.abs(result.trace).max()


def test_many_sequences_add_their_counts(enumerated):
    emission, x = EMISSIONS["poisson"]
    model = start_model("restarting", emission)
    classes, restarts = VARIANTS["restarting"]
    pieces = [x[:4], x[4:]]
    data = fitting._check_data(pieces, True, model, [classes[:4], classes[4:]], [restarts[:4], restarts[4:]])
    together = enumerate_many(model, data)
    apart = [enumerate_many(model, fitting._check_data([p], False, model, a, r))
             for p, a, r in zip(pieces, [classes[:4], classes[4:]], [restarts[:4], restarts[4:]])]
    np.testing.assert_allclose(together.transitions, apart[0].transitions + apart[1].transitions)
    result = orvanel.fit(pieces, 2, emission, classes=[classes[:4], classes[4:]], restarts=[restarts[:4], restarts[4:]],
                         start=model, max_iter=1)
    assert result.trace[0] == pytest.approx(apart[0].log_likelihood + apart[1].log_likelihood)


def test_structural_zeros_stay_zero(enumerated):
    emission, x = EMISSIONS["gaussian"][0], np.array([0.1, -0.2, 0.0, 3.0, 3.2, 2.9])
    left_to_right = orvanel.Model([1.0, 0.0], [[0.6, 0.4], [0.0, 1.0]], emission)
    result = orvanel.fit(x, 2, emission, start=left_to_right, max_iter=20)
    assert result.model.initial[1] == 0 and result.model.transition[1, 0] == 0
    assert 0 < result.model.transition[0, 1] < 1
    assert result.n_parameters == 0 + 1 + 4  # initial: none free; transition: row 0; two means, two variances


def test_fixed_parts_keep_their_values(enumerated):
    emission, x = EMISSIONS["gaussian"]
    model = start_model("homogeneous", emission)
    result = orvanel.fit(x, 2, emission, start=model, fixed=("transition", "emission"), max_iter=5)
    np.testing.assert_array_equal(result.model.transition, model.transition)
    np.testing.assert_array_equal(result.model.emission.means, emission.means)
    assert not np.array_equal(result.model.initial, model.initial)
    assert result.n_parameters == 1


def test_more_starts_keep_the_best_and_report_every_iteration(enumerated, capsys):
    emission, x = EMISSIONS["poisson"]
    one = orvanel.fit(x, 2, "poisson", seed=3, max_iter=10)
    seen = []
    three = orvanel.fit(x, 2, "poisson", seed=3, n_init=3, max_iter=10, progress=True,
                        callback=lambda i, m, ll: seen.append((i, ll)))
    assert three.log_likelihood >= one.log_likelihood
    assert seen[:len(one.trace)] == list(enumerate(one.trace))  # the first start is the one start of `one`
    assert "EM" in capsys.readouterr().err
    assert three.aic == 2 * three.n_parameters - 2 * three.log_likelihood
    assert three.bic == pytest.approx(three.n_parameters * np.log(6) - 2 * three.log_likelihood)


def test_a_state_no_step_occupies_is_an_error(enumerated):
    x = np.array([0, 1, 0, 1, 1])
    never = orvanel.Categorical([[0.5, 0.5, 0.0], [0.0, 0.0, 1.0]])  # state 1 only emits the unseen symbol 2
    with pytest.raises(orvanel.EmptyStateError, match=r"state\(s\) \[1\] .* occupied by no step"):
        orvanel.fit(x, 2, never, start=orvanel.Model([0.5, 0.5], [[0.5, 0.5], [0.5, 0.5]], never))


def test_a_class_that_never_occurs_keeps_its_values_with_a_warning(enumerated):
    emission, x = EMISSIONS["poisson"]
    model = start_model("annotated", emission)
    with pytest.warns(orvanel.FitWarning) as caught:
        result = orvanel.fit(x, 2, emission, classes=np.ones(6), start=model, max_iter=5)
    assert [str(w.message) for w in caught] == [
        "class 2: no sequence starts in it and no restart leads into it; its initial distribution kept its value",
        "class 2, state 1 (1-based): no transition leaves the state in this class; its row of transition weights "
        "kept its value",
        "class 2, state 2 (1-based): no transition leaves the state in this class; its row of transition weights "
        "kept its value"]
    np.testing.assert_array_equal(result.model.initial[1], model.initial[1])
    np.testing.assert_array_equal(result.model.transition[1], model.transition[1])
    assert np.isfinite(result.model.transition).all()


def test_sequences_shorter_than_two_steps(enumerated):
    emission, x = EMISSIONS["gaussian"]
    with pytest.raises(ValueError, match="no sequence has two steps"):
        orvanel.fit([x[:1], x[1:2]], 2, emission)
    with pytest.warns(orvanel.FitWarning, match="sequence 1 has 1 step"):
        result = orvanel.fit([x[:5], x[5:]], 2, emission, start=start_model("homogeneous", emission), max_iter=3)
    assert np.isfinite(result.model.transition).all()


def test_a_collapsing_variance_is_floored_with_a_warning(enumerated):
    x = np.array([0.0, 0.0, 0.0, 5.0, 6.0, 7.0])
    start = orvanel.Model([0.5, 0.5], [[0.9, 0.1], [0.1, 0.9]], orvanel.Gaussian([0.0, 6.0], [1.0, 1.0]))
    with pytest.warns(orvanel.VarianceFloorWarning):
        result = orvanel.fit(x, 2, "gaussian", start=start, max_iter=10)
    assert result.model.emission.covariances[0] == pytest.approx(1e-6 * x.var())
    assert np.isfinite(result.trace).all()


@pytest.mark.parametrize("options, message", [
    ({"n_states": 0}, "n_states: expected a positive integer, got 0"),
    ({"fixed": ("initial", "means")}, r"fixed: expected names among .*, got \['means'\]"),
    ({"emission": "binomial"}, "emission: expected one of"),
    ({"covariance": "spherical"}, "covariance: expected one of"),
    ({"n_init": 0}, "n_init: expected a positive integer"),
    ({"max_iter": -1}, "max_iter: expected a non-negative integer"),
    ({"tol": float("nan")}, "tol: expected a non-negative tolerance"),
    ({"classes": [1, 1, 0, 1, 1, 1]}, r"classes: expected classes within 1\.\.1"),
    ({"observations": [np.zeros(3), np.zeros((3, 2))]}, r"sequence 1: observations: expected the shape \(T,\) of sequence 0, got shape \(3, 2\)"),
])
def test_arguments_are_checked(options, message):
    arguments = {"observations": EMISSIONS["gaussian"][1], "n_states": 2, "emission": "gaussian", **options}
    with pytest.raises(ValueError, match=message):
        orvanel.fit(arguments.pop("observations"), arguments.pop("n_states"), **arguments)


REFUSED_DATA = [  # id, observations, n_states, options, error, message
    ("infinite observation", np.r_[np.zeros(5), -np.inf, np.ones(4)], 2, {}, ValueError,
     r"^observations: expected finite numbers or NaN, got -inf at step 5 \(NaN means missing, and infinite "),
    ("infinite observation of many", [np.zeros(4), np.array([[0.0, 1.0], [np.inf, 2.0]])], 2, {}, ValueError,
     r"^sequence 1: observations: expected finite numbers or NaN, got inf at step 1"),
    ("infinite count", np.array([1.0, np.inf, 2.0]), 2, {"emission": "poisson"}, ValueError,
     r"^observations: expected whole numbers, got inf at step 1 \(NaN means missing"),
    ("a count past 2**53", np.array([1, 2**53]), 2, {"emission": "poisson"}, ValueError,
     r"^observations: expected whole numbers below 2\*\*53, got 9007199254740992 at step 1"),
    ("a mark of 2", np.array([[0.0, 1.0], [2.0, np.nan]]), 2, {"emission": "bernoulli"}, ValueError,
     r"^observations: expected marks 0 or 1 \(NaN: missing\), got 2\.0 at step 1, mark 0"),
    ("a dimension never observed", [np.array([[0.0, np.nan], [1.0, np.nan], [2.0, np.nan]])], 2, {}, ValueError,
     "^observations: dimension 1 is missing at every step"),
    ("a negative weight", [np.zeros(3), np.ones(3)], 2, {"weights": [1.0, -0.5]}, ValueError,
     r"^weights: expected finite weights ≥ 0, got -0\.5 for sequence 1"),
    ("weights of nothing", [np.zeros(3), np.ones(3)], 2, {"weights": [0, 0]}, ValueError,
     "^weights: every sequence weighs 0"),
    ("a known state past K", [np.zeros(3), np.ones(3)], 2, {"known": [None, [0, 2, -1]]}, ValueError,
     r"^sequence 1: known: expected states within 0\.\.1 \(-1 where unknown\), got 2 at step 1"),
    ("more states than steps", np.array([0.5, 1.0, 2.0]), 5, {}, ValueError,
     r"^n_states: a random start places the means of K = 5 states at as many steps, and the observations have 3"),
    ("a single observation", np.array([1.0]), 2, {"fixed": ("transition",)}, ValueError,
     "^n_states: a random start places the means of K = 2 states at as many steps, and the observations have 1"),
    ("no observation", [], 2, {}, ValueError, r"^observations: expected at least one step, got shape \(0,\)"),
    ("a sequence without a step", [np.ones(3), np.zeros(0)], 2, {"emission": "poisson"}, ValueError,
     r"^sequence 1: observations: expected at least one step"),
    ("no class", np.arange(6.0), 2, {"classes": []}, ValueError,
     r"^classes: expected T = 6 whole numbers, one per step, got shape \(0,\)"),
    ("a class past K·M's 32 bits", np.arange(5.0), 2, {"classes": [1, 1, 2**31, 1, 1]}, ValueError,
     r"^classes: the largest class, 2147483648 \(step 2\), makes M = 2147483648 classes, and K·M = 4294967296 "
     "exceeds the library's 32-bit limit"),
    ("more classes than steps", [np.arange(3.0), np.arange(2.0)], 2, {"classes": [[1, 1, 1], [1, 2**20]]},
     ValueError, r"^classes: the largest class, 1048576 \(step 1 of sequence 1\), makes M = 1048576 classes, more "
                 "than the 5 steps"),
    ("a tolerance of text", np.arange(6.0), 2, {"tol": "x"}, TypeError, "^tol: expected a non-negative tolerance"),
    ("fixed not names", np.arange(6.0), 2, {"fixed": 3}, TypeError, r"^fixed: expected names among"),
    ("a boolean max_iter", np.arange(6.0), 2, {"max_iter": True}, ValueError, "^max_iter: expected a non-negative"),
    ("a seed of text", np.arange(6.0), 2, {"seed": "x"}, TypeError, "^seed: expected None, a non-negative integer"),
    ("a family of no name", np.arange(6.0), 2, {"emission": ["gaussian"]}, ValueError, "^emission: expected one of"),
    ("counts as rows of sequences", np.ones((3, 4), dtype=int), 2, {"emission": "poisson"}, ValueError,
     r"shape \(3, 4\); for many sequences, pass a list of arrays, one per sequence$"),
    ("symbols past 2**53", np.array([0, 2**62]), 2, {"emission": "categorical"}, ValueError,
     r"^observations: expected whole numbers below 2\*\*53, got 4611686018427387904 at step 1"),
    ("states past memory", np.arange(5), 10**7, {"emission": "poisson"}, MemoryError,
     r"^n_states: out of memory: the random start's transition matrices \(M = 1 classes of K × K = 10000000 × "
     r"10000000\) take 1\.4 PiB, more than this machine's"),
    ("states past 32 bits", np.arange(5), 2**31, {"emission": "poisson"}, ValueError,
     r"^n_states: expected at most 2147483647 states"),
    ("masked observations", np.ma.masked_array(np.arange(4.0), [0, 0, 1, 0]), 2, {}, ValueError,
     "^observations: got a masked array with 1 masked values"),
]


@pytest.mark.parametrize("observations, n_states, options, error, message", [c[1:] for c in REFUSED_DATA],
                         ids=[c[0] for c in REFUSED_DATA])
def test_data_fit_cannot_use_is_refused_before_any_start(observations, n_states, options, error, message):
    import tracemalloc

    tracemalloc.start()
    try:
        with pytest.raises(error, match=message):
            orvanel.fit(observations, n_states, **{"emission": "gaussian", **options})
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 2**20, f"peak {peak} bytes"  # nothing of the size of the classes or symbols asked for


@pytest.mark.filterwarnings("ignore::orvanel.VarianceFloorWarning", "ignore::orvanel.FitWarning")
@pytest.mark.parametrize("observations, options", [
    (np.ones(100), {}),
    (np.full((50, 2), 3.0), {}),
    (np.full((50, 2), 3.0), {"covariance": "diag"}),
    (np.c_[np.arange(40.0), 2 * np.arange(40.0)], {}),  # collinear: a singular covariance
    (np.array([2.5]), {"fixed": ("transition",)}),
], ids=["constant", "constant vectors", "constant vectors diag", "collinear vectors", "one step, one state"])
def test_degenerate_data_fits_from_a_random_start_held_at_the_variance_floor(observations, options):
    n_states = 1 if len(observations) == 1 else 2
    result = orvanel.fit(observations, n_states, seed=3, max_iter=5, **options)
    assert np.isfinite(result.trace).all()
    emission = result.model.emission
    spread = np.var(observations, axis=0)
    floor = np.atleast_1d(1e-6 * np.where(spread > 0, spread, 1.0))
    np.testing.assert_allclose(emission.variance_floor, floor)
    if emission.covariances.ndim == 3:  # the eigenvalues in the floor's whitened coordinates
        held = np.linalg.eigvalsh(emission.covariances / np.sqrt(np.outer(floor, floor)))
    else:
        held = emission.covariances.reshape(len(emission.covariances), -1) / floor
    assert held.min() >= 1 - 1e-9
    explicit = orvanel.fit(observations, n_states, start=result.model, max_iter=2, **options)
    assert np.isfinite(explicit.trace).all()


def test_fixed_takes_one_name_as_the_tuple_of_it(enumerated):
    emission, x = EMISSIONS["gaussian"]
    one, tuple_of_it = (orvanel.fit(x, 2, emission, start=start_model("homogeneous", emission), fixed=fixed,
                                    max_iter=2) for fixed in ("emission", ("emission",)))
    np.testing.assert_array_equal(one.model.emission.means, emission.means)
    np.testing.assert_array_equal(one.trace, tuple_of_it.trace)


def test_one_array_of_many_columns_is_read_as_vectors_with_a_word():
    x = np.random.default_rng(2).normal(size=(300, 20))
    with pytest.warns(orvanel.FitWarning, match=r"one 300 × 20 array is read as one sequence of 300 steps of "
                                                r"20-dimensional observations .* pass a list of arrays"):
        result = orvanel.fit(x, 2, seed=1, max_iter=1)
    assert result.model.emission.dimension == 20
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error", orvanel.FitWarning)
        orvanel.fit([x], 2, seed=1, max_iter=1)  # a list of one sequence says so
        orvanel.fit(list(x[:, :4]), 2, seed=1, max_iter=1)  # 300 sequences of 4 steps: no word
