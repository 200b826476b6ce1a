"""EM with orvanel.fit beside the same EM written in plain numpy, per family and variant.

Each case simulates one sequence (T = 20 000, K = 3; classes and restarts drawn for the
annotated variants), fits it from one random start with both, and prints a Markdown
table: iterations, seconds, and the recovery errors after relabelling the states
(largest transition error; Gaussian means in standard deviations, Poisson rates and
categorical probabilities as absolute errors). The plain EM is a scaled forward-backward
pass over the same transition weights (restarts included), one step at a time in numpy,
with the same M-step: the two agree to rounding.

    PYTHONPATH=python /usr/bin/python3 bench/fit.py        # the library of build/
"""

from __future__ import annotations

import itertools
import sys
import time
from pathlib import Path

import numpy as np

import orvanel
from orvanel import fitting

# The models of the recovery tests, one sequence of their length.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python" / "tests"))
from test_fit_library import CLASS_INITIAL, CLASS_TRANSITIONS, RECOVERED  # noqa: E402

T, K = 20_000, 3
VARIANTS = ("homogeneous", "annotated", "restarting")
LIBRARY_EXPECTATIONS = fitting.expectations


def plain_expectations(model: orvanel.Model, data) -> fitting.Statistics:
    """The E-step in plain numpy: a scaled forward-backward pass, one step at a time."""
    rows, stack = model.initial_rows, model.transition_stack
    M = len(rows)
    transitions, initial = np.zeros((M, K, K)), np.zeros((K, M))
    total, posteriors = 0.0, []
    for x, a, r in zip(data.observations, data.classes, data.restarts):
        logs = model.emission.log_likelihood(x)
        shift = logs.max(axis=1, keepdims=True)
        E = np.exp(logs - shift)
        n = len(E)
        a = np.ones(n, dtype=int) if a is None else a
        r = np.zeros(n, dtype=bool) if r is None else np.asarray(r) != 0
        weights = [np.repeat(rows[a[t + 1] - 1][:, None], K, axis=1) if r[t] else stack[a[t + 1] - 1]
                   for t in range(n - 1)]
        alpha, scale = np.empty((n, K)), np.empty(n)
        alpha[0] = rows[a[0] - 1] * E[0]
        scale[0] = alpha[0].sum()
        alpha[0] /= scale[0]
        for t in range(1, n):
            alpha[t] = (alpha[t - 1] @ weights[t - 1]) * E[t]
            scale[t] = alpha[t].sum()
            alpha[t] /= scale[t]
        beta = np.ones((n, K))
        for t in range(n - 2, -1, -1):
            beta[t] = weights[t] @ (E[t + 1] * beta[t + 1]) / scale[t + 1]
        gamma = alpha * beta
        posteriors.append(gamma)
        initial[:, a[0] - 1] += gamma[0]
        for t in range(n - 1):
            if r[t]:
                initial[:, a[t + 1] - 1] += gamma[t]
            else:
                transitions[a[t + 1] - 1] += (alpha[t][:, None] * weights[t] *
                                              (E[t + 1] * beta[t + 1])[None, :] / scale[t + 1])
        total += np.log(scale).sum() + shift.sum()
    return fitting.Statistics(transitions, initial, sum(p.sum(axis=0) for p in posteriors), float(total),
                              emission=sum(plain_family_statistics(model.emission, x, gamma)
                                           for x, gamma in zip(data.observations, posteriors)))


def plain_family_statistics(emission, x: np.ndarray, gamma: np.ndarray) -> np.ndarray:
    """The posterior-weighted statistics that the library's M-step reads (complete data), in numpy."""
    if emission.name == "categorical":
        return np.stack([np.bincount(x.astype(int), gamma[:, k], emission.n_symbols) for k in range(K)]).ravel()
    if emission.name == "poisson":
        return np.concatenate([gamma.sum(axis=0), x @ gamma])
    difference = x[:, None, :] - emission.means[None]  # T x K x D, about the current means
    if emission.covariance == "diag":
        weight = np.repeat(gamma.sum(axis=0)[:, None], x.shape[1], axis=1)
        return np.concatenate([weight.ravel(), np.einsum("tk,tkd->kd", gamma, difference).ravel(),
                               np.einsum("tk,tkd->kd", gamma, difference**2).ravel()])
    second = np.einsum("tk,tki,tkj->kij", gamma, difference, difference)
    return np.concatenate([gamma.sum(axis=0), np.einsum("tk,tkd->kd", gamma, difference).ravel(),
                           ((second + second.transpose(0, 2, 1)) / 2).ravel()])  # einsum's sums: not symmetric


def relabelled_errors(fitted: orvanel.Model, true: orvanel.Model) -> tuple[float, float]:
    """The transition and emission errors under the relabelling of states that fits best."""
    best = None
    for order in itertools.permutations(range(K)):
        order = list(order)
        transition = np.abs(fitted.transition_stack[:, order][:, :, order] - true.transition_stack).max()
        emission = emission_error(fitted.emission, true.emission, order)
        if best is None or emission < best[1]:
            best = (transition, emission)
    return best


def emission_error(fitted, true, order) -> float:
    if isinstance(true, orvanel.Categorical):
        return float(np.abs(fitted.probabilities[order] - true.probabilities).max())
    if isinstance(true, orvanel.Poisson):
        return float(np.abs(fitted.rates[order] - true.rates).max())
    spread = np.sqrt(true.covariances if true.covariance == "diag" else np.diagonal(true.covariances, axis1=1, axis2=2))
    return float((np.abs(fitted.means[order] - true.means) / spread).max())


def case(family: str, variant: str, seed: int = 1):
    rng = np.random.default_rng(seed)
    classes = None if variant == "homogeneous" else rng.integers(1, 3, T)
    restarts = (rng.random(T) < 0.005).astype(int) if variant == "restarting" else None
    true = orvanel.Model(CLASS_INITIAL[0] if classes is None else CLASS_INITIAL,
                         CLASS_TRANSITIONS[0] if classes is None else CLASS_TRANSITIONS, RECOVERED[family])
    x, _ = true.sample(T, classes, restarts, seed=rng)
    start = fitting.random_chain(K, 1 if classes is None else 2, rng, classes is None)
    start = orvanel.Model(*start, fitting.make_emission(family.split()[0], [x], K, rng,
                                                        "diag" if "diag" in family else "full"))
    row = [family, variant]
    for expectations in (LIBRARY_EXPECTATIONS, plain_expectations):
        fitting.expectations = expectations
        try:
            began = time.perf_counter()
            result = orvanel.fit(x, K, start.emission, classes=classes, restarts=restarts, start=start, max_iter=500)
            seconds = time.perf_counter() - began
        finally:
            fitting.expectations = LIBRARY_EXPECTATIONS
        row += [result.n_iter, f"{seconds:.2f}", *(f"{e:.4f}" for e in relabelled_errors(result.model, true))]
    return row


def main() -> None:
    print("| family | variant | orvanel iterations | orvanel s | transition error | emission error "
          "| numpy iterations | numpy s | transition error | emission error |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for family, variant in itertools.product(RECOVERED, VARIANTS):
        print("| " + " | ".join(str(cell) for cell in case(family, variant)) + " |")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
