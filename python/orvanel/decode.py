"""Decoding: filter, smooth, viterbi, expected counts and posterior samples, of one
sequence and of many; each checks its arguments, converts them once and calls the library.

The mathematics is stated in the package's docstring (``help(orvanel)``); the transition
weights of the paths and counts are those of the forward pass, restarts included, and
states are numbered from 0.
"""

from __future__ import annotations

import numbers
from dataclasses import dataclass
from typing import Iterable, Optional, Sequence, Union

import numpy as np
from numpy.typing import ArrayLike

from ._arguments import (CheckedArrays, check_arrays, check_arrays_many, check_on_zero, check_workers, describe_bytes,
                         first_where, log_flags)
from ._library import PathLike, load_library
from ._native import LOG_LIKELIHOODS, Library, Outputs
from .errors import RESCALE, ModelWarning, NonFiniteResultError, ZeroNormaliserError

# filter stays out of `from orvanel import *`, which would hide the builtin.
__all__ = ["CountsResult", "FilterResult", "ModelWarning", "NonFiniteResultError", "SmoothResult", "ViterbiResult",
           "ZeroNormaliserError", "expected_counts", "expected_counts_many", "sample_paths", "smooth", "smooth_many",
           "viterbi", "viterbi_many"]

LibraryArgument = Union[Library, PathLike, None]


@dataclass(frozen=True, eq=False)
class FilterResult:
    """What :func:`filter` returns.

    filtered: T × K float64 in Fortran (column-major) order, row t the distribution of
    the state at step t given steps 0..t.
    log_likelihood: Σ_t log c_t over the normalisers of the steps (see ``help(orvanel)``
    for when that is the log-likelihood of the observations).
    """

    filtered: np.ndarray
    log_likelihood: float


@dataclass(frozen=True, eq=False)
class SmoothResult:
    """What :func:`smooth` returns; every matrix T × K float64 in Fortran (column-major) order.

    filtered: as :class:`FilterResult`.
    predicted: row t ≥ 1 the one-step predicted weights P_t from row t-1 of filtered;
    row 0 is zero (the initial weights play that part at step 0).
    smoothed: row t the distribution of the state at step t given all steps.
    log_likelihood: Σ_t log c_t.

    A matrix left out of the ``outputs`` of the call is None.
    """

    filtered: Optional[np.ndarray]
    predicted: Optional[np.ndarray]
    smoothed: Optional[np.ndarray]
    log_likelihood: float


OUTPUTS = ("filtered", "predicted", "smoothed")


def check_outputs(outputs: Optional[Iterable[str]]) -> tuple[str, ...]:
    """The matrices a smoothing keeps: a non-empty selection of OUTPUTS (None: all three)."""
    if outputs is None:
        return OUTPUTS
    chosen = (outputs,) if isinstance(outputs, str) else outputs
    try:
        chosen = tuple(chosen)
    except TypeError:
        raise TypeError(f"outputs: expected names among {OUTPUTS}, got {outputs!r}") from None
    unknown = [name for name in chosen if not isinstance(name, str) or name not in OUTPUTS]
    if unknown or not chosen:
        raise ValueError(f"outputs: expected one or more names among {OUTPUTS}, got {outputs!r}")
    return chosen


def _library_of(library: LibraryArgument) -> Library:
    """The Library that the ``library`` argument names (loaded once per path)."""
    return library if isinstance(library, Library) else load_library(library)


def _normalisers(model: CheckedArrays, start: int, predicted: np.ndarray) -> np.ndarray:
    """c_t = Σ_k P_t(k)·E[t, k] for the steps start.. of the rows of `predicted`, P_0
    being the initial weights, summed as the library sums them.

    Each product is rounded on its own and the terms are added from +0.0 in ascending
    state order, so that these are the library's own normalisers bit for bit.
    """
    E = model.likelihoods[start:start + len(predicted)]
    initial = model.initial_weights()
    first = 1 if start == 0 else 0  # step 0 is weighted by the initial weights
    c = np.zeros(len(predicted))
    with np.errstate(over="ignore", invalid="ignore", under="ignore"):  # reported by the caller
        for k in range(model.K):
            if first:
                c[0] += initial[k] * E[0, k]
            c[first:] += predicted[first:, k] * E[first:, k]
    return c


def _exponentiated(model: CheckedArrays) -> CheckedArrays:
    """The model with each row of its log-likelihoods shifted by its largest finite entry and
    exponentiated, as the library does with log=True (numpy's exp: for diagnosis only)."""
    L = model.likelihoods
    finite = np.where(np.isfinite(L), L, -np.inf)
    shift = np.max(finite, axis=1, keepdims=True)
    shift[~np.isfinite(shift)] = 0
    return CheckedArrays(model.variant, np.asfortranarray(np.exp(L - shift)), model.initial, model.transition,
                         model.classes, model.restarts)


def _zero_normaliser(lib: Library, model: CheckedArrays, predicted: Optional[np.ndarray], first_zero: int,
                     flags: int, sequence: Optional[int]) -> ZeroNormaliserError:
    """The error of a sequence whose log-likelihood is not finite: its first step whose
    normaliser is not a positive finite number, and whether its products underflow."""
    if predicted is None:  # filter: the predicted weights of a smoothing pass
        outputs, _ = lib.smooth([model], True, 1, flags)
        predicted = outputs.predicted[0]
    if flags & LOG_LIKELIHOODS:
        model = _exponentiated(model)
    c = _normalisers(model, 0, predicted)
    failing = np.flatnonzero(~((c > 0) & (c < np.inf)))
    step = int(failing[0]) if failing.size else max(first_zero, 0)
    weights = model.initial_weights() if step == 0 else predicted[step]
    underflow = bool(c[step] == 0 and ((weights > 0) & (model.likelihoods[step] > 0)).any())
    return ZeroNormaliserError(step, float(c[step]), sequence, underflow, log=bool(flags & LOG_LIKELIHOODS))


def _not_finite(name: str, result: np.ndarray, sequence: Optional[int]) -> Optional[NonFiniteResultError]:
    index = first_where(result, lambda block: ~np.isfinite(block))
    if index is None:
        return None
    step, state = index
    return NonFiniteResultError(
        f"{name}[{step}, {state}] is {float(result[index])!r} although every input is finite: a "
        "likelihood or weight at the edge of the double range (such as a predicted weight so small "
        f"that a quotient by it overflows); {RESCALE}, or rescale the weights", step, sequence)


def _smooth_checked(lib: Library, checked: Sequence[CheckedArrays], smoothed: bool, threads: int, on_zero: str,
                   flags: int, first: Optional[int] = None) -> tuple[Outputs, np.ndarray]:
    """F (and with `smoothed` G and Tau) of every sequence, and their log-likelihoods.

    A finite log-likelihood means that every normaliser is a positive finite number, and
    then F and G are finite; only the smoothed rows can still overflow (a quotient by a
    subnormal predicted weight). With on_zero="raise" the first sequence with either
    fault raises, named as sequence first + n (not named when `first` is None).
    """
    outputs, results = lib.smooth(checked, smoothed, threads, flags)
    if on_zero == "nan":
        return outputs, results
    zero = np.flatnonzero(~np.isfinite(results["log_likelihood"]))
    last = int(zero[0]) if zero.size else len(checked)
    name = (lambda n: None) if first is None else (lambda n: first + n)
    # A sum is finite when every term is (a false alarm, an overflow of the sum, is looked into).
    for n in outputs.not_finite_smoothed(last) if smoothed else ():
        if not np.isfinite(np.add.reduce(outputs.smoothed[n], axis=None)):
            error = _not_finite("smoothed", outputs.smoothed[n], name(n))
            if error is not None:
                raise error
    if zero.size:
        raise _zero_normaliser(lib, checked[last], outputs.predicted[last] if smoothed else None,
                               int(results["first_zero_step"][last]), flags, name(last))
    return outputs, results


def filter(likelihoods: ArrayLike, initial: ArrayLike, transition: ArrayLike, *,
           classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None, log: bool = False,
           on_zero: str = "raise", check: bool = False, library: LibraryArgument = None) -> FilterResult:
    """Filtered probabilities and log-likelihood of one sequence.

    likelihoods: T × K, E[t, k] the likelihood of step t's observation in state k
    (with log=True their natural logarithms, -inf allowed).
    initial: K weights; with classes M × K, a row per class (K × M, a column per
    class, is accepted too; a square matrix is read a row per class).
    transition: K × K; with classes an M × K × K stack, transition[m-1] the matrix of
    class m (a K × K × M stack or the K × (K·M) block layout are accepted too).
    classes: T integers in 1..M, the class of each step (the annotated chain).
    restarts: T flags, non-zero meaning a restart after that step.
    log: the likelihoods are log-likelihoods. Each step's row is shifted by its largest
    finite entry before it is exponentiated, and the shift comes back in the
    log-likelihood; the probabilities are those of the exponentiated rows.
    on_zero: "raise" (a ZeroNormaliserError names the first step that no state
    explains, a NonFiniteResultError the first NaN or infinity of any other cause) or
    "nan" (the library's values as they are, NaN or infinite included).
    check: warn (ModelWarning) when initial or transition rows are not
    distributions, or the likelihoods look transposed.
    library: a Library, a path to the shared library, or None to find it.

    >>> result = filter([[0.9, 0.2], [0.1, 0.8]], [0.5, 0.5], [[0.7, 0.3], [0.4, 0.6]])
    >>> print(result.filtered.round(6))
    [[0.818182 0.181818]
     [0.185379 0.814621]]
    >>> round(result.log_likelihood, 6)
    -1.652867
    """
    check_on_zero(on_zero)
    flags = log_flags(log)
    model = check_arrays(likelihoods, initial, transition, classes, restarts, check=check, log=log)
    outputs, results = _smooth_checked(_library_of(library), [model], False, 1, on_zero, flags)
    return FilterResult(outputs.filtered[0], float(results["log_likelihood"][0]))


def _smooth_results(outputs: Outputs, results: np.ndarray, kept: tuple[str, ...] = OUTPUTS) -> list[SmoothResult]:
    """The results of every sequence with the matrices of `kept`; the others are dropped
    here, so that their blocks are freed as the call returns."""
    count = len(results)
    columns = [getattr(outputs, name) if name in kept and getattr(outputs, name) is not None else [None] * count
               for name in OUTPUTS]
    return [SmoothResult(F, G, Tau, ll) for F, G, Tau, ll in zip(*columns, results["log_likelihood"].tolist())]


def smooth(likelihoods: ArrayLike, initial: ArrayLike, transition: ArrayLike, *,
           classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None, log: bool = False,
           on_zero: str = "raise", check: bool = False, library: LibraryArgument = None,
           outputs: Optional[Iterable[str]] = None) -> SmoothResult:
    """Filtered, predicted and smoothed probabilities and log-likelihood of one sequence.

    The arguments are those of :func:`filter`. One call of the library computes F,
    the predicted weights G and the smoothed probabilities, with the bits of the first
    library's forward and backward drivers of the same variant.

    outputs: the matrices to return, among "filtered", "predicted" and "smoothed"
    (None: all three); the others are None in the result and their memory is freed as
    the call returns. ("filtered",) alone runs the forward pass only.

    An annotated chain with a restart after step 1 (its step 2 of class 2 starts
    afresh: its filtered row is its likelihoods normalised):

    >>> result = smooth([[0.9, 0.2], [0.1, 0.8], [0.5, 0.5]],
    ...                 initial=[[0.5, 0.5], [0.9, 0.1]],
    ...                 transition=[[[0.7, 0.3], [0.4, 0.6]], [[0.1, 0.9], [0.2, 0.8]]],
    ...                 classes=[2, 1, 2], restarts=[0, 1, 0])
    >>> print(result.smoothed.round(6))
    [[0.976715 0.023285]
     [0.717256 0.282744]
     [0.5      0.5     ]]
    """
    check_on_zero(on_zero)
    flags = log_flags(log)
    kept = check_outputs(outputs)
    model = check_arrays(likelihoods, initial, transition, classes, restarts, check=check, log=log)
    return _smooth_results(*_smooth_checked(_library_of(library), [model], kept != ("filtered",), 1, on_zero, flags),
                           kept)[0]


def smooth_many(sequences: Iterable[ArrayLike], initial: ArrayLike, transition: ArrayLike, *,
                classes: Optional[Sequence[ArrayLike]] = None, restarts: Optional[Sequence[ArrayLike]] = None,
                log: bool = False, workers: Optional[int] = None, on_zero: str = "raise", check: bool = False,
                library: LibraryArgument = None, outputs: Optional[Iterable[str]] = None) -> list[SmoothResult]:
    """:func:`smooth` on many independent sequences of one model, in one call of the library
    on this machine: :func:`orvanel.smooth_many` without ``client=``, which says what the
    arguments and the results are.
    """
    check_on_zero(on_zero)
    flags, threads = log_flags(log), check_workers(workers)
    kept = check_outputs(outputs)
    checked = check_arrays_many(sequences, initial, transition, classes, restarts, check=check, log=log)
    if not checked:
        return []
    return _smooth_results(*_smooth_checked(_library_of(library), checked, kept != ("filtered",), threads, on_zero,
                                            flags, first=0), kept)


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


def _viterbi_results(lib, checked: Sequence[CheckedArrays], threads: int, on_zero: str, flags: int,
                     numbered: bool) -> list[ViterbiResult]:
    paths, results = lib.viterbi(checked, threads, flags)
    zero = np.flatnonzero(results["first_zero_step"] >= 0)
    if on_zero == "raise" and zero.size:
        n = int(zero[0])
        sequence = n if numbered else None
        # A step that no state explains raises as it does for the filter; otherwise the
        # path's weight has underflowed, the filter's normalisers being positive.
        _smooth_checked(lib, [checked[n]], False, 1, "raise", flags, sequence)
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
    check_on_zero(on_zero)
    flags = log_flags(log)
    model = check_arrays(likelihoods, initial, transition, classes, restarts, check=check, log=log)
    return _viterbi_results(_library_of(library), [model], 1, on_zero, flags, numbered=False)[0]


def viterbi_many(sequences: Iterable[ArrayLike], initial: ArrayLike, transition: ArrayLike,
                 classes: Optional[Sequence[ArrayLike]] = None, restarts: Optional[Sequence[ArrayLike]] = None, *,
                 log: bool = False, workers: Optional[int] = None, on_zero: str = "raise", check: bool = False,
                 library: LibraryArgument = None) -> list[ViterbiResult]:
    """:func:`viterbi` of many sequences of one model in one call on this machine (arguments
    as in :func:`smooth_many`): :func:`orvanel.viterbi_many` without ``client=``."""
    check_on_zero(on_zero)
    flags, threads = log_flags(log), check_workers(workers)
    checked = check_arrays_many(sequences, initial, transition, classes, restarts, check=check, log=log)
    if not checked:
        return []
    return _viterbi_results(_library_of(library), checked, threads, on_zero, flags, numbered=True)


def _counts_and_smoothed(lib, checked: Sequence[CheckedArrays], threads: int, flags: int,
                         numbered: bool) -> tuple[CountsResult, list[np.ndarray]]:
    """The counts summed over the sequences, and the smoothed rows of each that they came from."""
    outputs, results = _smooth_checked(lib, checked, True, threads, "raise", flags, 0 if numbered else None)
    transitions, initial, occupancy, log_likelihood = lib.expected_counts(
        checked, outputs, results["log_likelihood"], threads)
    K, M = checked[0].K, checked[0].M
    stack = np.ascontiguousarray(transitions.reshape(K, M, K).transpose(1, 0, 2))  # [m, i, j]
    return CountsResult(stack, initial, occupancy, log_likelihood), outputs.smoothed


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
    flags = log_flags(log)
    model = check_arrays(likelihoods, initial, transition, classes, restarts, check=check, log=log)
    return _counts_and_smoothed(_library_of(library), [model], 1, flags, numbered=False)[0]


def expected_counts_many(sequences: Iterable[ArrayLike], initial: ArrayLike, transition: ArrayLike,
                         classes: Optional[Sequence[ArrayLike]] = None,
                         restarts: Optional[Sequence[ArrayLike]] = None, *, log: bool = False,
                         workers: Optional[int] = None, check: bool = False,
                         library: LibraryArgument = None) -> CountsResult:
    """The expected counts of many sequences of one model, summed over the sequences in
    their order (arguments as in :func:`smooth_many`): the bits depend neither on
    the number of workers nor on the machine. The log-likelihood is the sequences' sum."""
    return counts_and_smoothed_many(sequences, initial, transition, classes, restarts, log=log, workers=workers,
                                    check=check, library=library)[0]


def counts_and_smoothed_many(sequences: Iterable[ArrayLike], initial: ArrayLike, transition: ArrayLike,
                             classes: Optional[Sequence[ArrayLike]], restarts: Optional[Sequence[ArrayLike]], *,
                             log: bool, workers: Optional[int], check: bool,
                             library: LibraryArgument) -> tuple[CountsResult, list[np.ndarray]]:
    """expected_counts_many, and the smoothed rows of every sequence (an EM step needs both)."""
    flags, threads = log_flags(log), check_workers(workers)
    checked = check_arrays_many(sequences, initial, transition, classes, restarts, check=check, log=log)
    if not checked:
        raise ValueError("sequences: expected at least one sequence, got none (the counts need the model's size)")
    return _counts_and_smoothed(_library_of(library), checked, threads, flags, numbered=True)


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
    flags = log_flags(log)
    model = check_arrays(likelihoods, initial, transition, classes, restarts, check=check, log=log)
    drawn = _paths(samples, model.T)
    lib = _library_of(library)
    outputs, _ = _smooth_checked(lib, [model], False, 1, "raise", flags)
    return lib.sample_paths([model], outputs, [drawn], seed, 1)[0]


def _paths(samples: int, T: int) -> np.ndarray:
    """The n × T int32 array of the paths, asked for before anything is computed."""
    try:
        return np.empty((samples, T), dtype=np.int32)
    except (MemoryError, ValueError):  # ValueError: more bytes than an address can count
        raise MemoryError(f"n: out of memory asking for {describe_bytes(4 * samples * T)} for {samples} paths of "
                          f"T = {T} steps (int32)") from None
