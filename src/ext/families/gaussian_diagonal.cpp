// Gaussian emissions with diagonal covariances: the D dimensions independent normals,
// a missing (NaN) dimension left out. With o the observed dimensions of x,
//     log p(x | k) = -0.5*((Q + L) + |o|*log(2 pi)),
//     Q = sum over d in o of ((x_d - mu_kd)*(x_d - mu_kd))/var_kd,   L = sum over d in o of log(var_kd),
// each sum from +0.0 in ascending d; a step with no dimension observed: +0.0.
// Statistics, each K x D (state k, dimension d at k*D + d) over the steps where d is
// observed, one after the other: sum tau, sum tau*(x - mu), sum tau*((x - mu)*(x - mu)),
// the moments about the current means.
#include <cmath>
#include <cstdint>
#include <vector>

#include "ext/families/kinds.hpp"
#include "ext/logarithm.hpp"

namespace orvanel::ext::families {
namespace {

class GaussianDiagonal final : public Family {
 public:
  GaussianDiagonal(std::int64_t K, std::int64_t D, const double* parameters, const double* floor)
      : Family(K, D),
        parameters_(parameters, parameters + 2 * K * D),
        floor_(floor != nullptr ? std::vector<double>(floor, floor + D) : std::vector<double>()),
        means_by_dimension_(K * D),
        variances_by_dimension_(K * D),
        log_variances_(K * D),
        log_variance_sums_(K, 0.0) {
    const double* variances = parameters + K * D;
    for (std::int64_t k = 0; k < K; ++k)
      for (std::int64_t d = 0; d < D; ++d) {
        means_by_dimension_[d * K + k] = parameters[k * D + d];
        variances_by_dimension_[d * K + k] = variances[k * D + d];
        log_variances_[k * D + d] = natural_log(variances[k * D + d]);
        log_variance_sums_[k] += log_variances_[k * D + d];
      }
  }

  std::int64_t parameter_count() const override { return 2 * states() * dimensions(); }
  std::int64_t statistic_count() const override { return 3 * states() * dimensions(); }

  std::int64_t first_outside(const double* x, std::int64_t first, std::int64_t last) const override {
    return first_infinite(x, dimensions(), first, last);
  }

  void log_densities(const double* observations, std::int64_t first, std::int64_t last,
                     double* rows) const override {
    const std::int64_t K = states(), D = dimensions();
    const double whole = static_cast<double>(D) * kLog2Pi;
    for (std::int64_t t = first; t < last; ++t, rows += K) {
      const double* x = observations + t * D;
      std::int64_t observed = 0;
      for (std::int64_t d = 0; d < D; ++d) observed += is_missing(x[d]) ? 0 : 1;
      if (observed == D) {
        // Every state at once, dimension by dimension: each state's sums still ascend in d.
        for (std::int64_t k = 0; k < K; ++k) rows[k] = 0.0;
        for (std::int64_t d = 0; d < D; ++d) {
          const double* mu = means_by_dimension_.data() + d * K;
          const double* var = variances_by_dimension_.data() + d * K;
          for (std::int64_t k = 0; k < K; ++k) rows[k] += ((x[d] - mu[k]) * (x[d] - mu[k])) / var[k];
        }
        for (std::int64_t k = 0; k < K; ++k) rows[k] = -0.5 * ((rows[k] + log_variance_sums_[k]) + whole);
      } else if (observed == 0) {
        for (std::int64_t k = 0; k < K; ++k) rows[k] = 0.0;
      } else {
        const double part = static_cast<double>(observed) * kLog2Pi;
        for (std::int64_t k = 0; k < K; ++k) {
          double q = 0.0, l = 0.0;
          for (std::int64_t d = 0; d < D; ++d) {
            if (is_missing(x[d])) continue;
            const double mu = means_by_dimension_[d * K + k];
            q += ((x[d] - mu) * (x[d] - mu)) / variances_by_dimension_[d * K + k];
            l += log_variances_[k * D + d];
          }
          rows[k] = -0.5 * ((q + l) + part);
        }
      }
    }
  }

  // Dimension d of every state summed together (at d*K + k), a step at a time: each sum
  // still takes its steps in ascending order.
  void statistics(const double* observations, const double* tau, std::int64_t T, std::int64_t first,
                  std::int64_t last, double* sums) const override {
    const std::int64_t K = states(), D = dimensions();
    std::vector<double> moments(3 * K * D, 0.0), step_tau(K);
    double* weights = moments.data();
    double* first_moments = weights + K * D;
    double* second_moments = first_moments + K * D;
    for (std::int64_t t = first; t < last; ++t) {
      const double* x = observations + t * D;
      for (std::int64_t k = 0; k < K; ++k) step_tau[k] = tau[t + k * T];
      for (std::int64_t d = 0; d < D; ++d) {
        if (is_missing(x[d])) continue;
        const double* mu = means_by_dimension_.data() + d * K;
        double* w = weights + d * K;
        double* m1 = first_moments + d * K;
        double* m2 = second_moments + d * K;
        for (std::int64_t k = 0; k < K; ++k) {
          const double dx = x[d] - mu[k];
          w[k] += step_tau[k];
          m1[k] += step_tau[k] * dx;
          m2[k] += step_tau[k] * (dx * dx);
        }
      }
    }
    for (std::int64_t part = 0; part < 3; ++part)
      for (std::int64_t k = 0; k < K; ++k)
        for (std::int64_t d = 0; d < D; ++d) sums[part * K * D + k * D + d] = moments[part * K * D + d * K + k];
  }

  // mean = mu + S1/S0 and var = S2/S0 - (S1/S0)^2, held at the floor; a dimension of a
  // state with no weight keeps its mean and variance.
  void maximise(const double* sums, double* parameters, std::int32_t* floored) const override {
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
  std::vector<double> parameters_;  // the means, then the variances, as given
  std::vector<double> floor_;       // D floors, or empty
  // Dimension d of every state together (at d*K + k), for the rows of fully observed steps.
  std::vector<double> means_by_dimension_, variances_by_dimension_;
  std::vector<double> log_variances_;      // at k*D + d
  std::vector<double> log_variance_sums_;  // over every dimension, ascending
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
