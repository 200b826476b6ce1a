"""The command line: ``python3 -m orvanel demo`` and ``python3 -m orvanel smooth``."""

from __future__ import annotations

import argparse
import sys
import warnings
from pathlib import Path
from typing import Optional, Sequence

import numpy as np

from . import decode, demo
from ._library import Library, load_library

__all__ = ["main"]

PROGRAM = "python3 -m orvanel"

EXAMPLES = f"""\
examples:
  {PROGRAM} demo
      simulate a chain of 3000 steps, decode it three ways, write posteriors.png
  {PROGRAM} smooth --likelihoods E.csv --initial init.csv --transition A.csv
      a homogeneous chain: E is T x K, init has K weights, A is K x K
  {PROGRAM} smooth --likelihoods E.npy --initial init.csv --transition A.npy \\
      --classes a.csv --restarts r.csv --out results --plot results/posteriors.png
      an annotated chain with restarts: init is K x M, A is K x (K*M) or M x K x K (.npy)

Files are CSV (comma-separated, '#' comments) or .npy. The library is found from
--library, else ORVANEL_LIBRARY, else the build tree, else the installed location.
Exit status: 0 on success, 2 on bad input, a bad file or a missing library."""


def _read(path: str, name: str, vector: bool = False) -> np.ndarray:
    """An array from a .npy file or a CSV file; a one-row or one-column CSV read as a vector."""
    try:
        if path.endswith(".npy"):
            array = np.load(path, allow_pickle=False)
        else:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # an empty file is reported below
                array = np.loadtxt(path, delimiter=",", ndmin=2)
    except (OSError, ValueError, EOFError) as error:
        raise ValueError(f"{name}: cannot read {path}: {error}") from None
    if array.size == 0:
        raise ValueError(f"{name}: {path} holds no numbers")
    if vector and array.ndim == 2 and 1 in array.shape:
        array = array.reshape(-1)
    return array


def _library(args: argparse.Namespace) -> Library:
    return load_library(args.library)


def run_demo(args: argparse.Namespace) -> None:
    if args.steps < 100:
        raise ValueError(f"--steps: expected at least 100 steps, got {args.steps}")
    print(demo.run(args.steps, args.seed, args.plot, _library(args)))


def run_smooth(args: argparse.Namespace) -> None:
    library = _library(args)
    likelihoods = _read(args.likelihoods, "likelihoods")
    classes = None if args.classes is None else _read(args.classes, "classes", vector=True)
    restarts = None if args.restarts is None else _read(args.restarts, "restarts", vector=True)
    initial = _read(args.initial, "initial", vector=classes is None)
    transition = _read(args.transition, "transition")
    result = decode.smooth(likelihoods, initial, transition, classes=classes, restarts=restarts, library=library)

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    written = []
    for name in ("filtered", "predicted", "smoothed"):
        written.append(out / f"{name}.csv")
        np.savetxt(written[-1], getattr(result, name), delimiter=",", fmt="%.17g")  # %.17g keeps every bit
    print(f"log-likelihood: {result.log_likelihood!r}")
    print("wrote " + ", ".join(map(str, written)))
    if args.plot:
        from .plot import plot_posteriors

        plot_posteriors(args.plot, result.smoothed, classes=classes, restarts=restarts,
                        title=f"Smoothed posteriors of {args.likelihoods}")
        print(f"wrote {args.plot}")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM, formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EXAMPLES,
        description="Filtered, predicted and smoothed probabilities of hidden Markov chains with orvanel.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--library", metavar="PATH", help="the orvanel shared library to load")

    demo_parser = commands.add_parser(
        "demo", parents=[common], formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EXAMPLES,
        help="simulate a seeded annotated chain with restarts, decode it three ways, draw the posteriors",
        description="Simulates an annotated chain with restarts from a built-in model, decodes it as a "
                    "homogeneous chain, as an annotated chain and with its restarts, prints a table and "
                    "draws the true path and the smoothed posteriors.")
    demo_parser.add_argument("--steps", type=int, default=3000, help="steps to simulate (default 3000)")
    demo_parser.add_argument("--seed", type=int, default=7, help="seed of the simulation (default 7)")
    demo_parser.add_argument("--plot", metavar="FILE", default="posteriors.png",
                             help="the PNG to write (default posteriors.png)")
    demo_parser.set_defaults(run=run_demo)

    smooth_parser = commands.add_parser(
        "smooth", parents=[common], formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EXAMPLES,
        help="smooth one sequence read from CSV or .npy files",
        description="Reads a chain from CSV or .npy files, writes filtered.csv, predicted.csv and "
                    "smoothed.csv (T x K each) and prints the log-likelihood.")
    smooth_parser.add_argument("--likelihoods", required=True, metavar="E",
                               help="T x K likelihoods, a row per step")
    smooth_parser.add_argument("--initial", required=True, metavar="I",
                               help="K initial weights, or K x M (a column per class) with --classes")
    smooth_parser.add_argument("--transition", required=True, metavar="A",
                               help="K x K, or with --classes K x (K*M) blocks or an M x K x K .npy stack")
    smooth_parser.add_argument("--classes", metavar="a", help="T classes in 1..M, one per step")
    smooth_parser.add_argument("--restarts", metavar="r", help="T flags, non-zero: a restart after that step")
    smooth_parser.add_argument("--out", metavar="DIR", default=".", help="where to write the CSV files (default .)")
    smooth_parser.add_argument("--plot", metavar="FILE", help="also draw the smoothed posteriors as a PNG")
    smooth_parser.set_defaults(run=run_smooth)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line; returns the exit status."""
    args = build_parser().parse_args(argv)
    try:
        args.run(args)
    except (ValueError, TypeError, OSError, MemoryError) as error:
        message = " ".join(str(error).split())
        print(f"{PROGRAM} {args.command}: error: {message}", file=sys.stderr)
        return 2
    return 0
