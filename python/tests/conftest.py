"""Fixtures: the shared library under test (ORVANEL_LIBRARY, else the build tree)."""

from __future__ import annotations

import os

import numpy as np
import pytest
from direct import PACKAGE_ROOT, Direct

import orvanel


@pytest.fixture(scope="session")
def library_path() -> str:
    path = os.environ.get("ORVANEL_LIBRARY") or str(PACKAGE_ROOT.parent / "build" / "liborvanel.so")
    if not os.path.isfile(path):
        pytest.fail(f"no library to test at {path}: build it, or set ORVANEL_LIBRARY")
    return os.path.abspath(path)


@pytest.fixture(scope="session")
def library(library_path: str) -> orvanel.Library:
    return orvanel.load_library(library_path)


@pytest.fixture(scope="session")
def direct(library_path: str) -> Direct:
    return Direct(library_path)


@pytest.fixture
def rng() -> np.random.Generator:
    return np.random.default_rng(20240607)


@pytest.fixture
def environment(library_path: str) -> dict:
    """The environment of a command-line run: this package and the library under test."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(PACKAGE_ROOT)] + [p for p in [env.get("PYTHONPATH")] if p])
    env["ORVANEL_LIBRARY"] = library_path
    return env
