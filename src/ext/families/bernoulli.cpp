// Bernoulli products: D independent marks, mark d of state k is 1 with probability p[k*D + d];
// a missing (NaN) mark is left out:
//     log p(x | k) = sum over observed d of (x_d = 1 ? log(p_kd) : log(1 - p_kd)),
// from +0.0 in ascending d, 1 - p rounded before its logarithm. Statistics, each K x D (at
// k*D + d) over the steps where mark d is observed: sum tau, then sum tau*x.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ext/families/kinds.hpp"
#include "ext/families/state_lanes.hpp"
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
      : Family(K, D),
        kernels_(family_kernels()),
        P_(padded(K, kernels_.width)),
        p_(p, p + K * D),
        marks_((2 * D + 1) * P_, 0.0) {
    for (std::int64_t k = 0; k < K; ++k)
      for (std::int64_t d = 0; d < D; ++d) {
        marks_[2 * d * P_ + k] = natural_log(1.0 - p[k * D + d]);
        marks_[(2 * d + 1) * P_ + k] = natural_log(p[k * D + d]);
      }
    if (D <= kMostTabulatedMarks && (std::int64_t{1} << D) * K <= kMostTabulatedCells) {
      patterns_.assign((std::int64_t{1} << D) * P_, 0.0);
      for (std::int64_t pattern = 0; pattern < (std::int64_t{1} << D); ++pattern) {
        double* row = patterns_.data() + pattern * P_;
        for (std::int64_t d = 0; d < D; ++d) {
          const double* term = marks_.data() + (2 * d + (pattern >> d & 1)) * P_;
          for (std::int64_t k = 0; k < K; ++k) row[k] += term[k];
        }
      }
    }
  }

  std::int64_t parameter_count() const override { return states() * dimensions(); }
  std::int64_t statistic_count() const override { return 2 * states() * dimensions(); }
  // The statistics' running sums by mark, then a tile of posteriors.
  std::int64_t scratch_count() const override { return 2 * dimensions() * P_ + tile_count(P_); }

  std::int64_t first_outside(const double* x, std::int64_t first, std::int64_t last) const override {
    const std::int64_t D = dimensions();
    for (std::int64_t i = first * D; i < last * D; ++i)
      if (!(x[i] == 0.0 || x[i] == 1.0 || is_missing(x[i]))) return i / D;
    return -1;
  }

  void log_densities(const double* observations, std::int64_t first, std::int64_t last, double* rows,
                     double*) const override {
    const std::int64_t D = dimensions();
    kernels_.mark_rows(observations + first * D, last - first, D, marks_.data(),
                       patterns_.empty() ? nullptr : patterns_.data(), rows, states(), P_);
  }

  void statistics(const double* observations, const double* tau, std::int64_t T, std::int64_t first, std::int64_t last,
                  double* sums, double* scratch) const override {
    const std::int64_t K = states(), D = dimensions();
    double* const running = scratch;
    std::fill(running, running + 2 * D * P_, 0.0);
    over_tiles(tau, T, first, last, K, P_, running + 2 * D * P_,
               [&](std::int64_t t, std::int64_t steps, const double* tile) {
                 kernels_.mark_sums(observations + t * D, steps, D, tile, running, P_);
               });
    for (std::int64_t part = 0; part < 2; ++part)
      for (std::int64_t k = 0; k < K; ++k)
        for (std::int64_t d = 0; d < D; ++d) sums[part * K * D + k * D + d] = running[(part * D + d) * P_ + k];
  }

  void maximise(const double* sums, double* p, std::int32_t* floored, double*) const override {
    const std::int64_t K = states(), D = dimensions();
    for (std::int64_t i = 0; i < K * D; ++i) p[i] = sums[i] == 0.0 ? p_[i] : sums[K * D + i] / sums[i];
    if (floored != nullptr)
      for (std::int64_t k = 0; k < K; ++k) floored[k] = 0;
  }

 private:
  const FamilyKernels& kernels_;
  std::int64_t P_;  // the states padded to the kernels' width
  std::vector<double> p_;
  // log(1 - p) and log p of mark d, every state, at rows 2d and 2d + 1 (row r at r*P); row 2D zeros.
  std::vector<double> marks_;
  std::vector<double> patterns_;  // the row of pattern b (bit d: mark d is 1) at b*P, or empty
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
