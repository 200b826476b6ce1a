"""The functions that take ``client=``: on this machine, or on the Dask cluster of a
``distributed.Client`` (:mod:`orvanel.cluster`), with the same results.

Below this module nothing knows of Dask: the decoders of :mod:`orvanel.decode` run on
this machine, and the fit of :mod:`orvanel.fitting` takes its E-step as a strategy.
"""

from __future__ import annotations

import functools
from typing import Callable, Iterable, Optional, Sequence

from numpy.typing import ArrayLike

from . import decode, fitting
from ._arguments import check_on_zero, check_workers, log_flags
from .checkpoint import resumed
from .cluster import Expectations, decode_many, fit_held, on_the_clusters_side
from .decode import LibraryArgument, SmoothResult, ViterbiResult
from .fitting import Fit, Stopping
from .model import Model

__all__ = ["fit", "smooth_many", "viterbi_many"]


CLUSTER_DEFAULTS = {"lengths": None, "timeout": None, "progress": False}


def _on_the_cluster(client, function: Callable, sequences, classes, restarts, workers: Optional[int], library, *,
                    log: bool, on_zero: str, cluster: dict, **options) -> list:
    """`function` (a decoder of many sequences) on the cluster of `client`, its options
    checked here first as they are on one machine."""
    check_on_zero(on_zero)
    log_flags(log)
    check_workers(workers)
    return decode_many(client, function, sequences, classes, restarts, workers, library, stacklevel=3, log=log,
                       on_zero=on_zero, **cluster, **options)


def _on_this_machine(cluster: dict) -> None:
    """Refuses the options of a cluster's call without a client."""
    for name, value in cluster.items():
        if value is not CLUSTER_DEFAULTS[name] and value is not None and value is not False:
            raise ValueError(f"{name}: only for a call on a cluster (client=)")


def smooth_many(sequences: Iterable[ArrayLike], initial: ArrayLike, transition: ArrayLike, *,
                classes: Optional[Sequence[ArrayLike]] = None, restarts: Optional[Sequence[ArrayLike]] = None,
                log: bool = False, workers: Optional[int] = None, on_zero: str = "raise", check: bool = False,
                library: LibraryArgument = None, client=None, outputs: Optional[Iterable[str]] = None, lengths=None,
                timeout: Optional[float] = None, progress: bool = False) -> list[SmoothResult]:
    """:func:`smooth` on many independent sequences of one model, in one call of the library.

    sequences: the likelihood matrices, one per sequence (each T_n × K), in any iterable.
    classes, restarts: None, or one vector per sequence.
    workers: threads to use (default: one per processor).
    client: a ``distributed.Client``: the sequences are decoded on its cluster, in
    partitions of similar work, with the same results (:mod:`orvanel.cluster`);
    workers is then the number of threads of each task (default: the worker's share of
    its machine's cores), and sequences may also be dask arrays or storage that the
    workers read (a directory of .npy files or a Zarr group; lengths= with one dask
    array of concatenated sequences); timeout= (seconds) ends a call that has not
    ended, and progress=True draws a bar of its tasks.
    outputs: the matrices to return, among "filtered", "predicted" and "smoothed" (None:
    all three); the others are None in the results, and not gathered from a cluster.

    Every sequence is checked before any is decoded; an error names the sequence. The
    library carries several sequences at once in the vector lanes of each thread; the
    results are those of one-by-one :func:`smooth` calls, bit for bit, whatever the
    number of workers, in the order of the sequences. Likelihoods in C or Fortran order
    are read without a copy. The result matrices of consecutive sequences are views of
    shared blocks of about 32 MiB: copy a matrix to keep it without its block.

    >>> results = smooth_many([[[0.9, 0.2], [0.1, 0.8]], [[0.3, 0.6]]],
    ...                       [0.5, 0.5], [[0.7, 0.3], [0.4, 0.6]], workers=2)
    >>> [r.smoothed.shape for r in results]
    [(2, 2), (1, 2)]
    """
    cluster = {"lengths": lengths, "timeout": timeout, "progress": progress}
    if client is not None:
        return _on_the_cluster(client, decode.smooth_many, sequences, classes, restarts, workers, library,
                               initial=initial, transition=transition, log=log, on_zero=on_zero, check=check,
                               outputs=decode.check_outputs(outputs), cluster=cluster)
    _on_this_machine(cluster)
    return decode.smooth_many(sequences, initial, transition, classes=classes, restarts=restarts, log=log,
                              workers=workers, on_zero=on_zero, check=check, library=library, outputs=outputs)


def viterbi_many(sequences: Iterable[ArrayLike], initial: ArrayLike, transition: ArrayLike,
                 classes: Optional[Sequence[ArrayLike]] = None, restarts: Optional[Sequence[ArrayLike]] = None, *,
                 log: bool = False, workers: Optional[int] = None, on_zero: str = "raise", check: bool = False,
                 library: LibraryArgument = None, client=None, lengths=None, timeout: Optional[float] = None,
                 progress: bool = False) -> list[ViterbiResult]:
    """:func:`viterbi` of many sequences of one model in one call (arguments as in
    :func:`orvanel.smooth_many`, client= and its options too); the same paths whatever
    the number of workers."""
    cluster = {"lengths": lengths, "timeout": timeout, "progress": progress}
    if client is not None:
        return _on_the_cluster(client, decode.viterbi_many, sequences, classes, restarts, workers, library,
                               initial=initial, transition=transition, log=log, on_zero=on_zero, check=check,
                               cluster=cluster)
    _on_this_machine(cluster)
    return decode.viterbi_many(sequences, initial, transition, classes, restarts, log=log, workers=workers,
                               on_zero=on_zero, check=check, library=library)


def fit(observations, n_states: int, emission="gaussian", *, classes=None, restarts=None,
        start: Optional[Model] = None, seed=None, n_init: int = 1, tol: float = 1e-8, max_iter: int = 200,
        fixed: Iterable[str] = (), progress: bool = False,
        callback: Optional[Callable[[int, Model, float], None]] = None, covariance: str = "full",
        weights=None, known=None, workers: Optional[int] = None, library=None, client=None, init: str = "random",
        min_iter: int = 0, tol_mode: str = "relative", checkpoint=None, resume=None, timeout: Optional[float] = None,
        lengths=None) -> Fit:
    """Fits a chain and its emission to one sequence or many by expectation–maximisation.

    observations: one array (T × D, or T scalars or symbols; for "fixed" the T × K
    likelihoods) or a list of numpy arrays, one per sequence. NaN is a missing value
    (and -1 a missing categorical symbol; see :mod:`orvanel.emissions`); infinities are
    refused, naming the step. One 2-D array of
    several columns given to "gaussian" is read as T × D, with a FitWarning that says
    so (its rows may have been meant as sequences: pass [observations] to say it is one).
    n_states: K. emission: "categorical", "poisson", "gaussian" (covariance="full" or
    "diag" for D > 1), "bernoulli" (T × D binary marks), "fixed", or an Emission object
    (its parameters start the first start; with n_init > 1 the others are its family's
    ``random_start``).
    classes, restarts: per sequence (a list with many sequences), as in :func:`orvanel.smooth`.
    start: a Model to start from; otherwise n_init seeded starts, keeping the best.
    init: how a start without ``start`` is drawn: "random" (the family's random start:
    means at randomly chosen steps) or "kmeans" (the means at k-means centres of the
    observations, scipy's kmeans2 seeded from ``seed``; Gaussian and Poisson). Either
    way the chain is random, leaning to staying put, and a seed gives the same start.
    tol, tol_mode: converged when an iteration gains less than ``tol·|log-likelihood|``
    (tol_mode="relative", the default: the log-likelihood grows with the number of
    steps, and a relative tolerance asks the same precision of a short series and a
    long one) or less than tol itself (tol_mode="absolute", hmmlearn's reading).
    max_iter: at most this many M-steps per start; min_iter: at least this many before
    convergence is tested (min_iter = max_iter runs a fixed number of iterations).
    fixed: any of "initial", "transition", "emission", held at their starting values.
    progress: a progress bar (tqdm) on standard error. callback(iteration, model,
    log_likelihood) is called on every model the E-step evaluates.
    weights: one weight ≥ 0 per sequence (its statistics and log-likelihood count that
    many times; 0 leaves it out). known: per sequence T states (0-based), -1 where the
    state is not known (every other state has likelihood 0 at a known step).
    workers: the library's threads (default: one per core); the fit's bits do not
    depend on them.
    library: as in :func:`orvanel.smooth`.
    client: a ``distributed.Client``: the data go to its workers once, each E-step runs
    there and the M-step here (:class:`orvanel.cluster.Expectations`); timeout= (seconds)
    bounds each iteration's wait for the cluster. The observations may then also stay
    on the cluster's side (dask arrays, lengths= with one of them concatenated, a
    directory of .npy files or a Zarr group of "observations" and "lengths": see
    :mod:`orvanel.cluster`), each worker reading its partitions once; such a fit starts
    from start=.
    checkpoint: a file that the model and the trace are written to after every
    iteration (atomically: :mod:`orvanel.checkpoint`); resume: such a file, to continue
    its fit (no start=; one start only): the result is bit for bit that of the fit
    never stopped, given the same data and arguments.

    Zeros of a start's initial and transition stay zero. A state that loses every step
    raises EmptyStateError; classes and rows without data keep their starting values,
    with a FitWarning.

    Reproducible: with a built-in family each iteration's statistics are exactly rounded
    sums over the sequences, so the same start gives the same trace and parameters, bit
    for bit, whatever the thread count, the order of the library's work, the machine or
    the host (R's orvanel_fit), and on a cluster whatever its partitions.
    """
    if client is None:
        _on_this_machine({"timeout": timeout, "lengths": lengths})
    expectations_for = None if client is None else functools.partial(Expectations.of_data, client, timeout=timeout)

    def run(start: Optional[Model], max_iter: int, min_iter: int, callback) -> Fit:
        if client is not None and on_the_clusters_side(observations):
            return fit_held(client, observations, n_states, start=start, lengths=lengths, classes=classes,
                            restarts=restarts, fixed=fixed, tol=tol, tol_mode=tol_mode, min_iter=min_iter,
                            max_iter=max_iter, progress=progress, callback=callback, workers=workers,
                            library=library, timeout=timeout)
        return fitting.fit(observations, n_states, emission, classes=classes, restarts=restarts, start=start,
                           seed=seed, n_init=n_init, tol=tol, max_iter=max_iter, fixed=fixed, progress=progress,
                           callback=callback, covariance=covariance, weights=weights, known=known, workers=workers,
                           library=library, stacklevel=4 if checkpoint is None and resume is None else 5, init=init,
                           min_iter=min_iter, tol_mode=tol_mode, expectations_for=expectations_for)
    if checkpoint is None and resume is None:
        return run(start, max_iter, min_iter, callback)
    return resumed(run, checkpoint=checkpoint, resume=resume, start=start, n_init=n_init,
                   stopping=Stopping(tol, tol_mode, min_iter, max_iter), callback=callback)
