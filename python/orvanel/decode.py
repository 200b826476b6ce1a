"""filter, smooth and smooth_many: check, convert once, call the library.

The mathematics is stated in the package's docstring (``help(orvanel)``).
"""

from __future__ import annotations

import numbers
from collections.abc import Mapping, Set
from dataclasses import dataclass
from typing import Iterable, Optional, Sequence, Union

import numpy as np
from numpy.typing import ArrayLike

from ._batch import LOG_LIKELIHOODS, Outputs
from ._library import Library, PathLike, load_library
from ._model import Model, ModelWarning, check_flag, check_model, check_models, first_where

# filter stays out of `from orvanel import *`, which would hide the builtin.
__all__ = ["FilterResult", "ModelWarning", "NonFiniteResultError", "SmoothResult", "ZeroNormaliserError", "smooth",
           "smooth_many"]

LibraryArgument = Union[Library, PathLike, None]
ON_ZERO = ("raise", "nan")
RESCALE = ("pass their logs with log=True, or rescale the likelihoods: dividing a row by its largest value "
           "changes no posterior")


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

    def __reduce__(self):
        # Rebuilt from its state, not by calling __init__ again: a cluster's worker sends it to its client.
        return _rebuilt, (type(self), self.args, self.__dict__)

    def explain(self, remedy: str) -> str:
        where = "" if self.sequence is None else f"sequence {self.sequence}: "
        return f"{where}{self.cause}; {remedy}"


def _rebuilt(kind: type, args: tuple, state: dict) -> NonFiniteResultError:
    error = kind.__new__(kind)
    error.args = args
    error.__dict__.update(state)
    return error


class ZeroNormaliserError(NonFiniteResultError):
    """A step's normaliser c_t is zero (or not finite): no state explains its observation,
    or the products underflow (``underflow``).

    The library then returns NaN from that step on. Unless the likelihoods were given as
    logs (``log``), a step that no state explains is worded with the hint that
    likelihoods which became 0 before they reached the package are passed as logs.
    """

    def __init__(self, step: int, normaliser: float, sequence: Optional[int] = None,
                 underflow: bool = False, *, log: bool = False) -> None:
        self.normaliser, self.underflow = normaliser, underflow
        if underflow:
            cause = (f"the normaliser c_{step} of step {step} is 0 although a state has a non-zero predicted "
                     "weight and a non-zero likelihood: their products underflow (likelihoods or weights at "
                     f"the bottom of the double range); for likelihoods this small, {RESCALE}")
        elif normaliser == 0:
            cause = (f"no state can explain the observation of step {step} (its normaliser c_{step} is 0: "
                     "every state with a non-zero predicted weight has likelihood 0)")
            if not log:
                cause += ("; if they are likelihoods too small for a double, which became 0 (below about 5e-324, "
                          "e^-745), pass their logs with log=True")
        else:
            cause = (f"the normaliser c_{step} of step {step} is {normaliser!r} (the products overflow: "
                     "scale that step's likelihoods down)")
        super().__init__(f"{cause}; the results are not finite from step {step} on", step, sequence)


def _library(library: LibraryArgument) -> Library:
    return library if isinstance(library, Library) else load_library(library)


def _check_on_zero(on_zero: str) -> None:
    if on_zero not in ON_ZERO:
        raise ValueError(f"on_zero: expected 'raise' or 'nan', got {on_zero!r}")


def _flags(log: bool) -> int:
    check_flag(log, "log")
    return LOG_LIKELIHOODS if log else 0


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


def _exponentiated(model: Model) -> Model:
    """The model with each row of its log-likelihoods shifted by its largest finite entry and
    exponentiated, as the library does with log=True (numpy's exp: for diagnosis only)."""
    L = model.likelihoods
    finite = np.where(np.isfinite(L), L, -np.inf)
    shift = np.max(finite, axis=1, keepdims=True)
    shift[~np.isfinite(shift)] = 0
    return Model(model.variant, np.asfortranarray(np.exp(L - shift)), model.initial, model.transition,
                 model.classes, model.restarts)


def _zero_normaliser(lib: Library, model: Model, predicted: Optional[np.ndarray], first_zero: int, flags: int,
                     sequence: Optional[int]) -> ZeroNormaliserError:
    """The error of a sequence whose log-likelihood is not finite: its first step whose
    normaliser is not a positive finite number, and whether its products underflow."""
    if predicted is None:  # filter: the predicted weights of a smoothing pass
        outputs, _ = lib.engine.smooth([model], True, 1, flags)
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


def decode_models(lib: Library, models: Sequence[Model], smoothed: bool, threads: int, on_zero: str, flags: int,
                  first: Optional[int] = None) -> tuple[Outputs, np.ndarray]:
    """F (and with `smoothed` G and Tau) of every model, and their log-likelihoods.

    A finite log-likelihood means that every normaliser is a positive finite number, and
    then F and G are finite; only the smoothed rows can still overflow (a quotient by a
    subnormal predicted weight). With on_zero="raise" the first sequence with either
    fault raises, named as sequence first + n (not named when `first` is None).
    """
    outputs, results = lib.engine.smooth(models, smoothed, threads, flags)
    if on_zero == "nan":
        return outputs, results
    zero = np.flatnonzero(~np.isfinite(results["log_likelihood"]))
    last = int(zero[0]) if zero.size else len(models)
    name = (lambda n: None) if first is None else (lambda n: first + n)
    # A sum is finite when every term is (a false alarm, an overflow of the sum, is looked into).
    for n in outputs.not_finite_smoothed(last) if smoothed else ():
        if not np.isfinite(np.add.reduce(outputs.smoothed[n], axis=None)):
            error = _not_finite("smoothed", outputs.smoothed[n], name(n))
            if error is not None:
                raise error
    if zero.size:
        raise _zero_normaliser(lib, models[last], outputs.predicted[last] if smoothed else None,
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
    _check_on_zero(on_zero)
    flags = _flags(log)
    model = check_model(likelihoods, initial, transition, classes, restarts, check=check, log=log)
    outputs, results = decode_models(_library(library), [model], False, 1, on_zero, flags)
    return FilterResult(outputs.filtered[0], float(results["log_likelihood"][0]))


def _smooth_results(outputs: Outputs, results: np.ndarray) -> list[SmoothResult]:
    return [SmoothResult(F, G, Tau, ll) for F, G, Tau, ll in zip(outputs.filtered, outputs.predicted, outputs.smoothed,
                                                                   results["log_likelihood"].tolist())]


def smooth(likelihoods: ArrayLike, initial: ArrayLike, transition: ArrayLike, *,
           classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None, log: bool = False,
           on_zero: str = "raise", check: bool = False, library: LibraryArgument = None) -> SmoothResult:
    """Filtered, predicted and smoothed probabilities and log-likelihood of one sequence.

    The arguments are those of :func:`filter`. One call of the library computes F,
    the predicted weights G and the smoothed probabilities, with the bits of the first
    library's forward and backward drivers of the same variant.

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
    flags = _flags(log)
    model = check_model(likelihoods, initial, transition, classes, restarts, check=check, log=log)
    return _smooth_results(*decode_models(_library(library), [model], True, 1, on_zero, flags))[0]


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


def _many_arguments(sequences: Iterable[ArrayLike], classes: Optional[Iterable[ArrayLike]],
                    restarts: Optional[Iterable[ArrayLike]]) -> tuple[list, list, list]:
    """The sequences as a list, and their classes and restarts as a list each, an entry per sequence."""
    if sequences is None or isinstance(sequences, (str, bytes)):
        raise TypeError(f"sequences: expected an iterable of likelihood matrices, got {sequences!r}")
    if isinstance(sequences, (Set, Mapping)):
        raise TypeError(f"sequences: expected likelihood matrices in order, got a {type(sequences).__name__}")
    if isinstance(sequences, np.ndarray) and sequences.ndim < 3 and sequences.dtype != object:
        raise ValueError(f"sequences: expected likelihood matrices, one per sequence, got one array of shape "
                         f"{sequences.shape}; for one sequence, pass [likelihoods]")
    try:
        sequences = list(sequences)
    except TypeError:
        raise TypeError("sequences: expected an iterable of likelihood matrices, "
                        f"got {type(sequences).__name__}") from None
    return (sequences, _per_sequence(classes, "classes", len(sequences)),
            _per_sequence(restarts, "restarts", len(sequences)))


# The library's thread count is a 64-bit signed integer (it runs at most 1024 threads).
MAX_WORKERS = 2**63 - 1


def check_workers(workers: Optional[int]) -> int:
    """The thread count for the library: workers, or 0 (every core) for None."""
    if workers is None:
        return 0
    if not isinstance(workers, numbers.Integral) or isinstance(workers, (bool, np.bool_)):
        raise TypeError(f"workers: expected a positive integer or None, got {type(workers).__name__} ({workers!r})")
    if workers < 1:
        raise ValueError(f"workers: expected a positive integer or None, got {workers}")
    if workers > MAX_WORKERS:
        raise ValueError(f"workers: expected a positive integer or None, got {workers}, beyond the library's 64-bit "
                         "thread count (it runs at most 1024 threads: pass 1024, or None for one per core)")
    return int(workers)


def check_sequences(sequences: Iterable[ArrayLike], initial: ArrayLike, transition: ArrayLike,
                    classes: Optional[Sequence[ArrayLike]], restarts: Optional[Sequence[ArrayLike]], check: bool,
                    log: bool) -> list[Model]:
    """The checked models of many sequences of one model; errors name the sequence."""
    sequences, classes, restarts = _many_arguments(sequences, classes, restarts)
    return check_models(sequences, initial, transition, classes, restarts, check=check, log=log)


def smooth_many(sequences: Iterable[ArrayLike], initial: ArrayLike, transition: ArrayLike, *,
                classes: Optional[Sequence[ArrayLike]] = None, restarts: Optional[Sequence[ArrayLike]] = None,
                log: bool = False, workers: Optional[int] = None, on_zero: str = "raise", check: bool = False,
                library: LibraryArgument = None, client=None) -> list[SmoothResult]:
    """:func:`smooth` on many independent sequences of one model, in one call of the library.

    sequences: the likelihood matrices, one per sequence (each T_n × K), in any iterable.
    classes, restarts: None, or one vector per sequence.
    workers: threads to use (default: one per processor).
    client: a ``distributed.Client``: the sequences are decoded on its cluster, in
    partitions of similar work, with the same results (:mod:`orvanel.cluster`);
    workers is then the number of threads of each task (default: the worker's share of
    its machine's cores).

    Every sequence is checked before any is decoded; an error names the sequence. The
    library carries several sequences at once in the vector lanes of each thread; the
    results are those of one-by-one :func:`smooth` calls, bit for bit, whatever the
    number of workers, in the order of the sequences. Likelihoods in C or Fortran order
    are read without a copy. The result matrices of consecutive sequences are views of
    shared blocks of about 32 MiB: copy a matrix to keep it without its block.

    >>> results = smooth_many([[[0.9, 0.2], [0.1, 0.8]], [[0.3, 0.6]]],
    ...                       [0.5, 0.5], [[0.7, 0.3], [0.4, 0.6]], workers=2)
    >>> [r.smoothed.shape for r in results]
    [(2, 2), (1, 2)]
    """
    def run(lib: Library, models: list[Model], threads: int, flags: int) -> list[SmoothResult]:
        return _smooth_results(*decode_models(lib, models, True, threads, on_zero, flags, first=0))

    return many_sequences(smooth_many, run, sequences, initial, transition, classes, restarts, log, workers, on_zero,
                          check, library, client)


def many_sequences(function, run, sequences, initial, transition, classes, restarts, log: bool,
                   workers: Optional[int], on_zero: str, check: bool, library: LibraryArgument, client) -> list:
    """The frame of smooth_many and viterbi_many (`function`): the options checked, then
    the call sent to the client's cluster, or run(lib, models, threads, flags) on the
    checked models ([] for no sequence)."""
    _check_on_zero(on_zero)
    flags = _flags(log)
    threads = check_workers(workers)
    if client is not None:
        from .cluster import decode_many
        return decode_many(client, function, sequences, classes, restarts, workers, library,
                           initial=initial, transition=transition, log=log, on_zero=on_zero, check=check)
    models = check_sequences(sequences, initial, transition, classes, restarts, check, log)
    return run(_library(library), models, threads, flags) if models else []
