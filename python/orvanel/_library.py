"""Finding and loading the orvanel shared libraries through ctypes.

The package computes with liborvanel_ext (:mod:`orvanel._batch`), which lies beside
liborvanel wherever the build or an install puts them: the first library is what the
``library`` argument and ORVANEL_LIBRARY name, and the second is looked for in its
directory unless ORVANEL_EXT_LIBRARY names it.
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
from typing import Optional, Union

from ._batch import Engine

__all__ = ["Library", "LibraryNotFoundError", "load_library", "search_places"]

PathLike = Union[str, "os.PathLike[str]"]

ENVIRONMENT_VARIABLE = "ORVANEL_LIBRARY"
EXT_ENVIRONMENT_VARIABLE = "ORVANEL_EXT_LIBRARY"

# python/orvanel/ in a clone of the repository: the library built beside it in build/.
_REPOSITORY = Path(__file__).resolve().parents[2]
BUILD_TREE: Optional[Path] = _REPOSITORY / "build" if (_REPOSITORY / "CMakeLists.txt").is_file() else None



def _file_names(name: str) -> tuple[str, ...]:
    if sys.platform == "win32":
        return (f"{name}.dll", f"lib{name}.dll")
    return (f"lib{name}.dylib",) if sys.platform == "darwin" else (f"lib{name}.so",)


FILE_NAMES, EXT_FILE_NAMES = _file_names("orvanel"), _file_names("orvanel_ext")


def _pkg_config_libdir(package: str) -> list[Path]:
    """The libdir of a pkg-config file of orvanel's, as PKG_CONFIG_PATH and the system set it up."""
    if shutil.which("pkg-config") is None:
        return []
    try:
        found = subprocess.run(["pkg-config", "--variable=libdir", package], capture_output=True, text=True,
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


def search_places(name: str = "orvanel") -> list[str]:
    """The files tried, in order, for library `name` (orvanel or orvanel_ext) when no
    explicit path and no environment variable is given.

    The build tree of the repository that holds this package (when it is one), the
    directory that pkg-config reports for `name`, the dynamic loader's own search
    (``ctypes.util.find_library(name)``: the ld.so cache and LD_LIBRARY_PATH, or PATH on
    Windows), then the usual installation directories.
    """
    names = _file_names(name)
    directories = ([BUILD_TREE] if BUILD_TREE is not None else []) + _pkg_config_libdir(name)
    places = [str(directory / file) for directory in directories for file in names]
    found = ctypes.util.find_library(name)
    if found:
        places.append(found)
    places += [str(directory / file) for directory in INSTALLED_DIRECTORIES for file in names]
    return list(dict.fromkeys(places))


def _ext_places(path: str) -> list[str]:
    """Where liborvanel_ext is looked for once liborvanel is at `path`: beside it, then
    (for a library found by the loader, or a split install) the places of search_places."""
    directory = os.path.dirname(path)
    beside = [os.path.join(directory, name) for name in EXT_FILE_NAMES] if directory else []
    return list(dict.fromkeys(beside + search_places("orvanel_ext")))


def _open_ext(path: str) -> Engine:
    from_environment = os.environ.get(EXT_ENVIRONMENT_VARIABLE)
    if from_environment:
        place, origin = from_environment, EXT_ENVIRONMENT_VARIABLE
    else:
        places = _ext_places(path)
        place = next((p for p in places if _exists(p)), None)
        if place is None:
            raise LibraryNotFoundError(
                f"cannot find the orvanel_ext library that goes with {path}: {EXT_ENVIRONMENT_VARIABLE} is not set, "
                "and none of " + ", ".join(places) + " exists; build it with the first library "
                "(`cmake --build build`) or set ORVANEL_EXT_LIBRARY to its path")
        origin = "beside the orvanel library" if os.path.dirname(place) == os.path.dirname(path) else "found by search"
    try:
        dll = ctypes.CDLL(place)
    except OSError as error:
        raise LibraryNotFoundError(f"cannot load the orvanel_ext library {place} ({origin}): {error}") from None
    return Engine(dll, place, lambda name: LibraryNotFoundError(
        f"{place} lacks the function {name}: is it the orvanel_ext library of this version?"))


def _open(path: str, origin: str) -> "Library":
    try:
        dll = ctypes.CDLL(path)
    except OSError as error:
        raise LibraryNotFoundError(f"cannot load the orvanel library {path} ({origin}): {error}") from None
    return Library(dll, path)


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



# The first library's drivers, whose presence tells the orvanel library from another file.
DRIVERS = ("Forward", "Backward", "Forward_Annot", "Backward_Annot", "Forward_Annot_restart0",
           "Backward_Annot_restart0")


class Library:
    """The loaded pair of libraries: liborvanel at ``path`` and, beside it, the
    liborvanel_ext that computes (``engine``, at ``engine.path``)."""

    def __init__(self, dll: ctypes.CDLL, path: str) -> None:
        for name in DRIVERS:
            if not hasattr(dll, name):
                raise LibraryNotFoundError(f"{path} lacks the function {name}: is it the orvanel library?")
        self.path = path
        self.engine = _open_ext(path)

    def __repr__(self) -> str:
        return f"Library({self.path!r}, ext={self.engine.path!r})"
