"""The timing that the Python benchmarks share."""

from __future__ import annotations

import time
from typing import Callable


def best_of(repeats: int, call: Callable[[], object], warm_up: bool = True) -> float:
    """The fewest seconds of `repeats` calls of `call`, after one call untimed unless not `warm_up`."""
    if warm_up:
        call()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)
