"""Estimators in the manner of hmmlearn and scikit-learn: GaussianHMM, CategoricalHMM,
PoissonHMM and BernoulliHMM.

Each is a thin layer over :func:`orvanel.fit` and :class:`orvanel.Model`: it splits the
rows of X into sequences by ``lengths``, draws the start that ``orvanel.fit`` would draw
from ``random_state``, lets the fitted attributes the caller set stand in for the
parameters left out of ``init_params``, and fits with the parameters of ``params``
re-estimated. So a fitted estimator holds, bit for bit, the model of the equivalent
``orvanel.fit`` call, and its decodings are those of that model.

The constructor stores its arguments as given and checks them when they are used, and
get_params/set_params follow scikit-learn's protocol without importing it, so that
``sklearn.base.clone``, a ``Pipeline`` and a ``GridSearchCV`` can hold an estimator.

Letters, as hmmlearn names them: "s" the initial distribution (``startprob_``), "t" the
transition matrix (``transmat_``), and the emission's: "m" and "c" the Gaussian means
(``means_``) and covariances (``covars_``), "e" the emission probabilities
(``emissionprob_``), "l" the Poisson rates (``lambdas_``). A family's emission is
re-estimated as a whole: its letters are all in ``params``, or none.

Annotated chains and chains with restarts take ``classes=`` and ``restarts=`` (one entry
per row of X) in fit and in every decoding; ``startprob_`` is then M × K and
``transmat_`` M × K × K, a row and a matrix per class.
"""

from __future__ import annotations

import inspect
import math
from typing import ClassVar, Optional

import numpy as np
from numpy.typing import ArrayLike

from . import fitting
from .emissions import Bernoulli, Categorical, Emission, Gaussian, Poisson
from .model import Model, generator

__all__ = ["BernoulliHMM", "CategoricalHMM", "GaussianHMM", "PoissonHMM"]

ALGORITHMS = ("viterbi", "map")
CHAIN_LETTERS = {"s": "startprob_", "t": "transmat_"}
# The part of the model that orvanel.fit holds fixed when a letter is left out of params.
FIXED_BY_LETTER = {"s": "initial", "t": "transition"}


def _random_state(random_state) -> np.random.Generator:
    """numpy's Generator of a random_state: None, a seed, a Generator, or a legacy RandomState
    (which gives the seed of a new Generator)."""
    if isinstance(random_state, np.random.RandomState):
        return np.random.default_rng(random_state.randint(2**31))
    return generator(random_state)


def _at_least(value, name: str, low: int) -> None:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)) or value < low:
        raise ValueError(f"{name}: expected an integer ≥ {low}, got {value!r}")


def _matrix_rows(X, expected: str, one_column: str) -> np.ndarray:
    """X as n_samples rows of features; a 1-D X is refused with the reshape that makes it one column."""
    rows = X if isinstance(X, np.ndarray) else np.asarray(X)
    if rows.ndim != 2:
        raise ValueError(f"X: expected {expected}, got shape {rows.shape}"
                         + (f" ({one_column}: X.reshape(-1, 1))" if rows.ndim == 1 else ""))
    return rows


def _one_per_row(X, what: str) -> np.ndarray:
    """X as n_samples scalar observations: one column, or a 1-D X as it is."""
    rows = X if isinstance(X, np.ndarray) else np.asarray(X)
    if rows.ndim == 2 and rows.shape[1] == 1:
        return rows[:, 0]
    if rows.ndim != 1:
        raise ValueError(f"X: expected one {what} per row (n_samples × 1, or n_samples), got shape {rows.shape}")
    return rows


class BaseHMM:
    """What the estimators share: scikit-learn's parameter protocol, the split of X into
    sequences, the fit through :func:`orvanel.fit` and the decodings through :class:`orvanel.Model`."""

    # The family's name for orvanel.fit, and its letters with the attribute of each.
    family: ClassVar[str]
    emission_letters: ClassVar[dict[str, str]]
    # Attributes that go with the emission's parameters without being any (an alphabet).
    emission_companions: ClassVar[tuple[str, ...]] = ()
    # The start of the family's means: "kmeans" where it has means to cluster.
    start_init: ClassVar[str] = "random"

    # -- scikit-learn's protocol ---------------------------------------------------

    @classmethod
    def _get_param_names(cls) -> list[str]:
        """The constructor's arguments, which are the estimator's parameters."""
        parameters = inspect.signature(cls.__init__).parameters.values()
        return sorted(p.name for p in parameters
                      if p.name != "self" and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD))

    def get_params(self, deep: bool = True) -> dict:
        """The estimator's parameters by name (``deep`` is accepted for scikit-learn: no
        parameter is itself an estimator)."""
        return {name: getattr(self, name) for name in self._get_param_names()}

    def set_params(self, **params) -> "BaseHMM":
        """Sets parameters by name and returns the estimator; an unknown name raises a ValueError."""
        valid = self._get_param_names()
        for name, value in params.items():
            if name not in valid:
                raise ValueError(f"{name}: not a parameter of {type(self).__name__} (its parameters are {valid})")
            setattr(self, name, value)
        return self

    def _keep(self, arguments: dict) -> None:
        """Stores the constructor's arguments as given, as scikit-learn's protocol asks."""
        for name in self._get_param_names():
            setattr(self, name, arguments[name])

    def __repr__(self) -> str:
        """The parameters that differ from their defaults, in the constructor's order."""
        parameters = list(inspect.signature(type(self).__init__).parameters.values())[1:]
        changed = [f"{p.name}={getattr(self, p.name)!r}" for p in parameters
                   if not (type(getattr(self, p.name)) is type(p.default) and getattr(self, p.name) == p.default)]
        return f"{type(self).__name__}({', '.join(changed)})"

    # -- the family's parts ----------------------------------------------------------

    def _rows(self, X) -> np.ndarray:
        """X as the family's observations, one per row (n_samples of them)."""
        raise NotImplementedError

    def _emission_values(self, emission: Emission) -> dict:
        """The fitted attributes of an emission."""
        raise NotImplementedError

    def _emission_of(self, values: dict) -> Emission:
        """The emission of these attribute values."""
        raise NotImplementedError

    def _fit_options(self) -> dict:
        """orvanel.fit's options of the family (a Gaussian's covariance)."""
        return {}

    # -- the data --------------------------------------------------------------------

    def _sequences(self, X, lengths, **per_step) -> tuple[list[np.ndarray], dict]:
        """The sequences of X's rows split by lengths, and each per-step argument (classes,
        restarts, known) split the same way (None where not given)."""
        rows = self._rows(X)
        n_samples = len(rows)
        if lengths is None:
            lengths = [n_samples]
        counts = np.asarray(lengths)
        if counts.ndim != 1 or counts.dtype.kind not in "iu" or (counts < 1).any() or counts.sum() != n_samples:
            raise ValueError(f"lengths: expected positive integers summing to the n_samples = {n_samples} rows of X, "
                             f"got {lengths!r}")
        bounds = np.cumsum(counts)[:-1]
        split = {}
        for name, value in per_step.items():
            if value is None:
                split[name] = None
                continue
            array = np.asarray(value)
            if array.ndim != 1 or len(array) != n_samples:
                raise ValueError(f"{name}: expected one entry per row of X ({n_samples}), got shape {array.shape}")
            split[name] = np.split(array, bounds)
        return np.split(rows, bounds), split

    # -- fitting ---------------------------------------------------------------------

    @property
    def _letters(self) -> dict[str, str]:
        return {**CHAIN_LETTERS, **self.emission_letters}

    def _checked_letters(self, name: str) -> str:
        value = getattr(self, name)
        if not isinstance(value, str) or set(value) - set(self._letters):
            raise ValueError(f"{name}: expected a string of letters among {''.join(self._letters)!r}, got {value!r}")
        return value

    def _fixed(self) -> tuple[str, ...]:
        """orvanel.fit's ``fixed`` of the letters left out of params."""
        params = self._checked_letters("params")
        fixed = [FIXED_BY_LETTER[letter] for letter in CHAIN_LETTERS if letter not in params]
        emission = [letter in params for letter in self.emission_letters]
        if any(emission) and not all(emission):
            raise ValueError(f"params: the emission's parameters ({''.join(self.emission_letters)!r}) are "
                             f"re-estimated together: give all of them or none, got {params!r}")
        return tuple(fixed + ([] if all(emission) else ["emission"]))

    def _values_of(self, model: Model) -> dict:
        return {"startprob_": model.initial, "transmat_": model.transition, **self._emission_values(model.emission)}

    def _model_of(self, values: dict) -> Model:
        return Model(values["startprob_"], values["transmat_"], self._emission_of(values))

    def _attribute(self, name: str):
        try:
            return getattr(self, name)
        except AttributeError:
            raise AttributeError(f"{type(self).__name__} has no {name}: fit it first, or set {name} (and leave its "
                                 "letter out of init_params)") from None

    def _model(self) -> Model:
        """The orvanel.Model of the fitted (or set) attributes."""
        return self._model_of({**{name: self._attribute(name) for name in self._letters.values()},
                               **{name: getattr(self, name, None) for name in self.emission_companions}})

    def _start(self, sequences: list, classes: Optional[list]) -> Model:
        """The start of a fit: orvanel.fit's first start from random_state for the letters
        of init_params, the attributes set for the others."""
        init_params = self._checked_letters("init_params")
        drawn = {}
        if init_params:
            drawn = self._values_of(fitting.draw_start(sequences, self.n_components, self.family, classes=classes,
                                                       seed=_random_state(self.random_state), init=self.start_init,
                                                       **self._fit_options()))
        values = {name: drawn[name] if letter in init_params else self._attribute(name)
                  for letter, name in self._letters.items()}
        emission_drawn = set(self.emission_letters) <= set(init_params)
        for name in self.emission_companions:
            values[name] = drawn[name] if emission_drawn else getattr(self, name, None)
        return self._model_of(values)

    def fit(self, X, lengths=None, *, classes: Optional[ArrayLike] = None, restarts: Optional[ArrayLike] = None,
            known: Optional[ArrayLike] = None, weights: Optional[ArrayLike] = None) -> "BaseHMM":
        """Estimates the parameters by expectation–maximisation (:func:`orvanel.fit`).

        Parameters
        ----------
        X : array_like, shape (n_samples, n_features)
            The observations of every sequence, one after the other.
        lengths : array_like of int, optional
            The number of rows of each sequence (default: X is one sequence).
        classes, restarts : array_like, optional
            One entry per row: the class of each step (1..M) and the restart flags.
        known : array_like of int, optional
            One entry per row: the 0-based state known at that step, or -1 (the other
            states have likelihood 0 there).
        weights : array_like, optional
            One weight ≥ 0 per sequence: its statistics and log-likelihood count that
            many times (0 leaves it out).

        Returns
        -------
        self
        """
        if self.algorithm not in ALGORITHMS:
            raise ValueError(f"algorithm: expected one of {ALGORITHMS}, got {self.algorithm!r}")
        _at_least(self.n_components, "n_components", 1)
        _at_least(self.n_iter, "n_iter", 0)
        _at_least(self.min_iter, "min_iter", 0)
        if self.min_iter > self.n_iter:
            raise ValueError(f"min_iter: expected at most n_iter = {self.n_iter} iterations, got {self.min_iter}")
        sequences, split = self._sequences(X, lengths, classes=classes, restarts=restarts, known=known)
        fixed = self._fixed()
        start = self._start(sequences, split["classes"])
        result = fitting.fit(sequences, self.n_components, start=start, classes=split["classes"],
                             restarts=split["restarts"], known=split["known"], weights=weights, workers=self.workers,
                             max_iter=self.n_iter, min_iter=self.min_iter, tol=self.tol, tol_mode="absolute",
                             fixed=fixed, progress=self.verbose, stacklevel=3)
        for name, value in self._values_of(result.model).items():
            setattr(self, name, value)
        rows = self._rows(X)
        self.n_features_in_ = 1 if rows.ndim == 1 else rows.shape[1]
        self.model_, self.trace_, self.converged_, self.n_iter_ = \
            result.model, result.trace, result.converged, result.n_iter
        return self

    # -- decoding --------------------------------------------------------------------

    def _decoded(self, X, lengths, classes, restarts, known):
        model = self._model()
        sequences, split = self._sequences(X, lengths, classes=classes, restarts=restarts, known=known)
        return model, sequences, {**split, "workers": self.workers}

    def score(self, X, lengths=None, *, classes=None, restarts=None, known=None) -> float:
        """The log-likelihood of X, summed over its sequences in order.

        Parameters
        ----------
        X : array_like, shape (n_samples, n_features)
        lengths : array_like of int, optional
            The rows of each sequence (default: X is one sequence).
        classes, restarts : array_like, optional
            One entry per row, as in :meth:`fit`.
        known : array_like of int, optional
            One entry per row: the 0-based state known at that step, or -1. The other
            states have likelihood 0 there.

        Returns
        -------
        float
        """
        model, sequences, options = self._decoded(X, lengths, classes, restarts, known)
        return model.score(sequences, **options)

    def score_samples(self, X, lengths=None, *, classes=None, restarts=None, known=None) -> tuple[float, np.ndarray]:
        """The log-likelihood of X and the posteriors of its rows.

        Parameters are those of :meth:`score`.

        Returns
        -------
        log_likelihood : float
        posteriors : ndarray, shape (n_samples, n_components)
        """
        model, sequences, options = self._decoded(X, lengths, classes, restarts, known)
        results = model.smooth(sequences, outputs=("smoothed",), **options)
        return float(sum(r.log_likelihood for r in results)), np.concatenate([r.smoothed for r in results])

    def predict_proba(self, X, lengths=None, *, classes=None, restarts=None, known=None) -> np.ndarray:
        """The posterior probability of each state at each row (parameters of :meth:`score`).

        Returns
        -------
        ndarray, shape (n_samples, n_components)
        """
        return self.score_samples(X, lengths, classes=classes, restarts=restarts, known=known)[1]

    def decode(self, X, lengths=None, algorithm: Optional[str] = None, *, classes=None, restarts=None,
               known=None) -> tuple[float, np.ndarray]:
        """The most likely states of the rows, and their log-probability.

        Parameters
        ----------
        algorithm : {"viterbi", "map"}, optional
            "viterbi": the most likely path, with its log-weight summed over the
            sequences; "map": the most probable state of each row on its own, with the
            log-likelihood of X. Default: the estimator's ``algorithm``.
        X, lengths, classes, restarts, known
            As in :meth:`score`.

        Returns
        -------
        log_probability : float
        states : ndarray of int, shape (n_samples,)
        """
        algorithm = self.algorithm if algorithm is None else algorithm
        if algorithm not in ALGORITHMS:
            raise ValueError(f"algorithm: expected one of {ALGORITHMS}, got {algorithm!r}")
        if algorithm == "map":
            log_likelihood, posteriors = self.score_samples(X, lengths, classes=classes, restarts=restarts,
                                                            known=known)
            return log_likelihood, np.argmax(posteriors, axis=1)
        model, sequences, options = self._decoded(X, lengths, classes, restarts, known)
        results = model.viterbi(sequences, **options)
        return float(sum(r.log_weight for r in results)), np.concatenate([r.path for r in results])

    def predict(self, X, lengths=None, *, classes=None, restarts=None, known=None) -> np.ndarray:
        """The state of each row on the decoding of ``algorithm`` (by default the Viterbi
        path); parameters of :meth:`score`.

        Returns
        -------
        ndarray of int, shape (n_samples,)
        """
        return self.decode(X, lengths, classes=classes, restarts=restarts, known=known)[1]

    def sample(self, n_samples: int = 1, random_state=None, *, classes=None,
               restarts=None) -> tuple[np.ndarray, np.ndarray]:
        """Draws one sequence of n_samples rows.

        Parameters
        ----------
        n_samples : int
        random_state : int or numpy Generator, optional
            Default: the estimator's random_state.
        classes, restarts : array_like, optional
            One entry per row to draw.

        Returns
        -------
        X : ndarray, shape (n_samples, n_features)
        states : ndarray of int, shape (n_samples,)
            0-based.
        """
        _at_least(n_samples, "n_samples", 1)
        seed = _random_state(self.random_state if random_state is None else random_state)
        observations, states = self._model().sample(n_samples, classes, restarts, seed)
        return observations.reshape(n_samples, -1), states

    def _n_parameters(self) -> int:
        return fitting.n_free_parameters(self._model(), self._fixed())

    def aic(self, X, lengths=None, *, classes=None, restarts=None) -> float:
        """Akaike's criterion, 2p - 2 log L, p the free parameters of ``params`` (the
        parameters of :meth:`score` but ``known``)."""
        return 2 * self._n_parameters() - 2 * self.score(X, lengths, classes=classes, restarts=restarts)

    def bic(self, X, lengths=None, *, classes=None, restarts=None) -> float:
        """The Bayesian criterion, p log(n_samples) - 2 log L (as :meth:`aic`)."""
        n_samples = len(self._rows(X))
        return self._n_parameters() * math.log(n_samples) - 2 * self.score(X, lengths, classes=classes,
                                                                             restarts=restarts)


COMMON_PARAMETERS = """    n_components : int
        K, the number of hidden states.
    algorithm : {"viterbi", "map"}
        The decoding of :meth:`predict` and :meth:`decode`.
    random_state : int, numpy Generator or RandomState, optional
        Seeds the start (the same start as ``orvanel.fit(..., seed=random_state)``) and
        :meth:`sample`.
    n_iter : int
        At most this many EM iterations.
    tol : float
        Converged once an iteration gains less than tol in log-likelihood (absolute, as
        in hmmlearn).
    min_iter : int
        At least this many iterations before convergence is tested.
    verbose : bool
        A progress bar (tqdm) on standard error.
    params, init_params : str
        The letters of the parameters re-estimated, and of those drawn at the start (the
        others are taken from the attributes the caller set).
    workers : int, optional
        The library's threads in fitting and in the decodings of many sequences
        (default: one per core); the bits do not depend on them."""


class GaussianHMM(BaseHMM):
    __doc__ = f"""A hidden Markov model with Gaussian emissions.

    Parameters
    ----------
{COMMON_PARAMETERS}
    covariance_type : {{"full", "diag"}}
        Each state's covariance: a full matrix, or the variances of a diagonal one.
        "spherical" and "tied" are refused: orvanel's Gaussians re-estimate every
        state's own (co)variances, and tie none.
    min_covar : float, optional
        The floor of the re-estimated variances (default: orvanel's, 1e-6 times the
        variance of the observations in each dimension).

    Attributes
    ----------
    startprob_, transmat_ : ndarray
        K (or M × K), K × K (or M × K × K).
    means_ : ndarray, shape (n_components, n_features)
    covars_ : ndarray
        n_components × n_features × n_features ("full") or n_components × n_features
        ("diag").
    model_ : orvanel.Model
        The fitted model; ``trace_``, ``converged_`` and ``n_iter_`` describe the fit.
    """

    family = "gaussian"
    emission_letters = {"m": "means_", "c": "covars_"}
    start_init = "kmeans"

    def __init__(self, n_components: int = 1, covariance_type: str = "diag", min_covar: Optional[float] = None,
                 algorithm: str = "viterbi", random_state=None, n_iter: int = 10, tol: float = 1e-2,
                 min_iter: int = 0, verbose: bool = False, params: str = "stmc", init_params: str = "stmc",
                 workers: Optional[int] = None) -> None:
        self._keep(locals())

    def _covariance(self) -> str:
        if self.covariance_type not in ("full", "diag"):
            raise ValueError(f"covariance_type: expected 'full' or 'diag', got {self.covariance_type!r} (orvanel's "
                             "Gaussians re-estimate each state's own covariances or variances, and tie none)")
        return self.covariance_type

    def _fit_options(self) -> dict:
        return {"covariance": self._covariance()}

    def _rows(self, X) -> np.ndarray:
        return _matrix_rows(X, "n_samples × n_features", "one feature")

    def _emission_values(self, emission: Emission) -> dict:
        return {"means_": emission.means, "covars_": emission.covariances}

    def _emission_of(self, values: dict) -> Emission:
        return Gaussian(values["means_"], covariances=values["covars_"], covariance=self._covariance(),
                        variance_floor=self.min_covar)


class CategoricalHMM(BaseHMM):
    __doc__ = f"""A hidden Markov model of symbols: integers 0..S-1, or labels of any kind.

    X holds one symbol per row (n_samples × 1, or n_samples). Labels that are not
    whole numbers (strings, say) are symbols of the alphabet ``symbols_``, their sorted
    distinct values; the fitted model keeps it, in its saved file too.

    Parameters
    ----------
{COMMON_PARAMETERS}

    Attributes
    ----------
    startprob_, transmat_ : ndarray
    emissionprob_ : ndarray, shape (n_components, n_symbols)
    symbols_ : ndarray or None
        The alphabet of labels, None for integer symbols.
    model_ : orvanel.Model
    """

    family = "categorical"
    emission_letters = {"e": "emissionprob_"}
    emission_companions = ("symbols_",)

    def __init__(self, n_components: int = 1, algorithm: str = "viterbi", random_state=None, n_iter: int = 10,
                 tol: float = 1e-2, min_iter: int = 0, verbose: bool = False, params: str = "ste",
                 init_params: str = "ste", workers: Optional[int] = None) -> None:
        self._keep(locals())

    def _rows(self, X) -> np.ndarray:
        return _one_per_row(X, "symbol")

    def _emission_values(self, emission: Emission) -> dict:
        return {"emissionprob_": emission.probabilities, "symbols_": emission.symbols}

    def _emission_of(self, values: dict) -> Emission:
        return Categorical(values["emissionprob_"], values["symbols_"])


class PoissonHMM(BaseHMM):
    __doc__ = f"""A hidden Markov model of counts: state k emits a Poisson count of mean lambdas_[k].

    X holds one count per row (n_samples × 1, or n_samples): one feature only, the
    family being of scalar counts.

    Parameters
    ----------
{COMMON_PARAMETERS}

    Attributes
    ----------
    startprob_, transmat_ : ndarray
    lambdas_ : ndarray, shape (n_components, 1)
    model_ : orvanel.Model
    """

    family = "poisson"
    emission_letters = {"l": "lambdas_"}
    start_init = "kmeans"

    def __init__(self, n_components: int = 1, algorithm: str = "viterbi", random_state=None, n_iter: int = 10,
                 tol: float = 1e-2, min_iter: int = 0, verbose: bool = False, params: str = "stl",
                 init_params: str = "stl", workers: Optional[int] = None) -> None:
        self._keep(locals())

    def _rows(self, X) -> np.ndarray:
        return _one_per_row(X, "count")

    def _emission_values(self, emission: Emission) -> dict:
        return {"lambdas_": emission.rates[:, None]}

    def _emission_of(self, values: dict) -> Emission:
        rates = np.asarray(values["lambdas_"])
        if rates.ndim == 2 and rates.shape[1] == 1:
            rates = rates[:, 0]
        return Poisson(rates)


class BernoulliHMM(BaseHMM):
    __doc__ = f"""A hidden Markov model of binary marks: in state k mark d is 1 with probability
    emissionprob_[k, d], independently of the other marks.

    X holds D marks per row (n_samples × n_features of 0, 1 or booleans; NaN is a
    missing mark, left out).

    Parameters
    ----------
{COMMON_PARAMETERS}

    Attributes
    ----------
    startprob_, transmat_ : ndarray
    emissionprob_ : ndarray, shape (n_components, n_features)
    model_ : orvanel.Model
    """

    family = "bernoulli"
    emission_letters = {"e": "emissionprob_"}

    def __init__(self, n_components: int = 1, algorithm: str = "viterbi", random_state=None, n_iter: int = 10,
                 tol: float = 1e-2, min_iter: int = 0, verbose: bool = False, params: str = "ste",
                 init_params: str = "ste", workers: Optional[int] = None) -> None:
        self._keep(locals())

    def _rows(self, X) -> np.ndarray:
        return _matrix_rows(X, "n_samples × n_features marks", "one mark per row")

    def _emission_values(self, emission: Emission) -> dict:
        return {"emissionprob_": emission.probabilities}

    def _emission_of(self, values: dict) -> Emission:
        return Bernoulli(values["emissionprob_"])
