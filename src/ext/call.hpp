// A call of orvanel_smooth_many: its checks, then its run over the thread pool.
#pragma once

#include <cstdint>

#include "orvanel_ext.h"

namespace orvanel::ext {

// Why and where a call is refused; code ORVANEL_OK when it is not.
struct Fault {
  std::int32_t code = ORVANEL_OK;
  std::int64_t sequence = -1;
  std::int64_t step = -1;
};

// Everything the header lists as a refusal, in that order within each sequence, before
// anything is allocated or written.
Fault check_call(const orvanel_model* model, const orvanel_sequence* sequences, std::int64_t count,
                 const orvanel_options* options);

// Runs a checked call: ORVANEL_OK, ORVANEL_ERR_NO_MEMORY or ORVANEL_ERR_CANCELLED.
std::int32_t run_call(const orvanel_model& model, orvanel_sequence* sequences, std::int64_t count,
                      const orvanel_options* options);

}  // namespace orvanel::ext
