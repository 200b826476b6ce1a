"""The ctypes structures against orvanel_ext.h as the C compiler lays it out, and the
refusal of a library whose structures are another version's."""

from __future__ import annotations

import ctypes
import subprocess
from pathlib import Path

import pytest

import orvanel
from orvanel import _native

STRUCTURES = {"orvanel_model": _native._OrvanelModel, "orvanel_sequence": _native._OrvanelSequence,
              "orvanel_options": _native._OrvanelOptions, "orvanel_location": _native._OrvanelLocation,
              "orvanel_path": _native._OrvanelPath, "orvanel_counts": _native._OrvanelCounts,
              "orvanel_emission": _native._OrvanelEmission, "orvanel_observed": _native._OrvanelObserved,
              "orvanel_statistics": _native._OrvanelStatistics, "orvanel_report": _native._OrvanelReport}


def test_every_structure_has_the_c_layout(library_path):
    """Every struct's size and every field's offset and size, by name and in order, as
    the build's orvanel_ext_layout prints them from the header."""
    program = Path(library_path).parent / "tests" / "ext" / "orvanel_ext_layout"
    if not program.is_file():
        pytest.fail(f"no {program}: build the target orvanel_ext_layout beside the library")
    printed = subprocess.run([str(program)], capture_output=True, text=True, check=True).stdout.split("\n")
    c_layout = {line.split()[0]: line.split()[1:] for line in printed if line}
    python_layout = {}
    for name, structure in STRUCTURES.items():
        python_layout[name] = [str(ctypes.sizeof(structure))]
        for field, _ in structure._fields_:
            described = getattr(structure, field)
            python_layout[f"{name}.{field}"] = [str(described.offset), str(described.size)]
    assert list(python_layout.items()) == list(c_layout.items())


class _OtherVersion:
    """A library whose every function exists, and whose orvanel_version() is `version`."""

    def __init__(self, version: int) -> None:
        for name in _native._PROTOTYPES:
            setattr(self, name, lambda *arguments: version)


@pytest.mark.parametrize("version", [10000, 30000, 0])
def test_a_library_of_another_major_version_is_refused(version):
    with pytest.raises(orvanel.LibraryNotFoundError, match=rf"liborvanel_ext\.so is the orvanel_ext library "
                                                           rf"{version // 10000}\.0, whose structures"):
        _native.Library(_OtherVersion(version), "liborvanel_ext.so")
    assert _native.Library(_OtherVersion(20003), "liborvanel_ext.so").path == "liborvanel_ext.so"
