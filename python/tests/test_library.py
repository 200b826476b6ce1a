"""Finding and loading liborvanel_ext (or the first library's name for it); installing the package with pip."""

from __future__ import annotations

import ctypes.util
import os
import shutil
import subprocess

import pytest
from direct import PACKAGE_ROOT

import orvanel
from orvanel import _library


@pytest.fixture
def nowhere(tmp_path, monkeypatch):
    """No ORVANEL_LIBRARY, an empty build tree, no pkg-config file and empty installed directories."""
    monkeypatch.delenv("ORVANEL_LIBRARY", raising=False)
    monkeypatch.delenv("ORVANEL_EXT_LIBRARY", raising=False)
    monkeypatch.delenv("PKG_CONFIG_PATH", raising=False)
    monkeypatch.setenv("PKG_CONFIG_LIBDIR", str(tmp_path / "pkgconfig"))  # instead of the system's places
    monkeypatch.setattr(_library, "BUILD_TREE", tmp_path / "build")
    monkeypatch.setattr(_library, "INSTALLED_DIRECTORIES", [tmp_path / "lib", tmp_path / "lib64"])
    monkeypatch.setattr(ctypes.util, "find_library", lambda name: None)
    return tmp_path


def ext_path(library_path: str) -> str:
    return os.path.join(os.path.dirname(library_path), _library.EXT_FILE_NAMES[0])


def test_the_error_names_every_place_looked_in(nowhere):
    with pytest.raises(orvanel.LibraryNotFoundError) as caught:
        _library.find_and_load()
    message = str(caught.value)
    places = _library.search_places()
    assert len(places) == 3
    for place in ["ORVANEL_LIBRARY is not set"] + places:
        assert place in message
    assert "cmake --build build" in message


def test_search_order_explicit_then_environment_then_build_tree(nowhere, library_path, monkeypatch):
    (nowhere / "build").mkdir()
    in_build_tree = nowhere / "build" / _library.FILE_NAMES[0]
    in_build_tree.symlink_to(library_path)
    (nowhere / "build" / _library.EXT_FILE_NAMES[0]).symlink_to(ext_path(library_path))
    assert _library.find_and_load().path == str(nowhere / "build" / _library.EXT_FILE_NAMES[0])
    monkeypatch.setenv("ORVANEL_LIBRARY", str(nowhere / "missing.so"))
    with pytest.raises(orvanel.LibraryNotFoundError, match=r"missing\.so \(ORVANEL_LIBRARY\)"):
        _library.find_and_load()
    assert _library.find_and_load(library_path).path == ext_path(library_path)  # the first library's name
    assert _library.find_and_load(ext_path(library_path)).path == ext_path(library_path)


def test_the_ext_library_lies_beside_the_first_or_is_named(nowhere, library_path, monkeypatch):
    (nowhere / "lib").mkdir()
    alone = nowhere / "lib" / _library.FILE_NAMES[0]
    alone.symlink_to(library_path)
    with pytest.raises(orvanel.LibraryNotFoundError) as caught:
        _library.find_and_load(alone)
    assert f"{nowhere / 'lib' / _library.EXT_FILE_NAMES[0]}, " in str(caught.value)
    assert "ORVANEL_EXT_LIBRARY is not set" in str(caught.value)
    monkeypatch.setenv("ORVANEL_EXT_LIBRARY", ext_path(library_path))
    assert _library.find_and_load(alone).path == ext_path(library_path)
    assert _library.find_and_load().path == ext_path(library_path)  # the older variable, where nothing else names one
    monkeypatch.setenv("ORVANEL_EXT_LIBRARY", library_path)  # the first library is not the second
    with pytest.raises(orvanel.LibraryNotFoundError, match="lacks the function orvanel_version"):
        _library.find_and_load(alone)


def test_pkg_config_names_the_installed_library(nowhere, library_path, monkeypatch):
    (nowhere / "pkgconfig").mkdir()
    (nowhere / "prefix" / "lib").mkdir(parents=True)
    (nowhere / "prefix" / "lib" / _library.FILE_NAMES[0]).symlink_to(library_path)
    (nowhere / "prefix" / "lib" / _library.EXT_FILE_NAMES[0]).symlink_to(ext_path(library_path))
    (nowhere / "pkgconfig" / "orvanel.pc").write_text(
        "prefix=${pcfiledir}/../prefix\nlibdir=${prefix}/lib\n\n"
        "Name: orvanel\nDescription: d\nVersion: 1.0.0\nLibs: -L${libdir} -lorvanel\n")
    assert _library.find_and_load().path == str(nowhere / "prefix" / "lib" / _library.EXT_FILE_NAMES[0])
    assert str(nowhere / "prefix" / "lib" / _library.EXT_FILE_NAMES[0]) in _library.search_places()


def test_the_installed_places_on_windows(monkeypatch, tmp_path):
    """The DLL's places: <prefix>\\bin of a venv and of a conda environment, CMake's default prefix."""
    monkeypatch.setattr(_library.sys, "platform", "win32")
    monkeypatch.setattr(_library.sys, "prefix", str(tmp_path / "env"))
    monkeypatch.setenv("ProgramFiles", str(tmp_path / "Program Files"))
    assert _library._installed_directories() == [tmp_path / "env" / "bin", tmp_path / "env" / "Library" / "bin",
                                                  tmp_path / "Program Files" / "orvanel" / "bin"]


@pytest.mark.parametrize("path, message", [
    ("/nonexistent/liborvanel.so",
     r"cannot load the orvanel library /nonexistent/liborvanel\.so \(the library argument\)"),
    (__file__, "cannot load the orvanel library .*test_library.py"),
    ("libm.so.6", "libm.so.6 lacks the function orvanel_version: is it the orvanel_ext library"),
])
def test_a_wrong_library_is_reported(path, message):
    with pytest.raises(orvanel.LibraryNotFoundError, match=message):
        orvanel.load_library(path)


def test_pip_installs_a_package_that_finds_the_installed_library(tmp_path, library_path):
    """The library installed by `cmake --install` into a prefix that pkg-config knows; the
    package installed by pip without reaching an index: it finds the library itself,
    decodes and runs its command line under its own name."""
    build = os.path.dirname(library_path)
    if not os.path.isfile(os.path.join(build, "cmake_install.cmake")):
        pytest.skip(f"{library_path} is not in a CMake build tree to install from")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], check=True, capture_output=True)
    source = tmp_path / "source"  # a copy, as pip builds inside the folder it is given
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "--quiet",
                    str(source)], check=True, cwd=tmp_path)
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "ORVANEL_LIBRARY")}
    env["PKG_CONFIG_PATH"] = str(prefix / "lib" / "pkgconfig")
    script = ("import orvanel; r = orvanel.smooth([[0.9, 0.2], [0.1, 0.8]], [0.5, 0.5], [[0.7, 0.3], [0.4, 0.6]]);"
              "print(orvanel.__file__); print(orvanel.load_library().path); print(repr(float(r.smoothed[0, 0])))")
    run = subprocess.run([str(python), "-c", script], env=env, cwd=tmp_path, capture_output=True, text=True,
                         check=True)
    installed_at, loaded, value = run.stdout.split()
    assert installed_at.startswith(str(venv))
    assert os.path.realpath(loaded) == os.path.realpath(prefix / "lib" / "liborvanel_ext.so")
    assert float(value) == orvanel.smooth([[0.9, 0.2], [0.1, 0.8]], [0.5, 0.5], [[0.7, 0.3], [0.4, 0.6]],
                                          library=library_path).smoothed[0, 0]
    script = venv / "bin" / "orvanel"
    version = subprocess.run([str(script), "--version"], env=env, capture_output=True, text=True, check=True)
    assert version.stdout == f"orvanel {orvanel.__version__}\n"
    help_text = subprocess.run([str(script), "--help"], env=env, capture_output=True, text=True, check=True).stdout
    assert help_text.startswith("usage: orvanel ") and "  orvanel smooth --likelihoods" in help_text
