"""Fitting a model by expectation–maximisation.

For the built-in families every iteration is two calls of the library: one E-step over
every sequence (orvanel_em_statistics: the log-densities, the smoothing, the chain's
expected counts and the family's posterior-weighted statistics, summed exactly over
the sequences, so that they have the same bits for any thread count, order or grouping
of the sequences) and the M-step (orvanel_em_maximise). A fit from the same start so
gives the same bits at every iteration on every machine, in every host, and on a
cluster with any partitioning (:func:`partial_statistics`, :func:`combine`).

A family of one's own (a subclass of :class:`orvanel.Emission`) computes its
log-likelihoods here, the library smooths them, and the emission is re-estimated by
its ``reestimate(observations, posteriors)``, or, where it defines them, by
``maximise`` of the sum of its ``statistics(observations, posteriors)``.

The M-step sets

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

import dataclasses
import itertools
import math
import numbers
import os
import warnings
from dataclasses import dataclass, field
from typing import Callable, Iterable, NoReturn, Optional

import numpy as np

from . import _native
from ._arguments import (INT32_MAX, as_array, check_class_range, check_workers, describe_bytes, each_named, integral,
                         named, per_sequence, step_vector)
from ._library import library_of
from .decode import counts_and_smoothed_many
from .emissions import (COVARIANCES, Categorical, Emission, Gaussian, NativeEmission, alphabet_of, check_family,
                        check_named, make_emission)
from .errors import EmptyStateError, FitWarning, NonFiniteResultError, VarianceFloorWarning, ZeroNormaliserError
from .model import Model, class_vector, generator, restart_flags, sequences
from .starts import check_init, kmeans_emission

__all__ = ["EStep", "EmptyStateError", "Fit", "FitWarning", "PartialStatistics", "Statistics", "combine",
           "draw_start", "expectations", "fit", "maximise", "n_free_parameters", "partial_statistics"]

FIXABLE = ("initial", "transition", "emission")
FIX_FLAGS = {"initial": _native.FIX_INITIAL, "transition": _native.FIX_TRANSITION, "emission": _native.FIX_EMISSION}

# How tol is read: a gain below tol·|log-likelihood| ("relative"), or below tol ("absolute").
TOL_MODES = ("relative", "absolute")

# A state whose expected occupancy over all steps is below this has lost every step (the library's rule).
EMPTY_OCCUPANCY = 1e-8


@dataclass(frozen=True, eq=False)
class Statistics:
    """What an E-step gives, summed over the sequences.

    transitions: M × K × K expected transition counts per class; initial: K × M
    expected initial counts (a column per class); occupancy: K, Σ_t of the posteriors;
    log_likelihood: the sum over the sequences (each weighted); emission: the family's
    statistics (a built-in family's as the library lays them out, or the sum of a
    family's own ``statistics``), or None; posteriors: the T × K smoothed posteriors of
    each sequence where the family re-estimates from them, else None.
    """

    transitions: np.ndarray
    initial: np.ndarray
    occupancy: np.ndarray
    log_likelihood: float
    posteriors: Optional[list] = None
    emission: object = None


@dataclass(frozen=True, eq=False)
class Data:
    """The checked sequences of a fit: observations as the emission reads them, classes,
    restart flags (int32, or None), known states (int32, -1 where unknown, or None), the
    sequences' weights (or None: each weighs 1), and the threads of the library's calls
    (workers, None for every core)."""

    observations: list
    classes: list
    restarts: list
    annotated: bool
    library: object = None  # what the decoding functions take: a Library, a path, or None to find it
    known: Optional[list] = None
    weights: Optional[np.ndarray] = None
    workers: Optional[int] = None

    @property
    def n_steps(self) -> int:
        return sum(len(x) for x in self.observations)

    def joined(self) -> np.ndarray:
        return np.concatenate(self.observations)

    def subset(self, indices) -> "Data":
        """The data of the sequences at `indices`, in that order."""
        def pick(values):
            return None if values is None else [values[n] for n in indices]
        return dataclasses.replace(self, observations=pick(self.observations), classes=pick(self.classes),
                                   restarts=pick(self.restarts), known=pick(self.known),
                                   weights=None if self.weights is None else self.weights[list(indices)])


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


# ------------------------------------------------------------ the built-in families: the library's EM

def _chain(model: Model, data: Data) -> _native.Chain:
    """The model's chain in the library's layouts, and its variant for the data."""
    return model.native_chain(data.restarts[0] is not None, data.annotated)


def _observed(emission: NativeEmission, data: Data) -> list:
    """The sequences as orvanel_em_statistics reads them (the restarting variant reads
    classes, of one class where the data have none)."""
    restarting = data.restarts[0] is not None
    return [_native.Observed(emission.observations(x),
                             np.ones(len(x), dtype=np.int32) if a is None and restarting else a, r,
                             None if data.known is None else data.known[n])
            for n, (x, a, r) in enumerate(zip(data.observations, data.classes, data.restarts))]


def _no_zero_step(results: np.ndarray, indices) -> None:
    """Refuses a sequence that the model gives no weight (a step no state explains)."""
    zero = np.flatnonzero(results["first_zero_step"] >= 0)
    if zero.size:
        n = int(zero[0])
        error = ZeroNormaliserError(int(results["first_zero_step"][n]), 0.0, indices[n], log=True)
        error.args = (error.explain("the model gives these observations no weight; start from other parameters "
                                    "or check the data"),)
        raise error


def _statistics_of(arrays: _native.StatisticsArrays, K: int, M: int) -> Statistics:
    return Statistics(arrays.transitions.reshape((K, K, M), order="F").transpose(2, 0, 1), arrays.initial,
                      arrays.occupancy, arrays.log_likelihood, emission=arrays.emission)


def _native_statistics(model: Model, data: Data, exact: bool, indices=None) -> _native.StatisticsArrays:
    """One E-step of the library over the data, whose sequences are those at `indices` of
    the caller's (default: all, in order)."""
    lib = library_of(data.library)
    arrays, results = lib.em_statistics(_chain(model, data), model.emission.native(),
                                        _observed(model.emission, data), data.weights, check_workers(data.workers),
                                        exact=exact)
    _no_zero_step(results, range(len(data.observations)) if indices is None else indices)
    return arrays


@dataclass(frozen=True, eq=False)
class PartialStatistics:
    """The E-step's statistics of some of a fit's sequences, to be combined with the
    others' (:func:`combine`).

    For a built-in family, the library's exact sums of the sequences (`values` of them),
    kept compact so that any partitioning combines to the bits of one call: of each sum
    only its words low..high-1 (`low`, `high`: uint8 per sum), those outside being zero,
    one after the other in `digits` (uint32 where they fit, the top digit of a sum, which
    is signed, as its 32 low bits; else int64). For a family of one's own, `statistics`:
    the sums of its sequences (and their posteriors, by index in `indices`, where the
    family re-estimates from them)."""

    K: int
    M: int
    values: int = 0
    low: Optional[np.ndarray] = None
    high: Optional[np.ndarray] = None
    digits: Optional[np.ndarray] = None
    statistics: Optional[Statistics] = None
    indices: tuple = ()


# The signed digit of an exact sum: its words below are digits 0..2^32-1, those above counts.
TOP_DIGIT = _native.EXACT_WORDS - 4


def _run_positions(low: np.ndarray, high: np.ndarray) -> np.ndarray:
    """The flat word positions of each sum's words low..high-1, sum after sum."""
    lengths = high.astype(np.int64) - low
    starts = np.arange(len(low), dtype=np.int64) * _native.EXACT_WORDS + low
    offsets = np.cumsum(lengths) - lengths
    return np.repeat(starts - offsets, lengths) + np.arange(int(lengths.sum()), dtype=np.int64)


def _compact(exact: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Exact sums as (low, high, digits) of PartialStatistics."""
    nonzero = exact.reshape(-1, _native.EXACT_WORDS) != 0
    used = nonzero.any(axis=1)
    low = np.where(used, nonzero.argmax(axis=1), 0).astype(np.uint8)
    high = np.where(used, _native.EXACT_WORDS - nonzero[:, ::-1].argmax(axis=1), 0).astype(np.uint8)
    positions = _run_positions(low, high)
    words = exact[positions]
    top = positions % _native.EXACT_WORDS == TOP_DIGIT
    fits = np.where(top, (words >= -2**31) & (words < 2**31), (words >= 0) & (words < 2**32))
    return low, high, words.astype(np.uint32) if fits.all() else words


def _expanded(part: "PartialStatistics") -> tuple[np.ndarray, np.ndarray]:
    """The positions and int64 values of a PartialStatistics' words."""
    positions = _run_positions(part.low, part.high)
    words = part.digits.astype(np.int64)
    if part.digits.dtype == np.uint32:
        top = positions % _native.EXACT_WORDS == TOP_DIGIT
        words = np.where(top & (words >= 2**31), words - 2**32, words)
    return positions, words


def partial_statistics(model: Model, data: Data, indices, workers: Optional[int] = None) -> PartialStatistics:
    """The statistics of `model` over the sequences of `data` at `indices` (a cluster's
    partition), with `workers` threads (default: data.workers)."""
    indices = tuple(int(n) for n in indices)
    count = len(data.observations)
    if not indices or not all(0 <= n < count for n in indices):
        raise ValueError(f"indices: expected at least one index of the {count} sequences, each within "
                         f"0..{count - 1}, got {list(indices)}")
    part = dataclasses.replace(data.subset(indices), workers=data.workers if workers is None else workers)
    K, M = model.n_states, model.n_classes
    if not isinstance(model.emission, NativeEmission):
        return PartialStatistics(K, M, statistics=_posterior_expectations(model, part, indices), indices=indices)
    exact = _native_statistics(model, part, exact=True, indices=indices).exact
    return PartialStatistics(K, M, exact.size // _native.EXACT_WORDS, *_compact(exact), indices=indices)


def _added(a, b):
    """Two statistics of a family of one's own added: arrays and numbers, or tuples, lists
    and dicts of them, entry by entry."""
    if isinstance(a, dict):
        return {key: _added(a[key], b[key]) for key in a}
    if isinstance(a, (tuple, list)):
        return type(a)(_added(x, y) for x, y in zip(a, b))
    return a + b


def combine(partials, library=None) -> Statistics:
    """The statistics of all the partitions' sequences: for a built-in family their exact
    sums added word by word and rounded once by the library (``library`` as in
    :func:`orvanel.smooth`), the bits of one E-step over all of them whatever the
    partitioning; for a family of one's own, their sums in the order given."""
    partials = list(partials)
    if not partials:
        raise ValueError("partials: expected the statistics of at least one partition")
    first = partials[0]
    K, M = first.K, first.M
    if first.statistics is not None:
        parts = [p.statistics for p in partials]
        posteriors = None
        if parts[0].posteriors is not None:
            count = sum(len(p.indices) for p in partials)
            posteriors = [None] * count
            for p in partials:
                for n, posterior in zip(p.indices, p.statistics.posteriors):
                    posteriors[n] = posterior
        emission = parts[0].emission
        for part in parts[1:]:
            emission = None if emission is None else _added(emission, part.emission)
        return Statistics(sum(p.transitions for p in parts), sum(p.initial for p in parts),
                          sum(p.occupancy for p in parts), sum(p.log_likelihood for p in parts), posteriors, emission)
    words = np.zeros(first.values * _native.EXACT_WORDS, dtype=np.int64)
    for p in partials:
        positions, values = _expanded(p)
        words[positions] += values
    values = library_of(library).exact_round(words)
    counts = (K * K * M, K * M, K)
    transitions, initial, occupancy = np.split(values[:sum(counts)], np.cumsum(counts)[:-1])
    return Statistics(transitions.reshape((K, K, M), order="F").transpose(2, 0, 1),
                      np.asfortranarray(initial.reshape((K, M), order="F")), occupancy, float(values[-1]),
                      emission=values[sum(counts):-1])


def _native_maximise(model: Model, statistics: Statistics, data: Data, fixed: Iterable[str], notes: list) -> Model:
    K, M = model.n_states, model.n_classes
    arrays = _native.StatisticsArrays(statistics.transitions.transpose(1, 2, 0).reshape((K, K * M), order="F"),
                                      statistics.initial, statistics.occupancy, statistics.emission,
                                      statistics.log_likelihood)
    flags = sum(FIX_FLAGS[name] for name in set(fixed))
    try:
        chain, parameters, report = library_of(data.library).em_maximise(_chain(model, data),
                                                                          model.emission.native(), arrays, flags)
    except _native.EmptyStateRefusal:
        _refuse_empty(statistics.occupancy)
    for c in np.flatnonzero(report["initial_kept"]):
        notes.append(f"class {c + 1}: no sequence starts in it and no restart leads into it; "
                     "its initial distribution kept its value")
    for index in np.flatnonzero(report["transition_kept"]):
        notes.append(f"class {index // K + 1}, state {index % K + 1} (1-based): no transition leaves the state in "
                     "this class; its row of transition weights kept its value")
    emission = model.emission if "emission" in fixed else model.emission.with_parameters(parameters)
    floored = np.flatnonzero(report["floored"]).tolist()
    if floored:
        warnings.warn(f"Gaussian: the variance of state(s) {floored} fell below its floor "
                      f"{model.emission.variance_floor!r} and was held there (the state(s) collapsed onto too few "
                      "observations)", VarianceFloorWarning, stacklevel=3)
    return model.with_parameters(chain.initial.T, chain.transition.reshape((K, K, M), order="F").transpose(2, 0, 1),
                                 emission)


def _refuse_empty(occupancy: np.ndarray) -> NoReturn:
    """Raises the EmptyStateError of the states whose occupancy is below EMPTY_OCCUPANCY."""
    empty = np.flatnonzero(occupancy < EMPTY_OCCUPANCY)
    raise EmptyStateError(f"state(s) {empty.tolist()} (0-based) are occupied by no step (expected occupancy "
                          f"{occupancy[empty].tolist()}): their emission cannot be estimated; "
                          "fit fewer states or start elsewhere")


# ------------------------------------------------------------ families of one's own: posteriors

class FamilyError(ValueError):
    """A family of one's own gave what no family may (a NaN log-likelihood): the fit names
    the iteration."""


def _family_log_likelihoods(emission: Emission, x: np.ndarray, n: int, known: Optional[np.ndarray]) -> np.ndarray:
    L = np.asarray(emission.log_likelihood(x), dtype=np.float64)
    bad = np.isnan(L) | (L == np.inf)
    if bad.any():
        t, k = np.unravel_index(int(np.argmax(bad)), bad.shape)
        raise FamilyError(f"{type(emission).__name__}.log_likelihood gave {float(L[t, k])!r} at step {t}, state {k} "
                          f"of sequence {n} (log-likelihoods are finite or -inf)")
    if known is not None:
        steps = np.flatnonzero(known >= 0)
        L = L.copy()  # a known state: every other state's likelihood 0 there
        L[steps] = np.where(np.arange(L.shape[1])[None, :] == known[steps][:, None], L[steps], -np.inf)
    return L


def _family_statistics(emission: Emission) -> bool:
    """Whether the family sums statistics (and needs no posteriors gathered)."""
    return callable(getattr(emission, "statistics", None)) and callable(getattr(emission, "maximise", None))


def _posterior_expectations(model: Model, data: Data, indices=None) -> Statistics:
    """The E-step of a family of one's own: its log-likelihoods here, the library's expected
    counts and posteriors; the sequences of one weight smoothed in one call."""
    indices = range(len(data.observations)) if indices is None else indices
    weights = np.ones(len(data.observations)) if data.weights is None else data.weights
    logs = [_family_log_likelihoods(model.emission, x, indices[n], None if data.known is None else data.known[n])
            for n, x in enumerate(data.observations)]
    chain = model.chain_arguments(data.annotated)
    K, M = model.n_states, model.n_classes
    transitions, initial, occupancy = np.zeros((M, K, K)), np.zeros((K, M)), np.zeros(K)
    log_likelihood, emission = 0.0, None
    posteriors: list = [None] * len(logs)
    sums = _family_statistics(model.emission)
    for weight in dict.fromkeys(weights.tolist()):
        if weight == 0:
            continue
        group = [n for n in range(len(logs)) if weights[n] == weight]
        try:
            counts, smoothed = counts_and_smoothed_many(
                [logs[n] for n in group], chain["initial"], chain["transition"],
                [data.classes[n] for n in group] if data.annotated else None,
                [data.restarts[n] for n in group] if data.restarts[0] is not None else None,
                log=True, workers=data.workers, check=False, library=data.library)
        except NonFiniteResultError as error:  # fit has no on_zero: say what can be done instead
            if error.sequence is not None:
                error.sequence = indices[group[error.sequence]]
            error.args = (error.explain("the model gives these observations no weight; start from other "
                                        "parameters or check the data"),)
            raise
        transitions += weight * counts.transitions
        initial += weight * counts.initial
        occupancy += weight * counts.occupancy
        log_likelihood += weight * counts.log_likelihood
        for n, tau in zip(group, smoothed):
            tau = tau if weight == 1 else weight * tau
            if sums:
                one = model.emission.statistics(data.observations[n], tau)
                emission = one if emission is None else _added(emission, one)
            else:
                posteriors[n] = tau
    if not sums:
        for n in range(len(logs)):
            if posteriors[n] is None:  # a sequence that weighs 0
                posteriors[n] = np.zeros((len(logs[n]), K))
    return Statistics(transitions, initial, occupancy, log_likelihood, None if sums else posteriors, emission)


def expectations(model: Model, data: Data) -> Statistics:
    """The E-step on this machine: one call of the library for a built-in family, else the
    posterior path of a family of one's own."""
    if isinstance(model.emission, NativeEmission):
        return _statistics_of(_native_statistics(model, data, exact=False), model.n_states, model.n_classes)
    return _posterior_expectations(model, data)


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
    if isinstance(model.emission, NativeEmission):
        return _native_maximise(model, statistics, data, fixed, notes)
    if "emission" not in fixed and (statistics.occupancy < EMPTY_OCCUPANCY).any():
        _refuse_empty(statistics.occupancy)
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
        if statistics.posteriors is None:
            emission = emission.maximise(statistics.emission)
        else:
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


def _family_of(emission, covariance: str) -> tuple:
    """The family of a start (a name, or the class of an emission object) and its covariance
    (a Gaussian object's own)."""
    family = type(emission) if isinstance(emission, Emission) else emission
    return family, emission.covariance if isinstance(emission, Gaussian) else covariance


def _draw_start(checked: list, n_states: int, n_classes: int, single: bool, family, rng: np.random.Generator,
                covariance: str, init: str, alphabet: Optional[np.ndarray], given: Optional[Emission] = None) -> Model:
    """A seeded start: a random chain leaning to staying put, and the emission given, or the
    family's start of `init` (its random start, or k-means centres) with the alphabet of labels."""
    chain = random_chain(n_states, n_classes, rng, single)
    if given is not None:
        return Model(*chain, given)
    drawn = (kmeans_emission if init == "kmeans" else make_emission)(family, checked, n_states, rng, covariance)
    return Model(*chain, drawn if alphabet is None else Categorical(drawn.probabilities, alphabet))


def draw_start(observations, n_states: int, emission="gaussian", *, classes=None, seed=None,
               covariance: str = "full", init: str = "random") -> Model:
    """The first start that :func:`fit` draws with the same arguments (and no ``start``):
    the same model, bit for bit, from the same seed (or the same state of a Generator)."""
    n_states = _count(n_states, "n_states", 1, "a positive integer")
    if not isinstance(emission, Emission):
        check_family(emission)
    check_init(init, emission)
    rng = generator(seed)
    raw, many = sequences(observations)
    raw, alphabet = _encoded(raw, many, emission)
    checked = _checked_observations(raw, many, emission, n_states)
    n_classes = _n_classes(per_sequence(classes, "classes", len(raw), many), [len(x) for x in checked],
                           n_states, many)
    family, covariance = _family_of(emission, covariance)
    return _draw_start(checked, n_states, n_classes, classes is None, family, rng, covariance, init, alphabet,
                       emission if isinstance(emission, Emission) else None)


def _known_states(value, T: int, K: int) -> np.ndarray:
    """T known states, 0-based, -1 where unknown, as int32."""
    array = step_vector(value, "known", T, "iuf", "whole numbers", f"T = {T} states, one per step (-1 where unknown)")
    outside = (array < -1) | (array >= K)
    if outside.any():
        t = int(np.argmax(outside))
        raise ValueError(f"known: expected states within 0..{K - 1} (-1 where unknown), got {array[t]!r} at step {t}")
    return array.astype(np.int32)


def _sequence_weights(weights, count: int, many: bool) -> Optional[np.ndarray]:
    """One finite weight ≥ 0 per sequence, not all zero, as float64; None for None."""
    if weights is None:
        return None
    array = as_array(weights, "weights", "biuf", "real numbers").astype(np.float64)
    if not many and array.ndim == 0:
        array = array.reshape(1)
    if array.shape != (count,):
        raise ValueError(f"weights: expected one weight per sequence ({count}), got shape {array.shape}")
    if not (np.isfinite(array) & (array >= 0)).all():
        n = int(np.argmax(~(np.isfinite(array) & (array >= 0))))
        raise ValueError(f"weights: expected finite weights ≥ 0, got {float(array[n])!r} for sequence {n}")
    if not array.any():
        raise ValueError("weights: every sequence weighs 0, which leaves nothing to fit")
    return array


def _check_data(observations: list, many: bool, model: Model, classes, restarts, library=None, known=None,
                weights=None, workers: Optional[int] = None) -> Data:
    all_classes = per_sequence(classes, "classes", len(observations), many)
    all_restarts = per_sequence(restarts, "restarts", len(observations), many)
    all_known = per_sequence(known, "known", len(observations), many)
    checked, checked_classes, checked_restarts, checked_known = [], [], [], []
    for n, (x, a, r, z) in enumerate(zip(observations, all_classes, all_restarts, all_known)):
        try:
            checked.append(model.emission.check(x))
            T = len(checked[-1])
            checked_classes.append(None if a is None else model.check_classes(a, T))
            checked_restarts.append(None if r is None else restart_flags(r, T).astype(np.int32))
            checked_known.append(None if z is None else _known_states(z, T, model.n_states))
        except (TypeError, ValueError) as error:
            raise named(error, n, many) from None
    return Data(checked, checked_classes, checked_restarts, classes is not None, library,
                None if known is None else checked_known, _sequence_weights(weights, len(observations), many),
                None if workers is None else check_workers(workers))


def _encoded(raw: list, many: bool, emission) -> tuple[list, Optional[np.ndarray]]:
    """The sequences with labels turned into symbols: by the alphabet of an emission object,
    or, for "categorical" observations that are labels (not whole numbers), by the sorted
    alphabet of all their labels, which is returned too (else None)."""
    alphabet = alphabet_of(raw) if emission == "categorical" else None
    coder = emission if isinstance(emission, Emission) else None if alphabet is None else Categorical(
        np.full((1, len(alphabet)), 1 / len(alphabet)), alphabet)
    if coder is None:
        return raw, None
    return each_named(coder.encode, raw, many), alphabet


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
    vectors = each_named(lambda given: class_vector(*given), zip(classes, lengths), many)
    largest, where = 0, ""
    for n, vector in enumerate(vectors):
        t = int(np.argmax(vector))
        if vector[t] > largest:
            largest, where = integral(vector[t].item()), f"step {t}" + (f" of sequence {n}" if many else "")
    each_named(lambda vector: check_class_range(vector, max(int(largest), 1)), vectors, many, (ValueError,))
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
        weights=None, known=None, workers: Optional[int] = None, library=None,
        expectations_for: Optional[Callable[[Data, int], EStep]] = None, stacklevel: int = 2,
        init: str = "random", min_iter: int = 0, tol_mode: str = "relative") -> Fit:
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
    min_iter = _count(min_iter, "min_iter", 0, f"a non-negative integer up to max_iter = {max_iter}")
    if min_iter > max_iter:
        raise ValueError(f"min_iter: expected a non-negative integer up to max_iter = {max_iter}, got {min_iter}")
    if not isinstance(tol_mode, str) or tol_mode not in TOL_MODES:
        raise ValueError(f"tol_mode: expected one of {TOL_MODES}, got {tol_mode!r}")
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
    check_init(init, emission)
    if callback is not None and not callable(callback):
        raise TypeError(f"callback: expected a function of (iteration, model, log_likelihood) or None, "
                        f"got {type(callback).__name__}")

    rng = generator(seed)
    raw, many = sequences(observations)
    raw, alphabet = _encoded(raw, many, start.emission if start is not None else emission)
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

    # A family given as an object starts the first start; every other start is the family's start of `init`.
    family, covariance = _family_of(emission, covariance)

    def random_start(given: Optional[Emission] = None) -> Model:
        return _draw_start(checked, n_states, n_classes, classes is None, family, rng, covariance, init, alphabet,
                           given)

    first = start if start is not None else random_start(emission if isinstance(emission, Emission) else None)
    _check_counted(first.emission)
    data = _check_data(checked, many, first, classes, restarts, library, known, weights, workers)
    floor = first.emission.floor_for(data.joined()) if isinstance(first.emission, Gaussian) else None

    def floored(model: Model) -> Model:
        """The model whose Gaussian M-step holds the variances at the fit's floor."""
        if floor is None or model.emission.variance_floor is not None:
            return model
        return model.with_parameters(model.initial_rows, model.transition_stack, model.emission.with_floor(floor))

    starts = (floored(model) for model in itertools.chain([first], (random_start() for _ in range(n_init - 1))))
    if "transition" not in fixed and all(len(x) < 2 for x in data.observations):
        raise ValueError("observations: no sequence has two steps, so there is no transition to fit "
                         "(pass fixed=('transition',) to fit the rest)")
    notes = [f"sequence {n} has {len(x)} step: it informs the initial distribution and the emission only"
             for n, x in enumerate(data.observations) if len(x) < 2]

    estep = expectations if expectations_for is None else expectations_for(data, n_states)
    best = None
    for number, model in enumerate(starts):
        try:
            result = _run(model, data, estep, fixed, Stopping(tol, tol_mode, min_iter, max_iter), progress, callback,
                          notes)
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


@dataclass(frozen=True)
class Stopping:
    """When the iterations stop: after max_iter M-steps, or once an iteration from min_iter
    on gains less than tol (times |log-likelihood| with tol_mode "relative")."""

    tol: float
    tol_mode: str
    min_iter: int
    max_iter: int

    def converged(self, iteration: int, trace: list) -> bool:
        if iteration < max(self.min_iter, 1):
            return False
        scale = abs(trace[-2]) if self.tol_mode == "relative" else 1.0
        return trace[-1] - trace[-2] < self.tol * scale


def _check_counted(emission: Emission) -> None:
    """Refuses, before any iteration, a family that cannot count its free parameters."""
    try:
        count = emission.n_parameters
    except NotImplementedError:
        raise TypeError(f"emission: {type(emission).__name__}.n_parameters is not defined; a fit counts the free "
                        "parameters (for aic and bic): define it as a property") from None
    if isinstance(count, (bool, np.bool_)) or not isinstance(count, numbers.Integral) or count < 0:
        raise TypeError(f"emission: {type(emission).__name__}.n_parameters: expected a whole number ≥ 0, got "
                        f"{count!r}")


def _run(model: Model, data: Data, estep: EStep, fixed: tuple, stopping: Stopping, progress: bool, callback,
         notes: list) -> Fit:
    notes = list(notes)
    trace = []
    converged = False
    bar = None
    if progress:
        from tqdm import tqdm
        bar = tqdm(total=stopping.max_iter, desc="EM", unit="it")
    try:
        for iteration in range(stopping.max_iter + 1):
            try:
                statistics = estep(model, data)
            except FamilyError as error:
                raise FamilyError(f"{error} in iteration {iteration}") from None
            trace.append(statistics.log_likelihood)
            if callback is not None:
                callback(iteration, model, statistics.log_likelihood)
            if bar is not None and iteration:
                bar.update()
                bar.set_postfix(log_likelihood=f"{statistics.log_likelihood:.6g}")
            if stopping.converged(iteration, trace):
                converged = True
                break
            if iteration == stopping.max_iter:
                break
            model = maximise(model, statistics, data, fixed, notes)
    finally:
        if bar is not None:
            bar.close()
    return Fit(model, np.array(trace), converged, n_free_parameters(model, fixed), data.n_steps, tuple(notes))


def checked_data(observations: list, model: Model, classes: Optional[list], restarts: Optional[list],
                 library=None, workers: Optional[int] = None) -> Data:
    """Many sequences' observations, classes and restarts checked as :func:`fit` checks
    them, for `model` (a fit's start); the errors name the sequence by its index."""
    return _check_data(_checked_observations(observations, True, model.emission, model.n_states), True, model,
                       classes, restarts, library, workers=workers)


def sums_statistics(emission: Emission) -> bool:
    """Whether a fit of `emission` sums statistics over the sequences (a built-in family,
    or one's own with statistics and maximise) rather than gathering their posteriors."""
    return isinstance(emission, NativeEmission) or _family_statistics(emission)


def fit_from(start: Model, data: Data, estep: EStep, *, fixed: Iterable[str] = (), tol: float = 1e-8,
             tol_mode: str = "relative", min_iter: int = 0, max_iter: int = 200, progress: bool = False,
             callback=None) -> Fit:
    """The fit from `start` of data checked elsewhere (:func:`checked_data`, on a cluster's
    workers) through the E-step `estep`: as :func:`fit` with that start."""
    stopping = Stopping(tol, tol_mode, _count(min_iter, "min_iter", 0, "a non-negative integer"),
                        _count(max_iter, "max_iter", 0, "a non-negative integer"))
    return _run(start, data, estep, _fixed_names(fixed), stopping, progress, callback, [])
