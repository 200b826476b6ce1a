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
from typing import BinaryIO, Optional, Union

import numpy as np
from numpy.typing import ArrayLike

from ._archive import read_arrays
from ._arguments import (as_array, check_class_range, check_probabilities, converted, describe_bytes, named,
                         per_sequence, step_vector)
from .decode import filter, smooth, smooth_many, viterbi, viterbi_many
from .emissions import MOST_EMISSION_ARRAYS, Emission, NativeEmission, emission_from_arrays
from .errors import ArchiveError

__all__ = ["Model", "load_model", "sequences"]

PathLike = Union[str, "os.PathLike[str]"]


def sequences(observations) -> tuple[list, bool]:
    """One sequence or many: a list or tuple of numpy arrays is many, anything else one."""
    if isinstance(observations, (list, tuple)) and observations and all(
            isinstance(x, np.ndarray) for x in observations):
        return list(observations), True
    return [observations], False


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

    def chain_arguments(self, annotated: bool) -> dict:
        """initial and transition as the decoding functions take them."""
        if not annotated:
            return {"initial": self.initial_rows[0], "transition": self.transition_stack[0]}
        return {"initial": self.initial_rows, "transition": self.transition_stack}

    def log_likelihoods(self, observations, library=None) -> np.ndarray:
        """The T × K matrix log p(x_t | state k) of one sequence (a built-in family's from
        `library`, as in :func:`orvanel.smooth`)."""
        checked = self.emission.check(observations)
        if len(checked) == 0:
            raise ValueError(f"observations: expected at least one step, got shape {np.shape(checked)}")
        if isinstance(self.emission, NativeEmission):
            return self.emission.log_likelihood(checked, library=library)
        return self.emission.log_likelihood(checked)

    def _decode(self, one, many, observations, classes, restarts, library):
        """`one` of the log-likelihoods of one sequence, or `many` (else `one` in turn) of a list."""
        sequences_given, several = sequences(observations)
        all_classes = per_sequence(classes, "classes", len(sequences_given), several)
        all_restarts = per_sequence(restarts, "restarts", len(sequences_given), several)
        logs, checked_classes = [], []
        for n, (x, a) in enumerate(zip(sequences_given, all_classes)):
            try:
                logs.append(self.log_likelihoods(x, library))
                checked_classes.append(self.check_classes(a, len(logs[-1])))
            except (TypeError, ValueError) as error:
                raise named(error, n, several) from None
        all_classes = checked_classes
        chain = self.chain_arguments(classes is not None)
        if several and many is not None:
            return many(logs, **chain, classes=None if classes is None else all_classes, restarts=restarts,
                        log=True, library=library)
        results = [one(L, **chain, classes=a, restarts=r, log=True, library=library)
                   for L, a, r in zip(logs, all_classes, all_restarts)]
        return results if several else results[0]

    def smooth(self, observations, classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None,
               library=None):
        """Filtered, predicted and smoothed probabilities (:func:`orvanel.smooth`) of a sequence or a list of them."""
        return self._decode(smooth, smooth_many, observations, classes, restarts, library)

    def filter(self, observations, classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None,
               library=None):
        """Filtered probabilities (:func:`orvanel.filter`) of a sequence or a list of them."""
        return self._decode(filter, None, observations, classes, restarts, library)

    def viterbi(self, observations, classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None,
                library=None):
        """The most likely state path (:func:`orvanel.viterbi`) of a sequence or a list of them."""
        return self._decode(viterbi, viterbi_many, observations, classes, restarts, library)

    def score(self, observations, classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None,
             library=None) -> float:
        """The log-likelihood of a sequence, or the sum over a list of them."""
        results = self.filter(observations, classes, restarts, library)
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

    def sample(self, T: int, classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None,
               seed=None) -> tuple[np.ndarray, np.ndarray]:
        """Simulated ``(observations, states)`` of T steps, states 0-based; ``seed`` seeds numpy's Generator."""
        rng = generator(seed)
        states = self.sample_states(T, classes, restarts, rng)
        return self.emission.sample(states, rng), states

    # -- files -----------------------------------------------------------------------

    def save(self, path: PathLike) -> None:
        """Writes the model to a ``.npz`` file (plain arrays, no pickles); :func:`load_model` reads it."""
        emission = {f"emission_{key}": value for key, value in self.emission.arrays().items()}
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
