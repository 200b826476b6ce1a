"""The command line end to end, as a user runs it: `python3 -m orvanel ...`."""

from __future__ import annotations

import gzip
import io
import os
import stat
import struct
import subprocess
import sys
import time

import numpy as np
import pytest
from direct import assert_same_bits, random_model

import orvanel
from orvanel.plot import FIGURE_SIZE


def run(environment, *arguments, cwd=None, stdin=None, shell=None):
    """The command line run with `arguments`; `shell` a script of sh that runs it as "$@"
    (with its standard streams redirected, say)."""
    command = [sys.executable, "-m", "orvanel", *map(str, arguments)]
    if shell is not None:
        command = ["sh", "-c", shell, "sh", *command]
    return subprocess.run(command, env=environment, cwd=cwd, input=stdin, capture_output=True,
                          text=not isinstance(stdin, bytes))


def npy_bytes(array) -> bytes:
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


def npz_bytes(array) -> bytes:
    buffer = io.BytesIO()
    np.savez(buffer, likelihoods=array)
    return buffer.getvalue()


def npy_with_header(shape, data: bytes) -> bytes:
    """A .npy file whose header claims `shape` of float64, followed by `data`."""
    buffer = io.BytesIO()
    np.lib.format.write_array_header_1_0(buffer, {"descr": "<f8", "fortran_order": False, "shape": shape})
    return buffer.getvalue() + data


def write_model(folder, model: dict, suffix=".csv") -> list[str]:
    """The model's arrays as files in `folder`; the options that name them."""
    options = []
    for name, value in model.items():
        path = folder / f"{name}{suffix}"
        if suffix == ".npy":
            np.save(path, value)
        else:
            np.savetxt(path, value, delimiter=",", fmt="%.17g")
        options.append(f"--{name}={path}")
    return options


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
    ("empty npy", "E.npy", b"", "likelihoods: cannot read {}: it is empty\n"),
    ("truncated npy", "E.npy", b"\x93NUMPY\x01\x00v\x00{'descr': '<f8', 'fortr", "likelihoods: cannot read {}:"),
    ("pickled npy", "E.npy", None,
     "likelihoods: cannot read {}: it holds Python objects (pickled data), which are never loaded"),
    ("missing", "absent.csv", None, "likelihoods: cannot read {}: No such file or directory"),
    ("npz under a .npy name", "E.npy", npz_bytes(np.ones((2, 2))), "likelihoods: cannot read {}: it is a zip archive"),
    ("gzipped npy", "E.npy", gzip.compress(npy_bytes(np.ones((2, 2)))),
     "likelihoods: cannot read {}: it is compressed with gzip"),
    ("text under a .npy name", "E.npy", "0.5,0.5\n", "likelihoods: cannot read {}: it does not start as a .npy"),
    ("npy of strings", "E.npy", npy_bytes(np.array([["a", "b"]])),
     "likelihoods: cannot read {}: it holds values of dtype <U1, not real numbers"),
    ("huge header shape", "E.npy", npy_with_header((2**40, 4), bytes(16)),
     "likelihoods: cannot read {}: its header claims shape (1099511627776, 4), 32.0 TiB of data, but only 16 bytes "
     "follow"),
    ("negative length in the header", "E.npy", npy_with_header((-1, 2), np.full((200, 3), 0.5).tobytes()),
     "likelihoods: cannot read {}: its .npy header is damaged (shape (-1, 2) has a negative length)"),
    ("more data than the header claims", "E.npy", npy_with_header((100, 3), np.full((200, 3), 0.5).tobytes()),
     "likelihoods: cannot read {}: its header claims shape (100, 3), 2.3 KiB of data, but 4.7 KiB follow: the "
     "file is damaged\n"),
    ("an empty shape beyond any array", "E.npy", npy_with_header((2**64, 0), b""),
     "likelihoods: cannot read {}: its .npy header is damaged (shape (18446744073709551616, 0) is beyond any array"),
    ("a few bytes more than the header claims", "E.npy", npy_with_header((3, 2), bytes(50)),
     "likelihoods: cannot read {}: its header claims shape (3, 2), 48 bytes of data, but 50 bytes follow"),
    ("not UTF-8", "E.csv", b"\xff\xfe\x00\x81,\x00", "likelihoods: cannot read {}: it is not UTF-8 text"),
    ("a header and no rows", "E.csv", "sunny,rainy\n", "likelihoods: {} holds no numbers"),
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
    (tmp_path / "I.csv").write_text("0.5,0.5\n0.9,0.1\n")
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
    assert completed.stderr.endswith("; pass --on-zero nan to write them anyway\n")
    completed = run(environment, *common, "--on-zero", "nan", cwd=tmp_path)
    assert completed.returncode == 0, completed.stderr
    assert "log-likelihood: nan" in completed.stdout  # the library's sum over every step, NaN after the zero
    assert np.isnan(np.loadtxt(tmp_path / "smoothed.csv", delimiter=",")[1:]).all()


@pytest.mark.parametrize("form", ["csv with a byte-order mark and a header", "npy"])
def test_standard_input_to_standard_output(environment, library, rng, tmp_path, form):
    model = random_model(rng, "annotated", 30, 3)
    options = write_model(tmp_path, {name: model[name] for name in ("initial", "transition", "classes")})
    E = model["likelihoods"]
    if form == "npy":
        stdin = npy_bytes(E)
    else:
        text = io.StringIO()
        np.savetxt(text, E, delimiter=",", fmt="%.17g", header="low,middle,high", comments="")
        stdin = "\ufeff" + text.getvalue()
    completed = run(environment, "smooth", "--likelihoods", "-", *options, "--out", "-", stdin=stdin)
    stdout, stderr = (x.decode() if isinstance(x, bytes) else x for x in (completed.stdout, completed.stderr))
    assert completed.returncode == 0, stderr
    result = orvanel.smooth(**model, library=library)
    assert stderr == f"log-likelihood: {result.log_likelihood!r}\n"
    header, *rows = stdout.splitlines()
    assert header == ",".join(f"{name}_{k}" for name in ("filtered", "predicted", "smoothed") for k in range(3))
    table = np.loadtxt(rows, delimiter=",", ndmin=2)
    assert_same_bits(table, np.hstack([result.filtered, result.predicted, result.smoothed]))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["classes.csv", "initial.csv", "transition.csv"]


STREAMS = [  # id, command ({0} the run's folder), sh script running it, what stderr says, outputs kept
    ("standard input closed", "smooth --likelihoods - --out {0}/out", 'exec "$@" <&-',
     "--likelihoods: cannot read standard input: it is closed\n", False),
    ("the table to a closed standard output", "smooth --likelihoods {0}/likelihoods.csv --out -", 'exec "$@" >&-',
     "cannot write standard output: it is closed (send it to /dev/null to drop what is printed)\n", False),
    ("the path to a closed standard output", "viterbi --model {0}/model.npz --observations {0}/counts.csv --out -",
     'exec "$@" >&-', "cannot write standard output: it is closed (send it to /dev/null to drop what is printed)\n",
     False),
    ("the report to a full device", "smooth --likelihoods {0}/likelihoods.csv --out {0}/out", 'exec "$@" >/dev/full',
     "cannot write standard output: No space left on device ({0}/out/filtered.csv, {0}/out/predicted.csv, "
     "{0}/out/smoothed.csv: written and kept)\n", True),
    ("the table to a full device", "smooth --likelihoods {0}/likelihoods.csv --out -", 'exec "$@" >/dev/full',
     "log-likelihood: ", False),  # then the error, after the log-likelihood
    ("an error with standard error closed", "smooth --likelihoods {0}/absent.csv --out {0}/out", 'exec "$@" 2>&-',
     "", False),
    ("an error to a full device", "smooth --likelihoods {0}/absent.csv --out {0}/out", 'exec "$@" 2>/dev/full', "",
     False),
]


@pytest.mark.parametrize("command, shell, message, kept", [c[1:] for c in STREAMS], ids=[c[0] for c in STREAMS])
def test_closed_or_full_standard_streams_give_one_line_and_status_2(environment, library, rng, tmp_path, command,
                                                                     shell, message, kept):
    model = dict(likelihoods=rng.random((20, 2)), initial=[0.5, 0.5], transition=[[0.7, 0.3], [0.4, 0.6]])
    options = write_model(tmp_path, model)
    orvanel.Model(model["initial"], model["transition"], orvanel.Poisson([1.0, 6.0])).save(tmp_path / "model.npz")
    np.savetxt(tmp_path / "counts.csv", rng.poisson(3.0, size=20), fmt="%d")
    command = command.format(tmp_path).split()
    if command[0] == "smooth":
        command += options[1:]  # the initial weights and the transition
    completed = run(environment, *command, shell=shell)
    assert completed.returncode == 2
    assert completed.stdout == "" and "Traceback" not in completed.stderr
    prefix = f"python3 -m orvanel {command[0]}: error: "
    if message.startswith("log-likelihood: "):
        report, error = completed.stderr.splitlines()
        assert report.startswith(message)
        assert error == prefix + "cannot write standard output: No space left on device"
    else:
        assert completed.stderr == (prefix + message.format(tmp_path) if message else "")
    if kept:
        assert_outputs_equal(tmp_path / "out", orvanel.smooth(**model, library=library))
    else:
        assert not (tmp_path / "out").exists()


def model_bytes() -> bytes:
    buffer = io.BytesIO()
    orvanel.Model([0.5, 0.5], [[0.7, 0.3], [0.4, 0.6]], orvanel.Poisson([1.0, 6.0])).save(buffer)
    return buffer.getvalue()


def damaged(data: bytes) -> bytes:
    """`data` with a byte of every member's compressed or stored contents changed."""
    middle = len(data) // 3
    return data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:]


MODEL_FILES = [  # id, the model file's name, its contents (None: not made), what the line says after the option
    ("truncated", "start.npz", model_bytes()[:300], None),
    ("damaged", "start.npz", damaged(model_bytes()), None),
    ("an array", "E.npy", npy_bytes(np.ones((3, 2))), None),
    ("a table", "E.csv", b"0.5,0.5\n0.5,0.5\n", None),
    ("empty", "start.npz", b"", None),
    ("a directory", "folder", None, "cannot read {}: Is a directory"),
    ("missing", "absent.npz", None, "cannot read {}: No such file or directory"),
    ("standard input", "-", None, "a model is read from its file, not from standard input"),
]


@pytest.mark.parametrize("command", ["viterbi --model", "fit --states 2 --start"])
@pytest.mark.parametrize("name, contents, message", [c[1:] for c in MODEL_FILES], ids=[c[0] for c in MODEL_FILES])
def test_a_bad_model_file_gives_one_line_naming_it(environment, tmp_path, command, name, contents, message):
    path = tmp_path / name if name != "-" else name
    if contents is not None:
        path.write_bytes(contents)
    elif name == "folder":
        path.mkdir()
    np.savetxt(tmp_path / "counts.csv", np.arange(10) % 4, fmt="%d")
    *words, option = command.split()
    completed = run(environment, *words, option, path, "--observations", tmp_path / "counts.csv", cwd=tmp_path)
    assert (completed.returncode, completed.stdout) == (2, "")
    prefix = f"python3 -m orvanel {words[0]}: error: {option}: "
    assert completed.stderr.startswith(prefix) and completed.stderr.count("\n") == 1
    assert completed.stderr == prefix + message.format(path) + "\n" if message else str(path) in completed.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted({"counts.csv", name} - {"-", "absent.npz"})


def test_a_fit_with_standard_error_closed_draws_no_progress_bar(environment, tmp_path):
    np.savetxt(tmp_path / "x.csv", np.arange(40) % 5, fmt="%d")
    completed = run(environment, "fit", "--observations", tmp_path / "x.csv", "--states", 2, "--emission", "poisson",
                    "--seed", 1, "--progress", cwd=tmp_path, shell='exec "$@" 2>&-')
    assert completed.returncode == 0
    assert completed.stdout.endswith("wrote model.npz, trace.csv\n")


def test_a_reader_that_stops_early_ends_the_run_quietly(environment, tmp_path):
    """`... --out - | head -1`: the closed pipe ends the run with SIGPIPE's status and no message."""
    options = write_model(tmp_path, dict(initial=[0.5, 0.5], transition=[[0.7, 0.3], [0.4, 0.6]]))
    process = subprocess.Popen([sys.executable, "-m", "orvanel", "smooth", "--likelihoods", "-", *options,
                                "--out", "-"], env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    process.stdin.write(npy_bytes(np.full((200_000, 2), 0.5)))
    process.stdin.close()
    assert process.stdout.readline().startswith(b"filtered_0,")
    process.stdout.close()
    stderr = process.stderr.read().decode()
    assert process.wait(timeout=60) == 141
    assert stderr.startswith("log-likelihood: ") and stderr.count("\n") == 1


def test_a_terminated_run_leaves_no_part_written_file(environment, tmp_path):
    """SIGTERM while the outputs are written: the run ends as an interrupted one does, removing them."""
    options = write_model(tmp_path, dict(initial=[0.5, 0.5], transition=[[0.7, 0.3], [0.4, 0.6]]))
    out = tmp_path / "out"
    process = subprocess.Popen([sys.executable, "-m", "orvanel", "smooth", "--likelihoods", "-", *options,
                                "--out", out], env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    process.stdin.write(npy_bytes(np.full((1_000_000, 2), 0.5)))
    process.stdin.close()
    while process.poll() is None and not (out.is_dir() and any(out.iterdir())):
        time.sleep(0.005)
    process.terminate()
    assert process.wait(timeout=60) == 143
    assert process.stderr.read() == b"python3 -m orvanel smooth: terminated\n"
    assert list(out.iterdir()) == []


def test_existing_outputs_are_kept_unless_forced(environment, rng, tmp_path):
    options = write_model(tmp_path, random_model(rng, "homogeneous", 20, 2))
    out = tmp_path / "out"
    assert run(environment, "smooth", *options, "--out", out).returncode == 0
    first = {path.name: path.read_bytes() for path in out.iterdir()}
    assert sorted(first) == ["filtered.csv", "predicted.csv", "smoothed.csv"]
    (tmp_path / "likelihoods.csv").write_text("0.5,0.5\n")
    completed = run(environment, "smooth", *options, "--out", out)
    assert (completed.returncode, completed.stderr) == (
        2, f"python3 -m orvanel smooth: error: filtered: {out / 'filtered.csv'} exists: pass --force to replace it\n")
    assert {path.name: path.read_bytes() for path in out.iterdir()} == first
    completed = run(environment, "smooth", *options, "--out", out, "--force")
    assert completed.returncode == 0, completed.stderr
    assert np.loadtxt(out / "smoothed.csv", delimiter=",").shape == (2,)  # the one step of the new input


def blocked_on_a_lock(pid: int) -> bool:
    """Whether process `pid` waits for a file lock (Linux lists waiters in /proc/locks after '->')."""
    with open("/proc/locks") as locks:
        return any("->" in line and f" {pid} " in line for line in locks)


def test_two_runs_writing_one_folder_publish_whole_sets(environment, library, rng, tmp_path, monkeypatch, capsys):
    """A run publishing its files while another does: without --force the later one fails
    and changes nothing; with --force the one set replaces the other whole. The second run
    comes in between the first one's files, where a run without a lock on them would mix."""
    from orvanel import cli

    first = random_model(rng, "homogeneous", 20, 2)
    second = dict(first, likelihoods=rng.random((30, 2)))
    options = write_model(tmp_path, first)
    np.save(tmp_path / "second.npy", second["likelihoods"])
    out = tmp_path / "out"
    arguments = ["smooth", *options, "--out", str(out), "--library", library.path]

    def in_between(name: str, hook):
        """`name` of module os or numpy calls `hook` once, at its first call by the first run."""
        module = np if name == "savetxt" else os
        original = getattr(module, name)

        def call(*args, **kwargs):
            monkeypatch.setattr(module, name, original)
            result = original(*args, **kwargs)
            hook()
            return result
        monkeypatch.setattr(module, name, call)

    def second_run(*force):
        return subprocess.Popen([sys.executable, "-m", "orvanel", "smooth", "--likelihoods", tmp_path / "second.npy",
                                 *options[1:], "--out", out, *force], env=environment, stderr=subprocess.PIPE)

    # Without --force: the second run publishes while the first writes; the first then refuses.
    in_between("savetxt", lambda: second_run().wait(timeout=60))
    assert cli.main(arguments) == 2
    assert capsys.readouterr().err == (f"orvanel smooth: error: filtered: {out / 'filtered.csv'} exists: pass "
                                       "--force to replace it\n")
    assert_outputs_equal(out, orvanel.smooth(**second, library=library))

    # With --force: the second run comes while the first renames its files; it waits and then replaces them all.
    racing = []

    def start_and_wait_a_little() -> None:
        racing.append(second_run("--force"))
        deadline = time.monotonic() + 30
        while racing[0].poll() is None and not blocked_on_a_lock(racing[0].pid) and time.monotonic() < deadline:
            time.sleep(0.01)
    in_between("replace", start_and_wait_a_little)
    assert cli.main(arguments + ["--force"]) == 0
    assert racing[0].wait(timeout=60) == 0
    assert racing[0].stderr.read().decode() == (f"python3 -m orvanel smooth: waiting for another run writing into "
                                               f"{out}\n")
    assert_outputs_equal(out, orvanel.smooth(**second, library=library))
    assert sorted(path.name for path in out.iterdir()) == ["filtered.csv", "predicted.csv", "smoothed.csv"]


def test_outputs_have_the_permissions_of_any_new_file(environment, rng, tmp_path):
    options = write_model(tmp_path, random_model(rng, "homogeneous", 5, 2))
    completed = run(environment, "smooth", *options, "--out", tmp_path / "out", shell='umask 027 && exec "$@"')
    assert completed.returncode == 0, completed.stderr
    assert {path.name: stat.S_IMODE(path.stat().st_mode) for path in (tmp_path / "out").iterdir()} == {
        "filtered.csv": 0o640, "predicted.csv": 0o640, "smoothed.csv": 0o640}


CLASHES = [  # id, extra options (the run's folder as {}), what the one line says
    ("plot over an output", ["--plot", "{}/out/filtered.csv"],
     "--plot: {}/out/filtered.csv is also the filtered output: name another file"),
    ("plot over an input", ["--plot", "{}/initial.csv"],
     "--plot: {}/initial.csv is also the input of --initial: name another file"),
    ("output over an input", ["--out", "{}", "--force"],
     "filtered: {}/filtered.csv is also the input of --likelihoods: name another file"),
    ("two readers of standard input", ["--initial", "-", "--transition", "-"],
     "--initial and --transition: only one argument can read standard input"),
    ("an output that is a folder", ["--plot", "{}/out"], "--plot: {}/out is a directory"),
    ("an output that is another's folder", ["--out", "{}/new", "--plot", "{}/new", "--force"],
     "--plot: {}/new is the folder of the filtered output: name another file"),
    ("a pipe, which renaming would replace", ["--plot", "{}/pipe", "--force"],
     "--plot: {}/pipe is not a regular file: name a file"),
    ("a name too long", ["--plot", "{}/" + "x" * 300], "--plot: cannot write {}/" + "x" * 300 + ": File name too long"),
]


@pytest.mark.parametrize("options, message", [c[1:] for c in CLASHES], ids=[c[0] for c in CLASHES])
def test_outputs_that_name_inputs_or_outputs_are_refused(environment, rng, tmp_path, options, message):
    files = write_model(tmp_path, random_model(rng, "homogeneous", 5, 2))
    (tmp_path / "filtered.csv").write_bytes((tmp_path / "likelihoods.csv").read_bytes())
    (tmp_path / "out").mkdir()
    os.mkfifo(tmp_path / "pipe")  # as a device would be, but none of the machine's
    before = {path: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()}
    files[0] = f"--likelihoods={tmp_path / 'filtered.csv'}"
    completed = run(environment, "smooth", *files, "--out", tmp_path / "out",
                    *(option.format(tmp_path) for option in options))
    assert (completed.returncode, completed.stderr) == (
        2, f"python3 -m orvanel smooth: error: {message.format(tmp_path)}\n")
    assert {path: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()} == before
    assert list((tmp_path / "out").iterdir()) == []


OTHER_COMMANDS = [  # id, command line ({0} the run's folder of start.npz, x.csv, a.csv and a pipe), the line
    ("demo drawing into a folder", "demo --plot {0}", "demo: error: --plot: {0} is a directory"),
    ("demo drawing into a pipe", "demo --plot {0}/pipe",
     "demo: error: --plot: {0}/pipe is not a regular file: name a file"),
    ("fit from a start of another family", "fit --states 2 --observations {0}/x.csv --start {0}/start.npz --emission "
     "gaussian --model {0}/m.npz --trace {0}/t.csv",
     "fit: error: --emission: the model of --start has poisson emissions, not gaussian: leave --emission out"),
    ("fit with classes of 0", "fit --states 2 --observations {0}/x.csv --classes {0}/a.csv --emission poisson "
     "--model {0}/m.npz --trace {0}/t.csv", "fit: error: classes: expected classes within 1..1, got 0 at step 15"),
    ("fit writing its model to standard output", "fit --states 2 --observations {0}/x.csv --emission poisson "
     "--model - --trace {0}/t.csv", "fit: error: --model: this output is not written to standard output ('-'): name "
     "a file"),
    ("fit with classes for one of two sequences", "fit --states 2 --observations {0}/x.csv {0}/x.csv --classes "
     "{0}/a.csv --emission poisson --model {0}/m.npz --trace {0}/t.csv",
     "fit: error: --classes: expected a file per sequence, 2 as --observations has, got 1"),
    ("fit with no threads", "fit --states 2 --observations {0}/x.csv --workers 0",
     "fit: error: workers: expected a positive integer or None, got 0"),
    ("viterbi with classes of 0", "viterbi --model {0}/start.npz --observations {0}/x.csv --classes {0}/a.csv "
     "--out {0}/path.csv", "viterbi: error: classes: expected classes within 1..1, got 0 at step 15"),
]


@pytest.mark.parametrize("command, message", [c[1:] for c in OTHER_COMMANDS], ids=[c[0] for c in OTHER_COMMANDS])
def test_demo_fit_and_viterbi_refuse_in_one_line(environment, tmp_path, command, message):
    orvanel.Model([0.5, 0.5], [[0.9, 0.1], [0.2, 0.8]], orvanel.Poisson([1.0, 6.0])).save(tmp_path / "start.npz")
    np.savetxt(tmp_path / "x.csv", np.arange(30) % 5, fmt="%d")
    np.savetxt(tmp_path / "a.csv", np.repeat([1, 0], 15), fmt="%d")  # not the whole array in the message
    os.mkfifo(tmp_path / "pipe")
    completed = run(environment, *command.format(tmp_path).split())
    assert (completed.returncode, completed.stdout) == (2, "")
    assert completed.stderr == f"python3 -m orvanel {message.format(tmp_path)}\n"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["a.csv", "pipe", "start.npz", "x.csv"]


def test_an_output_that_is_a_link_is_written_where_it_points(environment, library, rng, tmp_path):
    model = random_model(rng, "homogeneous", 5, 2)
    options = write_model(tmp_path, model)
    (tmp_path / "kept").mkdir()
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "smoothed.csv").symlink_to(tmp_path / "kept" / "smoothed.csv")  # dangling until written
    completed = run(environment, "smooth", *options, "--out", tmp_path / "out", "--force")
    assert completed.returncode == 0, completed.stderr
    assert (tmp_path / "out" / "smoothed.csv").is_symlink()
    assert_outputs_equal(tmp_path / "out", orvanel.smooth(**model, library=library))
    assert sorted(path.name for path in (tmp_path / "kept").iterdir()) == ["smoothed.csv"]


def test_an_empty_file_name_is_refused(environment, tmp_path):
    for option in ("--out", "--plot", "--likelihoods"):
        arguments = {"--likelihoods": "E.csv", "--initial": "I.csv", "--transition": "A.csv", option: ""}
        completed = run(environment, "smooth", *(x for pair in arguments.items() for x in pair), cwd=tmp_path)
        assert completed.returncode == 2
        assert completed.stderr.endswith(f"error: argument {option}: expected a file name, got an empty one\n")
        assert list(tmp_path.iterdir()) == []


def test_a_failed_write_leaves_the_previous_outputs_whole(environment, rng, tmp_path):
    """The picture cannot be written (its folder is a file): no output changes, no part is left."""
    options = write_model(tmp_path, random_model(rng, "homogeneous", 20, 2))
    out = tmp_path / "out"
    out.mkdir()
    for name in ("filtered", "predicted", "smoothed"):
        (out / f"{name}.csv").write_text(f"the previous {name}\n")
    (tmp_path / "blocker").write_text("")
    completed = run(environment, "smooth", *options, "--out", out, "--plot", tmp_path / "blocker" / "p.png",
                    "--force")
    assert completed.returncode == 2
    assert completed.stderr.startswith("python3 -m orvanel smooth: error: ") and completed.stderr.count("\n") == 1
    assert sorted((path.name, path.read_text()) for path in out.iterdir()) == [
        (f"{name}.csv", f"the previous {name}\n") for name in ("filtered", "predicted", "smoothed")]


def test_demo_prints_the_table_and_draws_the_posteriors(environment, tmp_path):
    completed = run(environment, "demo", "--plot", tmp_path / "posteriors.png")
    assert completed.returncode == 0, completed.stderr
    rows = [line.split() for line in completed.stdout.splitlines()]
    table = [row for row in rows if row[:1] in (["homogeneous"], ["annotated"])]
    assert [row[:-4] for row in table] == [["homogeneous"], ["annotated"], ["annotated", "with", "restarts"]]
    log_likelihoods = [float(row[-4]) for row in table]
    assert log_likelihoods[2] > log_likelihoods[0]  # the true model explains its own data best
    assert_png(tmp_path / "posteriors.png")


def test_out_of_memory_while_reading_names_the_argument_and_the_size(tmp_path, monkeypatch, capsys):
    from orvanel import cli

    (tmp_path / "E.csv").write_text("0.5,0.5\n" * 1000)

    def no_memory(*arguments, **options):
        raise MemoryError()

    monkeypatch.setattr(np, "loadtxt", no_memory)
    assert cli.main(["smooth", "--likelihoods", str(tmp_path / "E.csv"), "--initial", "-", "--transition", "-"]) == 2
    assert capsys.readouterr().err == ("orvanel smooth: error: --initial and --transition: only one argument can "
                                       "read standard input\n")
    assert cli.main(["smooth", "--likelihoods", str(tmp_path / "E.csv"), "--initial", str(tmp_path / "E.csv"),
                     "--transition", str(tmp_path / "E.csv"), "--out", str(tmp_path / "out")]) == 2
    assert capsys.readouterr().err == (f"orvanel smooth: error: likelihoods: cannot read {tmp_path / 'E.csv'}: "
                                       "out of memory for its 7.8 KiB\n")


def test_check_prints_its_warnings_and_decodes(environment, tmp_path):
    options = write_model(tmp_path, dict(likelihoods=np.full((3, 2), 0.5), initial=[5, 5], transition=np.eye(2)))
    completed = run(environment, "smooth", *options, "--check", "--out", tmp_path / "out")
    assert completed.returncode == 0
    assert completed.stderr == ("python3 -m orvanel smooth: warning: initial: the weights sum to 10.0, not 1 "
                                "(1 of 1 classes): the log-likelihood is then not that of the observations\n")


def test_version(environment):
    completed = run(environment, "--version")
    assert (completed.returncode, completed.stdout) == (0, f"orvanel {orvanel.__version__}\n")


def test_help_shows_examples(environment):
    for arguments in (["--help"], ["smooth", "--help"], ["demo", "--help"]):
        completed = run(environment, *arguments)
        assert completed.returncode == 0
        assert "examples:" in completed.stdout and "python3 -m orvanel smooth --likelihoods" in completed.stdout


FIT_FAMILIES = {  # family, covariance, and how its sequences are simulated
    "categorical": ("full", orvanel.Categorical([[0.7, 0.2, 0.1], [0.1, 0.3, 0.6]])),
    "poisson": ("full", orvanel.Poisson([1.0, 6.0])),
    "gaussian": ("diag", orvanel.Gaussian([[0.0, 0.0], [3.0, 1.0]], [[1.0, 1.0], [0.5, 2.0]], covariance="diag")),
    "bernoulli": ("full", orvanel.Bernoulli([[0.9, 0.1, 0.3], [0.2, 0.7, 0.3]])),
}


@pytest.mark.parametrize("family", FIT_FAMILIES)
def test_the_command_line_fits_many_sequences_as_the_package_does(environment, tmp_path, family):
    """Three files, gaps (nan) in them: the model written is the package's fit, bit for bit."""
    covariance, emission = FIT_FAMILIES[family]
    true = orvanel.Model([0.5, 0.5], [[0.9, 0.1], [0.2, 0.8]], emission)
    sequences = []
    for n, T in enumerate([120, 45, 300]):
        x = np.asarray(true.sample(T, seed=n)[0], dtype=float)
        x[np.random.default_rng(n).random(x.shape) < 0.1] = np.nan
        np.save(tmp_path / f"x{n}.npy", x)
        sequences.append(x)
    completed = run(environment, "fit", "--observations", *[tmp_path / f"x{n}.npy" for n in range(3)], "--states", 2,
                    "--emission", family, "--covariance", covariance, "--seed", 3, "--workers", 2, "--max-iter", 20,
                    cwd=tmp_path)
    assert completed.returncode == 0, completed.stderr
    expected = orvanel.fit(sequences, 2, family, covariance=covariance, seed=3, max_iter=20)
    written = orvanel.load_model(tmp_path / "model.npz")
    for found, wanted in [(written.initial, expected.model.initial), (written.transition, expected.model.transition)] \
            + [(written.emission.arrays()[key], value) for key, value in expected.model.emission.arrays().items()]:
        assert np.asarray(found).tobytes() == np.asarray(wanted).tobytes()
    assert np.loadtxt(tmp_path / "trace.csv", skiprows=1).tobytes() == expected.trace.tobytes()
