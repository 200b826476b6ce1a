// The emission families: their log-densities and statistics against a direct evaluation
// in long double on each family's awkward corners (symbols never seen, marks always 0 or
// always 1, a variance at its floor, a nearly singular covariance, missing values), the
// M-step against the weighted closed forms, the fast paths against the straightforward
// sums bit for bit, and the parameters and observations each family refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ext/families/family.hpp"
#include "ext/families/log_factorial.hpp"
#include "ext/logarithm.hpp"
#include "suites.hpp"
#include "support.hpp"

namespace orvanel::testing {
namespace {

using ext::families::Family;
using Real = long double;
using Reals = std::vector<Real>;

// A NaN has two jobs here. Among the observations it marks a missing value, and as the initial
// fill of outputs and working memory it makes an entry left unwritten, or scratch read before it
// was set, spoil the comparison that follows.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Real kPi = 3.141592653589793238462643383279502884L;
constexpr double kLog2Pi = 0x1.d67f1c864beb5p+0;  // log(2 pi), rounded to nearest

// One family's parameters over a few steps, with posteriors to weigh them.
struct Case {
  std::string name;
  int family;
  // K states, D dimensions a step and S symbols; S is 0 in every case but the categorical ones,
  // and sizes refuses a Poisson with S = 1.
  std::int64_t K, D, S;
  // The layout depends on the family: K x S probabilities (categorical), K rates (Poisson), K x D
  // probabilities (Bernoulli), or K x D means followed by K x D variances (diagonal) or by K
  // matrices of D x D (full). The direct evaluations below index it by hand, so a change of layout
  // has to be made in each of them.
  std::vector<double> parameters;
  std::vector<double> floor;         // empty: none
  std::vector<double> observations;  // T x D
  std::int64_t steps() const { return static_cast<std::int64_t>(observations.size()) / D; }
  orvanel_emission emission() const {
    // The empty braces zero the reserved words, which the library refuses when they are set. The
    // pointers filled in below borrow this Case's vectors, so the Case must outlive the emission
    // and its vectors must not be resized meanwhile.
    orvanel_emission e{};
    e.family = family;
    e.dimensions = D;
    e.symbols = S;
    e.parameters = parameters.data();
    e.variance_floor = floor.empty() ? nullptr : floor.data();
    return e;
  }
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing parameter,
// in place of a dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A refusal is recorded as a non-fatal failure and leaves the pointer as the library set it, so
// the parametrised tests follow with ASSERT_TRUE before they use the family.
std::unique_ptr<Family> prepared(const Case& c) {
  std::unique_ptr<Family> family;
  EXPECT_EQ(ext::families::prepare(c.emission(), c.K, &family), ORVANEL_OK) << c.name;
  return family;
}

// A family's working memory as a call would hand it over: of any contents, here NaN.
std::vector<double> scratch_for(const Family& family) {
  // Callers pass the data() of this temporary straight into a call. That is valid because a
  // temporary lives until the end of the full expression, but the pointer must not be kept beyond
  // it.
  return std::vector<double>(static_cast<std::size_t>(family.scratch_count()), kNaN);
}

// Column-major T x K posteriors: positive, each row summing to about 1.
std::vector<double> posteriors(std::int64_t T, std::int64_t K, std::uint64_t seed) {
  Random random(seed);
  // State k's column starts at k * T: with T = 11, step 4 of state 2 is at 4 + 2 * 11 = 26. The
  // rows of log-densities run the other way, t * K + k.
  std::vector<double> tau(T * K);
  for (std::int64_t t = 0; t < T; ++t) {
    double total = 0.0;
    // The added 0.05 keeps every weight away from zero, so a state's total weight cannot vanish
    // and the closed forms can divide by it.
    for (std::int64_t k = 0; k < K; ++k) total += tau[t + k * T] = 0.05 + random.uniform();
    for (std::int64_t k = 0; k < K; ++k) tau[t + k * T] /= total;
  }
  return tau;
}

// Whether got is want to 1e-13 of `scale` (at least 1); infinities exactly.
::testing::AssertionResult near(double got, Real want, Real scale = 0.0L) {
  // An infinity must match in sign, and a NaN is accepted just where a NaN is wanted. A NaN
  // against a finite want fails below, since a comparison with NaN is false. For a finite want of
  // 0.5 the tolerance is 1e-13, for one of 300 it is 3e-11, and a larger scale widens it for sums
  // whose terms cancel.
  if (std::isinf(want) || std::isnan(want)) {
    if (std::isnan(want) ? std::isnan(got) : got == want) return ::testing::AssertionSuccess();
  } else if (std::fabs(got - want) <= 1e-13L * std::fmax(1.0L, std::fmax(std::fabs(want), scale))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << std::hexfloat << got << " against " << static_cast<double>(want);
}

// ------------------------------------------------------------- direct evaluation

// A small dense solver: x = A^-1 b (n x n, row-major) by Gaussian elimination with
// partial pivoting, and log det A.
Reals solve(Reals a, Reals b, std::size_t n) {
  // The matrix and the right-hand side are taken by value because the elimination overwrites both.
  // With n = 0 no loop runs and the result is empty, which is what a step with nothing observed
  // needs.
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[pivot * n + c])) pivot = r;
    // Whole rows are exchanged, together with the right-hand side, so the order of the unknowns
    // stays as it was and x needs no permuting back. When the pivot is already in place the swaps
    // change nothing.
    for (std::size_t j = 0; j < n; ++j) std::swap(a[c * n + j], a[pivot * n + j]);
    std::swap(b[c], b[pivot]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const Real f = a[r * n + c] / a[c * n + c];
      for (std::size_t j = c; j < n; ++j) a[r * n + j] -= f * a[c * n + j];
      b[r] -= f * b[c];
    }
  }
  Reals x(n);
  // The index is unsigned, so the test comes before the decrement: the body sees n - 1 down to 0
  // and the loop ends without i >= 0 ever being asked, which would be true of every unsigned
  // value.
  for (std::size_t i = n; i-- > 0;) {
    Real s = b[i];
    for (std::size_t j = i + 1; j < n; ++j) s -= a[i * n + j] * x[j];
    x[i] = s / a[i * n + i];
  }
  return x;
}
// Elimination without row exchanges, so the determinant is the product of the pivots with no sign
// to track. It relies on a positive definite matrix, whose pivots are positive. For [[4, 2], [2,
// 3]] the pivots are 4 and 3 - 0.5 * 2 = 2, giving log 4 + log 2 = log 8, and the determinant is
// 12 - 4 = 8. For n = 0 the result is 0.
Real log_det(Reals a, std::size_t n) {
  Real log = 0.0L;
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t r = c + 1; r < n; ++r) {
      const Real f = a[r * n + c] / a[c * n + c];
      for (std::size_t j = c; j < n; ++j) a[r * n + j] -= f * a[c * n + j];
    }
    log += std::log(a[c * n + c]);
  }
  return log;
}

// The categorical family's other missing code, -1, is not covered here; the places that read
// symbols test for it themselves. It cannot be added here because -1 is an ordinary value for a
// Gaussian and outside the support of a Poisson.
bool missing(double x) { return std::isnan(x); }

// The observed and the missing dimensions of step t.
struct Split {
  // Both lists come out in ascending order of dimension, and together they hold each dimension
  // once. The order fixes the sequence of operations in the Cholesky factor below, and so its
  // bits.
  std::vector<std::size_t> observed, hidden;
};
Split split(const Case& c, std::int64_t t) {
  Split s;
  for (std::int64_t d = 0; d < c.D; ++d) (missing(c.observations[t * c.D + d]) ? s.hidden : s.observed).push_back(d);
  return s;
}

// A full-covariance state's block of rows `r` and columns `q`.
Reals block(const Case& c, std::int64_t k, const std::vector<std::size_t>& r, const std::vector<std::size_t>& q) {
  // The K x D means come first, then one D x D matrix a state. With K = 2 and D = 3, entry (2, 0)
  // of state 1 is at 6 + (3 + 2) * 3 + 0 = 21: matrix 1 starts at 15 and its row 2 six entries
  // later.
  Reals b;
  for (std::size_t i : r)
    for (std::size_t j : q) b.push_back(c.parameters[c.K * c.D + (k * c.D + i) * c.D + j]);
  return b;
}

// The reference by value rather than by bits: the textbook formulas in extended precision, with
// the full covariance solved by elimination instead of the Cholesky factor the documented form
// uses. A missing value contributes a factor of 1, hence a term of 0. The default branch is the
// Bernoulli product.
Real direct_log_density(const Case& c, std::int64_t t, std::int64_t k) {
  const double* x = &c.observations[t * c.D];
  const double* p = c.parameters.data();
  switch (c.family) {
    case ORVANEL_CATEGORICAL:
      return missing(x[0]) || x[0] == -1.0 ? 0.0L : std::log(static_cast<Real>(p[k * c.S + std::int64_t(x[0])]));
    case ORVANEL_POISSON: {
      if (missing(x[0])) return 0.0L;
      const Real lambda = p[k], n = x[0];
      // A count of 0 leaves the logarithm out, because with a rate of 0 the product 0 * log(0)
      // would be NaN. So rate 0 gives log-density 0 to a count of 0, and minus infinity to a
      // positive count.
      return (n == 0 ? 0.0L : n * std::log(lambda)) - lambda - std::lgamma(n + 1.0L);
    }
    case ORVANEL_GAUSSIAN_DIAGONAL: {
      Real log = 0.0L;
      for (std::int64_t d = 0; d < c.D; ++d) {
        if (missing(x[d])) continue;
        // The mean and the variance are widened before the subtraction, so dx carries the extra
        // precision; subtracting in binary64 first would put the rounding under test into the
        // reference as well.
        const Real mu = p[k * c.D + d], var = p[c.K * c.D + k * c.D + d], dx = x[d] - mu;
        log -= 0.5L * (dx * dx / var + std::log(2.0L * kPi * var));
      }
      return log;
    }
    case ORVANEL_GAUSSIAN_FULL: {
      const Split s = split(c, t);
      const std::size_t n = s.observed.size();
      if (n == 0) return 0.0L;
      Reals r;
      for (std::size_t i : s.observed) r.push_back(Real(x[i]) - p[k * c.D + i]);
      const Reals sigma = block(c, k, s.observed, s.observed), w = solve(sigma, r, n);
      Real q = 0.0L;
      for (std::size_t i = 0; i < n; ++i) q += r[i] * w[i];
      // The three parts are the squared distance from the mean in the metric of the inverse
      // covariance, the log-determinant and the normalising constant. The constant counts the n
      // observed dimensions, not D, because the density is the marginal over what was seen.
      return -0.5L * (q + log_det(sigma, n) + Real(n) * std::log(2.0L * kPi));
    }
    default: {
      Real log = 0.0L;
      for (std::int64_t d = 0; d < c.D; ++d)
        if (!missing(x[d])) log += std::log(x[d] == 1.0 ? Real(p[k * c.D + d]) : 1.0L - p[k * c.D + d]);
      return log;
    }
  }
}

// The documented bracketing, straightforwardly in binary64, one state at a time: what
// every fast path (all states at once, the table of mark patterns) must match bit for bit.
double documented_log_density(const Case& c, std::int64_t t, std::int64_t k) {
  using ext::natural_log;
  // From here the bracketing is the point: sums run in ascending order of dimension and the
  // parentheses fix which operations round first. Regrouping a line to an algebraically equal form
  // can change the last bit and make the tests of exact bits fail.
  const double* x = &c.observations[t * c.D];
  const double* p = c.parameters.data();
  const std::int64_t K = c.K, D = c.D;
  switch (c.family) {
    case ORVANEL_CATEGORICAL:
      return missing(x[0]) || x[0] == -1.0 ? 0.0 : natural_log(p[k * c.S + std::int64_t(x[0])]);
    case ORVANEL_POISSON:
      if (missing(x[0])) return 0.0;
      // The rate is subtracted from n * log(rate) first and log n! afterwards. The count of 0
      // again skips the logarithm, so that a zero rate does not turn into 0 * -infinity.
      return ((x[0] == 0.0 ? 0.0 : x[0] * natural_log(p[k])) - p[k]) - ext::families::log_factorial(x[0]);
    case ORVANEL_GAUSSIAN_DIAGONAL: {
      double q = 0.0, l = 0.0, n = 0.0;
      for (std::int64_t d = 0; d < D; ++d) {
        if (missing(x[d])) continue;
        const double mu = p[k * D + d], var = p[K * D + k * D + d];
        // The square is formed first and then divided by the variance. Multiplying by a
        // reciprocal, or dividing dx before squaring, would round differently.
        q += ((x[d] - mu) * (x[d] - mu)) / var;
        l += natural_log(var);
        n += 1.0;
      }
      // The early zero matters for the bits: with nothing observed the formula would give -0.5 *
      // 0.0 = -0.0, while a missing step must be +0.0.
      return n == 0.0 ? 0.0 : -0.5 * ((q + l) + n * kLog2Pi);
    }
    case ORVANEL_GAUSSIAN_FULL: {
      // The Cholesky factor of the observed block, then forward substitution.
      const std::vector<std::size_t> o = split(c, t).observed;
      const std::size_t n = o.size();
      if (n == 0) return 0.0;
      const double* sigma = p + K * D + k * D * D;
      std::vector<double> l(n * n), z(n);
      // The factor is built row by row, since entry (i, j) needs the earlier entries of rows i and
      // j. The products are summed into s and taken off the covariance entry in one subtraction.
      // In the nearly singular case below, entry (1, 1) is sqrt((1 + 2^-40) - 1) = 2^-20, and
      // entry (2, 1) is ((0.5 + 2^-22) - 0.5) / 2^-20 = 0.25, both exact.
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
          double s = 0.0;
          for (std::size_t m = 0; m < j; ++m) s += l[i * n + m] * l[j * n + m];
          const double a = sigma[o[i] * D + o[j]];
          l[i * n + j] = j < i ? (a - s) / l[j * n + j] : std::sqrt(a - s);
        }
      double q = 0.0, log_diagonal = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < i; ++j) s += l[i * n + j] * z[j];
        // Solves L z = x - mu from the top, each z using the ones before it. The sum of the
        // squares of z is then the quadratic form, without the inverse covariance being formed.
        z[i] = ((x[o[i]] - p[k * D + o[i]]) - s) / l[i * n + i];
      }
      for (std::size_t i = 0; i < n; ++i) q += z[i] * z[i];
      for (std::size_t i = 0; i < n; ++i) log_diagonal += natural_log(l[i * n + i]);
      // The log-determinant of L L^T is twice the sum of the logarithms of the factor's diagonal,
      // so the doubling is done once, after the sum.
      return -0.5 * ((q + 2.0 * log_diagonal) + static_cast<double>(n) * kLog2Pi);
    }
    // The complement 1.0 - p is rounded in binary64 before its logarithm is taken, unlike the
    // reference above, which forms it in extended precision.
    default: {
      double log = 0.0;
      for (std::int64_t d = 0; d < D; ++d)
        if (!missing(x[d])) log += x[d] == 1.0 ? natural_log(p[k * D + d]) : natural_log(1.0 - p[k * D + d]);
      return log;
    }
  }
}

// A full-covariance step's vector with its missing dimensions filled by their
// conditional mean under state k, and their conditional covariance (D x D, zero but the
// missing block).
struct Filled {
  Reals x, covariance;
};
Filled filled(const Case& c, std::int64_t t, std::int64_t k) {
  // The conditional moments of a normal vector given its observed part. With unit variances,
  // covariance 0.5 and the first dimension observed 1 above its mean, the second is filled with
  // its mean + 0.5 and keeps the variance 1 - 0.5 * 0.5 = 0.75.
  const Split s = split(c, t);
  const std::size_t D = c.D, n = s.observed.size();
  Filled f{Reals(D), Reals(D * D, 0.0L)};
  Reals r;
  for (std::size_t i : s.observed) r.push_back(Real(c.observations[t * D + i]) - c.parameters[k * D + i]);
  // The solve of the observed block against the residuals is shared by every hidden dimension;
  // each hidden dimension then needs one more solve, against its own covariances with the observed
  // ones.
  const Reals oo = block(c, k, s.observed, s.observed), w = solve(oo, r, n);
  for (std::size_t i : s.observed) f.x[i] = c.observations[t * D + i];
  for (std::size_t a : s.hidden) {
    const Reals ao = block(c, k, {a}, s.observed), va = solve(oo, ao, n);
    Real m = c.parameters[k * D + a];
    for (std::size_t o = 0; o < n; ++o) m += ao[o] * w[o];
    f.x[a] = m;
    for (std::size_t b : s.hidden) {
      const Reals bo = block(c, k, {b}, s.observed);
      // Starts from the covariance of a and b under the state and takes off what the observed
      // dimensions explain. Rows and columns of observed dimensions keep the zeros from the
      // construction above, as an observed value has no spread left.
      Real v = block(c, k, {a}, {b})[0];
      for (std::size_t o = 0; o < n; ++o) v -= va[o] * bo[o];
      f.covariance[a * D + b] = v;
    }
  }
  return f;
}

// The family's statistics summed directly, and the sum of the terms' magnitudes of each.
struct Sums {
  Reals value, scale;
  void add(std::size_t i, Real term) {
    value[i] += term;
    scale[i] += std::fabs(term);
  }
};
Sums direct_statistics(const Case& c, const std::vector<double>& tau, std::int64_t first, std::int64_t last) {
  // The sums lie block after block: K x S weights for the categorical; K weights and K weighted
  // counts for the Poisson; weights, first and second moments of K x D each for the diagonal
  // Gaussian; K weights, K x D first moments and K matrices for the full one; weights and weighted
  // marks of K x D each for the Bernoulli.
  const std::int64_t K = c.K, D = c.D, T = c.steps();
  std::int64_t count = 0;
  EXPECT_EQ(ext::families::sizes(c.emission(), K, nullptr, &count), ORVANEL_OK);
  Sums s{Reals(count), Reals(count)};
  for (std::int64_t k = 0; k < K; ++k) {
    const double* p = c.parameters.data();
    for (std::int64_t t = first; t < last; ++t) {
      const double* x = &c.observations[t * D];
      const Real w = tau[t + k * T];
      switch (c.family) {
        case ORVANEL_CATEGORICAL:
          if (!missing(x[0]) && x[0] != -1.0) s.add(k * c.S + std::int64_t(x[0]), w);
          break;
        case ORVANEL_POISSON:
          if (!missing(x[0])) s.add(k, w), s.add(K + k, w * x[0]);
          break;
        case ORVANEL_GAUSSIAN_DIAGONAL:
          for (std::int64_t d = 0; d < D; ++d) {
            if (missing(x[d])) continue;
            const Real dx = Real(x[d]) - p[k * D + d];
            // The moments are taken about the state's current mean, not about 0. The M-step
            // therefore has to move the mean by S1/S0 and take the square of that shift off the
            // second moment.
            s.add(k * D + d, w), s.add(K * D + k * D + d, w * dx), s.add(2 * K * D + k * D + d, w * dx * dx);
          }
          break;
        case ORVANEL_GAUSSIAN_FULL: {
          // A step with nothing observed adds nothing, not even its weight. Filling it would give
          // the state's own mean and covariance, which would hold the estimate back towards the
          // current parameters.
          if (split(c, t).observed.empty()) break;
          const Filled f = filled(c, t, k);
          s.add(k, w);
          for (std::int64_t i = 0; i < D; ++i) {
            // For a hidden dimension this is the shift of its conditional mean. Its square alone
            // would understate the expected square, which is why the second moments below add the
            // conditional covariance.
            const Real di = f.x[i] - p[k * D + i];
            s.add(K + k * D + i, w * di);
            for (std::int64_t j = 0; j < D; ++j)
              s.add(K + K * D + (k * D + i) * D + j, w * (di * (f.x[j] - p[k * D + j]) + f.covariance[i * D + j]));
          }
          break;
        }
        default:
          for (std::int64_t d = 0; d < D; ++d)
            if (!missing(x[d])) s.add(k * D + d, w), s.add(K * D + k * D + d, w * x[d]);
      }
    }
  }
  return s;
}

// The weighted maximum-likelihood parameters straight from the data (no floor).
Reals closed_form(const Case& c, const std::vector<double>& tau) {
  const std::int64_t K = c.K, D = c.D, T = c.steps();
  // The copy gives the result its size and type; with the positive posteriors used here the loops
  // then overwrite each parameter. The divisions by total need some observed weight for every
  // state, and for the families with independent dimensions in every dimension too.
  Reals out(c.parameters.begin(), c.parameters.end());
  for (std::int64_t k = 0; k < K; ++k) {
    auto weight = [&](std::int64_t t) { return Real(tau[t + k * T]); };
    auto x = [&](std::int64_t t, std::int64_t d) { return c.observations[t * D + d]; };
    if (c.family == ORVANEL_CATEGORICAL) {
      Real total = 0.0L;
      Reals counts(c.S);
      for (std::int64_t t = 0; t < T; ++t)
        if (!missing(x(t, 0)) && x(t, 0) != -1.0) counts[std::int64_t(x(t, 0))] += weight(t), total += weight(t);
      for (std::int64_t s = 0; s < c.S; ++s) out[k * c.S + s] = counts[s] / total;
    } else if (c.family == ORVANEL_GAUSSIAN_FULL) {
      Real total = 0.0L;
      Reals mean(D), second(D * D);
      for (std::int64_t t = 0; t < T; ++t) {
        if (split(c, t).observed.empty()) continue;
        const Filled f = filled(c, t, k);
        total += weight(t);
        for (std::int64_t i = 0; i < D; ++i) mean[i] += weight(t) * f.x[i];
      }
      // The division happens in place, so mean[i] is the new mean from here on. The second pass
      // depends on that, as it measures the spread about the new mean and not the old one.
      for (std::int64_t i = 0; i < D; ++i) out[k * D + i] = mean[i] /= total;
      for (std::int64_t t = 0; t < T; ++t) {
        if (split(c, t).observed.empty()) continue;
        // The gaps are filled under the case's current parameters again, although the deviations
        // are from the new mean: the conditional moments belong to the parameters that the
        // posteriors were paired with.
        const Filled f = filled(c, t, k);
        for (std::int64_t i = 0; i < D; ++i)
          for (std::int64_t j = 0; j < D; ++j)
            second[i * D + j] += weight(t) * ((f.x[i] - mean[i]) * (f.x[j] - mean[j]) + f.covariance[i * D + j]);
      }
      for (std::int64_t i = 0; i < D * D; ++i) out[K * D + k * D * D + i] = second[i] / total;
    } else {
      // Per dimension, over the steps where it is observed.
      for (std::int64_t d = 0; d < D; ++d) {
        Real total = 0.0L, sum = 0.0L, squares = 0.0L;
        for (std::int64_t t = 0; t < T; ++t)
          if (!missing(x(t, d))) total += weight(t), sum += weight(t) * x(t, d);
        // The weighted mean is the maximum-likelihood estimate for the Poisson rate and the
        // Bernoulli probability as well as for a Gaussian mean, so the three families share this
        // branch and just the diagonal Gaussian stores a variance besides.
        const Real mean = sum / total;
        for (std::int64_t t = 0; t < T; ++t)
          if (!missing(x(t, d))) squares += weight(t) * (x(t, d) - mean) * (x(t, d) - mean);
        out[k * D + d] = mean;
        if (c.family == ORVANEL_GAUSSIAN_DIAGONAL) out[K * D + k * D + d] = squares / total;
      }
    }
  }
  return out;
}

// ------------------------------------------------------------------ the cases

std::vector<Case> cases() {
  // The order matters to one user: the thread-count test further down takes the full covariance as
  // cases()[3], so a case inserted before it would silently change what that test runs.
  std::vector<Case> out;
  // Symbol 2 never seen, a zero probability seen and unseen, -1 and NaN missing.
  out.push_back({"categorical", ORVANEL_CATEGORICAL, 3, 1, 4,
                 {0.1, 0.2, 0.3, 0.4, 0.0, 0.5, 0.25, 0.25, 0.7, 0.0, 0.3, 0.0}, {},
                 {0, 3, 1, -1, 0, kNaN, 3, 3, 1, 0, -1}});
  // A zero rate, counts of zero, past the table (128 on) and far beyond.
  out.push_back({"poisson", ORVANEL_POISSON, 3, 1, 0, {0.0, 2.5, 300.0}, {},
                 {0, 1, 7, kNaN, 127, 128, 200, 0, 3, 4096, 1e9, 0}});
  // Missing dimensions, a step missing entirely, a tiny and a huge variance.
  out.push_back({"gaussian diagonal", ORVANEL_GAUSSIAN_DIAGONAL, 2, 3, 0,
                 {0.5, -1.0, 2.0, 10.0, 0.0, -3.0, 1e-6, 1.0, 4.0, 2.5, 1e6, 0.25}, {},
                 {0.4, -1.2, 2.5, kNaN, 0.3, -2.0, 0.6, kNaN, kNaN, kNaN, kNaN, kNaN,
                  11.0, 0.1, -3.5, 0.5, -0.9, 1.9, kNaN, kNaN, 0.0, 9.0, 1.0, kNaN}});
  // A nearly singular covariance (condition near 2^42) whose factor binary64 holds
  // exactly, [[1, 0, 0], [1, 2^-20, 0], [0.5, 0.25, 1]], with dyadic observations, so
  // that only the algorithm can miss; a well-conditioned one beside it; every pattern of
  // missing dimensions of three.
  {
    // Both come from multiplying out the factor. Rows 1 and 2 give 1 * 0.5 + 2^-20 * 0.25 = 0.5 +
    // 2^-22, row 1 with itself gives 1 + 2^-40, and row 2 with itself gives 0.25 + 0.0625 + 1 =
    // 1.3125.
    const double tiny = 0x1p-40, near = 0.5 + 0x1p-22;
    out.push_back({"gaussian full", ORVANEL_GAUSSIAN_FULL, 2, 3, 0,
                   {0.0, 1.0, -1.0, 2.0, 0.5, 0.0,
                    1.0, 1.0, 0.5, 1.0, 1.0 + tiny, near, 0.5, near, 1.3125,
                    2.0, 0.4, -0.3, 0.4, 1.5, 0.2, -0.3, 0.2, 0.8},
                   {},
                   {0.125, 1.125, -0.5, 1.75, 0.25, 0.375, kNaN, 0.75, -1.0, 0.5, kNaN, 0.125,
                    0.5, 1.5, kNaN, kNaN, kNaN, 0.25, kNaN, 0.875, kNaN, 2.25, kNaN, kNaN,
                    kNaN, kNaN, kNaN, 0.0, 0.875, -0.75, 0.3125, kNaN, kNaN, 2.5, 0.5, 0.25}});
  }
  // Many steps of random states, most of them fully observed, for the bits of the rows
  // of every state at once.
  for (const int family : {ORVANEL_GAUSSIAN_DIAGONAL, ORVANEL_GAUSSIAN_FULL}) {
    const std::int64_t K = 3, D = 4;
    Case many{family == ORVANEL_GAUSSIAN_FULL ? "gaussian full many" : "gaussian diagonal many", family, K, D, 0,
              {}, {}, {}};
    // Seeding with the family gives the two Gaussian cases different data, the same on each run.
    Random random(family);
    for (std::int64_t i = 0; i < K * D; ++i) many.parameters.push_back(4.0 * random.uniform() - 2.0);
    for (std::int64_t k = 0; k < K; ++k) {
      if (family == ORVANEL_GAUSSIAN_DIAGONAL) {
        for (std::int64_t d = 0; d < D; ++d) many.parameters.push_back(0.1 + random.uniform());
        continue;
      }
      // A A^T + I/4 for a random A, symmetric by construction.
      std::vector<double> a(D * D);
      for (double& v : a) v = random.uniform() - 0.5;
      for (std::int64_t i = 0; i < D; ++i)
        for (std::int64_t j = 0; j < D; ++j) {
          double s = i == j ? 0.25 : 0.0;
          // The smaller index goes first, so entries (i, j) and (j, i) come from the same
          // operations on the same operands and have equal bits; prepare refuses a covariance that
          // differs from its transpose even by 2^-50. The 0.25 on the diagonal keeps the
          // eigenvalues well above zero.
          for (std::int64_t m = 0; m < D; ++m) s += a[std::min(i, j) * D + m] * a[std::max(i, j) * D + m];
          many.parameters.push_back(s);
        }
    }
    // With one value in twelve missing, a step of four dimensions is complete with probability
    // (11/12)^4, about 0.7, so complete steps and steps with gaps alternate often.
    for (int t = 0; t < 150; ++t)
      for (std::int64_t d = 0; d < D; ++d)
        many.observations.push_back(random.below(12) == 0 ? kNaN : 6.0 * random.uniform() - 3.0);
    out.push_back(many);
  }
  // Marks always 0 (p = 0) and always 1 (p = 1) in every state, missing marks: the
  // table of patterns (D = 4) and the sums without it (D = 12).
  out.push_back({"bernoulli", ORVANEL_BERNOULLI, 2, 4, 0, {0.0, 1.0, 0.3, 0.9, 0.0, 1.0, 0.6, 1e-12}, {},
                 {0, 1, 1, 0, 0, 1, 0, 1, 0, kNaN, 1, kNaN, kNaN, kNaN, kNaN, kNaN, 0, 1, 0, 0, 0, 1, 1, 1}});
  {
    Case wide{"bernoulli wide", ORVANEL_BERNOULLI, 3, 12, 0, {}, {}, {}};
    Random random(7);
    // Dimension 0 has probability 0 and dimension 1 probability 1 in each state, and the marks
    // below agree with them, so the log-densities stay finite. A gap falls in dimensions 2, 6 and
    // 10 at steps 0, 3 and 6.
    for (int i = 0; i < 3 * 12; ++i) wide.parameters.push_back(i % 12 == 0 ? 0.0 : i % 12 == 1 ? 1.0 : random.uniform());
    for (int t = 0; t < 9; ++t)
      for (int d = 0; d < 12; ++d)
        wide.observations.push_back(d == 0 ? 0.0 : d == 1 ? 1.0 : t % 3 == 0 && d % 4 == 2 ? kNaN : random.below(2));
    out.push_back(wide);
  }
  return out;
}

class Families : public ::testing::TestWithParam<Case> {};

TEST_P(Families, LogDensitiesAgainstDirect) {
  const Case& c = GetParam();
  const auto family = prepared(c);
  ASSERT_TRUE(family);
  const std::int64_t T = c.steps(), K = c.K;
  // A result of -1 says that every step lies in the family's support, with missing values counted
  // as inside.
  EXPECT_EQ(family->first_outside(c.observations.data(), 0, T), -1);
  std::vector<double> rows(T * K);
  family->log_densities(c.observations.data(), 0, T, rows.data(), scratch_for(*family).data());
  for (std::int64_t t = 0; t < T; ++t)
    for (std::int64_t k = 0; k < K; ++k) {
      EXPECT_TRUE(near(rows[t * K + k], direct_log_density(c, t, k))) << "step " << t << " state " << k;
      // The second condition is there because split knows just NaN as missing. Indexing the
      // observations by t alone works since a categorical step has one dimension. Comparing bits
      // with 0 also rules out -0.0, which a comparison of values would accept.
      if (split(c, t).observed.empty() || (c.family == ORVANEL_CATEGORICAL && c.observations[t] == -1.0)) {
        EXPECT_EQ(bits(rows[t * K + k]), 0u) << "a missing step is +0.0, step " << t;
      }
    }
  // A block from the middle writes its own rows, the same bits.
  std::vector<double> part((T - 2) * K);
  // The observations pointer stays at step 0 and the span selects from it, while the output starts
  // at the span's first row. So row 0 of part is step 1, and the comparison drops one row of K
  // from either end of the full result.
  family->log_densities(c.observations.data(), 1, T - 1, part.data(), scratch_for(*family).data());
  EXPECT_EQ(bits(part), bits(std::vector<double>(rows.begin() + K, rows.end() - K)));
}

TEST_P(Families, LogDensitiesHaveTheDocumentedBits) {
  const Case& c = GetParam();
  const auto family = prepared(c);
  ASSERT_TRUE(family);
  const std::int64_t T = c.steps(), K = c.K;
  std::vector<double> rows(T * K), want(T * K);
  family->log_densities(c.observations.data(), 0, T, rows.data(), scratch_for(*family).data());
  for (std::int64_t t = 0; t < T; ++t)
    for (std::int64_t k = 0; k < K; ++k) want[t * K + k] = documented_log_density(c, t, k);
  // Bits are compared rather than values, so that -0.0 against +0.0 counts as a difference and
  // equal NaNs do not fail.
  EXPECT_EQ(bits(rows), bits(want));
}

TEST_P(Families, StatisticsAgainstDirect) {
  const Case& c = GetParam();
  const auto family = prepared(c);
  ASSERT_TRUE(family);
  const std::int64_t T = c.steps();
  const std::vector<double> tau = posteriors(T, c.K, 3);
  // The whole sequence, and a span of it (the engine's cut) into sums it overwrites.
  for (const auto& [first, last] : {std::pair<std::int64_t, std::int64_t>{0, T}, {2, T - 1}}) {
    std::vector<double> sums(family->statistic_count(), kNaN);
    family->statistics(c.observations.data(), tau.data(), T, first, last, sums.data(), scratch_for(*family).data());
    const Sums want = direct_statistics(c, tau, first, last);
    ASSERT_EQ(sums.size(), want.value.size());
    // Each sum is judged against the total magnitude of its terms. Weighted deviations of both
    // signs can nearly cancel, and a tolerance relative to the small remainder would ask for more
    // than binary64 sums can give.
    for (std::size_t i = 0; i < sums.size(); ++i)
      EXPECT_TRUE(near(sums[i], want.value[i], want.scale[i])) << "steps " << first << ".." << last << ", sum " << i;
  }
}

// The statistics of the families with independent dimensions, each sum straightforwardly
// in binary64 from +0.0 in ascending step order: the bits the fast paths must give, also
// where posteriors are zero, infinite or NaN.
// Steps [first, last) (last < 0: to the end).
std::vector<double> documented_statistics(const Case& c, const std::vector<double>& tau, std::int64_t first = 0,
                                          std::int64_t last = -1) {
  const std::int64_t K = c.K, D = c.D, T = c.steps();
  std::int64_t count = 0;
  EXPECT_EQ(ext::families::sizes(c.emission(), K, nullptr, &count), ORVANEL_OK);
  std::vector<double> sums(count, 0.0);
  for (std::int64_t k = 0; k < K; ++k)
    for (std::int64_t t = first; t < (last < 0 ? T : last); ++t) {
      const double* x = &c.observations[t * D];
      // Missing values are skipped before this weight is used. Multiplying it by a zero mask
      // instead would not be the same: an infinite posterior times 0 is NaN, which would stay in
      // the sum.
      const double w = tau[t + k * T];
      for (std::int64_t d = 0; d < D; ++d) {
        if (missing(x[d]) || (c.family == ORVANEL_CATEGORICAL && x[d] == -1.0)) continue;
        if (c.family == ORVANEL_CATEGORICAL) {
          sums[k * c.S + std::int64_t(x[0])] += w;
        } else if (c.family == ORVANEL_POISSON) {
          sums[k] += w;
          sums[K + k] += w * x[0];
        } else {
          const std::int64_t i = k * D + d;
          sums[i] += w;
          if (c.family == ORVANEL_BERNOULLI) {
            sums[K * D + i] += w * x[d];
          } else {
            const double dx = x[d] - c.parameters[i];
            sums[K * D + i] += w * dx;
            // The square is formed before the weight is applied; (w * dx) * dx would round
            // differently.
            sums[2 * K * D + i] += w * (dx * dx);
          }
        }
      }
    }
  return sums;
}

// The families with independent dimensions, whose statistics are plain sums (a full
// covariance's are checked against the conditional moments instead).
class IndependentFamilies : public Families {};

TEST_P(IndependentFamilies, StatisticsHaveTheDocumentedBits) {
  const Case& c = GetParam();
  const auto family = prepared(c);
  ASSERT_TRUE(family);
  const std::int64_t T = c.steps();
  for (const double odd : {0.5, 0.0, kInf, kNaN}) {
    std::vector<double> tau = posteriors(T, c.K, 9);
    // Every fifth entry is replaced, with 0.5 as the ordinary control. In the diagonal corner case
    // (T = 8, K = 2) entry 11 is step 3 of state 1, a step missing entirely, so an infinite or NaN
    // weight there must leave the sums untouched.
    for (std::int64_t i = 1; i < T * c.K; i += 5) tau[i] = odd;
    std::vector<double> sums(family->statistic_count());
    family->statistics(c.observations.data(), tau.data(), T, 0, T, sums.data(), scratch_for(*family).data());
    EXPECT_EQ(bits(sums), bits(documented_statistics(c, tau))) << "posteriors of " << odd;
  }
}

TEST_P(Families, MaximiseAgainstClosedForms) {
  const Case& c = GetParam();
  const auto family = prepared(c);
  ASSERT_TRUE(family);
  const std::int64_t T = c.steps();
  const std::vector<double> tau = posteriors(T, c.K, 5);
  std::vector<double> sums(family->statistic_count());
  family->statistics(c.observations.data(), tau.data(), T, 0, T, sums.data(), scratch_for(*family).data());
  // NaN and -1 are values a correct M-step does not produce here, so a parameter or flag left
  // unwritten shows up. No case in this suite has a floor, hence the flags must all come back 0.
  std::vector<double> parameters(family->parameter_count(), kNaN);
  std::vector<std::int32_t> floored(c.K, -1);
  family->maximise(sums.data(), parameters.data(), floored.data(), scratch_for(*family).data());
  const Reals want = closed_form(c, tau);
  for (std::size_t i = 0; i < parameters.size(); ++i) EXPECT_TRUE(near(parameters[i], want[i])) << i;
  EXPECT_EQ(floored, std::vector<std::int32_t>(c.K, 0));
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.name;
  // GoogleTest accepts just letters, digits and underscores in a parameter's name, so "gaussian
  // full" becomes gaussian_full. The cast is needed because isalnum is undefined for a negative
  // char.
  for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

std::vector<Case> independent_cases() {
  std::vector<Case> independent;
  for (const Case& c : cases())
    if (c.family != ORVANEL_GAUSSIAN_FULL) independent.push_back(c);
  return independent;
}

INSTANTIATE_TEST_SUITE_P(Corners, Families, ::testing::ValuesIn(cases()), case_name);
// Tests belong to the fixture they name, so deriving from Families does not run its tests a second
// time, and the derived fixture needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(Corners, IndependentFamilies, ::testing::ValuesIn(independent_cases()), case_name);

// ---------------------------------------------------------- every kernel table

// A family of K states on its corners over steps that cross tiles of posteriors: symbols
// never seen and of probability zero, a rate of zero and counts of zero and past the
// table, variances at the floor, marks always 0 or always 1, the table of mark patterns
// (D = 4) and the sums without it (D = 12), the full covariance's dimensions known at
// compile time (D = 2 to 4) and not (D = 12), missing dimensions and whole missing steps.
Case lanes_case(int family, std::int64_t K, std::int64_t D, Random& random) {
  const std::int64_t T = 150;
  // The generator is passed in and its state carries on from case to case, so a case's data
  // depends on the cases drawn before it. Adding or reordering combinations in the test below
  // changes the data of those that follow.
  Case c{"", family, K, D, family == ORVANEL_CATEGORICAL ? 5 : 0, {}, {}, {}};
  const bool gaussian = family == ORVANEL_GAUSSIAN_DIAGONAL || family == ORVANEL_GAUSSIAN_FULL;
  switch (family) {
    case ORVANEL_CATEGORICAL:  // symbol 3 never seen, symbol 4 of probability zero
      for (std::int64_t k = 0; k < K; ++k) {
        // The probabilities sum to 1 by construction: what a and b leave is halved between symbols
        // 2 and 3. Draws of 0.6 and 0.5 give a = 0.4 and b = 0.3, hence 0.4, 0.3, 0.15, 0.15, 0.
        const double a = 0.1 + 0.5 * random.uniform(), b = (1.0 - a) * random.uniform();
        c.parameters.insert(c.parameters.end(), {a, b, (1.0 - a - b) / 2.0, (1.0 - a - b) / 2.0, 0.0});
      }
      for (std::int64_t t = 0; t < T; ++t) {
        const int v = random.below(8);
        // Draws 0 to 4 become symbols 0, 1, 2, 0, 1. The symbol of probability zero does occur, on
        // a draw of 7, so rows of minus infinity are part of what is compared.
        c.observations.push_back(v == 5 ? -1.0 : v == 6 ? kNaN : v == 7 ? 4.0 : v % 3);
      }
      break;
    case ORVANEL_POISSON:
      for (std::int64_t k = 0; k < K; ++k) c.parameters.push_back(k == 0 ? 0.0 : 200.0 * random.uniform());
      for (std::int64_t t = 0; t < T; ++t) {
        const int v = random.below(6);
        // Counts from 128 on leave the table of log n! for its series, while the last branch stays
        // below 20.
        c.observations.push_back(v == 0 ? 0.0 : v == 1 ? kNaN : v == 2 ? 128.0 + random.below(300) : random.below(20));
      }
      break;
    case ORVANEL_BERNOULLI:
      for (std::int64_t k = 0; k < K; ++k)
        for (std::int64_t d = 0; d < D; ++d) c.parameters.push_back(d == 0 ? 0.0 : d == 1 ? 1.0 : random.uniform());
      // The first two marks match their probabilities of 0 and 1, since the opposite mark would
      // make the step's density zero.
      for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t d = 0; d < D; ++d)
          c.observations.push_back(d == 0 ? 0.0 : d == 1 ? 1.0 : random.below(9) == 0 ? kNaN : random.below(2));
      break;
  }
  if (gaussian) {
    c.floor.assign(D, 0.05);
    for (std::int64_t i = 0; i < K * D; ++i) c.parameters.push_back(4.0 * random.uniform() - 2.0);
    // The innermost loop runs once a dimension for the diagonal family and D times for the full
    // one. A full covariance has 0.25 off the diagonal and at least 1 on it, so its eigenvalues
    // are at least 0.75 for any D; states 0, 3, 6 and so on of the diagonal family sit exactly at
    // the floor of 0.05.
    for (std::int64_t k = 0; k < K; ++k)
      for (std::int64_t i = 0; i < D; ++i)
        for (std::int64_t j = 0; j < (family == ORVANEL_GAUSSIAN_FULL ? D : 1); ++j)
          c.parameters.push_back(family == ORVANEL_GAUSSIAN_DIAGONAL ? (k % 3 == 0 ? 0.05 : 0.05 + random.uniform())
                                 : i == j                            ? 1.0 + 0.1 * static_cast<double>(k)
                                                                     : 0.25);
    // Steps 4, 15, 26 and so on are missing entirely; elsewhere about one value in eight is.
    for (std::int64_t t = 0; t < T; ++t)
      for (std::int64_t d = 0; d < D; ++d)
        c.observations.push_back(t % 11 == 4 || random.below(8) == 0 ? kNaN : 6.0 * random.uniform() - 3.0);
  }
  // The family's constant is the index, so the names must stay in the order of the constants'
  // values, with the unused 0 in front.
  const char* const names[] = {"", "categorical", "poisson", "diagonal", "full", "bernoulli"};
  c.name = std::string(names[family]) + " K " + std::to_string(K) + " D " + std::to_string(D);
  return c;
}

// Each family's rows and statistics on the table chosen (K past, at and short of its
// width), bit for bit against the documented scalar sums, for blocks and spans that
// start and end inside tiles; posteriors zero at some steps, one infinite, one NaN.
class FamiliesOnEveryTable : public EveryTarget {};

// The bits, every NaN as one: which NaN a sum of two keeps is the order the compiler gives
// its operands.
std::vector<std::uint64_t> bits_any_nan(std::vector<double> v) {
  for (double& x : v)
    if (std::isnan(x)) x = kNaN;
  return bits(v);
}
INSTANTIATE_TEST_SUITE_P(Targets, FamiliesOnEveryTable, ::testing::ValuesIn(kTargets), target_name);

TEST_P(FamiliesOnEveryTable, RowsAndStatisticsHaveTheDocumentedBits) {
  Random random(41);
  for (const int family : {ORVANEL_CATEGORICAL, ORVANEL_POISSON, ORVANEL_GAUSSIAN_DIAGONAL, ORVANEL_GAUSSIAN_FULL,
                           ORVANEL_BERNOULLI})
    for (const std::int64_t D : {1, 2, 3, 4, 12})
      for (const std::int64_t K : {1, 3, 8, 9, 17}) {
        const bool scalar = family == ORVANEL_CATEGORICAL || family == ORVANEL_POISSON;
        // The one-dimensional families run at D = 1 alone, the Gaussians at 2, 3, 4 and 12, the
        // Bernoulli at 4 and 12: twelve combinations, times five values of K, for each target.
        // Skipping before the case is drawn leaves the random stream alone.
        if ((D == 1) != scalar || (family == ORVANEL_BERNOULLI && (D == 2 || D == 3))) continue;
        // Declared before the family is prepared and alive until the iteration ends, so that
        // preparing and evaluating both happen under the target being tested.
        const Forced forced(GetParam(), 0);
        const Case c = lanes_case(family, K, D, random);
        const auto prepared_family = prepared(c);
        ASSERT_TRUE(prepared_family) << c.name;
        const std::int64_t T = c.steps();
        // Steps 3 to T - 5 are 143 rows, T - 7 for T = 150. Both ends fall off any even tile
        // boundary.
        std::vector<double> rows((T - 7) * K, kNaN), want;
        prepared_family->log_densities(c.observations.data(), 3, T - 4, rows.data(),
                                       scratch_for(*prepared_family).data());
        for (std::int64_t t = 3; t < T - 4; ++t)
          for (std::int64_t k = 0; k < K; ++k) want.push_back(documented_log_density(c, t, k));
        EXPECT_EQ(bits(rows), bits(want)) << c.name;
        std::vector<double> tau = posteriors(T, K, 13);
        for (std::int64_t i = 5; i < T * K; i += 37) tau[i] = 0.0;
        // The infinity is step 75 of state 0 and the NaN step 130 of the last state, both inside
        // the span 5 to T - 10 that is summed.
        tau[T / 2] = kInf, tau[T * K - 20] = kNaN;
        std::vector<double> sums(prepared_family->statistic_count(), kNaN);
        prepared_family->statistics(c.observations.data(), tau.data(), T, 5, T - 9, sums.data(),
                                    scratch_for(*prepared_family).data());
        if (family != ORVANEL_GAUSSIAN_FULL) {
          EXPECT_EQ(bits_any_nan(sums), bits_any_nan(documented_statistics(c, tau, 5, T - 9))) << c.name;
          continue;
        }
        // A full covariance's sums: fully observed, the documented sums.
        Case complete = c;
        // Filling the gaps turns the conditional moments into plain sums about the mean, for which
        // the bits can be written down. The parameters are unchanged, so the copy is prepared just
        // as the original was.
        for (double& x : complete.observations)
          if (missing(x)) x = 0.5;
        std::vector<double> complete_sums(sums.size(), kNaN);
        const auto complete_family = prepared(complete);
        complete_family->statistics(complete.observations.data(), tau.data(), T, 5, T - 9, complete_sums.data(),
                                    scratch_for(*complete_family).data());
        std::vector<double> documented(sums.size(), 0.0);
        for (std::int64_t k = 0; k < K; ++k)
          for (std::int64_t t = 5; t < T - 9; ++t) {
            const double w = tau[t + k * T];
            const double* x = &complete.observations[t * D];
            const double* mu = &complete.parameters[k * D];
            documented[k] += w;
            for (std::int64_t i = 0; i < D; ++i) {
              documented[K + k * D + i] += w * (x[i] - mu[i]);
              for (std::int64_t j = 0; j < D; ++j)
                documented[K + K * D + (k * D + i) * D + j] += w * ((x[i] - mu[i]) * (x[j] - mu[j]));
            }
          }
        EXPECT_EQ(bits_any_nan(complete_sums), bits_any_nan(documented)) << c.name << ", fully observed";
        // With gaps, the baseline table's bits (the conditional moments, state by state,
        // are the same code on every table).
        {
          // The inner object holds the baseline target for this block alone, and a family is
          // prepared afresh within it instead of reusing the one prepared under the tested target.
          const Forced baseline(fast::Target::Baseline, 0);
          std::vector<double> on_baseline(sums.size(), kNaN);
          const auto baseline_family = prepared(c);
          baseline_family->statistics(c.observations.data(), tau.data(), T, 5, T - 9, on_baseline.data(),
                                      scratch_for(*baseline_family).data());
          EXPECT_EQ(bits_any_nan(sums), bits_any_nan(on_baseline)) << c.name;
        }
      }
}

// ------------------------------------------------------- floors and empty states

// The M-step from given statistics: parameters and floored flags.
struct Step {
  std::vector<double> parameters;
  std::vector<std::int32_t> floored;
};
// The statistics are handed over directly, so a case needs no observations. It must have
// parameters that prepare accepts, as the family is used without a check, and as many statistics
// as the family's layout asks for.
Step maximised(const Case& c, const std::vector<double>& statistics) {
  const auto family = prepared(c);
  Step out{std::vector<double>(family->parameter_count(), kNaN), std::vector<std::int32_t>(c.K, -1)};
  family->maximise(statistics.data(), out.parameters.data(), out.floored.data(), scratch_for(*family).data());
  return out;
}

TEST(FamilyFloors, DiagonalVarianceHeldAtItsFloor) {
  // State 0: weight 2 at one point in dimension 0 (variance 0), spread in dimension 1;
  // state 1: no weight in dimension 0, which keeps its mean and variance, above its floor in 1.
  const Case c{"", ORVANEL_GAUSSIAN_DIAGONAL, 2, 2, 0, {1.0, 2.0, 3.0, 4.0, 0.5, 0.5, 0.7, 0.9}, {0.25, 0.125}, {}};
  // State 0, dimension 0: the shift is 1/2, the mean 1.5 and the variance 0.5/2 - 0.25 = 0, raised
  // to the floor of 0.25. State 1, dimension 1: the mean is 4.5 and the variance 0.5 - 0.25 =
  // 0.25, above its floor of 0.125, so this state's flag stays 0.
  const Step step = maximised(c, {2.0, 2.0, 0.0, 1.0,     // sum tau
                                  1.0, 0.0, 0.0, 0.5,     // sum tau (x - mu)
                                  0.5, 1.0, 0.0, 0.5});   // sum tau (x - mu)^2
  EXPECT_EQ(step.parameters, (std::vector<double>{1.5, 2.0, 3.0, 4.5, 0.25, 0.5, 0.7, 0.25}));
  EXPECT_EQ(step.floored, (std::vector<std::int32_t>{1, 0}));
}

TEST(FamilyFloors, FullCovarianceClippedInTheFloorsCoordinates) {
  // sigma = S2/S0 - delta delta^T, its eigenvalues in the floor's whitened coordinates
  // clipped at 1: closed forms for a rank-one sigma on two and three dimensions.
  const struct {
    std::string name;
    // For floor (4, 1) the scaled matrix is [[0.5, 1], [1, 2]], with eigenvalues 2.5 and 0.
    // Raising the 0 to 1 along (2, -1)/sqrt(5) adds [[0.8, -0.4], [-0.4, 0.2]], giving [[1.3,
    // 0.6], [0.6, 2.2]], and scaling back by 2 and 1 gives 5.2, 1.2, 1.2, 2.2. Raising the entries
    // of the diagonal alone would not give this.
    std::vector<double> sigma, floor, want;
    bool floored;
  } kCases[] = {
      {"rank one, unit floor", {2, 2, 2, 2}, {1, 1}, {2.5, 1.5, 1.5, 2.5}, true},
      {"rank one, floor (4, 1)", {2, 2, 2, 2}, {4, 1}, {5.2, 1.2, 1.2, 2.2}, true},
      // v v^T with v = (1, 2, 2): eigenvalues 9, 0, 0 -> I + (8/9) v v^T.
      {"double zero eigenvalue", {1, 2, 2, 2, 4, 4, 2, 4, 4}, {1, 1, 1},
       {1 + 8.0 / 9, 16.0 / 9, 16.0 / 9, 16.0 / 9, 1 + 32.0 / 9, 32.0 / 9, 16.0 / 9, 32.0 / 9, 1 + 32.0 / 9}, true},
      {"within its floor", {3, 1, 1, 2}, {0.5, 0.5}, {3, 1, 1, 2}, false},
  };
  for (const auto& k : kCases) {
    const std::int64_t D = static_cast<std::int64_t>(k.floor.size());
    // One state at mean 0 with S0 = 1, S1 = 0 (so delta = 0), S2 = sigma, and a second
    // state without weight, which keeps what it had.
    Case c{k.name, ORVANEL_GAUSSIAN_FULL, 2, D, 0, std::vector<double>(2 * D, 0.5), k.floor, {}};
    for (int state = 0; state < 2; ++state)
      for (std::int64_t i = 0; i < D; ++i)
        for (std::int64_t j = 0; j < D; ++j) c.parameters.push_back(i == j ? 2.0 + state : 0.0);
    std::vector<double> statistics = {1.0, 0.0};
    statistics.resize(2 + 2 * D, 0.0);
    statistics[2] = 0x1p-3;  // delta_0 = 1/8, so the mean moves and sigma_00 takes 1/64 off
    std::vector<double> sigma = k.sigma;
    // Puts back the 1/64 that the square of the shift will take off, so the M-step meets exactly
    // the case's sigma. Powers of two keep both the addition and the subtraction free of rounding.
    sigma[0] += 0x1p-6;
    statistics.insert(statistics.end(), sigma.begin(), sigma.end());
    // The second state's matrix is filled with 7.0 although its weight is 0: the weight must
    // decide, and these values must not reach the result.
    statistics.resize(2 + 2 * D + 2 * D * D, 7.0);
    const Step step = maximised(c, statistics);
    EXPECT_EQ(step.parameters[0], 0.5 + 0x1p-3) << k.name;
    for (std::int64_t i = 1; i < 2 * D; ++i) EXPECT_EQ(step.parameters[i], 0.5) << k.name;
    for (std::int64_t i = 0; i < D * D; ++i) {
      EXPECT_TRUE(near(step.parameters[2 * D + i], k.want[i])) << k.name << " entry " << i;
      // The second index is the transposed entry: for D = 3, i = 1 maps to 1 * 3 + 0 = 3. Equality
      // is exact because prepare refuses an asymmetric covariance, and the M-step's result has to
      // be usable as the next parameters.
      EXPECT_EQ(step.parameters[2 * D + i], step.parameters[2 * D + (i % D) * D + i / D]) << "symmetric";
      EXPECT_EQ(step.parameters[2 * D + D * D + i], c.parameters[2 * D + D * D + i]) << "the empty state keeps it";
    }
    if (!k.floored) {
      // When no eigenvalue is clipped the covariance must come back exactly, which rebuilding it
      // from its eigenvectors would not ensure.
      for (std::int64_t i = 0; i < D * D; ++i) EXPECT_EQ(step.parameters[2 * D + i], k.sigma[i]) << "untouched bits";
    }
    EXPECT_EQ(step.floored, (std::vector<std::int32_t>{k.floored ? 1 : 0, 0})) << k.name;
  }
}

TEST(FamilyFloors, StatesWithoutWeightKeepTheirParameters) {
  // The second state of each family has statistics of zero weight.
  const struct {
    Case c;
    // The wanted values are ratios of the statistics: 1/4, 0/4 and 3/4 for the categorical, 10/4 =
    // 2.5 for the Poisson, 1/2 and 0/4 for the Bernoulli. The second state would be 0/0, so its
    // old parameters stand instead of a NaN.
    std::vector<double> statistics, want;
  } kCases[] = {
      {{"categorical", ORVANEL_CATEGORICAL, 2, 1, 3, {0.2, 0.3, 0.5, 0.1, 0.1, 0.8}, {}, {}},
       {1, 0, 3, 0, 0, 0}, {0.25, 0.0, 0.75, 0.1, 0.1, 0.8}},
      {{"poisson", ORVANEL_POISSON, 2, 1, 0, {1.0, 2.0}, {}, {}}, {4, 0, 10, 0}, {2.5, 2.0}},
      {{"bernoulli", ORVANEL_BERNOULLI, 2, 2, 0, {0.5, 0.5, 0.25, 0.75}, {}, {}},
       {2, 4, 0, 0, 1, 0, 0, 0}, {0.5, 0.0, 0.25, 0.75}},
  };
  for (const auto& k : kCases) {
    const Step step = maximised(k.c, k.statistics);
    EXPECT_EQ(step.parameters, k.want) << k.c.name;
    EXPECT_EQ(step.floored, (std::vector<std::int32_t>{0, 0})) << k.c.name;
  }
}

// ------------------------------------------------------------------ log n!

TEST(LogFactorial, TableExactAndSeriesWithinAFewUlp) {
  // Each table entry is log(n!) rounded to nearest: exact against long double's
  // rounding where that is unambiguous; the series from 128 on within 4 ulp.
  double worst = 0.0;
  // Whole numbers up to 299 cover the table and the start of the series. From 300 the steps grow
  // by a factor of 1.37, rounded down to stay whole, up to 2^53 - 1, the largest count the Poisson
  // support test accepts.
  std::vector<double> ns;
  for (double n = 0; n < 300; ++n) ns.push_back(n);
  for (double n = 300; n < 0x1p53; n = std::floor(n * 1.37)) ns.push_back(n);
  ns.push_back(0x1p53 - 1);
  for (const double n : ns) {
    const double got = ext::families::log_factorial(n);
    const long double exact = std::lgamma(static_cast<long double>(n) + 1.0L);
    const double nearest = static_cast<double>(exact);
    const double ulp = std::nextafter(std::fabs(nearest), kInf) - std::fabs(nearest);
    // For n of 0 and 1 the logarithm is 0 and the spacing next to it is the smallest subnormal, so
    // an error in ulps would mean nothing; the absolute value is used there, and the exact zero is
    // checked at the end.
    const double error = n < 2 ? std::fabs(got) : static_cast<double>(std::fabs((got - exact) / ulp));
    if (n < 128) {
      // Half an ulp is the bound for rounding to nearest; the extra thousandth allows for the
      // reference's own rounding.
      EXPECT_LE(error, 0.5 + 1e-3) << n;
    }
    worst = std::fmax(worst, error);
  }
  EXPECT_LE(worst, 4.0);
  EXPECT_EQ(bits(ext::families::log_factorial(0)), 0u);
  EXPECT_EQ(bits(ext::families::log_factorial(1)), 0u);
}

// A finite vector so far from a state's mean that x - mu overflows has density 0 there
// in either Gaussian family, observed fully or in part: -infinity, not a NaN that would
// spoil the step for every state; the other state's density is as usual.
TEST(FamilyOverflow, FarVectorsAreRuledOut) {
  const Case kCases[] = {
      {"full", ORVANEL_GAUSSIAN_FULL, 2, 3, 0,
       {-1e308, 0, 0, 1e308, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0.5, 0, 0.5, 1, 0, 0, 0, 1}, {},
       {1e308, 0, 0, 1e308, kNaN, 0}},
      {"diagonal", ORVANEL_GAUSSIAN_DIAGONAL, 2, 3, 0, {-1e308, 0, 0, 1e308, 0, 0, 1, 1, 1, 1, 1, 1}, {},
       {1e308, 0, 0, 1e308, kNaN, 0}},
  };
  for (const Case& c : kCases) {
    const auto family = prepared(c);
    // State 0 lies 2e308 away from the vector, past the largest double, so its first deviation is
    // infinite. In the full family a plain forward substitution would then multiply that infinity
    // by the factor's zero off the diagonal and get NaN. State 1 has its mean at the vector, and
    // step 1 repeats this with dimension 1 missing.
    std::vector<double> rows(4);
    family->log_densities(c.observations.data(), 0, 2, rows.data(), scratch_for(*family).data());
    for (const int t : {0, 1}) {
      EXPECT_EQ(rows[t * 2], -kInf) << c.name << " step " << t;
      EXPECT_TRUE(near(rows[t * 2 + 1], direct_log_density(c, t, 1))) << c.name << " step " << t;
    }
  }
}

// ------------------------------------------------------- support and refusals

TEST(FamilySupport, FirstStepOutside) {
  const struct {
    Case c;
    // An index of steps, not of values, or -1 when no step is outside. In the Bernoulli case with
    // D = 2 the mark 0.5 is value 5, hence step 5 / 2 = 2.
    std::int64_t first;
  } kCases[] = {
      {{"categorical whole symbols", ORVANEL_CATEGORICAL, 1, 1, 3, {0.5, 0.25, 0.25}, {}, {0, 2, -1, kNaN, 1}}, -1},
      {{"categorical past S", ORVANEL_CATEGORICAL, 1, 1, 3, {0.5, 0.25, 0.25}, {}, {0, 2, 3}}, 2},
      {{"categorical fraction", ORVANEL_CATEGORICAL, 1, 1, 3, {0.5, 0.25, 0.25}, {}, {0, 1.5}}, 1},
      {{"categorical -2", ORVANEL_CATEGORICAL, 1, 1, 3, {0.5, 0.25, 0.25}, {}, {-2}}, 0},
      {{"categorical infinity", ORVANEL_CATEGORICAL, 1, 1, 3, {0.5, 0.25, 0.25}, {}, {1, kInf}}, 1},
      {{"poisson counts", ORVANEL_POISSON, 1, 1, 0, {1.0}, {}, {0, 5, kNaN, 0x1p53 - 1, -0.0}}, -1},
      {{"poisson 2^53", ORVANEL_POISSON, 1, 1, 0, {1.0}, {}, {0, 0x1p53}}, 1},
      {{"poisson negative", ORVANEL_POISSON, 1, 1, 0, {1.0}, {}, {-1}}, 0},
      {{"poisson -1 is no missing code", ORVANEL_POISSON, 1, 1, 0, {1.0}, {}, {3, 2.5}}, 1},
      {{"diagonal infinity", ORVANEL_GAUSSIAN_DIAGONAL, 1, 2, 0, {0, 0, 1, 1}, {}, {1, kNaN, 3, -kInf}}, 1},
      {{"full infinity", ORVANEL_GAUSSIAN_FULL, 1, 2, 0, {0, 0, 1, 0, 0, 1}, {}, {1e308, kNaN, kInf, 0}}, 1},
      {{"bernoulli marks", ORVANEL_BERNOULLI, 1, 2, 0, {0.5, 0.5}, {}, {0, 1, kNaN, 1, 1, 0.5}}, 2},
      {{"bernoulli -0", ORVANEL_BERNOULLI, 1, 2, 0, {0.5, 0.5}, {}, {-0.0, 1, 2, 0}}, 1},
  };
  for (const auto& k : kCases) {
    const auto family = prepared(k.c);
    ASSERT_TRUE(family) << k.c.name;
    EXPECT_EQ(family->first_outside(k.c.observations.data(), 0, k.c.steps()), k.first) << k.c.name;
  }
}

TEST(FamilyRefusals, BadParameters) {
  const struct {
    Case c;
    // The cases fix both sides of several limits: a row sum off by 5e-10 passes and one off by
    // 2e-9 does not, a rate of -0.0 counts as zero while -1e-300 is refused, and a covariance must
    // equal its transpose exactly.
    std::int32_t code;
  } kCases[] = {
      {{"categorical negative", ORVANEL_CATEGORICAL, 1, 1, 2, {1.5, -0.5}, {}, {}}, ORVANEL_ERR_ARGUMENT},
      {{"categorical NaN", ORVANEL_CATEGORICAL, 1, 1, 2, {kNaN, 1.0}, {}, {}}, ORVANEL_ERR_ARGUMENT},
      {{"categorical row sum 1 - 2e-9", ORVANEL_CATEGORICAL, 2, 1, 2, {0.5, 0.5, 0.5, 0.5 - 2e-9}, {}, {}},
       ORVANEL_ERR_ARGUMENT},
      {{"categorical row sum 1 + 5e-10", ORVANEL_CATEGORICAL, 1, 1, 2, {0.5, 0.5 + 5e-10}, {}, {}}, ORVANEL_OK},
      {{"poisson negative", ORVANEL_POISSON, 2, 1, 0, {1.0, -0.0}, {}, {}}, ORVANEL_OK},
      {{"poisson negative", ORVANEL_POISSON, 2, 1, 0, {1.0, -1e-300}, {}, {}}, ORVANEL_ERR_ARGUMENT},
      {{"poisson infinite", ORVANEL_POISSON, 1, 1, 0, {kInf}, {}, {}}, ORVANEL_ERR_ARGUMENT},
      {{"diagonal mean NaN", ORVANEL_GAUSSIAN_DIAGONAL, 1, 1, 0, {kNaN, 1.0}, {}, {}}, ORVANEL_ERR_ARGUMENT},
      {{"diagonal variance 0", ORVANEL_GAUSSIAN_DIAGONAL, 1, 2, 0, {0, 0, 1, 0}, {}, {}}, ORVANEL_ERR_ARGUMENT},
      {{"diagonal variance infinite", ORVANEL_GAUSSIAN_DIAGONAL, 1, 1, 0, {0, kInf}, {}, {}}, ORVANEL_ERR_ARGUMENT},
      {{"diagonal floor 0", ORVANEL_GAUSSIAN_DIAGONAL, 1, 2, 0, {0, 0, 1, 1}, {1, 0}, {}}, ORVANEL_ERR_ARGUMENT},
      {{"diagonal floor NaN", ORVANEL_GAUSSIAN_DIAGONAL, 1, 1, 0, {0, 1}, {kNaN}, {}}, ORVANEL_ERR_ARGUMENT},
      {{"full asymmetric", ORVANEL_GAUSSIAN_FULL, 1, 2, 0, {0, 0, 1, 0.5, 0.5 + 0x1p-50, 1}, {}, {}},
       ORVANEL_ERR_ARGUMENT},
      {{"full singular", ORVANEL_GAUSSIAN_FULL, 1, 2, 0, {0, 0, 1, 1, 1, 1}, {}, {}}, ORVANEL_ERR_ARGUMENT},
      {{"full indefinite", ORVANEL_GAUSSIAN_FULL, 2, 2, 0, {0, 0, 0, 0, 1, 0, 0, 1, 1, 2, 2, 1}, {}, {}},
       ORVANEL_ERR_ARGUMENT},
      {{"full infinite", ORVANEL_GAUSSIAN_FULL, 1, 1, 0, {0, kInf}, {}, {}}, ORVANEL_ERR_ARGUMENT},
      {{"full mean infinite", ORVANEL_GAUSSIAN_FULL, 1, 1, 0, {kInf, 1}, {}, {}}, ORVANEL_ERR_ARGUMENT},
      {{"full floor negative", ORVANEL_GAUSSIAN_FULL, 1, 1, 0, {0, 1}, {-1}, {}}, ORVANEL_ERR_ARGUMENT},
      {{"bernoulli above 1", ORVANEL_BERNOULLI, 1, 2, 0, {0.5, 1.0 + 0x1p-52}, {}, {}}, ORVANEL_ERR_ARGUMENT},
      {{"bernoulli NaN", ORVANEL_BERNOULLI, 1, 1, 0, {kNaN}, {}, {}}, ORVANEL_ERR_ARGUMENT},
  };
  for (const auto& k : kCases) {
    std::unique_ptr<Family> family;
    EXPECT_EQ(ext::families::prepare(k.c.emission(), k.c.K, &family), k.code) << k.c.name;
    // The pointer is set exactly when the code is OK, so a refused family cannot be used by
    // mistake.
    EXPECT_EQ(family != nullptr, k.code == ORVANEL_OK) << k.c.name;
  }
}

TEST(FamilySizes, CountsAndRefusals) {
  const struct {
    std::int32_t family;
    std::int64_t K, D, S;
    std::int32_t code;
    // Full Gaussian, K = 8 and D = 3: 24 means and 72 covariance entries make 96 parameters; 8
    // weights, 24 first and 72 second moments make 104 statistics. Where a refusal is expected, -1
    // is the value the outputs start with, so they must be left alone.
    std::int64_t parameters, statistics;
  } kCases[] = {
      {ORVANEL_CATEGORICAL, 4, 1, 6, ORVANEL_OK, 24, 24},
      {ORVANEL_POISSON, 3, 1, 0, ORVANEL_OK, 3, 6},
      {ORVANEL_GAUSSIAN_DIAGONAL, 8, 3, 0, ORVANEL_OK, 48, 72},
      {ORVANEL_GAUSSIAN_FULL, 8, 3, 0, ORVANEL_OK, 96, 104},
      {ORVANEL_BERNOULLI, 15, 10, 0, ORVANEL_OK, 150, 300},
      {ORVANEL_BERNOULLI, 0, 10, 0, ORVANEL_OK, 0, 0},
      {0, 2, 1, 0, ORVANEL_ERR_ARGUMENT, -1, -1},
      {6, 2, 1, 0, ORVANEL_ERR_ARGUMENT, -1, -1},
      {ORVANEL_CATEGORICAL, 2, 1, 0, ORVANEL_ERR_SIZE, -1, -1},
      {ORVANEL_CATEGORICAL, 2, 2, 3, ORVANEL_ERR_SIZE, -1, -1},
      {ORVANEL_POISSON, 2, 1, 1, ORVANEL_ERR_SIZE, -1, -1},
      {ORVANEL_POISSON, -1, 1, 0, ORVANEL_ERR_SIZE, -1, -1},
      {ORVANEL_GAUSSIAN_DIAGONAL, 2, 0, 0, ORVANEL_ERR_SIZE, -1, -1},
      {ORVANEL_GAUSSIAN_FULL, 1, std::int64_t{1} << 31, 0, ORVANEL_ERR_SIZE, -1, -1},
      {ORVANEL_GAUSSIAN_FULL, 1, std::int64_t{1} << 32, 0, ORVANEL_ERR_SIZE, -1, -1},
      {ORVANEL_CATEGORICAL, std::int64_t{1} << 32, 1, std::int64_t{1} << 28, ORVANEL_ERR_SIZE, -1, -1},
      {ORVANEL_BERNOULLI, INT64_MAX, 1, 0, ORVANEL_ERR_SIZE, -1, -1},
  };
  for (const auto& k : kCases) {
    // The counts are asked for with null parameters, as they depend on the sizes alone. Among the
    // refused sizes, D = 2^32 squared would wrap to 0 in 64 bits, and D = 2^31 squared fits as a
    // count but not as a number of bytes.
    const orvanel_emission e{k.family, k.D, k.S, nullptr, nullptr, {}};
    std::int64_t parameters = -1, statistics = -1;
    EXPECT_EQ(orvanel_emission_sizes(&e, k.K, &parameters, &statistics), k.code) << k.family << " " << k.K;
    EXPECT_EQ(parameters, k.parameters) << k.family << " " << k.K;
    EXPECT_EQ(statistics, k.statistics) << k.family << " " << k.K;
  }
  orvanel_emission reserved{ORVANEL_POISSON, 1, 0, nullptr, nullptr, {0, 0, 0, 1}};
  std::int64_t n = 0;
  EXPECT_EQ(orvanel_emission_sizes(&reserved, 1, &n, &n), ORVANEL_ERR_ARGUMENT);
  // Cleared again, so that the next refusal can come from the null pointer and not from the
  // reserved word.
  reserved.reserved[3] = 0;
  EXPECT_EQ(orvanel_emission_sizes(&reserved, 1, nullptr, &n), ORVANEL_ERR_NULL);
  EXPECT_EQ(orvanel_emission_sizes(nullptr, 1, &n, &n), ORVANEL_ERR_NULL);
}

// ------------------------------------------------------------ orvanel_log_densities

// One call of the export over a case's arrays, each argument there to be spoilt.
struct Call {
  explicit Call(Case from)
      : c(std::move(from)), out(c.steps() * c.K, -7.0), emission(c.emission()), K(c.K),
        observations(c.observations.data()), steps(c.steps()), rows(out.data()) {}
  // emission_given, options_given, where_given, rows and observations point into the object
  // itself; a copy would keep pointing into the one it was made from.
  Call(const Call&) = delete;
  // The arguments are read at the moment of the call, so whatever a test changes after
  // construction takes effect.
  std::int32_t run() { return orvanel_log_densities(emission_given, K, observations, steps, rows, options_given, where_given); }

  // Must stay the first member: members are initialised in the order of declaration, and the ones
  // below take their sizes and pointers from c.
  Case c;
  // Starts at -7.0, which the refusal test looks for afterwards to show that no row was written.
  std::vector<double> out;
  orvanel_emission emission;
  orvanel_options options{};
  // The 7s tell a location that was reset to -1 from one that was never touched.
  orvanel_location where{7, 7};
  const orvanel_emission* emission_given = &emission;
  std::int64_t K;
  const double* observations;
  std::int64_t steps;
  double* rows;
  const orvanel_options* options_given = &options;
  orvanel_location* where_given = &where;
};

// A Bernoulli product over many steps (the table of patterns and, with some marks
// missing, the sums).
Case many_marks(std::int64_t T) {
  // One mark in fifty is missing, so about 0.98^10, or four steps in five, are complete.
  Case c{"marks", ORVANEL_BERNOULLI, 15, 10, 0, {}, {}, {}};
  Random random(11);
  for (int i = 0; i < 15 * 10; ++i) c.parameters.push_back(random.uniform());
  for (std::int64_t t = 0; t < T; ++t)
    for (int d = 0; d < 10; ++d) c.observations.push_back(random.below(50) == 0 ? kNaN : random.below(2));
  return c;
}

TEST(LogDensities, EveryThreadCountTheFamilysBits) {
  for (const Case& c : {many_marks(20000), cases()[3]}) {
    const auto family = prepared(c);
    std::vector<double> want(c.steps() * c.K);
    // The family evaluated in one block is the reference, so the export may not change a bit
    // however it divides the steps among threads.
    family->log_densities(c.observations.data(), 0, c.steps(), want.data(), scratch_for(*family).data());
    for (const std::int64_t threads : {-1, 0, 1, 3, 8}) {
      Call call(c);
      call.options.threads = threads < 0 ? 0 : threads;
      // A round of -1 stands for no options at all and no location, both of which the export must
      // accept as null.
      if (threads < 0) call.options_given = nullptr, call.where_given = nullptr;
      ASSERT_EQ(call.run(), ORVANEL_OK) << threads;
      EXPECT_EQ(bits(call.out), bits(want)) << c.name << ", threads " << threads;
      if (threads >= 0) {
        // Success too resets the location, from the 7s to -1.
        EXPECT_EQ(call.where.sequence, -1);
        EXPECT_EQ(call.where.step, -1);
      }
    }
  }
}

TEST(LogDensities, Refusals) {
  const Case gaussian{"", ORVANEL_GAUSSIAN_DIAGONAL, 2, 2, 0, {0, 0, 1, 1, 1, 1, 2, 2}, {0.5, 0.5},
                      {0, 1, 2, kNaN, kNaN, 5, 1, 1, 0, 0, 3, 3}};
  const struct {
    std::string name;
    // A lambda without captures, run on a Call already built. It may replace a pointer or change
    // values in place, but must not resize a vector, because the emission and the arguments
    // already hold its address.
    void (*spoil)(Call&);
    std::int32_t code;
    std::int64_t step;  // in *where, or -2 where it must stay as it was
  } kCases[] = {
      {"null emission", [](Call& k) { k.emission_given = nullptr; }, ORVANEL_ERR_NULL, -1},
      {"null observations", [](Call& k) { k.observations = nullptr; }, ORVANEL_ERR_NULL, -1},
      {"null rows", [](Call& k) { k.rows = nullptr; }, ORVANEL_ERR_NULL, -1},
      {"null parameters", [](Call& k) { k.emission.parameters = nullptr; }, ORVANEL_ERR_NULL, -1},
      {"negative steps", [](Call& k) { k.steps = -1; }, ORVANEL_ERR_SIZE, -1},
      {"steps x D past int64", [](Call& k) { k.steps = INT64_MAX / 2 + 1; }, ORVANEL_ERR_SIZE, -1},
      {"steps past the address space", [](Call& k) { k.steps = INT64_MAX / 8; }, ORVANEL_ERR_SIZE, -1},
      {"negative K", [](Call& k) { k.K = -1; }, ORVANEL_ERR_SIZE, -1},
      {"unknown family", [](Call& k) { k.emission.family = 9; }, ORVANEL_ERR_ARGUMENT, -1},
      {"emission reserved", [](Call& k) { k.emission.reserved[2] = 1; }, ORVANEL_ERR_ARGUMENT, -1},
      {"options flags", [](Call& k) { k.options.flags = ORVANEL_LOG_LIKELIHOODS; }, ORVANEL_ERR_ARGUMENT, -1},
      {"negative threads", [](Call& k) { k.options.threads = -2; }, ORVANEL_ERR_ARGUMENT, -1},
      {"threads above 1024", [](Call& k) { k.options.threads = 1025; }, ORVANEL_ERR_ARGUMENT, -1},
      {"options reserved", [](Call& k) { k.options.reserved[0] = 1; }, ORVANEL_ERR_ARGUMENT, -1},
      {"misaligned observations",
       [](Call& k) { k.observations = reinterpret_cast<const double*>(reinterpret_cast<const char*>(k.observations) + 1); },
       ORVANEL_ERR_ARGUMENT, -1},
      {"misaligned rows", [](Call& k) { k.rows = reinterpret_cast<double*>(reinterpret_cast<char*>(k.rows) + 4); },
       ORVANEL_ERR_ARGUMENT, -1},
      {"misaligned floor",
       [](Call& k) {
         k.emission.variance_floor =
             reinterpret_cast<const double*>(reinterpret_cast<const char*>(k.c.floor.data()) + 2);
       },
       ORVANEL_ERR_ARGUMENT, -1},
      {"a variance of 0", [](Call& k) { k.c.parameters[5] = 0.0; }, ORVANEL_ERR_ARGUMENT, -1},
      {"a floor of 0", [](Call& k) { k.c.floor[1] = 0.0; }, ORVANEL_ERR_ARGUMENT, -1},
      {"an infinite observation", [](Call& k) { k.c.observations[9] = -kInf; }, ORVANEL_ERR_ARGUMENT, 4},
      {"rows over the observations", [](Call& k) { k.rows = k.c.observations.data() + 1; }, ORVANEL_ERR_OVERLAP, -1},
      {"rows over the parameters", [](Call& k) { k.rows = k.c.parameters.data() - 3; }, ORVANEL_ERR_OVERLAP, -1},
      {"rows over the floor", [](Call& k) { k.rows = k.c.floor.data(); }, ORVANEL_ERR_OVERLAP, -1},
      {"location over the observations",
       [](Call& k) { k.where_given = reinterpret_cast<orvanel_location*>(k.c.observations.data() + 2); },
       ORVANEL_ERR_OVERLAP, -2},
      {"location over the parameters",
       [](Call& k) { k.where_given = reinterpret_cast<orvanel_location*>(k.c.parameters.data()); },
       ORVANEL_ERR_OVERLAP, -2},
      {"location misaligned",
       [](Call& k) { k.where_given = reinterpret_cast<orvanel_location*>(reinterpret_cast<char*>(&k.where) + 1); },
       ORVANEL_ERR_ARGUMENT, -2},
  };
  for (const auto& k : kCases) {
    Call call(gaussian);
    k.spoil(call);
    // Copied after the spoiling and before the call, so that the comparison at the end shows what
    // the call changed and not what the case did.
    const std::vector<double> observations = call.c.observations, parameters = call.c.parameters;
    EXPECT_EQ(call.run(), k.code) << k.name;
    if (k.step == -2) {
      // Here the location itself is unusable, lying over an input or misaligned, so the call must
      // report the error by its code alone. The comparison of the inputs below would catch a write
      // through the overlapping pointer.
      EXPECT_EQ(call.where.sequence, 7) << k.name;
      EXPECT_EQ(call.where.step, 7) << k.name;
    } else {
      EXPECT_EQ(call.where.sequence, -1) << k.name;
      // Of the refusals, just the infinite observation has a step to name: value 9 with D = 2 is
      // step 4. The others give -1.
      EXPECT_EQ(call.where.step, k.step) << k.name;
    }
    EXPECT_EQ(bits(call.out), bits(std::vector<double>(call.out.size(), -7.0))) << k.name << ": nothing written";
    EXPECT_EQ(bits(call.c.observations), bits(observations)) << k.name;
    EXPECT_EQ(bits(call.c.parameters), bits(parameters)) << k.name;
  }
}

TEST(LogDensities, NothingToDoAndCancelled) {
  // With no steps the vectors of observations and rows are empty and their data() may be null, so
  // a null pointer for an empty array must not count as an error.
  Call none(many_marks(0));
  EXPECT_EQ(none.run(), ORVANEL_OK);
  Case no_states = many_marks(10);
  // Just K changes; the parameters of the 15 states stay in the vector and the output is empty.
  no_states.K = 0;
  Call empty(no_states);
  EXPECT_EQ(empty.run(), ORVANEL_OK);
  Call cancelled(many_marks(5000));
  // Raised before the call starts, so the outcome does not depend on timing. Just the code is
  // checked, which leaves open what the rows hold after a cancelled call.
  const volatile int raised = 1;
  cancelled.options.cancel = &raised;
  EXPECT_EQ(cancelled.run(), ORVANEL_ERR_CANCELLED);
}

}  // namespace
}  // namespace orvanel::testing
