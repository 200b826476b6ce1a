"""Checking the arguments of a call and converting them, once, into the library's arrays.

Every check runs before the library is called and names the argument, what was
expected and what was given. Shapes and sizes are checked before any conversion, so
that an oversized argument is refused without being copied, and values are checked a
block at a time, so that a large or broadcast argument needs no temporary larger than
a block.
"""

from __future__ import annotations

import numbers
import warnings
from collections.abc import Iterable, Iterator, Mapping, Set
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np
from numpy.typing import ArrayLike

from ._native import LOG_LIKELIHOODS, Variant
from .errors import ModelWarning

__all__ = ["BLOCK", "INT32_MAX", "ON_ZERO", "CheckedArrays", "ModelWarning", "Variant", "as_array", "blocks",
           "check_arrays", "check_arrays_many", "check_class_range", "check_flag", "check_on_zero",
           "check_probabilities", "check_workers", "converted", "describe_bytes", "first_where", "integral",
           "log_flags", "many_arguments", "named", "per_sequence", "step_vector"]

INT32_MAX = 2**31 - 1  # the library's sizes and indices are 32-bit signed integers
BLOCK = 2**16  # elements per block when checking or scanning an array


@dataclass(frozen=True, eq=False)
class CheckedArrays:
    """The checked arrays of one call (of one sequence), laid out as the library takes them.

    likelihoods: T × K float64 in C or Fortran order (the library reads both); initial:
    K float64 (homogeneous) or K × M Fortran float64; transition: K × K or the K × (K·M)
    block layout, Fortran float64; classes: T int32 in 1..M; restarts: T int32 flags,
    0 or 1.
    """

    variant: Variant
    likelihoods: np.ndarray
    initial: np.ndarray
    transition: np.ndarray
    classes: Optional[np.ndarray] = None
    restarts: Optional[np.ndarray] = None

    @property
    def T(self) -> int:
        return self.likelihoods.shape[0]

    @property
    def K(self) -> int:
        return self.likelihoods.shape[1]

    @property
    def M(self) -> int:
        return 1 if self.initial.ndim == 1 else self.initial.shape[1]

    def initial_weights(self) -> np.ndarray:
        """The weight of each state at step 0."""
        if self.variant is Variant.HOMOGENEOUS:
            return self.initial
        return self.initial[:, self.classes[0] - 1]


# ------------------------------------------------------------ blocks of an array

def blocks(array: np.ndarray):
    """(index of its first element, block): views that cover `array` in row-major
    order, none larger than BLOCK elements (a block is a run of whole rows, or a piece
    of one row when a row is longer). No copy, whatever the strides."""
    if array.ndim == 0 or array.size <= BLOCK:
        yield (0,) * array.ndim, array
        return
    row = array[0].size
    if row <= BLOCK:
        step = BLOCK // max(row, 1)
        for start in range(0, array.shape[0], step):
            yield (start,) + (0,) * (array.ndim - 1), array[start:start + step]
        return
    for i in range(array.shape[0]):
        for index, block in blocks(array[i]):
            yield (i,) + index, block[np.newaxis]


def first_where(array: np.ndarray, test: Callable[[np.ndarray], np.ndarray]) -> Optional[tuple[int, ...]]:
    """The row-major index of the first element for which test(block) is true, else None.

    Along a broadcast axis (stride 0) every element repeats the first, which is also the
    first in row-major order: only that one is tested."""
    distinct = array[tuple(slice(0, 1) if stride == 0 else slice(None) for stride in array.strides)]
    for origin, block in blocks(distinct):
        hits = test(block)
        if hits.any():
            local = np.unravel_index(int(np.argmax(hits)), hits.shape)
            return tuple(int(o) + int(i) for o, i in zip(origin, local))
    return None


def describe_bytes(count: int) -> str:
    for unit, size in (("EiB", 2**60), ("PiB", 2**50), ("TiB", 2**40), ("GiB", 2**30), ("MiB", 2**20),
                       ("KiB", 2**10)):
        if count >= size:
            return f"{count / size:.1f} {unit}"
    return f"{count} bytes"


# ------------------------------------------------------------ arrays and values

def _from_objects(array: np.ndarray, name: str, expected: str) -> np.ndarray:
    """An array of Python objects (integers too large for int64, say) as float64, or a
    TypeError that names the first element that is no real number."""
    for index in np.ndindex(array.shape):
        element = array[index]
        if not isinstance(element, numbers.Real):
            where = f" at {_where(index)}" if index else ""
            raise TypeError(f"{name}: expected {expected}, got {element!r} ({type(element).__name__}){where}")
    return array.astype(np.float64)


def as_array(value: ArrayLike, name: str, kinds: str, expected: str) -> np.ndarray:
    if isinstance(value, np.ma.MaskedArray):
        if np.ma.is_masked(value):
            raise ValueError(f"{name}: got a masked array with {np.ma.count_masked(value)} masked values, which "
                             "the library cannot skip: fill them (a.filled(value)) or drop them (a.compressed())")
        value = value.data
    if isinstance(value, (Set, Mapping)):
        raise TypeError(f"{name}: expected {expected} in order, got a {type(value).__name__}")
    if isinstance(value, Iterator):  # a generator, a map(...): its values in order
        value = list(value)
    try:
        array = np.asarray(value)
    except ValueError:
        raise ValueError(f"{name}: expected {expected} in a rectangular array, got ragged nested sequences") from None
    except MemoryError:
        raise MemoryError(f"{name}: out of memory converting the {type(value).__name__} given "
                          "into an array") from None
    if array.dtype.kind == "O":
        array = _from_objects(array, name, expected)
    if array.dtype.kind not in kinds:
        raise TypeError(f"{name}: expected {expected}, got an array of dtype {array.dtype}")
    return array


def check_flag(value, name: str) -> None:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected True or False, got {value!r}")



ON_ZERO = ("raise", "nan")


def check_on_zero(on_zero: str) -> None:
    if on_zero not in ON_ZERO:
        raise ValueError(f"on_zero: expected 'raise' or 'nan', got {on_zero!r}")


def log_flags(log: bool) -> int:
    """The library's flags of the `log` argument."""
    check_flag(log, "log")
    return LOG_LIKELIHOODS if log else 0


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


def check_probabilities(array: np.ndarray, name: str) -> None:
    """Finite, non-negative probabilities, each distribution (along the last axis) summing to 1."""
    if not (np.isfinite(array).all() and (array >= 0).all()):
        raise ValueError(f"{name}: expected finite, non-negative probabilities, got {array!r}")
    sums = array.sum(axis=-1)
    if not np.allclose(sums, 1, rtol=0, atol=1e-9):
        raise ValueError(f"{name}: expected each distribution (the last axis) summing to 1, got sums {sums!r}")


def named(error: Exception, n: int, many: bool = True) -> Exception:
    """The error of sequence n, named as such when there are many."""
    return type(error)(f"sequence {n}: {error}" if many else str(error))


def each_named(function: Callable, items: Iterable, many: bool = True,
               errors: tuple = (TypeError, ValueError)) -> list:
    """function(item) for each sequence's item, an error among `errors` named by its sequence."""
    results = []
    for n, item in enumerate(items):
        try:
            results.append(function(item))
        except errors as error:
            raise named(error, n, many) from None
    return results


def per_sequence(values: Optional[Iterable[ArrayLike]], name: str, count: int, many: bool = True) -> list:
    """An argument given per sequence (classes, restarts) as a list of `count` entries: None
    for each when it is None, the value itself for one sequence (not `many`)."""
    if values is None:
        return [None] * count
    if not many:
        return [values]
    try:
        values = list(values)
    except TypeError:
        raise TypeError(f"{name}: expected None or one vector per sequence, got {type(values).__name__}") from None
    if len(values) != count:
        raise ValueError(f"{name}: expected one array per sequence ({count}), got {len(values)}")
    return values


def many_arguments(sequences: Iterable[ArrayLike], classes: Optional[Iterable[ArrayLike]],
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
    count = len(sequences)
    return sequences, per_sequence(classes, "classes", count), per_sequence(restarts, "restarts", count)

def _where(index: tuple[int, ...]) -> str:
    return f"index {index[0]}" if len(index) == 1 else f"index {index}"


def _check_weights(array: np.ndarray, name: str) -> None:
    index = first_where(array, lambda block: ~((block >= 0) & (block < np.inf)))
    if index is not None:
        raise ValueError(f"{name}: expected finite, non-negative weights, "
                         f"got {float(array[index])!r} at {_where(index)}")


def _transposed_hint(shape: tuple[int, ...], T: int, K: int) -> str:
    """A hint when an argument fits likelihoods of T states over K steps: E given as K × T."""
    if T != K and T in shape and K not in shape:
        return (f" (likelihoods has shape ({T}, {K}), read as T = {T} steps of K = {K} states: "
                "if it holds a row per state, pass its transpose, a row per step)")
    return ""


def _check_logs(array: np.ndarray) -> None:
    index = first_where(array, lambda block: np.isnan(block) | (block == np.inf))
    if index is not None:
        raise ValueError(f"likelihoods: expected log-likelihoods (log=True), finite or -inf, "
                         f"got {float(array[index])!r} at {_where(index)}")


def _likelihoods(value: ArrayLike, log: bool) -> np.ndarray:
    array = as_array(value, "likelihoods", "iuf", "real numbers")
    if array.ndim != 2:
        raise ValueError(f"likelihoods: expected a T × K matrix (a row per step, a column per state), "
                         f"got {array.ndim} dimensions, shape {array.shape}")
    T, K = array.shape
    if T < 1 or K < 1:
        raise ValueError("likelihoods: expected at least one step and one state (T ≥ 1, K ≥ 1), "
                         f"got shape {array.shape}")
    if T > INT32_MAX or K > INT32_MAX:
        raise ValueError(f"likelihoods: expected at most {INT32_MAX} steps and states (the library's 32-bit "
                         f"sizes), got shape {array.shape}")
    if log:
        _check_logs(array)
    else:
        _check_weights(array, "likelihoods")
    return array


def step_vector(value: ArrayLike, name: str, T: int, kinds: str, expected: str, per_step: str,
                K: Optional[int] = None, whole: Optional[str] = None) -> np.ndarray:
    """One whole number per step of T: a ValueError or TypeError naming the first fault, in
    the words `expected` (of the dtype), `per_step` (of the shape, with a hint when it fits
    likelihoods of K states transposed) and `whole` (of a value that is no whole number;
    `expected` by default)."""
    array = as_array(value, name, kinds, expected)
    if array.shape != (T,):
        hint = "" if K is None else _transposed_hint(array.shape, T, K)
        raise ValueError(f"{name}: expected {per_step}, got shape {array.shape}{hint}")
    if array.dtype.kind == "f":
        index = first_where(array, lambda block: ~np.isfinite(block) | (block != np.floor(block)))
        if index is not None:
            raise ValueError(f"{name}: expected {whole or expected}, got {float(array[index])!r} at step {index[0]}")
    return array


def integral(value: "int | float") -> "int | float":
    """A whole float as an int: classes read from text files are floats."""
    return int(value) if isinstance(value, float) and value.is_integer() else value


def check_class_range(array: np.ndarray, M: int, why: str = "") -> None:
    """A ValueError naming the first class outside 1..M (`why` says where M comes from),
    with a hint when they count from 0."""
    index = first_where(array, lambda block: (block < 1) | (block > M))
    if index is not None:
        t = index[0]
        hint = ""
        if array[t] == 0 and first_where(array, lambda block: (block < 0) | (block > M - 1)) is None:
            hint = "; classes count from 1: if these count from 0, add 1"
        raise ValueError(f"classes: expected classes within 1..{M}{why}, got {integral(array[t].item())!r} at step "
                         f"{t}{hint}")


def _classes(value: ArrayLike, T: int, K: int, M: int) -> np.ndarray:
    array = step_vector(value, "classes", T, "iuf", "integer classes", f"one value per step, shape ({T},)", K)
    check_class_range(array, M, f" (initial has M = {M} classes)")
    return converted(array, "classes", np.int32)


RESTART_FLAGS = "integer flags (non-zero: a restart after that step)"


def _restarts(value: ArrayLike, T: int, K: int) -> np.ndarray:
    array = step_vector(value, "restarts", T, "biuf", RESTART_FLAGS, f"one value per step, shape ({T},)", K)
    return converted(array != 0, "restarts", np.int32)


def _initial(value: ArrayLike, T: int, K: int, annotated: bool) -> np.ndarray:
    """The initial weights as K weights, or K × M with a column per class (a view).

    With classes, M × K (a row per class, as transition[m-1] is the matrix of class m)
    is the documented layout and K × M (a column per class, the library's own) is
    accepted too; a square matrix (K = M) is read a row per class."""
    array = as_array(value, "initial", "iuf", "real numbers")
    hint = _transposed_hint(array.shape, T, K)
    if not annotated:
        if array.shape != (K,):
            raise ValueError(f"initial: expected K = {K} weights, one per state, shape ({K},), got shape {array.shape}"
                             + (" (a matrix of a row per class needs classes)" if array.ndim == 2 else "") + hint)
        _check_weights(array, "initial")
        return array
    if array.ndim != 2 or K not in array.shape or array.size == 0:
        raise ValueError(f"initial: expected an M × K matrix, a row of K = {K} weights per class, shape (M, {K}) "
                         f"(or K × M, a column per class), got shape {array.shape}{hint}")
    by_column = array.T if array.shape[1] == K else array
    M = by_column.shape[1]
    if K * M > INT32_MAX:
        raise ValueError(f"initial: K·M = {K * M} exceeds the library's 32-bit limit {INT32_MAX} "
                         f"(K = {K}, M = {M})")
    _check_weights(array, "initial")
    return by_column


def _transition(value: ArrayLike, T: int, K: int, M: Optional[int]) -> np.ndarray:
    """The transition weights as K × K, the K × (K·M) block layout or an M × K × K stack (a view)."""
    array = as_array(value, "transition", "iuf", "real numbers")
    hint = _transposed_hint(array.shape, T, K)
    if M is None:
        if array.shape != (K, K):
            raise ValueError(f"transition: expected a K × K matrix, shape ({K}, {K}), got shape {array.shape}" + hint)
        stack = array
    elif array.shape == (M, K, K):  # class first: transition[m-1] is the matrix of class m
        stack = array
    elif array.shape == (K, K, M):  # class last, as R lays it out
        stack = array.transpose(2, 0, 1)
    elif array.shape == (K, K * M):
        stack = array
    else:
        raise ValueError(f"transition: expected an M × K × K stack, shape ({M}, {K}, {K}), a K × K × M stack or "
                         f"the K × (K·M) block layout, shape ({K}, {K * M}) (K = {K}, M = {M}), "
                         f"got shape {array.shape}{hint}")
    _check_weights(array, "transition")
    return stack


def _block_layout(transition: np.ndarray) -> np.ndarray:
    """The transition weights in the K × (K·M) block layout, converted once into Fortran float64:
    the matrix of class m in columns (m-1)·K .. m·K-1."""
    if transition.ndim == 2:
        return converted(transition, "transition", np.float64)
    M, K, _ = transition.shape
    layout = _allocated("transition", (K, K * M))
    for m in range(M):
        layout[:, m * K:(m + 1) * K] = transition[m]
    return layout


def _allocated(name: str, shape: tuple[int, ...]) -> np.ndarray:
    try:
        return np.empty(shape, dtype=np.float64, order="F")
    except (MemoryError, ValueError):  # ValueError: more bytes than an address can count
        raise MemoryError(f"{name}: out of memory asking for {describe_bytes(8 * int(np.prod(shape)))} "
                          f"to convert it (shape {shape}, float64)") from None


def converted(array: np.ndarray, name: str, dtype, order: str = "F") -> np.ndarray:
    """A copy of `array` as `dtype` in Fortran (or C) order."""
    try:
        return np.array(array, dtype=dtype, order=order)
    except (MemoryError, ValueError):  # ValueError: more bytes than an address can count
        size = np.dtype(dtype).itemsize * array.size
        raise MemoryError(f"{name}: out of memory asking for {describe_bytes(size)} to convert it "
                          f"(shape {array.shape}, {np.dtype(dtype)})") from None


def _warn(message: str) -> None:
    warnings.warn(message, ModelWarning, stacklevel=5)  # at the caller of filter, smooth or smooth_many


def _check_distributions(model: CheckedArrays) -> None:
    """check=True: warns when a weight row is not a distribution, or the likelihoods look transposed."""
    K, M = model.K, model.M
    if model.T < K:
        _warn(f"likelihoods: {model.T} steps (rows) of {K} states (columns): if it holds a row per state, "
              "pass its transpose, a row per step")
    initial = model.initial.reshape(K, M, order="F")
    sums = initial.sum(axis=0)
    bad = np.flatnonzero(~np.isclose(sums, 1, rtol=0, atol=1e-9))
    if bad.size:
        where = "" if model.variant is Variant.HOMOGENEOUS else f" of class {bad[0] + 1}"
        hint = ""
        if K == M and np.allclose(initial.sum(axis=1), 1, rtol=0, atol=1e-9):
            hint = "; its columns do: a square initial is read a row per class, so pass its transpose"
        _warn(f"initial: the weights{where} sum to {sums[bad[0]]!r}, not 1 ({bad.size} of {M} classes): "
              f"the log-likelihood is then not that of the observations{hint}")
    blocks_by_class = model.transition.reshape(K, K, M, order="F")  # [i, j, m]: from i to j in class m
    rows = blocks_by_class.sum(axis=1)
    bad = np.argwhere(~np.isclose(rows, 1, rtol=0, atol=1e-9))
    if bad.size:
        i, m = (int(x) for x in bad[0])
        where = "" if M == 1 else f" of class {m + 1}"
        hint = ""
        if np.allclose(blocks_by_class.sum(axis=0), 1, rtol=0, atol=1e-9):
            hint = "; its columns do: is it transposed? transition[i, j] is the weight from state i to state j"
        _warn(f"transition: row {i}{where} sums to {rows[i, m]!r}, not 1 ({len(bad)} of {K * M} rows): "
              f"the log-likelihood is then not that of the observations{hint}")


def check_arrays(likelihoods: ArrayLike, initial: ArrayLike, transition: ArrayLike,
                classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None, *,
                check: bool = False, log: bool = False) -> CheckedArrays:
    """Checks one call's arguments and converts them into its CheckedArrays.

    The likelihoods (log-likelihoods with `log`) are converted to float64 in C order
    without a copy when they already are float64 in C or Fortran order; the library
    reads either, and only reads them. initial
    and transition are always copied: they are small, and a caller that changes its
    arrays during a call cannot change the model under it. With `check`, weights that
    are not distributions and likelihoods that look transposed are reported as
    ModelWarning.
    """
    check_flag(check, "check")
    E = _likelihoods(likelihoods, log)
    T, K = E.shape
    annotated = classes is not None
    init = _initial(initial, T, K, annotated)
    M = init.shape[1] if annotated else None
    A = _transition(transition, T, K, M)
    a = _classes(classes, T, K, M) if annotated else None
    r = None if restarts is None else _restarts(restarts, T, K)

    contiguous = _in_either_order(E) if E.dtype == np.float64 else None
    E = converted(E, "likelihoods", np.float64, order="C") if contiguous is None else contiguous
    init = converted(init, "initial", np.float64)
    A = _block_layout(A)
    if not annotated and r is None:
        model = CheckedArrays(Variant.HOMOGENEOUS, E, init, A)
    elif not annotated:  # restarts of a single-class chain
        model = CheckedArrays(Variant.RESTARTING, E, init.reshape(K, 1, order="F"), A, np.ones(T, dtype=np.int32), r)
    else:
        model = CheckedArrays(Variant.ANNOTATED if r is None else Variant.RESTARTING, E, init, A, a, r)
    if check:
        _check_distributions(model)
    return model


# The bits of the largest finite double: as unsigned integers, the bits of +0.0 and of
# every positive finite double lie at or below it, and those of every other double above.
_LARGEST_FINITE_BITS = 0x7FEFFFFFFFFFFFFF


def _in_either_order(E: np.ndarray) -> Optional[np.ndarray]:
    """E itself when it is aligned and C- or Fortran-contiguous (the library reads both, and
    refuses a double that does not lie on a multiple of 8 bytes), else None."""
    return E if E.flags.aligned and (E.flags.c_contiguous or E.flags.f_contiguous) else None


def _fast_likelihoods(value: ArrayLike, K: int, log: bool) -> Optional[np.ndarray]:
    """A float64 T × K array of valid values as contiguous float64 (C order unless it is in
    Fortran order), checked with one or two reductions; None for anything else, which
    check_arrays then checks and names."""
    if type(value) is not np.ndarray or value.dtype != np.float64 or value.ndim != 2 or value.shape[1] != K \
            or not 1 <= value.shape[0] <= INT32_MAX:
        return None
    contiguous = _in_either_order(value)
    if contiguous is not None and not log:
        # One pass over the bits: likelihoods need none of their sign, NaN and infinity
        # tests when no element lies above the largest finite double (-0.0 does: it is
        # checked by the two reductions below).
        if contiguous.view(np.uint64).max() <= _LARGEST_FINITE_BITS:
            return contiguous
    low, high = value.min(), value.max()  # NaN, if any, in both
    if not (high < np.inf and (low >= -np.inf if log else low >= 0)):
        return None
    return np.require(value, requirements=["C", "A"]) if contiguous is None else contiguous


def check_arrays_many(sequences: Iterable[ArrayLike], initial: ArrayLike, transition: ArrayLike,
                      classes: Optional[Iterable[ArrayLike]], restarts: Optional[Iterable[ArrayLike]], *,
                      check: bool = False, log: bool = False) -> list[CheckedArrays]:
    """check_arrays for each of many sequences of one model (classes and restarts None or
    one entry per sequence), the model's own arrays checked and converted once (with the
    first sequence) and shared. Errors name the sequence."""
    sequences, classes, restarts = many_arguments(sequences, classes, restarts)
    check_flag(check, "check")
    checked: list[CheckedArrays] = []
    for n, likelihoods in enumerate(sequences):
        given = (classes[n] is not None, restarts[n] is not None)
        try:
            if checked and given != (classes[0] is not None, restarts[0] is not None):
                raise ValueError("classes and restarts must be given for every sequence or for none "
                                 f"(sequence 0 has {'no ' * (classes[0] is None)}classes and "
                                 f"{'no ' * (restarts[0] is None)}restarts)")
            E = None if check or not checked else _fast_likelihoods(likelihoods, checked[0].K, log)
            if E is None:
                model = check_arrays(likelihoods, initial, transition, classes[n], restarts[n], check=check, log=log)
                if checked:  # the first sequence's conversions of the model, shared
                    model = CheckedArrays(model.variant, model.likelihoods, checked[0].initial,
                                          checked[0].transition, model.classes, model.restarts)
            else:
                first, T = checked[0], E.shape[0]
                a = np.ones(T, dtype=np.int32) if given == (False, True) else \
                    None if classes[n] is None else _classes(classes[n], T, first.K, first.M)
                r = None if restarts[n] is None else _restarts(restarts[n], T, first.K)
                model = CheckedArrays(first.variant, E, first.initial, first.transition, a, r)
        except (TypeError, ValueError, MemoryError) as error:
            raise named(error, n) from None
        checked.append(model)
    return checked
