// One iteration of EM over many sequences: the E-step's sums (em_statistics.cpp) and the
// M-step's closed forms (em_maximise.cpp), each on a call that its check passed, the
// emission seen through its prepared family alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ext/families/family.hpp"
#include "orvanel_ext.h"

namespace orvanel::ext {

// The E-step's values in the order of orvanel_statistics (and of its exact words): the
// transitions (K x K*M), the initial counts (K x M), the occupancy (K), the family's S
// statistics, then the log-likelihood.
struct StatisticLayout {
  std::size_t K, M, S;
  std::size_t transitions() const { return 0; }
  std::size_t initial() const { return K * K * M; }
  std::size_t occupancy() const { return initial() + K * M; }
  std::size_t emission() const { return occupancy() + K; }
  std::size_t log_likelihood() const { return emission() + S; }
  std::size_t size() const { return log_likelihood() + 1; }
};

// orvanel_em_statistics: ORVANEL_OK, ORVANEL_ERR_NO_MEMORY, ORVANEL_ERR_CANCELLED, or
// ORVANEL_ERR_ARGUMENT for an observation outside the family's support, found before
// anything is written: *outside then names the first such sequence and step.
std::int32_t run_em_statistics(const orvanel_model& model, const families::Family& family, orvanel_observed* sequences,
                               std::int64_t count, const double* weights, const orvanel_options* options,
                               orvanel_statistics& statistics, orvanel_location* outside);

// orvanel_em_maximise: ORVANEL_OK or ORVANEL_ERR_EMPTY_STATE (nothing written then but
// report->empty_state).
std::int32_t run_em_maximise(const orvanel_model& model, const orvanel_emission& emission,
                             const families::Family& family, const orvanel_statistics& statistics, std::uint32_t fixed,
                             double* initial, double* transition, double* parameters, orvanel_report* report);

}  // namespace orvanel::ext
