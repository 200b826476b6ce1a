// An emission family prepared for one call: its parameters checked and turned into what
// the densities need (logarithms, Cholesky factors), so that a block of steps costs only
// its arithmetic. The engine of orvanel_log_densities, orvanel_em_statistics and
// orvanel_em_maximise sees families through this interface alone.
#pragma once

#include <cstdint>
#include <memory>

#include "orvanel_ext.h"

namespace orvanel::ext::families {

class Family {
 public:
  virtual ~Family() = default;

  std::int64_t states() const { return K_; }
  std::int64_t dimensions() const { return D_; }
  virtual std::int64_t parameter_count() const = 0;
  virtual std::int64_t statistic_count() const = 0;

  // Step `first`'s observation is not in the family's support: that step, else -1.
  // Scans observations[first*D .. last*D).
  virtual std::int64_t first_outside(const double* observations, std::int64_t first, std::int64_t last) const = 0;

  // log p(x_t | k) for t in [first, last), row-major: rows[(t - first)*K + k].
  virtual void log_densities(const double* observations, std::int64_t first, std::int64_t last,
                             double* rows) const = 0;

  // The posterior-weighted statistics of steps [first, last), each summed from +0.0 in
  // ascending step order into sums[0 .. statistic_count()) (overwritten). tau is the
  // sequence's column-major T x K posteriors (tau[t + k*T]).
  virtual void statistics(const double* observations, const double* tau, std::int64_t T, std::int64_t first,
                          std::int64_t last, double* sums) const = 0;

  // The M-step of the emission from the statistics summed over every sequence, into
  // parameters (parameter_count() doubles, the layout of orvanel_emission); floored[k]
  // (may be null) set to 1 where state k was held at its variance floor, else 0. A state
  // (a Gaussian dimension, a Bernoulli mark) without weight keeps its parameters.
  virtual void maximise(const double* statistics, double* parameters, std::int32_t* floored) const = 0;

 protected:
  Family(std::int64_t K, std::int64_t D) : K_(K), D_(D) {}

 private:
  std::int64_t K_, D_;
};

// The sizes of a family's parameters and statistics for K states, or a status code.
std::int32_t sizes(const orvanel_emission& emission, std::int64_t K, std::int64_t* parameters,
                   std::int64_t* statistics);

// The family checked and prepared for K states; ORVANEL_OK, or a status code with
// *family left empty (ORVANEL_ERR_ARGUMENT for bad parameters, ORVANEL_ERR_NO_MEMORY).
std::int32_t prepare(const orvanel_emission& emission, std::int64_t K, std::unique_ptr<Family>* family);

}  // namespace orvanel::ext::families
