/*
 * orvanel_ext's functions with every argument by address, for hosts that pass only flat
 * arrays of ints and doubles (R's .C). Each is a thin wrapper of the function of
 * orvanel_ext.h of the same name without the R_: it builds the model, the sequences and
 * the options from the flat arrays, calls it once, and reports its status.
 *
 * The model: variant (ORVANEL_HOMOGENEOUS, ORVANEL_ANNOTATED, ORVANEL_RESTARTING), K
 * states, M classes, the initial weights (K, or K x M) and the transition weights (K x K,
 * or K x K*M in block layout), as in orvanel_model. The sequences: count of them, of
 * steps[n] steps each, laid end to end in sequence order: sequence n's T_n x K matrices
 * (likelihoods, filtered, predicted, smoothed) at element K*(T_0 + ... + T_{n-1}) of
 * their arrays, its classes, restarts, path and flag vectors at element
 * T_0 + ... + T_{n-1}. Classes are read by the annotated variants, restarts by the
 * restarting one; either may be any pointer otherwise. threads as orvanel_options.threads;
 * log_likelihoods non-zero: the likelihoods hold their natural logarithms
 * (ORVANEL_LOG_LIKELIHOODS). No cancel flag.
 *
 * status[0] receives the status code, status[1] and status[2] the sequence and step of
 * orvanel_error (-1 when none); ORVANEL_ERR_NO_MEMORY also when the wrapper's own array
 * of count sequences cannot be allocated. Nothing else is written on refusal.
 */
#ifndef ORVANEL_EXT_FLAT_H
#define ORVANEL_EXT_FLAT_H

#include "orvanel_ext.h"

#ifdef __cplusplus
extern "C" {
#endif

/* orvanel_smooth_many: F into filtered and, when *smooth is non-zero, G and Tau into
 * predicted and smoothed (else these are not written); per sequence its log_likelihood
 * and first_zero_step (-1: none). */
ORVANEL_EXT_API void orvanel_R_smooth_many(const int *variant, const int *states, const int *classes_count,
                                           const double *initial, const double *transition, const int *count,
                                           const int *steps, const double *likelihoods, const int *classes,
                                           const int *restarts, const int *smooth, const int *threads,
                                           const int *log_likelihoods, double *filtered, double *predicted,
                                           double *smoothed, double *log_likelihood, int *first_zero_step,
                                           int *status);

/* orvanel_viterbi: each sequence's 0-based path into paths, its log_weight and first_zero_step. */
ORVANEL_EXT_API void orvanel_R_viterbi(const int *variant, const int *states, const int *classes_count,
                                       const double *initial, const double *transition, const int *count,
                                       const int *steps, const double *likelihoods, const int *classes,
                                       const int *restarts, const int *threads, const int *log_likelihoods,
                                       int *paths, double *log_weight, int *first_zero_step, int *status);

/* orvanel_expected_counts from each sequence's F, G, Tau and log_likelihood (as
 * orvanel_R_smooth_many returns them): the summed counts in the model's layouts (K x K*M,
 * K x M, K) and the summed log-likelihood. */
ORVANEL_EXT_API void orvanel_R_expected_counts(const int *variant, const int *states, const int *classes_count,
                                               const double *initial, const double *transition, const int *count,
                                               const int *steps, const int *classes, const int *restarts,
                                               const double *filtered, const double *predicted,
                                               const double *smoothed, const double *log_likelihood,
                                               const int *threads, double *transitions, double *initial_counts,
                                               double *occupancy, double *total_log_likelihood, int *status);

/* orvanel_sample_paths from each sequence's F: *samples paths of sequence n, sample s at
 * element samples*(T_0 + ... + T_{n-1}) + s*T_n of paths. The seed is a whole double in
 * [0, 2^64), converted to the 64-bit seed of orvanel_sample_paths (ORVANEL_ERR_ARGUMENT
 * otherwise). */
ORVANEL_EXT_API void orvanel_R_sample_paths(const int *variant, const int *states, const int *classes_count,
                                            const double *initial, const double *transition, const int *count,
                                            const int *steps, const int *classes, const int *restarts,
                                            const double *filtered, const int *samples, const double *seed,
                                            const int *threads, int *paths, int *status);

#ifdef __cplusplus
}
#endif

#endif /* ORVANEL_EXT_FLAT_H */
