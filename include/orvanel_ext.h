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

#define ORVANEL_EXT_VERSION_MAJOR 1
#define ORVANEL_EXT_VERSION_MINOR 0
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
  ORVANEL_ERR_OVERLAP = -4,   /* an output array shares memory with another array of its sequence or the model */
  ORVANEL_ERR_ARGUMENT = -5,  /* an unknown variant or flag, or a negative thread count */
  ORVANEL_ERR_NO_MEMORY = -6, /* the heap refused the call's working memory */
  ORVANEL_ERR_CANCELLED = -7  /* the caller's cancel flag was raised */
};

/* Where a refused call found its fault: the index of the sequence (-1 when the fault is
 * in the model, the options or the call itself) and the step inside it (-1 when it is
 * not one step's). Written on every return of a call that is given one; {-1, -1} on
 * success, on ORVANEL_ERR_NO_MEMORY and on ORVANEL_ERR_CANCELLED. */
typedef struct orvanel_error {
  int64_t sequence;
  int64_t step;
} orvanel_error;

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
} orvanel_model;

/* ------------------------------------------------------------------ sequences */

/* One sequence: its inputs, where its outputs go, and two results of its own. */
typedef struct orvanel_sequence {
  int64_t steps;               /* T >= 1 */
  const double *likelihoods;   /* T x K: the likelihood of step t's observation in state k at t + k*T */
  const int32_t *classes;      /* T classes in 1..M (annotated variants; classes[0] picks the initial column), else ignored */
  const int32_t *restarts;     /* T flags (restarting variant; restarts[T-1] is never read), else ignored */
  double *filtered;            /* T x K output: F */
  double *predicted;           /* T x K output: G (row 0 is +0.0 when T >= 2; untouched when T = 1), or null */
  double *smoothed;            /* T x K output: Tau, or null; null with predicted: filter only */
  /* Results, written by a successful call: */
  double log_likelihood;       /* sum over t of log(c_t), see below */
  int64_t first_zero_step;     /* the first t with c_t = 0 (either sign), or -1 */
} orvanel_sequence;

/* ------------------------------------------------------------------- options */

typedef struct orvanel_options {
  int64_t threads;            /* threads to run on, the caller's included (at most 1024, and one per
                                 group of sequences); 0: one per core */
  const volatile int *cancel; /* null, or a flag the call reads between blocks of steps: non-zero stops it */
  uint32_t flags;             /* none defined yet: must be 0 */
} orvanel_options;

/* --------------------------------------------------------------- the functions */

/* ORVANEL_EXT_VERSION_NUMBER of the library that runs. */
ORVANEL_EXT_API int32_t orvanel_version(void);

/* A short English sentence naming a status code; "unknown status code" for a value
 * that is none of the ORVANEL_* codes. The string is static. */
ORVANEL_EXT_API const char *orvanel_status_message(int32_t code);

/* Filters, and smooths where asked, `count` sequences of one model.
 *
 * For every sequence n: F, and where predicted and smoothed are given G and Tau, with
 * the bits that orvanel.h's Forward/Backward (homogeneous), Forward_Annot/Backward_Annot
 * (annotated) or Forward_Annot_restart0/Backward_Annot_restart0 (restarting) write for
 * that sequence alone. Its log-likelihood is
 *     log_likelihood = (...((+0.0 + log(c_0)) + log(c_1)) + ...) + log(c_{T-1}),
 * with c_0 = sum over i of (init(i)*E[0][i]) and c_t = sum over k of (P_t(k)*E[t][k])
 * the forward normalisers (each sum in ascending order from +0.0), log the C library's
 * natural logarithm of the platform: every host that reports a log-likelihood reports
 * this one. first_zero_step is the first t with c_t = 0, or -1: that step's row of F
 * divides by zero (NaN, or infinities where a numerator is not zero), as the drivers'
 * rows do. With K = 0 no array is written, c_t = +0.0 for every t,
 * the log-likelihood is -infinity and first_zero_step is 0.
 *
 * `model` and, when count > 0, `sequences` must not be null. `options` may be null
 * (every core, no cancel flag). `error` may be null.
 *
 * Refused, with nothing written but *error: a null model, sequences or array (an array
 * may be null only when it has no elements), K < 0, M < 1 for the annotated variants,
 * K*M beyond a 32-bit int (the drivers' limit), count < 0, a sequence with T < 1 or
 * arrays beyond the address space, one of predicted and smoothed given without the
 * other, a class outside 1..M in a step the drivers read (step 0 on: *error names the
 * step), a null restarts with T >= 2 in the restarting variant, an output array that
 * shares memory with another array of its sequence or with the model's arrays, an
 * unknown variant or flag, a negative thread count. The first faulty sequence in index
 * order is the one named. Outputs of different sequences must not share memory with
 * each other; that is not checked.
 *
 * ORVANEL_ERR_NO_MEMORY: the heap refused the working memory, taken before anything is
 * written; nothing is written. A thread that cannot be started leaves its share to the
 * others, with the same results. ORVANEL_ERR_CANCELLED: *cancel became non-zero; the
 * output arrays and results of any sequence may then be partly written.
 *
 * Memory: besides the outputs, O(threads * lanes * K * (K + B)) doubles for blocks of B
 * steps, whatever T is, and 8 bytes per sequence for the order of their lengths. */
ORVANEL_EXT_API int32_t orvanel_smooth_many(const orvanel_model *model, orvanel_sequence *sequences, int64_t count,
                                            const orvanel_options *options, orvanel_error *error);

#ifdef __cplusplus
}
#endif

#endif /* ORVANEL_EXT_H */
