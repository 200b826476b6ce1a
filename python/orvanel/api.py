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
from .cluster import Expectations, decode_many
from .decode import LibraryArgument, SmoothResult, ViterbiResult
from .fitting import Fit
from .model import Model

__all__ = ["fit", "smooth_many", "viterbi_many"]


def _on_the_cluster(client, function: Callable, sequences, classes, restarts, workers: Optional[int], library, *,
                    log: bool, on_zero: str, **options) -> list:
    """`function` (a decoder of many sequences) on the cluster of `client`, its options
    checked here first as they are on one machine."""
    check_on_zero(on_zero)
    log_flags(log)
    check_workers(workers)
    return decode_many(client, function, sequences, classes, restarts, workers, library, stacklevel=3, log=log,
                       on_zero=on_zero, **options)


def smooth_many(sequences: Iterable[ArrayLike], initial: ArrayLike, transition: ArrayLike, *,
                classes: Optional[Sequence[ArrayLike]] = None, restarts: Optional[Sequence[ArrayLike]] = None,
                log: bool = False, workers: Optional[int] = None, on_zero: str = "raise", check: bool = False,
                library: LibraryArgument = None, client=None, outputs: Optional[Iterable[str]] = None
                ) -> list[SmoothResult]:
    """:func:`smooth` on many independent sequences of one model, in one call of the library.

    sequences: the likelihood matrices, one per sequence (each T_n × K), in any iterable.
    classes, restarts: None, or one vector per sequence.
    workers: threads to use (default: one per processor).
    client: a ``distributed.Client``: the sequences are decoded on its cluster, in
    partitions of similar work, with the same results (:mod:`orvanel.cluster`);
    workers is then the number of threads of each task (default: the worker's share of
    its machine's cores).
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
    if client is not None:
        return _on_the_cluster(client, decode.smooth_many, sequences, classes, restarts, workers, library,
                               initial=initial, transition=transition, log=log, on_zero=on_zero, check=check,
                               outputs=decode.check_outputs(outputs))
    return decode.smooth_many(sequences, initial, transition, classes=classes, restarts=restarts, log=log,
                              workers=workers, on_zero=on_zero, check=check, library=library, outputs=outputs)


def viterbi_many(sequences: Iterable[ArrayLike], initial: ArrayLike, transition: ArrayLike,
                 classes: Optional[Sequence[ArrayLike]] = None, restarts: Optional[Sequence[ArrayLike]] = None, *,
                 log: bool = False, workers: Optional[int] = None, on_zero: str = "raise", check: bool = False,
                 library: LibraryArgument = None, client=None) -> list[ViterbiResult]:
    """:func:`viterbi` of many sequences of one model in one call (arguments as in
    :func:`orvanel.smooth_many`, client= too); the same paths whatever the number of workers."""
    if client is not None:
        return _on_the_cluster(client, decode.viterbi_many, sequences, classes, restarts, workers, library,
                               initial=initial, transition=transition, log=log, on_zero=on_zero, check=check)
    return decode.viterbi_many(sequences, initial, transition, classes, restarts, log=log, workers=workers,
                               on_zero=on_zero, check=check, library=library)


def fit(observations, n_states: int, emission="gaussian", *, classes=None, restarts=None,
        start: Optional[Model] = None, seed=None, n_init: int = 1, tol: float = 1e-8, max_iter: int = 200,
        fixed: Iterable[str] = (), progress: bool = False,
        callback: Optional[Callable[[int, Model, float], None]] = None, covariance: str = "full",
        weights=None, known=None, workers: Optional[int] = None, library=None, client=None, init: str = "random",
        min_iter: int = 0, tol_mode: str = "relative") -> Fit:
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
    client: a ``distributed.Client``: each E-step runs on its cluster, the M-step here
    (:class:`orvanel.cluster.Expectations`).

    Zeros of a start's initial and transition stay zero. A state that loses every step
    raises EmptyStateError; classes and rows without data keep their starting values,
    with a FitWarning.

    Reproducible: with a built-in family each iteration's statistics are exactly rounded
    sums over the sequences, so the same start gives the same trace and parameters, bit
    for bit, whatever the thread count, the order of the library's work, the machine or
    the host (R's orvanel_fit), and on a cluster whatever its partitions.
    """
    return fitting.fit(observations, n_states, emission, classes=classes, restarts=restarts, start=start, seed=seed,
                       n_init=n_init, tol=tol, max_iter=max_iter, fixed=fixed, progress=progress, callback=callback,
                       covariance=covariance, weights=weights, known=known, workers=workers, library=library,
                       stacklevel=3, init=init, min_iter=min_iter, tol_mode=tol_mode,
                       expectations_for=None if client is None else functools.partial(Expectations, client))
