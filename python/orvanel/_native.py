"""liborvanel_ext through ctypes: its structures and prototypes, and the cancellable call.

The structures mirror orvanel_ext.h. A :class:`Library` is the loaded library; its calls
take many sequences of one model, each the checked arrays of one call
(:class:`orvanel._arguments.CheckedArrays`, read here by their fields alone), so that the
library has no argument to refuse: a refusal other than for memory is a fault of this
package and says so.
"""

from __future__ import annotations

import ctypes
import enum
import itertools
import threading
from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np

from .errors import LibraryNotFoundError

__all__ = ["BLOCK_BYTES", "DIRECT_WORK", "EXACT_WORDS", "FIX_EMISSION", "FIX_INITIAL", "FIX_TRANSITION",
           "LOG_LIKELIHOODS", "ROW_MAJOR_LIKELIHOODS", "WAIT_SLICE", "EmissionParameters", "EmptyStateRefusal",
           "Library", "Outputs", "Variant"]

_pointer = ctypes.c_void_p


class Variant(enum.IntEnum):
    """The chain variants, valued as orvanel_model.variant codes them."""

    HOMOGENEOUS = 0
    ANNOTATED = 1
    RESTARTING = 2


class _OrvanelModel(ctypes.Structure):
    _fields_ = [("variant", ctypes.c_int32), ("states", ctypes.c_int64), ("classes", ctypes.c_int64),
                ("initial", _pointer), ("transition", _pointer), ("reserved", ctypes.c_int64 * 4)]


class _OrvanelSequence(ctypes.Structure):
    _fields_ = [("steps", ctypes.c_int64), ("likelihoods", _pointer), ("classes", _pointer),
                ("restarts", _pointer), ("filtered", _pointer), ("predicted", _pointer), ("smoothed", _pointer),
                ("log_likelihood", ctypes.c_double), ("first_zero_step", ctypes.c_int64),
                ("reserved", ctypes.c_int64 * 4)]  # zero, as ctypes initialises it


class _OrvanelOptions(ctypes.Structure):
    _fields_ = [("threads", ctypes.c_int64), ("cancel", _pointer), ("flags", ctypes.c_uint32),
                ("reserved", ctypes.c_int64 * 4)]


class _OrvanelLocation(ctypes.Structure):  # orvanel_location: where a refused call failed
    _fields_ = [("sequence", ctypes.c_int64), ("step", ctypes.c_int64)]


class _OrvanelPath(ctypes.Structure):
    _fields_ = [("states", _pointer), ("log_weight", ctypes.c_double), ("first_zero_step", ctypes.c_int64),
                ("reserved", ctypes.c_int64 * 4)]


class _OrvanelCounts(ctypes.Structure):
    _fields_ = [("transitions", _pointer), ("initial", _pointer), ("occupancy", _pointer),
                ("log_likelihood", ctypes.c_double), ("reserved", ctypes.c_int64 * 4)]


class _OrvanelEmission(ctypes.Structure):
    _fields_ = [("family", ctypes.c_int32), ("dimensions", ctypes.c_int64), ("symbols", ctypes.c_int64),
                ("parameters", _pointer), ("variance_floor", _pointer), ("reserved", ctypes.c_int64 * 4)]


class _OrvanelObserved(ctypes.Structure):
    _fields_ = [("steps", ctypes.c_int64), ("observations", _pointer), ("classes", _pointer),
                ("restarts", _pointer), ("known", _pointer), ("smoothed", _pointer),
                ("log_likelihood", ctypes.c_double), ("first_zero_step", ctypes.c_int64),
                ("reserved", ctypes.c_int64 * 4)]


class _OrvanelStatistics(ctypes.Structure):
    _fields_ = [("transitions", _pointer), ("initial", _pointer), ("occupancy", _pointer), ("emission", _pointer),
                ("exact", _pointer), ("log_likelihood", ctypes.c_double), ("reserved", ctypes.c_int64 * 4)]


class _OrvanelReport(ctypes.Structure):
    _fields_ = [("initial_kept", _pointer), ("transition_kept", _pointer), ("floored", _pointer),
                ("empty_state", ctypes.c_int64), ("reserved", ctypes.c_int64 * 4)]


_ABI_MAJOR = 2  # ORVANEL_EXT_VERSION_MAJOR of the header whose structures these are
_ARGUMENT, _NO_MEMORY, _EMPTY_STATE = -5, -6, -8
LOG_LIKELIHOODS, ROW_MAJOR_LIKELIHOODS = 1, 2
FIX_INITIAL, FIX_TRANSITION, FIX_EMISSION = 1, 2, 4
EXACT_WORDS = 70  # int64 words of one exact sum

_P, _I64, _U64 = ctypes.c_void_p, ctypes.c_int64, ctypes.c_uint64
_PROTOTYPES = {
    "orvanel_version": ([], ctypes.c_int32),
    "orvanel_status_message": ([ctypes.c_int32], ctypes.c_char_p),
    "orvanel_default_threads": ([], ctypes.c_int32),
    "orvanel_smooth_many": ([_P, _P, _I64, _P, _P], ctypes.c_int32),
    "orvanel_viterbi": ([_P, _P, _P, _I64, _P, _P], ctypes.c_int32),
    "orvanel_expected_counts": ([_P, _P, _I64, _P, _P, _P], ctypes.c_int32),
    "orvanel_sample_paths": ([_P, _P, _I64, _I64, _U64, _P, _P, _P], ctypes.c_int32),
    "orvanel_emission_sizes": ([_P, _I64, _P, _P], ctypes.c_int32),
    "orvanel_log_densities": ([_P, _I64, _P, _I64, _P, _P, _P], ctypes.c_int32),
    "orvanel_exact_round": ([_P, _I64, _P], ctypes.c_int32),
    "orvanel_em_statistics": ([_P, _P, _P, _I64, _P, _P, _P, _P], ctypes.c_int32),
    "orvanel_em_maximise": ([_P, _P, _P, ctypes.c_uint32, _P, _P, _P, _P], ctypes.c_int32),
}

# A call with fewer multiply-adds than this (about Σ T·K·K) returns within a millisecond or
# so and runs on the calling thread; a longer one runs on a worker thread.
DIRECT_WORK = 2**20
WAIT_SLICE = 0.05  # seconds: how long the main thread waits before it looks for a signal again


def _address(array: Optional[np.ndarray]) -> Optional[int]:
    return None if array is None else array.__array_interface__["data"][0]


def _aligned(array: Optional[np.ndarray], dtype, order: str = "C") -> Optional[np.ndarray]:
    """The array as the library reads it: contiguous in `order` and aligned for its
    elements (an array unpickled from a cluster's message may be neither), copied only
    where needed."""
    return None if array is None else np.require(array, dtype, [f"{order}_CONTIGUOUS", "ALIGNED"])


def _model_struct(arrays) -> _OrvanelModel:
    """The orvanel_model of a sequence's checked arrays (the model part, which every sequence of a call shares)."""
    return _OrvanelModel(arrays.variant, arrays.K, arrays.M, _address(arrays.initial), _address(arrays.transition))


@dataclass(frozen=True, eq=False)
class EmissionParameters:
    """An emission family's parameters as orvanel_emission holds them: the family code,
    D, S (categorical, else 0), the parameters (float64, the header's layout) and the
    Gaussian's variance floor (D values, else None)."""

    family: int
    dimensions: int
    symbols: int
    parameters: np.ndarray
    variance_floor: Optional[np.ndarray] = None

    def __post_init__(self) -> None:
        object.__setattr__(self, "parameters", _aligned(self.parameters, np.float64))
        object.__setattr__(self, "variance_floor", _aligned(self.variance_floor, np.float64))

    def struct(self) -> _OrvanelEmission:
        return _OrvanelEmission(self.family, self.dimensions, self.symbols, _address(self.parameters),
                                _address(self.variance_floor))


@dataclass(frozen=True, eq=False)
class Chain:
    """The chain of a fit in the library's layouts: initial K × M and transition K × (K·M)
    (the block layout), both column-major, and the variant."""

    variant: int
    K: int
    M: int
    initial: np.ndarray
    transition: np.ndarray

    def __post_init__(self) -> None:
        object.__setattr__(self, "initial", _aligned(self.initial, np.float64, "F"))
        object.__setattr__(self, "transition", _aligned(self.transition, np.float64, "F"))

    def struct(self) -> _OrvanelModel:
        return _model_struct(self)


@dataclass(frozen=True, eq=False)
class Observed:
    """One sequence of a fit as orvanel_observed reads it: T × D float64 observations in C
    order (NaN missing), and int32 classes, restart flags and known states (or None)."""

    observations: np.ndarray
    classes: Optional[np.ndarray] = None
    restarts: Optional[np.ndarray] = None
    known: Optional[np.ndarray] = None
    smoothed: Optional[np.ndarray] = None  # T × K float64 in Fortran order: the posteriors' output, or None

    def __post_init__(self) -> None:
        object.__setattr__(self, "observations", _aligned(self.observations, np.float64))
        for name in ("classes", "restarts", "known"):
            object.__setattr__(self, name, _aligned(getattr(self, name), np.int32))


@dataclass(frozen=True, eq=False)
class StatisticsArrays:
    """What orvanel_em_statistics writes: transitions K × (K·M) and initial K × M
    (column-major), occupancy K, the family's statistics, the log-likelihood, and the
    exact sums (or None) that it added to."""

    transitions: np.ndarray
    initial: np.ndarray
    occupancy: np.ndarray
    emission: np.ndarray
    log_likelihood: float
    exact: Optional[np.ndarray] = None

    def __post_init__(self) -> None:
        for name in ("transitions", "initial"):
            object.__setattr__(self, name, _aligned(getattr(self, name), np.float64, "F"))
        for name in ("occupancy", "emission"):
            object.__setattr__(self, name, _aligned(getattr(self, name), np.float64))
        object.__setattr__(self, "exact", _aligned(self.exact, np.int64))

    def struct(self) -> _OrvanelStatistics:
        return _OrvanelStatistics(_address(self.transitions), _address(self.initial), _address(self.occupancy),
                                  _address(self.emission), _address(self.exact), self.log_likelihood)


class EmptyStateRefusal(Exception):
    """orvanel_em_maximise found a state without steps (`state`, 0-based)."""

    def __init__(self, state: int) -> None:
        super().__init__(state)
        self.state = state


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

    def __init__(self, checked: Sequence, predicted: bool, smoothed: bool) -> None:
        shapes = [(m.T, m.K) for m in checked]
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


class Library:
    """The loaded liborvanel_ext (at ``path``) and its calls on checked arrays."""

    def __init__(self, dll: ctypes.CDLL, path: str) -> None:
        self.path = path
        self._functions = {}
        for name, (argtypes, restype) in _PROTOTYPES.items():
            try:
                function = getattr(dll, name)
            except AttributeError:
                raise LibraryNotFoundError(f"{path} lacks the function {name}: is it the orvanel_ext library of "
                                           "this version?") from None
            function.argtypes, function.restype = argtypes, restype
            self._functions[name] = function
        version = self._functions["orvanel_version"]()
        if version // 10000 != _ABI_MAJOR:
            raise LibraryNotFoundError(f"{path} is the orvanel_ext library {version // 10000}.{version // 100 % 100}, "
                                       f"whose structures are not those of version {_ABI_MAJOR} that this package "
                                       "passes")

    def __repr__(self) -> str:
        return f"Library({self.path!r})"

    def default_threads(self) -> int:
        """The threads of a call given no thread count: the cores this process may run on
        (its affinity mask, at most its cgroup's CPU quota)."""
        return self._functions["orvanel_default_threads"]()

    # ------------------------------------------------------------------ the calls

    def _run(self, name: str, work: int, threads: int, flags: int, arrays: tuple, *arguments,
             counts: Optional[ctypes.Structure] = None, parameters_checked: bool = True) -> None:
        """Calls `name` with (…, options, location) appended, (…, options, counts, location) for
        the expected counts and the E-step's statistics, so that a Ctrl-C reaches the caller.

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
        options = _OrvanelOptions(threads, ctypes.addressof(cancel), flags)
        location = _OrvanelLocation(-1, -1)
        function = self._functions[name]
        call_arguments = arguments + (ctypes.byref(options),) + (() if counts is None else (ctypes.byref(counts),)) \
            + (ctypes.byref(location),)
        status: list[int] = []
        if work < DIRECT_WORK or threading.current_thread() is not threading.main_thread():
            status.append(function(*call_arguments))
        else:
            done = threading.Event()

            def call(held=(arrays, cancel, options, location, call_arguments)) -> None:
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
        self._check(name, status[0], location, parameters_checked)

    def _check(self, name: str, status: int, location: _OrvanelLocation, parameters_checked: bool = True) -> None:
        if status == 0:
            return
        message = self._functions["orvanel_status_message"](status).decode()
        if status == _NO_MEMORY:
            raise MemoryError(f"the orvanel_ext library refused the call of {name}: {message}")
        if not parameters_checked and status == _ARGUMENT and location.sequence < 0:
            # A covariance that numpy finds positive definite may still fail the library's
            # Cholesky factorisation, at the edge of rounding: the parameters' fault.
            raise ValueError(f"covariances: the orvanel_ext library refused the emission's parameters ({message}): "
                             "a covariance is too close to singular")
        where = "".join(f", {what} {value}" for what, value in (("sequence", location.sequence),
                                                                 ("step", location.step)) if value >= 0)
        raise RuntimeError(f"the orvanel_ext library refused the call of {name} ({message}{where}) although "
                           "this package checked its arguments: please report it")

    @staticmethod
    def _likelihoods(checked: Sequence) -> tuple[list[np.ndarray], int]:
        """Their likelihoods in one order for a call, and the flag that says which:
        row-major when every one is in C order, else column-major (the others converted)."""
        arrays = [m.likelihoods for m in checked]
        if all(E.flags.c_contiguous for E in arrays):
            return arrays, ROW_MAJOR_LIKELIHOODS
        return [E if E.flags.f_contiguous else np.asfortranarray(E) for E in arrays], 0

    @classmethod
    def _sequences(cls, checked: Sequence, outputs: Optional[Outputs] = None,
                   likelihoods: bool = True) -> tuple[ctypes.Array, np.ndarray, list[np.ndarray], int]:
        """The orvanel_sequence array of the sequences (and of their outputs), filled a field at a
        time, its fields, and the likelihoods it points at with the flag of their order (with
        `likelihoods` false, for a call that reads none, as they are and no flag)."""
        arrays, flag = cls._likelihoods(checked) if likelihoods else ([m.likelihoods for m in checked], 0)
        table = (_OrvanelSequence * len(checked))()
        fields = np.frombuffer(table, dtype=np.dtype({
            "names": [name for name, _ in _OrvanelSequence._fields_],
            "formats": ["<i8", "<u8", "<u8", "<u8", "<u8", "<u8", "<u8", "<f8", "<i8", "(4,)<i8"],
            "offsets": [getattr(_OrvanelSequence, name).offset for name, _ in _OrvanelSequence._fields_],
            "itemsize": ctypes.sizeof(_OrvanelSequence)}))
        fields["steps"] = [m.T for m in checked]
        fields["likelihoods"] = [_address(E) for E in arrays]
        if checked[0].classes is not None:
            fields["classes"] = [_address(m.classes) for m in checked]
        if checked[0].restarts is not None:
            fields["restarts"] = [_address(m.restarts) for m in checked]
        if outputs is not None:
            for name in ("filtered", "predicted", "smoothed"):
                if getattr(outputs, name) is not None:
                    fields[name] = outputs.addresses[name]
        return table, fields, arrays, flag

    def smooth(self, checked: Sequence, smoothed: bool, threads: int, flags: int) -> tuple[Outputs, np.ndarray]:
        """F, and with `smoothed` G and Tau, of every model; and for each its log-likelihood
        and first zero step, as a structured array with fields log_likelihood and first_zero_step."""
        outputs = Outputs(checked, predicted=smoothed, smoothed=smoothed)
        table, fields, likelihoods, order = self._sequences(checked, outputs)
        model = _model_struct(checked[0])
        work = (2 if smoothed else 1) * outputs.elements * checked[0].K
        self._run("orvanel_smooth_many", work, threads, flags | order, (checked, likelihoods, outputs),
                  ctypes.byref(model), table, len(checked))
        return outputs, fields[["log_likelihood", "first_zero_step"]]

    def viterbi(self, checked: Sequence, threads: int, flags: int) -> tuple[list[np.ndarray], np.ndarray]:
        """Each model's most likely path (int32, 0-based) and a structured array of
        log_weight and first_zero_step."""
        table, _, likelihoods, order = self._sequences(checked)
        states = [np.empty(m.T, dtype=np.int32) for m in checked]
        paths = (_OrvanelPath * len(checked))()
        for path, out in zip(paths, states):
            path.states = _address(out)
        model = _model_struct(checked[0])
        work = sum(m.T for m in checked) * checked[0].K ** 2
        self._run("orvanel_viterbi", work, threads, flags | order, (checked, likelihoods, states), ctypes.byref(model),
                  table, paths, len(checked))
        results = np.frombuffer(paths, dtype=np.dtype({"names": ["log_weight", "first_zero_step"],
                                                        "formats": ["<f8", "<i8"],
                                                        "offsets": [_OrvanelPath.log_weight.offset,
                                                                    _OrvanelPath.first_zero_step.offset],
                                                        "itemsize": ctypes.sizeof(_OrvanelPath)}))
        return states, results

    def expected_counts(self, checked: Sequence, outputs: Outputs, log_likelihoods: np.ndarray,
                        threads: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, float]:
        """The summed expected counts of the sequences from their smoothing: transitions in
        the K × (K·M) block layout, initial K × M, occupancy K, and the summed log-likelihood."""
        K, M = checked[0].K, checked[0].M
        table, fields, _, _ = self._sequences(checked, outputs, likelihoods=False)
        fields["log_likelihood"] = log_likelihoods
        transitions, initial, occupancy = np.empty((K, K * M), order="F"), np.empty((K, M), order="F"), np.empty(K)
        counts = _OrvanelCounts(_address(transitions), _address(initial), _address(occupancy), 0.0)
        model = _model_struct(checked[0])
        self._run("orvanel_expected_counts", outputs.elements * K, threads, 0,
                  (checked, outputs, transitions, initial, occupancy), ctypes.byref(model), table, len(checked),
                  counts=counts)
        return transitions, initial, occupancy, counts.log_likelihood

    def sample_paths(self, checked: Sequence, outputs: Outputs, drawn: list[np.ndarray], seed: int,
                     threads: int) -> list[np.ndarray]:
        """Fills `drawn`, a C-order samples × T_n int32 array per model, with posterior paths
        (0-based) from each model's filtered rows, and returns it."""
        table, _, _, _ = self._sequences(checked, outputs, likelihoods=False)
        samples = drawn[0].shape[0]
        addresses = (_pointer * len(checked))(*[_address(d) for d in drawn])
        model = _model_struct(checked[0])
        work = samples * outputs.elements * checked[0].K
        self._run("orvanel_sample_paths", work, threads, 0, (checked, outputs, drawn), ctypes.byref(model), table,
                  len(checked), samples, seed, addresses)
        return drawn

    # ------------------------------------------------------------ emission families and EM

    def emission_sizes(self, emission: EmissionParameters, states: int) -> tuple[int, int]:
        """The doubles of the family's parameters and of its statistics for `states` states."""
        parameters, statistics = ctypes.c_int64(0), ctypes.c_int64(0)
        struct = emission.struct()
        status = self._functions["orvanel_emission_sizes"](ctypes.byref(struct), states, ctypes.byref(parameters),
                                                            ctypes.byref(statistics))
        self._check("orvanel_emission_sizes", status, _OrvanelLocation(-1, -1))
        return parameters.value, statistics.value

    def log_densities(self, emission: EmissionParameters, states: int, observations: np.ndarray,
                      threads: int) -> np.ndarray:
        """The T × K log-densities (C order) of T × D observations (float64)."""
        observations = _aligned(observations, np.float64)
        steps = len(observations)
        out = np.empty((steps, states))
        struct = emission.struct()
        self._run("orvanel_log_densities", observations.size * states * 8, threads, 0,
                  (emission, observations, out), ctypes.byref(struct), states, _address(observations), steps,
                  _address(out), parameters_checked=False)
        return out

    def exact_round(self, words: np.ndarray) -> np.ndarray:
        """Exact sums (EXACT_WORDS int64 words each, one after the other) rounded to doubles."""
        words = np.ascontiguousarray(words, dtype=np.int64)
        out = np.empty(words.size // EXACT_WORDS)
        status = self._functions["orvanel_exact_round"](_address(words), len(out), _address(out))
        self._check("orvanel_exact_round", status, _OrvanelLocation(-1, -1))
        return out

    def em_statistics(self, chain: Chain, emission: EmissionParameters, sequences: Sequence[Observed],
                      weights: Optional[np.ndarray], threads: int, exact: bool = False
                      ) -> tuple[StatisticsArrays, np.ndarray]:
        """One E-step over `sequences`: the statistics (with their exact sums, from zero,
        when `exact`) and a structured array of each sequence's log_likelihood and
        first_zero_step."""
        K, M = chain.K, chain.M
        weights = _aligned(weights, np.float64)
        _, size = self.emission_sizes(emission, K)
        values = K * K * M + K * M + K + size + 1
        statistics = StatisticsArrays(np.empty((K, K * M), order="F"), np.empty((K, M), order="F"), np.empty(K),
                                      np.empty(size), 0.0,
                                      np.zeros(values * EXACT_WORDS, dtype=np.int64) if exact else None)
        table = (_OrvanelObserved * len(sequences))()
        for entry, sequence in zip(table, sequences):
            entry.steps = len(sequence.observations)
            entry.observations = _address(sequence.observations)
            entry.classes, entry.restarts = _address(sequence.classes), _address(sequence.restarts)
            entry.known = _address(sequence.known)
            entry.smoothed = _address(sequence.smoothed)
        struct, model, emission_struct = statistics.struct(), chain.struct(), emission.struct()
        work = sum(len(x.observations) for x in sequences) * K * (K + emission.dimensions)
        self._run("orvanel_em_statistics", work, threads, 0, (chain, emission, sequences, weights, statistics, table),
                  ctypes.byref(model), ctypes.byref(emission_struct), table, len(sequences), _address(weights),
                  counts=struct, parameters_checked=False)
        results = np.frombuffer(table, dtype=np.dtype({"names": ["log_likelihood", "first_zero_step"],
                                                        "formats": ["<f8", "<i8"],
                                                        "offsets": [_OrvanelObserved.log_likelihood.offset,
                                                                    _OrvanelObserved.first_zero_step.offset],
                                                        "itemsize": ctypes.sizeof(_OrvanelObserved)}))
        return StatisticsArrays(statistics.transitions, statistics.initial, statistics.occupancy,
                                statistics.emission, struct.log_likelihood, statistics.exact), results

    def em_maximise(self, chain: Chain, emission: EmissionParameters, statistics: StatisticsArrays,
                    fixed: int) -> tuple[Chain, np.ndarray, dict[str, np.ndarray]]:
        """The M-step: the new chain, the family's new parameters, and the report's flags
        (initial_kept M, transition_kept K·M, floored K, as booleans). A state without
        steps raises EmptyStateRefusal."""
        K, M = chain.K, chain.M
        initial, transition = np.empty((K, M), order="F"), np.empty((K, K * M), order="F")
        parameters = np.empty_like(emission.parameters)
        flags = {"initial_kept": np.zeros(M, dtype=np.int32), "transition_kept": np.zeros(K * M, dtype=np.int32),
                 "floored": np.zeros(K, dtype=np.int32)}
        report = _OrvanelReport(*(_address(flags[name]) for name in ("initial_kept", "transition_kept", "floored")),
                                -1)
        struct, model, emission_struct = statistics.struct(), chain.struct(), emission.struct()
        status = self._functions["orvanel_em_maximise"](ctypes.byref(model), ctypes.byref(emission_struct),
                                                         ctypes.byref(struct), fixed, _address(initial),
                                                         _address(transition), _address(parameters),
                                                         ctypes.byref(report))
        if status == _EMPTY_STATE:
            raise EmptyStateRefusal(report.empty_state)
        self._check("orvanel_em_maximise", status, _OrvanelLocation(-1, -1))
        return (Chain(chain.variant, K, M, initial, transition), parameters,
                {name: value != 0 for name, value in flags.items()})
