"""The built-in demonstration: a seeded annotated chain with restarts, decoded three ways
and fitted by EM from a random start.

The model has K = 3 states observed through Gaussian noise and M = 2 classes: class 1
steps follow a steady transition matrix, class 2 steps a lively one, and each class
has its own initial distribution. The chain is simulated exactly as the library's model with
restarts describes it (see ``help(orvanel)`` and :meth:`orvanel.Model.sample`): after a
restart the chain has no preference among the states, and the initial distribution of
the later step's class weighs the state the earlier segment ends in.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass
from typing import Optional

import numpy as np

from . import decode
from ._native import Library
from .api import fit
from .emissions import Gaussian
from .fitting import Fit
from .model import Model
from .plot import plot_posteriors

__all__ = ["Simulation", "fit_from_random_start", "run", "simulate"]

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
MODEL = Model(INITIAL, TRANSITION, Gaussian(MEANS, np.ones(len(MEANS))))


@dataclass(frozen=True, eq=False)
class Simulation:
    states: np.ndarray       # T true states
    observations: np.ndarray  # T real observations
    likelihoods: np.ndarray  # T × K Gaussian densities
    classes: np.ndarray      # T classes in 1..M
    restarts: np.ndarray     # T flags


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

    observations, states = MODEL.sample(steps, classes, restarts, seed=rng)
    likelihoods = np.exp(MODEL.log_likelihoods(observations))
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


def fit_from_random_start(simulation: Simulation, seed: int, library: Library) -> Fit:
    """The demo model fitted by EM to the simulated observations, classes and restarts."""
    return fit(simulation.observations, len(MEANS), "gaussian", classes=simulation.classes,
               restarts=simulation.restarts, seed=seed, library=library)


def _rows(values: np.ndarray) -> list[str]:
    return [" ".join(f"{v:6.3f}" for v in row) for row in np.atleast_2d(values)]


def parameters_table(result: Fit) -> str:
    """The true parameters beside the fitted ones, the fitted states ordered by their means
    (the true means ascend), as EM may number them differently."""
    fitted = result.model
    order = np.argsort(fitted.emission.means[:, 0])
    width = 6 * len(MEANS) + len(MEANS) - 1
    lines = [f"{'':<24} {'true':<{width}}   fitted"]
    pairs = [("means", MEANS, fitted.emission.means[order, 0]),
             ("standard deviations", np.ones(len(MEANS)), np.sqrt(fitted.emission.covariances[order, 0]))]
    for m in range(len(INITIAL)):
        pairs.append((f"class {m + 1} initial", INITIAL[m], fitted.initial[m, order]))
        pairs.append((f"class {m + 1} transition", TRANSITION[m], fitted.transition[m][np.ix_(order, order)]))
    for name, true, estimate in pairs:
        for i, (left, right) in enumerate(zip(_rows(true), _rows(estimate))):
            lines.append(f"{name if i == 0 else '':<24} {left}   {right}")
    return "\n".join(lines)


def run(steps: int, seed: int, plot: Optional["str | os.PathLike[str]"], library: Library) -> str:
    """Simulates, decodes three ways, draws `plot` (unless None) and returns the report."""

    simulation = simulate(steps, seed)
    decodings = decode_three_ways(simulation, library)
    restart_count = int(simulation.restarts[:-1].sum())
    report = [f"A simulated annotated chain with restarts: T = {steps} steps, K = {INITIAL.shape[1]} states, "
              f"M = {INITIAL.shape[0]} classes, {restart_count} restarts (seed {seed}).",
              "'true state': share of steps whose most probable smoothed state is the true one.", "",
              table(simulation, decodings)]
    began = time.perf_counter()
    result = fit_from_random_start(simulation, seed, library)
    seconds = time.perf_counter() - began
    report += ["", f"Fitted by EM from a random start: {result.n_iter} iterations "
                   f"({'converged' if result.converged else 'not converged'}), {seconds:.2f} s, "
                   f"log-likelihood {result.log_likelihood:.3f}.", parameters_table(result)]
    if plot is not None:
        plot_posteriors(plot, decodings[-1].result.smoothed, true_states=simulation.states,
                        classes=simulation.classes, restarts=simulation.restarts, trace=result.trace,
                        title=f"Smoothed posteriors of the annotated chain with restarts (T = {steps}, seed {seed})")
        report += ["", f"wrote {os.fspath(plot)}: the true state path above, the smoothed posteriors below; "
                   "class 2 steps shaded, restarts dashed; the log-likelihood of every EM iteration beside"]
    return "\n".join(report)
