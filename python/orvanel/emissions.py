"""Emission families: what turns observations into the log-likelihoods a chain decodes.

An emission object describes how each of K hidden states emits its observation.

The built-in families (:class:`Categorical`, :class:`Poisson`, :class:`Gaussian` with a
diagonal or full covariance, :class:`Bernoulli`) are the library's: their
log-densities, their posterior-weighted statistics and their M-step are computed in C
with the library's own elementary functions, so that they have the same bits on every
platform and in every host. Missing values: NaN in an observation is missing (and -1,
for categorical symbols). A step whose observation is missing entirely has likelihood
1 in every state; a missing dimension of a diagonal Gaussian or a missing mark of a
Bernoulli is left out of the likelihood and of the statistics; a partly missing vector
of a full-covariance Gaussian has the marginal density of its observed dimensions.
Infinities are refused.

A family of one's own subclasses :class:`Emission` and implements

- ``n_states``: K.
- ``check(observations)``: one sequence converted to the family's array, or a
  ValueError/TypeError that names what is wrong.
- ``log_likelihood(observations)``: the T × K matrix log p(x_t | state k), in log
  space so that nothing underflows (entries may be -inf: impossible, never NaN).
- ``reestimate(observations, weights)``: a new object of the same family whose
  parameters maximise Σ_t Σ_k weights[t, k]·log p(x_t | k), the weights being the
  smoothed posteriors of the steps (the M-step). Observations of many sequences come
  concatenated; a state's weights sum to more than zero (the fitting checks that first).
  Instead of it a family may define ``statistics(observations, posteriors)`` (one
  sequence's sufficient statistics: a numpy array, or a tuple or dict of them, that
  add with ``+`` across sequences) and ``maximise(statistics)`` (the new object from
  their sum); a fit then never gathers posteriors, which is what a cluster fit needs.
- ``sample(states, rng)``: one observation per state of a path, drawn with the numpy
  Generator ``rng``.

and, to be saved and counted, ``n_parameters`` (free parameters, for AIC and BIC;
asked for before a fit starts), ``arrays()`` (its parameters as named numpy arrays)
and ``name`` (the key under which :func:`emission_from_arrays` finds the class again,
once :func:`register_family` has registered it). ``random_start(observations, K, rng)``
(a classmethod; the observations of every sequence joined) is the starting point of a
seeded random start of :func:`orvanel.fit`: called for every start but one given as an
object.
"""

from __future__ import annotations

import numbers
import warnings
from typing import ClassVar, Optional

import numpy as np
from numpy.typing import ArrayLike

from ._arguments import as_array, check_probabilities, check_workers, describe_bytes
from ._library import library_of
from ._native import EmissionParameters, Library
from .errors import VarianceFloorWarning

__all__ = ["Bernoulli", "Categorical", "Emission", "Fixed", "Gaussian", "NativeEmission", "Poisson",
           "VarianceFloorWarning", "check_family", "check_named", "emission_from_arrays", "make_emission",
           "register_family"]

# orvanel_emission.family of each built-in family
CATEGORICAL, POISSON, GAUSSIAN_DIAGONAL, GAUSSIAN_FULL, BERNOULLI = 1, 2, 3, 4, 5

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


def _infinite_step(array: np.ndarray) -> Optional[int]:
    """The first step (row) of observations holding an infinity, else None."""
    bad = np.isinf(array).any(axis=tuple(range(1, array.ndim)))
    return int(np.argmax(bad)) if bad.any() else None


# NaN is a missing value; an infinity is no observation of any family.
INFINITE = "NaN means missing, and infinite observations cannot be used: drop or fill them"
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

    @classmethod
    def from_arrays(cls, arrays: dict[str, np.ndarray]) -> "Emission":
        """The emission whose ``arrays()`` these are (what :func:`orvanel.load_model` reads for a
        registered family): ``cls(**arrays)``, arrays of one value as that value. Override
        it where the constructor takes its parameters otherwise."""
        return cls(**{key: value.item() if value.shape == () else value for key, value in arrays.items()})

    def __repr__(self) -> str:
        fields = ", ".join(f"{key}={np.array2string(value, precision=4)}" for key, value in self.arrays().items())
        return f"{type(self).__name__}({fields})"


class NativeEmission(Emission):
    """A built-in family: its log-densities, statistics and M-step are the library's.

    ``native()`` gives its parameters in the library's layout and ``with_parameters``
    the object of the parameters that the library's M-step returns; ``observations``
    the checked observations as the library reads them (T × D float64, NaN missing)."""

    def native(self) -> EmissionParameters:
        raise NotImplementedError

    def with_parameters(self, parameters: np.ndarray) -> "NativeEmission":
        raise NotImplementedError

    def reestimate(self, observations: np.ndarray, weights: np.ndarray) -> "NativeEmission":
        raise NotImplementedError(f"{type(self).__name__} is re-estimated by the library's M-step (orvanel.fit), "
                                  "from the statistics of its E-step, not from posteriors")

    @staticmethod
    def observations(checked: np.ndarray) -> np.ndarray:
        return np.ascontiguousarray(checked.reshape(len(checked), -1), dtype=np.float64)

    def log_likelihood(self, observations: np.ndarray, *, library: "Library | str | None" = None,
                       workers: Optional[int] = None) -> np.ndarray:
        """The T × K log-densities of checked observations, computed by the library
        (``library`` as in :func:`orvanel.smooth`; ``workers`` threads, default every core)."""
        return library_of(library).log_densities(self.native(), self.n_states, self.observations(observations),
                                 check_workers(workers))


# Symbols and counts travel to the library as doubles: whole numbers up to 2**53 are exact.
LARGEST_WHOLE = 2**53


def _symbols(observations: ArrayLike, name: str, upper: Optional[int] = None, minus_one: bool = False) -> np.ndarray:
    """T whole numbers from 0 (below `upper` where given) as float64, NaN (and -1 with
    `minus_one`) missing, as NaN; or a ValueError/TypeError naming the first fault."""
    array = as_array(observations, name, "biuf", "whole numbers")
    if array.ndim != 1:
        raise ValueError(f"{name}: expected one integer per step (shape (T,)), got shape {array.shape}"
                         + (SEQUENCES_HINT if array.ndim == 2 else ""))
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name}: expected whole numbers, got an array of dtype {array.dtype}")
    missing = np.isnan(array) if array.dtype.kind == "f" else np.zeros(array.shape, dtype=bool)
    if array.dtype.kind == "f":
        bad = ~(missing | (np.isfinite(array) & (array == np.floor(array))))
        if bad.any():
            t = int(np.argmax(bad))
            why = "" if np.isfinite(array[t]) else f" ({INFINITE})"
            raise ValueError(f"{name}: expected whole numbers, got {float(array[t])!r} at step {t}{why}")
    with np.errstate(invalid="ignore"):
        large = ~missing & (array >= LARGEST_WHOLE) if array.dtype.kind != "b" else missing
    if large.any():
        t = int(np.argmax(large))
        raise ValueError(f"{name}: expected whole numbers below 2**53, got {array[t]!r} at step {t}")
    if minus_one:
        missing |= array == -1
    with np.errstate(invalid="ignore"):
        outside = ~missing & ((array < 0) | ((array >= upper) if upper is not None else False))
    if outside.any():
        bad = int(np.argmax(outside))
        bounds = "≥ 0" if upper is None else f"within 0..{upper - 1}"
        missing_code = " (-1 or NaN: missing)" if minus_one else " (NaN: missing)"
        raise ValueError(f"{name}: expected values {bounds}{missing_code}, got {array[bad]!r} at step {bad}")
    values = array.astype(np.float64)
    values[missing] = np.nan
    return values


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


def _observed_symbols(observations: np.ndarray) -> np.ndarray:
    """The observed values of checked symbols or counts (NaN dropped), as int64."""
    observed = observations[~np.isnan(observations)]
    if not observed.size:
        raise ValueError("observations: every step is missing, so there is nothing to start a fit from")
    return observed.astype(np.int64)


class Categorical(NativeEmission):
    """Symbols: ``probabilities[k, s]`` is the chance that state k emits symbol s.

    Symbols are the whole numbers 0..S-1, or, with ``symbols`` (the alphabet: S distinct
    labels, strings, numbers or any hashable objects), ``symbols[s]`` stands for symbol s:
    observations are then labels of the alphabet, and samples are drawn as labels. A
    saved model keeps its alphabet when the labels are strings, numbers or booleans.
    -1 or NaN is a missing symbol (without an alphabet).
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
        return _symbols(observations, "observations", self.n_symbols, minus_one=True)

    def native(self) -> EmissionParameters:
        return EmissionParameters(CATEGORICAL, 1, self.n_symbols, np.ascontiguousarray(self.probabilities).ravel())

    def with_parameters(self, parameters: np.ndarray) -> "Categorical":
        return Categorical(parameters.reshape(self.n_states, self.n_symbols), self.symbols)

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
        observations = _observed_symbols(observations)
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


class Poisson(NativeEmission):
    """Counts: state k emits a Poisson count of mean ``rates[k]``; NaN is a missing count."""

    name = "poisson"

    def __init__(self, rates: ArrayLike) -> None:
        self.rates = _real(rates, "rates")
        if self.rates.ndim != 1 or not self.rates.size or not (np.isfinite(self.rates) & (self.rates >= 0)).all():
            raise ValueError(f"rates: expected K finite, non-negative rates, got {self.rates!r}")
        self.n_states = len(self.rates)

    def check(self, observations: ArrayLike) -> np.ndarray:
        return _symbols(observations, "observations")

    def native(self) -> EmissionParameters:
        return EmissionParameters(POISSON, 1, 0, self.rates)

    def with_parameters(self, parameters: np.ndarray) -> "Poisson":
        return Poisson(parameters)

    def sample(self, states: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        return rng.poisson(self.rates[states])

    @property
    def n_parameters(self) -> int:
        return self.n_states

    def arrays(self) -> dict[str, np.ndarray]:
        return {"rates": self.rates}

    @classmethod
    def random_start(cls, observations: np.ndarray, n_states: int, rng: np.random.Generator) -> "Poisson":
        observations = _observed_symbols(observations)
        return cls(np.sort(rng.choice(observations, n_states)) + rng.random(n_states))


COVARIANCES = ("full", "diag")


def _relative_floor(observations: np.ndarray) -> np.ndarray:
    """The default variance floor: RELATIVE_VARIANCE_FLOOR times each dimension's variance
    over its observed values, or times 1 where they are constant (or all missing)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a dimension missing at every step
        spread = np.nanvar(observations, axis=0)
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


def _without_infinities(array: np.ndarray) -> np.ndarray:
    """The observations (T, or T × D), or a ValueError naming the first step with an infinity."""
    t = _infinite_step(array)
    if t is not None:
        row = np.atleast_1d(array[t])
        value = row[np.isinf(row)][0]
        raise ValueError(f"observations: expected finite numbers or NaN, got {float(value)!r} at step {t} "
                         f"({INFINITE})")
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


class Gaussian(NativeEmission):
    """Real observations: state k emits a normal vector of mean ``means[k]``; NaN is a
    missing value (a dimension left out, with the marginal density of the others).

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
        if self.covariance == "full":  # symmetric to the bit, as the library takes them; symmetric ones kept as they are
            transposed = covariances.transpose(0, 2, 1)
            covariances = np.where(covariances == transposed, covariances, (covariances + transposed) / 2)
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
        return _without_infinities(array)

    def native(self) -> EmissionParameters:
        family = GAUSSIAN_DIAGONAL if self.covariance == "diag" else GAUSSIAN_FULL
        parameters = np.concatenate([self.means.ravel(), np.ascontiguousarray(self.covariances).ravel()])
        return EmissionParameters(family, self.dimension, 0, parameters, self.variance_floor)

    def with_parameters(self, parameters: np.ndarray) -> "Gaussian":
        K, D = self.means.shape
        means = parameters[:K * D].reshape(K, D)
        covariances = parameters[K * D:].reshape(self.covariances.shape if not self.scalar else (K, 1))
        return Gaussian(means[:, 0] if self.scalar else means, covariances[:, 0] if self.scalar else covariances,
                        covariance=self.covariance, variance_floor=self.variance_floor)

    def floor_for(self, observations: np.ndarray) -> np.ndarray:
        """The stated variance floor of these observations, per dimension."""
        if self.variance_floor is not None:
            return self.variance_floor
        return _relative_floor(observations)

    def with_floor(self, floor: np.ndarray) -> "Gaussian":
        """The same distributions, with this variance floor for the M-step."""
        return Gaussian(self.means[:, 0] if self.scalar else self.means,
                        self.covariances[:, 0] if self.scalar else self.covariances, covariance=self.covariance,
                        variance_floor=floor)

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
        """Means at K distinct steps (their missing values filled by the dimension's mean),
        and every state the covariance of all observations (missing values so filled),
        held at the variance floor (constant observations, fewer steps than dimensions)."""
        T, D = observations.shape
        if n_states > T:
            raise ValueError(f"n_states: a random start places the means of K = {n_states} states at as many "
                             f"steps, and the observations have {T}: fit fewer states, or give a start")
        missing = np.isnan(observations)
        if missing.any():
            if missing.all(axis=0).any():
                d = int(np.argmax(missing.all(axis=0)))
                raise ValueError(f"observations: dimension {d} is missing at every step, so there is nothing to "
                                 "start a fit from")
            observations = np.where(missing, np.nanmean(observations, axis=0), observations)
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


class Bernoulli(NativeEmission):
    """D binary marks per step: in state k mark d is 1 with probability
    ``probabilities[k, d]``, independently of the other marks; NaN is a missing mark
    (left out). Observations are T × D of 0, 1 (or booleans) and NaN; T values for D = 1.
    """

    name = "bernoulli"

    def __init__(self, probabilities: ArrayLike) -> None:
        probabilities = _real(probabilities, "probabilities")
        if probabilities.ndim != 2 or 0 in probabilities.shape:
            raise ValueError(f"probabilities: expected K × D, at least one state and one mark, "
                             f"got shape {probabilities.shape}")
        if not (np.isfinite(probabilities) & (probabilities >= 0) & (probabilities <= 1)).all():
            raise ValueError(f"probabilities: expected probabilities within [0, 1], got {probabilities!r}")
        self.probabilities = probabilities
        self.n_states, self.n_marks = probabilities.shape

    def check(self, observations: ArrayLike) -> np.ndarray:
        array = _real(observations, "observations")
        if array.ndim == 1 and self.n_marks == 1:
            array = array[:, None]
        if array.ndim != 2 or array.shape[1] != self.n_marks:
            raise ValueError(f"observations: expected T × {self.n_marks} marks (0, 1 or NaN), got shape {array.shape}"
                             + (SEQUENCES_HINT if array.ndim > 2 else ""))
        bad = ~(np.isnan(array) | (array == 0) | (array == 1))
        if bad.any():
            t, d = np.unravel_index(int(np.argmax(bad)), bad.shape)
            raise ValueError(f"observations: expected marks 0 or 1 (NaN: missing), got {float(array[t, d])!r} at "
                             f"step {t}, mark {d}")
        return array

    def native(self) -> EmissionParameters:
        return EmissionParameters(BERNOULLI, self.n_marks, 0, np.ascontiguousarray(self.probabilities).ravel())

    def with_parameters(self, parameters: np.ndarray) -> "Bernoulli":
        return Bernoulli(parameters.reshape(self.n_states, self.n_marks))

    def sample(self, states: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        return (rng.random((len(states), self.n_marks)) < self.probabilities[states]).astype(np.float64)

    @property
    def n_parameters(self) -> int:
        return self.n_states * self.n_marks

    def arrays(self) -> dict[str, np.ndarray]:
        return {"probabilities": self.probabilities}

    @classmethod
    def random_start(cls, observations: np.ndarray, n_states: int, rng: np.random.Generator) -> "Bernoulli":
        """Each state's probability of each mark halfway between the mark's frequency and a
        uniform draw: inside (0, 1), so that no start rules a mark value out."""
        observed = ~np.isnan(observations)
        if not observed.any(axis=0).all():
            d = int(np.argmax(~observed.any(axis=0)))
            raise ValueError(f"observations: mark {d} is missing at every step, so there is nothing to start a fit "
                             "from")
        frequency = np.nansum(observations, axis=0) / observed.sum(axis=0)
        draws = rng.random((n_states, observations.shape[1]))
        return cls(np.clip((frequency + draws) / 2, 1e-3, 1 - 1e-3))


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


BUILT_IN = (Categorical, Poisson, Gaussian, Bernoulli, Fixed)
FAMILIES: dict[str, type[Emission]] = {family.name: family for family in BUILT_IN}


# The arrays of each built-in family's arrays(): those it always has, and those it may have.
ARRAYS = {"categorical": ({"probabilities"}, {"symbols"}), "poisson": ({"rates"}, set()),
          "gaussian": ({"means", "covariances", "covariance"}, {"variance_floor"}),
          "bernoulli": ({"probabilities"}, set()), "fixed": ({"n_states", "log"}, set())}
# The most arrays a saved emission may have: a registered family's may be more than a built-in's.
MOST_EMISSION_ARRAYS = 64


def register_family(family: type) -> type:
    """Registers a family of one's own (a subclass of :class:`Emission` with a ``name``), so
    that :func:`orvanel.load_model` reads the models of it that :meth:`orvanel.Model.save`
    wrote: it rebuilds the emission with ``family.from_arrays(arrays)`` (by default
    ``family(**arrays)``). Returns the class, so that it serves as a decorator::

        @orvanel.register_family
        class Laplace(orvanel.Emission):
            name = "laplace"
            ...

    A name may be registered again by the same class (a module imported twice), not by
    another, nor the name of a built-in family."""
    if not (isinstance(family, type) and issubclass(family, Emission)):
        raise TypeError(f"family: expected a subclass of orvanel.Emission, got {family!r}")
    name = getattr(family, "name", None)
    if not isinstance(name, str) or not name.isidentifier():
        raise ValueError(f"family: {family.__name__}.name must be a name (letters, digits, underscores), "
                         f"got {name!r}")
    known = FAMILIES.get(name)
    if known is not None and known is not family and (known in BUILT_IN or
                                                      known.__qualname__ != family.__qualname__):
        raise ValueError(f"family: the name {name!r} of {family.__name__} is that of {known.__name__}, "
                         "registered already")
    FAMILIES[name] = family
    return family
# The arrays that hold one value: the dtype kinds each may have, and what that is.
SCALARS = {"covariance": ("U", "a name"), "n_states": ("iu", "an integer"), "log": ("b", "True or False")}


def emission_from_arrays(name: str, arrays: dict[str, np.ndarray]) -> Emission:
    """The emission saved as ``name`` with these ``arrays()`` (what :func:`orvanel.load_model` reads).

    A ValueError or TypeError starts with the name of the array at fault, as in ``arrays()``."""
    if name not in FAMILIES:
        raise ValueError(f"emission: unknown family {name!r}, expected one of {sorted(FAMILIES)} (a family of "
                         "one's own is read once orvanel.register_family has registered it)")
    if name not in ARRAYS:
        return FAMILIES[name].from_arrays({key: np.asarray(value) for key, value in arrays.items()})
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


NAMED = tuple(family.name for family in BUILT_IN)  # the families a fit or the command line takes by name


def check_family(emission) -> None:
    """A family by name, an Emission object or a subclass of Emission."""
    if isinstance(emission, type) and issubclass(emission, Emission):
        return
    if not isinstance(emission, str) or emission not in NAMED:
        raise ValueError(f"emission: expected one of {sorted(NAMED)}, an Emission object or a subclass of Emission, "
                         f"got {emission!r}")


def check_named(emission: str, observations: ArrayLike, n_states: int) -> np.ndarray:
    """One sequence's observations checked for the family named `emission`, before its
    parameters exist: T scalars or T × D reals or NaN ("gaussian"), marks 0, 1 or NaN
    ("bernoulli"), whole numbers from 0 or NaN ("poisson"; -1 too for "categorical"),
    the T × K likelihoods ("fixed")."""
    if emission == "fixed":
        return Fixed(n_states).check(observations)
    if emission in ("categorical", "poisson"):
        return _symbols(observations, "observations", minus_one=emission == "categorical")
    array = _real(observations, "observations")
    if array.ndim not in (1, 2):
        raise ValueError(f"observations: expected T scalars or T × D real numbers, got shape {array.shape}"
                         + (SEQUENCES_HINT if array.ndim > 2 else ""))
    if emission == "bernoulli":
        return Bernoulli(np.full((1, array.shape[1] if array.ndim == 2 else 1), 0.5)).check(array)
    return _without_infinities(array)


def make_emission(emission: "str | type[Emission]", observations: list[np.ndarray], n_states: int,
                  rng: np.random.Generator, covariance: str = "full") -> Emission:
    """A random start of the family (by name, or a class) from the checked observations."""
    check_family(emission)
    if emission in BUILT_IN:
        emission = emission.name
    if isinstance(emission, type):
        try:
            return emission.random_start(np.concatenate(observations), n_states, rng)
        except NotImplementedError:
            raise TypeError(f"emission: {emission.__name__}.random_start is not defined, and a random start of the "
                            "family needs it: define it, or give a start (an object of the family, and n_init=1)") \
                from None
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
    return FAMILIES[emission].random_start(np.concatenate(observations), n_states, rng)
