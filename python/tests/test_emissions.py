"""Emission families: log-likelihoods against their formulas, the library's statistics
against direct sums and its M-step maximising the weighted log-likelihood (missing values
and the families' corners included), the variance floor, checks of observations, and
sampling."""

from __future__ import annotations

import math

import families_direct
import numpy as np
import pytest

import orvanel
from orvanel import fitting
from orvanel.emissions import emission_from_arrays

COVARIANCE = np.array([[[1.0, 0.3], [0.3, 0.5]], [[0.4, -0.1], [-0.1, 2.0]]])

FAMILIES = {
    "categorical": (orvanel.Categorical([[0.5, 0.3, 0.2], [0.1, 0.1, 0.8]]), lambda rng, n: rng.integers(0, 3, n)),
    "poisson": (orvanel.Poisson([0.7, 4.0]), lambda rng, n: rng.poisson(2.0, n)),
    "gaussian": (orvanel.Gaussian([0.0, 1.5], [1.0, 0.25]), lambda rng, n: rng.normal(0.5, 1.0, n)),
    "gaussian diag": (orvanel.Gaussian([[0.0, 1.0], [2.0, -1.0]], [[1.0, 0.5], [0.3, 2.0]], covariance="diag"),
                      lambda rng, n: rng.normal(0.5, 1.0, (n, 2))),
    "gaussian full": (orvanel.Gaussian([[0.0, 1.0], [2.0, -1.0]], COVARIANCE), lambda rng, n: rng.normal(0.5, 1.0, (n, 2))),
    "bernoulli": (orvanel.Bernoulli([[0.2, 0.9, 0.5], [0.6, 0.05, 0.5]]),
                  lambda rng, n: (rng.random((n, 3)) < 0.4).astype(float)),
}


def gaussian_density(x, mean, covariance):
    x, mean, covariance = np.atleast_1d(x), np.atleast_1d(mean), np.atleast_2d(covariance)
    d = x - mean
    return math.exp(-0.5 * d @ np.linalg.inv(covariance) @ d) / math.sqrt(np.linalg.det(2 * math.pi * covariance))


def density(name, emission, x, k):
    """p(x | state k) from the textbook formula."""
    if name == "categorical":
        return emission.probabilities[k, int(x)]
    if name == "poisson":
        return emission.rates[k]**x * math.exp(-emission.rates[k]) / math.factorial(int(x))
    if name == "bernoulli":
        return float(np.prod(np.where(x == 1, emission.probabilities[k], 1 - emission.probabilities[k])))
    covariance = emission.covariances[k]
    return gaussian_density(x, emission.means[k], np.diag(np.atleast_1d(covariance)) if covariance.ndim < 2 else covariance)


def weighted_log_likelihood(emission, x, weights):
    return float((emission.log_likelihood(x) * weights).sum())


def m_step(emission, x, weights):
    """The library's M-step of the emission alone from the statistics of the posteriors
    `weights` (T × K), summed directly."""
    K = emission.n_states
    if isinstance(emission, orvanel.Gaussian) and emission.variance_floor is None:  # as a fit holds it
        emission = emission.with_floor(emission.floor_for(x))
    model = orvanel.Model(np.full(K, 1 / K), np.full((K, K), 1 / K), emission)
    statistics = fitting.Statistics(np.ones((1, K, K)), np.ones((K, 1)), weights.sum(axis=0), 0.0,
                                    emission=families_direct.statistics(emission, x, weights))
    data = fitting._check_data([x], False, model, None, None)
    return fitting.maximise(model, statistics, data, fixed=("initial", "transition")).emission


def perturbations(name, emission, rng):
    """Nearby parameters of the same family: none may beat the re-estimate."""
    for scale in (1e-3, 1e-2, 1e-1):
        if name == "categorical":
            mixed = (1 - scale) * emission.probabilities + scale * rng.dirichlet(np.ones(3), 2)
            yield orvanel.Categorical(mixed)
        elif name == "bernoulli":
            yield orvanel.Bernoulli(np.clip(emission.probabilities + scale * rng.standard_normal((2, 3)), 0, 1))
        elif name == "poisson":
            yield orvanel.Poisson(emission.rates * np.exp(scale * rng.standard_normal(2)))
        else:
            means = emission.arrays()["means"]
            covariances = emission.arrays()["covariances"]
            if emission.covariance == "full" and not emission.scalar:
                B = scale * rng.standard_normal((2, 2, 2))
                covariances = covariances + B @ B.transpose(0, 2, 1)
            else:
                covariances = covariances * np.exp(scale * rng.standard_normal(covariances.shape))
            yield type(emission)(means + scale * rng.standard_normal(means.shape), covariances,
                                 covariance=emission.covariance)


@pytest.mark.parametrize("name", FAMILIES)
def test_log_likelihoods_are_the_logs_of_the_densities(name, rng):
    emission, draw = FAMILIES[name]
    x = emission.check(draw(rng, 20))
    expected = [[math.log(density(name, emission, xt[0] if emission.name == "gaussian" and emission.scalar else xt, k))
                 for k in range(2)] for xt in x]
    np.testing.assert_allclose(emission.log_likelihood(x), expected, rtol=1e-13)


COVARIANCE_3 = np.array([[[1.0, 0.3, 0.1], [0.3, 0.5, 0.0], [0.1, 0.0, 2.0]],
                         # Nearly singular (condition number 2e3; nearer singular, no two evaluations in
                         # doubles agree to 1e-13), observed along and across its long axis.
                         [[1.0, 1 - 1e-3, 0.0], [1 - 1e-3, 1.0, 0.0], [0.0, 0.0, 1.0]]])
CORNERS = {  # an emission and T observations at the corners of its family, missing values among them
    "categorical: a symbol of probability 0, one never observed, missing": (
        orvanel.Categorical([[0.5, 0.5, 0.0, 0.0], [0.1, 0.1, 0.4, 0.4]]), [0, 1, -1, np.nan, 1, 0, 2, 2, 1]),
    "poisson: a rate of 0, large counts, missing": (orvanel.Poisson([0.0, 4.0, 250.0]),
                                                    [0, 3, np.nan, 7, 0, 1, 240, 0, 2]),
    "gaussian diag: a variance at its floor, gaps": (
        orvanel.Gaussian([[0.0, 1.0, 2.0], [2.0, -1.0, 0.0]], [[1.0, 0.5, 1e-6], [0.3, 2.0, 1.0]], covariance="diag",
                         variance_floor=1e-6),
        [[0.1, 1.2, 2.0], [np.nan, 0.5, 2.0], [1.0, -1.0, np.nan], [np.nan] * 3, [0.5, 0.0, 2.0], [2.0, -1.0, 0.0]]),
    "gaussian full: nearly singular, gaps": (
        orvanel.Gaussian([[0.0, 1.0, 2.0], [2.0, -1.0, 0.0]], COVARIANCE_3),
        [[2.3, -0.7, 2.0], [np.nan, 0.5, 2.0], [1.0, -1.0, np.nan], [np.nan] * 3, [np.nan, np.nan, 0.3],
         [2.0, -1.0, 0.0], [2.1, -0.8, 0.5]]),
    "bernoulli: marks always 0 or always 1, probabilities 0 and 1, missing": (
        orvanel.Bernoulli([[0.2, 1.0, 0.0], [0.5, 0.9, 0.1]]),
        [[0, 1, 0], [1, 1, 0], [np.nan, 1, 0], [1, np.nan, np.nan], [0, 1, 0], [np.nan] * 3]),
}


@pytest.mark.parametrize("name", CORNERS)
def test_densities_and_statistics_are_the_direct_sums(name, rng):
    """log p(x_t | k) and the family's posterior-weighted statistics from one E-step of the
    library, against their direct evaluation, at each family's corners."""
    emission, observations = CORNERS[name]
    x = emission.check(np.array(observations, dtype=float))
    K = emission.n_states
    model = orvanel.Model(np.full(K, 1 / K), np.full((K, K), 1 / K) * 0.5 + np.eye(K) * 0.5, emission)
    logs, direct = model.log_likelihoods(x), families_direct.log_densities(emission, x)
    np.testing.assert_array_equal(np.isfinite(logs), np.isfinite(direct))
    np.testing.assert_allclose(logs, direct, rtol=1e-13, atol=1e-13)
    statistics = fitting.expectations(model, fitting._check_data([x], False, model, None, None))
    posteriors = orvanel.smooth(logs, model.initial, model.transition, log=True).smoothed
    np.testing.assert_allclose(statistics.emission, families_direct.statistics(emission, x, posteriors), rtol=1e-13,
                               atol=1e-13)


@pytest.mark.parametrize("name", FAMILIES)
def test_the_m_step_maximises_the_weighted_log_likelihood(name, rng):
    emission, draw = FAMILIES[name]
    x = emission.check(draw(rng, 200))
    weights = rng.dirichlet(np.ones(2), 200)
    best = m_step(emission, x, weights)
    assert type(best) is type(emission) and best.arrays().keys() == emission.arrays().keys() | (
        {"variance_floor"} if emission.name == "gaussian" else set())
    top = weighted_log_likelihood(best, x, weights)
    assert top > weighted_log_likelihood(emission, x, weights)
    for other in perturbations(name, best, rng):
        assert weighted_log_likelihood(other, x, weights) <= top + 1e-9 * abs(top)


@pytest.mark.parametrize("covariance", ["full", "diag"])
def test_the_weighted_gaussian_estimates_are_the_weighted_moments(covariance, rng):
    x = rng.normal(size=(50, 2))
    w = rng.random((50, 2))
    start = FAMILIES["gaussian full"][0]
    if covariance == "diag":
        start = orvanel.Gaussian(start.means, np.diagonal(start.covariances, axis1=1, axis2=2), covariance="diag")
    fitted = m_step(start.with_floor(np.full(2, 1e-9)), x, w)
    for k in range(2):
        mean = np.average(x, axis=0, weights=w[:, k])
        np.testing.assert_allclose(fitted.means[k], mean, rtol=1e-12)
        moments = np.cov(x.T, aweights=w[:, k], bias=True)
        np.testing.assert_allclose(fitted.covariances[k], moments if covariance == "full" else np.diag(moments),
                                   rtol=1e-12)


def test_marks_and_symbols_never_seen_in_a_state_become_impossible_there():
    fitted = m_step(FAMILIES["categorical"][0], np.array([0, 1, 2, 2.0]), np.array([[1, 0], [1, 0], [0, 1], [0, 1.]]))
    np.testing.assert_array_equal(fitted.probabilities, [[0.5, 0.5, 0], [0, 0, 1]])
    assert fitted.log_likelihood(np.array([2.0]))[0, 0] == -np.inf
    marks = np.array([[1, 0, np.nan], [1, np.nan, 1], [0, 0, 1.0]])
    fitted = m_step(FAMILIES["bernoulli"][0], marks, np.array([[1, 0], [1, 0], [0, 1.0]]))
    # Each probability from the steps where its mark is observed; a mark never observed in a state keeps its value.
    np.testing.assert_array_equal(fitted.probabilities, [[1, 0, 1], [0, 0, 1]])
    assert fitted.log_likelihood(np.array([[0, 1, 0.0]]))[0].tolist() == [-np.inf, -np.inf]


@pytest.mark.parametrize("name", ["gaussian", "gaussian diag", "gaussian full"])
def test_a_collapsing_variance_stops_at_its_floor_with_a_warning(name, rng):
    emission, draw = FAMILIES[name]
    x = emission.check(draw(rng, 100))
    x[:3] = x[0]  # state 1 owns three copies of one point
    weights = np.zeros((100, 2))
    weights[:3, 1], weights[3:, 0] = 1, 1
    floor = 1e-6 * x.var(axis=0)
    with pytest.warns(orvanel.VarianceFloorWarning, match=r"state\(s\) \[1\]"):
        fitted = m_step(emission.with_floor(floor), x, weights)
    np.testing.assert_allclose(fitted.variance_floor, floor)
    variances = np.linalg.eigvalsh(fitted.covariances[1] / np.sqrt(np.outer(floor, floor))) if \
        fitted.covariances.ndim == 3 else fitted.covariances[1] / floor
    np.testing.assert_allclose(variances, 1, rtol=1e-9)
    assert np.isfinite(fitted.log_likelihood(x)).all()


@pytest.mark.parametrize("emission, observations, message", [
    (FAMILIES["categorical"][0], [0, 3], r"within 0\.\.2 \(-1 or NaN: missing\), got 3 at step 1"),
    (FAMILIES["categorical"][0], [0, -2], r"within 0\.\.2 \(-1 or NaN: missing\), got -2 at step 1"),
    (FAMILIES["categorical"][0], [0.5], "whole numbers"),
    (FAMILIES["categorical"][0], [0, np.inf], "whole numbers, got inf at step 1"),
    (FAMILIES["poisson"][0], [1, -1], r"≥ 0 \(NaN: missing\), got -1 at step 1"),
    (FAMILIES["poisson"][0], [[1, 2]], r"shape \(T,\)\), got shape \(1, 2\)"),
    (FAMILIES["gaussian"][0], [0.0, -np.inf], "finite numbers or NaN, got -inf at step 1"),
    (FAMILIES["bernoulli"][0], [[0, 1, 0.5]], r"marks 0 or 1 \(NaN: missing\), got 0\.5 at step 0, mark 2"),
    (FAMILIES["bernoulli"][0], [[0, 1, np.inf]], r"marks 0 or 1 \(NaN: missing\), got inf at step 0, mark 2"),
    (FAMILIES["bernoulli"][0], [[0, 1]], r"T × 3 marks \(0, 1 or NaN\), got shape \(1, 2\)"),
    (FAMILIES["gaussian full"][0], np.zeros((4, 3)), r"T × 2 real numbers, got shape \(4, 3\)"),
    (FAMILIES["gaussian full"][0], ["a"], "real numbers, got an array of dtype"),
    (orvanel.Fixed(2), [[0.5, -1.0]], "non-negative likelihoods"),
    (orvanel.Fixed(2), [0.5, 1.0], r"T × 2 matrix of likelihoods"),
    (orvanel.Fixed(2), [[0.5, 1.0], [0.5, np.nan]], "non-negative likelihoods, got nan at step 1, state 1"),
    # An array of N rows where a list of N sequences may have been meant.
    (FAMILIES["gaussian"][0], np.zeros((300, 20)), r"T × 1 real numbers \(or T scalars\), got shape \(300, 20\); for "
                                                    "many sequences, pass a list of arrays, one per sequence"),
    (FAMILIES["poisson"][0], np.zeros((3, 4), dtype=int), r"got shape \(3, 4\); for many sequences, pass a list"),
    (FAMILIES["gaussian"][0], [0.0, np.nan, np.inf], r"finite numbers or NaN, got inf at step 2 \(NaN means "
                                                     r"missing, and infinite observations cannot be used"),
])
def test_observations_are_checked(emission, observations, message):
    with pytest.raises((TypeError, ValueError), match=message):
        emission.check(observations)


@pytest.mark.parametrize("build, message", [
    (lambda: orvanel.Categorical([[0.5, 0.6]]), "summing to 1"),
    (lambda: orvanel.Bernoulli([[0.5, 1.5]]), r"probabilities: expected probabilities within \[0, 1\]"),
    (lambda: orvanel.Bernoulli([0.5, 0.5]), r"probabilities: expected K × D, at least one state and one mark"),
    (lambda: orvanel.Poisson([1.0, -2.0]), "non-negative rates"),
    (lambda: orvanel.Gaussian([0.0, 1.0], [1.0, 0.0]), "positive definite"),
    (lambda: orvanel.Gaussian([[0.0, 1.0]], [[[1.0, 2.0], [2.0, 1.0]]]), "positive definite"),
    (lambda: orvanel.Gaussian([[0.0, 1.0]], [[1.0, 2.0]]), r"expected shape \(1, 2, 2\)"),
    (lambda: orvanel.Gaussian([0.0], [1.0], covariance="spherical"), "covariance: expected one of"),
    (lambda: orvanel.Gaussian([np.nan, 1.0], [1.0, 1.0]), "means: expected finite numbers, got nan at index 0"),
    (lambda: orvanel.Gaussian([[0.0, np.inf]], [[1.0, 1.0]], covariance="diag"), "means: expected finite numbers"),
    (lambda: orvanel.Gaussian([0.0], [1.0], variance_floor=np.nan), "variance_floor: expected finite, positive"),
    (lambda: orvanel.Gaussian([0.0], [1.0], variance_floor=-1.0), "variance_floor: expected finite, positive"),
    (lambda: orvanel.Gaussian([[0.0, 1.0]], [np.eye(2)], variance_floor=[1.0, 1.0, 1.0]),
     r"variance_floor: expected one floor or D = 2"),
    (lambda: orvanel.Gaussian([[0.0, 1.0]], [[[1.0, 0.5], [0.0, 1.0]]]), "covariances: expected symmetric"),
    (lambda: orvanel.Gaussian([], []), "means: expected K means of scalars or K × D, at least one state"),
    (lambda: orvanel.Poisson([]), "rates: expected K finite, non-negative rates"),
    (lambda: orvanel.Categorical(np.ones((0, 3))), "probabilities: expected K × S, at least one state"),
    (lambda: orvanel.Fixed(-1), "n_states: expected a positive integer, got -1"),
    (lambda: orvanel.Fixed(2.7), "n_states: expected a positive integer, got 2.7"),
])
def test_parameters_are_checked(build, message):
    with pytest.raises(ValueError, match=message):
        build()


@pytest.mark.parametrize("name", FAMILIES)
def test_samples_follow_each_states_distribution(name, rng):
    emission, _ = FAMILIES[name]
    states = np.repeat([0, 1], 40000)
    x = emission.check(emission.sample(states, rng))
    for k in range(2):
        own = x[states == k]
        if name == "categorical":
            np.testing.assert_allclose(np.bincount(own.astype(int), minlength=3) / len(own), emission.probabilities[k],
                                       atol=0.01)
        elif name == "bernoulli":
            np.testing.assert_allclose(own.mean(axis=0), emission.probabilities[k], atol=0.01)
        elif name == "poisson":
            assert own.mean() == pytest.approx(emission.rates[k], rel=0.02)
        else:
            np.testing.assert_allclose(own.mean(axis=0), emission.means[k], atol=0.03)
            covariance = emission.covariances[k]
            expected = covariance if covariance.ndim == 2 else np.diag(np.atleast_1d(covariance))
            np.testing.assert_allclose(np.atleast_2d(np.cov(own.T)), expected, atol=0.04)


@pytest.mark.parametrize("name", FAMILIES)
def test_arrays_rebuild_the_emission(name, rng):
    emission, draw = FAMILIES[name]
    x = emission.check(draw(rng, 10))
    rebuilt = emission_from_arrays(emission.name, emission.arrays())
    np.testing.assert_array_equal(rebuilt.log_likelihood(x), emission.log_likelihood(x))


def test_fixed_likelihoods_are_their_logs_and_are_not_reestimated():
    likelihoods = np.array([[0.5, 0.0], [1e-300, 2.0]])
    emission = orvanel.Fixed(2)
    np.testing.assert_array_equal(emission.log_likelihood(emission.check(likelihoods)), [[math.log(0.5), -np.inf], [math.log(1e-300), math.log(2.0)]])
    assert emission.reestimate(likelihoods, np.ones((2, 2))) is emission and emission.n_parameters == 0
    logs = orvanel.Fixed(2, log=True)
    assert logs.log_likelihood(logs.check([[-800.0, -np.inf]]))[0, 0] == -800.0
    with pytest.raises(TypeError, match="no distribution to sample from"):
        emission.sample(np.array([0]), np.random.default_rng(0))


def test_a_covariance_asymmetric_in_its_last_bits_is_made_symmetric():
    almost = np.array([[[1.0, 0.3], [np.nextafter(0.3, 1), 2.0]]])
    emission = orvanel.Gaussian([[0.0, 0.0]], almost)
    assert emission.covariances[0, 0, 1] == emission.covariances[0, 1, 0]
    assert np.isfinite(emission.log_likelihood(emission.check([[0.5, 0.5]]))).all()
