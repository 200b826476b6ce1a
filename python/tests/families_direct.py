"""The built-in families' log-densities and posterior-weighted statistics evaluated
directly in numpy, step by step and state by state from the textbook formulas (missing
values included), in the layouts that the library writes, so that its arithmetic can be
compared with them."""

from __future__ import annotations

import math

import numpy as np


def _log(value: float) -> float:
    return -math.inf if value == 0 else math.log(value)


def _gaussian_parts(emission, k: int):
    mean = emission.means[k]
    covariance = emission.covariances[k]
    return mean, (np.diag(np.atleast_1d(covariance)) if emission.covariance == "diag" else covariance)


def log_density(emission, x, k: int) -> float:
    """log p(x | state k) of one step's observation (NaN missing, -1 a missing symbol)."""
    name = emission.name
    x = np.atleast_1d(np.asarray(x, dtype=float))
    observed = ~np.isnan(x)
    if name == "categorical":
        return 0.0 if not observed[0] or x[0] == -1 else _log(emission.probabilities[k, int(x[0])])
    if name == "poisson":
        if not observed[0]:
            return 0.0
        rate, count = emission.rates[k], int(x[0])
        return (count * _log(rate) if count else 0.0) - rate - math.lgamma(count + 1)
    if name == "bernoulli":
        p = emission.probabilities[k]
        return sum(_log(p[d] if x[d] == 1 else 1 - p[d]) for d in np.flatnonzero(observed))
    if not observed.any():
        return 0.0
    mean, covariance = _gaussian_parts(emission, k)
    o = np.flatnonzero(observed)
    difference = x[o] - mean[o]
    block = covariance[np.ix_(o, o)]
    _, log_determinant = np.linalg.slogdet(2 * math.pi * block)
    return float(-0.5 * (difference @ np.linalg.solve(block, difference) + log_determinant))


def log_densities(emission, observations) -> np.ndarray:
    x = np.asarray(observations, dtype=float).reshape(len(observations), -1)
    return np.array([[log_density(emission, row, k) for k in range(emission.n_states)] for row in x])


def statistics(emission, observations, posteriors) -> np.ndarray:
    """The family's statistics of one sequence, Σ_t of posterior-weighted terms, flat in
    the library's layout (see orvanel_em_statistics)."""
    x = np.asarray(observations, dtype=float).reshape(len(observations), -1)
    tau = np.asarray(posteriors, dtype=float)
    K, D = emission.n_states, x.shape[1]
    observed = ~np.isnan(x)
    name = emission.name
    if name == "categorical":
        counts = np.zeros((K, emission.n_symbols))
        for t in range(len(x)):
            if observed[t, 0] and x[t, 0] != -1:
                counts[:, int(x[t, 0])] += tau[t]
        return counts.ravel()
    if name == "poisson":
        seen = observed[:, 0]
        return np.concatenate([tau[seen].sum(axis=0), (tau[seen] * x[seen]).sum(axis=0)])
    if name == "bernoulli":
        weight, ones = np.zeros((K, D)), np.zeros((K, D))
        for t in range(len(x)):
            for d in np.flatnonzero(observed[t]):
                weight[:, d] += tau[t]
                ones[:, d] += tau[t] * x[t, d]
        return np.concatenate([weight.ravel(), ones.ravel()])
    if emission.covariance == "diag":
        weight, first, second = np.zeros((K, D)), np.zeros((K, D)), np.zeros((K, D))
        for k in range(K):
            for t in range(len(x)):
                for d in np.flatnonzero(observed[t]):
                    difference = x[t, d] - emission.means[k, d]
                    weight[k, d] += tau[t, k]
                    first[k, d] += tau[t, k] * difference
                    second[k, d] += tau[t, k] * difference**2
        return np.concatenate([weight.ravel(), first.ravel(), second.ravel()])
    weight, first, second = np.zeros(K), np.zeros((K, D)), np.zeros((K, D, D))
    for k in range(K):
        mean, covariance = _gaussian_parts(emission, k)
        for t in range(len(x)):
            o, m = np.flatnonzero(observed[t]), np.flatnonzero(~observed[t])
            if not o.size:
                continue
            # The missing dimensions at their conditional mean, with their conditional covariance.
            filled, conditional = x[t].copy(), np.zeros((D, D))
            gain = covariance[np.ix_(m, o)] @ np.linalg.inv(covariance[np.ix_(o, o)])
            filled[m] = mean[m] + gain @ (x[t, o] - mean[o])
            conditional[np.ix_(m, m)] = covariance[np.ix_(m, m)] - gain @ covariance[np.ix_(o, m)]
            difference = filled - mean
            weight[k] += tau[t, k]
            first[k] += tau[t, k] * difference
            second[k] += tau[t, k] * (np.outer(difference, difference) + conditional)
    return np.concatenate([weight, first.ravel(), second.ravel()])
