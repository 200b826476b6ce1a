// The runs of the library's functions, each on a call that its check passed:
// ORVANEL_OK, ORVANEL_ERR_NO_MEMORY or ORVANEL_ERR_CANCELLED.
#pragma once

#include <cstdint>

#include "ext/families/family.hpp"
#include "orvanel_ext.h"

namespace orvanel::ext {

// orvanel_smooth_many: a lone sequence of ordinary likelihoods through the drivers
// (alone.cpp), else over the pool (smooth.cpp).
std::int32_t run_smooth(const orvanel_model& model, orvanel_sequence* sequences, std::int64_t count,
                        const orvanel_options* options);
// orvanel_viterbi (most_likely.cpp).
std::int32_t run_viterbi(const orvanel_model& model, const orvanel_sequence* sequences, orvanel_path* paths,
                         std::int64_t count, const orvanel_options* options);
// orvanel_expected_counts (counts.cpp).
std::int32_t run_counts(const orvanel_model& model, const orvanel_sequence* sequences, std::int64_t count,
                        const orvanel_options* options, orvanel_counts& counts);
// orvanel_sample_paths (samples.cpp).
std::int32_t run_samples(const orvanel_model& model, const orvanel_sequence* sequences, std::int64_t count,
                         std::int64_t samples, std::uint64_t seed, std::int32_t* const* paths,
                         const orvanel_options* options);

// orvanel_log_densities, with its family prepared (families/log_densities.cpp).
std::int32_t run_log_densities(const families::Family& family, const double* observations, std::int64_t steps,
                               double* log_densities, const orvanel_options* options);

}  // namespace orvanel::ext
