"""Many sequences of one model from Python: smooth in a loop, smooth_many on one and on
every core, and a plain numpy smoother vectorised over the sequences (no library), for
the same homogeneous model. Prints one table of seconds (the best of a few runs).

    ORVANEL_LIBRARY=build/liborvanel.so PYTHONPATH=python /usr/bin/python3 bench/python_many.py [N T K]
"""

from __future__ import annotations

import os
import sys

import numpy as np

import orvanel
from timing import best_of


def numpy_smooth(E: np.ndarray, initial: np.ndarray, A: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Forward filter and backward smoother over N sequences at once: E is N × T × K."""
    N, T, K = E.shape
    F = np.empty_like(E)
    P = np.empty_like(E)
    log_likelihood = np.zeros(N)
    weights = initial[np.newaxis, :] * E[:, 0]
    for t in range(T):
        if t:
            P[:, t] = F[:, t - 1] @ A
            weights = P[:, t] * E[:, t]
        c = weights.sum(axis=1)
        F[:, t] = weights / c[:, np.newaxis]
        log_likelihood += np.log(c)
    Tau = np.empty_like(E)
    Tau[:, -1] = F[:, -1]
    for t in range(T - 2, -1, -1):
        Tau[:, t] = ((Tau[:, t + 1] / P[:, t + 1]) @ A.T) * F[:, t]
    return Tau, log_likelihood


def main() -> None:
    N, T, K = (int(x) for x in sys.argv[1:4]) if len(sys.argv) == 4 else (1000, 1000, 8)
    rng = np.random.default_rng(7)
    E = rng.random((N, T, K)) + 0.01
    sequences = list(E)  # N arrays T × K in C order (row-major), as a user holds them
    fortran = [np.asfortranarray(e) for e in sequences]  # column-major: the library reads both
    initial = np.full(K, 1 / K)
    A = rng.random((K, K)) + np.eye(K)
    A /= A.sum(axis=1, keepdims=True)
    library = orvanel.load_library()
    orvanel.smooth_many(sequences[:2], initial, A, library=library)  # loaded and warm
    cores = os.cpu_count() or 1
    rows = [
        ("orvanel.smooth in a loop", lambda: [orvanel.smooth(e, initial, A, library=library) for e in sequences]),
        ("orvanel.smooth_many, 1 worker", lambda: orvanel.smooth_many(sequences, initial, A, workers=1,
                                                                      library=library)),
        (f"orvanel.smooth_many, {cores} workers", lambda: orvanel.smooth_many(sequences, initial, A,
                                                                             workers=cores, library=library)),
        (f"orvanel.smooth_many, {cores} workers, column-major input",
         lambda: orvanel.smooth_many(fortran, initial, A, workers=cores, library=library)),
        ("numpy vectorised over the sequences", lambda: numpy_smooth(E, initial, A)),
    ]
    print(f"N = {N} sequences, T = {T}, K = {K}: seconds, best of 3")
    print("| way | seconds |\n|---|---|")
    for name, call in rows:
        print(f"| {name} | {best_of(3, call, warm_up=False):.3f} |")


if __name__ == "__main__":
    main()
