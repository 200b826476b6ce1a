"""Checking the arguments of one call and converting them, once, into the drivers' arrays.

Every check runs before the library is called and names the argument, what was
expected and what was given. Shapes and sizes are checked before any conversion, so
that an oversized argument is refused without being copied.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import Optional

import numpy as np
from numpy.typing import ArrayLike

__all__ = ["INT32_MAX", "Model", "Variant", "check_model"]

INT32_MAX = 2**31 - 1  # the library's sizes and indices are 32-bit signed integers


class Variant(enum.Enum):
    HOMOGENEOUS = "homogeneous"
    ANNOTATED = "annotated"
    RESTARTING = "annotated with restarts"


@dataclass(frozen=True, eq=False)
class Model:
    """The checked arrays of one call, laid out as the drivers take them.

    likelihoods: T × K float64, Fortran order; initial: K float64 (homogeneous) or
    K × M Fortran float64; transition: K × K or the K × (K·M) block layout, Fortran
    float64; classes: T int32 in 1..M; restarts: T int32 flags, 0 or 1.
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


def _array(value: ArrayLike, name: str, kinds: str, expected: str) -> np.ndarray:
    try:
        array = np.asarray(value)
    except ValueError:
        raise ValueError(f"{name}: expected {expected} in a rectangular array, got ragged nested sequences") from None
    if array.dtype.kind not in kinds:
        raise TypeError(f"{name}: expected {expected}, got an array of dtype {array.dtype}")
    return array


def _first(mask: np.ndarray) -> tuple[int, ...]:
    return tuple(int(i) for i in np.argwhere(mask)[0])


def _where(index: tuple[int, ...]) -> str:
    return f"index {index[0]}" if len(index) == 1 else f"index {index}"


def _check_weights(array: np.ndarray, name: str) -> None:
    valid = np.isfinite(array) & (array >= 0)
    if not valid.all():
        index = _first(~valid)
        raise ValueError(f"{name}: expected finite, non-negative weights, "
                         f"got {float(array[index])!r} at {_where(index)}")


def _likelihoods(value: ArrayLike) -> np.ndarray:
    array = _array(value, "likelihoods", "iuf", "real numbers")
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
    return array


def _integers(value: ArrayLike, name: str, T: int, kinds: str, expected: str) -> np.ndarray:
    array = _array(value, name, kinds, expected)
    if array.shape != (T,):
        raise ValueError(f"{name}: expected one value per step, shape ({T},), got shape {array.shape}")
    if array.dtype.kind == "f":
        fractional = ~np.isfinite(array) | (array != np.floor(array))
        if fractional.any():
            t = int(np.argmax(fractional))
            raise ValueError(f"{name}: expected {expected}, got {float(array[t])!r} at step {t}")
    return array


def _integral(value: "int | float") -> "int | float":
    """A whole float as an int: classes read from text files are floats."""
    return int(value) if isinstance(value, float) and value.is_integer() else value


def _classes(value: ArrayLike, T: int, M: int) -> np.ndarray:
    array = _integers(value, "classes", T, "iuf", "integer classes")
    outside = (array < 1) | (array > M)
    if outside.any():
        t = int(np.argmax(outside))
        raise ValueError(f"classes: expected classes within 1..{M} (initial has M = {M} columns), "
                         f"got {_integral(array[t].item())!r} at step {t}")
    return array.astype(np.int32)


def _restarts(value: ArrayLike, T: int) -> np.ndarray:
    array = _integers(value, "restarts", T, "biuf", "integer flags (non-zero: a restart after that step)")
    return (array != 0).astype(np.int32)


def _initial(value: ArrayLike, K: int, annotated: bool) -> np.ndarray:
    array = _array(value, "initial", "iuf", "real numbers")
    if not annotated:
        if array.shape != (K,):
            raise ValueError(f"initial: expected K = {K} weights, one per state, shape ({K},), got shape {array.shape}"
                             + (" (a K × M matrix needs classes)" if array.ndim == 2 else ""))
        return array
    if array.ndim != 2 or array.shape[0] != K or array.shape[1] < 1:
        raise ValueError(f"initial: expected a K × M matrix, a column of K = {K} weights per class, "
                         f"shape ({K}, M), got shape {array.shape}")
    M = array.shape[1]
    if K * M > INT32_MAX:
        raise ValueError(f"initial: K·M = {K * M} exceeds the library's 32-bit limit {INT32_MAX} "
                         f"(K = {K}, M = {M})")
    return array


def _transition(value: ArrayLike, K: int, M: Optional[int]) -> np.ndarray:
    array = _array(value, "transition", "iuf", "real numbers")
    if M is None:
        if array.shape != (K, K):
            raise ValueError(f"transition: expected a K × K matrix, shape ({K}, {K}), got shape {array.shape}")
        return array
    if array.shape == (M, K, K):
        return array
    if array.shape != (K, K * M):
        raise ValueError(f"transition: expected the K × (K·M) block layout, shape ({K}, {K * M}), or an M × K × K "
                         f"stack, shape ({M}, {K}, {K}) (K = {K}, M = {M}), got shape {array.shape}")
    return array


def _block_layout(array: np.ndarray) -> np.ndarray:
    """An M × K × K stack as the K × (K·M) block layout: the block of class m in columns (m-1)·K .. m·K-1."""
    if array.ndim == 2:
        return array
    M, K, _ = array.shape
    return array.transpose(1, 0, 2).reshape(K, M * K)


def check_model(likelihoods: ArrayLike, initial: ArrayLike, transition: ArrayLike,
                classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None, *,
                private: bool = False) -> Model:
    """Checks one call's arguments and converts them into a Model.

    The likelihoods are converted to Fortran-ordered float64 without a copy when they
    already are, unless `private` or read-only; the drivers rewrite them with the same
    bits. initial and transition are always copied: they are small, and private copies
    let calls that share one model run concurrently, as the library requires of its
    matrix arguments.
    """
    E = _likelihoods(likelihoods)
    T, K = E.shape
    annotated = classes is not None
    init = _initial(initial, K, annotated)
    M = init.shape[1] if annotated else None
    A = _transition(transition, K, M)
    a = _classes(classes, T, M) if annotated else None
    r = None if restarts is None else _restarts(restarts, T)
    _check_weights(E, "likelihoods")
    _check_weights(init, "initial")
    _check_weights(A, "transition")

    if private or not E.flags.writeable:
        E = np.array(E, dtype=np.float64, order="F")
    else:
        E = np.asfortranarray(E, dtype=np.float64)
    init = np.array(init, dtype=np.float64, order="F")
    A = np.array(_block_layout(A), dtype=np.float64, order="F")
    if not annotated and r is None:
        return Model(Variant.HOMOGENEOUS, E, init, A)
    if not annotated:  # restarts of a single-class chain
        init, a = init.reshape(K, 1, order="F"), np.ones(T, dtype=np.int32)
    return Model(Variant.ANNOTATED if r is None else Variant.RESTARTING, E, init, A, a, r)
