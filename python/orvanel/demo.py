"""The built-in demonstration: a seeded annotated chain with restarts, decoded three ways.

The model has K = 3 states observed through Gaussian noise and M = 2 classes: class 1
steps follow a steady transition matrix, class 2 steps a lively one, and each class
has its own initial distribution. The chain is simulated exactly as the library's model with
restarts describes it (see ``help(orvanel)``): the states between two restarts form a
segment; the first segment starts from the initial distribution of step 0's class, a later
one with no preference among the states, and a segment that ends in a restart into a
step of class m is weighted by initial[m-1, state] at its last state, which the
simulation draws by rejection.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass
from typing import Optional

import numpy as np

from . import decode
from ._library import Library

__all__ = ["Simulation", "simulate", "run"]

MEANS = np.array([0.0, 1.5, 3.0])  # the observation of state k is MEANS[k] plus N(0, 1) noise
INITIAL = np.array([[0.7, 0.2, 0.1],  # class 1
                    [0.1, 0.2, 0.7]])  # class 2: M × K, a row per class
TRANSITION = np.array([[[0.980, 0.015, 0.005],  # class 1: steady
                        [0.010, 0.980, 0.010],
                        [0.005, 0.015, 0.980]],
                       [[0.90, 0.08, 0.02],  # class 2: lively
                        [0.05, 0.90, 0.05],
                        [0.02, 0.08, 0.90]]])  # M × K × K
REGION_LENGTHS = (150, 600)  # classes come in regions of these lengths
STEPS_PER_RESTART = 500


@dataclass(frozen=True, eq=False)
class Simulation:
    states: np.ndarray       # T true states
    observations: np.ndarray  # T real observations
    likelihoods: np.ndarray  # T × K Gaussian densities
    classes: np.ndarray      # T classes in 1..M
    restarts: np.ndarray     # T flags


def _draw(rng: np.random.Generator, cumulative: np.ndarray) -> int:
    """A state drawn with the weights whose running sums are `cumulative`."""
    return min(int(np.searchsorted(cumulative, rng.random() * cumulative[-1], side="right")), cumulative.size - 1)


def _markov_path(rng: np.random.Generator, first: np.ndarray, classes: np.ndarray) -> np.ndarray:
    """A path whose first state is drawn from `first`, the move into step t from the matrix of classes[t]."""
    cumulative = np.cumsum(TRANSITION, axis=2)
    path = np.empty(classes.size, dtype=np.int64)
    path[0] = _draw(rng, np.cumsum(first))
    for t in range(1, classes.size):
        path[t] = _draw(rng, cumulative[classes[t] - 1, path[t - 1]])
    return path


def simulate(steps: int, seed: int) -> Simulation:
    """Simulates `steps` steps of the demo model, reproducibly from `seed`.

    >>> simulation = simulate(1000, seed=1)
    >>> simulation.likelihoods.shape, int(simulation.restarts.sum())
    ((1000, 3), 2)
    """
    rng = np.random.default_rng(seed)
    M, K = INITIAL.shape
    classes = np.empty(steps, dtype=np.int32)
    start, m = 0, int(rng.integers(1, M + 1))
    while start < steps:
        length = int(rng.integers(*REGION_LENGTHS))
        classes[start:start + length] = m
        start, m = start + length, m % M + 1
    restarts = np.zeros(steps, dtype=np.int32)
    restarts[rng.choice(steps - 1, size=max(1, steps // STEPS_PER_RESTART), replace=False)] = 1

    states = np.empty(steps, dtype=np.int64)
    boundaries = np.r_[0, np.flatnonzero(restarts[:-1]) + 1, steps]
    for start, end in zip(boundaries[:-1], boundaries[1:]):
        first = INITIAL[classes[0] - 1] if start == 0 else np.ones(K)
        exit_weights = INITIAL[classes[end] - 1] if end < steps else np.ones(K)
        while True:
            path = _markov_path(rng, first, classes[start:end])
            if rng.random() * exit_weights.max() < exit_weights[path[-1]]:
                break
        states[start:end] = path

    observations = MEANS[states] + rng.standard_normal(steps)
    likelihoods = np.exp(-0.5 * (observations[:, None] - MEANS[None, :]) ** 2) / np.sqrt(2 * np.pi)
    return Simulation(states, observations, likelihoods, classes, restarts)


@dataclass(frozen=True, eq=False)
class Decoding:
    variant: str
    result: decode.SmoothResult
    seconds: float


def _timed(call, repeats: int = 3) -> tuple[decode.SmoothResult, float]:
    best = float("inf")
    for _ in range(repeats):
        began = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - began)
    return result, best


def decode_three_ways(simulation: Simulation, library: Library) -> list[Decoding]:
    """The simulation decoded as a homogeneous chain (the class matrices and initial
    distributions averaged), as an annotated chain (restarts ignored) and with its restarts."""
    E = simulation.likelihoods
    calls = [
        ("homogeneous", lambda: decode.smooth(E, INITIAL.mean(axis=0), TRANSITION.mean(axis=0), library=library)),
        ("annotated", lambda: decode.smooth(E, INITIAL, TRANSITION, classes=simulation.classes, library=library)),
        ("annotated with restarts", lambda: decode.smooth(E, INITIAL, TRANSITION, classes=simulation.classes,
                                                          restarts=simulation.restarts, library=library)),
    ]
    return [Decoding(variant, *_timed(call)) for variant, call in calls]


def table(simulation: Simulation, decodings: list[Decoding]) -> str:
    lines = [f"{'variant':<25} {'log-likelihood':>15} {'true state':>11} {'time':>9}"]
    for d in decodings:
        correct = float(np.mean(np.argmax(d.result.smoothed, axis=1) == simulation.states))
        lines.append(f"{d.variant:<25} {d.result.log_likelihood:>15.3f} {correct:>10.1%} "
                     f"{d.seconds * 1e3:>6.2f} ms")
    return "\n".join(lines)


def run(steps: int, seed: int, plot: Optional["str | os.PathLike[str]"], library: Library) -> str:
    """Simulates, decodes three ways, draws `plot` (unless None) and returns the report."""
    from .plot import plot_posteriors

    simulation = simulate(steps, seed)
    decodings = decode_three_ways(simulation, library)
    restart_count = int(simulation.restarts[:-1].sum())
    report = [f"A simulated annotated chain with restarts: T = {steps} steps, K = {INITIAL.shape[1]} states, "
              f"M = {INITIAL.shape[0]} classes, {restart_count} restarts (seed {seed}).",
              "'true state': share of steps whose most probable smoothed state is the true one.", "",
              table(simulation, decodings)]
    if plot is not None:
        plot_posteriors(plot, decodings[-1].result.smoothed, true_states=simulation.states,
                        classes=simulation.classes, restarts=simulation.restarts,
                        title=f"Smoothed posteriors of the annotated chain with restarts (T = {steps}, seed {seed})")
        report += ["", f"wrote {os.fspath(plot)}: the true state path above, the smoothed posteriors below; "
                   "class 2 steps shaded, restarts dashed"]
    return "\n".join(report)
