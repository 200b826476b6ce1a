"""filter, smooth and smooth_many: check, convert once, call the drivers.

The mathematics is stated in the package's docstring (``help(orvanel)``).
"""

from __future__ import annotations

import math
import numbers
import os
from concurrent.futures import ThreadPoolExecutor
from concurrent.futures import TimeoutError as WaitTimedOut
from dataclasses import dataclass
from typing import Iterable, Iterator, Optional, Sequence, Union

import numpy as np
from numpy.typing import ArrayLike

from ._library import WAIT_SLICE, Library, PathLike, load_library
from ._model import Model, ModelWarning, check_model, first_where

# filter stays out of `from orvanel import *`, which would hide the builtin.
__all__ = ["FilterResult", "ModelWarning", "NonFiniteResultError", "SmoothResult", "ZeroNormaliserError", "smooth",
           "smooth_many"]

LibraryArgument = Union[Library, PathLike, None]
ON_ZERO = ("raise", "nan")
# Elements (steps × states) per block of filter's predicted weights, and at least this
# many steps, so that each block's driver call does far more work than its setup (its
# own copy of the K × K·M transition weights).
PREDICTED_BLOCK, PREDICTED_ROWS = 2**18, 16
RESCALE = ("rescale the likelihoods: dividing a row by its largest value changes no posterior "
           "(from log-likelihoods L, pass exp(L - L.max(axis=1, keepdims=True)))")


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
    """

    filtered: np.ndarray
    predicted: np.ndarray
    smoothed: np.ndarray
    log_likelihood: float


class NonFiniteResultError(ValueError):
    """A result is NaN or infinite although every input is finite.

    ``step`` is the first step concerned; ``sequence`` the index of the sequence in
    :func:`smooth_many`, else None; ``cause`` says what went wrong, and
    :meth:`explain` words the error with another remedy than ``on_zero='nan'``.
    """

    def __init__(self, cause: str, step: int, sequence: Optional[int] = None) -> None:
        self.cause, self.step, self.sequence = cause, step, sequence
        super().__init__(self.explain("pass on_zero='nan' to get them anyway"))

    def explain(self, remedy: str) -> str:
        where = "" if self.sequence is None else f"sequence {self.sequence}: "
        return f"{where}{self.cause}; {remedy}"


class ZeroNormaliserError(NonFiniteResultError):
    """A step's normaliser c_t is zero (or not finite): no state explains its observation,
    or the products underflow (``underflow``).

    The library then returns NaN from that step on.
    """

    def __init__(self, step: int, normaliser: float, sequence: Optional[int] = None,
                 underflow: bool = False) -> None:
        self.normaliser, self.underflow = normaliser, underflow
        if underflow:
            cause = (f"the normaliser c_{step} of step {step} is 0 although a state has a non-zero predicted "
                     "weight and a non-zero likelihood: their products underflow (likelihoods or weights at "
                     f"the bottom of the double range); {RESCALE}")
        elif normaliser == 0:
            cause = (f"no state can explain the observation of step {step} (its normaliser c_{step} is 0: "
                     "every state with a non-zero predicted weight has likelihood 0)")
        else:
            cause = (f"the normaliser c_{step} of step {step} is {normaliser!r} (the products overflow: "
                     "scale that step's likelihoods down)")
        super().__init__(f"{cause}; the results are not finite from step {step} on", step, sequence)


def _library(library: LibraryArgument) -> Library:
    return library if isinstance(library, Library) else load_library(library)


def _check_on_zero(on_zero: str) -> None:
    if on_zero not in ON_ZERO:
        raise ValueError(f"on_zero: expected 'raise' or 'nan', got {on_zero!r}")


def _normalisers(model: Model, start: int, predicted: np.ndarray) -> np.ndarray:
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


def _log_likelihood(model: Model, predicted_blocks: Iterable[tuple[int, np.ndarray]], on_zero: str,
                    sequence: Optional[int] = None) -> float:
    """Σ_t log c_t, correctly rounded (math.fsum); raises on the first zero normaliser.

    predicted_blocks: (start, P[start:start + n]) in step order. With on_zero="nan"
    the sum stops at the first failing step: -inf for a zero normaliser (the
    observations are impossible under the model).
    """
    logs = []
    with np.errstate(divide="ignore"):
        for start, predicted in predicted_blocks:
            c = _normalisers(model, start, predicted)
            failing = np.flatnonzero(~((c > 0) & (c < math.inf)))
            if failing.size:
                row = int(failing[0])
                if on_zero == "raise":
                    weights = model.initial_weights() if start + row == 0 else predicted[row]
                    underflow = bool(c[row] == 0 and ((weights > 0) & (model.likelihoods[start + row] > 0)).any())
                    raise ZeroNormaliserError(start + row, float(c[row]), sequence, underflow)
                logs.append(np.log(c[:row + 1]))
                break
            logs.append(np.log(c))
    return math.fsum(np.concatenate(logs))


def _check_finite(results: dict[str, np.ndarray], on_zero: str, sequence: Optional[int]) -> None:
    """Raises on the first NaN or infinity of the results, which finite inputs should not give."""
    if on_zero == "nan":
        return
    for name, result in results.items():
        index = first_where(result, lambda block: ~np.isfinite(block))
        if index is not None:
            step, state = index
            raise NonFiniteResultError(
                f"{name}[{step}, {state}] is {float(result[index])!r} although every input is finite: a "
                "likelihood or weight at the edge of the double range (such as a predicted weight so small "
                f"that a quotient by it overflows); {RESCALE}, or rescale the weights", step, sequence)


def filter(likelihoods: ArrayLike, initial: ArrayLike, transition: ArrayLike, *,
           classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None,
           on_zero: str = "raise", check: bool = False, library: LibraryArgument = None) -> FilterResult:
    """Filtered probabilities and log-likelihood of one sequence.

    likelihoods: T × K, E[t, k] the likelihood of step t's observation in state k.
    initial: K weights; with classes M × K, a row per class (K × M, a column per
    class, is accepted too; a square matrix is read a row per class).
    transition: K × K; with classes an M × K × K stack, transition[m-1] the matrix of
    class m (a K × K × M stack or the K × (K·M) block layout are accepted too).
    classes: T integers in 1..M, the class of each step (the annotated chain).
    restarts: T flags, non-zero meaning a restart after that step.
    on_zero: "raise" (a ZeroNormaliserError names the first step that no state
    explains, a NonFiniteResultError the first NaN or infinity of any other cause) or
    "nan" (the library's values as they are, NaN or infinite included).
    check: warn (ModelWarning) when initial or transition rows are not
    distributions, or the likelihoods look transposed.
    library: a Library, a path to the shared library, or None to find it.

    The forward driver returns F only; the predicted weights that the normalisers need
    come from the backward driver, run on a block of steps at a time so that filter
    needs no more memory than :func:`smooth`; the log-likelihood equals smooth's.

    >>> result = filter([[0.9, 0.2], [0.1, 0.8]], [0.5, 0.5], [[0.7, 0.3], [0.4, 0.6]])
    >>> print(result.filtered.round(6))
    [[0.818182 0.181818]
     [0.185379 0.814621]]
    >>> round(result.log_likelihood, 6)
    -1.652867
    """
    _check_on_zero(on_zero)
    model = check_model(likelihoods, initial, transition, classes, restarts, check=check)
    lib = _library(library)
    F = lib.forward(model)
    rows = max(PREDICTED_ROWS, PREDICTED_BLOCK // model.K)
    log_likelihood = _log_likelihood(model, lib.predicted_blocks(model, F, rows), on_zero)
    _check_finite({"filtered": F}, on_zero, None)
    return FilterResult(F, log_likelihood)


def _smooth_model(lib: Library, model: Model, on_zero: str, sequence: Optional[int] = None) -> SmoothResult:
    F = lib.forward(model)
    Tau, G = lib.backward(model, F)
    log_likelihood = _log_likelihood(model, [(0, G)], on_zero, sequence)
    _check_finite({"filtered": F, "predicted": G, "smoothed": Tau}, on_zero, sequence)
    return SmoothResult(F, G, Tau, log_likelihood)


def smooth(likelihoods: ArrayLike, initial: ArrayLike, transition: ArrayLike, *,
           classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None,
           on_zero: str = "raise", check: bool = False, library: LibraryArgument = None) -> SmoothResult:
    """Filtered, predicted and smoothed probabilities and log-likelihood of one sequence.

    The arguments are those of :func:`filter`. The forward driver computes F; the
    backward driver of the same variant computes the predicted weights G and the
    smoothed probabilities from it.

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
    _check_on_zero(on_zero)
    model = check_model(likelihoods, initial, transition, classes, restarts, check=check)
    return _smooth_model(_library(library), model, on_zero)


def _per_sequence(values: Optional[Iterable[ArrayLike]], name: str, count: int) -> list:
    if values is None:
        return [None] * count
    try:
        values = list(values)
    except TypeError:
        raise TypeError(f"{name}: expected None or one vector per sequence, got {type(values).__name__}") from None
    if len(values) != count:
        raise ValueError(f"{name}: expected one array per sequence ({count}), got {len(values)}")
    return values


def _check_workers(workers: Optional[int]) -> int:
    if workers is None:
        return os.cpu_count() or 1
    if not isinstance(workers, numbers.Integral) or isinstance(workers, bool):
        raise TypeError(f"workers: expected a positive integer or None, got {type(workers).__name__}")
    if workers < 1:
        raise ValueError(f"workers: expected a positive integer or None, got {workers}")
    return int(workers)


def _results(futures: list) -> Iterator:
    """The futures' results in order, waited for in slices so that a Ctrl-C gets through."""
    for future in futures:
        while True:
            try:
                yield future.result(timeout=WAIT_SLICE)
                break
            except WaitTimedOut:
                pass


def smooth_many(sequences: Iterable[ArrayLike], initial: ArrayLike, transition: ArrayLike, *,
                classes: Optional[Sequence[ArrayLike]] = None, restarts: Optional[Sequence[ArrayLike]] = None,
                workers: Optional[int] = None, on_zero: str = "raise", check: bool = False,
                library: LibraryArgument = None) -> list[SmoothResult]:
    """:func:`smooth` on many independent sequences of one model, on a thread pool.

    sequences: the likelihood matrices, one per sequence (each T_n × K), in any iterable.
    classes, restarts: None, or one vector per sequence.
    workers: threads to use (default: the number of processors).

    Every sequence is checked before any is decoded; an error names the sequence.
    Each call gets private copies of its matrix arguments, and ctypes releases the
    interpreter lock during the calls, so the sequences decode in parallel. The
    results are those of one-by-one :func:`smooth` calls, bit for bit, in the order of
    the sequences. After an error or a Ctrl-C no further sequence starts; those already
    running finish in the background and their results are dropped.

    >>> results = smooth_many([[[0.9, 0.2], [0.1, 0.8]], [[0.3, 0.6]]],
    ...                       [0.5, 0.5], [[0.7, 0.3], [0.4, 0.6]], workers=2)
    >>> [r.smoothed.shape for r in results]
    [(2, 2), (1, 2)]
    """
    _check_on_zero(on_zero)
    if sequences is None or isinstance(sequences, (str, bytes)):
        raise TypeError(f"sequences: expected an iterable of likelihood matrices, got {sequences!r}")
    try:
        sequences = list(sequences)
    except TypeError:
        raise TypeError("sequences: expected an iterable of likelihood matrices, "
                        f"got {type(sequences).__name__}") from None
    all_classes = _per_sequence(classes, "classes", len(sequences))
    all_restarts = _per_sequence(restarts, "restarts", len(sequences))
    workers = _check_workers(workers)
    models = []
    for n, likelihoods in enumerate(sequences):
        try:
            models.append(check_model(likelihoods, initial, transition, all_classes[n], all_restarts[n],
                                      private=True, check=check))
        except (TypeError, ValueError, MemoryError) as error:
            raise type(error)(f"sequence {n}: {error}") from None
    if not models:
        return []
    lib = _library(library)
    pool = ThreadPoolExecutor(max_workers=min(workers, len(models)))
    try:
        return list(_results([pool.submit(_smooth_model, lib, model, on_zero, n) for n, model in enumerate(models)]))
    finally:
        pool.shutdown(wait=False, cancel_futures=True)
