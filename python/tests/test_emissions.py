"""Emission families: log-likelihoods against their formulas, re-estimates that maximise
the weighted log-likelihood, the variance floor, checks of observations, and sampling."""

from __future__ import annotations

import math

import numpy as np
import pytest

import orvanel
from orvanel.emissions import emission_from_arrays

COVARIANCE = np.array([[[1.0, 0.3], [0.3, 0.5]], [[0.4, -0.1], [-0.1, 2.0]]])

FAMILIES = {
    "categorical": (orvanel.Categorical([[0.5, 0.3, 0.2], [0.1, 0.1, 0.8]]), lambda rng, n: rng.integers(0, 3, n)),
    "poisson": (orvanel.Poisson([0.7, 4.0]), lambda rng, n: rng.poisson(2.0, n)),
    "gaussian": (orvanel.Gaussian([0.0, 1.5], [1.0, 0.25]), lambda rng, n: rng.normal(0.5, 1.0, n)),
    "gaussian diag": (orvanel.Gaussian([[0.0, 1.0], [2.0, -1.0]], [[1.0, 0.5], [0.3, 2.0]], covariance="diag"),
                      lambda rng, n: rng.normal(0.5, 1.0, (n, 2))),
    "gaussian full": (orvanel.Gaussian([[0.0, 1.0], [2.0, -1.0]], COVARIANCE), lambda rng, n: rng.normal(0.5, 1.0, (n, 2))),
}


def gaussian_density(x, mean, covariance):
    x, mean, covariance = np.atleast_1d(x), np.atleast_1d(mean), np.atleast_2d(covariance)
    d = x - mean
    return math.exp(-0.5 * d @ np.linalg.inv(covariance) @ d) / math.sqrt(np.linalg.det(2 * math.pi * covariance))


def density(name, emission, x, k):
    """p(x | state k) from the textbook formula."""
    if name == "categorical":
        return emission.probabilities[k, x]
    if name == "poisson":
        return emission.rates[k]**x * math.exp(-emission.rates[k]) / math.factorial(x)
    covariance = emission.covariances[k]
    return gaussian_density(x, emission.means[k], np.diag(np.atleast_1d(covariance)) if covariance.ndim < 2 else covariance)


def weighted_log_likelihood(emission, x, weights):
    return float((emission.log_likelihood(x) * weights).sum())


def perturbations(name, emission, rng):
    """Nearby parameters of the same family: none may beat the re-estimate."""
    for scale in (1e-3, 1e-2, 1e-1):
        if name == "categorical":
            mixed = (1 - scale) * emission.probabilities + scale * rng.dirichlet(np.ones(3), 2)
            yield orvanel.Categorical(mixed)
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
    np.testing.assert_allclose(emission.log_likelihood(x), expected, rtol=1e-12)


@pytest.mark.parametrize("name", FAMILIES)
def test_reestimates_maximise_the_weighted_log_likelihood(name, rng):
    emission, draw = FAMILIES[name]
    x = emission.check(draw(rng, 200))
    weights = rng.dirichlet(np.ones(2), 200)
    best = emission.reestimate(x, weights)
    assert type(best) is type(emission) and best.arrays().keys() == emission.arrays().keys() | (
        {"variance_floor"} if emission.name == "gaussian" else set())
    top = weighted_log_likelihood(best, x, weights)
    assert top > weighted_log_likelihood(emission, x, weights)
    for other in perturbations(name, best, rng):
        assert weighted_log_likelihood(other, x, weights) <= top + 1e-9 * abs(top)


def test_the_weighted_gaussian_estimates_are_the_weighted_moments(rng):
    x = rng.normal(size=(50, 2))
    w = rng.random((50, 2))
    fitted = FAMILIES["gaussian full"][0].reestimate(x, w)
    for k in range(2):
        mean = np.average(x, axis=0, weights=w[:, k])
        np.testing.assert_allclose(fitted.means[k], mean, rtol=1e-12)
        np.testing.assert_allclose(fitted.covariances[k], np.cov(x.T, aweights=w[:, k], bias=True), rtol=1e-12)


def test_a_symbol_never_seen_in_a_state_becomes_impossible_there():
    fitted = FAMILIES["categorical"][0].reestimate(np.array([0, 1, 2, 2]), np.array([[1, 0], [1, 0], [0, 1], [0, 1.]]))
    np.testing.assert_array_equal(fitted.probabilities, [[0.5, 0.5, 0], [0, 0, 1]])
    assert fitted.log_likelihood(np.array([2]))[0, 0] == -np.inf


@pytest.mark.parametrize("name", ["gaussian", "gaussian diag", "gaussian full"])
def test_a_collapsing_variance_stops_at_its_floor_with_a_warning(name, rng):
    emission, draw = FAMILIES[name]
    x = emission.check(draw(rng, 100))
    x[:3] = x[0]  # state 1 owns three copies of one point
    weights = np.zeros((100, 2))
    weights[:3, 1], weights[3:, 0] = 1, 1
    with pytest.warns(orvanel.VarianceFloorWarning, match=r"state\(s\) \[1\]"):
        fitted = emission.reestimate(x, weights)
    floor = 1e-6 * x.var(axis=0)
    np.testing.assert_allclose(fitted.variance_floor, floor)
    variances = np.linalg.eigvalsh(fitted.covariances[1] / np.sqrt(np.outer(floor, floor))) if \
        fitted.covariances.ndim == 3 else fitted.covariances[1] / floor
    np.testing.assert_allclose(variances, 1, rtol=1e-9)
    assert np.isfinite(fitted.log_likelihood(x)).all()


@pytest.mark.parametrize("emission, observations, message", [
    (FAMILIES["categorical"][0], [0, 3], r"within 0\.\.2, got 3 at step 1"),
    (FAMILIES["categorical"][0], [0.5], "whole numbers"),
    (FAMILIES["poisson"][0], [1, -1], r"≥ 0, got -1 at step 1"),
    (FAMILIES["poisson"][0], [[1, 2]], r"shape \(T,\)\), got shape \(1, 2\)"),
    (FAMILIES["gaussian"][0], [0.0, np.nan], "finite numbers, got .* at step 1"),
    (FAMILIES["gaussian full"][0], np.zeros((4, 3)), r"T × 2 real numbers, got shape \(4, 3\)"),
    (FAMILIES["gaussian full"][0], ["a"], "real numbers, got an array of dtype"),
    (orvanel.Fixed(2), [[0.5, -1.0]], "non-negative likelihoods"),
    (orvanel.Fixed(2), [0.5, 1.0], r"T × 2 matrix of likelihoods"),
    (orvanel.Fixed(2), [[0.5, 1.0], [0.5, np.nan]], "non-negative likelihoods, got nan at step 1, state 1"),
    # An array of N rows where a list of N sequences may have been meant.
    (FAMILIES["gaussian"][0], np.zeros((300, 20)), r"T × 1 real numbers \(or T scalars\), got shape \(300, 20\); for "
                                                    "many sequences, pass a list of arrays, one per sequence"),
    (FAMILIES["poisson"][0], np.zeros((3, 4), dtype=int), r"got shape \(3, 4\); for many sequences, pass a list"),
    (FAMILIES["gaussian"][0], [0.0, np.inf, np.nan], r"finite numbers, got inf at step 1 \(NaN and infinite "
                                                     r"observations cannot be used: drop or fill them\)"),
])
def test_observations_are_checked(emission, observations, message):
    with pytest.raises((TypeError, ValueError), match=message):
        emission.check(observations)


@pytest.mark.parametrize("build, message", [
    (lambda: orvanel.Categorical([[0.5, 0.6]]), "summing to 1"),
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
            np.testing.assert_allclose(np.bincount(own, minlength=3) / len(own), emission.probabilities[k], atol=0.01)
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
