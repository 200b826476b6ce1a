"""Starting points of a fit other than the families' random starts: k-means centres.

k-means (scipy's kmeans2, k-means++ seeding from the fit's Generator, so that a seed
gives the same start) places each state's mean at the centre of a cluster of the fully
observed steps, sorted by their first coordinate so that state 0 has the lowest; the
rest of the emission (a Gaussian's covariances) is that of the family's random start.
"""

from __future__ import annotations

import numpy as np

from .emissions import Bernoulli, Emission, Gaussian, Poisson, make_emission

__all__ = ["INITS", "check_init", "kmeans_centres", "kmeans_emission"]

INITS = ("random", "kmeans")
# The families whose parameters are cluster centres.
KMEANS_FAMILIES = (Gaussian, Poisson, Bernoulli)
# A Bernoulli centre at 0 or 1 would make the other mark impossible in its state: held this far inside.
MARK_MARGIN = 0.01


def _family_class(emission):
    if isinstance(emission, Emission):
        return type(emission)
    if isinstance(emission, type):
        return emission
    return next((family for family in KMEANS_FAMILIES if family.name == emission), None)


def check_init(init: str, emission) -> None:
    if not isinstance(init, str) or init not in INITS:
        raise ValueError(f"init: expected one of {INITS}, got {init!r}")
    if init == "kmeans" and _family_class(emission) not in KMEANS_FAMILIES:
        raise ValueError(f"init: a k-means start places the means of a family among "
                         f"{tuple(f.name for f in KMEANS_FAMILIES)}, and emission={emission!r} has none: use "
                         "init='random'")


def kmeans_centres(observations: np.ndarray, n_states: int, rng: np.random.Generator) -> np.ndarray:
    """K centres (K × D) of the T × D observations' fully observed rows, sorted by their
    first coordinate."""
    from scipy.cluster.vq import kmeans2

    observed = observations[~np.isnan(observations).any(axis=1)]
    if n_states > len(observed):
        raise ValueError(f"n_states: a k-means start needs at least K = {n_states} fully observed steps, and the "
                         f"observations have {len(observed)}: fit fewer states, or give a start")
    centres, _ = kmeans2(observed, n_states, minit="++", seed=rng)
    return centres[np.lexsort(centres.T[::-1])]


def kmeans_emission(family, observations: list[np.ndarray], n_states: int, rng: np.random.Generator,
                    covariance: str = "full") -> Emission:
    """A start of the family (Gaussian, Poisson or Bernoulli, by name or class) whose means
    are k-means centres of the observations of every sequence (as the family's checks
    give them)."""
    base = make_emission(family, observations, n_states, rng, covariance)
    joined = np.concatenate([x.reshape(len(x), -1).astype(np.float64) for x in observations])
    centres = kmeans_centres(joined, n_states, rng)
    if isinstance(base, Poisson):
        return Poisson(np.maximum(centres[:, 0], 0.0))
    if isinstance(base, Bernoulli):
        return Bernoulli(np.clip(centres, MARK_MARGIN, 1 - MARK_MARGIN))
    arrays = base.arrays()
    return Gaussian(centres[:, 0] if base.scalar else centres, arrays["covariances"], covariance=base.covariance)
