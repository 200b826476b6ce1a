"""Many sequences on a Dask cluster: partitions of similar work, one task each.

The decoders of many sequences take ``client=`` a ``distributed.Client``
(:mod:`orvanel.api`); this module does their work there. The sequences are grouped into partitions of similar total work
(Σ T·K² of their steps), each partition is one task, and each task runs the same
many-sequence call on its worker that the caller would run on one machine, with the
worker's share of its cores as threads. Every sequence's result is computed by the same
library code whatever the partition, so the results, put back in the order of the
sequences, are those of the call on one machine bit for bit.

The sequences travel inside the tasks, so the scheduler can run a task again on another
worker when its worker dies (up to its ``distributed.scheduler.allowed-failures``
times); the results are then the same. A partition refused for its input fails the call
with the error the call on one machine raises, naming the sequence by its index in the
caller's list (the lowest such index when several partitions fail).

A fit (``orvanel.fit(..., client=)``) sends its data once and runs each iteration's
E-step there, one task per partition (:class:`Expectations`).

A client closed before a call, or while it waits for its tasks (which are then
cancelled), raises :class:`ClientClosedError`; ``client=`` anything but a
``distributed.Client`` raises a TypeError.

Each worker needs this package and loads the library itself: from the ``library``
argument (a path, or a Library's path: it travels with the task), else as the package
finds it on that machine (``ORVANEL_LIBRARY``, then the usual places).

Distributed is imported only here, when a client is given.
"""

from __future__ import annotations

import copy
import dataclasses
import functools
import heapq
import os
import re
import tempfile
import warnings
from collections.abc import Iterator
from concurrent.futures import CancelledError
from dataclasses import dataclass
from typing import Callable, Optional, Sequence

import numpy as np
from numpy.typing import ArrayLike

from ._arguments import check_on_zero, check_workers, many_arguments
from ._library import path_argument
from ._native import Library
from .decode import smooth_many
from .errors import ClientClosedError
from .fitting import Data, Statistics, combine, partial_statistics

__all__ = ["ClientClosedError", "Expectations", "StoredResult", "decode_many", "partitions", "smooth_to_files"]

# Partitions per worker thread: a few, so that a slow or lost worker's share spreads over the others.
PARTITIONS_PER_THREAD = 4
# Work (Σ T·K²) per partition at least, where there is that much: a task costs the
# scheduler and the transfer about a millisecond.
PARTITION_WORK = 2**22

_NAMED = re.compile(r"^sequence (\d+): ")


@dataclass(frozen=True)
class StoredResult:
    """What :func:`smooth_to_files` returns per sequence: its log-likelihood and the .npy
    file of its smoothed posteriors (T × K float64, Fortran order)."""

    log_likelihood: float
    path: str


def partitions(works: Sequence[int], count: int) -> list[list[int]]:
    """The indices of `works` in at most `count` groups of similar total work, each in ascending order.

    The largest first, each to the group with the least work so far (ties to the first
    such group): the same groups for the same works, whichever machine asks.
    """
    loads = [(0, group) for group in range(count)]
    groups: list[list[int]] = [[] for _ in range(count)]
    for n in sorted(range(len(works)), key=lambda n: (-works[n], n)):
        load, group = heapq.heappop(loads)
        groups[group].append(n)
        heapq.heappush(loads, (load + works[n], group))
    return [sorted(group) for group in groups if group]


def _work(likelihoods) -> int:
    """T·K² of a likelihood matrix; 1 for anything else, which its task then refuses."""
    try:
        shape = np.shape(likelihoods)
    except ValueError:  # ragged rows
        return 1
    return shape[0] * shape[1] ** 2 if len(shape) == 2 else 1


def _portable_library(library) -> Optional[str]:
    """The library argument as it can travel to another machine: a path, or None."""
    if library is None:
        return None
    path = library.path if isinstance(library, Library) else path_argument(library)
    # A bare file name is the dynamic loader's to find, on every machine alike.
    return path if os.path.basename(path) == path else os.path.abspath(path)


# ------------------------------------------------------------ on the workers

def _worker_threads() -> int:
    """This worker's share of its machine's cores: all of them for a worker of one thread."""
    from distributed import get_worker
    return max(1, (os.cpu_count() or 1) // get_worker().state.nthreads)


def _renamed(error: BaseException, indices: Sequence[int]) -> BaseException:
    """`error` of a partition's call, naming its sequence by its index in the caller's list."""
    message = str(error.args[0]) if error.args else ""
    named = _NAMED.match(message)
    if named is None:
        return error
    n = indices[int(named.group(1))]
    renamed = copy.copy(error)
    renamed.args = (f"sequence {n}: {message[named.end():]}",) + error.args[1:]
    if getattr(renamed, "sequence", None) is not None:
        renamed.sequence = n
    return renamed


def _decode(function: Callable, indices: Sequence[int], sequences: list, per_sequence: dict, options: dict,
            threads: Optional[int]) -> tuple[list, list]:
    """A partition's results from `function` (a many-sequence call of this package), and the
    warnings it gave (the worker's own would go to its log, not to the caller)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            results = function(sequences, **per_sequence, **options,
                               workers=_worker_threads() if threads is None else threads)
        except (TypeError, ValueError, MemoryError) as error:
            raise _renamed(error, indices) from None
    return results, list(dict.fromkeys((w.category, str(w.message)) for w in caught))


def _sent(results: list, caught: list) -> tuple[type, list, list]:
    """A task's results as their class and the values of their fields: Dask sends tuples of
    arrays as the arrays' own buffers, several times faster than pickled objects holding them."""
    return type(results[0]), [tuple(getattr(r, f.name) for f in dataclasses.fields(r)) for r in results], caught


def _decoded(*arguments) -> tuple[type, list, list]:
    """The task that decodes a partition: _decode's arguments."""
    return _sent(*_decode(*arguments))


def _stored(directory: str, width: int, function: Callable, indices: Sequence[int],
            *arguments) -> tuple[type, list, list]:
    """A partition smoothed by `function`, each sequence's posteriors written to its own file in `directory`.

    Each file appears whole or not at all (written in a private directory beside, under
    its own name, so with the permissions of any new file, then renamed), so that a task
    run again after its worker died overwrites it with the same bits; only a worker that
    dies while writing leaves its hidden private directory behind."""
    results, caught = _decode(function, indices, *arguments)
    stored = []
    path = directory
    try:
        os.makedirs(directory, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=directory, prefix=".part-") as private:
            for n, result in zip(indices, results):
                name = f"{n:0{width}d}.npy"
                part, path = os.path.join(private, name), os.path.join(directory, name)
                np.save(part, result.smoothed)
                os.replace(part, path)
                stored.append(StoredResult(result.log_likelihood, path))
    except OSError as error:  # said with the worker, as the directory is the workers' and the caller's
        from distributed import get_worker
        raise OSError(f"directory: cannot write {path} on the worker at {get_worker().address}: "
                      f"{error.strerror or error}") from None
    return _sent(stored, caught)


# ------------------------------------------------------------ on the client

def _check_client(client) -> None:
    """Refuses anything but an open distributed.Client."""
    from distributed import Client
    if not isinstance(client, Client):
        raise TypeError(f"client: expected a distributed.Client, got {client!r}")
    if client.status in ("closing", "closed"):
        raise ClientClosedError(f"client: the Dask client is {client.status}: connect a new one")


def _partition_count(client, works: Sequence[int]) -> int:
    _check_client(client)
    threads = max(1, sum(client.nthreads().values()))
    return min(PARTITIONS_PER_THREAD * threads, max(1, -(-sum(works) // PARTITION_WORK)))


def _submitted(client, task: Callable, *arguments):
    _check_client(client)
    with warnings.catch_warnings():
        # The data travel inside the tasks, not scattered ahead, so that the scheduler
        # can run a task again elsewhere when the worker holding its data dies.
        warnings.filterwarnings("ignore", "Large object of size", UserWarning)
        return client.submit(task, *arguments, pure=False)


def _gathered(client, futures: list) -> list[tuple[list, list]]:
    """The (results, warnings) of every task, once all have ended.

    A failed task raises its error as the caller's own rather than with a worker's
    traceback: of the failed tasks, the one naming the lowest sequence (one naming none
    first), so that the same input fails with the same error whichever task ends first.
    Cancelled tasks (the client closed during the call, say) raise one short error, not
    distributed's list of every task's key.
    """
    from distributed import wait
    try:
        wait(futures)
        errors = [future.exception() for future in futures if future.status == "error"]
        if not errors:
            return [([kind(*values) for values in found], caught) for kind, found, caught in client.gather(futures)]
    except CancelledError:
        if client.status in ("closing", "closed"):
            raise ClientClosedError("client: the Dask client was closed during the call, and its tasks "
                                    "cancelled") from None
        cancelled = sum(future.cancelled() for future in futures)
        lost = f": the client lost its scheduler (it is {client.status})" if client.status != "running" else ""
        raise CancelledError(f"client: tasks of the call were cancelled ({cancelled} of {len(futures)}){lost}") \
            from None

    def named(error: BaseException) -> int:
        found = _NAMED.match(str(error.args[0]) if error.args else "")
        return -1 if found is None else int(found.group(1))
    raise min(errors, key=named).with_traceback(None) from None


def run(client, task: Callable, sequences: list, per_sequence: dict[str, list], options: dict,
        threads: Optional[int], stacklevel: int) -> list:
    """task(indices, sequences, per_sequence, options, threads) on every partition of the
    sequences; the results of all partitions, in the order of the sequences.

    per_sequence: the arguments with a value per sequence (classes, restarts), each a
    list as long as `sequences`. The task returns _sent(results, warnings) per partition; the
    warnings are given again here, `stacklevel` frames up.
    """
    if not sequences:
        return []
    sequences = [list(x) if isinstance(x, Iterator) else x for x in sequences]  # a generator cannot travel
    works = [_work(x) for x in sequences]
    groups = partitions(works, _partition_count(client, works))
    futures = [_submitted(client, task, group, [sequences[n] for n in group],
                          {name: [values[n] for n in group] for name, values in per_sequence.items()},
                          options, threads)
               for group in groups]
    results: list = [None] * len(sequences)
    for group, (found, caught) in zip(groups, _gathered(client, futures)):
        for n, result in zip(group, found):
            results[n] = result
        for category, message in caught:
            warnings.warn(message, category, stacklevel=stacklevel + 1)
    return results


def decode_many(client, function: Callable, sequences, classes, restarts, workers: Optional[int], library, *,
                task: Callable = _decoded, stacklevel: int = 2, **options) -> list:
    """function(sequences, classes=, restarts=, workers=, library=, **options), one of this
    package's many-sequence decoders, on the cluster of `client`: its results in the order
    of the sequences.

    task(function, indices, ...) is the task that runs it on a partition. `stacklevel`
    frames up from here is the caller that the workers' warnings point at.
    """
    sequences, classes, restarts = many_arguments(sequences, classes, restarts)
    options["library"] = _portable_library(library)
    return run(client, functools.partial(task, function), sequences, {"classes": classes, "restarts": restarts},
               options, None if workers is None else check_workers(workers), stacklevel + 1)


def smooth_to_files(client, sequences, initial: ArrayLike, transition: ArrayLike, directory, *,
                    classes=None, restarts=None, workers: Optional[int] = None, on_zero: str = "raise",
                    check: bool = False, library=None) -> list[StoredResult]:
    """:func:`orvanel.smooth_many` on the cluster of `client`, for posteriors too large to gather.

    Each worker writes the smoothed posteriors of sequence n to ``<directory>/<n>.npy``
    (n zero-padded to the width of the last index, so that the names sort in order;
    T_n × K float64, bit for bit those of smooth_many; read them with ``np.load``), and
    only the log-likelihoods and the paths come back. `directory` must be one that
    every worker can write and the caller can read (a shared file system, or one
    machine); it is created if missing and files of the same names are replaced. A
    file appears whole or not at all. The other arguments are those of smooth_many;
    ``workers`` is the number of threads of each task (default: the worker's share of
    its machine's cores).
    """
    check_on_zero(on_zero)
    sequences, classes, restarts = many_arguments(sequences, classes, restarts)
    try:
        name = os.fspath(directory)
    except TypeError:
        raise TypeError(f"directory: expected the path of a directory, got {directory!r}") from None
    if not name:
        raise ValueError(f"directory: expected the path of a directory, got {directory!r}")
    directory = os.path.abspath(name)
    width = len(str(max(len(sequences) - 1, 0)))
    return decode_many(client, smooth_many, sequences, classes, restarts, workers, library,
                       task=functools.partial(_stored, directory, width), initial=initial,
                       transition=transition, on_zero=on_zero, check=check)


# ------------------------------------------------------------ fitting

def _held(data: Data) -> Data:
    """A partition of a fit's data, kept by a worker from one iteration to the next."""
    return data


def _expectations(model, data, indices: Sequence[int]) -> tuple[type, list, list]:
    """The E-step's statistics of one partition, on its worker (the library's threads on every core)."""
    try:
        return _sent([partial_statistics(model, data, range(len(data.observations)))], [])
    except (TypeError, ValueError, MemoryError) as error:
        raise _renamed(error, indices) from None


class Expectations:
    """The E-step of a fit on the cluster of `client`, one round trip per iteration.

    Each partition of the data goes to a worker once and stays there (when that worker
    dies, the scheduler makes it again elsewhere from its task, which holds it). An
    iteration sends the model to every partition's task and combines the statistics
    that they return (:func:`orvanel.fitting.combine`): for a built-in family exact
    sums, so that the totals are one machine's bit for bit.
    """

    def __init__(self, client, data: Data, n_states: int) -> None:
        self.client, self.count = client, len(data.observations)
        works = [len(x) * n_states**2 for x in data.observations]
        self.groups = partitions(works, _partition_count(client, works))
        library = _portable_library(data.library)
        self.held = [_submitted(client, _held, dataclasses.replace(data.subset(group), library=library))
                     for group in self.groups]

    def __call__(self, model, data: Data) -> Statistics:
        """The statistics of `model` over the data (the caller's `data`, held here already)."""
        futures = [_submitted(self.client, _expectations, model, held, group)
                   for held, group in zip(self.held, self.groups)]
        parts = [found[0] for found, _ in _gathered(self.client, futures)]
        # Each partition numbered its sequences from 0: number them as the caller's.
        return combine([dataclasses.replace(part, indices=tuple(group)) for group, part in zip(self.groups, parts)],
                       data.library)
