/*
 * orvanel_ext: many sequences of one hidden Markov chain in one call.
 *
 * The same mathematics as orvanel.h (its conventions hold here: column-major host
 * matrices, the block layout of the annotated transitions, binary64 arithmetic with every
 * sum taken from +0.0 in ascending index order, the 0/0 rule of the backward sums and
 * the +0.0 of a ruled-out state whose backward sum overflows). Every sequence's filtered
 * (F), predicted (G) and smoothed (Tau) probabilities are bit for bit those of its own
 * call of the matching driver of orvanel.h. The vector lanes carry different sequences,
 * and the call spreads them over a pool of threads: what a sequence gets depends neither
 * on the thread count nor on the CPU's vector width nor on its neighbours in the call.
 *
 * Style: every name starts with orvanel_; every computing function returns a status
 * code, 0 on success and a negative ORVANEL_ERR_* on failure, which
 * orvanel_status_message() names; lengths are 64-bit; a call keeps no state between
 * calls, and any number of calls may run at once on disjoint output arrays.
 *
 * Zero-initialise every struct (`= {0}`, calloc): reserved fields must be zero. Every
 * struct but orvanel_location ends with reserved fields, so that a later version can give
 * them a meaning which a caller that zeroes them does not ask for; a call refuses any that
 * is not zero (ORVANEL_ERR_ARGUMENT). The major version changes with the layout of any
 * struct.
 */
#ifndef ORVANEL_EXT_H
#define ORVANEL_EXT_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(ORVANEL_EXT_BUILDING)
#    define ORVANEL_EXT_API __declspec(dllexport)
#  else
#    define ORVANEL_EXT_API __declspec(dllimport)
#  endif
#else
#  define ORVANEL_EXT_API __attribute__((visibility("default")))
#endif

#define ORVANEL_EXT_VERSION_MAJOR 2
#define ORVANEL_EXT_VERSION_MINOR 1
#define ORVANEL_EXT_VERSION_PATCH 0
/* MAJOR*10000 + MINOR*100 + PATCH, as orvanel_version() returns it. */
#define ORVANEL_EXT_VERSION_NUMBER \
  (ORVANEL_EXT_VERSION_MAJOR * 10000 + ORVANEL_EXT_VERSION_MINOR * 100 + ORVANEL_EXT_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ status codes */

enum {
  ORVANEL_OK = 0,
  ORVANEL_ERR_NULL = -1,      /* a pointer the call needs is null */
  ORVANEL_ERR_SIZE = -2,      /* a length or count out of range, or arrays beyond the address space */
  ORVANEL_ERR_CLASS = -3,     /* an annotation class outside 1..M */
  ORVANEL_ERR_OVERLAP = -4,   /* an output array shares memory with another array of the call */
  ORVANEL_ERR_ARGUMENT = -5,  /* an unknown variant or flag, a reserved field not zero, a thread count
                                 below 0 or above 1024, or a misaligned array */
  ORVANEL_ERR_NO_MEMORY = -6, /* the heap refused the call's working memory */
  ORVANEL_ERR_CANCELLED = -7, /* the caller's cancel flag was raised */
  ORVANEL_ERR_EMPTY_STATE = -8 /* a state's expected occupancy is below ORVANEL_EMPTY_OCCUPANCY: its
                                  emission cannot be estimated */
};

/* Where a refused call found its fault: the index of the sequence (-1 when the fault is
 * in the model, the options or the call itself) and the step inside it (-1 when it is
 * not one step's). Written on every return of a call that is given one ({-1, -1} on
 * success, on ORVANEL_ERR_NO_MEMORY and on ORVANEL_ERR_CANCELLED), except when it lies
 * over the call's structs or an array the call reads, or is not aligned for its fields:
 * it is then left as it was (and the call refused, ORVANEL_ERR_OVERLAP or
 * ORVANEL_ERR_ARGUMENT, unless it found another fault first). Laid over an output
 * array of a refused call, it may be written there. */
typedef struct orvanel_location {
  int64_t sequence;
  int64_t step;
} orvanel_location;

/* ------------------------------------------------------------------- the model */

enum {
  ORVANEL_HOMOGENEOUS = 0, /* one K x K transition matrix, one initial vector */
  ORVANEL_ANNOTATED = 1,   /* a class per step selects the transition block and, at step 0, the initial column */
  ORVANEL_RESTARTING = 2   /* annotated, and restarts[t] != 0 replaces the transition t -> t+1 by the restart weight */
};

/* One model for every sequence of a call, in the host layouts of orvanel.h. */
typedef struct orvanel_model {
  int32_t variant;          /* ORVANEL_HOMOGENEOUS, ORVANEL_ANNOTATED or ORVANEL_RESTARTING */
  int64_t states;           /* K >= 0 */
  int64_t classes;          /* M >= 1; ignored (taken as 1) by the homogeneous chain */
  const double *initial;    /* K (homogeneous) or K x M, one column per class */
  const double *transition; /* K x K (homogeneous) or K x K*M in block layout */
  int64_t reserved[4];      /* zero */
} orvanel_model;

/* ------------------------------------------------------------------ sequences */

/* One sequence: its inputs, where its outputs go, and two results of its own. */
typedef struct orvanel_sequence {
  int64_t steps;               /* T >= 1 */
  const double *likelihoods;   /* T x K: the likelihood of step t's observation in state k at t + k*T
                                  (at t*K + k with ORVANEL_ROW_MAJOR_LIKELIHOODS) */
  const int32_t *classes;      /* T classes in 1..M (annotated variants; classes[0] picks the initial column), else ignored */
  const int32_t *restarts;     /* T flags (restarting variant; restarts[T-1] is never read), else ignored */
  double *filtered;            /* T x K output: F */
  double *predicted;           /* T x K output: G (row 0 is +0.0 when T >= 2; untouched when T = 1), or null */
  double *smoothed;            /* T x K output: Tau, or null; null with predicted: filter only */
  /* Results, written by a successful call: */
  double log_likelihood;       /* sum over t of log(c_t), see below */
  int64_t first_zero_step;     /* the first t with c_t = 0 (either sign), or -1 */
  int64_t reserved[4];         /* zero */
} orvanel_sequence;

/* ------------------------------------------------------------------- options */

typedef struct orvanel_options {
  int64_t threads;            /* threads to run on, the caller's included (at most 1024, more is
                                 refused; and one per group of sequences, or per sequence on the
                                 drivers' path); 0: one
                                 per core the process may run on: those of the calling thread's
                                 CPU affinity mask (the process's on Windows), at most its
                                 cgroup's CPU quota (v2 cpu.max, v1 cpu.cfs_quota_us over
                                 cpu.cfs_period_us) rounded up where one is set
                                 (orvanel_smooth_many: fewer when the call's work would not pay
                                 for starting them) */
  const volatile int *cancel; /* null, or a flag the call reads between blocks of steps (a few thousand
                                 steps at most, within a sequence too): non-zero stops it */
  uint32_t flags;             /* 0, or ORVANEL_LOG_LIKELIHOODS and ORVANEL_ROW_MAJOR_LIKELIHOODS (below) */
  int64_t reserved[4];        /* zero */
} orvanel_options;

/* --------------------------------------------------------------- the functions */

/* ORVANEL_EXT_VERSION_NUMBER of the library that runs. */
ORVANEL_EXT_API int32_t orvanel_version(void);

/* A short English sentence naming a status code; "unknown status code" for a value
 * that is none of the ORVANEL_* codes. The string is static. */
ORVANEL_EXT_API const char *orvanel_status_message(int32_t code);

/* The threads a call of options.threads = 0 runs on: the cores this process may run on
 * (its CPU affinity mask, at most its cgroup's CPU quota, rounded up), at most 1024 and at
 * least 1. A host that runs several calls side by side divides them up by it. */
ORVANEL_EXT_API int32_t orvanel_default_threads(void);

/* Filters, and smooths where asked, `count` sequences of one model.
 *
 * For every sequence n: F, and where predicted and smoothed are given G and Tau, with
 * the bits that orvanel.h's Forward/Backward (homogeneous), Forward_Annot/Backward_Annot
 * (annotated) or Forward_Annot_restart0/Backward_Annot_restart0 (restarting) write for
 * that sequence alone. Its log-likelihood is
 *     log_likelihood = (...((+0.0 + log(c_0)) + log(c_1)) + ...) + log(c_{T-1}),
 * with c_0 = sum over i of (init(i)*E[0][i]) and c_t = sum over k of (P_t(k)*E[t][k])
 * the forward normalisers (each sum in ascending order from +0.0) and log this library's
 * own natural logarithm, not the C library's: binary64 multiplies, adds and one division,
 * each rounded on its own, within 1 ulp of the exact logarithm; log(+-0) = -infinity,
 * log(+infinity) = +infinity, and the quiet NaN 0x7ff8000000000000 for a negative c_t or a
 * NaN. So a log-likelihood has the same bits on every platform, vector width and thread
 * count, and every host that reports one reports this one. first_zero_step is the first t with c_t = 0, or -1: that step's row of F
 * divides by zero (NaN, or infinities where a numerator is not zero), as the drivers'
 * rows do. With K = 0 no array is written, c_t = +0.0 for every t,
 * the log-likelihood is -infinity and first_zero_step is 0.
 *
 * `model` and, when count > 0, `sequences` must not be null. `options` may be null
 * (every core, no cancel flag). `where` may be null.
 *
 * Refused, with nothing written but *where: a null model, sequences or array (an array
 * may be null only when it has no elements), K < 0, M < 1 for the annotated variants,
 * K*M beyond a 32-bit int (the drivers' limit), count < 0, a sequence with T < 1, arrays
 * beyond the address space (the model's, the sequences', the sequences array: more bytes
 * than PTRDIFF_MAX, or an end past the last address), one of predicted and smoothed
 * given without the other, a class outside 1..M in a step the drivers read (step 0 on:
 * *where names the step), a null restarts with T >= 2 in the restarting variant, an
 * output array that shares memory with any other array of the call (another of its
 * sequence, the model's arrays, any array of another sequence, the model, options and
 * location structs, the sequences array, whose results the call writes), an unknown
 * variant or flag, a thread count below 0 or above 1024, a reserved field of the model or the options
 * (*where names no sequence) or of a sequence that is not zero, an array or struct whose address
 * is not a multiple of its elements' alignment (8 bytes for doubles, 4 for int32_t:
 * ORVANEL_ERR_ARGUMENT; the classes and restarts only where the variant reads them). The
 * first faulty sequence in index order is the one named, each sequence's own faults
 * first; then, for arrays of two sequences that meet, the later of a pair (one sort of
 * the call's arrays by address finds them).
 *
 * ORVANEL_ERR_NO_MEMORY: the heap refused the working memory, taken before anything is
 * written (or its size would pass a size_t: at K near 2^30); nothing is written. A
 * thread that cannot be started leaves its share to the others, with the same results. ORVANEL_ERR_CANCELLED: *cancel became non-zero; the
 * output arrays and results of any sequence may then be partly written.
 *
 * One sequence of ordinary likelihoods (count = 1), filtered or smoothed, runs the
 * drivers' own path, the vector lanes across its states, with the same bits (with a
 * cancel flag too, which it reads between blocks of steps); should its second heap
 * block be refused, its F may be written when the call returns ORVANEL_ERR_NO_MEMORY.
 * Many sequences take that path too, one sequence at a time (longest first, over the
 * same threads), where it is the faster way: K > 12, or K > 6 where the lanes would each
 * gather the weights of their own step (annotated with M > 1, restarting), or where the
 * lanes would leave threads idle or lanes empty: the busiest thread's share, a group of
 * one vector counted as half as many sequences as it has lanes, is not below that of one
 * sequence per thread (few sequences: 2 on one thread, 24 on 8 threads with 8 lanes); a
 * sequence the drivers decline runs on the lanes, with the same bits. A sequence of logs
 * or row-major likelihoods on that path (one alone too) first takes a column-major copy
 * of its likelihoods, exponentiated, T x K + T doubles.
 *
 * Memory: besides the outputs, O(threads * lanes * K * (K + B)) doubles for blocks of B
 * steps, whatever T is, 8 bytes per sequence for the order of their lengths, and while
 * the call is checked, where the arrays of each kind (every sequence's likelihoods,
 * every sequence's F, ...) are not carved in order from a region of their own, 32 bytes
 * per array for the search of shared memory; on the
 * drivers' path, per thread one vector's lanes and the drivers' O(K*K*M + K*B), and
 * K*K*M + K doubles more for a sequence filtered only (one sequence alone of ordinary
 * column-major likelihoods: the drivers' share only), T x K + T more for a sequence of
 * logs or row-major likelihoods. */
ORVANEL_EXT_API int32_t orvanel_smooth_many(const orvanel_model *model, orvanel_sequence *sequences, int64_t count,
                                            const orvanel_options *options, orvanel_location *where);

/* ------------------------------------------ most likely paths, counts, posterior samples */

/* options.flags: the likelihoods of every sequence hold natural logarithms. Each step's
 * row is shifted by its largest finite entry m_t before exponentiation, e[k] = exp(x[k] -
 * m_t), so that logs down to -1e300 work; exp is this library's own exponential, not the
 * C library's (binary64 multiplies and adds, each rounded on its own: within 1 ulp of
 * the exact exponential, and correctly rounded unless that lies within about 2^-17 ulp
 * of a halfway point, subnormal results included; exp(-infinity) = +0.0, exp(+infinity)
 * = +infinity, and the quiet NaN 0x7ff8000000000000 for a NaN), so that the rows have
 * the same bits on every platform. The filtered, predicted and smoothed rows are then
 * bit for bit those of ordinary likelihoods e, and the shift comes back in the
 * log-likelihood (and log-weight), whose step t term is (log(c_t) + m_t) in place of
 * log(c_t). A row whose entries are all -infinity (or NaN) has no shift (m_t = 0): every
 * e[k] is +0.0 (or NaN) and its normaliser zero, reported as such. Exponentiation goes a
 * block of steps at a time: no T-sized buffer, but on the drivers' path of
 * orvanel_smooth_many (see there), whose copy is one. */
#define ORVANEL_LOG_LIKELIHOODS 1u

/* options.flags: the likelihoods of every sequence are row-major, the likelihood of step
 * t's observation in state k at t*K + k (a T x K array in C order) in place of t + k*T;
 * every output keeps the column-major layout, and every result its bits. With it, one
 * sequence that runs the drivers' path (see orvanel_smooth_many) takes a column-major
 * copy of its likelihoods, T x K doubles, before it starts; sequences on the lanes take
 * none.
 * The functions that read no likelihoods (orvanel_expected_counts, orvanel_sample_paths)
 * ignore it. */
#define ORVANEL_ROW_MAJOR_LIKELIHOODS 2u

/* The most likely path of one sequence. */
typedef struct orvanel_path {
  int32_t *states;         /* T output: the 0-based state of each step on the path */
  /* Results, written by a successful call: */
  double log_weight;       /* sum over t of log(s_t), see orvanel_viterbi */
  int64_t first_zero_step; /* the first t with s_t = 0 (or NaN), or -1 */
  int64_t reserved[4];     /* zero */
} orvanel_path;

/* The most likely state path of each of `count` sequences (their steps, likelihoods,
 * classes and restarts; the output arrays of orvanel_sequence are not read), under the
 * weights of the forward pass: w0(i) at step 0 and w_t(i, j) for t -> t+1, restarts
 * included. Max-product with products, quotients and comparisons only:
 *     d_0[i] = w0(i)*E[0][i],                      s_0 = max_i d_0[i], d_0[i] = d_0[i] / s_0
 *     d_t[j] = (max_i (d_{t-1}[i]*w_{t-1}(i, j)))*E[t][j],  s_t = max_j d_t[j], d_t[j] = d_t[j] / s_t
 * every maximum over i taken in ascending order keeping the first of equal values (ties
 * go to the lowest state), s_t the largest entry (+0.0 above -0.0; NaN if any entry is
 * NaN, which makes the step a zero step), the path ending in the first state
 * of the largest d_{T-1}[j] and following each step's choice of i back. So the path is
 * the same on every platform, SIMD target and thread count. log_weight = (...((+0.0 + log(s_0)) + log(s_1)) + ...) +
 * log(s_{T-1}), with the library's own logarithm (see orvanel_smooth_many), is the log
 * of the path's weight up to rounding (with
 * ORVANEL_LOG_LIKELIHOODS each term is (log(s_t) + m_t)). From a zero step on (s_t = 0,
 * or NaN) the rows are NaN, the path is state 0 there and log_weight is not finite.
 * K = 0: every state is -1, log_weight -infinity, first_zero_step 0.
 *
 * Refused as orvanel_smooth_many refuses (its checks of the model, the options and each
 * sequence's inputs), and also: a null `paths` (count > 0) or paths[n].states, a
 * reserved field of paths[n] not zero (*where names sequence n), a path
 * (or the paths array, whose results the call writes) that shares memory with any other
 * array of the call (an input, another path, the structs). Nothing is written on
 * refusal but *where. Memory: besides the outputs, one choice per state and step (one
 * byte each when K <= 256, four otherwise) for the sequences that run at once, and per
 * thread the working block of orvanel_smooth_many's engine. */
ORVANEL_EXT_API int32_t orvanel_viterbi(const orvanel_model *model, const orvanel_sequence *sequences,
                                        orvanel_path *paths, int64_t count, const orvanel_options *options,
                                        orvanel_location *where);

/* Expected counts of `count` sequences, summed, in the layouts of the model's arrays. */
typedef struct orvanel_counts {
  double *transitions;   /* K x K*M (K x K homogeneous), as model.transition: i -> j under class m
                          * at i + ((m-1)*K + j)*K */
  double *initial;       /* K x M (K homogeneous), as model.initial */
  double *occupancy;     /* K */
  double log_likelihood; /* result: the sequences' log_likelihood fields, summed */
  int64_t reserved[4];   /* zero */
} orvanel_counts;

/* Expected counts for fitting, from the filtered, predicted and smoothed rows of each
 * sequence (as orvanel_smooth_many returns them, with the same model), its classes and
 * restarts and its log_likelihood field. For one sequence, with q = (w_t(i, j)*Tau[t+1][j])
 * / G[t+1][j] (+0.0 when both are zero, as in the backward pass):
 *     xi_t(i, j) = q*F[t][i]  (+0.0 where F[t][i] = 0 and q is infinite)
 *     transitions[i, j, m] = sum over t = 0..T-2 with a[t+1] = m and no restart at t of xi_t(i, j)
 *     initial[i, m] = Tau[0][i] if a[0] = m, then + Tau[t][i] for each restart t -> t+1 into a[t+1] = m
 *     occupancy[i]  = sum over t of Tau[t][i]
 * every sum from +0.0 in ascending t. The call's counts are the sequences' counts added
 * in sequence index order from +0.0 ((+0.0 + n_0) + n_1) + ..., so the bits depend
 * neither on threads nor on the SIMD target; log_likelihood likewise. `counts` and its
 * arrays must not be null (arrays of no element excepted) and are overwritten.
 *
 * Refused as orvanel_smooth_many refuses for the model, options and each sequence's
 * classes and restarts, and also: null `counts` or counts arrays, a reserved field of
 * `counts` not zero (*where names no sequence), a null filtered,
 * predicted or smoothed (likelihoods are not read and may be null), counts arrays (or
 * the counts struct, whose log_likelihood the call writes) that share memory with each
 * other or with any array or struct of the call. Memory: besides the outputs, the counts
 * of the sequences that run at once. */
ORVANEL_EXT_API int32_t orvanel_expected_counts(const orvanel_model *model, const orvanel_sequence *sequences,
                                                int64_t count, const orvanel_options *options,
                                                orvanel_counts *counts, orvanel_location *where);

/* `samples` state paths per sequence from the posterior given all its steps (forward
 * filtering, backward sampling), from each sequence's filtered rows, classes and restarts
 * (as orvanel_smooth_many returns them, with the same model). Sample s of sequence n goes
 * to paths[n][s*T + t], t = 0..T-1, 0-based states. Its state at step T-1 is drawn from
 * F[T-1][i], and at step t < T-1 from F[t][i]*w_t(i, x_{t+1}), x_{t+1} its state at
 * step t+1: with these K weights q_i and u = (h >> 11)*2^-53 from the 64-bit word
 * h = f(f(f(f(seed) ^ n) ^ s) ^ t), f(z) the splitmix64 output of z (z + 0x9e3779b97f4a7c15
 * through its two multiply-xorshift rounds), the state is the first i with q_i > 0
 * whose cumulative sum (from +0.0 in ascending i) exceeds u*(sum of all q_i); where
 * rounding leaves none, the last i with q_i > 0; where no q_i is positive (a zero step,
 * NaN), -1, and -1 at every earlier step. A path depends on (seed, n, s) only.
 *
 * Refused as orvanel_smooth_many refuses for the model, options and each sequence's
 * classes and restarts, and also: samples < 0, a null filtered, a null `paths` (count >
 * 0) or paths[n] (samples > 0), samples*T beyond the address space, paths that share
 * memory with any other array of the call (an input, another sequence's paths, the
 * array of path pointers, the structs). Memory: besides the outputs, K + 1 doubles per
 * thread. */
ORVANEL_EXT_API int32_t orvanel_sample_paths(const orvanel_model *model, const orvanel_sequence *sequences,
                                             int64_t count, int64_t samples, uint64_t seed, int32_t *const *paths,
                                             const orvanel_options *options, orvanel_location *where);

/* ------------------------------------------------------------ emission families */

/* A family of emission distributions with its parameters, one distribution per state.
 * An observation is D doubles (row-major T x D for a sequence: step t's observation at
 * t*D .. t*D + D-1); NaN means missing.
 *
 *   family                     D       parameters (doubles, each state's row after the last's)
 *   ORVANEL_CATEGORICAL        1       K x S probabilities: state k emits symbol s (0..S-1) with p[k*S + s];
 *                                      the symbol is a whole number; -1 or NaN: missing
 *   ORVANEL_POISSON            1       K rates lambda_k >= 0; counts 0, 1, 2, ...; NaN: missing
 *   ORVANEL_GAUSSIAN_DIAGONAL  D >= 1  K x D means, then K x D variances > 0; a NaN dimension is left out
 *   ORVANEL_GAUSSIAN_FULL      D >= 1  K x D means, then K x D x D covariances (symmetric positive definite,
 *                                      row-major); a partly missing vector has the marginal density of its
 *                                      observed dimensions
 *   ORVANEL_BERNOULLI          D >= 1  K x D probabilities that mark d is 1; marks 0 or 1; a NaN mark is left out
 *
 * A step whose observation is missing entirely has likelihood 1 in every state (log 0).
 *
 * The statistics (orvanel_statistics.emission), posterior-weighted sums over the steps,
 * tau the posterior of the state, one kind after the other:
 *
 *   family                     statistics
 *   ORVANEL_CATEGORICAL        K x S: sum tau*[x = s] at k*S + s (missing steps add nothing)
 *   ORVANEL_POISSON            K sums of tau over the observed steps, then K sums of tau*x
 *   ORVANEL_GAUSSIAN_DIAGONAL  each K x D (at k*D + d), over the steps where d is observed: sum tau,
 *                              sum tau*(x_d - mu_kd), sum tau*(x_d - mu_kd)^2 (about the current means)
 *   ORVANEL_GAUSSIAN_FULL      over the steps with any dimension observed, the missing dimensions filled
 *                              by their conditional mean xhat given the observed ones in state k and C
 *                              their conditional covariance (zero outside the missing block): K sums of
 *                              tau; K x D sums of tau*(xhat_i - mu_ki) at k*D + i; K x D x D sums of
 *                              tau*((xhat_i - mu_ki)*(xhat_j - mu_kj) + C_ij) at (k*D + i)*D + j
 *   ORVANEL_BERNOULLI          each K x D (at k*D + d), over the steps where mark d is observed: sum tau,
 *                              then sum tau*x_d
 *
 * Every elementary function (logarithm, exponential, log-gamma) is this library's own,
 * binary64 operations only, so that densities have the same bits on every platform. */
enum {
  ORVANEL_CATEGORICAL = 1,
  ORVANEL_POISSON = 2,
  ORVANEL_GAUSSIAN_DIAGONAL = 3,
  ORVANEL_GAUSSIAN_FULL = 4,
  ORVANEL_BERNOULLI = 5
};

typedef struct orvanel_emission {
  int32_t family;                /* ORVANEL_CATEGORICAL, ... */
  int64_t dimensions;            /* D (1 for categorical and Poisson) */
  int64_t symbols;               /* S >= 1 (categorical), else 0 */
  const double *parameters;      /* the layout above, orvanel_emission_sizes() doubles */
  const double *variance_floor;  /* Gaussian: D floors > 0 below which the M-step holds no variance (the
                                    eigenvalues of a full covariance, in the floor's whitened coordinates);
                                    null for the other families */
  int64_t reserved[4];           /* zero */
} orvanel_emission;

/* The doubles of the family's parameters and of its statistics for K states. Refused: an
 * unknown family, D or S out of range, K < 0 or arrays beyond the address space
 * (ORVANEL_ERR_SIZE), a reserved field not zero, a null output. */
ORVANEL_EXT_API int32_t orvanel_emission_sizes(const orvanel_emission *emission, int64_t states,
                                               int64_t *parameters, int64_t *statistics);

/* The log-densities of `steps` observations in each of K states, row-major T x K
 * (log p(x_t | k) at t*K + k): what orvanel_smooth_many takes with ORVANEL_LOG_LIKELIHOODS
 * | ORVANEL_ROW_MAJOR_LIKELIHOODS. Refused: bad parameters (probabilities outside [0, 1] or
 * rows not summing to 1 within 1e-9, negative or non-finite rates, non-positive
 * variances, a covariance that is not positive definite: ORVANEL_ERR_ARGUMENT), an
 * observation outside the family's support (*where names the step), outputs sharing memory
 * with inputs. options: threads and cancel flag as for orvanel_smooth_many, flags 0.
 * ORVANEL_ERR_NO_MEMORY: the heap refused the working memory; nothing is written. */
ORVANEL_EXT_API int32_t orvanel_log_densities(const orvanel_emission *emission, int64_t states,
                                              const double *observations, int64_t steps, double *log_densities,
                                              const orvanel_options *options, orvanel_location *where);

/* ---------------------------------------------------- one iteration of EM, many sequences */

/* One sequence of observations for the E-step. */
typedef struct orvanel_observed {
  int64_t steps;               /* T >= 1 */
  const double *observations;  /* T x D, row-major, NaN missing (see the families) */
  const int32_t *classes;      /* as orvanel_sequence */
  const int32_t *restarts;     /* as orvanel_sequence */
  const int32_t *known;        /* null, or T entries: a 0-based state known at that step (every other
                                  state's likelihood is 0 there), or -1 where it is not known */
  double *smoothed;            /* T x K column-major output: Tau, or null */
  /* Results, written by a successful call: */
  double log_likelihood;       /* as orvanel_smooth_many's, from the family's log-densities */
  int64_t first_zero_step;     /* as orvanel_smooth_many's */
  int64_t reserved[4];         /* zero */
} orvanel_observed;

/* An exact sum: ORVANEL_EXACT_WORDS int64 words that hold a sum of doubles without
 * rounding. Words 0..ORVANEL_EXACT_WORDS-4 are base-2^32 digits of the finite part in
 * units of 2^-1074 (digit i weighs 2^(32 i - 1074)), each in 0..2^32-1 after a call
 * writes it, the last of them signed; the last three count the +infinities, -infinities
 * and NaNs added. Two exact sums add word by word (up to 2^31 of them before
 * orvanel_exact_round), so partial sums made anywhere, in any grouping, combine to the
 * same value. Rounded (to nearest, ties to even): the quiet NaN 0x7ff8000000000000 if a
 * NaN or both infinities were added (a count that is not zero), else the infinity added,
 * else the exact finite sum rounded (an infinity beyond the largest double; +0.0 for an
 * exact zero, whatever the signs of the zeros added). */
#define ORVANEL_EXACT_WORDS 70

/* `count` exact sums (count * ORVANEL_EXACT_WORDS words, any int64 values) rounded to
 * doubles. Refused: count < 0 or arrays beyond the address space (ORVANEL_ERR_SIZE), a
 * null array when count > 0, an array not aligned for its elements (ORVANEL_ERR_ARGUMENT),
 * out sharing memory with exact. */
ORVANEL_EXT_API int32_t orvanel_exact_round(const int64_t *exact, int64_t count, double *out);

/* The E-step's sums over the sequences, each statistic the exactly rounded sum of the
 * sequences' terms (see orvanel_em_statistics). */
typedef struct orvanel_statistics {
  double *transitions;   /* K x K*M, as orvanel_counts */
  double *initial;       /* K x M, as orvanel_counts */
  double *occupancy;     /* K */
  double *emission;      /* the family's statistics (orvanel_emission_sizes) */
  int64_t *exact;        /* null, or ORVANEL_EXACT_WORDS words for each of the values above and then
                            the log-likelihood, in that order: the call ADDS its exact sums to them,
                            so that partial calls (a cluster's partitions) combine exactly */
  double log_likelihood; /* result: the exactly rounded sum of the sequences' log-likelihoods */
  int64_t reserved[4];   /* zero */
} orvanel_statistics;

/* The E-step of `count` sequences under one chain and one emission: each sequence's
 * log-densities (orvanel_log_densities), a block of steps at a time, smoothed as
 * orvanel_smooth_many smooths them with ORVANEL_LOG_LIKELIHOODS (the same log-likelihood
 * bits), its expected counts and the family's posterior-weighted statistics. The counts
 * are orvanel_expected_counts' but for the transitions' terms, which take one division
 * per state and step: with r = Tau[t+1][j]/G[t+1][j] (+0.0 when both are zero),
 *     xi_t(i, j) = F[t][i]*(w_t(i, j)*r)
 * and where r is infinite (a G too small for the ratio) orvanel_expected_counts' term, so
 * they agree with orvanel_expected_counts' to within rounding, not bit for bit.
 *
 * The rule of the sums, on which a fit's reproducibility rests: within a sequence each
 * statistic is summed from +0.0 in ascending step order over each span of
 * ORVANEL_SPAN_STEPS steps (steps 0..4095, 4096..8191, ...); a weighted sequence
 * multiplies each span sum by its weight (one rounding); every span sum of every sequence,
 * and every sequence's log-likelihood, is then added exactly, and the total rounded once.
 * So the statistics have the same bits for any thread count, SIMD target, platform, order
 * or grouping of the sequences (partial calls combined through `exact`).
 *
 * The statistics' doubles are this call's sums rounded; with `exact` its exact sums are
 * also added to the words given, and orvanel_exact_round rounds the total of many calls.
 * Each sequence's smoothed (if given), log_likelihood and first_zero_step are written
 * as for orvanel_smooth_many, whatever its weight.
 *
 * weights: null (every sequence weighs 1) or `count` finite weights >= 0 (0 leaves a
 * sequence out of the statistics and the log-likelihood). options.flags must be 0.
 * Refused as orvanel_smooth_many and orvanel_log_densities refuse, and for a null
 * statistics array or one that shares memory with another array of the call, a known
 * state outside -1..K-1 or a weight that is negative or not finite (ORVANEL_ERR_ARGUMENT,
 * *where naming the sequence, and the step of a known state). An observation outside the
 * family's support (ORVANEL_ERR_ARGUMENT, *where naming the first such sequence and step)
 * is looked for after every other check has passed. Nothing is written on refusal but
 * *where; with ORVANEL_ERR_NO_MEMORY or ORVANEL_ERR_CANCELLED the smoothed arrays and the
 * sequences' results may be partly written, the statistics and `exact` are not. Memory:
 * besides the outputs, for every sequence its F (T x K doubles) and its Tau where
 * smoothed is null (the family's log-densities are written into Tau and smoothed there;
 * G is not kept, the counts sum each of its rows again from F, the same bits), one set
 * of (statistics + 1) exact sums of ORVANEL_EXACT_WORDS words shared by the threads, per
 * thread a span's sums in doubles and 64-step tiles of K-state rows, and
 * orvanel_smooth_many's working blocks. With fewer sequences than threads, each smoothed
 * through the drivers on a thread of its own, every sequence also holds its likelihoods
 * in their layout and a G (2 T x K doubles, and T shifts), prepared on every thread. */
#define ORVANEL_SPAN_STEPS 4096
ORVANEL_EXT_API int32_t orvanel_em_statistics(const orvanel_model *model, const orvanel_emission *emission,
                                              orvanel_observed *sequences, int64_t count, const double *weights,
                                              const orvanel_options *options, orvanel_statistics *statistics,
                                              orvanel_location *where);

/* What the M-step keeps fixed (flags) and what it reports. */
#define ORVANEL_FIX_INITIAL 1u
#define ORVANEL_FIX_TRANSITION 2u
#define ORVANEL_FIX_EMISSION 4u
/* A state whose occupancy is below this has lost every step. */
#define ORVANEL_EMPTY_OCCUPANCY 1e-8

typedef struct orvanel_report {
  int32_t *initial_kept;     /* M flags or null: 1 where class c's initial column had no counts and kept its value */
  int32_t *transition_kept;  /* K*M flags or null: 1 at c*K + i where row i of class c had none and kept its value */
  int32_t *floored;          /* K flags or null: 1 where a Gaussian state's variance was held at its floor */
  int64_t empty_state;       /* result: with ORVANEL_ERR_EMPTY_STATE the first empty state, else -1 */
  int64_t reserved[4];       /* zero */
} orvanel_report;

/* The M-step: from the statistics of orvanel_em_statistics, the parameters that maximise
 * the expected complete log-likelihood, in the layouts of the model and the emission:
 *     initial[i, c] = initial counts[i, c] / sum over i of them (ascending)
 *     transition row i of class c = its counts / their sum (ascending)
 *     categorical p[k, s] = counts[k, s] / sum over s; Poisson rate = sum w x / sum w;
 *     Gaussian means and (co)variances from the moments about the current means, the
 *     variances held at the floor; Bernoulli p[k, d] = sum w x_d / sum w over the steps
 *     where mark d is observed.
 * Zeros of the chain stay zero; a row or column without counts keeps its value (reported);
 * a state with occupancy below ORVANEL_EMPTY_OCCUPANCY (or NaN) is refused (ORVANEL_ERR_EMPTY_STATE)
 * unless the emission is fixed (nothing is written then but report->empty_state). A
 * row's sum leaves out the entries where the chain is zero. Fixed parts are copied.
 * Refused (ORVANEL_ERR_NULL, _ARGUMENT, _SIZE, _OVERLAP, with nothing written) as the
 * model, the emission and the statistics of orvanel_em_statistics are, for an unknown
 * flag, and for outputs (or the report and its arrays) that share memory with each other
 * or with the inputs. report may be null, and each of its arrays. */
ORVANEL_EXT_API int32_t orvanel_em_maximise(const orvanel_model *model, const orvanel_emission *emission,
                                            const orvanel_statistics *statistics, uint32_t fixed, double *initial,
                                            double *transition, double *parameters, orvanel_report *report);

#ifdef __cplusplus
}
#endif

#endif /* ORVANEL_EXT_H */
