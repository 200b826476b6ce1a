"""Filtered, predicted and smoothed probabilities of hidden Markov chains.

A thin host layer over the orvanel shared libraries (loaded at run time through ctypes):
numpy arrays in, posteriors, most likely paths, posterior samples and expected counts
out, for one sequence or many.

The chain
---------
K hidden states over T steps. The caller gives the likelihoods E (T × K): E[t, k] is
the likelihood of the observation of step t if the chain is in state k (any finite,
non-negative weights; they are never normalised). Rows are steps, columns states.
init(k) is the weight of state k at step 0 and w_t(i, j) the weight of moving from
state i at step t to state j at step t + 1. Then, for t ≥ 1::

    c_0     = Σ_i init(i)·E[0, i]            F[0, k] = init(k)·E[0, k] / c_0
    P_t(k)  = Σ_i w_{t-1}(i, k)·F[t-1, i]    (the one-step predicted weights)
    c_t     = Σ_k P_t(k)·E[t, k]             F[t, k] = P_t(k)·E[t, k] / c_t

and, from the last step back::

    Tau[T-1, j] = F[T-1, j]
    Tau[t, j]   = (Σ_i w_t(j, i)·Tau[t+1, i] / P_{t+1}(i))·F[t, j]

where a term 0/0 (a state that cannot be reached) counts as 0, and a state that the
filter has ruled out (F[t, j] = 0) has Tau[t, j] = +0.0 even where its sum overflows
(a quotient by a subnormal predicted weight). When init and the rows
of the transition matrices are probability distributions, F[t] is the distribution
of the state at step t given the observations of steps 0..t (filtered), Tau[t] given
all T observations (smoothed), and ::

    log_likelihood = Σ_t log c_t

is the log-likelihood of all observations.

What log_likelihood is, exactly: Σ_t log c_t = log Z, where Z is the total weight of
all state paths x_0 .. x_{T-1}::

    Z = Σ_x init(x_0)·E[0, x_0] · Π_{t ≥ 1} w_{t-1}(x_{t-1}, x_t)·E[t, x_t]

(exactly so in real arithmetic). The library sums the logs itself, from +0.0 in step
order, with its own natural logarithm (binary64 operations each rounded on their own,
within 1 ulp of the exact logarithm; not the C library's log), so that Python, R and
the C interface report the same bits on every platform; with on_zero="nan" the terms
from a zero normaliser on are NaN, and so is the sum. It is the
log-likelihood of the observations only when init and every row i of every w_t (its
K weights w_t(i, ·)) sum to one. Rows that do not (a transposed matrix, rows like
[0.7, 0.7], initial weights [5, 5]) are accepted and computed with as they are; the
result is then log Z and no likelihood. Across a restart the row is (initial[i, m-1],
…, initial[i, m-1]) and sums to K·initial[i, m-1], so that with restarts the result
is log Z of the chain with restarts as defined below, not the likelihood of a
probability model: likelihoods of all ones, initial weights (0.9, 0.1) and a restart
after step 0 of two steps give Z = 1.64. check=True warns (ModelWarning) about
initial or transition rows that are not distributions, and about likelihoods that
look transposed (fewer steps than states).

Every sum runs in ascending index order from +0.0, each product and quotient rounded on
its own: the results are the C drivers' results, bit for bit.

The three variants, chosen by the arguments
-------------------------------------------
- homogeneous (no classes): initial has K weights, transition is K × K;
  init(k) = initial[k] and w_t(i, j) = transition[i, j].
- annotated (classes a[t] in 1..M, one per step): one initial distribution and one
  transition matrix A_m per class, indexed by class first: initial is M × K
  (initial[m-1] the weights of class m) and transition an M × K × K stack
  (A_m = transition[m-1]). Also accepted: initial K × M (a column per class, the C
  library's layout), transition K × K × M (A_m = transition[:, :, m-1]) or the
  K × (K·M) block layout (A_m = transition[:, (m-1)·K : m·K]); a square initial
  (K = M) and a K × K × K transition are read class first.
  init(k) = initial[a[0]-1, k], and w_t(i, j) = A_{a[t+1]}[i, j]: the class of the
  later step selects the matrix that leads into it.
- with restarts (flags r[t], one per step; non-zero means a restart after step t):
  as annotated, except that across a restart w_t(i, j) = initial[a[t+1]-1, i], the
  same for every j. So P_{t+1} is the same for every state and the filtered row after
  a restart is the normalised emission row E[t+1] / Σ_k E[t+1, k]: the chain starts
  afresh with no preference among the states. The initial weights of the later step's
  class weight the earlier state i instead: in the smoothed posteriors the segment
  that ends at step t is weighted as if initial[a[t+1]-1, i] were the chance of
  leaving it from state i. r[T-1] is never read. Restarts without classes apply to a
  single-class chain (M = 1, initial of K weights, transition K × K).

Arrays and errors
-----------------
Arguments may have any real dtype and memory order (iterators and generators too);
they are converted once to float64 (classes and flags to int32) and never modified.
The results are new float64 arrays in Fortran (column-major) order, as the library
writes them: result.smoothed[:, k], the path of one state, is contiguous;
np.ascontiguousarray gives row-major copies. Likelihoods that already are Fortran
float64 are passed to the library as they are (it only reads them); initial and
transition are always private copies, so that a caller changing its arrays during a
call cannot change the model under it. Every argument is checked before the library is
called: a ValueError or TypeError names the argument, what was expected and what was
given, with a hint where a mistake is likely (likelihoods transposed, classes counted
from 0). Masked arrays with masked values are refused: fill or compress them.

Results are finite whenever the inputs are, or an error says why: a step that no state
can explain, or whose products underflow (normaliser c_t = 0), raises
ZeroNormaliserError naming the first such step; any other NaN or infinity (a weight
at the edge of the double range) raises NonFiniteResultError naming its matrix, step
and state. Both are ValueErrors; on_zero="nan" returns the library's values as they
are instead, NaN and infinities included. A long call can be interrupted (Ctrl-C):
it runs on a worker thread, the interrupt raises the library's cancel flag, the call
stops within a block of steps and its results are dropped.

Log-likelihoods
---------------
log=True on every function: the first argument holds natural logarithms of
likelihoods (finite or -inf). The library shifts each step's row by its largest finite
entry before it exponentiates it, so that logs far below -745 (where exp underflows)
work, and adds the shift back to the log-likelihood; a row of -inf is a step that no
state explains. Likelihoods so small that their products underflow raise a
ZeroNormaliserError that says to pass their logs.

Paths and counts
----------------
viterbi (viterbi_many) gives the most likely state path, 0-based, and its log-weight;
sample_paths draws paths from the posterior of all steps, from a seed; expected_counts
gives the expected transition, start and occupancy counts that a fitting step needs,
and expected_counts_many their sum over many sequences of one model.

The package computes with liborvanel_ext (orvanel_ext.dll on Windows), found from the
``library`` argument, else the ORVANEL_LIBRARY environment variable, else the build
tree of the repository holding this package (build/liborvanel_ext.so, when the package
is used from a clone), else the libdir that ``pkg-config`` reports for orvanel_ext or
orvanel (set PKG_CONFIG_PATH for a private prefix), the dynamic loader's search (ld.so
cache and LD_LIBRARY_PATH; PATH on Windows), then <sys.prefix>/lib, /usr/local/lib and
/usr/lib (on Windows <sys.prefix>\\bin, <sys.prefix>\\Library\\bin and
%ProgramFiles%\\orvanel\\bin). The first library's name is accepted too: a path to
liborvanel stands for the liborvanel_ext beside it (or for the one that the older
variable ORVANEL_EXT_LIBRARY names, which is also read when nothing else names a
library). The errors name every place looked in.

>>> import orvanel
>>> result = orvanel.smooth([[0.9, 0.2], [0.1, 0.8]], initial=[0.5, 0.5],
...                         transition=[[0.7, 0.3], [0.4, 0.6]])
>>> print(result.smoothed.round(6))
[[0.72846  0.27154 ]
 [0.185379 0.814621]]
"""

from ._library import load_library
from ._native import Library
from .api import fit, smooth_many, viterbi_many
from .decode import (CountsResult, FilterResult, SmoothResult, ViterbiResult, expected_counts, expected_counts_many,
                     filter, sample_paths, smooth, viterbi)
from .emissions import Bernoulli, Categorical, Emission, Fixed, Gaussian, Poisson, register_family
from .estimators import BernoulliHMM, CategoricalHMM, GaussianHMM, PoissonHMM
from .errors import (EmptyStateError, FitWarning, LibraryNotFoundError, ModelWarning, NonFiniteResultError,
                     VarianceFloorWarning, ZeroNormaliserError)
from .fitting import Fit
from .model import Model, load_model

# filter is orvanel.filter but stays out of `from orvanel import *`, which would hide the builtin.
__all__ = [
    "Bernoulli",
    "BernoulliHMM",
    "Categorical",
    "CategoricalHMM",
    "CountsResult",
    "Emission",
    "EmptyStateError",
    "FilterResult",
    "Fit",
    "FitWarning",
    "Fixed",
    "Gaussian",
    "GaussianHMM",
    "Library",
    "LibraryNotFoundError",
    "Model",
    "ModelWarning",
    "NonFiniteResultError",
    "Poisson",
    "PoissonHMM",
    "SmoothResult",
    "VarianceFloorWarning",
    "ViterbiResult",
    "ZeroNormaliserError",
    "expected_counts",
    "expected_counts_many",
    "fit",
    "load_library",
    "load_model",
    "register_family",
    "sample_paths",
    "smooth",
    "smooth_many",
    "viterbi",
    "viterbi_many",
]

__version__ = "1.0.0"
