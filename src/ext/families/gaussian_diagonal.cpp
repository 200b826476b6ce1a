// Gaussian emissions with diagonal covariances: the D dimensions independent normals,
// a missing (NaN) dimension left out. With o the observed dimensions of x,
//     log p(x | k) = -0.5*((Q + L) + |o|*log(2 pi)),
//     Q = sum over d in o of ((x_d - mu_kd)*(x_d - mu_kd))/var_kd,   L = sum over d in o of log(var_kd),
// each sum from +0.0 in ascending d; a step with no dimension observed: +0.0.
// Statistics, each K x D (state k, dimension d at k*D + d) over the steps where d is
// observed, one after the other: sum tau, sum tau*(x - mu), sum tau*((x - mu)*(x - mu)),
// the moments about the current means.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ext/families/kinds.hpp"
#include "ext/families/state_lanes.hpp"
#include "ext/logarithm.hpp"

namespace orvanel::ext::families {
namespace {

class GaussianDiagonal final : public Family {
 public:
  GaussianDiagonal(std::int64_t K, std::int64_t D, const double* parameters, const double* floor)
      : Family(K, D),
        kernels_(family_kernels()),
        P_(padded(K, kernels_.width)),
        parameters_(parameters, parameters + 2 * K * D),
        floor_(floor != nullptr ? std::vector<double>(floor, floor + D) : std::vector<double>()),
        means_by_dimension_(D * P_, 0.0),
        variances_by_dimension_(D * P_, 1.0),
        log_variances_by_dimension_(D * P_, 0.0),
        log_variance_sums_(P_, 0.0) {
    const double* variances = parameters + K * D;
    for (std::int64_t k = 0; k < K; ++k)
      for (std::int64_t d = 0; d < D; ++d) {
        means_by_dimension_[d * P_ + k] = parameters[k * D + d];
        variances_by_dimension_[d * P_ + k] = variances[k * D + d];
        log_variances_by_dimension_[d * P_ + k] = natural_log(variances[k * D + d]);
        log_variance_sums_[k] += log_variances_by_dimension_[d * P_ + k];
      }
  }

  std::int64_t parameter_count() const override { return 2 * states() * dimensions(); }
  std::int64_t statistic_count() const override { return 3 * states() * dimensions(); }
  // The statistics' running sums by dimension, then a tile of posteriors.
  std::int64_t scratch_count() const override { return 3 * dimensions() * P_ + tile_count(P_); }

  std::int64_t first_outside(const double* x, std::int64_t first, std::int64_t last) const override {
    return first_infinite(x, dimensions(), first, last);
  }

  void log_densities(const double* observations, std::int64_t first, std::int64_t last, double* rows,
                     double*) const override {
    const std::int64_t D = dimensions();
    kernels_.diagonal_rows(observations + first * D, last - first, D, means_by_dimension_.data(),
                           variances_by_dimension_.data(), log_variances_by_dimension_.data(),
                           log_variance_sums_.data(), rows, states(), P_);
  }

  void statistics(const double* observations, const double* tau, std::int64_t T, std::int64_t first, std::int64_t last,
                  double* sums, double* scratch) const override {
    const std::int64_t K = states(), D = dimensions();
    double* const moments = scratch;
    std::fill(moments, moments + 3 * D * P_, 0.0);
    over_tiles(tau, T, first, last, K, P_, moments + 3 * D * P_,
               [&](std::int64_t t, std::int64_t steps, const double* tile) {
                 kernels_.diagonal_sums(observations + t * D, steps, D, tile, means_by_dimension_.data(), moments, P_);
               });
    for (std::int64_t part = 0; part < 3; ++part)
      for (std::int64_t k = 0; k < K; ++k)
        for (std::int64_t d = 0; d < D; ++d) sums[part * K * D + k * D + d] = moments[(part * D + d) * P_ + k];
  }

  // mean = mu + S1/S0 and var = S2/S0 - (S1/S0)^2, held at the floor; a dimension of a
  // state with no weight keeps its mean and variance.
  void maximise(const double* sums, double* parameters, std::int32_t* floored, double*) const override {
    const std::int64_t K = states(), D = dimensions();
    const double* weights = sums;
    const double* first_moments = sums + K * D;
    const double* second_moments = sums + 2 * K * D;
    for (std::int64_t k = 0; k < K; ++k) {
      bool held = false;
      for (std::int64_t d = 0; d < D; ++d) {
        const std::int64_t i = k * D + d;
        if (weights[i] == 0.0) {
          parameters[i] = parameters_[i];
          parameters[K * D + i] = parameters_[K * D + i];
          continue;
        }
        const double delta = first_moments[i] / weights[i];
        double variance = second_moments[i] / weights[i] - delta * delta;
        if (!floor_.empty() && variance < floor_[d]) {
          variance = floor_[d];
          held = true;
        }
        parameters[i] = parameters_[i] + delta;
        parameters[K * D + i] = variance;
      }
      if (floored != nullptr) floored[k] = held ? 1 : 0;
    }
  }

 private:
  const FamilyKernels& kernels_;
  std::int64_t P_;                  // the states padded to the kernels' width
  std::vector<double> parameters_;  // the means, then the variances, as given
  std::vector<double> floor_;       // D floors, or empty
  // Dimension d of every state together (at d*P + k), and the logarithms of the variances
  // summed over every dimension (at k).
  std::vector<double> means_by_dimension_, variances_by_dimension_, log_variances_by_dimension_;
  std::vector<double> log_variance_sums_;
};

}  // namespace

std::int32_t prepare_gaussian_diagonal(const orvanel_emission& emission, std::int64_t K,
                                       std::unique_ptr<Family>* family) {
  const std::int64_t D = emission.dimensions;
  const double* means = emission.parameters;
  const double* variances = means + K * D;
  for (std::int64_t i = 0; i < K * D; ++i)
    if (!std::isfinite(means[i]) || !(std::isfinite(variances[i]) && variances[i] > 0.0)) return ORVANEL_ERR_ARGUMENT;
  if (!floor_valid(emission.variance_floor, D)) return ORVANEL_ERR_ARGUMENT;
  *family = std::make_unique<GaussianDiagonal>(K, D, emission.parameters, emission.variance_floor);
  return ORVANEL_OK;
}

}  // namespace orvanel::ext::families
