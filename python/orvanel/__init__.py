"""Filtered, predicted and smoothed probabilities of hidden Markov chains.

A thin host layer over the orvanel shared library (loaded at run time through ctypes):
numpy arrays in, posteriors out.

The chain
---------
K hidden states over T steps. The caller gives the likelihoods E (T × K): E[t, k] is
the likelihood of the observation of step t if the chain is in state k (any finite,
non-negative weights; they are never normalised). Rows are steps, columns states.
init(k) is the weight of state k at step 0 and w_t(i, j) the weight of moving from
state i at step t to state j at step t + 1. Then, for t ≥ 1,

    c_0     = Σ_i init(i)·E[0, i]            F[0, k] = init(k)·E[0, k] / c_0
    P_t(k)  = Σ_i w_{t-1}(i, k)·F[t-1, i]    (the one-step predicted weights)
    c_t     = Σ_k P_t(k)·E[t, k]             F[t, k] = P_t(k)·E[t, k] / c_t

and, from the last step back,

    Tau[T-1, j] = F[T-1, j]
    Tau[t, j]   = (Σ_i w_t(j, i)·Tau[t+1, i] / P_{t+1}(i))·F[t, j]

where a term 0/0 (a state that cannot be reached) counts as 0. When init and the rows
of the transition matrices are probability distributions, F[t] is the distribution
of the state at step t given the observations of steps 0..t (filtered), Tau[t] given
all T observations (smoothed), and

    log_likelihood = Σ_t log c_t

is the log-likelihood of all observations. Every sum runs in ascending index order
from +0.0, each product and quotient rounded on its own: the results are the C
drivers' results, bit for bit.

The three variants, chosen by the arguments
-------------------------------------------
- homogeneous (no classes): initial has K weights, transition is K × K;
  init(k) = initial[k] and w_t(i, j) = transition[i, j].
- annotated (classes a[t] in 1..M, one per step): initial is K × M, one column per
  class; transition holds M matrices A_m, as an M × K × K stack (A_m = transition[m-1])
  or in the K × (K·M) block layout (A_m = transition[:, (m-1)·K : m·K]).
  init(k) = initial[k, a[0]-1], and w_t(i, j) = A_{a[t+1]}[i, j]: the class of the
  later step selects the matrix that leads into it.
- with restarts (flags r[t], one per step; non-zero means a restart after step t):
  as annotated, except that across a restart w_t(i, j) = initial[i, a[t+1]-1], the
  same for every j. So P_{t+1} is the same for every state and the filtered row after
  a restart is the normalised emission row E[t+1] / Σ_k E[t+1, k]: the chain starts
  afresh with no preference among the states. The initial column of the later step's
  class weights the earlier state i instead: in the smoothed posteriors the segment
  that ends at step t is weighted as if initial[i, a[t+1]-1] were the chance of
  leaving it from state i. r[T-1] is never read. Restarts without classes apply to a
  single-class chain (M = 1, initial of K weights, transition K × K).

Arrays and errors
-----------------
Arguments may have any real dtype and memory order; they are converted once to
Fortran-ordered float64 (classes and flags to int32) and never modified. Likelihoods
that already are Fortran float64 and writeable are passed to the library as they are
(the drivers copy every matrix in and back, so they come back bit-identical); initial
and transition are always private copies, so that calls sharing a model may run on
several threads. Every argument is checked before the library is called: a ValueError
or TypeError names the argument, what was expected and what was given. A step that no
state can explain (normaliser c_t = 0) raises ZeroNormaliserError naming the first such
step, unless on_zero="nan" asks for the library's values (NaN from that step on).

The library is found from the ``library`` argument, else the ORVANEL_LIBRARY
environment variable, else the build tree of the repository holding this package
(build/liborvanel.so), else the installed locations; the error names every place
looked in.

>>> import orvanel
>>> result = orvanel.smooth([[0.9, 0.2], [0.1, 0.8]], initial=[0.5, 0.5],
...                         transition=[[0.7, 0.3], [0.4, 0.6]])
>>> print(result.smoothed.round(6))
[[0.72846  0.27154 ]
 [0.185379 0.814621]]
"""

from ._library import Library, LibraryNotFoundError, load_library
from .decode import FilterResult, SmoothResult, ZeroNormaliserError, filter, smooth, smooth_many
from .emissions import Categorical, Emission, Fixed, Gaussian, Poisson, VarianceFloorWarning
from .fitting import EmptyStateError, Fit, FitWarning, fit
from .model import Model, load_model

__all__ = [
    "Categorical",
    "Emission",
    "EmptyStateError",
    "FilterResult",
    "Fit",
    "FitWarning",
    "Fixed",
    "Gaussian",
    "Library",
    "LibraryNotFoundError",
    "Model",
    "Poisson",
    "SmoothResult",
    "VarianceFloorWarning",
    "ZeroNormaliserError",
    "filter",
    "fit",
    "load_library",
    "load_model",
    "smooth",
    "smooth_many",
]

__version__ = "1.0.0"
