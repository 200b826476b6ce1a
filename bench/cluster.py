"""A loopback cluster of three workers beside one machine: storage to storage, paths, and a fit.

The likelihoods of N sequences of T steps and K states are written as .npy files on
local disk. One machine (a process of its own) reads them and runs smooth_many and
viterbi_many on every core; the cluster (a scheduler and three worker processes of one
thread and 2 GiB each on 127.0.0.1, the client a process of its own) runs
smooth_to_files from the files to files (the smoothed posteriors alone) and
viterbi_many from the files. Then a Gaussian fit of K states, its seconds per iteration
on one machine and on the cluster (its observations in a Zarr group that the workers
read once), and the bytes that an iteration moves between the client and the workers
(the serialised model of every task and their results). Each process reports its own
peak resident memory.

    PYTHONPATH=python ORVANEL_LIBRARY=build/liborvanel.so /usr/bin/python3 bench/cluster.py
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import resource
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

WORKERS = 3
MEMORY_LIMIT = "2GiB"


def _peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # Linux reports kilobytes


def _timed(call) -> tuple[float, object]:
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def _per_iteration(marks: list) -> float:
    """The median seconds from one E-step's end to the next's (an M-step and an E-step):
    past the first, which reads the data."""
    return float(np.median(np.diff(marks))) if len(marks) > 1 else float("nan")


def _model(K: int) -> tuple[np.ndarray, np.ndarray]:
    transition = np.full((K, K), 0.1 / (K - 1)) + np.eye(K) * (0.9 - 0.1 / (K - 1))
    return np.full(K, 1 / K), transition


def _write_fit_data(options) -> None:
    """The fit's observations, simulated, as a Zarr group of "observations" and "lengths"."""
    import zarr

    import orvanel
    K = options.states
    initial, transition = _model(K)
    truth = orvanel.Model(initial, transition, orvanel.Gaussian(np.arange(K) * 2.0, np.ones(K)))
    observations = [truth.sample(options.fit_steps, seed=n)[0] for n in range(options.fit_sequences)]
    group = zarr.open_group(_fit_group(options), mode="w")
    group["observations"], group["lengths"] = np.concatenate(observations), [len(x) for x in observations]


def _fit_group(options) -> str:
    return os.path.join(options.out, "observations.zarr")


def _fit_arguments(options) -> dict:
    """The fit from a start beside the simulated means, one machine's and the cluster's alike."""
    import orvanel
    K = options.states
    initial, transition = _model(K)
    start = orvanel.Model(initial, transition, orvanel.Gaussian(np.arange(K) * 2.0 + 0.3, np.full(K, 1.5)))
    return {"n_states": K, "start": start, "tol": 0, "max_iter": options.iterations}


def _read_fit_data(options) -> list:
    import zarr
    group = zarr.open_group(_fit_group(options), mode="r")
    offsets = np.concatenate([[0], np.cumsum(group["lengths"][:])])
    everything = group["observations"][:]
    return [everything[a:b] for a, b in zip(offsets, offsets[1:])]


def one_machine(options) -> dict:
    """The calls in memory, and from the files (to files, for the smoothed posteriors)."""
    import orvanel
    names = sorted(os.listdir(options.data))
    initial, transition = _model(options.states)

    def read() -> list:
        return [np.load(os.path.join(options.data, name)) for name in names]
    reading, sequences = _timed(read)
    smooth, results = _timed(lambda: orvanel.smooth_many(sequences, initial, transition))
    log_likelihoods = [r.log_likelihood for r in results]
    out = os.path.join(options.out, "one-machine")
    os.mkdir(out)

    def write() -> None:
        for name, result in zip(names, results):
            np.save(os.path.join(out, name), result.smoothed)
    writing, _ = _timed(write)
    results = None  # the posteriors' memory back before the paths
    viterbi, _ = _timed(lambda: orvanel.viterbi_many(sequences, initial, transition))
    sequences = None
    observations = _read_fit_data(options)
    marks: list = []
    fitted = orvanel.fit(observations, **_fit_arguments(options), callback=lambda *_: marks.append(time.perf_counter()))
    return {"smooth": smooth, "smooth_files": reading + smooth + writing, "viterbi": viterbi,
            "viterbi_files": reading + viterbi, "fit": _per_iteration(marks),
            "log_likelihoods": log_likelihoods, "trace": fitted.trace.tolist(), "rss": _peak_rss_mb()}


def on_the_cluster(options) -> dict:
    import distributed

    import orvanel
    from orvanel import cluster
    initial, transition = _model(options.states)
    moved = {"bytes": 0}
    submitted, gathered = cluster._submitted, cluster._gathered

    def counting_submit(client, task, *arguments):
        moved["bytes"] += len(pickle.dumps(arguments, protocol=5))
        return submitted(client, task, *arguments)

    def counting_gather(client, futures, *arguments, **keywords):
        results = gathered(client, futures, *arguments, **keywords)
        moved["bytes"] += sum(len(pickle.dumps(r, protocol=5)) for r in results)
        return results

    report = {}
    with distributed.Client(options.scheduler) as client:
        out = os.path.join(options.out, "posteriors")
        report["smooth"], stored = _timed(lambda: cluster.smooth_to_files(client, options.data, initial, transition,
                                                                          out, outputs=("smoothed",)))
        report["log_likelihoods"] = [s.log_likelihood for s in stored]
        report["viterbi"], _ = _timed(lambda: orvanel.viterbi_many(options.data, initial, transition, client=client))
        report["rss_decoding"] = _peak_rss_mb()
        steps = [options.fit_steps * options.states**2] * options.fit_sequences
        cluster._submitted, cluster._gathered = counting_submit, counting_gather
        marks = []

        def mark(iteration, model, log_likelihood):
            marks.append((time.perf_counter(), moved["bytes"]))
        fitted = orvanel.fit(_fit_group(options), **_fit_arguments(options), client=client, callback=mark)
        report["fit"] = _per_iteration([t for t, _ in marks])
        iterations = [b - a for (_, a), (_, b) in zip(marks, marks[1:])]
        report["bytes_per_iteration"] = int(np.median(iterations)) if iterations else 0
        report["partitions"] = len(cluster.partitions(steps, cluster._partition_count(
            client, steps, cluster.FIT_PARTITIONS_PER_THREAD)))
        report["trace"] = fitted.trace.tolist()
    report["rss"] = _peak_rss_mb()
    return report


def _role(role: str, options, extra: list) -> dict:
    """Runs this script as `role` in a process of its own; its JSON report."""
    arguments = [sys.executable, __file__, "--role", role, "--data", options.data, "--out", options.out,
                 "--states", str(options.states), "--fit-sequences", str(options.fit_sequences),
                 "--fit-steps", str(options.fit_steps), "--iterations", str(options.iterations), *extra]
    done = subprocess.run(arguments, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sequences", type=int, default=400)
    parser.add_argument("--steps", type=int, default=50_000)
    parser.add_argument("--states", type=int, default=8)
    parser.add_argument("--fit-sequences", type=int, default=100)
    parser.add_argument("--fit-steps", type=int, default=20_000)
    parser.add_argument("--iterations", type=int, default=5)
    parser.add_argument("--role", choices=("main", "one-machine", "client"), default="main")
    parser.add_argument("--data")
    parser.add_argument("--out")
    parser.add_argument("--scheduler")
    options = parser.parse_args()
    if options.role != "main":
        print(json.dumps(one_machine(options) if options.role == "one-machine" else on_the_cluster(options)))
        return

    from distributed import LocalCluster
    N, T, K = options.sequences, options.steps, options.states
    with tempfile.TemporaryDirectory(dir=options.out) as scratch:
        options.data, options.out = os.path.join(scratch, "likelihoods"), scratch
        os.mkdir(options.data)
        rng = np.random.default_rng(1)
        for n in range(N):
            np.save(os.path.join(options.data, f"{n:04d}.npy"), rng.random((T, K)) + 0.01)
        _write_fit_data(options)
        here = _role("one-machine", options, [])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # of the event loop library, as distributed uses it
            local = LocalCluster(n_workers=WORKERS, threads_per_worker=1, memory_limit=MEMORY_LIMIT, processes=True,
                                 host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                 worker_dashboard_address="127.0.0.1:0")
        with local:
            there = _role("client", options, ["--scheduler", local.scheduler_address])
    same = here["log_likelihoods"] == there["log_likelihoods"]
    print(f"N = {N} sequences of T = {T} steps, K = {K} states ({N * T * K * 8 / 1e9:.2f} GB of likelihoods), "
          f"from .npy files; a cluster of {WORKERS} workers (--nthreads 1, {MEMORY_LIMIT}) on 127.0.0.1, "
          f"{os.cpu_count()} cores")
    print(f"{'call':<42}{'one machine':>12}{'(files)':>9}{'cluster':>9}   cluster's throughput")
    for name, what in (("smooth", "smooth_many; smooth_to_files (smoothed)"), ("viterbi", "viterbi_many")):
        print(f"{what:<42}{here[name]:>11.2f}s{here[name + '_files']:>8.2f}s{there[name]:>8.2f}s   "
              f"{here[name] / there[name]:.2f}x of one machine's call, "
              f"{here[name + '_files'] / there[name]:.2f}x of its files to files")
    print(f"{'fit, Gaussian, s per iteration (median)':<42}{here['fit']:>11.3f}s{'':>9}{there['fit']:>8.3f}s   "
          f"{there['fit'] / here['fit']:.2f}x one machine's time")
    print(f"client peak RSS while decoding: {there['rss_decoding']:.0f} MB (one machine's process: "
          f"{here['rss']:.0f} MB); log-likelihoods bit for bit the same: {same}")
    print(f"fit of {options.fit_sequences} × {options.fit_steps}: {there['bytes_per_iteration']} bytes between the "
          f"client and the workers per iteration over {there['partitions']} partitions "
          f"({there['bytes_per_iteration'] / max(there['partitions'], 1):.0f} per partition, the model included); "
          f"trace the same bits: {here['trace'] == there['trace']}")


if __name__ == "__main__":
    main()
