// Gaussian emissions with full covariances. With L the lower Cholesky factor of the
// covariance of the observed dimensions o (the marginal of a partly missing vector) and
// z = L^-1 (x_o - mu_o) by forward substitution (z_i = (r_i - sum_{j<i} L_ij z_j) / L_ii),
//     log p(x | k) = -0.5*((Q + 2*(sum_i log L_ii)) + |o|*log(2 pi)),   Q = sum_i z_i*z_i,
// every sum from +0.0 in ascending index; a step with no dimension observed: +0.0; a
// NaN, which only an overflow of finite inputs makes (0*infinity, infinity - infinity in
// the substitution), -infinity: the density of a vector that far out is 0. Steps
// in a row with the same missing dimensions share one factor per state; the factors of
// fully observed vectors are made once.
//
// Statistics per state, over the steps with any dimension observed, the missing
// dimensions m filled by their conditional mean given the observed ones,
//     xhat_m - mu_m = Sigma_mo Sigma_oo^-1 (x_o - mu_o) = sum over o of V_oa z_o,   V = L^-1 Sigma_om,
// and C their conditional covariance Sigma_mm - V^T V (zero outside the m x m block):
// K sums of tau, then K x D sums of tau*(xhat - mu) (at k*D + i), then K x D x D sums of
// tau*((xhat_i - mu_i)*(xhat_j - mu_j) + C_ij) (at (k*D + i)*D + j): the moments about
// the current means of exact EM for missing data.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ext/families/kinds.hpp"
#include "ext/families/state_lanes.hpp"
#include "ext/logarithm.hpp"

namespace orvanel::ext::families {
namespace {

// The lower Cholesky factor l (row-major n x n, zero above the diagonal) of the symmetric
// n x n matrix a; false where a pivot is not positive and finite.
bool cholesky(const double* a, std::int64_t n, double* l) {
  bool definite = true;
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::int64_t m = 0; m < j; ++m) s += l[i * n + m] * l[j * n + m];
      if (j < i) {
        l[i * n + j] = (a[i * n + j] - s) / l[j * n + j];
      } else {
        const double pivot = a[i * n + i] - s;
        definite = definite && pivot > 0.0 && std::isfinite(pivot);
        l[i * n + i] = std::sqrt(pivot);
      }
    }
    for (std::int64_t j = i + 1; j < n; ++j) l[i * n + j] = 0.0;
  }
  return definite;
}

// z = l^-1 r for the n x n lower factor l.
void forward(const double* l, std::int64_t n, const double* r, double* z) {
  for (std::int64_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::int64_t j = 0; j < i; ++j) s += l[i * n + j] * z[j];
    z[i] = (r[i] - s) / l[i * n + i];
  }
}

// 2*(sum_i log l_ii), the log-determinant of l l^T.
double log_determinant(const double* l, std::int64_t n) {
  double s = 0.0;
  for (std::int64_t i = 0; i < n; ++i) s += natural_log(l[i * n + i]);
  return 2.0 * s;
}

double squared_norm(const double* z, std::int64_t n) {
  double s = 0.0;
  for (std::int64_t i = 0; i < n; ++i) s += z[i] * z[i];
  return s;
}

// The eigenvalues and eigenvectors of the symmetric n x n matrix a (overwritten): cyclic
// Jacobi rotations over the upper triangle, row by row, until no off-diagonal entry is
// left that still changes its diagonal entries. values[i] goes with column i of vectors
// (row-major n x n): a = vectors diag(values) vectors^T. Operations and order fixed, so
// the same bits everywhere.
void eigen_symmetric(double* a, std::int64_t n, double* values, double* vectors) {
  for (std::int64_t i = 0; i < n * n; ++i) vectors[i] = 0.0;
  for (std::int64_t i = 0; i < n; ++i) vectors[i * n + i] = 1.0;
  constexpr int kMostSweeps = 64;
  for (int sweep = 0; sweep < kMostSweeps; ++sweep) {
    bool rotated = false;
    for (std::int64_t p = 0; p < n; ++p)
      for (std::int64_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q], app = a[p * n + p], aqq = a[q * n + q];
        if (std::fabs(app) + 100.0 * std::fabs(apq) == std::fabs(app) &&
            std::fabs(aqq) + 100.0 * std::fabs(apq) == std::fabs(aqq)) {
          a[p * n + q] = a[q * n + p] = 0.0;
          continue;
        }
        rotated = true;
        // tan of the angle that zeroes a_pq: the smaller root of t^2 + 2 theta t - 1 = 0.
        const double theta = (aqq - app) / (2.0 * apq);
        const double t = std::fabs(theta) > 1e150 ? 0.5 / theta
                                                   : (theta >= 0.0 ? 1.0 : -1.0) /
                                                         (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (std::int64_t r = 0; r < n; ++r) {
          const double arp = a[r * n + p], arq = a[r * n + q];
          a[r * n + p] = c * arp - s * arq;
          a[r * n + q] = s * arp + c * arq;
        }
        for (std::int64_t r = 0; r < n; ++r) {
          const double apr = a[p * n + r], aqr = a[q * n + r];
          a[p * n + r] = c * apr - s * aqr;
          a[q * n + r] = s * apr + c * aqr;
        }
        a[p * n + q] = a[q * n + p] = 0.0;
        for (std::int64_t r = 0; r < n; ++r) {
          const double vrp = vectors[r * n + p], vrq = vectors[r * n + q];
          vectors[r * n + p] = c * vrp - s * vrq;
          vectors[r * n + q] = s * vrp + c * vrq;
        }
      }
    if (!rotated) break;
  }
  for (std::int64_t i = 0; i < n; ++i) values[i] = a[i * n + i];
}

bool same_missing(const double* x, const double* y, std::int64_t D) {
  for (std::int64_t d = 0; d < D; ++d)
    if (is_missing(x[d]) != is_missing(y[d])) return false;
  return true;
}

// The end of the run of steps from `t` with the missing dimensions of step t, before `last`.
std::int64_t run_end(const double* observations, std::int64_t D, std::int64_t t, std::int64_t last) {
  std::int64_t u = t + 1;
  while (u < last && same_missing(observations + t * D, observations + u * D, D)) ++u;
  return u;
}

class GaussianFull final : public Family {
 public:
  GaussianFull(std::int64_t K, std::int64_t D, const double* parameters, const double* floor,
               std::vector<double> factors)
      : Family(K, D),
        parameters_(parameters, parameters + K * D + K * D * D),
        floor_(floor != nullptr ? std::vector<double>(floor, floor + D) : std::vector<double>()),
        factors_(std::move(factors)),
        kernels_(family_kernels()),
        P_(padded(K, kernels_.width)),
        log_determinants_(P_, 0.0),
        means_by_dimension_(D * P_, 0.0),
        factors_by_entry_(D * D * P_, 1.0) {
    for (std::int64_t k = 0; k < K; ++k) {
      log_determinants_[k] = log_determinant(factors_.data() + k * D * D, D);
      for (std::int64_t i = 0; i < D; ++i) means_by_dimension_[i * P_ + k] = parameters[k * D + i];
      for (std::int64_t i = 0; i < D * D; ++i) factors_by_entry_[i * P_ + k] = factors_[k * D * D + i];
    }
  }

  std::int64_t parameter_count() const override { return states() * dimensions() * (1 + dimensions()); }
  std::int64_t statistic_count() const override { return states() * (1 + dimensions() * (1 + dimensions())); }
  // A missing pattern's arrays (Scratch), then the rows' z (D x P) or a step's deviation
  // (D), then the statistics' running sums ((1 + D + D^2) x P) and a tile of posteriors;
  // the M-step's arrays (2 D^2 + 3 D) fit within the first.
  std::int64_t scratch_count() const override {
    const std::int64_t D = dimensions();
    return Scratch::count(D) + D * std::max<std::int64_t>(P_, 1) + (1 + D + D * D) * P_ + tile_count(P_);
  }

  std::int64_t first_outside(const double* x, std::int64_t first, std::int64_t last) const override {
    return first_infinite(x, dimensions(), first, last);
  }

  void log_densities(const double* observations, std::int64_t first, std::int64_t last, double* rows,
                     double* scratch) const override {
    const std::int64_t K = states(), D = dimensions();
    Scratch w(D, scratch);
    double* const z = scratch + Scratch::count(D);
    for (std::int64_t t = first; t < last;) {
      const std::int64_t u = run_end(observations, D, t, last);
      const std::int64_t n = w.observed(observations + t * D);
      if (n == D) {
        kernels_.full_rows(observations + t * D, u - t, D, means_by_dimension_.data(), factors_by_entry_.data(),
                           log_determinants_.data(), z, rows + (t - first) * K, K, P_);
      } else if (n == 0) {
        std::fill(rows + (t - first) * K, rows + (u - first) * K, 0.0);
      } else {
        const double constant = static_cast<double>(n) * kLog2Pi;
        for (std::int64_t k = 0; k < K; ++k) {
          const double* mu = mean(k);
          w.marginal(covariance(k));
          const double log_det = log_determinant(w.l, n);
          for (std::int64_t s = t; s < u; ++s) {
            const double* x = observations + s * D;
            for (std::int64_t i = 0; i < n; ++i) w.r[i] = x[w.index[i]] - mu[w.index[i]];
            forward(w.l, n, w.r, w.z);
            rows[(s - first) * K + k] = overflowed(-0.5 * ((squared_norm(w.z, n) + log_det) + constant));
          }
        }
      }
      t = u;
    }
  }

  // Every state's sums together in rows of P (a state's weights, then its first moments,
  // then its second), a tile of steps at a time: the runs of fully observed steps through
  // the kernels, the others state by state.
  void statistics(const double* observations, const double* tau, std::int64_t T, std::int64_t first,
                  std::int64_t last, double* sums, double* scratch) const override {
    const std::int64_t K = states(), D = dimensions(), E = 1 + D + D * D;
    Scratch w(D, scratch);
    double* const dx = scratch + Scratch::count(D);
    double* const running = dx + D * std::max<std::int64_t>(P_, 1);
    std::fill(running, running + E * P_, 0.0);
    const auto sum_tile = [&](std::int64_t step, std::int64_t steps, const double* tile) {
      for (std::int64_t t = step; t < step + steps;) {
        const std::int64_t u = run_end(observations, D, t, step + steps);
        const std::int64_t n = w.observed(observations + t * D);
        if (n == D) {
          kernels_.full_sums(observations + t * D, u - t, D, tile + (t - step) * P_, means_by_dimension_.data(),
                             running, P_);
        } else if (n > 0) {
          for (std::int64_t k = 0; k < K; ++k) {
            const double* mu = mean(k);
            w.conditional(covariance(k));
            for (std::int64_t s = t; s < u; ++s) {
              const double* x = observations + s * D;
              const double weight = tile[(s - step) * P_ + k];
              for (std::int64_t i = 0; i < n; ++i) w.r[i] = x[w.index[i]] - mu[w.index[i]];
              forward(w.l, n, w.r, w.z);
              for (std::int64_t i = 0; i < n; ++i) dx[w.index[i]] = w.r[i];
              for (std::int64_t a = 0; a < D - n; ++a) {
                double fill = 0.0;
                for (std::int64_t o = 0; o < n; ++o) fill += w.v[o * D + a] * w.z[o];
                dx[w.index[n + a]] = fill;
              }
              running[k] += weight;
              for (std::int64_t i = 0; i < D; ++i) running[(1 + i) * P_ + k] += weight * dx[i];
              for (std::int64_t i = 0; i < D; ++i)
                for (std::int64_t j = 0; j < D; ++j)
                  running[(1 + D + i * D + j) * P_ + k] += weight * (dx[i] * dx[j] + w.c[i * D + j]);
            }
          }
        }
        t = u;
      }
    };
    over_tiles(tau, T, first, last, K, P_, running + E * P_, sum_tile);
    for (std::int64_t k = 0; k < K; ++k) {
      sums[k] = running[k];
      for (std::int64_t i = 0; i < D; ++i) sums[K + k * D + i] = running[(1 + i) * P_ + k];
      for (std::int64_t i = 0; i < D * D; ++i) sums[K + K * D + k * D * D + i] = running[(1 + D + i) * P_ + k];
    }
  }

  // mean = mu + S1/S0, covariance = S2/S0 - delta delta^T (delta = S1/S0); with a floor f,
  // the covariance's eigenvalues in the floor's whitened coordinates (entry ij divided by
  // sqrt(f_i)*sqrt(f_j)) are clipped at 1 where any is below. A state with no weight keeps
  // its mean and covariance.
  void maximise(const double* sums, double* parameters, std::int32_t* floored, double* scratch) const override {
    const std::int64_t K = states(), D = dimensions();
    double* const delta = scratch;
    double* const whitened = delta + D;
    double* const values = whitened + D * D;
    double* const vectors = values + D;
    double* const scale = vectors + D * D;
    for (std::int64_t d = 0; d < static_cast<std::int64_t>(floor_.size()); ++d) scale[d] = std::sqrt(floor_[d]);
    for (std::int64_t k = 0; k < K; ++k) {
      double* mu = parameters + k * D;
      double* sigma = parameters + K * D + k * D * D;
      const double weights = sums[k];
      const double* m1 = sums + K + k * D;
      const double* m2 = sums + K + K * D + k * D * D;
      if (floored != nullptr) floored[k] = 0;
      if (weights == 0.0) {
        std::copy(mean(k), mean(k) + D, mu);
        std::copy(covariance(k), covariance(k) + D * D, sigma);
        continue;
      }
      for (std::int64_t i = 0; i < D; ++i) {
        delta[i] = m1[i] / weights;
        mu[i] = mean(k)[i] + delta[i];
      }
      for (std::int64_t i = 0; i < D; ++i)
        for (std::int64_t j = 0; j < D; ++j) sigma[i * D + j] = m2[i * D + j] / weights - delta[i] * delta[j];
      if (floor_.empty()) continue;
      for (std::int64_t i = 0; i < D; ++i)
        for (std::int64_t j = 0; j < D; ++j) whitened[i * D + j] = sigma[i * D + j] / (scale[i] * scale[j]);
      eigen_symmetric(whitened, D, values, vectors);
      if (!(*std::min_element(values, values + D) < 1.0)) continue;
      for (std::int64_t i = 0; i < D; ++i)
        for (std::int64_t j = i; j < D; ++j) {
          double s = 0.0;
          for (std::int64_t m = 0; m < D; ++m) s += (vectors[i * D + m] * std::max(values[m], 1.0)) * vectors[j * D + m];
          sigma[i * D + j] = sigma[j * D + i] = s * (scale[i] * scale[j]);
        }
      if (floored != nullptr) floored[k] = 1;
    }
  }

 private:
  static double overflowed(double log_density) {
    return log_density != log_density ? -std::numeric_limits<double>::infinity() : log_density;
  }

  const double* mean(std::int64_t k) const { return parameters_.data() + k * dimensions(); }
  const double* covariance(std::int64_t k) const {
    return parameters_.data() + states() * dimensions() + k * dimensions() * dimensions();
  }

  // One missing pattern's working arrays, in count(D) doubles of the caller's: the
  // observed dimensions, then the missing ones, in index; the factor of the observed
  // block (n x n); V (n rows of D) and C (D x D).
  struct Scratch {
    static std::int64_t count(std::int64_t D) { return 4 * D * D + 4 * D; }
    static_assert(sizeof(std::int64_t) == sizeof(double));

    Scratch(std::int64_t D, double* memory)
        : D(D),
          index(reinterpret_cast<std::int64_t*>(memory)),
          block(memory + D),
          l(block + D * D),
          v(l + D * D),
          c(v + D * D),
          r(c + D * D),
          z(r + D),
          column(z + D) {}

    // The observed dimensions of x into index (the missing ones after them); their count.
    std::int64_t observed(const double* x) {
      n = 0;
      for (std::int64_t d = 0; d < D; ++d)
        if (!is_missing(x[d])) index[n++] = d;
      std::int64_t m = n;
      for (std::int64_t d = 0; d < D; ++d)
        if (is_missing(x[d])) index[m++] = d;
      return n;
    }
    // l: the factor of the observed block of sigma.
    void marginal(const double* sigma) {
      for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < n; ++j) block[i * n + j] = sigma[index[i] * D + index[j]];
      cholesky(block, n, l);
    }
    // l, then V = l^-1 Sigma_om and C = Sigma_mm - V^T V (zero outside the missing block).
    void conditional(const double* sigma) {
      marginal(sigma);
      for (std::int64_t a = 0; a < D - n; ++a) {
        for (std::int64_t o = 0; o < n; ++o) column[o] = sigma[index[o] * D + index[n + a]];
        forward(l, n, column, z);
        for (std::int64_t o = 0; o < n; ++o) v[o * D + a] = z[o];
      }
      std::fill(c, c + D * D, 0.0);
      for (std::int64_t a = 0; a < D - n; ++a)
        for (std::int64_t b = 0; b < D - n; ++b) {
          double s = 0.0;
          for (std::int64_t o = 0; o < n; ++o) s += v[o * D + a] * v[o * D + b];
          c[index[n + a] * D + index[n + b]] = sigma[index[n + a] * D + index[n + b]] - s;
        }
    }

    std::int64_t D, n = 0;
    std::int64_t* index;
    double *block, *l, *v, *c, *r, *z, *column;
  };

  std::vector<double> parameters_;  // the means, then the covariances, as given
  std::vector<double> floor_;       // D floors, or empty
  std::vector<double> factors_;     // each state's Cholesky factor, D x D
  const FamilyKernels& kernels_;
  std::int64_t P_;                        // the states padded to the kernels' width
  std::vector<double> log_determinants_;  // at k
  // Entry i of every state's mean and entry ij of every factor together (at i*P + k,
  // (i*D + j)*P + k), for the rows of fully observed steps.
  std::vector<double> means_by_dimension_, factors_by_entry_;
};

}  // namespace

std::int32_t prepare_gaussian_full(const orvanel_emission& emission, std::int64_t K,
                                   std::unique_ptr<Family>* family) {
  const std::int64_t D = emission.dimensions;
  const double* means = emission.parameters;
  const double* covariances = means + K * D;
  for (std::int64_t i = 0; i < K * D; ++i)
    if (!std::isfinite(means[i])) return ORVANEL_ERR_ARGUMENT;
  if (!floor_valid(emission.variance_floor, D)) return ORVANEL_ERR_ARGUMENT;
  std::vector<double> factors(K * D * D);
  for (std::int64_t k = 0; k < K; ++k) {
    const double* sigma = covariances + k * D * D;
    for (std::int64_t i = 0; i < D; ++i)
      for (std::int64_t j = 0; j <= i; ++j)
        if (!std::isfinite(sigma[i * D + j]) || sigma[i * D + j] != sigma[j * D + i]) return ORVANEL_ERR_ARGUMENT;
    if (!cholesky(sigma, D, &factors[k * D * D])) return ORVANEL_ERR_ARGUMENT;
  }
  *family = std::make_unique<GaussianFull>(K, D, emission.parameters, emission.variance_floor, std::move(factors));
  return ORVANEL_OK;
}

}  // namespace orvanel::ext::families
