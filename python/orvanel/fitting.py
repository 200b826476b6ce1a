"""Fitting a model by expectation–maximisation: the E-step through the library, the M-step here.

Each iteration decodes every sequence with the current model (the library's smoothed
posteriors and expected counts, from log-likelihoods) and sets

- each class's transition matrix to its expected transition counts, row by row
  normalised (transitions across a restart are no transitions of any matrix);
- each class's initial distribution to its expected initial counts normalised: the
  posterior of step 0 of every sequence that starts in that class, and, since across a
  restart the initial weight of the later step's class weighs the earlier state, the
  posterior of every step after which the chain restarts into that class;
- the emission parameters to the maximisers of the posterior-weighted log-likelihood.

Zeros of the starting initial and transition stay zero (their counts are zero), so
left-to-right and sparse chains keep their shape. The log-likelihood never decreases
from one iteration to the next, up to rounding.
"""

from __future__ import annotations

import itertools
import math
import numbers
import os
import warnings
from dataclasses import dataclass, field
from typing import Callable, Iterable, Optional

import numpy as np

from ._arguments import INT32_MAX, check_class_range, describe_bytes, integral, named, per_sequence
from .decode import counts_and_smoothed_many
from .emissions import COVARIANCES, Emission, check_family, check_named, make_emission
from .errors import EmptyStateError, FitWarning, NonFiniteResultError
from .model import Model, class_vector, generator, sequences

__all__ = ["EStep", "EmptyStateError", "Fit", "FitWarning", "Statistics", "expectations", "fit", "maximise"]

FIXABLE = ("initial", "transition", "emission")

# A state whose expected occupancy over all steps is below this has lost every step.
EMPTY_OCCUPANCY = 1e-8


@dataclass(frozen=True, eq=False)
class Statistics:
    """What an E-step gives, summed over the sequences.

    transitions: M × K × K expected transition counts per class; initial: K × M
    expected initial counts (a column per class); occupancy: K, Σ_t of the posteriors;
    log_likelihood: the sum over the sequences; posteriors: the T × K smoothed
    posteriors of each sequence (for the emission's re-estimation).
    """

    transitions: np.ndarray
    initial: np.ndarray
    occupancy: np.ndarray
    log_likelihood: float
    posteriors: list


@dataclass(frozen=True, eq=False)
class Data:
    """The checked sequences of a fit: observations as the emission reads them, classes, restarts."""

    observations: list
    classes: list
    restarts: list
    annotated: bool
    library: object = None  # what the decoding functions take: a Library, a path, or None to find it

    @property
    def n_steps(self) -> int:
        return sum(len(x) for x in self.observations)

    def joined(self) -> np.ndarray:
        return np.concatenate(self.observations)


def gained_less(previous: float, last: float, tol: float) -> bool:
    """Whether an iteration from log-likelihood `previous` to `last` has converged."""
    return last - previous < tol * abs(previous)


# An E-step: the statistics of a model over the data (expectations, or a cluster's).
EStep = Callable[[Model, Data], Statistics]


@dataclass(frozen=True, eq=False)
class Fit:
    """What :func:`fit` returns.

    model: the fitted Model; trace: the log-likelihood of the start and of every
    iteration's model (trace[-1] is the fitted model's); converged: whether the last
    gain fell below the tolerance; n_parameters: the free parameters counted by aic
    (2p - 2 log L) and bic (p log N - 2 log L, N the number of steps).
    """

    model: Model
    trace: np.ndarray
    converged: bool
    n_parameters: int
    n_steps: int
    notes: tuple = field(default=())

    @property
    def log_likelihood(self) -> float:
        return float(self.trace[-1])

    @property
    def n_iter(self) -> int:
        return len(self.trace) - 1

    @property
    def aic(self) -> float:
        return 2 * self.n_parameters - 2 * self.log_likelihood

    @property
    def bic(self) -> float:
        return self.n_parameters * math.log(self.n_steps) - 2 * self.log_likelihood


def expectations(model: Model, data: Data) -> Statistics:
    """The E-step: the library's expected counts and smoothed posteriors of every sequence, from logs."""
    chain = model.chain_arguments(data.annotated)
    try:  # one smoothing of every sequence gives the counts and the posteriors
        counts, smoothed = counts_and_smoothed_many([model.emission.log_likelihood(x) for x in data.observations],
                                                    chain["initial"], chain["transition"],
                                                    data.classes if data.annotated else None,
                                                    data.restarts if data.restarts[0] is not None else None,
                                                    log=True, workers=None, check=False, library=data.library)
    except NonFiniteResultError as error:  # fit has no on_zero: say what can be done instead
        error.args = (error.explain("the model gives these observations no weight; start from other parameters "
                                    "or check the data"),)
        raise
    return Statistics(counts.transitions, counts.initial, counts.occupancy, counts.log_likelihood, smoothed)


def _normalised(counts: np.ndarray, previous: np.ndarray, what: str, notes: list) -> np.ndarray:
    """Each row of counts normalised; a row without counts keeps its previous value (noted)."""
    totals = counts.sum(axis=-1, keepdims=True)
    empty = totals[..., 0] <= 0
    for index in np.argwhere(empty):
        notes.append(what.format(*(int(i) + 1 for i in index)))
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(empty[..., None], previous, counts / totals)


def maximise(model: Model, statistics: Statistics, data: Data, fixed: Iterable[str] = (),
             notes: Optional[list] = None) -> Model:
    """The M-step: the model that maximises the expected complete log-weight of the statistics.

    Rows and classes without counts keep their values and are described in ``notes``.
    """
    notes = [] if notes is None else notes
    empty = np.flatnonzero(statistics.occupancy < EMPTY_OCCUPANCY)
    if empty.size and "emission" not in fixed:
        raise EmptyStateError(f"state(s) {empty.tolist()} (0-based) are occupied by no step (expected occupancy "
                              f"{statistics.occupancy[empty].tolist()}): their emission cannot be estimated; "
                              "fit fewer states or start elsewhere")
    initial, transition, emission = model.initial_rows, model.transition_stack, model.emission
    if "initial" not in fixed:
        initial = _normalised(statistics.initial.T, initial,
                              "class {0}: no sequence starts in it and no restart leads into it; "
                              "its initial distribution kept its value", notes)
    if "transition" not in fixed:
        transition = _normalised(statistics.transitions, transition,
                                 "class {0}, state {1} (1-based): no transition leaves the state in this class; "
                                 "its row of transition weights kept its value", notes)
    if "emission" not in fixed:
        emission = emission.reestimate(data.joined(), np.concatenate(statistics.posteriors))
    return model.with_parameters(initial, transition, emission)


def n_free_parameters(model: Model, fixed: Iterable[str]) -> int:
    """Free parameters: each distribution's non-zero entries less one, and the emission's."""
    count = 0
    if "initial" not in fixed:
        count += int(np.maximum((model.initial_rows > 0).sum(axis=-1) - 1, 0).sum())
    if "transition" not in fixed:
        count += int(np.maximum((model.transition_stack > 0).sum(axis=-1) - 1, 0).sum())
    if "emission" not in fixed:
        count += model.emission.n_parameters
    return count


def random_chain(n_states: int, n_classes: int, rng: np.random.Generator, single: bool):
    """Random initial rows and transition matrices, the transitions leaning to staying put."""
    initial = rng.dirichlet(np.ones(n_states), size=n_classes)
    transition = rng.dirichlet(np.ones(n_states), size=(n_classes, n_states)) + n_states * np.eye(n_states)
    transition /= transition.sum(axis=-1, keepdims=True)
    return (initial[0], transition[0]) if single else (initial, transition)


def _check_data(observations: list, many: bool, model: Model, classes, restarts, library=None) -> Data:
    all_classes = per_sequence(classes, "classes", len(observations), many)
    all_restarts = per_sequence(restarts, "restarts", len(observations), many)
    checked, checked_classes = [], []
    for n, (x, a) in enumerate(zip(observations, all_classes)):
        try:
            checked.append(model.emission.check(x))
            checked_classes.append(None if a is None else model.check_classes(a, len(checked[-1])))
        except (TypeError, ValueError) as error:
            raise named(error, n, many) from None
    return Data(checked, checked_classes, all_restarts, classes is not None, library)


def _checked_observations(raw: list, many: bool, emission, n_states: int) -> list[np.ndarray]:
    """Each sequence's observations as `emission` (an Emission object, or a family by name)
    reads them, with at least one step."""
    checked = []
    for n, x in enumerate(raw):
        try:
            array = emission.check(x) if isinstance(emission, Emission) else check_named(emission, x, n_states)
            if len(array) == 0:
                raise ValueError(f"observations: expected at least one step, got shape {array.shape}")
        except (TypeError, ValueError) as error:
            raise named(error, n, many) from None
        checked.append(array)
    return checked


def _n_classes(classes: list, lengths: list[int], n_states: int, many: bool) -> int:
    """M, the largest class, once every sequence's classes are checked; refused before
    anything of its size is asked for when K·M passes the library's 32-bit limit, or M
    the number of steps (classes without a step have nothing to fit)."""
    if classes[0] is None:
        return 1
    vectors = []
    for n, (a, T) in enumerate(zip(classes, lengths)):
        try:
            vectors.append(class_vector(a, T))
        except (TypeError, ValueError) as error:
            raise named(error, n, many) from None
    largest, where = 0, ""
    for n, vector in enumerate(vectors):
        t = int(np.argmax(vector))
        if vector[t] > largest:
            largest, where = integral(vector[t].item()), f"step {t}" + (f" of sequence {n}" if many else "")
    for n, vector in enumerate(vectors):
        try:
            check_class_range(vector, max(int(largest), 1))
        except ValueError as error:
            raise named(error, n, many) from None
    steps = sum(lengths)
    if n_states * largest > INT32_MAX:
        raise ValueError(f"classes: the largest class, {largest!r} ({where}), makes M = {largest!r} classes, and "
                         f"K·M = {n_states * largest!r} exceeds the library's 32-bit limit {INT32_MAX}")
    if largest > steps:
        raise ValueError(f"classes: the largest class, {largest!r} ({where}), makes M = {largest!r} classes, more "
                         f"than the {steps} steps of the observations, so that most classes have no step to fit "
                         "them: number the classes 1..M, or give a start of M classes")
    return int(largest)


def _memory() -> int:
    """The machine's physical memory in bytes (no limit where the system does not say)."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):  # no sysconf (Windows), or no such name
        return 2**63


def _fixed_names(fixed) -> tuple:
    if isinstance(fixed, str):  # one name, not its letters
        fixed = (fixed,)
    try:
        fixed = tuple(fixed)
    except TypeError:
        raise TypeError(f"fixed: expected names among {FIXABLE}, got {fixed!r}") from None
    unknown = [name for name in fixed if not isinstance(name, str) or name not in FIXABLE]
    if unknown:
        raise ValueError(f"fixed: expected names among {FIXABLE}, got {unknown}")
    return fixed


def _count(value, name: str, low: int, expected: str):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral) or value < low:
        raise ValueError(f"{name}: expected {expected}, got {value!r}")
    return int(value)


def fit(observations, n_states: int, emission="gaussian", *, classes=None, restarts=None,
        start: Optional[Model] = None, seed=None, n_init: int = 1, tol: float = 1e-8, max_iter: int = 200,
        fixed: Iterable[str] = (), progress: bool = False,
        callback: Optional[Callable[[int, Model, float], None]] = None, covariance: str = "full",
        library=None, expectations_for: Optional[Callable[[Data, int], EStep]] = None, stacklevel: int = 2) -> Fit:
    """:func:`orvanel.fit` (which says what the arguments are), its E-step a strategy:
    ``expectations_for(data, n_states)`` makes it once the data are checked (None:
    :func:`expectations`, the library on this machine). The warnings point `stacklevel`
    frames up.
    """
    fixed = _fixed_names(fixed)
    n_states = _count(n_states, "n_states", 1, "a positive integer")
    if n_states > INT32_MAX:
        raise ValueError(f"n_states: expected at most {INT32_MAX} states (the library's 32-bit sizes), got {n_states}")
    if not isinstance(covariance, str) or covariance not in COVARIANCES:
        raise ValueError(f"covariance: expected one of {COVARIANCES}, got {covariance!r}")
    n_init = _count(n_init, "n_init", 1, "a positive integer, and 1 with a start")
    if start is not None and n_init != 1:
        raise ValueError(f"n_init: expected a positive integer, and 1 with a start, got {n_init!r}")
    max_iter = _count(max_iter, "max_iter", 0, "a non-negative integer")
    if isinstance(tol, (bool, np.bool_)) or not isinstance(tol, numbers.Real):
        raise TypeError(f"tol: expected a non-negative tolerance (a real number), got {tol!r}")
    if not tol >= 0:
        raise ValueError(f"tol: expected a non-negative tolerance, got {tol!r}")
    if start is not None and not isinstance(start, Model):
        raise TypeError(f"start: expected a Model or None, got {type(start).__name__}")
    if start is not None and start.n_states != n_states:
        raise ValueError(f"start: expected a model of n_states = {n_states} states, got {start.n_states}")
    if not isinstance(emission, Emission):
        check_family(emission)
    if callback is not None and not callable(callback):
        raise TypeError(f"callback: expected a function of (iteration, model, log_likelihood) or None, "
                        f"got {type(callback).__name__}")

    rng = generator(seed)
    raw, many = sequences(observations)
    checked = _checked_observations(raw, many, start.emission if start is not None else emission, n_states)
    n_classes = _n_classes(per_sequence(classes, "classes", len(raw), many), [len(x) for x in checked],
                           n_states, many)
    if start is None and emission == "gaussian" and not many and checked[0].ndim == 2 and checked[0].shape[1] > 1:
        T, D = checked[0].shape
        warnings.warn(f"observations: one {T} × {D} array is read as one sequence of {T} steps of "
                      f"{D}-dimensional observations (a {D}-dimensional Gaussian); if its rows are {T} sequences, "
                      "pass a list of arrays, one per sequence (and [observations] to say it is one)",
                      FitWarning, stacklevel=stacklevel)

    chain_bytes = 16 * n_classes * n_states**2  # the transition matrices and their random draws
    if start is None and chain_bytes > _memory():
        raise MemoryError(f"n_states: out of memory: the random start's transition matrices (M = {n_classes} classes "
                          f"of K × K = {n_states} × {n_states}) take {describe_bytes(chain_bytes)}, more than this "
                          f"machine's {describe_bytes(_memory())}")

    def random_start() -> Model:
        return Model(*random_chain(n_states, n_classes, rng, classes is None),
                     make_emission(emission, checked, n_states, rng, covariance))

    first = start if start is not None else random_start()
    starts = itertools.chain([first], (random_start() for _ in range(n_init - 1)))
    data = _check_data(checked, many, first, classes, restarts, library)
    if "transition" not in fixed and all(len(x) < 2 for x in data.observations):
        raise ValueError("observations: no sequence has two steps, so there is no transition to fit "
                         "(pass fixed=('transition',) to fit the rest)")
    notes = [f"sequence {n} has {len(x)} step: it informs the initial distribution and the emission only"
             for n, x in enumerate(data.observations) if len(x) < 2]

    estep = expectations if expectations_for is None else expectations_for(data, n_states)
    best = None
    for number, model in enumerate(starts):
        try:
            result = _run(model, data, estep, fixed, tol, max_iter, progress, callback, notes)
        except EmptyStateError as error:
            if n_init == 1:
                raise
            warnings.warn(f"start {number}: {error}; trying the next start", FitWarning, stacklevel=stacklevel)
            continue
        if best is None or result.log_likelihood > best.log_likelihood:
            best = result
    if best is None:
        raise EmptyStateError(f"every one of the {n_init} starts lost a state; fit fewer states")
    for note in dict.fromkeys(best.notes):
        warnings.warn(note, FitWarning, stacklevel=stacklevel)
    return best


def _run(model: Model, data: Data, estep: EStep, fixed: tuple, tol: float,
         max_iter: int, progress: bool, callback, notes: list) -> Fit:
    notes = list(notes)
    trace = []
    converged = False
    bar = None
    if progress:
        from tqdm import tqdm
        bar = tqdm(total=max_iter, desc="EM", unit="it")
    try:
        for iteration in range(max_iter + 1):
            statistics = estep(model, data)
            trace.append(statistics.log_likelihood)
            if callback is not None:
                callback(iteration, model, statistics.log_likelihood)
            if bar is not None and iteration:
                bar.update()
                bar.set_postfix(log_likelihood=f"{statistics.log_likelihood:.6g}")
            if iteration and gained_less(trace[-2], trace[-1], tol):
                converged = True
                break
            if iteration == max_iter:
                break
            model = maximise(model, statistics, data, fixed, notes)
    finally:
        if bar is not None:
            bar.close()
    return Fit(model, np.array(trace), converged, n_free_parameters(model, fixed), data.n_steps, tuple(notes))


def checked_data(observations: list, model: Model, classes: Optional[list], restarts: Optional[list],
                 library=None) -> Data:
    """Many sequences' observations, classes and restarts checked as :func:`fit` checks
    them, for `model` (a fit's start); the errors name the sequence by its index."""
    return _check_data(_checked_observations(observations, True, model.emission, model.n_states), True, model,
                       classes, restarts, library)


def fit_from(start: Model, data: Data, estep: EStep, *, fixed: Iterable[str] = (), tol: float = 1e-8,
             max_iter: int = 200, progress: bool = False, callback=None) -> Fit:
    """The fit from `start` of data checked elsewhere (:func:`checked_data`, on a cluster's
    workers) through the E-step `estep`: as :func:`fit` with that start."""
    return _run(start, data, estep, _fixed_names(fixed), tol, _count(max_iter, "max_iter", 0, "a non-negative integer"),
                progress, callback, [])
