"""Emission families: what turns observations into the log-likelihoods a chain decodes.

An emission object describes how each of K hidden states emits its observation. It
implements five things (subclass :class:`Emission` to add a family):

- ``n_states``: K.
- ``check(observations)``: one sequence converted to the family's array, or a
  ValueError/TypeError that names what is wrong.
- ``log_likelihood(observations)``: the T × K matrix log p(x_t | state k), in log
  space so that nothing underflows (entries may be -inf: impossible, never NaN).
- ``reestimate(observations, weights)``: a new object of the same family whose
  parameters maximise Σ_t Σ_k weights[t, k]·log p(x_t | k), the weights being the
  smoothed posteriors of the steps (the M-step). Observations of many sequences come
  concatenated; a state's weights sum to more than zero (the fitting checks that first).
- ``sample(states, rng)``: one observation per state of a path, drawn with the numpy
  Generator ``rng``.

and, to be saved and counted, ``n_parameters`` (free parameters, for AIC and BIC),
``arrays()`` (its parameters as named numpy arrays) and ``name`` (the key under which
:func:`emission_from_arrays` finds the class again). ``random_start(observations, K,
rng)`` is the starting point of a seeded random start of :func:`orvanel.fit`.
"""

from __future__ import annotations

import math
import numbers
import warnings
from typing import ClassVar, Optional

import numpy as np
from numpy.typing import ArrayLike

from ._arguments import as_array, check_probabilities, describe_bytes
from .errors import VarianceFloorWarning

__all__ = ["Categorical", "Emission", "Fixed", "Gaussian", "Poisson", "VarianceFloorWarning",
           "check_family", "check_named", "emission_from_arrays", "make_emission"]

RELATIVE_VARIANCE_FLOOR = 1e-6


def _real(value: ArrayLike, name: str) -> np.ndarray:
    """`value` as float64: any real or boolean dtype, iterators too; masked values refused."""
    return as_array(value, name, "biuf", "real numbers").astype(np.float64)


def _finite(array: np.ndarray, name: str) -> np.ndarray:
    if not np.isfinite(array).all():
        index = np.unravel_index(int(np.argmax(~np.isfinite(array))), array.shape)
        raise ValueError(f"{name}: expected finite numbers, got {float(array[index])!r} at index "
                         f"{index[0] if len(index) == 1 else index}")
    return array


def _not_finite_step(array: np.ndarray) -> Optional[int]:
    """The first step (row) of observations holding a NaN or an infinity, else None."""
    bad = ~np.isfinite(array).all(axis=tuple(range(1, array.ndim)))
    return int(np.argmax(bad)) if bad.any() else None


# Missing values have no likelihood of their own yet: refused, with the step named.
MISSING = "NaN and infinite observations cannot be used: drop or fill them"
SEQUENCES_HINT = "; for many sequences, pass a list of arrays, one per sequence"


class Emission:
    """The interface of an emission family (see the module's documentation)."""

    name: ClassVar[str]
    n_states: int

    def encode(self, observations: ArrayLike) -> ArrayLike:
        """The observations as check() reads them: a family whose observations are labels
        (a categorical alphabet) turns them into their indices; the others keep them."""
        return observations

    def check(self, observations: ArrayLike) -> np.ndarray:
        raise NotImplementedError

    def log_likelihood(self, observations: np.ndarray) -> np.ndarray:
        raise NotImplementedError

    def reestimate(self, observations: np.ndarray, weights: np.ndarray) -> "Emission":
        raise NotImplementedError

    def sample(self, states: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        raise NotImplementedError

    @property
    def n_parameters(self) -> int:
        raise NotImplementedError

    def arrays(self) -> dict[str, np.ndarray]:
        raise NotImplementedError

    @classmethod
    def random_start(cls, observations: np.ndarray, n_states: int, rng: np.random.Generator) -> "Emission":
        raise NotImplementedError

    def __repr__(self) -> str:
        fields = ", ".join(f"{key}={np.array2string(value, precision=4)}" for key, value in self.arrays().items())
        return f"{type(self).__name__}({fields})"


def _symbols(observations: ArrayLike, name: str, upper: Optional[int] = None) -> np.ndarray:
    array = as_array(observations, name, "biuf", "whole numbers")
    if array.ndim != 1:
        raise ValueError(f"{name}: expected one integer per step (shape (T,)), got shape {array.shape}"
                         + (SEQUENCES_HINT if array.ndim == 2 else ""))
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name}: expected whole numbers, got an array of dtype {array.dtype}")
    if array.dtype.kind == "f":
        bad = ~(np.isfinite(array) & (array == np.floor(array)))
        if bad.any():
            t = int(np.argmax(bad))
            missing = "" if np.isfinite(array[t]) else f" ({MISSING})"
            raise ValueError(f"{name}: expected whole numbers, got {float(array[t])!r} at step {t}{missing}")
        if (array >= 2**63).any():
            t = int(np.argmax(array >= 2**63))
            raise ValueError(f"{name}: expected whole numbers below 2**63, got {float(array[t])!r} at step {t}")
    elif array.dtype.kind == "u" and (array > np.iinfo(np.int64).max).any():
        t = int(np.argmax(array > np.iinfo(np.int64).max))
        raise ValueError(f"{name}: expected whole numbers below 2**63, got {int(array[t])} at step {t}")
    if (array < 0).any() or (upper is not None and (array >= upper).any()):
        bad = int(np.argmax((array < 0) | ((array >= upper) if upper is not None else False)))
        bounds = "≥ 0" if upper is None else f"within 0..{upper - 1}"
        raise ValueError(f"{name}: expected values {bounds}, got {array[bad]!r} at step {bad}")
    return array.astype(np.int64)


def alphabet_of(sequences: list) -> Optional[np.ndarray]:
    """The labels of categorical observations that are not whole numbers (strings, say),
    sorted where they can be (else in order of appearance); None for numbers, which are
    the symbols' indices themselves."""
    arrays = [x if isinstance(x, np.ndarray) else np.asarray(x) for x in sequences]
    if all(a.dtype.kind in "biuf" for a in arrays):
        return None
    try:
        return np.unique(np.concatenate([a.ravel() for a in arrays]))
    except TypeError:  # labels without an order
        return np.fromiter(dict.fromkeys(label for a in arrays for label in a.ravel().tolist()), dtype=object)


class Categorical(Emission):
    """Symbols: ``probabilities[k, s]`` is the chance that state k emits symbol s.

    Symbols are the whole numbers 0..S-1, or, with ``symbols`` (the alphabet: S distinct
    labels, strings, numbers or any hashable objects), ``symbols[s]`` stands for symbol s:
    observations are then labels of the alphabet, and samples are drawn as labels. A
    saved model keeps its alphabet when the labels are strings, numbers or booleans.
    """

    name = "categorical"

    def __init__(self, probabilities: ArrayLike, symbols: Optional[ArrayLike] = None) -> None:
        self.probabilities = _real(probabilities, "probabilities")
        check_probabilities(self.probabilities, "probabilities")
        if self.probabilities.ndim != 2 or 0 in self.probabilities.shape:
            raise ValueError(f"probabilities: expected K × S, at least one state and one symbol, "
                             f"got shape {self.probabilities.shape}")
        self.n_states, self.n_symbols = self.probabilities.shape
        self.symbols, self._index = None, None
        if symbols is not None:
            alphabet = symbols if isinstance(symbols, np.ndarray) else np.asarray(symbols)
            if alphabet.dtype.kind not in "biufUSO":
                alphabet = alphabet.astype(object)
            if alphabet.shape != (self.n_symbols,):
                raise ValueError(f"symbols: expected the alphabet, S = {self.n_symbols} labels (one per column of "
                                 f"probabilities), got shape {alphabet.shape}")
            try:
                self._index = {label: s for s, label in enumerate(alphabet.tolist())}
            except TypeError as error:
                raise TypeError(f"symbols: expected hashable labels, got {error}") from None
            if len(self._index) != self.n_symbols:
                repeated = next(label for n, label in enumerate(alphabet.tolist()) if self._index[label] != n)
                raise ValueError(f"symbols: expected S = {self.n_symbols} distinct labels, got {repeated!r} twice")
            self.symbols = alphabet

    def encode(self, observations: ArrayLike) -> ArrayLike:
        """Labels of the alphabet as their indices 0..S-1 (no alphabet: as they are)."""
        if self.symbols is None:
            return observations
        if isinstance(observations, np.ndarray):
            array = observations
        elif self.symbols.dtype.hasobject:  # labels such as tuples, which numpy would read as rows
            array = np.fromiter(observations, dtype=object)
        else:
            array = np.asarray(observations)
        if array.ndim != 1:
            raise ValueError(f"observations: expected one label per step (shape (T,)), got shape {array.shape}"
                             + (SEQUENCES_HINT if array.ndim == 2 else ""))
        try:
            values, inverse = np.unique(array, return_inverse=True)
        except TypeError:  # labels without an order: one at a time
            values, inverse = array, np.arange(len(array))
        codes = np.array([self._index.get(label, -1) for label in values.tolist()], dtype=np.int64)
        indices = codes[inverse.reshape(-1)]
        if (indices < 0).any():
            t = int(np.argmax(indices < 0))
            raise ValueError(f"observations: expected labels of the alphabet {self.symbols.tolist()!r}, got "
                             f"{array[t]!r} at step {t}")
        return indices

    def check(self, observations: ArrayLike) -> np.ndarray:
        return _symbols(observations, "observations", self.n_symbols)

    def log_likelihood(self, observations: np.ndarray) -> np.ndarray:
        with np.errstate(divide="ignore"):
            return np.log(self.probabilities.T[observations])

    def reestimate(self, observations: np.ndarray, weights: np.ndarray) -> "Categorical":
        counts = np.stack([np.bincount(observations, weights[:, k], self.n_symbols) for k in range(self.n_states)])
        return Categorical(counts / counts.sum(axis=1, keepdims=True), self.symbols)

    def sample(self, states: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        cumulative = np.cumsum(self.probabilities, axis=1)
        draws = rng.random(len(states)) * cumulative[states, -1]
        drawn = (draws[:, None] >= cumulative[states]).sum(axis=1)
        return drawn if self.symbols is None else self.symbols[drawn]

    @property
    def n_parameters(self) -> int:
        return self.n_states * (self.n_symbols - 1)

    def arrays(self) -> dict[str, np.ndarray]:
        return {"probabilities": self.probabilities, **({} if self.symbols is None else {"symbols": self.symbols})}

    @classmethod
    def random_start(cls, observations: np.ndarray, n_states: int, rng: np.random.Generator) -> "Categorical":
        n_symbols = int(observations.max()) + 1
        try:
            frequencies = np.bincount(observations, minlength=n_symbols) + 1.0
            probabilities = rng.dirichlet(frequencies, size=n_states)
        except (MemoryError, ValueError):  # ValueError: more bytes than an address can count
            t = int(np.argmax(observations))
            raise MemoryError(f"observations: symbols count from 0, and the largest, {n_symbols - 1} (step {t} of "
                              f"the sequences joined), makes S = {n_symbols} symbols: out of memory asking for "
                              f"{describe_bytes(8 * n_states * n_symbols)} for the K × S probabilities; number "
                              "the symbols 0..S-1") from None
        return cls(probabilities)


class Poisson(Emission):
    """Counts: state k emits a Poisson count of mean ``rates[k]``."""

    name = "poisson"

    def __init__(self, rates: ArrayLike) -> None:
        self.rates = _real(rates, "rates")
        if self.rates.ndim != 1 or not self.rates.size or not (np.isfinite(self.rates) & (self.rates >= 0)).all():
            raise ValueError(f"rates: expected K finite, non-negative rates, got {self.rates!r}")
        self.n_states = len(self.rates)

    def check(self, observations: ArrayLike) -> np.ndarray:
        return _symbols(observations, "observations")

    def log_likelihood(self, observations: np.ndarray) -> np.ndarray:
        values, index = np.unique(observations, return_inverse=True)
        log_factorial = np.array([math.lgamma(v + 1.0) for v in values])[index.reshape(-1)]
        x = observations[:, None].astype(np.float64)
        # x·log λ is 0 for x = 0 even where λ = 0 (a state that only emits zeros).
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(x > 0, x * np.log(self.rates), 0.0) - self.rates - log_factorial[:, None]

    def reestimate(self, observations: np.ndarray, weights: np.ndarray) -> "Poisson":
        return Poisson(observations @ weights / weights.sum(axis=0))

    def sample(self, states: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        return rng.poisson(self.rates[states])

    @property
    def n_parameters(self) -> int:
        return self.n_states

    def arrays(self) -> dict[str, np.ndarray]:
        return {"rates": self.rates}

    @classmethod
    def random_start(cls, observations: np.ndarray, n_states: int, rng: np.random.Generator) -> "Poisson":
        return cls(np.sort(rng.choice(observations, n_states)) + rng.random(n_states))


COVARIANCES = ("full", "diag")


def _relative_floor(observations: np.ndarray) -> np.ndarray:
    """The default variance floor: RELATIVE_VARIANCE_FLOOR times each dimension's variance, or
    times 1 where the observations are constant."""
    spread = observations.var(axis=0)
    return RELATIVE_VARIANCE_FLOOR * np.where(spread > 0, spread, 1.0)


def _floored(matrix: np.ndarray, floor: np.ndarray) -> tuple[np.ndarray, bool]:
    """A covariance matrix held at the floor, and whether it had to be.

    The floor bounds the eigenvalues in the whitened coordinates of the floor, where the
    bounded maximiser clips them; a matrix within the bound comes back as it is."""
    scale = np.sqrt(floor)
    values, vectors = np.linalg.eigh(matrix / np.outer(scale, scale))
    if values.min() >= 1:
        return matrix, False
    matrix = (vectors * np.maximum(values, 1)) @ vectors.T * np.outer(scale, scale)
    return (matrix + matrix.T) / 2, True


def _variance_floor(value: ArrayLike, D: int) -> np.ndarray:
    floor = _real(value, "variance_floor")
    try:
        floor = np.broadcast_to(floor, (D,)).copy()
    except ValueError:
        raise ValueError(f"variance_floor: expected one floor or D = {D}, one per dimension, got shape "
                         f"{floor.shape}") from None
    if not (np.isfinite(floor) & (floor > 0)).all():
        raise ValueError(f"variance_floor: expected finite, positive variances, got {floor!r}")
    return floor


def _finite_steps(array: np.ndarray) -> np.ndarray:
    """The observations (T, or T × D), or a ValueError naming the first step with a NaN or an infinity."""
    t = _not_finite_step(array)
    if t is not None:
        row = np.atleast_1d(array[t])
        value = row[~np.isfinite(row)][0]
        raise ValueError(f"observations: expected finite numbers, got {float(value)!r} at step {t} ({MISSING})")
    return array


def _spread(covariances: Optional[ArrayLike], variances: Optional[ArrayLike], sd: Optional[ArrayLike],
            covariance: Optional[str]) -> tuple[np.ndarray, str, str]:
    """A Gaussian's covariances (as float64), covariance type and keyword from the one keyword of
    the three that is given: covariances as they are, variances, or standard deviations
    squared; variances and standard deviations are those of a diagonal covariance."""
    given = [name for name, value in (("covariances", covariances), ("variances", variances), ("sd", sd))
             if value is not None]
    if len(given) != 1:
        raise TypeError("Gaussian: expected exactly one of covariances=, variances= and sd= (standard deviations), "
                        f"got {' and '.join(given) or 'none'}")
    if covariance is not None and (not isinstance(covariance, str) or covariance not in COVARIANCES):
        raise ValueError(f"covariance: expected one of {COVARIANCES}, got {covariance!r}")
    if given[0] == "covariances":
        return _real(covariances, "covariances"), covariance or "full", "covariances"
    if covariance == "full":
        raise ValueError(f"covariance: {given[0]}= gives the variances of a diagonal covariance, and "
                         "covariance='full' asks for matrices: pass covariances= of shape K × D × D")
    if given[0] == "variances":
        return _real(variances, "variances"), "diag", "variances"
    deviations = _real(sd, "sd")
    if not (np.isfinite(deviations) & (deviations > 0)).all():
        raise ValueError(f"sd: expected finite, positive standard deviations, got {deviations!r}")
    return deviations**2, "diag", "sd"


class Gaussian(Emission):
    """Real observations: state k emits a normal vector of mean ``means[k]``.

    means: K × D (or K for scalar observations, D = 1). The spread, by exactly one of
    three keywords, so that a variance is never read as a standard deviation:

    - ``covariances``: K × D × D matrices (covariance="full", the default), or K × D
      variances with covariance="diag", or K variances for scalars; the second
      positional argument is this one.
    - ``variances``: K × D (or K) variances of a diagonal covariance.
    - ``sd``: K × D (or K) standard deviations of a diagonal covariance (squared here).

    Variance floor: re-estimated variances (the eigenvalues of a full covariance) are
    kept at or above ``variance_floor``, by default 1e-6 times the variance of all
    observations in each dimension (1e-6 where the observations are constant); a
    state that reaches it raises a VarianceFloorWarning. Within that bound the
    re-estimate is still the exact maximiser, so EM stays monotone. A random start
    (:func:`orvanel.fit`) holds its covariances at the default floor too, so that
    constant observations, or fewer steps than dimensions, fit.
    """

    name = "gaussian"

    def __init__(self, means: ArrayLike, covariances: Optional[ArrayLike] = None, *,
                 variances: Optional[ArrayLike] = None, sd: Optional[ArrayLike] = None,
                 covariance: Optional[str] = None, variance_floor: Optional[ArrayLike] = None) -> None:
        means = _finite(_real(means, "means"), "means")
        if means.ndim not in (1, 2) or 0 in means.shape:
            raise ValueError("means: expected K means of scalars or K × D, at least one state and one dimension, "
                             f"got shape {means.shape}")
        self.scalar = means.ndim == 1
        self.means = means.reshape(len(means), -1)
        self.n_states, D = self.means.shape
        covariances, covariance, keyword = _spread(covariances, variances, sd, covariance)
        self.covariance = "diag" if self.scalar else covariance
        expected = (self.n_states, D, D) if self.covariance == "full" else (self.n_states, D)
        if self.scalar and covariances.shape == (self.n_states,):
            covariances = covariances.reshape(expected)
        if covariances.shape != expected:
            raise ValueError(f"{keyword}: expected shape {expected} for {self.n_states} states of dimension {D} "
                             f"(covariance={self.covariance!r}), got shape {covariances.shape}")
        if self.covariance == "full" and np.isfinite(covariances).all() and not np.allclose(
                covariances, covariances.transpose(0, 2, 1), rtol=1e-9, atol=0):
            raise ValueError(f"covariances: expected symmetric matrices, got {covariances!r}")
        finite = np.isfinite(covariances).all()
        variances = covariances if self.covariance == "diag" or not finite else np.linalg.eigvalsh(covariances)
        if not (finite and (variances > 0).all()):
            raise ValueError(f"{keyword}: expected finite, positive definite covariances, got {covariances!r}")
        self.covariances = covariances
        self.variance_floor = None if variance_floor is None else _variance_floor(variance_floor, D)

    @property
    def dimension(self) -> int:
        return self.means.shape[1]

    def check(self, observations: ArrayLike) -> np.ndarray:
        array = _real(observations, "observations")
        if self.scalar and array.ndim == 1:
            array = array[:, None]
        if array.ndim != 2 or array.shape[1] != self.dimension:
            raise ValueError(f"observations: expected T × {self.dimension} real numbers"
                             f"{' (or T scalars)' if self.scalar else ''}, got shape {array.shape}"
                             + (SEQUENCES_HINT if array.ndim >= 2 else ""))
        return _finite_steps(array)

    def log_likelihood(self, observations: np.ndarray) -> np.ndarray:
        D = self.dimension
        result = np.empty((len(observations), self.n_states))
        for k in range(self.n_states):
            difference = observations - self.means[k]
            if self.covariance == "diag":
                squares = (difference**2 / self.covariances[k]).sum(axis=1)
                log_determinant = np.log(self.covariances[k]).sum()
            else:
                cholesky = np.linalg.cholesky(self.covariances[k])
                squares = (np.linalg.solve(cholesky, difference.T)**2).sum(axis=0)
                log_determinant = 2 * np.log(np.diag(cholesky)).sum()
            result[:, k] = -0.5 * (squares + log_determinant + D * math.log(2 * math.pi))
        return result

    def floor_for(self, observations: np.ndarray) -> np.ndarray:
        """The stated variance floor of these observations, per dimension."""
        if self.variance_floor is not None:
            return self.variance_floor
        return _relative_floor(observations)

    def reestimate(self, observations: np.ndarray, weights: np.ndarray) -> "Gaussian":
        floor = self.floor_for(observations)
        occupancy = weights.sum(axis=0)
        means = (weights.T @ observations) / occupancy[:, None]
        covariances = np.empty_like(self.covariances)
        floored = []
        for k in range(self.n_states):
            difference = observations - means[k]
            weighted = difference * weights[:, k:k + 1]
            if self.covariance == "diag":
                variances = (weighted * difference).sum(axis=0) / occupancy[k]
                covariances[k] = np.maximum(variances, floor)
                if (variances < floor).any():
                    floored.append(k)
                continue
            matrix, held = _floored(weighted.T @ difference / occupancy[k], floor)
            if held:
                floored.append(k)
            covariances[k] = (matrix + matrix.T) / 2
        if floored:
            warnings.warn(f"Gaussian: the variance of state(s) {floored} fell below its floor {floor!r} and was "
                          "held there (the state(s) collapsed onto too few observations)",
                          VarianceFloorWarning, stacklevel=2)
        return Gaussian(means[:, 0] if self.scalar else means,
                        covariances[:, 0] if self.scalar else covariances,
                        covariance=self.covariance, variance_floor=floor)

    def sample(self, states: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        noise = rng.standard_normal((len(states), self.dimension))
        if self.covariance == "diag":
            draws = self.means[states] + noise * np.sqrt(self.covariances[states])
        else:
            draws = self.means[states] + np.einsum("tij,tj->ti", np.linalg.cholesky(self.covariances)[states], noise)
        return draws[:, 0] if self.scalar else draws

    @property
    def n_parameters(self) -> int:
        D = self.dimension
        return self.n_states * (D + (D if self.covariance == "diag" else D * (D + 1) // 2))

    def arrays(self) -> dict[str, np.ndarray]:
        arrays = {"means": self.means[:, 0] if self.scalar else self.means,
                  "covariances": self.covariances[:, 0] if self.scalar else self.covariances,
                  "covariance": np.array(self.covariance)}
        if self.variance_floor is not None:
            arrays["variance_floor"] = self.variance_floor
        return arrays

    @classmethod
    def random_start(cls, observations: np.ndarray, n_states: int, rng: np.random.Generator, *,
                     covariance: str = "full", scalar: bool = False) -> "Gaussian":
        """Means at K distinct steps, and every state the covariance of all observations,
        held at the variance floor (constant observations, fewer steps than dimensions)."""
        T, D = observations.shape
        if n_states > T:
            raise ValueError(f"n_states: a random start places the means of K = {n_states} states at as many "
                             f"steps, and the observations have {T}: fit fewer states, or give a start")
        means = observations[rng.choice(T, n_states, replace=False)]
        with np.errstate(over="ignore", invalid="ignore"):
            spread = np.atleast_2d(np.cov(observations, rowvar=False)) if T > 1 else np.zeros((D, D))
        if not np.isfinite(spread).all():
            raise ValueError("observations: their variance overflows (values as large as "
                             f"{float(np.abs(observations).max())!r}): rescale them")
        floor = _relative_floor(observations)
        if covariance == "diag" or scalar:
            covariances = np.tile(np.maximum(np.diag(spread), floor), (n_states, 1))
        else:
            covariances = np.tile(_floored(spread, floor)[0], (n_states, 1, 1))
        if scalar:
            return cls(means[:, 0], covariances[:, 0])
        return cls(means, covariances, covariance=covariance)


class Fixed(Emission):
    """The user's own likelihoods: the observations are the T × K matrix itself.

    With ``log=True`` they are log-likelihoods. Nothing is re-estimated (only the chain
    is fitted) and nothing can be sampled.
    """

    name = "fixed"

    def __init__(self, n_states: int, *, log: bool = False) -> None:
        if not isinstance(n_states, numbers.Integral) or isinstance(n_states, (bool, np.bool_)) or n_states < 1:
            raise ValueError(f"n_states: expected a positive integer, got {n_states!r}")
        if not isinstance(log, (bool, np.bool_)):
            raise TypeError(f"log: expected True or False, got {log!r}")
        self.n_states, self.log = int(n_states), bool(log)

    def check(self, observations: ArrayLike) -> np.ndarray:
        array = _real(observations, "observations")
        if array.ndim != 2 or array.shape[1] != self.n_states:
            raise ValueError(f"observations: expected the T × {self.n_states} matrix of "
                             f"{'log-' if self.log else ''}likelihoods, got shape {array.shape}")
        bad = (np.isnan(array) | (array == np.inf)) if self.log else ~(np.isfinite(array) & (array >= 0))
        if bad.any():
            t, k = np.unravel_index(int(np.argmax(bad)), bad.shape)
            expected = "log-likelihoods below +inf" if self.log else "finite, non-negative likelihoods"
            raise ValueError(f"observations: expected {expected}, got {float(array[t, k])!r} at step {t}, "
                             f"state {k}")
        return array

    def log_likelihood(self, observations: np.ndarray) -> np.ndarray:
        if self.log:
            return observations
        with np.errstate(divide="ignore"):
            return np.log(observations)

    def reestimate(self, observations: np.ndarray, weights: np.ndarray) -> "Fixed":
        return self

    def sample(self, states: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        raise TypeError("a fixed emission (the user's own likelihoods) has no distribution to sample from")

    @property
    def n_parameters(self) -> int:
        return 0

    def arrays(self) -> dict[str, np.ndarray]:
        return {"n_states": np.array(self.n_states), "log": np.array(self.log)}

    @classmethod
    def random_start(cls, observations: np.ndarray, n_states: int, rng: np.random.Generator) -> "Fixed":
        return cls(n_states)


FAMILIES: dict[str, type[Emission]] = {family.name: family for family in (Categorical, Poisson, Gaussian, Fixed)}


# The arrays of each family's arrays(): those it always has, and those it may have.
ARRAYS = {"categorical": ({"probabilities"}, {"symbols"}), "poisson": ({"rates"}, set()),
          "gaussian": ({"means", "covariances", "covariance"}, {"variance_floor"}),
          "fixed": ({"n_states", "log"}, set())}
# The arrays that hold one value: the dtype kinds each may have, and what that is.
SCALARS = {"covariance": ("U", "a name"), "n_states": ("iu", "an integer"), "log": ("b", "True or False")}


def emission_from_arrays(name: str, arrays: dict[str, np.ndarray]) -> Emission:
    """The emission saved as ``name`` with these ``arrays()`` (what :func:`orvanel.load_model` reads).

    A ValueError or TypeError starts with the name of the array at fault, as in ``arrays()``."""
    if name not in FAMILIES:
        raise ValueError(f"emission: unknown family {name!r}, expected one of {sorted(FAMILIES)}")
    required, optional = ARRAYS[name]
    missing, unknown = sorted(required - arrays.keys()), sorted(arrays.keys() - required - optional)
    if missing or unknown:
        key = (missing or unknown)[0]
        raise ValueError(f"{key}: {'missing from' if missing else 'not an array of'} a {name} emission (its "
                         f"arrays are {sorted(required | optional)})")
    values = {}
    for key, array in arrays.items():
        array = np.asarray(array)
        if key in SCALARS:
            kinds, expected = SCALARS[key]
            if array.shape != () or array.dtype.kind not in kinds:
                given = repr(array.item()) if array.shape == () else f"an array of shape {array.shape}"
                raise ValueError(f"{key}: expected {expected}, got {given} (dtype {array.dtype})")
            values[key] = array.item()
        else:
            values[key] = array
    if name == "gaussian":
        return Gaussian(values["means"], values["covariances"], covariance=values["covariance"],
                        variance_floor=values.get("variance_floor"))
    if name == "fixed":
        return Fixed(values["n_states"], log=values["log"])
    if name == "categorical":
        return Categorical(values["probabilities"], values.get("symbols"))
    return FAMILIES[name](*values.values())


def check_family(emission: str) -> None:
    if not isinstance(emission, str) or emission not in FAMILIES:
        raise ValueError(f"emission: expected one of {sorted(FAMILIES)} or an Emission object, got {emission!r}")


def check_named(emission: str, observations: ArrayLike, n_states: int) -> np.ndarray:
    """One sequence's observations checked for the family named `emission`, before its
    parameters exist: T scalars or T × D finite reals ("gaussian"), whole numbers from 0
    ("categorical", "poisson"), the T × K likelihoods ("fixed")."""
    if emission == "fixed":
        return Fixed(n_states).check(observations)
    if emission != "gaussian":
        return _symbols(observations, "observations")
    array = _real(observations, "observations")
    if array.ndim not in (1, 2):
        raise ValueError(f"observations: expected T scalars or T × D real numbers, got shape {array.shape}"
                         + (SEQUENCES_HINT if array.ndim > 2 else ""))
    return _finite_steps(array)


def make_emission(emission: "str | Emission", observations: list[np.ndarray], n_states: int,
                  rng: np.random.Generator, covariance: str = "full") -> Emission:
    """A random start of the named family from the observations (as check_named gives
    them), or the given emission object."""
    if isinstance(emission, Emission):
        return emission
    check_family(emission)
    if emission == "fixed":
        return Fixed(n_states)
    if emission == "gaussian":
        for n, x in enumerate(observations):
            if x.shape[1:] != observations[0].shape[1:]:
                raise ValueError(f"sequence {n}: observations: expected the shape "
                                 f"{('T',) + observations[0].shape[1:]} of sequence 0, got shape "
                                 f"{x.shape}".replace("'T'", "T"))
        scalar = observations[0].ndim == 1
        joined = np.concatenate([x.reshape(len(x), -1) for x in observations])
        return Gaussian.random_start(joined, n_states, rng, covariance=covariance, scalar=scalar)
    joined = np.concatenate([_symbols(x, "observations") for x in observations])
    return FAMILIES[emission].random_start(joined, n_states, rng)
