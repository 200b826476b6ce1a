"""Most likely paths, expected counts and posterior samples: check, convert once, call the library.

The transition weights are those of the forward pass (``help(orvanel)``), restarts
included; states are numbered from 0.
"""

from __future__ import annotations

import numbers
from dataclasses import dataclass
from typing import Iterable, Optional, Sequence

import numpy as np
from numpy.typing import ArrayLike

from ._model import Model, check_model, describe_bytes
from .decode import (RESCALE, LibraryArgument, NonFiniteResultError, _check_on_zero, _flags, _library,
                     check_sequences, check_workers, decode_models, many_sequences)

__all__ = ["CountsResult", "ViterbiResult", "expected_counts", "expected_counts_many", "sample_paths", "viterbi",
           "viterbi_many"]


@dataclass(frozen=True, eq=False)
class ViterbiResult:
    """What :func:`viterbi` returns.

    path: the most likely state of each step on the most likely path (T int32, 0-based).
    log_weight: the log of that path's weight, init(x_0)·E[0, x_0]·Π w_{t-1}(x_{t-1}, x_t)·E[t, x_t],
    summed a step at a time as the library does.
    """

    path: np.ndarray
    log_weight: float


@dataclass(frozen=True, eq=False)
class CountsResult:
    """What :func:`expected_counts` returns: the posterior expected counts for fitting.

    transitions: M × K × K (1 × K × K for the homogeneous chain), transitions[m-1, i, j]
    the expected number of moves from state i to state j into a step of class m
    (moves across a restart excluded).
    initial: K × M, initial[i, m-1] the expected number of chains that start (at step 0
    or after a restart into a step of class m) from state i.
    occupancy: K, the expected number of steps spent in each state.
    log_likelihood: the log-likelihood (summed over the sequences).
    """

    transitions: np.ndarray
    initial: np.ndarray
    occupancy: np.ndarray
    log_likelihood: float


def _viterbi_results(lib, models: Sequence[Model], threads: int, on_zero: str, flags: int,
                     numbered: bool) -> list[ViterbiResult]:
    paths, results = lib.engine.viterbi(models, threads, flags)
    zero = np.flatnonzero(results["first_zero_step"] >= 0)
    if on_zero == "raise" and zero.size:
        n = int(zero[0])
        sequence = n if numbered else None
        # A step that no state explains raises as it does for the filter; otherwise the
        # path's weight has underflowed, the filter's normalisers being positive.
        decode_models(lib, [models[n]], False, 1, "raise", flags, sequence)
        step = int(results["first_zero_step"][n])
        raise NonFiniteResultError(
            f"the weight of the most likely path underflows to 0 at step {step} although the observations "
            f"are possible; {RESCALE}", step, sequence)
    return [ViterbiResult(path, weight) for path, weight in zip(paths, results["log_weight"].tolist())]


def viterbi(likelihoods: ArrayLike, initial: ArrayLike, transition: ArrayLike, classes: Optional[ArrayLike] = None,
            restarts: Optional[ArrayLike] = None, *, log: bool = False, on_zero: str = "raise", check: bool = False,
            library: LibraryArgument = None) -> ViterbiResult:
    """The most likely state path of one sequence, and its log-weight.

    The arguments are those of :func:`orvanel.filter`. Ties go to the lowest state; the
    path is the same on every machine. With on_zero="raise" a step that no path reaches
    with a non-zero weight raises (ZeroNormaliserError when no state explains it); with
    "nan" the path is state 0 from that step on and the log-weight is not finite.

    >>> viterbi([[0.9, 0.2], [0.1, 0.8], [0.9, 0.2]], [0.5, 0.5], [[0.7, 0.3], [0.4, 0.6]]).path
    array([0, 1, 0], dtype=int32)
    """
    _check_on_zero(on_zero)
    flags = _flags(log)
    model = check_model(likelihoods, initial, transition, classes, restarts, check=check, log=log)
    return _viterbi_results(_library(library), [model], 1, on_zero, flags, numbered=False)[0]


def viterbi_many(sequences: Iterable[ArrayLike], initial: ArrayLike, transition: ArrayLike,
                 classes: Optional[Sequence[ArrayLike]] = None, restarts: Optional[Sequence[ArrayLike]] = None, *,
                 log: bool = False, workers: Optional[int] = None, on_zero: str = "raise", check: bool = False,
                 library: LibraryArgument = None, client=None) -> list[ViterbiResult]:
    """:func:`viterbi` of many sequences of one model in one call (arguments as in
    :func:`orvanel.smooth_many`, client= too); the same paths whatever the number of workers."""
    def run(lib, models: list[Model], threads: int, flags: int) -> list[ViterbiResult]:
        return _viterbi_results(lib, models, threads, on_zero, flags, numbered=True)

    return many_sequences(viterbi_many, run, sequences, initial, transition, classes, restarts, log, workers, on_zero,
                          check, library, client)


def _counts_and_smoothed(lib, models: Sequence[Model], threads: int, flags: int,
                         numbered: bool) -> tuple[CountsResult, list[np.ndarray]]:
    """The counts summed over the models, and each model's smoothed rows they came from."""
    outputs, results = decode_models(lib, models, True, threads, "raise", flags, 0 if numbered else None)
    transitions, initial, occupancy, log_likelihood = lib.engine.expected_counts(
        models, outputs, results["log_likelihood"], threads)
    K, M = models[0].K, models[0].M
    stack = np.ascontiguousarray(transitions.reshape(K, M, K).transpose(1, 0, 2))  # [m, i, j]
    return CountsResult(stack, initial, occupancy, log_likelihood), outputs.smoothed


def _counts(lib, models: Sequence[Model], threads: int, flags: int, numbered: bool) -> CountsResult:
    return _counts_and_smoothed(lib, models, threads, flags, numbered)[0]


def expected_counts(likelihoods: ArrayLike, initial: ArrayLike, transition: ArrayLike,
                    classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None, *, log: bool = False,
                    check: bool = False, library: LibraryArgument = None) -> CountsResult:
    """The expected transition, initial and occupancy counts of one sequence, from its smoothing.

    The arguments are those of :func:`orvanel.filter`; a step that no state explains
    raises as it does there. For a move from step t to t + 1 (no restart between them)
    the count is F[t, i]·w_t(i, j)·Tau[t+1, j] / G[t+1, j] (0/0 counting as 0), summed in
    step order; across a restart after step t, Tau[t] counts as a start in the class of
    step t + 1.

    >>> counts = expected_counts([[0.9, 0.2], [0.1, 0.8]], [0.5, 0.5], [[0.7, 0.3], [0.4, 0.6]])
    >>> print(counts.transitions.round(6), counts.occupancy.round(6))
    [[[0.164491 0.563969]
      [0.020888 0.250653]]] [0.913838 1.086162]
    """
    flags = _flags(log)
    model = check_model(likelihoods, initial, transition, classes, restarts, check=check, log=log)
    return _counts(_library(library), [model], 1, flags, numbered=False)


def expected_counts_many(sequences: Iterable[ArrayLike], initial: ArrayLike, transition: ArrayLike,
                         classes: Optional[Sequence[ArrayLike]] = None,
                         restarts: Optional[Sequence[ArrayLike]] = None, *, log: bool = False,
                         workers: Optional[int] = None, check: bool = False,
                         library: LibraryArgument = None) -> CountsResult:
    """The expected counts of many sequences of one model, summed over the sequences in
    their order (arguments as in :func:`orvanel.smooth_many`): the bits depend neither on
    the number of workers nor on the machine. The log-likelihood is the sequences' sum."""
    return _counts_many(sequences, initial, transition, classes, restarts, log, workers, check, library)[0]


def _counts_many(sequences, initial, transition, classes, restarts, log: bool, workers: Optional[int], check: bool,
                 library: LibraryArgument) -> tuple[CountsResult, list[np.ndarray]]:
    """expected_counts_many, and the smoothed rows of every sequence (an EM step needs both)."""
    flags = _flags(log)
    threads = check_workers(workers)
    models = check_sequences(sequences, initial, transition, classes, restarts, check, log)
    if not models:
        raise ValueError("sequences: expected at least one sequence, got none (the counts need the model's size)")
    return _counts_and_smoothed(_library(library), models, threads, flags, numbered=True)


def _whole(value, name: str, low: int, high: int) -> int:
    if not isinstance(value, numbers.Integral) or isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected an integer in {low}..{high}, got {type(value).__name__} ({value!r})")
    if not low <= value <= high:
        raise ValueError(f"{name}: expected an integer in {low}..{high}, got {value}")
    return int(value)


def sample_paths(likelihoods: ArrayLike, initial: ArrayLike, transition: ArrayLike,
                 classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None, *, n: int = 1,
                 seed: int = 0, log: bool = False, check: bool = False, library: LibraryArgument = None) -> np.ndarray:
    """n state paths drawn from the posterior of all steps (forward filtering, backward
    sampling): an n × T int32 array, row s the path of sample s (0-based states).

    A path depends on (seed, s) alone, not on the machine: the library draws from a
    counter-based generator. The arguments are otherwise those of :func:`orvanel.filter`.

    >>> sample_paths([[0.9, 0.2], [0.1, 0.8]], [0.5, 0.5], [[0.7, 0.3], [0.4, 0.6]], n=3, seed=1).shape
    (3, 2)
    """
    samples = _whole(n, "n", 0, 2**63 - 1)
    seed = _whole(seed, "seed", 0, 2**64 - 1)
    flags = _flags(log)
    model = check_model(likelihoods, initial, transition, classes, restarts, check=check, log=log)
    drawn = _paths(samples, model.T)
    lib = _library(library)
    outputs, _ = decode_models(lib, [model], False, 1, "raise", flags)
    return lib.engine.sample_paths([model], outputs, [drawn], seed, 1)[0]


def _paths(samples: int, T: int) -> np.ndarray:
    """The n × T int32 array of the paths, asked for before anything is computed."""
    try:
        return np.empty((samples, T), dtype=np.int32)
    except (MemoryError, ValueError):  # ValueError: more bytes than an address can count
        raise MemoryError(f"n: out of memory asking for {describe_bytes(4 * samples * T)} for {samples} paths of "
                          f"T = {T} steps (int32)") from None
