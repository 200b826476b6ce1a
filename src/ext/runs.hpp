// The runs of the library's functions, each on a call that its check passed:
// ORVANEL_OK, ORVANEL_ERR_NO_MEMORY or ORVANEL_ERR_CANCELLED.
#pragma once

#include <cstdint>

#include "orvanel_ext.h"

namespace orvanel::ext {

// orvanel_smooth_many over the pool (run.cpp), a lone sequence of ordinary likelihoods
// through the drivers (alone.cpp).
std::int32_t run_smooth(const orvanel_model& model, orvanel_sequence* sequences, std::int64_t count,
                        const orvanel_options* options);

}  // namespace orvanel::ext
