"""Finding, loading and calling the orvanel shared library through ctypes.

The drivers take every argument by address, read their inputs and write their outputs
(the arrays never overlap here). The calls here pass Fortran-ordered float64 arrays and
int32 vectors that :mod:`orvanel._model` has checked, so that no call can be refused
for its arguments; a refusal can then only mean that the working matrices could not be
allocated, which the outputs show: a refused call leaves them as they were passed.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys
import sysconfig
import threading
from pathlib import Path
from typing import Iterator, Optional, Union

import numpy as np

from ._model import Model, Variant

__all__ = ["WAIT_SLICE", "Library", "LibraryNotFoundError", "load_library", "search_places"]

PathLike = Union[str, "os.PathLike[str]"]

ENVIRONMENT_VARIABLE = "ORVANEL_LIBRARY"

# python/orvanel/ in a clone of the repository: the library built beside it in build/.
_REPOSITORY = Path(__file__).resolve().parents[2]
BUILD_TREE: Optional[Path] = _REPOSITORY / "build" if (_REPOSITORY / "CMakeLists.txt").is_file() else None

if sys.platform == "win32":
    FILE_NAMES = ("orvanel.dll", "liborvanel.dll")
elif sys.platform == "darwin":
    FILE_NAMES = ("liborvanel.dylib",)
else:
    FILE_NAMES = ("liborvanel.so",)


def _pkg_config_libdir() -> list[Path]:
    """The libdir of orvanel's pkg-config file, as PKG_CONFIG_PATH and the system set it up."""
    if shutil.which("pkg-config") is None:
        return []
    try:
        found = subprocess.run(["pkg-config", "--variable=libdir", "orvanel"], capture_output=True, text=True,
                               timeout=10)
    except (OSError, subprocess.SubprocessError):
        return []
    libdir = found.stdout.strip()
    return [Path(os.path.normpath(libdir))] if found.returncode == 0 and libdir else []


def _installed_directories() -> list[Path]:
    """Where `cmake --install` puts the library: <prefix>/bin for a DLL, else <prefix>/lib
    (<prefix>/lib/<multiarch> for /usr); the prefix of this Python (a virtual or conda
    environment) first, then the system's."""
    if sys.platform == "win32":
        prefixes = [Path(sys.prefix), Path(sys.prefix) / "Library"]  # a venv; a conda environment
        program_files = os.environ.get("ProgramFiles")
        if program_files:
            prefixes.append(Path(program_files) / "orvanel")  # CMake's default prefix on Windows
        return [prefix / "bin" for prefix in prefixes]
    directories = [Path(sys.prefix) / "lib", Path("/usr/local/lib")]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        directories += [Path("/usr/local/lib") / multiarch, Path("/usr/lib") / multiarch]
    directories += [Path("/usr/local/lib64"), Path("/usr/lib64"), Path("/usr/lib")]
    return list(dict.fromkeys(directories))


INSTALLED_DIRECTORIES = _installed_directories()


class LibraryNotFoundError(OSError):
    """The orvanel shared library could not be found or loaded."""


def search_places() -> list[str]:
    """The files tried, in order, when neither an explicit path nor ORVANEL_LIBRARY is given.

    The build tree of the repository that holds this package (when it is one), the
    directory that pkg-config reports for orvanel, the dynamic loader's own search
    (``ctypes.util.find_library("orvanel")``: the ld.so cache and LD_LIBRARY_PATH, or
    PATH on Windows), then the usual installation directories.
    """
    directories = ([BUILD_TREE] if BUILD_TREE is not None else []) + _pkg_config_libdir()
    places = [str(directory / name) for directory in directories for name in FILE_NAMES]
    found = ctypes.util.find_library("orvanel")
    if found:
        places.append(found)
    places += [str(directory / name) for directory in INSTALLED_DIRECTORIES for name in FILE_NAMES]
    return list(dict.fromkeys(places))


def _open(path: str, origin: str) -> "Library":
    try:
        return Library(ctypes.CDLL(path), path)
    except OSError as error:
        raise LibraryNotFoundError(f"cannot load the orvanel library {path} ({origin}): {error}") from None


def _exists(place: str) -> bool:
    # A bare name from find_library is resolved by the dynamic loader itself.
    return os.path.basename(place) == place or os.path.isfile(place)


def _path_argument(path: PathLike) -> str:
    try:
        return os.fspath(path)
    except TypeError:
        raise TypeError("library: expected a Library, a path to the orvanel shared library or None, "
                        f"got {type(path).__name__} ({path!r})") from None


def find_and_load(path: Optional[PathLike] = None) -> "Library":
    """Loads the library from `path`, else ORVANEL_LIBRARY, else the first of search_places()."""
    if path is not None:
        return _open(_path_argument(path), "the library argument")
    from_environment = os.environ.get(ENVIRONMENT_VARIABLE)
    if from_environment:
        return _open(from_environment, ENVIRONMENT_VARIABLE)
    places = search_places()
    for place in places:
        if _exists(place):
            return _open(place, "found by search")
    raise LibraryNotFoundError(
        f"cannot find the orvanel shared library: {ENVIRONMENT_VARIABLE} is not set, and none of "
        + ", ".join(places)
        + " exists (the loader's search found none either); build and install it "
        "(`cmake -S . -B build && cmake --build build && cmake --install build`: pkg-config then finds it) "
        "or set ORVANEL_LIBRARY to its path"
    )


_loaded: dict[str, "Library"] = {}
_default: list["Library"] = []
_lock = threading.Lock()


def load_library(path: Optional[PathLike] = None) -> "Library":
    """Loads the orvanel shared library once per path and returns it.

    Without a path the library is looked for in the ``ORVANEL_LIBRARY`` environment
    variable, then in the places of :func:`search_places`; the first one found is kept
    for the rest of the process. The error names every place looked in.

    >>> library = load_library()
    >>> library.path.endswith(FILE_NAMES)
    True
    """
    with _lock:
        if path is None:
            if not _default:
                _default.append(find_and_load())
            return _default[0]
        key = _path_argument(path)
        if key not in _loaded:
            _loaded[key] = find_and_load(key)
        return _loaded[key]


# --------------------------------------------------------------- prototypes

_real_matrix = np.ctypeslib.ndpointer(np.float64, ndim=2, flags="F_CONTIGUOUS,WRITEABLE")
_real_vector = np.ctypeslib.ndpointer(np.float64, ndim=1, flags="C_CONTIGUOUS")
_int_vector = np.ctypeslib.ndpointer(np.int32, ndim=1, flags="C_CONTIGUOUS")
_size = ctypes.POINTER(ctypes.c_int)

_PROTOTYPES = {
    "Forward": [_real_matrix, _real_vector, _real_matrix, _size, _size, _real_matrix],
    "Backward": [_real_matrix, _real_matrix, _size, _size, _real_matrix, _real_matrix],
    "Forward_Annot": [_real_matrix, _real_matrix, _real_matrix, _int_vector, _size, _size, _size,
                      _real_matrix],
    "Backward_Annot": [_real_matrix, _real_matrix, _int_vector, _size, _size, _size, _real_matrix,
                       _real_matrix],
    "Forward_Annot_restart0": [_real_matrix, _real_matrix, _real_matrix, _int_vector, _int_vector,
                               _size, _size, _size, _real_matrix],
    "Backward_Annot_restart0": [_real_matrix, _real_matrix, _real_matrix, _int_vector, _int_vector,
                                _size, _size, _size, _real_matrix, _real_matrix],
}

# Never produced by arithmetic on finite inputs: a NaN carries the payload of a NaN
# operand, and the checked inputs hold none. An output element that still holds it
# after a call was not written.
_UNWRITTEN = np.array([0x7FF8_0000_0BAD_CA11], dtype=np.uint64).view(np.float64)[0]


def _output(T: int, K: int, probe: tuple[int, int]) -> np.ndarray:
    out = np.zeros((T, K), order="F")
    out[probe] = _UNWRITTEN
    return out


def _written(out: np.ndarray, probe: tuple[int, int]) -> bool:
    return np.array(out[probe]).view(np.uint64) != _UNWRITTEN.view(np.uint64)


# A call with fewer multiply-adds than this (about T·K·K) returns within a millisecond or
# so and runs on the calling thread; a longer one runs on a worker thread.
_DIRECT_WORK = 2**20
WAIT_SLICE = 0.05  # seconds: how long the main thread waits before it looks for a signal again


def _interruptible(function, arguments: tuple, work: int) -> None:
    """Calls function(*arguments) so that a Ctrl-C reaches the caller within a slice.

    Python takes a signal on the main thread between bytecodes, never inside a foreign
    call; so a long call runs on a daemon thread that the main thread waits on in short
    slices. On an interrupt the call runs on to its end in the background and the
    arrays it writes, which only this package holds, are dropped with it.
    """
    if work < _DIRECT_WORK or threading.current_thread() is not threading.main_thread():
        function(*arguments)
        return
    failure: list[BaseException] = []

    def call() -> None:
        try:
            function(*arguments)
        except BaseException as error:  # handed to the waiting thread
            failure.append(error)

    worker = threading.Thread(target=call, name="orvanel call", daemon=True)
    worker.start()
    while worker.is_alive():
        worker.join(WAIT_SLICE)
    if failure:
        raise failure[0]


class Library:
    """The loaded shared library and the calls this package makes into it.

    Every method takes a checked :class:`~orvanel._model.Model`; ctypes releases the
    interpreter lock for the duration of each call, and a long call from the main
    thread can be interrupted (its results are then discarded).
    """

    def __init__(self, dll: ctypes.CDLL, path: str) -> None:
        self.path = path
        self._functions = {}
        for name, argtypes in _PROTOTYPES.items():
            try:
                function = getattr(dll, name)
            except AttributeError:
                raise LibraryNotFoundError(f"{path} lacks the function {name}: is it the orvanel library?") from None
            function.argtypes = argtypes
            function.restype = None
            self._functions[name] = function

    def __repr__(self) -> str:
        return f"Library({self.path!r})"

    def _call(self, name: str, steps: int, K: int, *arguments) -> None:
        _interruptible(self._functions[name], arguments, steps * K * K)

    def forward(self, model: Model) -> np.ndarray:
        """The filtered probabilities F (T × K, Fortran order) from the forward driver of the model's variant."""
        T, K, M = (ctypes.c_int(n) for n in (model.T, model.K, model.M))
        F = _output(model.T, model.K, (0, 0))
        if model.variant is Variant.HOMOGENEOUS:
            self._call("Forward", model.T, model.K, model.likelihoods, model.initial, model.transition, T, K, F)
        elif model.variant is Variant.ANNOTATED:
            self._call("Forward_Annot", model.T, model.K, model.likelihoods, model.initial, model.transition,
                       model.classes, T, K, M, F)
        else:
            self._call("Forward_Annot_restart0", model.T, model.K, model.likelihoods, model.initial,
                       model.transition, model.classes, model.restarts, T, K, M, F)
        self._check_written(F, (0, 0), model)
        return F

    def backward(self, model: Model, F: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The smoothed probabilities Tau and the predicted weights G (both T × K, Fortran order) from F."""
        T, K, M = (ctypes.c_int(n) for n in (model.T, model.K, model.M))
        last = (model.T - 1, 0)
        Tau, G = _output(model.T, model.K, last), np.zeros((model.T, model.K), order="F")
        if model.variant is Variant.HOMOGENEOUS:
            self._call("Backward", model.T, model.K, F, model.transition, T, K, Tau, G)
        elif model.variant is Variant.ANNOTATED:
            self._call("Backward_Annot", model.T, model.K, F, model.transition, model.classes, T, K, M, Tau, G)
        else:
            self._call("Backward_Annot_restart0", model.T, model.K, model.initial, F, model.transition,
                       model.classes, model.restarts, T, K, M, Tau, G)
        self._check_written(Tau, last, model)
        return Tau, G

    def predicted_blocks(self, model: Model, F: np.ndarray, rows: int) -> Iterator[tuple[int, np.ndarray]]:
        """(start, G[start:start + rows]): the predicted weights from F, a block of steps at a time.

        The forward drivers do not return the predicted weights. G[t] depends on F[t-1]
        alone, so the backward driver run on rows start-1 .. start+rows-1 of F returns
        G[start:start + rows] with the bits of a whole backward pass, and no array of
        the size of F is needed beside it.
        """
        for start in range(0, model.T, rows):
            stop = min(start + rows, model.T)
            first = max(start - 1, 0)
            block = Model(model.variant, model.likelihoods[first:stop], model.initial, model.transition,
                          None if model.classes is None else model.classes[first:stop],
                          None if model.restarts is None else model.restarts[first:stop])
            _, G = self.backward(block, np.asfortranarray(F[first:stop]))
            yield start, G[start - first:]

    @staticmethod
    def _check_written(out: np.ndarray, probe: tuple[int, int], model: Model) -> None:
        if not _written(out, probe):
            raise MemoryError(
                f"the orvanel library refused the call (T = {model.T}, K = {model.K}, M = {model.M}): "
                "its working matrices could not be allocated"
            )
