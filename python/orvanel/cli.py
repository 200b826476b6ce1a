"""The command line: ``orvanel demo``, ``smooth``, ``fit`` and ``viterbi`` (also ``python3 -m orvanel``)."""

from __future__ import annotations

import argparse
import contextlib
import functools
import io
import itertools
import math
import os
import shutil
import signal
import sys
import tempfile
import threading
import warnings
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Callable, Optional, Sequence, TextIO

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None

import numpy as np

from . import __version__, decode, demo
from ._arguments import BLOCK, ON_ZERO, describe_bytes
from ._library import load_library
from ._native import Library
from .api import fit
from .cluster import FORMATS, decode_many, of_observations, smooth_to_files
from .emissions import NAMED
from .errors import ClusterError, ModelWarning, NonFiniteResultError
from .model import load_model
from .plot import plot_posteriors

__all__ = ["main"]

STANDARD_STREAM = "-"
OUTPUTS = ("filtered", "predicted", "smoothed")
INTERRUPTED, BROKEN_PIPE, TERMINATED = 130, 141, 143  # the shell's statuses for a process ended by SIGINT,
# SIGPIPE, SIGTERM

EXAMPLES = """\
examples:
  {prog} demo
      simulate a chain of 3000 steps, decode it three ways, write posteriors.png
  {prog} smooth --likelihoods E.csv --initial init.csv --transition A.csv
      a homogeneous chain: E is T x K, init has K weights, A is K x K
  {prog} smooth --likelihoods E.npy --initial init.csv --transition A.npy \\
      --classes a.csv --restarts r.csv --out results --plot results/posteriors.png
      an annotated chain with restarts: init is M x K (a row per class), A is
      M x K x K (.npy) or K x (K*M)
  produce-likelihoods | {prog} smooth --likelihoods - --initial init.csv \\
      --transition A.csv --out - > posteriors.csv
      from a pipe to a pipe: one table of the filtered, predicted and smoothed
      columns with a header row; the log-likelihood goes to standard error
  {prog} fit --observations x.csv --states 3 --emission gaussian --seed 1
      fit a 3-state chain with Gaussian emissions by EM: writes model.npz and
      trace.csv (the log-likelihood of every iteration)
  {prog} fit --observations cell1.npy cell2.npy --states 8 --emission bernoulli
      one chain fitted to two sequences of T x D binary marks (nan: missing)
  {prog} viterbi --model model.npz --observations x.csv --out path.csv
      the most likely state path (0-based states) under a fitted model
  {prog} smooth --scheduler tcp://127.0.0.1:8786 --likelihoods E.zarr \
      --initial init.csv --transition A.csv --out posteriors --outputs smoothed
      many sequences on a Dask cluster: the workers read a Zarr group (or a
      directory of .npy files) and write each sequence's posteriors

Files are CSV (comma-separated, '#' comments, a first row without numbers taken for
a header, a UTF-8 byte-order mark skipped) or .npy; '-' reads standard input (CSV,
or .npy by its contents). Outputs are written in full in a private folder beside
them and renamed into place at the end, all of a run's at once (another run writing
the same files waits); existing ones are kept unless --force.
The library (liborvanel_ext; a path to liborvanel stands for the one beside it) is
found from --library, else ORVANEL_LIBRARY, else the build tree, pkg-config's libdir
for orvanel and the installed locations.
Exit status: 0 on success, 2 on bad input, a bad file, an output that cannot be
written or a missing library, 130 when interrupted, 143 when terminated (SIGTERM)."""


class InputError(ValueError):
    """A file or a command-line argument that cannot be used, in one line."""


class Terminated(BaseException):
    """SIGTERM, raised as an interrupt is, so that a run's part-written files are removed."""


def _terminate(signal_number: int, frame) -> None:
    raise Terminated


# ------------------------------------------------------------------ reading

def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _read_csv(text: TextIO) -> np.ndarray:
    """Comma-separated numbers; a first data row with no number in it is a header, skipped."""
    lines = iter(text)
    for line in lines:
        data = line.split("#", 1)[0].strip()
        if data:
            break
    else:
        return np.empty((0, 0))
    first = [] if not any(_is_number(field) for field in data.split(",")) else [line]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a header with no rows under it is reported by the caller
        return np.loadtxt(itertools.chain(first, lines), delimiter=",", ndmin=2)


NOT_NPY = {  # the first bytes of files often misnamed .npy, and what they are
    b"PK\x03\x04": "it is a zip archive, as numpy.savez writes (.npz): save each array with numpy.save",
    b"\x1f\x8b": "it is compressed with gzip: decompress it first",
    b"\x80": "it is a Python pickle, which is never loaded: save a numeric array with numpy.save",
}


def _read_npy(file) -> np.ndarray:
    """A numeric .npy array, after checking its header against the bytes that follow it."""
    if not file.seekable():  # a pipe named .npy: its header is checked against its length
        file = io.BytesIO(file.read())
    start = file.read(6)
    if not start:
        raise InputError("it is empty")
    if start != b"\x93NUMPY":
        what = next((what for magic, what in NOT_NPY.items() if start.startswith(magic)),
                    "it does not start as a .npy file does (for CSV text, name it .csv)")
        raise InputError(what)
    file.seek(0)
    readers = {(1, 0): np.lib.format.read_array_header_1_0, (2, 0): np.lib.format.read_array_header_2_0}
    try:
        version = np.lib.format.read_magic(file)
        if version not in readers:
            raise InputError(f"its .npy format version {version[0]}.{version[1]} is not read here")
        shape, _, dtype = readers[version](file)  # numpy checks that the order is a bool and the shape ints
    except InputError:
        raise
    except ValueError as error:
        raise InputError(f"its .npy header is damaged ({error})") from None
    if any(length < 0 for length in shape):
        raise InputError(f"its .npy header is damaged (shape {shape} has a negative length)")
    if int(np.prod([length for length in shape if length], dtype=object)) * dtype.itemsize > sys.maxsize:
        raise InputError(f"its .npy header is damaged (shape {shape} is beyond any array, empty or not)")
    if dtype.hasobject:
        raise InputError("it holds Python objects (pickled data), which are never loaded: save a numeric array")
    if dtype.kind not in "biuf":
        raise InputError(f"it holds values of dtype {dtype}, not real numbers")
    size = int(np.prod(shape, dtype=object)) * dtype.itemsize
    header_end = file.tell()
    remaining = file.seek(0, io.SEEK_END) - header_end
    if size != remaining:
        claimed, found = describe_bytes(size), describe_bytes(remaining)
        if claimed == found:  # sizes that differ by less than the rounding
            claimed, found = f"{size} bytes", f"{remaining} bytes"
        short = size > remaining
        raise InputError(f"its header claims shape {shape}, {claimed} of data, but {'only ' if short else ''}"
                         f"{found} follow: the file is {'truncated or ' if short else ''}damaged")
    file.seek(0)
    try:
        return np.lib.format.read_array(file, allow_pickle=False)
    except MemoryError:
        raise MemoryError(f"out of memory asking for {describe_bytes(size)} (shape {shape})") from None


def _read(path: str, name: str, vector: bool = False) -> np.ndarray:
    """The array of argument `name`: a .npy file, a CSV file, or '-' for standard input;
    a one-row or one-column matrix read as a vector. Errors name the argument and the file."""
    label = "standard input" if path == STANDARD_STREAM else path
    try:
        if path == STANDARD_STREAM:
            data = io.BytesIO(sys.stdin.buffer.read())  # open: _refuse_clashes saw it
            if data.getvalue().startswith(b"\x93NUMPY"):
                array = _read_npy(data)
            else:
                array = _read_csv(io.TextIOWrapper(data, encoding="utf-8-sig"))
        elif path.endswith(".npy"):
            with open(path, "rb") as file:
                array = _read_npy(file)
        else:
            with open(path, encoding="utf-8-sig") as file:
                array = _read_csv(file)
    except UnicodeDecodeError:
        raise InputError(f"{name}: cannot read {label}: it is not UTF-8 text (a .npy file needs its "
                         ".npy name)") from None
    except OSError as error:
        raise InputError(f"{name}: cannot read {label}: {error.strerror or error}") from None
    except MemoryError as error:
        size = os.path.getsize(path) if path != STANDARD_STREAM else None
        asked = str(error) or ("out of memory" + (f" for its {describe_bytes(size)}" if size is not None else ""))
        raise MemoryError(f"{name}: cannot read {label}: {asked}") from None
    except (ValueError, EOFError) as error:
        raise InputError(f"{name}: cannot read {label}: {error or type(error).__name__}") from None
    if array.size == 0:
        raise InputError(f"{name}: {label} holds no numbers")
    if vector and array.ndim == 2 and 1 in array.shape:
        array = array.reshape(-1)
    return array


# ------------------------------------------------------------------ writing

def _refuse_clashes(inputs: dict[str, str], outputs: dict[str, Path], force: bool) -> None:
    """Refuses outputs that name an input, each other, another's folder, a directory or
    anything but a regular file, existing outputs without --force, and standard input
    read when it is closed, before anything is read or written."""
    readers = [option for option, path in inputs.items() if path == STANDARD_STREAM]
    if len(readers) > 1:
        raise InputError(f"{' and '.join(readers)}: only one argument can read standard input")
    if readers and sys.stdin is None:  # the process started with it closed (<&-)
        raise InputError(f"{readers[0]}: cannot read standard input: it is closed")
    seen = {os.path.realpath(path): f"the input of {option}" for option, path in inputs.items()
            if path != STANDARD_STREAM}
    for what, target in outputs.items():
        if str(target) == STANDARD_STREAM:
            raise InputError(f"{what}: this output is not written to standard output ('-'): name a file")
        real = os.path.realpath(target)
        if real in seen:
            raise InputError(f"{what}: {target} is also {seen[real]}: name another file")
        seen[real] = f"the {what} output"
        try:
            if target.is_dir():
                raise InputError(f"{what}: {target} is a directory")
            folder = next(parent for parent in target.parents if os.path.lexists(parent) or parent == parent.parent)
            if not folder.is_dir():
                raise InputError(f"{what}: cannot write {target}: {folder} is not a directory")
            _refuse_existing(what, target, force)
        except OSError as error:  # a name too long, say
            raise InputError(f"{what}: cannot write {target}: {error.strerror or error}") from None
    reals = {what: Path(os.path.realpath(target)) for what, target in outputs.items()}
    for what, real in reals.items():
        inside = next((other for other, path in reals.items() if real in path.parents), None)
        if inside is not None:
            raise InputError(f"{what}: {outputs[what]} is the folder of the {inside} output: name another file")


def _refuse_existing(what: str, target: Path, force: bool) -> None:
    """Refuses a target that exists, without --force, and one that is no regular file
    (a device, a pipe), which renaming a file over it would destroy."""
    if os.path.exists(target) and not os.path.isfile(target):
        raise InputError(f"{what}: {target} is not a regular file: name a file")
    if os.path.lexists(target) and not force:  # a dangling symbolic link too: the name is taken
        raise InputError(f"{what}: {target} exists: pass --force to replace it")


@contextlib.contextmanager
def _locked(directories: Iterable[str], who: str) -> Iterator[None]:
    """An exclusive lock on every directory, taken in one order so that two runs never
    wait for each other; another run publishing into one of them waits until this one is done.

    flock(2) on the directories themselves, so that no lock file is left behind; Windows
    has no flock, and runs there are not kept apart."""
    with contextlib.ExitStack() as held:
        for directory in sorted(set(directories)) if fcntl is not None else ():
            handle = os.open(directory, os.O_RDONLY)
            held.callback(os.close, handle)  # closing it releases the lock
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                _diagnose(f"{who}: waiting for another run writing into {directory}")
                fcntl.flock(handle, fcntl.LOCK_EX)
        yield


def _write_all(writers: dict[str, tuple[Path, Callable[[str], None]]], args: argparse.Namespace) -> None:
    """Publishes the files of a run as one set: each what: (target, write(path)); args.force
    lets them replace existing files.

    Every file is written in full, under its target's name, in a private directory beside
    the target (so with the permissions of any new file); then, holding a lock on the
    targets' directories, the targets are checked again (none may have appeared without
    --force) and the files renamed into place. Two runs thus publish one after the other,
    never a mix of their files; after a failure or an interrupt nothing is left half-written.
    A target that is a symbolic link is written where it points, and stays a link."""
    with contextlib.ExitStack() as cleanup:
        private: dict[Path, str] = {}  # a private directory per directory of targets
        staged: dict[str, tuple[Path, Path, str]] = {}
        for what, (target, write) in writers.items():
            destination = Path(os.path.realpath(target))
            try:
                destination.parent.mkdir(parents=True, exist_ok=True)
                if destination.parent not in private:
                    private[destination.parent] = tempfile.mkdtemp(dir=destination.parent, prefix=".orvanel-",
                                                                   suffix=".part")
                    cleanup.callback(shutil.rmtree, private[destination.parent], ignore_errors=True)
                staged[what] = target, destination, os.path.join(private[destination.parent], destination.name)
                write(staged[what][2])
            except OSError as error:
                raise OSError(f"{what}: cannot write {target}: {error.strerror or error}") from None
        with _locked(map(str, private), f"{args.prog} {args.command}"):
            for what, (target, _, _) in staged.items():
                _refuse_existing(what, target, args.force)
            for what, (target, destination, part) in staged.items():
                try:
                    os.replace(part, destination)
                except OSError as error:
                    raise OSError(f"{what}: cannot write {target}: {error.strerror or error}") from None


class OutputError(OSError):
    """Standard output that cannot be written, after the files of the run, which are kept."""


@contextlib.contextmanager
def _standard_output(written: Iterable[Path] = ()) -> Iterator[TextIO]:
    """Standard output, flushed at the end; a failure to write it (a full device) is said
    as such, with the files written before it, which are kept."""
    try:
        yield sys.stdout
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        kept = ", ".join(map(str, written))
        _drop_standard_output()
        raise OutputError(f"cannot write standard output: {error.strerror or error}"
                          + (f" ({kept}: written and kept)" if kept else "")) from None


def _drop_standard_output() -> None:
    """Standard output sent to the null device once writing it failed, so that the exit's flush is quiet."""
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def _diagnose(text: str) -> None:
    """A line to standard error; none when it is closed (2>&-: print would write to standard
    output) or cannot be written (a full device), where the exit status alone tells."""
    if sys.stderr is not None:
        with contextlib.suppress(OSError):
            print(text, file=sys.stderr, flush=True)


def _save_csv(matrix: np.ndarray) -> Callable[[str], None]:
    return lambda path: np.savetxt(path, matrix, delimiter=",", fmt="%.17g")  # %.17g keeps every bit


def _print_table(result: decode.SmoothResult, stream: TextIO) -> None:
    """The three matrices side by side under a header row, a block of rows at a time."""
    K = result.filtered.shape[1]
    stream.write(",".join(f"{name}_{k}" for name in OUTPUTS for k in range(K)) + "\n")
    rows = max(1, BLOCK // (3 * K))
    for start in range(0, result.filtered.shape[0], rows):
        block = np.hstack([getattr(result, name)[start:start + rows] for name in OUTPUTS])
        np.savetxt(stream, block, delimiter=",", fmt="%.17g")


# ------------------------------------------------------------------ commands

def _library(args: argparse.Namespace) -> Library:
    return load_library(args.library)


def run_demo(args: argparse.Namespace) -> None:
    if args.steps < 100:
        raise InputError(f"--steps: expected at least 100 steps, got {args.steps}")
    _refuse_clashes({}, {"--plot": Path(args.plot)}, force=True)  # the demo's picture is replaced at each run
    library = _library(args)
    try:
        table = demo.run(args.steps, args.seed, args.plot, library)
    except OSError as error:  # the library is loaded: the picture could not be written
        raise OSError(f"--plot: cannot write {args.plot}: {error.strerror or error}") from None
    with _standard_output([Path(args.plot)]) as stdout:
        print(table, file=stdout)


# ------------------------------------------------------------------ on a cluster

CONNECT_TIMEOUT = 30  # seconds to reach the scheduler of --scheduler, unless --timeout says less


def _refuse_on_the_cluster(args: argparse.Namespace, options: Sequence[str], why: str) -> None:
    for option in options:
        if getattr(args, option.lstrip("-").replace("-", "_"), None):
            raise InputError(f"{option}: not with --scheduler ({why})")


def _output_directory(args: argparse.Namespace, option: str = "--out") -> Path:
    """The directory that the workers write into: refused if it holds anything, without --force."""
    if args.out == STANDARD_STREAM:
        raise InputError(f"{option}: with --scheduler the results go to a directory: name one")
    out = Path(args.out)
    if out.exists() and not out.is_dir():
        raise InputError(f"{option}: {out} is not a directory")
    if out.is_dir() and any(out.iterdir()) and not args.force:
        raise InputError(f"{option}: {out} holds files already: pass --force to replace results of the same names")
    return out


@contextlib.contextmanager
def _client(args: argparse.Namespace):
    """The Dask client of --scheduler (TLS and other security from Dask's configuration)."""
    try:
        from distributed import Client
    except ImportError:
        raise InputError("--scheduler: Dask's distributed package is not installed (python3-distributed)") from None
    timeout = CONNECT_TIMEOUT if args.timeout is None else min(args.timeout, CONNECT_TIMEOUT)
    try:
        client = Client(args.scheduler, timeout=timeout)
    except (OSError, TimeoutError, ValueError) as error:
        raise InputError(f"--scheduler: cannot connect to {args.scheduler}: {error}") from None
    with client:
        yield client


def _cluster_options(args: argparse.Namespace) -> dict:
    return {"timeout": args.timeout, "progress": args.progress and sys.stderr is not None,
            "library": args.library}


def run_smooth_on_cluster(args: argparse.Namespace) -> None:
    _refuse_on_the_cluster(args, ("--classes", "--restarts"), "a Zarr group of sequences holds them")
    _refuse_on_the_cluster(args, ("--plot",), "the posteriors stay on the cluster's side")
    out = _output_directory(args)
    initial = _read(args.initial, "initial", vector=True)
    transition = _read(args.transition, "transition")
    outputs = tuple(name for name in args.outputs.split(",") if name)
    with _client(args) as client:
        stored = smooth_to_files(client, args.likelihoods, initial, transition, out, outputs=outputs,
                                 format=args.format, on_zero=args.on_zero, check=args.check,
                                 **_cluster_options(args))
    with _standard_output() as stdout:
        print(f"sequences: {len(stored)}\nlog-likelihood: {math.fsum(s.log_likelihood for s in stored)!r}\n"
              f"wrote {','.join(decode.check_outputs(outputs))} of every sequence to {out}", file=stdout)


def run_viterbi_on_cluster(args: argparse.Namespace) -> None:
    _refuse_on_the_cluster(args, ("--classes", "--restarts"), "a Zarr group of sequences holds them")
    out = _output_directory(args)
    model = _load_model(args.model, "--model")
    with _client(args) as client:
        results = decode_many(client, functools.partial(of_observations, decode.viterbi_many, model=model),
                              args.observations, None, None, None, args.library, name="observations",
                              on_zero="raise", check=False, timeout=args.timeout,
                              progress=args.progress and sys.stderr is not None)
    width = len(str(max(len(results) - 1, 0)))
    writers = {f"path {n}": (out / f"{n:0{width}d}.npy", functools.partial(np.save, arr=r.path))
               for n, r in enumerate(results)}
    writers["log-weights"] = (out / "log_weight.npy",
                              functools.partial(np.save, arr=np.array([r.log_weight for r in results])))
    _write_all(writers, args)
    with _standard_output() as stdout:
        print(f"sequences: {len(results)}\nwrote every path to {out}", file=stdout)


def run_smooth(args: argparse.Namespace) -> None:
    if args.scheduler:
        args.out = args.out or "posteriors"
        return run_smooth_on_cluster(args)
    args.out = args.out or "."
    inputs = {f"--{name}": getattr(args, name) for name in ("likelihoods", "initial", "transition", "classes",
                                                               "restarts") if getattr(args, name) is not None}
    to_stdout = args.out == STANDARD_STREAM
    outputs = {} if to_stdout else {name: Path(args.out) / f"{name}.csv" for name in OUTPUTS}
    if args.plot:
        outputs["--plot"] = Path(args.plot)
    _refuse_clashes(inputs, outputs, args.force)
    library = _library(args)
    likelihoods = _read(args.likelihoods, "likelihoods")
    classes = None if args.classes is None else _read(args.classes, "classes", vector=True)
    restarts = None if args.restarts is None else _read(args.restarts, "restarts", vector=True)
    initial = _read(args.initial, "initial", vector=classes is None)
    transition = _read(args.transition, "transition")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ModelWarning)
        result = decode.smooth(likelihoods, initial, transition, classes=classes, restarts=restarts,
                               on_zero=args.on_zero, check=args.check, library=library)
    for warning in caught:
        _diagnose(f"{args.prog} smooth: warning: {warning.message}")

    writers = {name: (outputs[name], _save_csv(getattr(result, name))) for name in OUTPUTS if name in outputs}
    if args.plot:
        writers["--plot"] = outputs["--plot"], lambda path: plot_posteriors(
            path, result.smoothed, classes=classes, restarts=restarts,
            title=f"Smoothed posteriors of {args.likelihoods}")
    _write_all(writers, args)
    report = [f"log-likelihood: {result.log_likelihood!r}"]
    if writers:
        report.append("wrote " + ", ".join(map(str, outputs.values())))
    with _standard_output(outputs.values()) as stdout:
        if to_stdout:
            for line in report:
                _diagnose(line)
            _print_table(result, stdout)
        else:
            print(*report, sep="\n", file=stdout)


def _load_model(path: str, option: str):
    """The model file of `option`; a damaged or foreign file is one line naming it."""
    if path == STANDARD_STREAM:
        raise InputError(f"{option}: a model is read from its file, not from standard input")
    try:
        return load_model(path)
    except OSError as error:
        raise InputError(f"{option}: cannot read {path}: {error.strerror or error}") from None
    except ValueError as error:  # load_model's messages name the file
        raise InputError(f"{option}: {error}") from None


def _sequence_arguments(args: argparse.Namespace, family: str) -> dict:
    """The observations and the classes and restarts of one sequence, read from their files.

    Observations of one column are a vector (symbols, counts, scalars), but for the fixed
    family, whose observations are the T × K likelihoods."""
    return {"observations": _read(args.observations, "observations", vector=family != "fixed"),
            "classes": None if args.classes is None else _read(args.classes, "classes", vector=True),
            "restarts": None if args.restarts is None else _read(args.restarts, "restarts", vector=True)}


def _save_model(model) -> Callable[[str], None]:
    def write(path: str) -> None:
        with open(path, "wb") as file:  # a file, so that numpy adds no .npz to a name without one
            model.save(file)
    return write


def _fit_sequences(args: argparse.Namespace, family: str) -> dict:
    """The observations of every sequence, one file each, and their classes and restarts
    (a file per sequence, in the order of the observations); one sequence as it is."""
    count = len(args.observations)
    for name in ("classes", "restarts"):
        files = getattr(args, name)
        if files is not None and len(files) != count:
            raise InputError(f"--{name}: expected a file per sequence, {count} as --observations has, got "
                             f"{len(files)}")
    sequences = [_sequence_arguments(argparse.Namespace(
        observations=x, classes=None if args.classes is None else args.classes[n],
        restarts=None if args.restarts is None else args.restarts[n]), family) for n, x in enumerate(args.observations)]
    if count == 1:
        return sequences[0]
    return {name: None if sequences[0][name] is None else [data[name] for data in sequences]
            for name in ("observations", "classes", "restarts")}


def run_fit(args: argparse.Namespace) -> None:
    inputs = {}
    for name in ("observations", "classes", "restarts", "start"):
        given = getattr(args, name)
        paths = [] if given is None else given if isinstance(given, list) else [given]
        for n, path in enumerate(paths):
            inputs[f"--{name}" + (f" {n + 1}" if len(paths) > 1 else "")] = path
    outputs = {"--model": Path(args.model), "--trace": Path(args.trace)}
    _refuse_clashes(inputs, outputs, args.force)
    fixed = tuple(name for name in args.fixed.split(",") if name) if args.fixed else ()
    library = _library(args)  # a missing library is said before a long read
    start = None if args.start is None else _load_model(args.start, "--start")
    if start is not None and args.emission not in (None, start.emission.name):
        raise InputError(f"--emission: the model of --start has {start.emission.name} emissions, not "
                         f"{args.emission}: leave --emission out")
    family = args.emission or "gaussian"
    if args.resume and args.checkpoint is None:
        raise InputError("--resume: continues the fit of --checkpoint: name its file")
    options = {"start": start, "seed": args.seed, "n_init": args.n_init, "tol": args.tol, "max_iter": args.max_iter,
               "fixed": fixed, "covariance": args.covariance, "workers": args.workers,
               "progress": args.progress and sys.stderr is not None,  # no bar to draw on a closed stream
               "library": library, "checkpoint": args.checkpoint,
               "resume": args.checkpoint if args.resume else None}
    if args.resume:
        options["start"] = None  # the checkpoint's model
    if args.scheduler:
        _refuse_on_the_cluster(args, ("--classes", "--restarts"), "a Zarr group of sequences holds them")
        if len(args.observations) != 1:
            raise InputError("--observations: with --scheduler, one directory of .npy files or Zarr group holds "
                             f"every sequence, got {len(args.observations)}")
        if start is None and not args.resume:
            raise InputError("--start: a fit on a cluster starts from a model file (a random start would read "
                             "the data here)")
        with _client(args) as client:
            result = fit(args.observations[0], args.states, family, **options, client=client, timeout=args.timeout)
    else:
        data = _fit_sequences(args, family if start is None else start.emission.name)
        result = fit(data.pop("observations"), args.states, start.emission if start else family, **data, **options)
    _write_all({"--model": (outputs["--model"], _save_model(result.model)),
                "--trace": (outputs["--trace"], lambda path: np.savetxt(path, result.trace, fmt="%.17g",
                                                                        header="log_likelihood", comments=""))},
               args)
    with _standard_output(outputs.values()) as stdout:
        print(f"log-likelihood: {result.log_likelihood!r}\n"
              f"iterations: {result.n_iter} ({'converged' if result.converged else 'not converged'})\n"
              f"AIC: {result.aic!r}\nBIC: {result.bic!r}\nwrote {outputs['--model']}, {outputs['--trace']}",
              file=stdout)


def run_viterbi(args: argparse.Namespace) -> None:
    if args.scheduler:
        args.out = args.out or "paths"
        return run_viterbi_on_cluster(args)
    args.out = args.out or "path.csv"
    inputs = {f"--{name}": getattr(args, name) for name in ("model", "observations", "classes", "restarts")
              if getattr(args, name) is not None}
    to_stdout = args.out == STANDARD_STREAM
    outputs = {} if to_stdout else {"--out": Path(args.out)}
    _refuse_clashes(inputs, outputs, args.force)
    library = _library(args)
    model = _load_model(args.model, "--model")
    data = _sequence_arguments(args, model.emission.name)
    result = model.viterbi(**data, library=library)
    report = f"log-weight of the path: {result.log_weight!r}"

    def write_path(target) -> None:
        np.savetxt(target, result.path, fmt="%d", header="state", comments="")
    if not to_stdout:
        _write_all({"--out": (outputs["--out"], write_path)}, args)
    with _standard_output(outputs.values()) as stdout:
        if to_stdout:
            _diagnose(report)
            write_path(stdout)
        else:
            print(f"{report}\nwrote {outputs['--out']}", file=stdout)


def _add_sequence_options(parser: argparse.ArgumentParser, help_observations: str) -> None:
    parser.add_argument("--observations", required=True, type=_name, metavar="X", help=help_observations)
    parser.add_argument("--classes", type=_name, metavar="a", help="T classes in 1..M, one per step")
    parser.add_argument("--restarts", type=_name, metavar="r", help="T flags, non-zero: a restart after that step")


def _name(text: str) -> str:
    """A file name of the command line; an empty one (an unset shell variable, say) is refused."""
    if not text:
        raise argparse.ArgumentTypeError("expected a file name, got an empty one")
    return text


def build_parser(prog: str) -> argparse.ArgumentParser:
    examples = EXAMPLES.format(prog=prog)
    parser = argparse.ArgumentParser(
        prog=prog, formatter_class=argparse.RawDescriptionHelpFormatter, epilog=examples,
        description="Filtered, predicted and smoothed probabilities of hidden Markov chains with orvanel.")
    parser.add_argument("--version", action="version", version=f"orvanel {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--library", type=_name, metavar="PATH", help="the orvanel shared library to load")

    def command(name: str, run: Callable[[argparse.Namespace], None], *, summary: str,
                description: str) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, parents=[common], formatter_class=argparse.RawDescriptionHelpFormatter,
                                  epilog=examples, help=summary, description=description)
        sub.set_defaults(run=run)
        return sub

    demo_parser = command(
        "demo", run_demo,
        summary="simulate a seeded annotated chain with restarts, decode it three ways, draw the posteriors",
        description="Simulates an annotated chain with restarts from a built-in model, decodes it as a "
                    "homogeneous chain, as an annotated chain and with its restarts, prints a table and "
                    "draws the true path and the smoothed posteriors.")
    demo_parser.add_argument("--steps", type=int, default=3000, help="steps to simulate (default 3000)")
    demo_parser.add_argument("--seed", type=int, default=7, help="seed of the simulation (default 7)")
    demo_parser.add_argument("--plot", type=_name, metavar="FILE", default="posteriors.png",
                             help="the PNG to write (default posteriors.png)")

    smooth_parser = command(
        "smooth", run_smooth, summary="smooth one sequence read from CSV or .npy files",
        description="Reads a chain from CSV or .npy files, writes filtered.csv, predicted.csv and "
                    "smoothed.csv (T x K each) and prints the log-likelihood.")
    smooth_parser.add_argument("--likelihoods", required=True, type=_name, metavar="E",
                               help="T x K likelihoods, a row per step ('-': standard input)")
    smooth_parser.add_argument("--initial", required=True, type=_name, metavar="I",
                               help="K initial weights; with --classes M x K, a row per class (K x M is "
                                    "read too; a square one is read a row per class)")
    smooth_parser.add_argument("--transition", required=True, type=_name, metavar="A",
                               help="K x K; with --classes an M x K x K .npy stack (K x K x M is read too) "
                                    "or K x (K*M) blocks")
    smooth_parser.add_argument("--classes", type=_name, metavar="a", help="T classes in 1..M, one per step")
    smooth_parser.add_argument("--restarts", type=_name, metavar="r",
                               help="T flags, non-zero: a restart after that step")
    smooth_parser.add_argument("--out", type=_name, metavar="DIR",
                               help="where to write the CSV files (default .; '-': one table to standard output; "
                                    "with --scheduler the directory the workers write into, default posteriors)")
    smooth_parser.add_argument("--plot", type=_name, metavar="FILE", help="also draw the smoothed posteriors as a PNG")
    smooth_parser.add_argument("--on-zero", choices=ON_ZERO, default="raise",
                               help="'raise' (default): refuse results that are not finite, naming the first "
                                    "step; 'nan': write the library's values as they are")
    smooth_parser.add_argument("--check", action="store_true",
                               help="warn when initial or transition rows are not distributions, or the "
                                    "likelihoods look transposed")

    fit_parser = command(
        "fit", run_fit, summary="fit a chain and its emissions to sequences by expectation-maximisation",
        description="Reads the observations of one sequence or many (a file each), fits initial distributions, "
                    "transition matrices and emission parameters by EM, writes the model (.npz) and the "
                    "log-likelihood trace (CSV) and prints the log-likelihood, AIC and BIC. A value nan is "
                    "missing (and -1 a missing categorical symbol).")
    fit_parser.add_argument("--observations", required=True, nargs="+", type=_name, metavar="X",
                            help="a file per sequence: T observations (symbols 0..S-1, counts or reals), T x D "
                                 "reals, or T x D binary marks; for --emission fixed the T x K likelihoods")
    fit_parser.add_argument("--classes", nargs="+", type=_name, metavar="a",
                            help="a file per sequence: T classes in 1..M, one per step")
    fit_parser.add_argument("--restarts", nargs="+", type=_name, metavar="r",
                            help="a file per sequence: T flags, non-zero: a restart after that step")
    fit_parser.add_argument("--workers", type=int, metavar="N",
                            help="threads of the library (default one per core; the fit is the same bits)")
    fit_parser.add_argument("--states", required=True, type=int, metavar="K", help="the number of hidden states")
    fit_parser.add_argument("--emission", choices=sorted(NAMED),
                            help="the emission family (default gaussian; with --start, the start's)")
    fit_parser.add_argument("--covariance", choices=("full", "diag"), default="full",
                            help="Gaussian covariances of vectors (default full)")
    fit_parser.add_argument("--start", type=_name, metavar="MODEL",
                            help="a model file (.npz) to start from, its emission family included")
    fit_parser.add_argument("--seed", type=int, help="seed of the random starts")
    fit_parser.add_argument("--n-init", type=int, default=1, help="random starts, keeping the best (default 1)")
    fit_parser.add_argument("--tol", type=float, default=1e-8,
                            help="converged when an iteration gains less than tol times |log-likelihood| "
                                 "(default 1e-8)")
    fit_parser.add_argument("--max-iter", type=int, default=200, help="at most this many iterations (default 200)")
    fit_parser.add_argument("--fixed", metavar="PARTS", help="comma-separated parts held at the start: "
                                                             "initial, transition, emission")
    fit_parser.add_argument("--model", type=_name, metavar="FILE", default="model.npz",
                            help="the model to write (default model.npz)")
    fit_parser.add_argument("--trace", type=_name, metavar="FILE", default="trace.csv",
                            help="the log-likelihood of every iteration (default trace.csv)")
    fit_parser.add_argument("--progress", action="store_true", help="a progress bar on standard error")
    fit_parser.add_argument("--checkpoint", type=_name, metavar="FILE",
                            help="write the model and the trace to FILE after every iteration")
    fit_parser.add_argument("--resume", action="store_true",
                            help="continue the fit of --checkpoint FILE (with the same data and options)")

    viterbi_parser = command(
        "viterbi", run_viterbi, summary="the most likely state path of one sequence under a model file",
        description="Reads a model (.npz, as fit writes it) and the observations of one sequence, writes the "
                    "most likely state path (0-based states, one per line) and prints its log-weight.")
    viterbi_parser.add_argument("--model", required=True, type=_name, metavar="MODEL", help="the model file (.npz)")
    _add_sequence_options(viterbi_parser, "the observations, as for fit")
    viterbi_parser.add_argument("--out", type=_name, metavar="FILE",
                                help="the path to write (default path.csv; '-': standard output); with "
                                     "--scheduler a directory, of <n>.npy per sequence and log_weight.npy")
    smooth_parser.add_argument("--outputs", default=",".join(OUTPUTS), metavar="NAMES",
                               help="with --scheduler, which of filtered,predicted,smoothed to write (default all)")
    smooth_parser.add_argument("--format", choices=FORMATS, default="npy",
                               help="with --scheduler, the workers write into --out <n>.npy (smoothed) and "
                                    "<n>.<output>.npy files with log_likelihood.npy, or a Zarr group of "
                                    "<output>/<n> arrays and log_likelihood (default npy)")
    for runner in (smooth_parser, viterbi_parser):
        runner.add_argument("--progress", action="store_true", help="with --scheduler, a progress bar on "
                                                                    "standard error")
    for runner in (smooth_parser, viterbi_parser, fit_parser):
        runner.add_argument("--scheduler", metavar="ADDRESS",
                            help="run on the Dask cluster of this scheduler (tcp://HOST:PORT, or tls:// with "
                                 "Dask's TLS configuration); the sequences (--likelihoods, --observations) are "
                                 "then a directory of .npy files or a Zarr group that every worker can read")
        runner.add_argument("--timeout", type=float, metavar="SECONDS",
                            help="with --scheduler, give up after this long")
    for writer in (smooth_parser, fit_parser, viterbi_parser):  # last in their help, after what they write
        writer.add_argument("--force", action="store_true", help="replace outputs that exist")
    return parser


def main(argv: Optional[Sequence[str]] = None, prog: str = "orvanel") -> int:
    """Runs the command line; returns the exit status."""
    args = build_parser(prog).parse_args(argv)
    args.prog = prog
    if sys.stdout is None:  # the process started with it closed (>&-): every command prints there
        _fail(prog, args.command, "cannot write standard output: it is closed (send it to /dev/null to drop "
                                  "what is printed)")
        return 2
    in_main_thread = threading.current_thread() is threading.main_thread()  # where signals can be handled
    previous = signal.signal(signal.SIGTERM, _terminate) if in_main_thread else None
    try:
        args.run(args)
    except KeyboardInterrupt:
        _diagnose(f"{prog} {args.command}: interrupted")
        return INTERRUPTED
    except Terminated:
        _diagnose(f"{prog} {args.command}: terminated")
        return TERMINATED
    except BrokenPipeError:  # the reader of standard output (head, say) has had enough: no message
        _drop_standard_output()
        return BROKEN_PIPE
    except NonFiniteResultError as error:
        _fail(prog, args.command, error.explain("pass --on-zero nan to write them anyway"))
        return 2
    except (ValueError, TypeError, OSError, MemoryError, ClusterError) as error:
        _fail(prog, args.command, str(error) or type(error).__name__)
        return 2
    finally:
        if in_main_thread:
            signal.signal(signal.SIGTERM, previous)
    return 0


def _fail(prog: str, command: str, message: str) -> None:
    _diagnose(f"{prog} {command}: error: {' '.join(message.split())}")
