"""Finding and loading liborvanel_ext, the shared library the package computes with.

The ``library`` argument names it, else the ORVANEL_LIBRARY environment variable, else
the search of :func:`search_places`. The first library's name is still accepted where
the second's is: a path to liborvanel (orvanel.dll on Windows) stands for the
liborvanel_ext that lies beside it, wherever the build or an install puts them, or for
the one that ORVANEL_EXT_LIBRARY names (the variable of the package's first releases,
which loaded both). With nothing named, ORVANEL_EXT_LIBRARY names the library before
the search.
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

from ._native import Library
from .errors import LibraryNotFoundError

__all__ = ["LibraryNotFoundError", "find_and_load", "library_of", "load_library", "path_argument", "search_places"]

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


def search_places() -> list[str]:
    """The files tried, in order, for liborvanel_ext when no path and no environment
    variable names it.

    The build tree of the repository that holds this package (when it is one), the
    directory that pkg-config reports for orvanel_ext or orvanel (the two libraries are
    installed together), the dynamic loader's own search
    (``ctypes.util.find_library("orvanel_ext")``: the ld.so cache and LD_LIBRARY_PATH, or
    PATH on Windows), then the usual installation directories.
    """
    names = EXT_FILE_NAMES
    directories = ([BUILD_TREE] if BUILD_TREE is not None else []) + _pkg_config_libdir("orvanel_ext") \
        + _pkg_config_libdir("orvanel")
    places = [str(directory / file) for directory in directories for file in names]
    found = ctypes.util.find_library("orvanel_ext")
    if found:
        places.append(found)
    places += [str(directory / file) for directory in INSTALLED_DIRECTORIES for file in names]
    return list(dict.fromkeys(places))


def _exists(place: str) -> bool:
    # A bare name from find_library is resolved by the dynamic loader itself.
    return os.path.basename(place) == place or os.path.isfile(place)


def path_argument(path: PathLike) -> str:
    """The ``library`` argument as a path (bytes decoded), or an error naming what it is."""
    try:
        name = os.fsdecode(os.fspath(path))
    except TypeError:
        raise TypeError("library: expected a Library, a path to the orvanel shared library or None, "
                        f"got {type(path).__name__} ({path!r})") from None
    if not name:
        raise ValueError("library: expected a Library, a path to the orvanel shared library or None, got an empty "
                         "path")
    return name


def _names_the_first_library(path: str) -> bool:
    name = os.path.basename(path)
    return name in FILE_NAMES or any(name.startswith(file + ".") for file in FILE_NAMES)  # liborvanel.so.1


def _beside_the_first(path: str, origin: str) -> tuple[str, str]:
    """The liborvanel_ext that stands for the first library at `path`: the one that
    ORVANEL_EXT_LIBRARY names, else the one beside it, else the first of search_places()."""
    from_environment = os.environ.get(EXT_ENVIRONMENT_VARIABLE)
    if from_environment:
        return from_environment, f"{EXT_ENVIRONMENT_VARIABLE}, for {path}, {origin}"
    directory = os.path.dirname(path)
    beside = [os.path.join(directory, name) for name in EXT_FILE_NAMES]
    if not _exists(path):
        raise LibraryNotFoundError(f"cannot load the orvanel library {path} ({origin}): no such file (the package "
                                   "loads liborvanel_ext, and takes the first library's name for the one beside it)")
    places = list(dict.fromkeys(beside + search_places())) if directory else beside
    place = next((p for p in places if _exists(p)), None)
    if place is None:
        raise LibraryNotFoundError(
            f"cannot find the orvanel_ext library that goes with {path} ({origin}): {EXT_ENVIRONMENT_VARIABLE} is not "
            "set, and none of " + ", ".join(places) + " exists; build it with the first library "
            f"(`cmake --build build`) or set {ENVIRONMENT_VARIABLE} to its path")
    where = "beside" if os.path.dirname(place) == directory else "found by search for"
    return place, f"{where} {path}, {origin}"


def _open(place: str, origin: str) -> Library:
    if _names_the_first_library(place):
        place, origin = _beside_the_first(place, origin)
    try:
        dll = ctypes.CDLL(place)
    except OSError as error:
        raise LibraryNotFoundError(f"cannot load the orvanel library {place} ({origin}): {error}") from None
    return Library(dll, place)


def find_and_load(path: Optional[PathLike] = None) -> Library:
    """Loads liborvanel_ext from `path`, else ORVANEL_LIBRARY, else ORVANEL_EXT_LIBRARY,
    else the first of search_places(); a path to the first library stands for the
    liborvanel_ext beside it."""
    if path is not None:
        return _open(path_argument(path), "the library argument")
    for variable in (ENVIRONMENT_VARIABLE, EXT_ENVIRONMENT_VARIABLE):
        from_environment = os.environ.get(variable)
        if from_environment:
            return _open(from_environment, variable)
    places = search_places()
    for place in places:
        if _exists(place):
            return _open(place, "found by search")
    raise LibraryNotFoundError(
        f"cannot find the orvanel shared library: {ENVIRONMENT_VARIABLE} is not set, and none of "
        + ", ".join(places)
        + " exists (the loader's search found none either); build and install it "
        "(`cmake -S . -B build && cmake --build build && cmake --install build`: pkg-config then finds it) "
        f"or set {ENVIRONMENT_VARIABLE} to the path of liborvanel_ext"
    )


_loaded: dict[str, Library] = {}
_default: list[Library] = []
_lock = threading.Lock()


def load_library(path: Optional[PathLike] = None) -> Library:
    """Loads liborvanel_ext once per path and returns it.

    Without a path the library is looked for in the ``ORVANEL_LIBRARY`` environment
    variable, then in the places of :func:`search_places`; the first one found is kept
    for the rest of the process. A path to liborvanel, the first library, stands for the
    liborvanel_ext beside it. The error names every place looked in.

    >>> library = load_library()
    >>> library.path.endswith(EXT_FILE_NAMES)
    True
    """
    with _lock:
        if path is None:
            if not _default:
                _default.append(find_and_load())
            return _default[0]
        key = path_argument(path)
        if key not in _loaded:
            _loaded[key] = find_and_load(key)
        return _loaded[key]


def library_of(library: "Library | PathLike | None") -> Library:
    """The Library that a ``library`` argument names: itself, or the one loaded from its path (or found)."""
    return library if isinstance(library, Library) else load_library(library)
