"""EM through the library: its E-step against the enumeration of every path, one EM step,
many sequences, the model's decoding, parameter recovery from long simulated sequences,
and the command line's fit and viterbi."""

from __future__ import annotations

import itertools
import subprocess
import sys

import numpy as np
import pytest
from brute_force import enumerate_many, enumerate_statistics, path_log_weights

import orvanel
from orvanel import fitting

# The small random chains leave some classes and rows without data: they keep their values.
pytestmark = pytest.mark.filterwarnings("ignore::orvanel.FitWarning")


def random_chain(rng, K: int, M: int, zeros: bool = True):
    """Initial rows and transition matrices with some structural zeros (every state may stay)."""
    transition = rng.random((M, K, K)) * (rng.random((M, K, K)) > (0.3 if zeros else -1))
    transition[:, np.arange(K), np.arange(K)] += 0.3
    initial = rng.random((M, K)) + 0.05
    return initial / initial.sum(axis=1, keepdims=True), transition / transition.sum(axis=2, keepdims=True)


CASES = [  # variant, K, T
    ("homogeneous", 2, 7), ("homogeneous", 3, 6), ("annotated", 3, 6), ("annotated", 2, 7),
    ("restarting", 3, 6), ("restarting", 2, 7),
]


def small_case(rng, variant: str, K: int, T: int, emission=None):
    M = 1 if variant == "homogeneous" else 2
    initial, transition = random_chain(rng, K, M)
    if variant == "homogeneous":
        initial, transition = initial[0], transition[0]
    emission = emission or orvanel.Gaussian(rng.normal(0, 2, K), rng.uniform(0.5, 2, K))
    model = orvanel.Model(initial, transition, emission)
    classes = None if variant == "homogeneous" else rng.integers(1, M + 1, T)
    restarts = (rng.random(T) < 0.4).astype(int) if variant == "restarting" else None
    x = rng.normal(0, 2, T)
    return model, x, classes, restarts


@pytest.mark.parametrize("variant, K, T", CASES)
def test_the_library_e_step_is_the_enumeration(variant, K, T, rng):
    model, x, classes, restarts = small_case(rng, variant, K, T)
    data = fitting._check_data([x], False, model, classes, restarts)
    library, enumerated = fitting.expectations(model, data), enumerate_many(model, data)
    for name in ("transitions", "initial", "occupancy"):
        np.testing.assert_allclose(getattr(library, name), getattr(enumerated, name), rtol=1e-12, atol=1e-14,
                                   err_msg=name)
    assert library.log_likelihood == pytest.approx(enumerated.log_likelihood, rel=1e-13)
    np.testing.assert_allclose(library.emission, enumerated.emission, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("variant, K, T", CASES)
def test_one_em_step_is_the_enumerated_step(variant, K, T, rng):
    model, x, classes, restarts = small_case(rng, variant, K, T)
    result = orvanel.fit(x, K, model.emission, classes=classes, restarts=restarts, start=model, max_iter=1, tol=0)
    data = fitting._check_data([x], False, model, classes, restarts)
    expected = fitting.maximise(model, enumerate_many(model, data), data)
    np.testing.assert_allclose(result.model.initial, expected.initial, rtol=1e-11, atol=1e-15)
    np.testing.assert_allclose(result.model.transition, expected.transition, rtol=1e-11, atol=1e-15)
    np.testing.assert_allclose(result.model.emission.means, expected.emission.means, rtol=1e-11)
    np.testing.assert_allclose(result.model.emission.covariances, expected.emission.covariances, rtol=1e-11)
    assert result.trace[0] == pytest.approx(enumerate_many(model, data).log_likelihood, rel=1e-13)


def test_many_sequences_are_the_sum_of_their_enumerations(rng):
    model, _, _, _ = small_case(rng, "restarting", 3, 6)
    pieces = [rng.normal(0, 2, T) for T in (6, 1, 5)]
    classes = [rng.integers(1, 3, len(x)) for x in pieces]
    restarts = [(rng.random(len(x)) < 0.4).astype(int) for x in pieces]
    data = fitting._check_data(pieces, True, model, classes, restarts)
    library = fitting.expectations(model, data)
    parts = [enumerate_statistics(model.log_likelihoods(x), model.initial_rows, model.transition_stack, a, r)
             for x, a, r in zip(pieces, classes, restarts)]
    np.testing.assert_allclose(library.transitions, sum(p.transitions for p in parts), rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(library.initial, sum(p.initial for p in parts), rtol=1e-12, atol=1e-14)
    assert library.log_likelihood == pytest.approx(sum(p.log_likelihood for p in parts), rel=1e-13)


@pytest.mark.parametrize("variant", ["homogeneous", "restarting"])
def test_the_models_decoding_is_the_enumeration(variant, rng):
    model, x, classes, restarts = small_case(rng, variant, 3, 6)
    enumerated = enumerate_statistics(model.log_likelihoods(x), model.initial_rows, model.transition_stack,
                                      classes, restarts)
    np.testing.assert_allclose(model.smooth(x, classes, restarts).smoothed, enumerated.posteriors[0], rtol=1e-12,
                               atol=1e-14)
    assert model.score(x, classes, restarts) == pytest.approx(enumerated.log_likelihood, rel=1e-13)
    assert model.score([x, x], [classes, classes] if classes is not None else None,
                       [restarts, restarts] if restarts is not None else None) == pytest.approx(
        2 * enumerated.log_likelihood, rel=1e-13)
    paths, chain = path_log_weights(6, model.initial_rows, model.transition_stack, classes, restarts)
    joint = chain + model.log_likelihoods(x)[np.arange(6), paths].sum(axis=1)
    best = model.viterbi(x, classes, restarts)
    np.testing.assert_array_equal(best.path, paths[np.argmax(joint)])
    assert best.log_weight == pytest.approx(joint.max(), rel=1e-12)


def test_far_outliers_decode_in_log_space_and_em_still_climbs():
    # observations 10^3 standard deviations away: likelihoods near e^-500000 underflow, logs do not
    x = np.r_[np.zeros(50), np.full(50, 3.0), [1000.0, -1000.0], np.zeros(20)]
    start = orvanel.Model([0.5, 0.5], [[0.9, 0.1], [0.1, 0.9]], orvanel.Gaussian([0.0, 3.0], [1.0, 1.0]))
    result = orvanel.fit(x, 2, start.emission, start=start, max_iter=30, tol=0)
    assert np.isfinite(result.trace).all() and np.diff(result.trace).min() >= -1e-12 * abs(result.trace).max()


TRUE_TRANSITION = np.array([[0.90, 0.07, 0.03], [0.05, 0.90, 0.05], [0.04, 0.06, 0.90]])
CLASS_TRANSITIONS = np.array([TRUE_TRANSITION, [[0.8, 0.1, 0.1], [0.15, 0.7, 0.15], [0.05, 0.05, 0.9]]])
CLASS_INITIAL = np.array([[0.5, 0.3, 0.2], [0.2, 0.3, 0.5]])
RECOVERED = {
    "categorical": orvanel.Categorical([[0.7, 0.2, 0.1, 0.0], [0.1, 0.6, 0.2, 0.1], [0.05, 0.05, 0.2, 0.7]]),
    "poisson": orvanel.Poisson([1.0, 5.0, 12.0]),
    "gaussian": orvanel.Gaussian([-2.0, 0.0, 2.5], [0.5, 1.0, 0.8]),
    "gaussian diag": orvanel.Gaussian([[-2.0, 0.0], [0.0, 2.0], [2.5, -1.0]], [[0.5, 1.0], [1.0, 0.4], [0.8, 0.8]],
                                      covariance="diag"),
    "gaussian full": orvanel.Gaussian([[-2.0, 0.0], [0.0, 2.0], [2.5, -1.0]],
                                      [[[0.5, 0.2], [0.2, 1.0]], [[1.0, -0.3], [-0.3, 0.4]], [[0.8, 0.0], [0.0, 0.8]]]),
}


def test_observations_no_state_explains_stop_the_fit_with_a_remedy_fit_can_take():
    likelihoods = np.full((6, 2), 0.5)
    likelihoods[3] = 0.0
    with pytest.raises(orvanel.ZeroNormaliserError, match="step 3") as raised:
        orvanel.fit(likelihoods, 2, "fixed", seed=1)
    assert "on_zero" not in str(raised.value) and "start from other parameters" in str(raised.value)



@pytest.mark.parametrize("family", RECOVERED)
def test_parameters_are_recovered_from_a_long_simulated_sequence(family):
    emission = RECOVERED[family]
    true = orvanel.Model(CLASS_INITIAL[0], TRUE_TRANSITION, emission)
    x, _ = true.sample(20_000, seed=2)
    result = orvanel.fit(x, 3, family.split()[0], seed=4, n_init=2,
                         covariance="diag" if "diag" in family else "full")
    assert result.converged and np.diff(result.trace).min() >= -1e-12 * np.abs(result.trace).max()
    orders = [list(order) for order in itertools.permutations(range(3))]
    fitted = result.model
    if family == "categorical":
        order = min(orders, key=lambda o: np.abs(fitted.emission.probabilities[o] - emission.probabilities).max())
        assert np.abs(fitted.emission.probabilities[order] - emission.probabilities).max() < 0.02
    elif family == "poisson":
        order = list(np.argsort(fitted.emission.rates))
        np.testing.assert_allclose(fitted.emission.rates[order], emission.rates, rtol=0.03)
    else:
        order = list(np.argsort(fitted.emission.means[:, 0]))
        spread = np.sqrt(emission.covariances if emission.covariance == "diag"
                         else np.diagonal(emission.covariances, axis1=1, axis2=2))
        assert (np.abs(fitted.emission.means[order] - emission.means) / spread).max() < 0.05
    assert np.abs(fitted.transition[np.ix_(order, order)] - TRUE_TRANSITION).max() < 0.02


def test_the_annotated_chain_with_restarts_is_recovered():
    rng = np.random.default_rng(8)
    transition = CLASS_TRANSITIONS
    true = orvanel.Model(CLASS_INITIAL, transition, RECOVERED["gaussian"])
    classes = np.repeat(rng.integers(1, 3, 200), 100)
    restarts = (rng.random(20_000) < 0.005).astype(int)
    x, _ = true.sample(20_000, classes, restarts, seed=rng)
    result = orvanel.fit(x, 3, "gaussian", classes=classes, restarts=restarts, seed=1)
    order = list(np.argsort(result.model.emission.means[:, 0]))
    spread = np.sqrt(true.emission.covariances[:, 0])
    assert (np.abs(result.model.emission.means[order, 0] - true.emission.means[:, 0]) / spread).max() < 0.05
    assert np.abs(result.model.transition[:, order][:, :, order] - transition).max() < 0.02


def test_the_command_line_fits_a_model_and_decodes_with_it(environment, tmp_path):
    true = orvanel.Model([0.5, 0.5], [[0.95, 0.05], [0.1, 0.9]], orvanel.Poisson([1.0, 8.0]))
    x, states = true.sample(2000, seed=3)
    np.savetxt(tmp_path / "x.csv", x, fmt="%d")
    command = [sys.executable, "-m", "orvanel"]
    fitted = subprocess.run(command + ["fit", "--observations", str(tmp_path / "x.csv"), "--states", "2",
                                       "--emission", "poisson", "--seed", "1", "--model", str(tmp_path / "m.npz"),
                                       "--trace", str(tmp_path / "trace.csv")],
                            env=environment, capture_output=True, text=True)
    assert fitted.returncode == 0, fitted.stderr
    assert "converged" in fitted.stdout and "AIC:" in fitted.stdout
    model = orvanel.load_model(tmp_path / "m.npz")
    trace = np.loadtxt(tmp_path / "trace.csv", skiprows=1)
    assert trace[-1] == pytest.approx(model.score(x), rel=1e-12)
    decoded = subprocess.run(command + ["viterbi", "--model", str(tmp_path / "m.npz"), "--observations",
                                        str(tmp_path / "x.csv"), "--out", "-"],
                             env=environment, capture_output=True, text=True)
    assert decoded.returncode == 0, decoded.stderr
    path = np.loadtxt(decoded.stdout.splitlines()[1:], dtype=int)
    np.testing.assert_array_equal(path, model.viterbi(x).path)
    relabelled = path if model.emission.rates[0] < model.emission.rates[1] else 1 - path
    assert np.mean(relabelled == states) > 0.9
    refused = subprocess.run(command + ["fit", "--observations", str(tmp_path / "x.csv"), "--states", "2",
                                        "--model", str(tmp_path / "m.npz")], env=environment, capture_output=True,
                             text=True)
    assert refused.returncode == 2 and "exists: pass --force" in refused.stderr
