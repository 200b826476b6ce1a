"""Finding and loading the shared library; installing the package with pip."""

from __future__ import annotations

import ctypes.util
import os
import shutil
import subprocess
import sys

import pytest
from direct import PACKAGE_ROOT

import orvanel
from orvanel import _library


@pytest.fixture
def nowhere(tmp_path, monkeypatch):
    """No ORVANEL_LIBRARY, an empty build tree and empty installed directories."""
    monkeypatch.delenv("ORVANEL_LIBRARY", raising=False)
    monkeypatch.setattr(_library, "BUILD_TREE", tmp_path / "build")
    monkeypatch.setattr(_library, "INSTALLED_DIRECTORIES", [tmp_path / "lib", tmp_path / "lib64"])
    monkeypatch.setattr(ctypes.util, "find_library", lambda name: None)
    return tmp_path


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
    assert _library.find_and_load().path == str(in_build_tree)
    monkeypatch.setenv("ORVANEL_LIBRARY", str(nowhere / "missing.so"))
    with pytest.raises(orvanel.LibraryNotFoundError, match=r"missing\.so \(ORVANEL_LIBRARY\)"):
        _library.find_and_load()
    assert _library.find_and_load(library_path).path == library_path


@pytest.mark.parametrize("path, message", [
    ("/nonexistent/liborvanel.so",
     r"cannot load the orvanel library /nonexistent/liborvanel\.so \(the library argument\)"),
    (__file__, "cannot load the orvanel library .*test_library.py"),
    ("libm.so.6", "libm.so.6 lacks the function Forward: is it the orvanel library?"),
])
def test_a_wrong_library_is_reported(path, message):
    with pytest.raises(orvanel.LibraryNotFoundError, match=message):
        orvanel.load_library(path)


def test_pip_installs_the_package(tmp_path, library_path):
    """pip builds and installs from the folder without reaching an index; the installed
    copy imports, decodes and runs its command line."""
    source = tmp_path / "source"  # a copy, as pip builds inside the folder it is given
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "--quiet",
                    str(source)], check=True, cwd=tmp_path)
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env["ORVANEL_LIBRARY"] = library_path
    script = ("import orvanel; r = orvanel.smooth([[0.9, 0.2], [0.1, 0.8]], [0.5, 0.5], [[0.7, 0.3], [0.4, 0.6]]);"
              "print(orvanel.__file__); print(repr(float(r.smoothed[0, 0])))")
    run = subprocess.run([str(python), "-c", script], env=env, cwd=tmp_path, capture_output=True, text=True,
                         check=True)
    installed_at, value = run.stdout.split()
    assert installed_at.startswith(str(venv))
    assert float(value) == orvanel.smooth([[0.9, 0.2], [0.1, 0.8]], [0.5, 0.5], [[0.7, 0.3], [0.4, 0.6]],
                                          library=library_path).smoothed[0, 0]
    help_text = subprocess.run([str(venv / "bin" / "orvanel"), "--help"], env=env, capture_output=True, text=True,
                               check=True).stdout
    assert "examples:" in help_text
