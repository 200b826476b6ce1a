"""The command line end to end, as a user runs it: `python3 -m orvanel ...`."""

from __future__ import annotations

import struct
import subprocess
import sys

import numpy as np
import pytest
from direct import assert_same_bits, random_model

import orvanel
from orvanel.plot import FIGURE_SIZE


def run(environment, *arguments, cwd=None):
    return subprocess.run([sys.executable, "-m", "orvanel", *map(str, arguments)], env=environment, cwd=cwd,
                          capture_output=True, text=True)


def png_size(path) -> tuple[int, int]:
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def assert_png(path) -> None:
    from matplotlib.image import imread

    assert png_size(path) == FIGURE_SIZE
    assert imread(path).shape[:2] == (FIGURE_SIZE[1], FIGURE_SIZE[0])  # the whole image decodes


def assert_outputs_equal(out, result) -> None:
    for name in ("filtered", "predicted", "smoothed"):
        written = np.loadtxt(out / f"{name}.csv", delimiter=",", ndmin=2)
        assert_same_bits(written, getattr(result, name))


def test_smooth_from_csv(environment, library, rng, tmp_path):
    model = random_model(rng, "restarting", 50, 3)
    for name, value in model.items():
        np.savetxt(tmp_path / f"{name}.csv", value, delimiter=",", fmt="%.17g")
    completed = run(environment, "smooth", *(f"--{name}={tmp_path / name}.csv" for name in model),
                    "--out", tmp_path / "out", "--plot", tmp_path / "out" / "posteriors.png")
    assert completed.returncode == 0, completed.stderr
    result = orvanel.smooth(**model, library=library)
    assert f"log-likelihood: {result.log_likelihood!r}\n" in completed.stdout
    assert_outputs_equal(tmp_path / "out", result)
    assert_png(tmp_path / "out" / "posteriors.png")


def test_smooth_from_npy(environment, library, rng, tmp_path):
    """A homogeneous chain with K = 1 in one-column CSV and .npy files, then an annotated
    chain whose transition is an M × K × K stack."""
    model = random_model(rng, "homogeneous", 9, 1)
    np.save(tmp_path / "E.npy", model["likelihoods"])
    np.savetxt(tmp_path / "initial.csv", model["initial"], delimiter=",", fmt="%.17g")
    np.save(tmp_path / "A.npy", model["transition"])
    completed = run(environment, "smooth", "--likelihoods", "E.npy", "--initial", "initial.csv",
                    "--transition", "A.npy", cwd=tmp_path)
    assert completed.returncode == 0, completed.stderr
    assert_outputs_equal(tmp_path, orvanel.smooth(**model, library=library))

    model = random_model(rng, "annotated", 40, 3)
    stack = model["transition"].reshape(3, 2, 3).transpose(1, 0, 2)
    for name, value in dict(model, transition=stack).items():
        np.save(tmp_path / f"{name}.npy", value)
    completed = run(environment, "smooth", *(f"--{name}={tmp_path / name}.npy" for name in model),
                    "--out", tmp_path / "stack")
    assert completed.returncode == 0, completed.stderr
    assert_outputs_equal(tmp_path / "stack", orvanel.smooth(**model, library=library))


BAD_FILES = [  # id, file name, contents, what the one line says
    ("not numbers", "E.csv", "0.5,0.5\n0.5,abc\n", "likelihoods: cannot read {}: could not convert string 'abc'"),
    ("ragged rows", "E.csv", "0.5,0.5\n0.5\n", "likelihoods: cannot read {}: the number of columns changed"),
    ("empty", "E.csv", "", "likelihoods: {} holds no numbers"),
    ("truncated npy", "E.npy", b"\x93NUMPY\x01\x00v\x00{'descr': '<f8', 'fortr", "likelihoods: cannot read {}:"),
    ("pickled npy", "E.npy", None,
     "likelihoods: cannot read {}: it holds Python objects (pickled data), which are never loaded"),
    ("missing", "absent.csv", None, "likelihoods: cannot read {}:"),
    ("negative weight", "E.csv", "0.5,0.5\n0.5,-1\n",
     "likelihoods: expected finite, non-negative weights, got -1.0 at index (1, 1)"),
]


@pytest.mark.parametrize("name, contents, message", [c[1:] for c in BAD_FILES], ids=[c[0] for c in BAD_FILES])
def test_bad_input_gives_one_line_and_status_2(environment, tmp_path, name, contents, message):
    path = tmp_path / name
    if isinstance(contents, str):
        path.write_text(contents)
    elif isinstance(contents, bytes):
        path.write_bytes(contents)
    elif name.endswith(".npy"):
        np.save(path, np.array([{"a": 1}], dtype=object), allow_pickle=True)
    (tmp_path / "initial.csv").write_text("0.5,0.5\n")
    (tmp_path / "A.csv").write_text("0.7,0.3\n0.4,0.6\n")
    completed = run(environment, "smooth", "--likelihoods", path, "--initial", tmp_path / "initial.csv",
                    "--transition", tmp_path / "A.csv", "--out", tmp_path)
    assert completed.returncode == 2
    assert completed.stdout == ""
    assert completed.stderr.count("\n") == 1 and "Traceback" not in completed.stderr
    assert completed.stderr.startswith("python3 -m orvanel smooth: error: " + message.format(path))
    assert not (tmp_path / "smoothed.csv").exists()


def test_a_class_outside_the_range_and_a_zero_normaliser_give_status_2(environment, tmp_path):
    (tmp_path / "E.csv").write_text("0.9,0.2\n0,0\n0.5,0.5\n")
    (tmp_path / "I.csv").write_text("0.5,0.9\n0.5,0.1\n")
    (tmp_path / "A.csv").write_text("0.7,0.3,0.1,0.9\n0.4,0.6,0.2,0.8\n")
    (tmp_path / "a.csv").write_text("2\n1\n3\n")
    common = ["smooth", "--likelihoods", "E.csv", "--initial", "I.csv", "--transition", "A.csv", "--classes", "a.csv"]
    completed = run(environment, *common, cwd=tmp_path)
    assert (completed.returncode, completed.stderr) == (
        2, "python3 -m orvanel smooth: error: classes: expected classes within 1..2 (initial has M = 2 classes), "
           "got 3 at step 2\n")
    (tmp_path / "a.csv").write_text("2\n1\n2\n")
    completed = run(environment, *common, cwd=tmp_path)
    assert completed.returncode == 2
    assert completed.stderr.startswith("python3 -m orvanel smooth: error: "
                                       "no state can explain the observation of step 1")


def test_demo_prints_the_table_and_draws_the_posteriors(environment, tmp_path):
    completed = run(environment, "demo", "--plot", tmp_path / "posteriors.png")
    assert completed.returncode == 0, completed.stderr
    rows = [line.split() for line in completed.stdout.splitlines()]
    table = [row for row in rows if row[:1] in (["homogeneous"], ["annotated"])]
    assert [row[:-4] for row in table] == [["homogeneous"], ["annotated"], ["annotated", "with", "restarts"]]
    log_likelihoods = [float(row[-4]) for row in table]
    assert log_likelihoods[2] > log_likelihoods[0]  # the true model explains its own data best
    assert_png(tmp_path / "posteriors.png")


def test_help_shows_examples(environment):
    for arguments in (["--help"], ["smooth", "--help"], ["demo", "--help"]):
        completed = run(environment, *arguments)
        assert completed.returncode == 0
        assert "examples:" in completed.stdout and "python3 -m orvanel smooth --likelihoods" in completed.stdout
