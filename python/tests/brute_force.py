"""Every state path of a small chain (K ≤ 3, T ≤ 7) weighed one by one: posteriors,
expected counts and log-likelihood, written apart from the package so that its E-step,
its M-step and its sampler can be compared with them."""

from __future__ import annotations

import families_direct
import numpy as np

from orvanel.emissions import NativeEmission
from orvanel.fitting import Statistics


def path_log_weights(T: int, initial_rows, transition_stack, classes=None, restarts=None):
    """All K^T paths (rows) and the log of each path's chain weight, without emissions.

    Weight: initial[a_0][s_0] times, for each t, transition[a_{t+1}][s_t, s_{t+1}], or
    across a restart initial[a_{t+1}][s_t] (the earlier state's entry).
    """
    rows, stack = np.asarray(initial_rows, float), np.asarray(transition_stack, float)
    K = rows.shape[1]
    a = np.ones(T, dtype=int) if classes is None else np.asarray(classes)
    r = np.zeros(T, dtype=bool) if restarts is None else np.asarray(restarts) != 0
    paths = np.indices((K,) * T).reshape(T, -1).T
    with np.errstate(divide="ignore"):
        log_weight = np.log(rows[a[0] - 1, paths[:, 0]])
        for t in range(T - 1):
            if r[t]:
                log_weight += np.log(rows[a[t + 1] - 1, paths[:, t]])
            else:
                log_weight += np.log(stack[a[t + 1] - 1, paths[:, t], paths[:, t + 1]])
    return paths, log_weight


def enumerate_statistics(log_likelihoods, initial_rows, transition_stack, classes=None, restarts=None) -> Statistics:
    """The posterior expected counts of one sequence by enumeration of its paths.

    transitions: M × K × K, Σ over paths of p(path) per transition of class a[t+1]
    without a restart after t; initial: K × M, p(path) at (s_0, a_0) and, for each
    restart t, at (s_t, a[t+1]); occupancy Σ_t posterior[t]; log_likelihood log Σ weights.
    """
    E = np.asarray(log_likelihoods, float)
    T, K = E.shape
    M = np.asarray(initial_rows).reshape(-1, K).shape[0]
    a = np.ones(T, dtype=int) if classes is None else np.asarray(classes)
    r = np.zeros(T, dtype=bool) if restarts is None else np.asarray(restarts) != 0
    paths, log_weight = path_log_weights(T, np.reshape(initial_rows, (M, K)), np.reshape(transition_stack, (M, K, K)),
                                         a, r)
    log_weight = log_weight + E[np.arange(T), paths].sum(axis=1)
    top = log_weight.max()
    p = np.exp(log_weight - top)
    total = p.sum()
    p /= total
    transitions, initial = np.zeros((M, K, K)), np.zeros((K, M))
    posteriors = np.zeros((T, K))
    np.add.at(initial, (paths[:, 0], a[0] - 1), p)
    for t in range(T):
        np.add.at(posteriors[t], paths[:, t], p)
        if t + 1 < T and r[t]:
            np.add.at(initial, (paths[:, t], a[t + 1] - 1), p)
        elif t + 1 < T:
            np.add.at(transitions[a[t + 1] - 1], (paths[:, t], paths[:, t + 1]), p)
    return Statistics(transitions, initial, posteriors.sum(axis=0), float(top + np.log(total)), [posteriors])


def enumerate_many(model, data) -> Statistics:
    """enumerate_statistics summed over the sequences of a fit's data (an E-step by
    enumeration), with a built-in family's statistics evaluated directly from the
    enumerated posteriors."""
    parts = [enumerate_statistics(families_direct.log_densities(model.emission, x)
                                  if isinstance(model.emission, NativeEmission) else model.emission.log_likelihood(x),
                                  model.initial_rows, model.transition_stack, a, r)
             for x, a, r in zip(data.observations, data.classes, data.restarts)]
    posteriors = [s.posteriors[0] for s in parts]
    emission = None
    if isinstance(model.emission, NativeEmission):
        emission = sum(families_direct.statistics(model.emission, x, tau) for x, tau in zip(data.observations,
                                                                                            posteriors))
    return Statistics(sum(s.transitions for s in parts), sum(s.initial for s in parts),
                      sum(s.occupancy for s in parts), sum(s.log_likelihood for s in parts), posteriors, emission)
