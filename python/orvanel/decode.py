"""filter, smooth and smooth_many: check, convert once, call the drivers.

The mathematics is stated in the package's docstring (``help(orvanel)``).
"""

from __future__ import annotations

import math
import numbers
import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Iterable, Optional, Sequence, Union

import numpy as np
from numpy.typing import ArrayLike

from ._library import Library, PathLike, load_library
from ._model import Model, check_model

__all__ = ["FilterResult", "SmoothResult", "ZeroNormaliserError", "filter", "smooth", "smooth_many"]

LibraryArgument = Union[Library, PathLike, None]
ON_ZERO = ("raise", "nan")


@dataclass(frozen=True, eq=False)
class FilterResult:
    """What :func:`filter` returns.

    filtered: T × K, row t the distribution of the state at step t given steps 0..t.
    log_likelihood: Σ_t log c_t over the normalisers of the steps.
    """

    filtered: np.ndarray
    log_likelihood: float


@dataclass(frozen=True, eq=False)
class SmoothResult:
    """What :func:`smooth` returns.

    filtered: T × K, as :class:`FilterResult`.
    predicted: T × K, row t ≥ 1 the one-step predicted weights P_t from row t-1 of
    filtered; row 0 is zero (the initial weights play that part at step 0).
    smoothed: T × K, row t the distribution of the state at step t given all steps.
    log_likelihood: Σ_t log c_t.
    """

    filtered: np.ndarray
    predicted: np.ndarray
    smoothed: np.ndarray
    log_likelihood: float


class ZeroNormaliserError(ValueError):
    """A step's normaliser c_t is zero (or not finite): no state can explain its observation.

    The library then returns NaN from that step on. ``step`` is the first such step;
    ``sequence`` the index of the sequence in :func:`smooth_many`, else None.
    """

    def __init__(self, step: int, normaliser: float, sequence: Optional[int] = None) -> None:
        self.step, self.normaliser, self.sequence = step, normaliser, sequence
        if normaliser == 0:
            cause = (f"no state can explain the observation of step {step} (its normaliser c_{step} is 0: "
                     "every state with a non-zero predicted weight has likelihood 0)")
        else:
            cause = (f"the normaliser c_{step} of step {step} is {normaliser!r} (the products overflow: "
                     "scale that step's likelihoods down)")
        where = "" if sequence is None else f"sequence {sequence}: "
        super().__init__(f"{where}{cause}; the results are not finite from step {step} on; "
                         "pass on_zero='nan' to get them anyway")


def _library(library: LibraryArgument) -> Library:
    return library if isinstance(library, Library) else load_library(library)


def _check_on_zero(on_zero: str) -> None:
    if on_zero not in ON_ZERO:
        raise ValueError(f"on_zero: expected 'raise' or 'nan', got {on_zero!r}")


def _normalisers(model: Model, predicted: np.ndarray) -> np.ndarray:
    """c_0 = Σ_i init(i)·E[0, i] and c_t = Σ_k P_t(k)·E[t, k], summed as the library sums them.

    Each product is rounded on its own and the terms are added from +0.0 in ascending
    state order, so that these are the library's own normalisers bit for bit.
    """
    E, weights = model.likelihoods, model.initial_weights()
    c = np.zeros(model.T)
    with np.errstate(over="ignore", invalid="ignore"):  # reported by the caller, as the first failing step
        for k in range(model.K):
            c[0] += weights[k] * E[0, k]
            c[1:] += predicted[1:, k] * E[1:, k]
    return c


def _log_likelihood(model: Model, predicted: np.ndarray, on_zero: str, sequence: Optional[int] = None) -> float:
    """Σ_t log c_t, correctly rounded (math.fsum); raises on the first zero normaliser.

    With on_zero="nan" the sum stops at the first failing step: -inf for a zero
    normaliser (the observations are impossible under the model).
    """
    c = _normalisers(model, predicted)
    failing = np.flatnonzero(~((c > 0) & (c < math.inf)))
    if failing.size:
        step = int(failing[0])
        if on_zero == "raise":
            raise ZeroNormaliserError(step, float(c[step]), sequence)
        c = c[:step + 1]
    with np.errstate(divide="ignore"):
        return math.fsum(np.log(c))


def filter(likelihoods: ArrayLike, initial: ArrayLike, transition: ArrayLike, *,
           classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None,
           on_zero: str = "raise", library: LibraryArgument = None) -> FilterResult:
    """Filtered probabilities and log-likelihood of one sequence.

    likelihoods: T × K, E[t, k] the likelihood of step t's observation in state k.
    initial: K weights, or K × M (one column per class) with classes.
    transition: K × K, or with classes the K × (K·M) block layout or an M × K × K stack.
    classes: T integers in 1..M, the class of each step (the annotated chain).
    restarts: T flags, non-zero meaning a restart after that step.
    on_zero: "raise" (ZeroNormaliserError names the first step that no state
    explains) or "nan" (the library's values, NaN from that step on).
    library: a Library, a path to the shared library, or None to find it.

    The forward driver returns F only; the predicted weights that the normalisers need
    come from the library's G kernel, which computes them from F with the very sums of
    the forward pass, so that the log-likelihood equals that of :func:`smooth`.

    >>> result = filter([[0.9, 0.2], [0.1, 0.8]], [0.5, 0.5], [[0.7, 0.3], [0.4, 0.6]])
    >>> print(result.filtered.round(6))
    [[0.818182 0.181818]
     [0.185379 0.814621]]
    >>> round(result.log_likelihood, 6)
    -1.652867
    """
    _check_on_zero(on_zero)
    model = check_model(likelihoods, initial, transition, classes, restarts)
    lib = _library(library)
    F = lib.forward(model)
    return FilterResult(F, _log_likelihood(model, lib.predicted(model, F), on_zero))


def _smooth_model(lib: Library, model: Model, on_zero: str, sequence: Optional[int] = None) -> SmoothResult:
    F = lib.forward(model)
    Tau, G = lib.backward(model, F)
    return SmoothResult(F, G, Tau, _log_likelihood(model, G, on_zero, sequence))


def smooth(likelihoods: ArrayLike, initial: ArrayLike, transition: ArrayLike, *,
           classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None,
           on_zero: str = "raise", library: LibraryArgument = None) -> SmoothResult:
    """Filtered, predicted and smoothed probabilities and log-likelihood of one sequence.

    The arguments are those of :func:`filter`. The forward driver computes F; the
    backward driver of the same variant computes the predicted weights G and the
    smoothed probabilities from it.

    An annotated chain with a restart after step 1 (its step 2 of class 2 starts
    afresh: its filtered row is its likelihoods normalised):

    >>> result = smooth([[0.9, 0.2], [0.1, 0.8], [0.5, 0.5]],
    ...                 initial=[[0.5, 0.9], [0.5, 0.1]],
    ...                 transition=[[[0.7, 0.3], [0.4, 0.6]], [[0.1, 0.9], [0.2, 0.8]]],
    ...                 classes=[2, 1, 2], restarts=[0, 1, 0])
    >>> print(result.smoothed.round(6))
    [[0.976715 0.023285]
     [0.717256 0.282744]
     [0.5      0.5     ]]
    """
    _check_on_zero(on_zero)
    model = check_model(likelihoods, initial, transition, classes, restarts)
    return _smooth_model(_library(library), model, on_zero)


def _per_sequence(values: Optional[Iterable[ArrayLike]], name: str, count: int) -> list:
    if values is None:
        return [None] * count
    values = list(values)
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


def smooth_many(sequences: Iterable[ArrayLike], initial: ArrayLike, transition: ArrayLike, *,
                classes: Optional[Sequence[ArrayLike]] = None, restarts: Optional[Sequence[ArrayLike]] = None,
                workers: Optional[int] = None, on_zero: str = "raise",
                library: LibraryArgument = None) -> list[SmoothResult]:
    """:func:`smooth` on many independent sequences of one model, on a thread pool.

    sequences: the likelihood matrices, one per sequence (each T_n × K).
    classes, restarts: None, or one vector per sequence.
    workers: threads to use (default: the number of processors).

    Every sequence is checked before any is decoded; an error names the sequence.
    Each call gets private copies of its matrix arguments (the library rewrites them),
    and ctypes releases the interpreter lock during the calls, so the sequences decode
    in parallel. The results are those of one-by-one :func:`smooth` calls, bit for bit,
    in the order of the sequences.

    >>> results = smooth_many([[[0.9, 0.2], [0.1, 0.8]], [[0.3, 0.6]]],
    ...                       [0.5, 0.5], [[0.7, 0.3], [0.4, 0.6]], workers=2)
    >>> [r.smoothed.shape for r in results]
    [(2, 2), (1, 2)]
    """
    _check_on_zero(on_zero)
    sequences = list(sequences)
    all_classes = _per_sequence(classes, "classes", len(sequences))
    all_restarts = _per_sequence(restarts, "restarts", len(sequences))
    workers = _check_workers(workers)
    models = []
    for n, likelihoods in enumerate(sequences):
        try:
            models.append(check_model(likelihoods, initial, transition, all_classes[n], all_restarts[n],
                                      private=True))
        except (TypeError, ValueError) as error:
            raise type(error)(f"sequence {n}: {error}") from None
    if not models:
        return []
    lib = _library(library)
    with ThreadPoolExecutor(max_workers=min(workers, len(models))) as pool:
        return list(pool.map(lambda n: _smooth_model(lib, models[n], on_zero, n), range(len(models))))
