"""A fitted (or given) hidden Markov model: its chain, its emission, decoding and simulation.

The chain has K states and M classes: ``initial`` holds a distribution per class (M × K,
or K for a single-class chain) and ``transition`` a matrix per class (M × K × K, or
K × K). The weight of a path s_0..s_{T-1} of a sequence with classes a and restart
flags r is the product of the library's weights (see ``help(orvanel)``):

    initial[a_0][s_0] · Π_t w_t(s_t, s_{t+1}),
    w_t(i, j) = transition[a_{t+1}][i, j]   without a restart after step t,
    w_t(i, j) = initial[a_{t+1}][i]         across one (the same for every j).

Without restarts this is the ordinary chain. Across a restart the later state has no
preference among the states and the initial distribution of its class weighs the
state the earlier segment ends in; :meth:`Model.sample` draws paths with exactly these
weights, normalised over all paths, so that what it simulates is what the decoding
and fitting functions describe.
"""

from __future__ import annotations

import os
from typing import BinaryIO, Iterable, Optional, Union

import numpy as np
from numpy.typing import ArrayLike

from ._archive import read_arrays
from ._arguments import (as_array, check_class_range, check_probabilities, check_workers, converted, describe_bytes,
                         named, per_sequence, step_vector)
from ._library import library_of
from ._native import Chain, Observed, Variant
from .decode import (OUTPUTS, FilterResult, SmoothResult, check_outputs, filter, smooth, smooth_many, viterbi,
                     viterbi_many)
from .emissions import MOST_EMISSION_ARRAYS, Emission, NativeEmission, emission_from_arrays
from .errors import ArchiveError, NonFiniteResultError

__all__ = ["Model", "load_model", "sequences"]

PathLike = Union[str, "os.PathLike[str]"]


def sequences(observations) -> tuple[list, bool]:
    """One sequence or many: a list or tuple of numpy arrays is many, anything else one."""
    if isinstance(observations, (list, tuple)) and observations and all(
            isinstance(x, np.ndarray) for x in observations):
        return list(observations), True
    return [observations], False


# The log-likelihoods of a batch of sequences decoded together when only part of the results is kept.
BATCH_CELLS = 2**20


def _batches(cells: list[int]) -> list[range]:
    """Consecutive sequences in batches of at least BATCH_CELLS cells (the last may have fewer)."""
    batches, first, total = [], 0, 0
    for n, size in enumerate(cells):
        total += size
        if total >= BATCH_CELLS or n + 1 == len(cells):
            batches.append(range(first, n + 1))
            first, total = n + 1, 0
    return batches


def restart_flags(restarts: ArrayLike, T: int) -> np.ndarray:
    """T restart flags as booleans (non-zero: a restart after that step)."""
    return step_vector(restarts, "restarts", T, "biuf", "integer flags", f"T = {T} flags",
                       whole="integer flags (non-zero: a restart after that step)") != 0


def class_vector(classes: ArrayLike, T: int) -> np.ndarray:
    """The classes of a sequence of T steps as T whole numbers (float64 where they came as
    floats or past int64), or a ValueError or TypeError naming the first fault."""
    return step_vector(classes, "classes", T, "iuf", "whole numbers", f"T = {T} whole numbers, one per step",
                       whole=f"T = {T} whole numbers")


def generator(seed) -> np.random.Generator:
    """numpy's Generator of `seed` (None, a non-negative integer or a sequence of them, a
    SeedSequence or BitGenerator, or a Generator itself)."""
    try:
        return np.random.default_rng(seed)
    except (TypeError, ValueError) as error:
        raise type(error)(f"seed: expected None, a non-negative integer or a numpy Generator, got {seed!r}") \
            from None


class Model:
    """A chain (initial, transition) with an emission object (see :mod:`orvanel.emissions`).

    initial: K probabilities (a single-class chain) or M × K, a row per class.
    transition: K × K, or M × K × K (transition[m-1] the matrix of class m).
    """

    def __init__(self, initial: ArrayLike, transition: ArrayLike, emission: Emission) -> None:
        initial = converted(as_array(initial, "initial", "iuf", "real numbers"), "initial", np.float64, order="C")
        transition = converted(as_array(transition, "transition", "iuf", "real numbers"), "transition", np.float64,
                               order="C")
        if not isinstance(emission, Emission):
            raise TypeError(f"emission: expected an Emission object, got {type(emission).__name__}")
        K = emission.n_states
        rows = initial.reshape(-1, K) if initial.ndim in (1, 2) and initial.shape[-1] == K else None
        if rows is None:
            raise ValueError(f"initial: expected K = {K} probabilities or an M × {K} matrix, got shape {initial.shape}")
        M = len(rows)
        if transition.shape not in ((M, K, K),) + (((K, K),) if M == 1 else ()):
            raise ValueError(f"transition: expected shape ({M}, {K}, {K}) for M = {M} classes of K = {K} states"
                             + (f" or ({K}, {K})" if M == 1 else "") + f", got shape {transition.shape}")
        check_probabilities(rows, "initial")
        check_probabilities(transition, "transition")
        self.initial, self.transition, self.emission = initial, transition, emission

    # The chain as one layout, whatever the user's was: a row and a matrix per class.
    @property
    def initial_rows(self) -> np.ndarray:
        return self.initial.reshape(-1, self.n_states)

    @property
    def transition_stack(self) -> np.ndarray:
        return self.transition.reshape(-1, self.n_states, self.n_states)

    @property
    def n_states(self) -> int:
        return self.emission.n_states

    @property
    def n_classes(self) -> int:
        return len(self.initial_rows)

    def with_parameters(self, initial_rows: np.ndarray, transition_stack: np.ndarray, emission: Emission) -> "Model":
        """A model of the same layout with these parameters."""
        return Model(initial_rows.reshape(self.initial.shape), transition_stack.reshape(self.transition.shape),
                     emission)

    def __repr__(self) -> str:
        return (f"Model(initial={np.array2string(self.initial, precision=4)}, "
                f"transition={np.array2string(self.transition, precision=4)}, emission={self.emission!r})")

    # -- the arguments of the library's functions --------------------------------------

    def check_classes(self, classes: Optional[ArrayLike], T: int) -> Optional[np.ndarray]:
        if classes is None:
            if self.n_classes > 1:
                raise ValueError(f"classes: this model has M = {self.n_classes} classes; give one class per step")
            return None
        array = class_vector(classes, T)
        check_class_range(array, self.n_classes)
        return array.astype(np.int32)

    def native_chain(self, restarting: bool, annotated: bool) -> Chain:
        """The chain in the library's layouts (initial K × M, transition K × (K·M) in blocks,
        both column-major) and its variant."""
        K, M = self.n_states, self.n_classes
        variant = Variant.RESTARTING if restarting else Variant.ANNOTATED if annotated else Variant.HOMOGENEOUS
        transition = self.transition_stack.transpose(1, 2, 0).reshape((K, K * M), order="F")
        return Chain(int(variant), K, M, self.initial_rows.T, transition)  # laid out by Chain itself

    def chain_arguments(self, annotated: bool) -> dict:
        """initial and transition as the decoding functions take them."""
        if not annotated:
            return {"initial": self.initial_rows[0], "transition": self.transition_stack[0]}
        return {"initial": self.initial_rows, "transition": self.transition_stack}

    def log_likelihoods(self, observations, library=None, *, known: Optional[ArrayLike] = None) -> np.ndarray:
        """The T × K matrix log p(x_t | state k) of one sequence (a built-in family's from
        `library`, as in :func:`orvanel.smooth`); where ``known[t]`` names a state (0-based;
        -1 where none is known), every other state's entry is -inf (likelihood 0), so that
        the chain is in that state at that step."""
        checked = self.emission.check(self.emission.encode(observations))
        if len(checked) == 0:
            raise ValueError(f"observations: expected at least one step, got shape {np.shape(checked)}")
        if isinstance(self.emission, NativeEmission):
            logs = self.emission.log_likelihood(checked, library=library)
        else:
            logs = self.emission.log_likelihood(checked)
        if known is not None:
            states = self.check_known(known, len(logs))
            steps = np.flatnonzero(states >= 0)
            pinned = logs[steps, states[steps]]
            logs[steps] = -np.inf
            logs[steps, states[steps]] = pinned
        return logs

    def check_known(self, known: ArrayLike, T: int) -> np.ndarray:
        """The known states of a sequence of T steps: T whole numbers in -1..K-1."""
        K = self.n_states
        array = step_vector(known, "known", T, "iuf", "whole numbers",
                            f"T = {T} states, one per step (-1 where it is not known)", K=K)
        bad = np.flatnonzero((array < -1) | (array >= K))
        if bad.size:
            raise ValueError(f"known: expected 0-based states in 0..{K - 1}, or -1 where the state is not known, got "
                             f"{array[bad[0]]!r} at step {int(bad[0])}")
        return array.astype(np.int64)

    def _checked(self, observations, classes, restarts, known) -> tuple[list, list, list, list, bool]:
        """The sequences, their classes, restarts and known states, each sequence checked
        (an error names it among many) before any is decoded."""
        sequences_given, several = sequences(observations)
        count = len(sequences_given)
        all_classes = per_sequence(classes, "classes", count, several)
        all_restarts = per_sequence(restarts, "restarts", count, several)
        all_known = per_sequence(known, "known", count, several)
        checked_classes = []
        for n, (x, a, s) in enumerate(zip(sequences_given, all_classes, all_known)):
            try:
                T = len(self.emission.check(self.emission.encode(x)))
                if T == 0:
                    raise ValueError(f"observations: expected at least one step, got shape {np.shape(x)}")
                checked_classes.append(self.check_classes(a, T))
                if s is not None:
                    self.check_known(s, T)
            except (TypeError, ValueError) as error:
                raise named(error, n, several) from None
        return sequences_given, checked_classes, all_restarts, all_known, several

    def _decode(self, one, many, observations, classes, restarts, known, library, workers=None, **options):
        """`one` of the log-likelihoods of one sequence, or `many` (else `one` in turn) of a list.

        Many sequences are decoded in batches of about BATCH_CELLS log-likelihoods where
        the caller keeps only part of what a decoding computes (``options["outputs"]``),
        so that the matrices dropped, and the log-likelihoods, are held for one batch at a
        time; each sequence's results are its own whatever the batches.
        """
        check_workers(workers)
        given, all_classes, all_restarts, all_known, several = self._checked(observations, classes, restarts, known)
        chain = self.chain_arguments(classes is not None)
        if not several:
            return one(self.log_likelihoods(given[0], library, known=all_known[0]), **chain, classes=all_classes[0],
                       restarts=all_restarts[0], log=True, library=library, **options)
        if many is None:
            return [one(self.log_likelihoods(x, library, known=s), **chain, classes=a, restarts=r, log=True,
                        library=library, **options) for x, a, r, s in zip(given, all_classes, all_restarts, all_known)]
        partial = set(options.get("outputs") or ()) not in (set(), set(OUTPUTS))
        results = []
        for batch in _batches([len(x) * self.n_states for x in given] if partial else [0] * len(given)):
            try:
                results += many([self.log_likelihoods(given[n], library, known=all_known[n]) for n in batch], **chain,
                                classes=None if classes is None else [all_classes[n] for n in batch],
                                restarts=None if restarts is None else [all_restarts[n] for n in batch],
                                log=True, workers=workers, library=library, **options)
            except NonFiniteResultError as error:  # named within its batch: name it among all
                if error.sequence is not None and batch.start:
                    prefix = f"sequence {error.sequence}: "
                    error.sequence += batch.start
                    error.args = (f"sequence {error.sequence}: {str(error)[len(prefix):]}",)
                raise
        return results

    def smooth(self, observations, classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None,
               library=None, *, known: Optional[ArrayLike] = None, outputs: Optional[Iterable[str]] = None,
               workers: Optional[int] = None):
        """Filtered, predicted and smoothed probabilities (:func:`orvanel.smooth`) of a sequence or a list of them.

        Parameters
        ----------
        observations : array_like or list of numpy arrays
            One sequence, or a list of numpy arrays, one per sequence.
        classes, restarts : array_like, optional
            Per step (a list of them with many sequences), as in :func:`orvanel.smooth`.
        library : optional
            As in :func:`orvanel.smooth`.
        known : array_like of int, optional
            Per step (a list with many sequences): the 0-based state the chain is known to
            be in at that step, or -1 where it is not known. Every other state is given
            likelihood 0 there, so the posterior of such a step is that state alone.
        outputs : iterable of str, optional
            The matrices to keep, among "filtered", "predicted" and "smoothed" (default all
            three); the others are None in the results. ("smoothed",) keeps a third of the
            memory, and for many sequences holds the others for a batch at a time.
        workers : int, optional
            Threads for a list of sequences (default: one per core); one sequence runs on one.

        Returns
        -------
        SmoothResult or list of SmoothResult
        """
        kept = check_outputs(outputs)
        if kept == ("smoothed",) and isinstance(self.emission, NativeEmission):
            posteriors = self._posteriors(observations, classes, restarts, known, library, workers)
            if posteriors is not None:
                return posteriors
        return self._decode(smooth, smooth_many, observations, classes, restarts, known, library, workers,
                            outputs=kept)

    def _posteriors(self, observations, classes, restarts, known, library, workers):
        """The smoothed posteriors of a built-in family through the library's E-step, which
        computes them from the observations a block of steps at a time and keeps neither the
        log-likelihoods nor G: the bits of the smoothing of the family's log-densities. None
        where a sequence has a step of zero weight or a posterior that is not finite (the
        smoothing says which, as it raises)."""
        threads = check_workers(workers)
        given, all_classes, all_restarts, all_known, several = self._checked(observations, classes, restarts, known)
        restarting = restarts is not None
        sequences_in = []
        for x, a, r, s in zip(given, all_classes, all_restarts, all_known):
            checked = self.emission.check(self.emission.encode(x))
            T = len(checked)
            if a is None and restarting:  # the restarting variant reads classes: one class
                a = np.ones(T, dtype=np.int32)
            sequences_in.append(Observed(self.emission.observations(checked), a,
                                         None if r is None else restart_flags(r, T).astype(np.int32),
                                         None if s is None else self.check_known(s, T).astype(np.int32),
                                         np.empty((T, self.n_states), order="F")))
        _, results = library_of(library).em_statistics(self.native_chain(restarting, classes is not None),
                                                       self.emission.native(), sequences_in, None, threads)
        if (results["first_zero_step"] >= 0).any() or not all(
                np.isfinite(np.add.reduce(x.smoothed, axis=None)) for x in sequences_in):
            return None
        posteriors = [SmoothResult(None, None, x.smoothed, ll)
                      for x, ll in zip(sequences_in, results["log_likelihood"].tolist())]
        return posteriors if several else posteriors[0]

    def filter(self, observations, classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None,
               library=None, *, known: Optional[ArrayLike] = None, workers: Optional[int] = None):
        """Filtered probabilities (:func:`orvanel.filter`) of a sequence or a list of them
        (``known`` and ``workers`` as in :meth:`smooth`)."""
        if not sequences(observations)[1]:
            return self._decode(filter, None, observations, classes, restarts, known, library)
        results = self._decode(smooth, smooth_many, observations, classes, restarts, known, library, workers,
                               outputs=("filtered",))  # the forward pass alone, on the library's threads
        return [FilterResult(r.filtered, r.log_likelihood) for r in results]

    def viterbi(self, observations, classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None,
                library=None, *, known: Optional[ArrayLike] = None, workers: Optional[int] = None):
        """The most likely state path (:func:`orvanel.viterbi`) of a sequence or a list of them
        (``known`` and ``workers`` as in :meth:`smooth`)."""
        return self._decode(viterbi, viterbi_many, observations, classes, restarts, known, library, workers)

    def score(self, observations, classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None,
              library=None, *, known: Optional[ArrayLike] = None, workers: Optional[int] = None) -> float:
        """The log-likelihood of a sequence, or the sum over a list of them (in their order)
        (``known`` and ``workers`` as in :meth:`smooth`)."""
        results = self.filter(observations, classes, restarts, library, known=known, workers=workers)
        return float(sum(r.log_likelihood for r in results)) if isinstance(results, list) else results.log_likelihood

    # -- simulation ------------------------------------------------------------------

    def sample_states(self, T: int, classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None,
                      seed=None) -> np.ndarray:
        """A state path of T steps drawn with probability proportional to its weight (module docstring).

        Backward messages beta_t(i) (the total weight of the continuations from state i
        at step t, scaled per step) turn the weights into a chain that is sampled forward:
        s_0 ∝ initial·beta_0, s_{t+1} | s_t ∝ w_t(s_t, ·)·beta_{t+1}.
        """
        if isinstance(T, (bool, np.bool_)) or not isinstance(T, (int, np.integer)) or T < 1:
            raise ValueError(f"T: expected a positive number of steps, got {T!r}")
        rng = generator(seed)
        a = self.check_classes(classes, T)
        r = None if restarts is None else restart_flags(restarts, T)
        try:
            r = np.zeros(T, dtype=bool) if r is None else r
            a = np.ones(T, dtype=np.int32) if a is None else a
            beta = np.empty((T, self.n_states))
        except (MemoryError, ValueError):  # ValueError: more bytes than an address can count
            raise MemoryError(f"T: out of memory asking for {describe_bytes(8 * T * (self.n_states + 2))} for "
                              f"the path's {T} steps") from None
        rows, stack = self.initial_rows, self.transition_stack
        beta[-1] = 1
        for t in range(T - 2, -1, -1):
            following = rows[a[t + 1] - 1] * beta[t + 1].sum() if r[t] else stack[a[t + 1] - 1] @ beta[t + 1]
            total = following.sum()
            if not total > 0:
                raise ValueError(f"no state path of positive weight continues from step {t} "
                                 "(the structural zeros of initial and transition exclude every path)")
            beta[t] = following / total
        draws = rng.random(T)
        states = np.empty(T, dtype=np.int64)
        weights = rows[a[0] - 1] * beta[0]
        for t in range(T):
            cumulative = np.cumsum(weights)
            states[t] = min(np.searchsorted(cumulative, draws[t] * cumulative[-1], side="right"), self.n_states - 1)
            if t + 1 < T:
                following = np.ones(self.n_states) if r[t] else stack[a[t + 1] - 1][states[t]]
                weights = following * beta[t + 1]
        return states

    def sample(self, T, classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None, seed=None, *,
               n: Optional[int] = None):
        """Simulated observations and 0-based states.

        Parameters
        ----------
        T : int, or list (or 1-D array) of int
            The steps of one sequence, or of each of many (ragged lengths).
        classes, restarts : array_like, optional
            Per step; with many sequences a list of them, one per sequence.
        seed : optional
            Seeds numpy's Generator (None, an integer, a SeedSequence, a Generator).
        n : int, optional
            The number of sequences of T steps each (T an int); None draws one.

        Returns
        -------
        (observations, states)
            Two arrays for one sequence; two lists of arrays, one entry per sequence, when
            T is a list or n is given. The sequences are drawn in turn from one Generator.
        """
        rng = generator(seed)
        several = isinstance(T, (list, tuple)) or isinstance(T, np.ndarray) and T.ndim == 1
        if n is None and not several:
            states = self.sample_states(T, classes, restarts, rng)
            return self.emission.sample(states, rng), states
        if several:
            if n is not None and n != len(T):
                raise ValueError(f"n: expected None or len(T) = {len(T)} with a list of lengths, got {n!r}")
            lengths = list(T)
        else:
            if isinstance(n, (bool, np.bool_)) or not isinstance(n, (int, np.integer)) or n < 0:
                raise ValueError(f"n: expected a non-negative number of sequences, got {n!r}")
            lengths = [T] * int(n)
        all_classes = per_sequence(classes, "classes", len(lengths))
        all_restarts = per_sequence(restarts, "restarts", len(lengths))
        observations, paths = [], []
        for number, (steps, a, r) in enumerate(zip(lengths, all_classes, all_restarts)):
            try:
                paths.append(self.sample_states(steps, a, r, rng))
            except ValueError as error:
                raise named(error, number) from None
            observations.append(self.emission.sample(paths[-1], rng))
        return observations, paths

    # -- files -----------------------------------------------------------------------

    def save(self, path: PathLike) -> None:
        """Writes the model to a ``.npz`` file (plain arrays, no pickles); :func:`load_model` reads it."""
        emission = {f"emission_{key}": value for key, value in self.emission.arrays().items()}
        for key, value in emission.items():
            if value.dtype.hasobject:
                raise TypeError(f"{key[len(EMISSION_PREFIX):]}: a model file holds strings, numbers and booleans "
                                f"(no pickled objects), and this array holds other objects: {value!r}")
        np.savez(path, initial=self.initial, transition=self.transition, emission=np.array(self.emission.name),
                 **emission)


CHAIN_ARRAYS = ("initial", "transition", "emission")
EMISSION_PREFIX = "emission_"


def _member(key: str) -> str:
    """The archive member of the array that a message starting with `key` is about."""
    return f"{key if key in CHAIN_ARRAYS else EMISSION_PREFIX + key}.npy"


def load_model(path: "PathLike | BinaryIO") -> Model:
    """The model that :meth:`Model.save` wrote to ``path``.

    The file is checked member by member from its headers before any array is read (see
    :mod:`orvanel._archive`), then every array as the model's constructors check theirs.
    A file that is no such model (damaged, truncated, another kind of file, a tampered
    array) raises a ValueError that names the file and, where one is at fault, the member;
    a file that cannot be read raises an OSError.
    """
    if isinstance(path, (str, bytes, os.PathLike)):
        source = name = os.fsdecode(path)
    elif hasattr(path, "read") and hasattr(path, "seek"):
        source, name = path, str(getattr(path, "name", "the file given"))
    else:
        raise TypeError(f"path: expected a file name or a binary file, got {type(path).__name__} ({path!r})")
    try:
        arrays = read_arrays(source, lambda key: key in CHAIN_ARRAYS or key.startswith(EMISSION_PREFIX),
                             len(CHAIN_ARRAYS) + MOST_EMISSION_ARRAYS)
    except ArchiveError as error:
        raise ValueError(f"{name}: {error}") from None
    missing = [key for key in CHAIN_ARRAYS if key not in arrays]
    if missing:
        raise ValueError(f"{name}: not a model file of orvanel (it has no array {missing[0]!r})")
    family = arrays["emission"]
    if family.shape != () or family.dtype.kind != "U":
        raise ValueError(f"{name}: member emission.npy: expected the name of an emission family, got an array of "
                         f"shape {family.shape} and dtype {family.dtype}")
    for key in ("initial", "transition"):
        if arrays[key].dtype.kind not in "iuf":
            raise ValueError(f"{name}: member {key}.npy: expected real numbers, got an array of dtype "
                             f"{arrays[key].dtype}")
    try:
        emission = emission_from_arrays(family.item(), {key[len(EMISSION_PREFIX):]: value for key, value in
                                                        arrays.items() if key.startswith(EMISSION_PREFIX)})
        return Model(arrays["initial"], arrays["transition"], emission)
    except (TypeError, ValueError) as error:
        message = str(error)
        key = message.split(":", 1)[0]
        where = f"member {_member(key)}: " if key.isidentifier() else ""
        raise ValueError(f"{name}: {where}{message}") from None
