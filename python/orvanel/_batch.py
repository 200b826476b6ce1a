"""The calls of liborvanel_ext through ctypes: many sequences of one model per call.

The structures mirror orvanel_ext.h. Every call here passes arrays that
:mod:`orvanel._model` has checked, so that the library has no argument to refuse; a
refusal other than for memory is a fault of this package and says so.
"""

from __future__ import annotations

import ctypes
import itertools
import threading
from typing import Callable, Optional, Sequence

import numpy as np

from ._model import Model, Variant

__all__ = ["BLOCK_BYTES", "DIRECT_WORK", "WAIT_SLICE", "Engine", "Outputs"]

_pointer = ctypes.c_void_p


class _Model(ctypes.Structure):
    _fields_ = [("variant", ctypes.c_int32), ("states", ctypes.c_int64), ("classes", ctypes.c_int64),
                ("initial", _pointer), ("transition", _pointer)]


class _Sequence(ctypes.Structure):
    _fields_ = [("steps", ctypes.c_int64), ("likelihoods", _pointer), ("classes", _pointer),
                ("restarts", _pointer), ("filtered", _pointer), ("predicted", _pointer), ("smoothed", _pointer),
                ("log_likelihood", ctypes.c_double), ("first_zero_step", ctypes.c_int64)]


class _Options(ctypes.Structure):
    _fields_ = [("threads", ctypes.c_int64), ("cancel", _pointer), ("flags", ctypes.c_uint32)]


class _Error(ctypes.Structure):
    _fields_ = [("sequence", ctypes.c_int64), ("step", ctypes.c_int64)]


class _Path(ctypes.Structure):
    _fields_ = [("states", _pointer), ("log_weight", ctypes.c_double), ("first_zero_step", ctypes.c_int64)]


class _Counts(ctypes.Structure):
    _fields_ = [("transitions", _pointer), ("initial", _pointer), ("occupancy", _pointer),
                ("log_likelihood", ctypes.c_double)]


_VARIANTS = {Variant.HOMOGENEOUS: 0, Variant.ANNOTATED: 1, Variant.RESTARTING: 2}
_NO_MEMORY, _CANCELLED = -6, -7
LOG_LIKELIHOODS, ROW_MAJOR_LIKELIHOODS = 1, 2

_P, _I64, _U64 = ctypes.c_void_p, ctypes.c_int64, ctypes.c_uint64
_PROTOTYPES = {
    "orvanel_version": ([], ctypes.c_int32),
    "orvanel_status_message": ([ctypes.c_int32], ctypes.c_char_p),
    "orvanel_smooth_many": ([_P, _P, _I64, _P, _P], ctypes.c_int32),
    "orvanel_viterbi": ([_P, _P, _P, _I64, _P, _P], ctypes.c_int32),
    "orvanel_expected_counts": ([_P, _P, _I64, _P, _P, _P], ctypes.c_int32),
    "orvanel_sample_paths": ([_P, _P, _I64, _I64, _U64, _P, _P, _P], ctypes.c_int32),
}

# A call with fewer multiply-adds than this (about Σ T·K·K) returns within a millisecond or
# so and runs on the calling thread; a longer one runs on a worker thread.
DIRECT_WORK = 2**20
WAIT_SLICE = 0.05  # seconds: how long the main thread waits before it looks for a signal again


def _address(array: Optional[np.ndarray]) -> Optional[int]:
    return None if array is None else array.__array_interface__["data"][0]


# Bytes per block of result matrices: each block one allocation, large enough for huge
# pages (numpy asks for them from 4 MiB) and few enough that allocating, first touching
# and freeing N small matrices do not cost more than the library's work on them.
BLOCK_BYTES = 2**25


class Outputs:
    """The result matrices of every sequence of a call: T_n × K float64 in Fortran order,
    each its own array; None for a kind of result not asked for.

    The matrices of consecutive sequences are carved from blocks of about BLOCK_BYTES (a
    sequence that fills a block alone owns its array), so a matrix kept keeps the others
    of its block in memory; copy it to keep it alone."""

    def __init__(self, models: Sequence[Model], predicted: bool, smoothed: bool) -> None:
        shapes = [(m.T, m.K) for m in models]
        self.elements = sum(T * K for T, K in shapes)
        # Consecutive sequences per block, as (first, stop, cells of each).
        self.blocks: list[tuple[int, int, list[int]]] = []
        first, cells, total = 0, [], 0
        for n, (T, K) in enumerate(shapes):
            cells.append(T * K)
            total += T * K
            if 8 * total >= BLOCK_BYTES or n + 1 == len(shapes):
                self.blocks.append((first, n + 1, cells))
                first, cells, total = n + 1, [], 0
        self.addresses: dict[str, list[int]] = {}  # of every sequence's matrix, by kind
        self.filtered, self._filtered = self._matrices("filtered", shapes)
        self.predicted, self._predicted = self._matrices("predicted", shapes) if predicted else (None, None)
        if predicted:
            # The library writes every row of G but for a sequence of one step, whose G stays zero.
            for G in self.predicted:
                if G.shape[0] == 1:
                    G[...] = 0.0
        self.smoothed, self._smoothed = self._matrices("smoothed", shapes) if smoothed else (None, None)

    def _matrices(self, name: str, shapes: list[tuple[int, int]]) -> tuple[list[np.ndarray], list[np.ndarray]]:
        """The matrices of the shapes, and the block of each group of them (flat, or the
        matrix of a sequence alone)."""
        matrices, blocks, addresses = [], [], []
        for first, stop, cells in self.blocks:
            if stop - first == 1:
                matrices.append(np.empty(shapes[first], order="F"))
                blocks.append(matrices[-1])
                addresses.append(_address(matrices[-1]))
                continue
            blocks.append(np.empty(sum(cells)))
            base, offset = _address(blocks[-1]), 0
            for (T, K), run in itertools.groupby(shapes[first:stop]):  # a run of one shape at a time
                n = len(list(run))
                matrices += list(blocks[-1][offset:offset + n * T * K].reshape(n, K, T).transpose(0, 2, 1))
                addresses += range(base + 8 * offset, base + 8 * (offset + n * T * K), 8 * T * K)
                offset += n * T * K
        self.addresses[name] = addresses
        return matrices, blocks

    def not_finite_smoothed(self, count: int) -> list[int]:
        """The indices n < count, in order, whose smoothed matrix may hold a NaN or an
        infinity: those of every block whose sum over their matrices is not finite (a
        finite sum has finite terms)."""
        suspects: list[int] = []
        for (first, stop, cells), block in zip(self.blocks, self._smoothed):
            if first >= count:
                break
            used = block if stop <= count else block[:sum(cells[:count - first])]
            if not np.isfinite(np.add.reduce(used, axis=None)):
                suspects += range(first, min(stop, count))
        return suspects


class Engine:
    """liborvanel_ext's functions on checked models."""

    def __init__(self, dll: ctypes.CDLL, path: str, missing: Callable[[str], Exception]) -> None:
        self.path = path
        self._functions = {}
        for name, (argtypes, restype) in _PROTOTYPES.items():
            try:
                function = getattr(dll, name)
            except AttributeError:
                raise missing(name) from None
            function.argtypes, function.restype = argtypes, restype
            self._functions[name] = function

    # ------------------------------------------------------------------ the calls

    def _run(self, name: str, work: int, threads: int, flags: int, arrays: tuple, *arguments,
             counts: Optional[_Counts] = None) -> None:
        """Calls `name` with (…, options, error) appended, (…, options, counts, error) for
        the expected counts, so that a Ctrl-C reaches the caller.

        Python takes a signal on the main thread between bytecodes, never inside a foreign
        call; so a long call runs on a worker thread that the main thread waits on in
        short slices. An interrupt raises the call's cancel flag, waits for the call
        to stop (the library reads it between blocks of steps) and is raised again
        once the worker has returned, so that no computation outlives the call; the
        partial results are dropped. A second interrupt during that wait is raised at
        once, the flag staying raised. The worker holds `arrays`, everything the call
        reads or writes, so that a call still running frees nothing under it.
        """
        cancel = ctypes.c_int(0)
        options = _Options(threads, ctypes.addressof(cancel), flags)
        error = _Error(-1, -1)
        function = self._functions[name]
        call_arguments = arguments + (ctypes.byref(options),) + (() if counts is None else (ctypes.byref(counts),)) \
            + (ctypes.byref(error),)
        status: list[int] = []
        if work < DIRECT_WORK or threading.current_thread() is not threading.main_thread():
            status.append(function(*call_arguments))
        else:
            done = threading.Event()

            def call(held=(arrays, cancel, options, error, call_arguments)) -> None:
                status.append(function(*held[-1]))
                done.set()

            threading.Thread(target=call, name="orvanel call", daemon=True).start()
            try:
                while not done.wait(WAIT_SLICE):
                    pass
            except BaseException:
                cancel.value = 1
                done.wait()
                raise
        self._check(name, status[0], error)

    def _check(self, name: str, status: int, error: _Error) -> None:
        if status == 0:
            return
        message = self._functions["orvanel_status_message"](status).decode()
        if status == _NO_MEMORY:
            raise MemoryError(f"the orvanel_ext library refused the call of {name}: {message}")
        where = "".join(f", {what} {value}" for what, value in (("sequence", error.sequence), ("step", error.step))
                        if value >= 0)
        raise RuntimeError(f"the orvanel_ext library refused the call of {name} ({message}{where}) although "
                           "this package checked its arguments: please report it")

    @staticmethod
    def _model(model: Model) -> _Model:
        return _Model(_VARIANTS[model.variant], model.K, model.M, _address(model.initial),
                      _address(model.transition))

    @staticmethod
    def _likelihoods(models: Sequence[Model]) -> tuple[list[np.ndarray], int]:
        """The models' likelihoods in one order for a call, and the flag that says which:
        row-major when every one is in C order, else column-major (the others converted)."""
        arrays = [m.likelihoods for m in models]
        if all(E.flags.c_contiguous for E in arrays):
            return arrays, ROW_MAJOR_LIKELIHOODS
        return [E if E.flags.f_contiguous else np.asfortranarray(E) for E in arrays], 0

    @classmethod
    def _sequences(cls, models: Sequence[Model], outputs: Optional[Outputs] = None,
                   likelihoods: bool = True) -> tuple[ctypes.Array, np.ndarray, list[np.ndarray], int]:
        """The orvanel_sequence array of the models (and of their outputs), filled a field at a
        time, its fields, and the likelihoods it points at with the flag of their order (with
        `likelihoods` false, for a call that reads none, as they are and no flag)."""
        arrays, flag = cls._likelihoods(models) if likelihoods else ([m.likelihoods for m in models], 0)
        table = (_Sequence * len(models))()
        fields = np.frombuffer(table, dtype=np.dtype({
            "names": [name for name, _ in _Sequence._fields_],
            "formats": ["<i8", "<u8", "<u8", "<u8", "<u8", "<u8", "<u8", "<f8", "<i8"],
            "offsets": [getattr(_Sequence, name).offset for name, _ in _Sequence._fields_],
            "itemsize": ctypes.sizeof(_Sequence)}))
        fields["steps"] = [m.T for m in models]
        fields["likelihoods"] = [_address(E) for E in arrays]
        if models[0].classes is not None:
            fields["classes"] = [_address(m.classes) for m in models]
        if models[0].restarts is not None:
            fields["restarts"] = [_address(m.restarts) for m in models]
        if outputs is not None:
            for name in ("filtered", "predicted", "smoothed"):
                if getattr(outputs, name) is not None:
                    fields[name] = outputs.addresses[name]
        return table, fields, arrays, flag

    def smooth(self, models: Sequence[Model], smoothed: bool, threads: int, flags: int) -> tuple[Outputs, np.ndarray]:
        """F, and with `smoothed` G and Tau, of every model; and for each its log-likelihood
        and first zero step, as a structured array with fields log_likelihood and first_zero_step."""
        outputs = Outputs(models, predicted=smoothed, smoothed=smoothed)
        table, fields, likelihoods, order = self._sequences(models, outputs)
        model = self._model(models[0])
        work = (2 if smoothed else 1) * outputs.elements * models[0].K
        self._run("orvanel_smooth_many", work, threads, flags | order, (models, likelihoods, outputs),
                  ctypes.byref(model), table, len(models))
        return outputs, fields[["log_likelihood", "first_zero_step"]]

    def viterbi(self, models: Sequence[Model], threads: int, flags: int) -> tuple[list[np.ndarray], np.ndarray]:
        """Each model's most likely path (int32, 0-based) and a structured array of
        log_weight and first_zero_step."""
        table, _, likelihoods, order = self._sequences(models)
        states = [np.empty(m.T, dtype=np.int32) for m in models]
        paths = (_Path * len(models))()
        for path, out in zip(paths, states):
            path.states = _address(out)
        model = self._model(models[0])
        work = sum(m.T for m in models) * models[0].K ** 2
        self._run("orvanel_viterbi", work, threads, flags | order, (models, likelihoods, states), ctypes.byref(model),
                  table, paths, len(models))
        results = np.frombuffer(paths, dtype=np.dtype({"names": ["log_weight", "first_zero_step"],
                                                        "formats": ["<f8", "<i8"],
                                                        "offsets": [_Path.log_weight.offset,
                                                                    _Path.first_zero_step.offset],
                                                        "itemsize": ctypes.sizeof(_Path)}))
        return states, results

    def expected_counts(self, models: Sequence[Model], outputs: Outputs, log_likelihoods: np.ndarray,
                        threads: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, float]:
        """The summed expected counts of the sequences from their smoothing: transitions in
        the K × (K·M) block layout, initial K × M, occupancy K, and the summed log-likelihood."""
        K, M = models[0].K, models[0].M
        table, fields, _, _ = self._sequences(models, outputs, likelihoods=False)
        fields["log_likelihood"] = log_likelihoods
        transitions, initial, occupancy = np.empty((K, K * M), order="F"), np.empty((K, M), order="F"), np.empty(K)
        counts = _Counts(_address(transitions), _address(initial), _address(occupancy), 0.0)
        model = self._model(models[0])
        self._run("orvanel_expected_counts", outputs.elements * K, threads, 0,
                  (models, outputs, transitions, initial, occupancy), ctypes.byref(model), table, len(models),
                  counts=counts)
        return transitions, initial, occupancy, counts.log_likelihood

    def sample_paths(self, models: Sequence[Model], outputs: Outputs, drawn: list[np.ndarray], seed: int,
                     threads: int) -> list[np.ndarray]:
        """Fills `drawn`, a C-order samples × T_n int32 array per model, with posterior paths
        (0-based) from each model's filtered rows, and returns it."""
        table, _, _, _ = self._sequences(models, outputs, likelihoods=False)
        samples = drawn[0].shape[0]
        addresses = (_pointer * len(models))(*[_address(d) for d in drawn])
        model = self._model(models[0])
        work = samples * outputs.elements * models[0].K
        self._run("orvanel_sample_paths", work, threads, 0, (models, outputs, drawn), ctypes.byref(model), table,
                  len(models), samples, seed, addresses)
        return drawn
