"""smooth_many on a LocalCluster of 1, 2 and 4 worker processes against the same call on one machine.

Every worker process has one thread, and each task decodes its partition on one thread,
so that the figures scale with the workers alone; the one-machine rows are the thread
pool of smooth_many with as many threads. Each figure is the best of a few calls after
a warm-up, the sequences sent to the workers on every call (as a user's call sends them).
Beside each gathering call, smooth_to_files, whose posteriors stay in files (here in a
temporary directory) and whose results are only the log-likelihoods. Then the seconds
per iteration of a fit (Gaussian, K = 3), whose data go to the workers once and whose
E-steps use every core of their worker's machine.

    PYTHONPATH=python ORVANEL_LIBRARY=build/liborvanel.so /usr/bin/python3 bench/cluster.py
"""

from __future__ import annotations

import argparse
import tempfile
import warnings

import numpy as np

import orvanel
from orvanel import cluster
from timing import best_of


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sequences", type=int, default=400)
    parser.add_argument("--steps", type=int, default=5000)
    parser.add_argument("--states", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--fit-sequences", type=int, default=64)
    parser.add_argument("--fit-steps", type=int, default=20000)
    parser.add_argument("--iterations", type=int, default=10)
    options = parser.parse_args()
    from distributed import Client, LocalCluster

    rng = np.random.default_rng(1)
    N, T, K = options.sequences, options.steps, options.states
    sequences = [rng.random((T, K)) + 0.01 for _ in range(N)]
    initial = np.full(K, 1 / K)
    transition = rng.random((K, K)) + K * np.eye(K)
    transition /= transition.sum(axis=1, keepdims=True)
    steps = N * T
    print(f"smooth_many of N = {N} sequences, T = {T} steps, K = {K} states ({steps * K * 8 / 2**20:.0f} MiB "
          "of likelihoods)")
    print(f"{'where':<36}{'seconds':>10}{'M steps/s':>12}")

    def report(where: str, seconds: float) -> None:
        print(f"{where:<36}{seconds:>10.3f}{steps / seconds / 1e6:>12.2f}")

    for threads in (1, 4):
        report(f"one machine, {threads} thread{'s' * (threads > 1)}",
               best_of(options.repeats, lambda: orvanel.smooth_many(sequences, initial, transition, workers=threads)))
    truth = orvanel.Model(np.full(3, 1 / 3), [[0.9, 0.05, 0.05], [0.1, 0.8, 0.1], [0.05, 0.15, 0.8]],
                          orvanel.Gaussian([-2.0, 0.0, 3.0], [1.0, 0.5, 2.0]))
    observations = [truth.sample(options.fit_steps, seed=n)[0] for n in range(options.fit_sequences)]
    fit = {"observations": observations, "n_states": 3, "emission": "gaussian", "seed": 1, "tol": 0,
           "max_iter": options.iterations}
    per_iteration = options.iterations + 1  # E-steps: the start's and every iteration's
    fitted = []
    for workers in (1, 2, 4):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # of the event loop library, as distributed uses it
            local = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                 dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0")
        with local, Client(local) as client, tempfile.TemporaryDirectory() as directory:
            where = f"cluster, {workers} worker{'s' * (workers > 1)}"
            report(where, best_of(options.repeats, lambda: orvanel.smooth_many(sequences, initial, transition,
                                                                               workers=1, client=client)))
            report(where + ", to files", best_of(options.repeats, lambda: cluster.smooth_to_files(
                client, sequences, initial, transition, directory, workers=1)))
            fitted.append((where, best_of(1, lambda: orvanel.fit(**fit, client=client)) / per_iteration))
    fitted.insert(0, ("one machine", best_of(1, lambda: orvanel.fit(**fit)) / per_iteration))
    print(f"\nfit of {options.fit_sequences} sequences of T = {options.fit_steps} Gaussian observations, "
          f"K = 3, {options.iterations} iterations")
    print(f"{'where':<36}{'s/iteration':>12}")
    for where, seconds in fitted:
        print(f"{where:<36}{seconds:>12.3f}")


if __name__ == "__main__":
    main()
