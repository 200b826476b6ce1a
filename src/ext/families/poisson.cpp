// Poisson emissions: state k emits the count x with probability lambda_k^x e^-lambda_k / x!.
// Statistics: K sums of tau over the observed steps, then K sums of tau*x.
#include <cmath>
#include <cstdint>
#include <vector>

#include "ext/families/kinds.hpp"
#include "ext/families/log_factorial.hpp"
#include "ext/logarithm.hpp"

namespace orvanel::ext::families {
namespace {

class Poisson final : public Family {
 public:
  Poisson(std::int64_t K, const double* rates) : Family(K, 1), rates_(rates, rates + K), log_rates_(K) {
    for (std::int64_t k = 0; k < K; ++k) log_rates_[k] = natural_log(rates[k]);
  }

  std::int64_t parameter_count() const override { return states(); }
  std::int64_t statistic_count() const override { return 2 * states(); }

  std::int64_t first_outside(const double* x, std::int64_t first, std::int64_t last) const override {
    for (std::int64_t t = first; t < last; ++t)
      if (!(is_missing(x[t]) || is_count(x[t]))) return t;
    return -1;
  }

  // (x log(lambda) - lambda) - log(x!), with 0 log(0) = 0.
  void log_densities(const double* x, std::int64_t first, std::int64_t last, double* rows, double*) const override {
    const std::int64_t K = states();
    const double* rate = rates_.data();
    const double* log_rate = log_rates_.data();
    for (std::int64_t t = first; t < last; ++t, rows += K) {
      const double n = x[t];
      if (!is_count(n)) {
        for (std::int64_t k = 0; k < K; ++k) rows[k] = 0.0;
      } else if (n == 0.0) {
        for (std::int64_t k = 0; k < K; ++k) rows[k] = (0.0 - rate[k]) - 0.0;
      } else {
        const double log_n_factorial = log_factorial(n);
        for (std::int64_t k = 0; k < K; ++k) rows[k] = (n * log_rate[k] - rate[k]) - log_n_factorial;
      }
    }
  }

  void statistics(const double* x, const double* tau, std::int64_t T, std::int64_t first, std::int64_t last,
                  double* sums, double*) const override {
    const std::int64_t K = states();
    for (std::int64_t k = 0; k < K; ++k) {
      const double* weight = tau + k * T;
      double weights = 0.0, counts = 0.0;
      for (std::int64_t t = first; t < last; ++t)
        if (is_count(x[t])) {
          weights += weight[t];
          counts += weight[t] * x[t];
        }
      sums[k] = weights;
      sums[K + k] = counts;
    }
  }

  void maximise(const double* sums, double* rates, std::int32_t* floored, double*) const override {
    const std::int64_t K = states();
    for (std::int64_t k = 0; k < K; ++k) {
      rates[k] = sums[k] == 0.0 ? rates_[k] : sums[K + k] / sums[k];
      if (floored != nullptr) floored[k] = 0;
    }
  }

 private:
  std::vector<double> rates_, log_rates_;
};

}  // namespace

std::int32_t prepare_poisson(const orvanel_emission& emission, std::int64_t K, std::unique_ptr<Family>* family) {
  for (std::int64_t k = 0; k < K; ++k)
    if (!(std::isfinite(emission.parameters[k]) && emission.parameters[k] >= 0.0)) return ORVANEL_ERR_ARGUMENT;
  *family = std::make_unique<Poisson>(K, emission.parameters);
  return ORVANEL_OK;
}

}  // namespace orvanel::ext::families
