// Bernoulli products: D independent marks, mark d of state k is 1 with probability p[k*D + d];
// a missing (NaN) mark is left out:
//     log p(x | k) = sum over observed d of (x_d = 1 ? log(p_kd) : log(1 - p_kd)),
// from +0.0 in ascending d, 1 - p rounded before its logarithm. Statistics, each K x D (at
// k*D + d) over the steps where mark d is observed: sum tau, then sum tau*x.
#include <cmath>
#include <cstdint>
#include <vector>

#include "ext/families/kinds.hpp"
#include "ext/logarithm.hpp"

namespace orvanel::ext::families {
namespace {

// Up to this many marks, and as long as the table stays within kMostTabulatedCells
// doubles (a megabyte), every state's row of each fully observed pattern of marks is
// computed once (2^D rows, summed as the steps would sum them) and looked up.
constexpr std::int64_t kMostTabulatedMarks = 10, kMostTabulatedCells = std::int64_t{1} << 17;

class Bernoulli final : public Family {
 public:
  Bernoulli(std::int64_t K, std::int64_t D, const double* p)
      : Family(K, D), p_(p, p + K * D), log_one_(K * D), log_zero_(K * D) {
    for (std::int64_t k = 0; k < K; ++k)
      for (std::int64_t d = 0; d < D; ++d) {
        log_one_[d * K + k] = natural_log(p[k * D + d]);
        log_zero_[d * K + k] = natural_log(1.0 - p[k * D + d]);
      }
    if (D <= kMostTabulatedMarks && (std::int64_t{1} << D) * K <= kMostTabulatedCells) {
      patterns_.assign((std::int64_t{1} << D) * K, 0.0);
      for (std::int64_t pattern = 0; pattern < (std::int64_t{1} << D); ++pattern) {
        double* row = patterns_.data() + pattern * K;
        for (std::int64_t d = 0; d < D; ++d) {
          const double* term = (pattern >> d & 1) != 0 ? log_one_.data() + d * K : log_zero_.data() + d * K;
          for (std::int64_t k = 0; k < K; ++k) row[k] += term[k];
        }
      }
    }
  }

  std::int64_t parameter_count() const override { return states() * dimensions(); }
  std::int64_t statistic_count() const override { return 2 * states() * dimensions(); }

  std::int64_t first_outside(const double* x, std::int64_t first, std::int64_t last) const override {
    const std::int64_t D = dimensions();
    for (std::int64_t i = first * D; i < last * D; ++i)
      if (!(x[i] == 0.0 || x[i] == 1.0 || is_missing(x[i]))) return i / D;
    return -1;
  }

  void log_densities(const double* observations, std::int64_t first, std::int64_t last,
                     double* rows) const override {
    const std::int64_t K = states(), D = dimensions();
    for (std::int64_t t = first; t < last; ++t, rows += K) {
      const double* x = observations + t * D;
      std::int64_t pattern = 0;
      bool complete = true;
      for (std::int64_t d = 0; d < D; ++d) {
        complete = complete && !is_missing(x[d]);
        if (d < kMostTabulatedMarks) pattern |= static_cast<std::int64_t>(x[d] == 1.0) << d;
      }
      if (complete && !patterns_.empty()) {
        const double* row = patterns_.data() + pattern * K;
        for (std::int64_t k = 0; k < K; ++k) rows[k] = row[k];
        continue;
      }
      for (std::int64_t k = 0; k < K; ++k) rows[k] = 0.0;
      for (std::int64_t d = 0; d < D; ++d) {
        if (is_missing(x[d])) continue;
        const double* term = x[d] == 1.0 ? log_one_.data() + d * K : log_zero_.data() + d * K;
        for (std::int64_t k = 0; k < K; ++k) rows[k] += term[k];
      }
    }
  }

  // Mark d of every state summed together (at d*K + k), a step at a time: each sum still
  // takes its steps in ascending order.
  void statistics(const double* observations, const double* tau, std::int64_t T, std::int64_t first,
                  std::int64_t last, double* sums) const override {
    const std::int64_t K = states(), D = dimensions();
    std::vector<double> weights(K * D, 0.0), ones(K * D, 0.0), step_tau(K);
    for (std::int64_t t = first; t < last; ++t) {
      const double* x = observations + t * D;
      for (std::int64_t k = 0; k < K; ++k) step_tau[k] = tau[t + k * T];
      for (std::int64_t d = 0; d < D; ++d) {
        if (is_missing(x[d])) continue;
        double* w = weights.data() + d * K;
        double* o = ones.data() + d * K;
        for (std::int64_t k = 0; k < K; ++k) {
          w[k] += step_tau[k];
          o[k] += step_tau[k] * x[d];
        }
      }
    }
    for (std::int64_t k = 0; k < K; ++k)
      for (std::int64_t d = 0; d < D; ++d) {
        sums[k * D + d] = weights[d * K + k];
        sums[K * D + k * D + d] = ones[d * K + k];
      }
  }

  void maximise(const double* sums, double* p, std::int32_t* floored) const override {
    const std::int64_t K = states(), D = dimensions();
    for (std::int64_t i = 0; i < K * D; ++i) p[i] = sums[i] == 0.0 ? p_[i] : sums[K * D + i] / sums[i];
    if (floored != nullptr)
      for (std::int64_t k = 0; k < K; ++k) floored[k] = 0;
  }

 private:
  std::vector<double> p_;
  std::vector<double> log_one_, log_zero_;  // log p and log(1 - p), mark d of every state at d*K + k
  std::vector<double> patterns_;            // the row of pattern b (bit d: mark d is 1) at b*K, or empty
};

}  // namespace

std::int32_t prepare_bernoulli(const orvanel_emission& emission, std::int64_t K, std::unique_ptr<Family>* family) {
  const std::int64_t D = emission.dimensions;
  for (std::int64_t i = 0; i < K * D; ++i)
    if (!(emission.parameters[i] >= 0.0 && emission.parameters[i] <= 1.0)) return ORVANEL_ERR_ARGUMENT;
  *family = std::make_unique<Bernoulli>(K, D, emission.parameters);
  return ORVANEL_OK;
}

}  // namespace orvanel::ext::families
