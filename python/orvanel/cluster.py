"""Many sequences on a Dask cluster: partitions of similar work, one task each.

The decoders of many sequences take ``client=`` a ``distributed.Client``
(:mod:`orvanel.api`); this module does their work there. The sequences are grouped into
partitions of similar total work (Σ T·K² of their steps), each partition is one task, and
each task runs the same many-sequence call on its worker that the caller would run on one
machine, on the worker's share of its cores. Every sequence's result is computed by the
same library code whatever the partition, so the results, put back in the order of the
sequences, are those of the call on one machine bit for bit.

Where the sequences are:

- in the caller's memory (a list of arrays): they travel inside the tasks, so that the
  scheduler can run a task again on another worker when its worker dies;
- on the cluster's side: a list of ``dask.array`` arrays (one per sequence), or one
  ``dask.array`` of the sequences concatenated with their ``lengths=``, computed on the
  workers; or storage that the workers read (:mod:`orvanel.stores`: the path of a
  directory of .npy files or of a Zarr group, or a zarr Group). Each task then reads its
  own sequences, and nothing large passes through the caller or the scheduler.

Where the results go: back to the caller (:func:`decode_many`), to storage written by
the workers (:func:`smooth_to_files`), or into lazy ``dask.array`` arrays
(:func:`smooth_arrays`); ``outputs=`` keeps the smoothed posteriors alone, or any of
the filtered, predicted and smoothed.

A partition refused for its input fails the call with the error the call on one machine
raises, naming the sequence by its index in the caller's list (the lowest such index
when several partitions fail). A call ends, with an error of :mod:`orvanel.errors`
saying which, when the client is closed before or during it (:class:`ClientClosedError`),
the client loses its scheduler (:class:`SchedulerLostError`), the scheduler has no
workers (:class:`NoWorkersError`), every task left sits on workers paused for their
memory (:class:`PausedWorkersError`), or ``timeout=`` seconds pass
(:class:`ClusterTimeoutError`); its tasks are then cancelled. ``progress=True`` draws a
bar (tqdm) of the tasks ended.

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
import time
import warnings
from collections.abc import Iterator
from concurrent.futures import CancelledError
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional, Sequence
from urllib.parse import urlsplit

import numpy as np
from numpy.typing import ArrayLike

from ._arguments import check_on_zero, check_workers, each_named, many_arguments
from ._library import load_library, path_argument
from ._native import Library
from .decode import check_outputs, smooth_many
from .errors import (ClientClosedError, ClusterError, ClusterTimeoutError, NoWorkersError, PausedWorkersError,
                     SchedulerLostError)
from .fitting import Data, Fit, Statistics, checked_data, combine, fit_from, partial_statistics, sums_statistics
from .model import Model
from .stores import store_of, writer_for

__all__ = ["ClientClosedError", "ClusterError", "ClusterTimeoutError", "Expectations", "LazySmooth", "NoWorkersError",
           "PausedWorkersError", "SchedulerLostError", "StoredResult", "decode_many", "of_observations", "partitions",
           "smooth_arrays", "smooth_to_files"]

# Partitions per worker thread: a few, so that a slow or lost worker's share spreads over the others.
PARTITIONS_PER_THREAD = 4
# A fit's partitions stay where they are for every iteration: one per worker thread, so
# that an iteration is one task per thread and one round trip.
FIT_PARTITIONS_PER_THREAD = 1
# Work (Σ T·K²) per partition at least, where there is that much: a task costs the
# scheduler and the transfer about a millisecond.
PARTITION_WORK = 2**22
# How often a waiting call looks at its cluster, and how long it bears a cluster without
# workers or with only paused ones before it ends (seconds).
POLL = 0.25
PATIENCE = 10.0

FORMATS = ("npy", "zarr")

_NAMED = re.compile(r"^sequence (\d+): ")
CLOSED_DURING = "client: the Dask client was closed during the call, and its tasks cancelled"


@dataclass(frozen=True)
class StoredResult:
    """What :func:`smooth_to_files` returns per sequence: its log-likelihood, where its
    smoothed posteriors are (T × K float64; None unless kept), and where each kept output is."""

    log_likelihood: float
    path: Optional[str]
    paths: dict = dataclasses.field(default_factory=dict)


@dataclass(frozen=True)
class LazySmooth:
    """What :func:`smooth_arrays` returns: for each kept output, one lazy T_n × K
    ``dask.array`` per sequence, and the N log-likelihoods as one lazy ``dask.array``."""

    arrays: dict
    log_likelihood: object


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


def _work(shape) -> int:
    """T·K² of a likelihood matrix's shape; 1 for anything else, which its task then refuses."""
    return shape[0] * shape[1] ** 2 if len(shape) == 2 else 1


def _shape(sequence) -> tuple:
    try:
        return np.shape(sequence)
    except ValueError:  # ragged rows
        return ()


def _portable_library(library) -> Optional[str]:
    """The library argument as it can travel to another machine: a path, or None."""
    if library is None:
        return None
    path = library.path if isinstance(library, Library) else path_argument(library)
    # A bare file name is the dynamic loader's to find, on every machine alike.
    return path if os.path.basename(path) == path else os.path.abspath(path)


# ------------------------------------------------------------ on the workers

def _worker_threads(host_threads: dict, library) -> int:
    """This worker's share of its cores: those its process may run on (the library's count:
    its affinity mask and cgroup quota) over its own threads, and at most the machine's
    cores over the threads of every worker on the machine, so that the workers of one
    machine never run more threads than it has cores."""
    from distributed import get_worker
    worker = get_worker()
    own = worker.state.nthreads
    threads = load_library(library).default_threads() // own
    sharing = host_threads.get(urlsplit(worker.address).hostname, own)
    return max(1, min(threads, (os.cpu_count() or 1) // max(sharing, 1)))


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


def _read(indices: Sequence[int], inputs, per_sequence: dict) -> tuple[list, dict]:
    """A partition's sequences and per-sequence arguments: given, or read from its store."""
    if not hasattr(inputs, "read"):
        return inputs, per_sequence
    read = inputs.read(indices)
    return read.pop("sequences"), {**per_sequence, **read}


def _decode(function: Callable, indices: Sequence[int], inputs, per_sequence: dict, options: dict,
            threads: Optional[int], host_threads: dict) -> tuple[list, list]:
    """A partition's results from `function` (a many-sequence call of this package), and
    the warnings it gave (the worker's own would go to its log, not to the caller)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            sequences, per_sequence = _read(indices, inputs, per_sequence)
            results = function(sequences, **per_sequence, **options,
                               workers=_worker_threads(host_threads, options.get("library"))
                               if threads is None else threads)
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


def _writing(writer, write: Callable, *arguments):
    """write(*arguments) on a worker, its errors said with the worker, as the directory is
    the workers' and the caller's."""
    try:
        return write(*arguments)
    except OSError as error:
        from distributed import get_worker
        where = error.filename or writer.directory
        raise OSError(f"directory: cannot write {where} on the worker at {get_worker().address}: "
                      f"{error.strerror or error}") from None


def _stored(writer, function: Callable, outputs: tuple, indices: Sequence[int], *arguments) -> tuple[type, list, list]:
    """A partition smoothed by `function`, each sequence's kept outputs written by `writer`."""
    results, caught = _decode(function, indices, *arguments)
    stored = []
    for n, result in zip(indices, results):
        paths = _writing(writer, writer.write, n, {name: getattr(result, name) for name in outputs})
        stored.append(StoredResult(result.log_likelihood, paths.get("smoothed"), paths))
    return _sent(stored, caught)


def _lazy_part(*arguments) -> list:
    """The task of a lazy partition: its results, kept on the worker until asked for."""
    return _decode(*arguments)[0]


def _field(results: list, position: int, name: str) -> np.ndarray:
    return np.asarray(getattr(results[position], name))


# ------------------------------------------------------------ on the client

def _check_client(client) -> None:
    """Refuses anything but a distributed.Client connected to its scheduler."""
    from distributed import Client
    if not isinstance(client, Client):
        raise TypeError(f"client: expected a distributed.Client, got {client!r}")
    if client.status in ("closing", "closed"):
        raise ClientClosedError(f"client: the Dask client is {client.status}: connect a new one")
    if client.status != "running":
        raise SchedulerLostError(f"client: the Dask client lost its scheduler at {_address(client)} (it is "
                                 f"{client.status}): start the scheduler again, or connect a new client")


def _address(client) -> str:
    return getattr(client.scheduler, "address", None) or "its address"


def _host_threads(client) -> dict:
    """The threads of the workers of each machine."""
    threads: dict = {}
    for address, count in client.nthreads().items():
        host = urlsplit(address).hostname
        threads[host] = threads.get(host, 0) + count
    return threads


def _partition_count(client, works: Sequence[int], per_thread: int = PARTITIONS_PER_THREAD) -> int:
    _check_client(client)
    threads = max(1, sum(client.nthreads().values()))
    return min(per_thread * threads, max(1, -(-sum(works) // PARTITION_WORK)))


def _submitted(client, task: Callable, *arguments):
    _check_client(client)
    with warnings.catch_warnings():
        # The data travel inside the tasks, not scattered ahead, so that the scheduler
        # can run a task again elsewhere when the worker holding its data dies.
        warnings.filterwarnings("ignore", "Large object of size", UserWarning)
        return client.submit(task, *arguments, pure=False)


def _is_dask_array(value) -> bool:
    return type(value).__name__ == "Array" and type(value).__module__.startswith("dask.array")


@dataclass
class _Inputs:
    """The sequences of a call as its tasks get them: `given` (a list of arrays, in memory
    or dask arrays) or `store` (read by the tasks), and the shape of each."""

    shapes: list
    given: Optional[list] = None
    store: object = None

    def of(self, group: Sequence[int]):
        return self.store if self.store is not None else [self.given[n] for n in group]


def _inputs(sequences, lengths, name: str) -> _Inputs:
    """Where the sequences of a call are (see the module's help)."""
    store = store_of(sequences, name)
    if store is not None:
        if lengths is not None:
            raise ValueError("lengths: a store holds its sequences' lengths; give none")
        return _Inputs(store.shapes(), store=store)
    if _is_dask_array(sequences):
        if lengths is None:
            raise ValueError("lengths: one dask array of concatenated sequences needs their lengths")
        lengths = np.asarray(lengths)
        if lengths.ndim != 1 or lengths.dtype.kind not in "iu" or (lengths < 0).any():
            raise ValueError(f"lengths: expected a vector of non-negative integers, got {lengths!r}")
        offsets = np.concatenate([[0], np.cumsum(lengths)])
        if offsets[-1] != sequences.shape[0]:
            raise ValueError(f"lengths: they add up to {offsets[-1]} steps, the sequences have {sequences.shape[0]}")
        given = [sequences[int(a):int(b)] for a, b in zip(offsets, offsets[1:])]
        return _Inputs([x.shape for x in given], given=given)
    if lengths is not None:
        raise ValueError("lengths: only for one dask array of concatenated sequences")
    return None


def _on_the_workers(client, inputs: _Inputs, group: Sequence[int]):
    """A partition's inputs as its task takes them: dask arrays become futures of their
    values, computed on the workers."""
    given = inputs.of(group)
    if isinstance(given, list) and any(_is_dask_array(x) for x in given):
        return client.compute(given)
    return given


def _stalled(client, pending: list) -> Optional[str]:
    """Why the `pending` tasks cannot run, if they cannot: no workers, or only paused ones."""
    workers = client.scheduler_info().get("workers", {})
    if not workers:
        return "no workers"
    paused = sorted(address for address, worker in workers.items() if worker.get("status") == "paused")
    if not paused:
        return None
    processing = client.processing()
    keys = {future.key for future in pending}
    on_paused = {key for address in paused for key in processing.get(address, ())}
    if len(paused) == len(workers) or keys <= on_paused:
        return "paused: " + ", ".join(paused)
    return None


def _cluster_error(client, reason: str) -> ClusterError:
    if reason == "no workers":
        return NoWorkersError(f"client: the scheduler at {_address(client)} has no workers to run the call on: "
                              f"start some (dask worker {_address(client)})")
    return PausedWorkersError(f"client: every task left of the call sits on workers paused for their memory "
                              f"({reason[len('paused: '):]}): give them more memory, or fewer threads")


def _waited(client, futures: list, timeout: Optional[float], progress: bool, what: str) -> None:
    """Waits until every future has ended, watching the cluster; ends with the package's
    error (the futures cancelled) when it cannot finish."""
    from distributed import wait
    deadline = None if timeout is None else time.monotonic() + timeout
    pending, stalled_since = list(futures), None
    bar = None
    if progress:
        from tqdm import tqdm
        bar = tqdm(total=len(futures), desc=what, unit="task")
    try:
        while pending:
            step = POLL if deadline is None else max(0.0, min(POLL, deadline - time.monotonic()))
            try:
                wait(pending, timeout=step)
            except TimeoutError:
                pass
            left = [future for future in pending if not future.done()]
            if bar is not None:
                bar.update(len(pending) - len(left))
            progressed, pending = len(left) < len(pending), left
            if not pending:
                break
            _check_client(client)
            # The scheduler is asked how its workers are only when nothing has ended for a while.
            reason = None if progressed else _stalled(client, pending)
            now = time.monotonic()
            stalled_since = None if reason is None else stalled_since or now
            past = deadline is not None and now >= deadline
            if reason is not None and (past or now - stalled_since >= PATIENCE):  # the cause, rather than the time
                raise _cluster_error(client, reason)
            if past:
                raise ClusterTimeoutError(f"client: the call did not end within timeout={timeout!r} s "
                                          f"({len(pending)} of {len(futures)} tasks left)")
    except ClusterError:
        if client.status == "running":
            client.cancel(pending)
        raise
    except (CancelledError, OSError):  # a closed client or a lost scheduler cancels the tasks: say which
        _check_client(client)
        raise
    finally:
        if bar is not None:
            bar.close()


def _gathered(client, futures: list, timeout: Optional[float] = None, progress: bool = False,
              what: str = "tasks") -> list:
    """The results of every task, once all have ended.

    A failed task raises its error as the caller's own rather than with a worker's
    traceback: of the failed tasks, the one naming the lowest sequence (one naming none
    first), so that the same input fails with the same error whichever task ends first.
    Cancelled tasks raise one short error, not distributed's list of every task's key.
    """
    try:
        _waited(client, futures, timeout, progress, what)
        errors = [future.exception() for future in futures if future.status == "error"]
        if not errors:
            return client.gather(futures)
    except ClientClosedError:  # open when the tasks were submitted
        raise ClientClosedError(CLOSED_DURING) from None
    except CancelledError:
        if client.status in ("closing", "closed"):
            raise ClientClosedError(CLOSED_DURING) from None
        _check_client(client)
        cancelled = sum(future.cancelled() for future in futures)
        raise ClusterError(f"client: tasks of the call were cancelled ({cancelled} of {len(futures)})") from None

    def named(error: BaseException) -> int:
        found = _NAMED.match(str(error.args[0]) if error.args else "")
        return -1 if found is None else int(found.group(1))
    raise min(errors, key=named).with_traceback(None) from None


def run(client, task: Callable, inputs: _Inputs, per_sequence: dict[str, list], options: dict,
        threads: Optional[int], stacklevel: int, timeout: Optional[float] = None, progress: bool = False,
        what: str = "tasks") -> list:
    """task(indices, inputs, per_sequence, options, threads, host_threads) on every
    partition of the sequences; the results of all partitions, in the order of the sequences.

    per_sequence: the arguments with a value per sequence (classes, restarts), each a
    list as long as the sequences. The task returns _sent(results, warnings) per
    partition; the warnings are given again here, `stacklevel` frames up.
    """
    if not inputs.shapes:
        return []
    works = [_work(shape) for shape in inputs.shapes]
    groups = partitions(works, _partition_count(client, works))
    host_threads = _host_threads(client)
    futures = [_submitted(client, task, group, _on_the_workers(client, inputs, group),
                          {name: [values[n] for n in group] for name, values in per_sequence.items()},
                          options, threads, host_threads)
               for group in groups]
    results: list = [None] * len(inputs.shapes)
    for group, (kind, found, caught) in zip(groups, _gathered(client, futures, timeout, progress, what)):
        for n, values in zip(group, found):
            results[n] = kind(*values)
        for category, message in caught:
            warnings.warn(message, category, stacklevel=stacklevel + 1)
    return results


def _check_timeout(timeout) -> Optional[float]:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
        raise ValueError(f"timeout: expected a positive number of seconds or None, got {timeout!r}")
    return float(timeout)


def _prepared(sequences, classes, restarts, lengths, library, options: dict, name: str = "likelihoods"
              ) -> tuple[_Inputs, dict]:
    """The inputs of a decoding call and its per-sequence arguments, checked as on one
    machine; `name` is what a Zarr group calls the sequences."""
    inputs = _inputs(sequences, lengths, name)
    if inputs is None:
        sequences, classes, restarts = many_arguments(sequences, classes, restarts)
        sequences = [list(x) if isinstance(x, Iterator) else x for x in sequences]  # a generator cannot travel
        inputs = _Inputs([_shape(x) for x in sequences], given=sequences)
    else:
        count = len(inputs.shapes)
        _, classes, restarts = many_arguments([None] * count, classes, restarts)
        for name, given in (("classes", classes), ("restarts", restarts)):
            if given[0] is not None and name in getattr(inputs.store, "per_step", ()):
                raise ValueError(f"{name}: the Zarr group holds them already; give none")
    options["library"] = _portable_library(library)
    return inputs, {"classes": classes, "restarts": restarts}


def of_observations(decoder: Callable, sequences: list, *, model, classes: list, restarts: list, **options) -> list:
    """`decoder` (a many-sequence decoder of this package) of the log-likelihoods that
    `model` gives the observations `sequences`."""
    logs = each_named(model.log_likelihoods, sequences)
    annotated = classes[0] is not None
    return decoder(logs, **model.chain_arguments(annotated), classes=classes if annotated else None,
                   restarts=restarts, log=True, **options)


def decode_many(client, function: Callable, sequences, classes, restarts, workers: Optional[int], library, *,
                lengths=None, timeout: Optional[float] = None, progress: bool = False,
                stacklevel: int = 2, name: str = "likelihoods", **options) -> list:
    """function(sequences, classes=, restarts=, workers=, library=, **options), one of this
    package's many-sequence decoders, on the cluster of `client`: its results in the order
    of the sequences.

    `stacklevel` frames up from here is the caller that the workers' warnings point at;
    `name` is the name of the sequences in a Zarr group. function may be
    ``functools.partial(of_observations, decoder, model=model)`` for the observations of a model.
    """
    timeout = _check_timeout(timeout)
    _check_client(client)
    inputs, per_sequence = _prepared(sequences, classes, restarts, lengths, library, options, name)
    return run(client, functools.partial(_decoded, function), inputs, per_sequence, options,
               None if workers is None else check_workers(workers), stacklevel + 1, timeout, progress,
               getattr(function, "__name__", "decoding"))


def _directory(directory) -> str:
    try:
        name = os.fspath(directory)
    except TypeError:
        raise TypeError(f"directory: expected the path of a directory, got {directory!r}") from None
    if not name:
        raise ValueError(f"directory: expected the path of a directory, got {directory!r}")
    return os.path.abspath(name)


def smooth_to_files(client, sequences, initial: ArrayLike, transition: ArrayLike, directory, *,
                    classes=None, restarts=None, lengths=None, outputs=("smoothed",), format: str = "npy",
                    workers: Optional[int] = None, on_zero: str = "raise", check: bool = False,
                    timeout: Optional[float] = None, progress: bool = False, library=None) -> list[StoredResult]:
    """:func:`orvanel.smooth_many` on the cluster of `client`, the posteriors written by the workers.

    format "npy": sequence n's smoothed posteriors go to ``<directory>/<n>.npy`` and its
    other kept outputs to ``<directory>/<n>.<output>.npy`` (n zero-padded to the width
    of the last index, so that the names sort in order; T_n × K float64, bit for bit
    those of smooth_many; read them with ``np.load``). format "zarr": a Zarr group at
    `directory` with arrays ``<output>/<n>``, and ``log_likelihood`` (N values) once all
    are written. Only the log-likelihoods and the paths come back. `directory` must be
    one that every worker can write and the caller can read (a shared file system, or one
    machine); it is created if missing and results of the same names are replaced. Each
    appears whole or not at all. outputs: any of "filtered", "predicted", "smoothed".
    The other arguments are those of smooth_many and of :func:`decode_many`;
    ``workers`` is the number of threads of each task (default: the worker's share of
    its cores).
    """
    check_on_zero(on_zero)
    outputs, timeout = check_outputs(outputs), _check_timeout(timeout)
    if not isinstance(format, str) or format not in FORMATS:
        raise ValueError(f"format: expected one of {FORMATS}, got {format!r}")
    directory = _directory(directory)
    _check_client(client)
    options = {"initial": initial, "transition": transition, "on_zero": on_zero, "check": check, "outputs": outputs}
    inputs, per_sequence = _prepared(sequences, classes, restarts, lengths, library, options)
    read = getattr(inputs.store, "path", None)
    if read is not None and os.path.realpath(read) in (os.path.realpath(directory),
                                                       *map(os.path.realpath, Path(directory).parents)):
        raise ValueError(f"directory: {directory} is in the directory of the sequences, {read}: name another")
    writer = writer_for(directory, len(inputs.shapes), outputs, format)
    _gathered(client, [_submitted(client, _writing, writer, writer.prepare)], timeout)
    stored = run(client, functools.partial(_stored, writer, smooth_many, outputs), inputs, per_sequence, options,
                 None if workers is None else check_workers(workers), 2, timeout, progress, "smooth_to_files")
    log_likelihoods = np.array([s.log_likelihood for s in stored], dtype=np.float64)
    _gathered(client, [_submitted(client, _writing, writer, writer.finish, log_likelihoods)], timeout)
    return stored


def smooth_arrays(client, sequences, initial: ArrayLike, transition: ArrayLike, *, classes=None, restarts=None,
                  lengths=None, outputs=("smoothed",), workers: Optional[int] = None, on_zero: str = "raise",
                  library=None) -> LazySmooth:
    """:func:`orvanel.smooth_many` as lazy ``dask.array`` arrays, nothing computed yet.

    Each partition of the sequences (on the cluster of `client`, which sets how many) is
    one task of the graph; computing an array runs the tasks it needs on the workers,
    and ``client.persist`` keeps the results there. The values are bit for bit those of
    smooth_many; an error is raised when the array is computed. Arguments as in
    :func:`smooth_to_files`; the workers' warnings are not given again.
    """
    import dask
    import dask.array as da
    check_on_zero(on_zero)
    outputs = check_outputs(outputs)
    threads = None if workers is None else check_workers(workers)
    _check_client(client)
    options = {"initial": initial, "transition": transition, "on_zero": on_zero, "outputs": outputs}
    inputs, per_sequence = _prepared(sequences, classes, restarts, lengths, library, options)
    works = [_work(shape) for shape in inputs.shapes]
    host_threads = _host_threads(client)
    arrays: dict = {name: [None] * len(works) for name in outputs}
    log_likelihoods: list = [None] * len(works)
    task = dask.delayed(_lazy_part, pure=False)
    for group in partitions(works, _partition_count(client, works)):
        part = task(smooth_many, group, inputs.of(group),
                    {name: [values[n] for n in group] for name, values in per_sequence.items()}, options,
                    threads, host_threads)
        for position, n in enumerate(group):
            for name in outputs:
                arrays[name][n] = da.from_delayed(dask.delayed(_field)(part, position, name),
                                                  shape=inputs.shapes[n], dtype=np.float64)
            log_likelihoods[n] = da.from_delayed(dask.delayed(_field)(part, position, "log_likelihood"),
                                                 shape=(), dtype=np.float64)
    return LazySmooth(arrays, da.stack(log_likelihoods) if log_likelihoods else da.empty(0))


# ------------------------------------------------------------ fitting

def _held(data: Data) -> Data:
    """A partition of a fit's data, kept by a worker from one iteration to the next."""
    return data


def _loaded(indices: Sequence[int], inputs, per_sequence: dict, start: Model, annotated: bool, library,
            workers: Optional[int]) -> Data:
    """A partition of a fit's data read where it is and checked as on one machine, kept by
    a worker from one iteration to the next (and read again when that worker dies)."""
    try:
        sequences, per_sequence = _read(indices, inputs, per_sequence)
        restarts = per_sequence["restarts"]
        return checked_data(sequences, start, per_sequence["classes"] if annotated else None,
                            None if restarts[0] is None else restarts, library, workers)
    except (TypeError, ValueError, MemoryError) as error:
        raise _renamed(error, indices) from None


def _expectations(model, data, indices: Sequence[int], host_threads: dict) -> tuple[type, list, list]:
    """The E-step's statistics of one partition, on its worker (the fit's workers= threads,
    else the worker's share of its cores)."""
    try:
        workers = data.workers or _worker_threads(host_threads, data.library)
        return _sent([partial_statistics(model, data, range(len(data.observations)), workers)], [])
    except (TypeError, ValueError, MemoryError) as error:
        raise _renamed(error, indices) from None


class Expectations:
    """The E-step of a fit on the cluster of `client`, one round trip per iteration.

    Each partition of the data goes to a worker once and stays there (when that worker
    dies, the scheduler makes it again elsewhere from its task, which holds it or reads
    it). An iteration sends the model to every partition's task and combines the
    statistics that they return (:func:`orvanel.fitting.combine`): for a built-in family
    exact sums, so that the totals are one machine's bit for bit, whatever the
    partitions; a few kilobytes per partition beside the model, never posteriors (but for
    a family of one's own without ``statistics`` and ``maximise``).
    """

    def __init__(self, client, groups: list, held: list, timeout: Optional[float]) -> None:
        self.client, self.groups, self.held, self.timeout = client, groups, held, timeout
        self.host_threads = _host_threads(client)

    @classmethod
    def of_data(cls, client, data: Data, n_states: int, timeout: Optional[float] = None) -> "Expectations":
        """The E-step over `data`, checked here and sent to the workers once."""
        timeout = _check_timeout(timeout)
        works = [len(x) * n_states**2 for x in data.observations]
        groups = partitions(works, _partition_count(client, works, FIT_PARTITIONS_PER_THREAD))
        library = _portable_library(data.library)
        held = [_submitted(client, _held, dataclasses.replace(data.subset(group), library=library))
                for group in groups]
        return cls(client, groups, held, timeout)

    def __call__(self, model, data: Data) -> Statistics:
        """The statistics of `model` over the data (the caller's `data`, held here already)."""
        futures = [_submitted(self.client, _expectations, model, held, group, self.host_threads)
                   for held, group in zip(self.held, self.groups)]
        parts = [kind(*found[0]) for kind, found, _ in _gathered(self.client, futures, self.timeout)]
        # Each partition numbered its sequences from 0: number them as the caller's.
        return combine([dataclasses.replace(part, indices=tuple(group)) for group, part in zip(self.groups, parts)],
                       data.library)


def on_the_clusters_side(observations) -> bool:
    """Whether `observations` are sequences that the workers read: storage or dask arrays."""
    return (isinstance(observations, (str, os.PathLike)) or _is_dask_array(observations)
            or type(observations).__module__.startswith("zarr")
            or (isinstance(observations, list) and bool(observations) and _is_dask_array(observations[0])))


def fit_held(client, observations, n_states: int, *, start: Optional[Model], lengths=None, classes=None,
             restarts=None, fixed=(), tol: float = 1e-8, tol_mode: str = "relative", min_iter: int = 0,
             max_iter: int = 200, progress: bool = False, callback=None, workers: Optional[int] = None, library=None,
             timeout: Optional[float] = None) -> Fit:
    """:func:`orvanel.fit` of sequences on the cluster's side (storage, dask arrays: see the
    module's help), each partition read once by a worker and kept there; from `start`, as
    a random start would read the data here, with a family whose statistics are summed
    (a built-in one, or one's own with ``statistics`` and ``maximise``): posteriors would
    bring the data here."""
    if not isinstance(start, Model):
        raise TypeError("start: a fit of sequences on the cluster's side starts from a Model (a random start "
                        f"would read the data here), got {type(start).__name__}")
    if not sums_statistics(start.emission):
        raise TypeError(f"start: a fit of sequences on the cluster's side needs a family whose statistics are "
                        f"summed (a built-in one, or one with statistics and maximise); "
                        f"{type(start.emission).__name__} re-estimates from every posterior")
    if start.n_states != n_states:
        raise ValueError(f"start: expected a model of n_states = {n_states} states, got {start.n_states}")
    timeout = _check_timeout(timeout)
    _check_client(client)
    inputs = _inputs(observations, lengths, "observations") or _Inputs([x.shape for x in observations],
                                                                       given=list(observations))  # dask arrays
    count = len(inputs.shapes)
    _, classes, restarts = many_arguments([None] * count, classes, restarts)
    per_step = getattr(inputs.store, "per_step", ())
    annotated = classes[0] is not None or "classes" in per_step
    steps = [shape[0] if shape else 0 for shape in inputs.shapes]
    works = [T * n_states**2 for T in steps]
    groups = partitions(works, _partition_count(client, works, FIT_PARTITIONS_PER_THREAD))
    library = _portable_library(library)
    workers = None if workers is None else check_workers(workers)
    held = [_submitted(client, _loaded, group, _on_the_workers(client, inputs, group),
                       {"classes": [classes[n] for n in group], "restarts": [restarts[n] for n in group]},
                       start, annotated, library, workers) for group in groups]
    # Here, the steps of each sequence without their values, which stay on the workers.
    data = Data([np.empty((T, 0)) for T in steps], classes, [None] * count, annotated, library, workers=workers)
    estep = Expectations(client, groups, held, timeout)
    if "transition" not in fixed and all(T < 2 for T in steps):
        raise ValueError("observations: no sequence has two steps, so there is no transition to fit "
                         "(pass fixed=('transition',) to fit the rest)")
    return fit_from(start, data, estep, fixed=fixed, tol=tol, tol_mode=tol_mode, min_iter=min_iter,
                    max_iter=max_iter, progress=progress, callback=callback)
