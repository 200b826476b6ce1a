"""The drivers and the normaliser kernels called directly through ctypes, written apart
from the package so that its results can be compared with them; and random models."""

from __future__ import annotations

import ctypes
from pathlib import Path

import numpy as np

PACKAGE_ROOT = Path(__file__).resolve().parents[1]  # the folder that holds orvanel/ and pyproject.toml
VARIANTS = ("homogeneous", "annotated", "restarting")

_double_p = ctypes.POINTER(ctypes.c_double)
_int_p = ctypes.POINTER(ctypes.c_int)
_mat = ctypes.POINTER(_double_p)


def random_model(rng: np.random.Generator, variant: str, T: int, K: int, M: int = 2) -> dict:
    """Keyword arguments of smooth() for a random model: block-layout transition, about
    a third of the steps followed by a restart, and some structural zeros."""
    if variant == "homogeneous":
        M = 1
    transition = rng.random((K, K * M)) * (rng.random((K, K * M)) > 0.2)
    transition[np.arange(K), np.arange(K)] += 0.5  # every state can stay, so no row is all zero
    model = {"likelihoods": rng.random((T, K)) + 0.01, "transition": transition}
    if variant == "homogeneous":
        model["initial"] = rng.random(K) + 0.1
        return model
    model["initial"] = rng.random((K, M)) + 0.1
    model["classes"] = rng.integers(1, M + 1, size=T).astype(np.int32)
    if variant == "restarting":
        model["restarts"] = (rng.random(T) < 0.3).astype(np.int32)
    return model


def as_stack(transition: np.ndarray, M: int) -> np.ndarray:
    """The K × (K·M) block layout as an M × K × K stack."""
    K = transition.shape[0]
    return transition.reshape(K, M, K).transpose(1, 0, 2)


def path_weight(model: dict, path: tuple) -> float:
    """The weight of one state path, from the definitions of the three variants."""
    E, initial, A = (np.asarray(model[name], dtype=float) for name in ("likelihoods", "initial", "transition"))
    a, r = model.get("classes"), model.get("restarts")
    if a is None:
        initial, A, a = initial[:, None], A[None], [1] * len(E)
    elif A.ndim == 2:
        A = as_stack(A, initial.shape[1])
    r = [0] * len(E) if r is None else r
    weight = initial[path[0], a[0] - 1] * E[0, path[0]]
    for t in range(1, len(E)):
        i, j = path[t - 1], path[t]
        w = initial[i, a[t] - 1] if r[t - 1] else A[a[t] - 1, i, j]
        weight *= w * E[t, j]
    return weight


class Direct:
    """Host-style calls: flat column-major arrays and dimensions by address."""

    def __init__(self, path: str) -> None:
        self.dll = ctypes.CDLL(path)
        for name in ("NormaliseF0", "Normalise", "NormaliseF0Annot", "NormaliseAnnot",
                     "NormaliseF0Annot_restart0", "NormaliseAnnot_restart0"):
            getattr(self.dll, name).restype = ctypes.c_double

    @staticmethod
    def _flat(matrix) -> np.ndarray:
        return np.array(matrix, dtype=np.float64).ravel(order="F")

    @staticmethod
    def _ints(vector) -> np.ndarray:
        return np.array(vector, dtype=np.int32)

    def run(self, variant: str, likelihoods, initial, transition, classes=None, restarts=None):
        """(F, G, Tau), each T × K, from the forward then the backward driver of `variant`."""
        T, K = np.shape(likelihoods)
        M = 1 if np.ndim(initial) == 1 else np.shape(initial)[1]
        E, init, A = self._flat(likelihoods), self._flat(initial), self._flat(transition)
        F, G, Tau = (np.zeros(T * K) for _ in range(3))
        nT, nK, nM = ctypes.c_int(T), ctypes.c_int(K), ctypes.c_int(M)
        d = lambda array: array.ctypes.data_as(_double_p)  # noqa: E731
        dims = (ctypes.byref(nT), ctypes.byref(nK))
        if variant == "homogeneous":
            self.dll.Forward(d(E), d(init), d(A), *dims, d(F))
            self.dll.Backward(d(F), d(A), *dims, d(Tau), d(G))
        else:
            a = self._ints(classes)
            ai = a.ctypes.data_as(_int_p)
            if variant == "annotated":
                self.dll.Forward_Annot(d(E), d(init), d(A), ai, *dims, ctypes.byref(nM), d(F))
                self.dll.Backward_Annot(d(F), d(A), ai, *dims, ctypes.byref(nM), d(Tau), d(G))
            else:
                r = self._ints(restarts)
                ri = r.ctypes.data_as(_int_p)
                self.dll.Forward_Annot_restart0(d(E), d(init), d(A), ai, ri, *dims, ctypes.byref(nM), d(F))
                self.dll.Backward_Annot_restart0(d(init), d(F), d(A), ai, ri, *dims, ctypes.byref(nM),
                                                 d(Tau), d(G))
        return tuple(x.reshape((T, K), order="F") for x in (F, G, Tau))

    @staticmethod
    def _mat(matrix: np.ndarray):
        """A row-indexed working matrix over a C-ordered copy; keep the copy alive."""
        rows = np.ascontiguousarray(matrix, dtype=np.float64)
        pointers = (_double_p * rows.shape[0])(*(r.ctypes.data_as(_double_p) for r in rows))
        return rows, ctypes.cast(pointers, _mat), pointers

    def normalisers(self, variant: str, F, likelihoods, initial, transition, classes=None, restarts=None):
        """c_0 .. c_{T-1} from the library's own normaliser kernels, given the filtered F."""
        T, K = np.shape(likelihoods)
        keep = [self._mat(likelihoods), self._mat(F), self._mat(transition)]
        E, Fm, A = (m for _, m, _ in keep)
        if variant == "homogeneous":
            init = np.array(initial, dtype=np.float64)
            c0 = self.dll.NormaliseF0(init.ctypes.data_as(_double_p), E, K)
            return np.array([c0] + [self.dll.Normalise(A, E, Fm, K, t) for t in range(1, T)])
        a = self._ints(classes)
        ai = a.ctypes.data_as(_int_p)
        keep.append(self._mat(initial))
        init = keep[-1][1]
        if variant == "annotated":
            c0 = self.dll.NormaliseF0Annot(init, E, ai, K)
            return np.array([c0] + [self.dll.NormaliseAnnot(A, E, Fm, ai, K, t) for t in range(1, T)])
        r = self._ints(restarts)
        ri = r.ctypes.data_as(_int_p)
        c0 = self.dll.NormaliseF0Annot_restart0(init, E, ai, K)
        return np.array([c0] + [self.dll.NormaliseAnnot_restart0(init, A, E, Fm, ai, ri, K, t) for t in range(1, T)])


def bits(array) -> np.ndarray:
    """The 64-bit patterns of a float64 array, in row order."""
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


def assert_same_bits(got, expected) -> None:
    assert np.shape(got) == np.shape(expected)
    assert np.array_equal(bits(got), bits(expected))
