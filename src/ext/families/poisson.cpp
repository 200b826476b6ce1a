// Poisson emissions: state k emits the count x with probability lambda_k^x e^-lambda_k / x!,
//     log p(x | k) = (x log(lambda_k) - lambda_k) - log(x!),
// with 0 log(0) = 0 (a count of 0: (0 - lambda_k) - 0); a missing (NaN) step +0.0.
// Statistics: K sums of tau over the observed steps, then K sums of tau*x.
#include <cmath>
#include <cstdint>
#include <vector>

#include "ext/families/kinds.hpp"
#include "ext/families/log_factorial.hpp"
#include "ext/families/state_lanes.hpp"
#include "ext/logarithm.hpp"

namespace orvanel::ext::families {
namespace {

class Poisson final : public Family {
 public:
  Poisson(std::int64_t K, const double* rates)
      : Family(K, 1),
        kernels_(family_kernels()),
        P_(padded(K, kernels_.width)),
        rates_(rates, rates + K),
        padded_rates_(P_, 0.0),
        log_rates_(P_, 0.0) {
    for (std::int64_t k = 0; k < K; ++k) {
      padded_rates_[k] = rates[k];
      log_rates_[k] = natural_log(rates[k]);
    }
  }

  std::int64_t parameter_count() const override { return states(); }
  std::int64_t statistic_count() const override { return 2 * states(); }
  // The statistics' running sums, then a tile of posteriors.
  std::int64_t scratch_count() const override { return 2 * P_ + tile_count(P_); }

  std::int64_t first_outside(const double* x, std::int64_t first, std::int64_t last) const override {
    for (std::int64_t t = first; t < last; ++t)
      if (!(is_missing(x[t]) || is_count(x[t]))) return t;
    return -1;
  }

  void log_densities(const double* x, std::int64_t first, std::int64_t last, double* rows, double*) const override {
    kernels_.count_rows(x + first, last - first, padded_rates_.data(), log_rates_.data(), rows, states(), P_);
  }

  // The observations within the support: a step that is no count is missing.
  void statistics(const double* x, const double* tau, std::int64_t T, std::int64_t first, std::int64_t last,
                  double* sums, double* scratch) const override {
    const std::int64_t K = states();
    double* const running = scratch;
    std::fill(running, running + 2 * P_, 0.0);
    over_tiles(tau, T, first, last, K, P_, running + 2 * P_,
               [&](std::int64_t t, std::int64_t steps, const double* tile) {
                 kernels_.mark_sums(x + t, steps, 1, tile, running, P_);
               });
    for (std::int64_t part = 0; part < 2; ++part)
      for (std::int64_t k = 0; k < K; ++k) sums[part * K + k] = running[part * P_ + k];
  }

  void maximise(const double* sums, double* rates, std::int32_t* floored, double*) const override {
    const std::int64_t K = states();
    for (std::int64_t k = 0; k < K; ++k) {
      rates[k] = sums[k] == 0.0 ? rates_[k] : sums[K + k] / sums[k];
      if (floored != nullptr) floored[k] = 0;
    }
  }

 private:
  const FamilyKernels& kernels_;
  std::int64_t P_;                                // the states padded to the kernels' width
  std::vector<double> rates_;                     // as given
  std::vector<double> padded_rates_, log_rates_;  // at k, zeros past K
};

}  // namespace

std::int32_t prepare_poisson(const orvanel_emission& emission, std::int64_t K, std::unique_ptr<Family>* family) {
  for (std::int64_t k = 0; k < K; ++k)
    if (!(std::isfinite(emission.parameters[k]) && emission.parameters[k] >= 0.0)) return ORVANEL_ERR_ARGUMENT;
  *family = std::make_unique<Poisson>(K, emission.parameters);
  return ORVANEL_OK;
}

}  // namespace orvanel::ext::families
