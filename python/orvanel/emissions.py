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
import warnings
from typing import ClassVar, Optional

import numpy as np
from numpy.typing import ArrayLike

__all__ = ["Categorical", "Emission", "Fixed", "Gaussian", "Poisson", "VarianceFloorWarning",
           "emission_from_arrays", "make_emission"]

RELATIVE_VARIANCE_FLOOR = 1e-6


class VarianceFloorWarning(RuntimeWarning):
    """A Gaussian state's variance fell to its floor: the state has collapsed onto too few points."""


def _real(value: ArrayLike, name: str) -> np.ndarray:
    array = np.asarray(value)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name}: expected real numbers, got an array of dtype {array.dtype}")
    return array.astype(np.float64)


def _distributions(value: ArrayLike, name: str, axis: int = -1) -> np.ndarray:
    array = _real(value, name)
    if not (np.isfinite(array).all() and (array >= 0).all()):
        raise ValueError(f"{name}: expected finite, non-negative probabilities, got {array!r}")
    sums = array.sum(axis=axis)
    if not np.allclose(sums, 1, rtol=0, atol=1e-9):
        raise ValueError(f"{name}: expected probabilities summing to 1 along axis {axis}, got sums {sums!r}")
    return array


class Emission:
    """The interface of an emission family (see the module's documentation)."""

    name: ClassVar[str]
    n_states: int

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
    array = np.asarray(observations)
    if array.ndim != 1:
        raise ValueError(f"{name}: expected one integer per step (shape (T,)), got shape {array.shape}")
    if array.dtype.kind not in "biuf" or (array.dtype.kind == "f" and not
                                         (np.isfinite(array) & (array == np.floor(array))).all()):
        raise TypeError(f"{name}: expected whole numbers, got an array of dtype {array.dtype}")
    if (array < 0).any() or (upper is not None and (array >= upper).any()):
        bad = int(np.argmax((array < 0) | ((array >= upper) if upper is not None else False)))
        bounds = "≥ 0" if upper is None else f"within 0..{upper - 1}"
        raise ValueError(f"{name}: expected values {bounds}, got {array[bad]!r} at step {bad}")
    return array.astype(np.int64)


class Categorical(Emission):
    """Integer symbols 0..S-1: ``probabilities[k, s]`` is the chance that state k emits s."""

    name = "categorical"

    def __init__(self, probabilities: ArrayLike) -> None:
        self.probabilities = _distributions(probabilities, "probabilities")
        if self.probabilities.ndim != 2:
            raise ValueError(f"probabilities: expected K × S, got shape {self.probabilities.shape}")
        self.n_states, self.n_symbols = self.probabilities.shape

    def check(self, observations: ArrayLike) -> np.ndarray:
        return _symbols(observations, "observations", self.n_symbols)

    def log_likelihood(self, observations: np.ndarray) -> np.ndarray:
        with np.errstate(divide="ignore"):
            return np.log(self.probabilities.T[observations])

    def reestimate(self, observations: np.ndarray, weights: np.ndarray) -> "Categorical":
        counts = np.stack([np.bincount(observations, weights[:, k], self.n_symbols) for k in range(self.n_states)])
        return Categorical(counts / counts.sum(axis=1, keepdims=True))

    def sample(self, states: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        cumulative = np.cumsum(self.probabilities, axis=1)
        draws = rng.random(len(states)) * cumulative[states, -1]
        return (draws[:, None] >= cumulative[states]).sum(axis=1)

    @property
    def n_parameters(self) -> int:
        return self.n_states * (self.n_symbols - 1)

    def arrays(self) -> dict[str, np.ndarray]:
        return {"probabilities": self.probabilities}

    @classmethod
    def random_start(cls, observations: np.ndarray, n_states: int, rng: np.random.Generator) -> "Categorical":
        n_symbols = int(observations.max()) + 1
        frequencies = np.bincount(observations, minlength=n_symbols) + 1.0
        return cls(rng.dirichlet(frequencies, size=n_states))


class Poisson(Emission):
    """Counts: state k emits a Poisson count of mean ``rates[k]``."""

    name = "poisson"

    def __init__(self, rates: ArrayLike) -> None:
        self.rates = _real(rates, "rates")
        if self.rates.ndim != 1 or not (np.isfinite(self.rates) & (self.rates >= 0)).all():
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


class Gaussian(Emission):
    """Real observations: state k emits a normal vector of mean ``means[k]``.

    means: K × D (or K for scalar observations, D = 1). covariances: K × D × D with
    covariance="full", K × D with "diag" (variances), or K variances for scalars.

    Variance floor: re-estimated variances (the eigenvalues of a full covariance) are
    kept at or above ``variance_floor``, by default 1e-6 times the variance of all
    observations in each dimension (1e-6 where the observations are constant); a
    state that reaches it raises a VarianceFloorWarning. Within that bound the
    re-estimate is still the exact maximiser, so EM stays monotone.
    """

    name = "gaussian"

    def __init__(self, means: ArrayLike, covariances: ArrayLike, *, covariance: str = "full",
                 variance_floor: Optional[ArrayLike] = None) -> None:
        means = _real(means, "means")
        self.scalar = means.ndim == 1
        self.means = means.reshape(len(means), -1)
        self.n_states, D = self.means.shape
        if covariance not in COVARIANCES:
            raise ValueError(f"covariance: expected one of {COVARIANCES}, got {covariance!r}")
        self.covariance = "diag" if self.scalar else covariance
        covariances = _real(covariances, "covariances")
        expected = (self.n_states, D, D) if self.covariance == "full" else (self.n_states, D)
        if self.scalar and covariances.shape == (self.n_states,):
            covariances = covariances.reshape(expected)
        if covariances.shape != expected:
            raise ValueError(f"covariances: expected shape {expected} for {self.n_states} states of dimension {D} "
                             f"(covariance={self.covariance!r}), got shape {covariances.shape}")
        variances = covariances if self.covariance == "diag" else np.linalg.eigvalsh(covariances)
        if not (np.isfinite(covariances).all() and (variances > 0).all()):
            raise ValueError("covariances: expected finite, positive definite covariances, got "
                             f"{covariances!r}")
        self.covariances = covariances
        self.variance_floor = None if variance_floor is None else np.broadcast_to(
            _real(variance_floor, "variance_floor"), (D,)).copy()

    @property
    def dimension(self) -> int:
        return self.means.shape[1]

    def check(self, observations: ArrayLike) -> np.ndarray:
        array = _real(observations, "observations")
        if self.scalar and array.ndim == 1:
            array = array[:, None]
        if array.ndim != 2 or array.shape[1] != self.dimension:
            raise ValueError(f"observations: expected T × {self.dimension} real numbers"
                             f"{' (or T scalars)' if self.scalar else ''}, got shape {array.shape}")
        if not np.isfinite(array).all():
            t = int(np.argmax(~np.isfinite(array).all(axis=1)))
            raise ValueError(f"observations: expected finite numbers, got {array[t]!r} at step {t}")
        return array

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
        spread = observations.var(axis=0)
        return RELATIVE_VARIANCE_FLOOR * np.where(spread > 0, spread, 1.0)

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
            matrix = weighted.T @ difference / occupancy[k]
            # The floor bounds the eigenvalues in the whitened coordinates of the floor,
            # where the bounded maximiser clips them.
            scale = np.sqrt(floor)
            values, vectors = np.linalg.eigh(matrix / np.outer(scale, scale))
            if values.min() < 1:
                floored.append(k)
                matrix = (vectors * np.maximum(values, 1)) @ vectors.T * np.outer(scale, scale)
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
        means = observations[rng.choice(len(observations), n_states, replace=False)]
        spread = np.atleast_2d(np.cov(observations, rowvar=False))
        if covariance == "diag" or scalar:
            covariances = np.tile(np.diag(spread), (n_states, 1))
        else:
            covariances = np.tile(spread, (n_states, 1, 1))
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
        self.n_states, self.log = int(n_states), bool(log)

    def check(self, observations: ArrayLike) -> np.ndarray:
        array = _real(observations, "observations")
        if array.ndim != 2 or array.shape[1] != self.n_states:
            raise ValueError(f"observations: expected the T × {self.n_states} matrix of "
                             f"{'log-' if self.log else ''}likelihoods, got shape {array.shape}")
        if self.log and (np.isnan(array) | (array == np.inf)).any():
            raise ValueError("observations: expected log-likelihoods below +inf, got NaN or +inf")
        if not self.log and not (np.isfinite(array) & (array >= 0)).all():
            raise ValueError("observations: expected finite, non-negative likelihoods")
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


def emission_from_arrays(name: str, arrays: dict[str, np.ndarray]) -> Emission:
    """The emission saved as ``name`` with these ``arrays()`` (what :func:`orvanel.load_model` reads)."""
    if name not in FAMILIES:
        raise ValueError(f"emission: unknown family {name!r}, expected one of {sorted(FAMILIES)}")
    if name == "gaussian":
        options = {"covariance": str(arrays["covariance"])}
        if "variance_floor" in arrays:
            options["variance_floor"] = arrays["variance_floor"]
        return Gaussian(arrays["means"], arrays["covariances"], **options)
    if name == "fixed":
        return Fixed(int(arrays["n_states"]), log=bool(arrays["log"]))
    return FAMILIES[name](*arrays.values())


def make_emission(emission: "str | Emission", observations: list[np.ndarray], n_states: int,
                  rng: np.random.Generator, covariance: str = "full") -> Emission:
    """A random start of the named family from the (raw) observations, or the given emission object."""
    if isinstance(emission, Emission):
        return emission
    if emission not in FAMILIES:
        raise ValueError(f"emission: expected one of {sorted(FAMILIES)} or an Emission object, got {emission!r}")
    if emission == "fixed":
        return Fixed(n_states)
    if emission == "gaussian":
        raw = [_real(x, "observations") for x in observations]
        for n, x in enumerate(raw):
            if x.shape[1:] != raw[0].shape[1:] or x.ndim not in (1, 2):
                raise ValueError(f"sequence {n}: observations: expected the shape {('T',) + raw[0].shape[1:]} of "
                                 f"sequence 0, got shape {x.shape}".replace("'T'", "T"))
        scalar = raw[0].ndim == 1
        joined = np.concatenate([x.reshape(len(x), -1) for x in raw])
        return Gaussian.random_start(joined, n_states, rng, covariance=covariance, scalar=scalar)
    joined = np.concatenate([_symbols(x, "observations") for x in observations])
    return FAMILIES[emission].random_start(joined, n_states, rng)
