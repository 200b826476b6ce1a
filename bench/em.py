"""One EM iteration per family, orvanel beside orvanel_smooth_many, pomegranate and ChromHMM.

For each case (Gaussian K = 8 with full and with diagonal covariances over D = 3,
categorical K = 4 over 6 symbols, Bernoulli K = 15 over D = 10 marks) and each size
(N = 100 sequences of T = 2000 steps, N = 24 of T = 200 000), simulated from one model
and fitted from one start shared by every program, it times one iteration:

- orvanel: orvanel_em_statistics then orvanel_em_maximise, on 1 and on 8 threads;
- orvanel_smooth_many on 8 threads with the likelihoods of the start given (column-major,
  filtered, predicted and smoothed): the E-step's floor, and the iteration's ratio to it;
- pomegranate 0.14.8 (Debian's python3-pomegranate) with n_jobs = 8, Gaussian and
  categorical: its own time of the second iteration of a fit.

Then ChromHMM (Debian's chromhmm, on chromhmm-example's binarized marks: two cell types of
chromosome 11, 10 marks) with -p 8 from a start model written in its model-file format,
K = 8 and 15, its loaded start neither smoothed nor pruned (-init load -e 0 -t 0 -z 400):
its time per iteration from its own per-iteration times, beside orvanel's Bernoulli
iteration from the same start on the same marks, and both first log-likelihoods (which
agree to ChromHMM's printed precision when the two read the start alike).

Each orvanel figure is the best of a few runs after one untimed; each competitor runs
once. Prints one Markdown table per part.

    /usr/bin/python3 bench/em.py [--library build/liborvanel_ext.so] [--smoke]

--smoke: tiny sizes, orvanel only (1 and 2 threads), a few seconds: that the script and
the library's EM calls work.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import gzip
import io
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_of  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
MARKS = Path("/usr/share/doc/chromhmm/examples/SAMPLEDATA_HG18")

# --------------------------------------------------------------------- the C API

CATEGORICAL, POISSON, GAUSSIAN_DIAGONAL, GAUSSIAN_FULL, BERNOULLI = 1, 2, 3, 4, 5
_P, _I32, _I64, _F64 = ctypes.c_void_p, ctypes.c_int32, ctypes.c_int64, ctypes.c_double
_RESERVED = ("reserved", _I64 * 4)


class Model(ctypes.Structure):
    _fields_ = [("variant", _I32), ("states", _I64), ("classes", _I64), ("initial", _P), ("transition", _P),
                _RESERVED]


class Sequence(ctypes.Structure):
    _fields_ = [("steps", _I64), ("likelihoods", _P), ("classes", _P), ("restarts", _P), ("filtered", _P),
                ("predicted", _P), ("smoothed", _P), ("log_likelihood", _F64), ("first_zero_step", _I64),
                _RESERVED]


class Options(ctypes.Structure):
    _fields_ = [("threads", _I64), ("cancel", _P), ("flags", ctypes.c_uint32), _RESERVED]


class Emission(ctypes.Structure):
    _fields_ = [("family", _I32), ("dimensions", _I64), ("symbols", _I64), ("parameters", _P),
                ("variance_floor", _P), _RESERVED]


class Observed(ctypes.Structure):
    _fields_ = [("steps", _I64), ("observations", _P), ("classes", _P), ("restarts", _P), ("known", _P),
                ("smoothed", _P), ("log_likelihood", _F64), ("first_zero_step", _I64), _RESERVED]


class Statistics(ctypes.Structure):
    _fields_ = [("transitions", _P), ("initial", _P), ("occupancy", _P), ("emission", _P), ("exact", _P),
                ("log_likelihood", _F64), _RESERVED]


class Report(ctypes.Structure):
    _fields_ = [("initial_kept", _P), ("transition_kept", _P), ("floored", _P), ("empty_state", _I64), _RESERVED]


def address(array: Optional[np.ndarray]) -> Optional[int]:
    return None if array is None else array.__array_interface__["data"][0]


class Library:
    """liborvanel_ext's calls that the benchmark makes."""

    def __init__(self, path: Path) -> None:
        self.lib = ctypes.CDLL(str(path))
        for name, arguments in {"orvanel_smooth_many": [_P, _P, _I64, _P, _P],
                                "orvanel_emission_sizes": [_P, _I64, _P, _P],
                                "orvanel_log_densities": [_P, _I64, _P, _I64, _P, _P, _P],
                                "orvanel_em_statistics": [_P, _P, _P, _I64, _P, _P, _P, _P],
                                "orvanel_em_maximise": [_P, _P, _P, ctypes.c_uint32, _P, _P, _P, _P]}.items():
            function = getattr(self.lib, name)
            function.argtypes, function.restype = arguments, _I32
        self.lib.orvanel_status_message.argtypes, self.lib.orvanel_status_message.restype = [_I32], ctypes.c_char_p

    def check(self, status: int, what: str) -> None:
        if status != 0:
            raise RuntimeError(f"{what}: {self.lib.orvanel_status_message(status).decode()} ({status})")


@dataclass
class Fit:
    """A homogeneous chain with one emission family over many sequences of observations
    (each T × D, C order), ready for the library's calls."""

    lib: Library
    family: int
    K: int
    D: int
    S: int
    initial: np.ndarray
    transition: np.ndarray  # K × K, row i the weights out of state i
    parameters: np.ndarray  # the family's layout
    observations: list[np.ndarray]
    floor: Optional[np.ndarray] = None

    def __post_init__(self) -> None:
        self.A = np.asfortranarray(self.transition)  # the library's column-major K × K
        self.model = Model(0, self.K, 1, address(self.initial), address(self.A))
        self.emission = Emission(self.family, self.D, self.S, address(self.parameters), address(self.floor))
        self.observed = (Observed * len(self.observations))()
        for n, x in enumerate(self.observations):
            self.observed[n].steps, self.observed[n].observations = len(x), address(x)
        parameters, statistics = _I64(), _I64()
        self.lib.check(self.lib.lib.orvanel_emission_sizes(ctypes.byref(self.emission), self.K,
                                                          ctypes.byref(parameters), ctypes.byref(statistics)),
                       "orvanel_emission_sizes")
        self.statistic_count = statistics.value
        self.outputs = (np.empty(self.K), np.empty((self.K, self.K)), np.empty(parameters.value))

    def iteration(self, threads: int) -> float:
        """One EM iteration (its E-step and M-step) from the fit's parameters; the log-likelihood."""
        K = self.K
        transitions, initial, occupancy = np.empty(K * K), np.empty(K), np.empty(K)
        emission = np.empty(self.statistic_count)
        statistics = Statistics(address(transitions), address(initial), address(occupancy), address(emission))
        options = Options(threads)
        self.lib.check(self.lib.lib.orvanel_em_statistics(ctypes.byref(self.model), ctypes.byref(self.emission),
                                                         self.observed, len(self.observed), None,
                                                         ctypes.byref(options), ctypes.byref(statistics), None),
                       "orvanel_em_statistics")
        new_initial, new_transition, new_parameters = self.outputs
        self.lib.check(self.lib.lib.orvanel_em_maximise(ctypes.byref(self.model), ctypes.byref(self.emission),
                                                       ctypes.byref(statistics), 0, address(new_initial),
                                                       address(new_transition), address(new_parameters), None),
                       "orvanel_em_maximise")
        return statistics.log_likelihood

    def likelihoods(self) -> list[np.ndarray]:
        """Every sequence's likelihoods under the fit's parameters, column-major T × K, each
        row scaled by its largest entry (the library's log-densities exponentiated)."""
        out = []
        for x in self.observations:
            logs = np.empty((len(x), self.K))
            self.lib.check(self.lib.lib.orvanel_log_densities(ctypes.byref(self.emission), self.K, address(x),
                                                             len(x), address(logs), None, None),
                           "orvanel_log_densities")
            out.append(np.asfortranarray(np.exp(logs - logs.max(axis=1, keepdims=True))))
        return out

    def smoother(self, likelihoods: list[np.ndarray], threads: int) -> Callable[[], None]:
        """orvanel_smooth_many of the given likelihoods, filtered, predicted and smoothed."""
        sequences = (Sequence * len(likelihoods))()
        outputs = [[np.empty_like(E) for _ in range(3)] for E in likelihoods]
        for n, (E, (F, G, Tau)) in enumerate(zip(likelihoods, outputs)):
            sequences[n] = Sequence(len(E), address(E), None, None, address(F), address(G), address(Tau))
        options = Options(threads)

        def run(outputs=outputs, likelihoods=likelihoods) -> None:  # the arrays live as long as the call
            self.lib.check(self.lib.lib.orvanel_smooth_many(ctypes.byref(self.model), sequences, len(sequences),
                                                            ctypes.byref(options), None), "orvanel_smooth_many")

        return run


# ------------------------------------------------------------------- the cases


def sticky(rng: np.random.Generator, K: int, stay: float) -> np.ndarray:
    """A transition matrix that stays with probability `stay` and spreads the rest at random."""
    A = rng.dirichlet(np.ones(K - 1), size=K) * (1 - stay)
    return np.array([np.insert(A[i], i, stay) for i in range(K)])


def simulate_states(rng: np.random.Generator, initial: np.ndarray, A: np.ndarray, N: int, T: int) -> np.ndarray:
    """N state paths of T steps (N × T), the N chains a step at a time."""
    cumulative = np.cumsum(A, axis=1)
    cumulative[:, -1] = 1.0
    states = np.empty((N, T), dtype=np.int64)
    states[:, 0] = rng.choice(len(initial), size=N, p=initial)
    u = rng.random((T, N))
    for t in range(1, T):
        states[:, t] = (u[t][:, None] > cumulative[states[:, t - 1]]).sum(axis=1)
    return states


@dataclass
class Case:
    name: str
    family: int
    K: int
    D: int
    S: int
    truth: np.ndarray  # parameters to simulate from, in the family's layout
    start: np.ndarray  # parameters to fit from
    draw: Callable[[np.random.Generator, int, int], np.ndarray]  # n observations of state k, n × D
    floor: Optional[np.ndarray] = None

    def emit(self, rng: np.random.Generator, states: np.ndarray) -> np.ndarray:
        """The observations of N × T states, N × T × D."""
        x = np.empty(states.shape + (self.D,))
        for k in range(self.K):
            at = states == k
            x[at] = self.draw(rng, k, int(at.sum()))
        return x


def gaussian_case(rng: np.random.Generator, full: bool) -> Case:
    K, D = 8, 3
    means = rng.normal(0.0, 3.0, (K, D))
    factors = rng.normal(0.0, 0.5, (K, D, D)) + np.eye(D)
    covariances = factors @ factors.transpose(0, 2, 1) if full else np.eye(D) * rng.uniform(0.5, 2.0, (K, 1, D))
    start_means = means + rng.normal(0.0, 1.0, (K, D))
    start = np.broadcast_to(np.eye(D) * 2.0, (K, D, D))
    if full:
        truth = np.concatenate([means.ravel(), covariances.ravel()])
        start = np.concatenate([start_means.ravel(), start.ravel()])
    else:
        truth = np.concatenate([means.ravel(), np.diagonal(covariances, axis1=1, axis2=2).ravel()])
        start = np.concatenate([start_means.ravel(), np.full(K * D, 2.0)])
    roots = np.linalg.cholesky(covariances)

    def draw(rng: np.random.Generator, k: int, n: int) -> np.ndarray:
        return means[k] + rng.standard_normal((n, D)) @ roots[k].T

    return Case("Gaussian full" if full else "Gaussian diagonal", GAUSSIAN_FULL if full else GAUSSIAN_DIAGONAL,
                K, D, 0, truth, start, draw, np.full(D, 1e-6))


def categorical_case(rng: np.random.Generator) -> Case:
    K, S = 4, 6
    p = rng.dirichlet(np.full(S, 0.5), size=K)

    def draw(rng: np.random.Generator, k: int, n: int) -> np.ndarray:
        return rng.choice(S, size=(n, 1), p=p[k]).astype(float)

    return Case("categorical", CATEGORICAL, K, 1, S, p.ravel(), rng.dirichlet(np.full(S, 5.0), size=K).ravel(), draw)


def bernoulli_case(rng: np.random.Generator) -> Case:
    K, D = 15, 10
    p = np.clip(rng.beta(0.4, 0.4, (K, D)), 0.02, 0.98)

    def draw(rng: np.random.Generator, k: int, n: int) -> np.ndarray:
        return (rng.random((n, D)) < p[k]).astype(float)

    return Case("Bernoulli", BERNOULLI, K, D, 0, p.ravel(), rng.uniform(0.2, 0.8, K * D), draw)


# ------------------------------------------------------------------ pomegranate


def pomegranate_iteration(case: Case, initial: np.ndarray, A: np.ndarray, data: list[np.ndarray],
                          threads: int) -> float:
    """Seconds of one Baum-Welch iteration of pomegranate 0.14.8 from the start: its own time
    of the second iteration of a fit (the first also warms it up)."""
    import pomegranate as pg

    K, D = case.K, case.D

    def distributions():
        if case.family == CATEGORICAL:
            p = case.start.reshape(K, case.S)
            return [pg.DiscreteDistribution({s: p[k, s] for s in range(case.S)}) for k in range(K)]
        means = case.start[:K * D].reshape(K, D)
        if case.family == GAUSSIAN_FULL:
            covariances = case.start[K * D:].reshape(K, D, D)
            return [pg.MultivariateGaussianDistribution(means[k], covariances[k]) for k in range(K)]
        variances = case.start[K * D:].reshape(K, D)
        return [pg.IndependentComponentsDistribution([pg.NormalDistribution(means[k, d], np.sqrt(variances[k, d]))
                                                      for d in range(D)]) for k in range(K)]

    if case.family == CATEGORICAL:
        data = [x[:, 0].astype(int) for x in data]
    model = pg.HiddenMarkovModel.from_matrix(A, distributions(), initial)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        model.fit(data, max_iterations=2, min_iterations=2, n_jobs=threads, verbose=True, multiple_check_input=False)
    return float(re.search(r"^\[2\] Improvement: .*Time \(s\): ([\d.]+)", printed.getvalue(), re.M).group(1))


# --------------------------------------------------------------------- ChromHMM


def read_marks(path: Path) -> tuple[list[str], np.ndarray]:
    """A binarized file's mark names and its T × D marks as doubles."""
    with gzip.open(path, "rt") as f:
        f.readline()  # cell type and chromosome
        names = f.readline().split()
        marks = np.loadtxt(f, dtype=np.float64, ndmin=2)
    return names, np.ascontiguousarray(marks)


def write_chromhmm_model(path: Path, names: list[str], initial: np.ndarray, A: np.ndarray, p: np.ndarray) -> None:
    """A start model in ChromHMM's model-file format (states 1-based, marks 0-based)."""
    K, D = p.shape
    lines = [f"{K}\t{D}\tE\t0\t0"]
    lines += [f"probinit\t{i + 1}\t{initial[i]!r}" for i in range(K)]
    lines += [f"transitionprobs\t{i + 1}\t{j + 1}\t{A[i, j]!r}" for i in range(K) for j in range(K)]
    lines += [f"emissionprobs\t{i + 1}\t{d}\t{names[d]}\t{value}\t{(p[i, d] if value else 1 - p[i, d])!r}"
              for i in range(K) for d in range(D) for value in (0, 1)]
    path.write_text("\n".join(lines) + "\n")


def chromhmm_iteration(K: int, names: list[str], initial: np.ndarray, A: np.ndarray, p: np.ndarray,
                       iterations: int, threads: int) -> tuple[float, float, str]:
    """ChromHMM's seconds per iteration (from its own per-iteration times, the first
    iteration left out), its first log-likelihood, and the threads it says it uses."""
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        (work / "marks").mkdir()
        for f in MARKS.glob("*_binary.txt.gz"):
            shutil.copy(f, work / "marks")
        write_chromhmm_model(work / "start.txt", names, initial, A, p)
        command = ["ChromHMM", "LearnModel", "-init", "load", "-m", str(work / "start.txt"), "-e", "0", "-t", "0",
                   "-z", "400", "-p", str(threads), "-r", str(iterations), "-d", "-1", "-holdcolumnorder",
                   "-holdroworder", "-nobrowser", "-noenrich", "-noimage", "-nobed", "-noautoopen",
                   str(work / "marks"), str(work / "out"), str(K), "hg18"]
        out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    rows = [line.split() for line in out.splitlines() if re.match(r"\s*\d+\s+-?[\d.]+", line)]
    seconds = [float(row[-1]) for row in rows]
    used = re.search(r"Using (\d+) threads", out)
    return (seconds[-1] - seconds[0]) / (len(seconds) - 1), float(rows[0][1]), used.group(1) if used else "?"


# ------------------------------------------------------------------------ main


def best_iteration(fit: Fit, threads: int, repeats: int) -> float:
    return best_of(repeats, lambda: fit.iteration(threads))


def markdown(header: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return "\n".join(lines + ["| " + " | ".join(row) + " |" for row in rows])


def milliseconds(seconds: Optional[float]) -> str:
    return "—" if seconds is None else f"{1000 * seconds:.1f}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--library", type=Path, default=ROOT / "build" / "liborvanel_ext.so")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, orvanel only")
    arguments = parser.parse_args()
    lib = Library(arguments.library)
    sizes = [(3, 500)] if arguments.smoke else [(100, 2000), (24, 200_000)]
    few, many = (1, 2) if arguments.smoke else (1, 8)
    repeats = 2 if arguments.smoke else 5

    rows = []
    for make in (lambda r: gaussian_case(r, True), lambda r: gaussian_case(r, False), categorical_case,
                 bernoulli_case):
        rng = np.random.default_rng(2027)
        case = make(rng)
        truth_initial, truth_A = np.full(case.K, 1.0 / case.K), sticky(rng, case.K, 0.95)
        start_initial, start_A = np.full(case.K, 1.0 / case.K), sticky(rng, case.K, 0.8)
        for N, T in sizes:
            states = simulate_states(rng, truth_initial, truth_A, N, T)
            data = [np.ascontiguousarray(x) for x in case.emit(rng, states)]
            fit = Fit(lib, case.family, case.K, case.D, case.S, start_initial, start_A, case.start, data, case.floor)
            one, eight = best_iteration(fit, few, repeats), best_iteration(fit, many, repeats)
            smooth = best_of(repeats, fit.smoother(fit.likelihoods(), many))
            pomegranate = None
            if not arguments.smoke and case.family != BERNOULLI:
                pomegranate = pomegranate_iteration(case, start_initial, start_A, data, many)
            rows.append([case.name, str(case.K), f"{N} × {T}", milliseconds(one), milliseconds(eight),
                         f"{one / eight:.1f}", milliseconds(smooth), f"{eight / smooth:.2f}",
                         milliseconds(pomegranate), "—" if pomegranate is None else f"{pomegranate / eight:.0f}"])
            print(f"  {rows[-1][0]} {rows[-1][2]} done", file=sys.stderr, flush=True)
    print(f"One EM iteration (ms; orvanel the best of {repeats} after one untimed"
          f"{'' if arguments.smoke else ', pomegranate once'})\n")
    print(markdown(["family", "K", "N × T", f"orvanel {few} thread", f"orvanel {many} threads", f"{few} → {many}",
                    f"smooth_many {many} threads", "iteration / smooth_many",
                    f"pomegranate {many} threads", "pomegranate / orvanel"], rows))
    if arguments.smoke:
        return

    names, cells = zip(*(read_marks(f) for f in sorted(MARKS.glob("*_binary.txt.gz"))))
    rows = []
    for K in (8, 15):
        rng = np.random.default_rng(K)
        initial, A = rng.dirichlet(np.ones(K)), sticky(rng, K, 0.9)
        p = rng.uniform(0.05, 0.6, (K, len(names[0])))
        fit = Fit(lib, BERNOULLI, K, len(names[0]), 0, initial, A, p.ravel().copy(), list(cells))
        first = fit.iteration(many)
        eight = best_iteration(fit, many, 3)
        chromhmm, chromhmm_first, used = chromhmm_iteration(K, names[0], initial, A, p, 11, many)
        rows.append([str(K), f"{len(cells)} × {len(cells[0])}", milliseconds(eight), milliseconds(chromhmm), used,
                     f"{chromhmm / eight:.1f}", f"{first:.3f}", f"{chromhmm_first:.3f}"])
        print(f"  ChromHMM K={K} done", file=sys.stderr, flush=True)
    print(f"\nChromHMM's example marks, Bernoulli over 10 marks (ms per iteration; ChromHMM -p {many}, its own "
          "times over 10 iterations)\n")
    print(markdown(["K", "N × T", f"orvanel {many} threads", f"ChromHMM -p {many}", "threads ChromHMM uses",
                    "ChromHMM / orvanel", "orvanel first log-likelihood", "ChromHMM first log-likelihood"], rows))


if __name__ == "__main__":
    main()
