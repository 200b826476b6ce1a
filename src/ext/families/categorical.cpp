// Categorical emissions: state k emits symbol s in 0..S-1 with probability p[k*S + s].
// Statistics: K x S weighted counts, sum over t of tau[t, k]*[x_t = s], at k*S + s.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ext/families/kinds.hpp"
#include "ext/families/state_lanes.hpp"
#include "ext/logarithm.hpp"

namespace orvanel::ext::families {
namespace {

// Holds the fitted table twice: p_ by state, as maximise needs for its fallback, and its
// logarithms by symbol, as the per-step lookup reads them.
class Categorical final : public Family {
 public:
  Categorical(std::int64_t K, std::int64_t S, const double* p)
      : Family(K, 1),
        kernels_(family_kernels()),
        P_(padded(K, kernels_.width)),
        S_(S),
        p_(p, p + K * S),
        log_by_symbol_(K * S) {
    // Transposes while taking logarithms, so that a step's densities are one contiguous run of K
    // values.
    for (std::int64_t k = 0; k < K; ++k)
      for (std::int64_t s = 0; s < S; ++s) log_by_symbol_[s * K + k] = natural_log(p[k * S + s]);
  }

  std::int64_t parameter_count() const override { return states() * S_; }
  std::int64_t statistic_count() const override { return states() * S_; }
  // The counts' running sums by symbol, then a tile of posteriors.
  std::int64_t scratch_count() const override { return S_ * P_ + tile_count(P_); }

  // Returns the step index of the first observation that is neither missing, -1 nor a symbol, or
  // -1 when the whole range is acceptable.
  std::int64_t first_outside(const double* x, std::int64_t first, std::int64_t last) const override {
    for (std::int64_t t = first; t < last; ++t)
      if (!(is_missing(x[t]) || x[t] == -1.0 || symbol_of(x[t], S_) >= 0)) return t;
    return -1;
  }

  void log_densities(const double* x, std::int64_t first, std::int64_t last, double* rows, double*) const override {
    const std::int64_t K = states();
    for (std::int64_t t = first; t < last; ++t, rows += K) {
      const std::int64_t s = symbol_of(x[t], S_);
      // An observation without a symbol gives every state 0.0, a factor of one, so the step
      // favours no state.
      const double* from = s >= 0 ? log_by_symbol_.data() + s * K : nullptr;
      for (std::int64_t k = 0; k < K; ++k) rows[k] = from != nullptr ? from[k] : 0.0;
    }
  }

  void statistics(const double* x, const double* tau, std::int64_t T, std::int64_t first, std::int64_t last,
                  double* sums, double* scratch) const override {
    const std::int64_t K = states();
    double* const running = scratch;
    // Scratch arrives with arbitrary contents; its first S_*P_ doubles become the sums and the
    // tile lies behind them.
    std::fill(running, running + S_ * P_, 0.0);
    over_tiles(tau, T, first, last, K, P_, running + S_ * P_,
               [&](std::int64_t t, std::int64_t steps, const double* tile) {
                 kernels_.symbol_sums(x + t, steps, S_, tile, running, P_);
               });
    // Transposes back to state order and drops the padding: with K = 3, P_ = 4 and S_ = 2, state
    // 2's count of symbol 1 moves from running[6] to sums[5].
    for (std::int64_t k = 0; k < K; ++k)
      for (std::int64_t s = 0; s < S_; ++s) sums[k * S_ + s] = running[s * P_ + k];
  }

  void maximise(const double* counts, double* p, std::int32_t* floored, double*) const override {
    for (std::int64_t k = 0; k < states(); ++k) {
      const double* row = counts + k * S_;
      double total = 0.0;
      for (std::int64_t s = 0; s < S_; ++s) total += row[s];
      // Counts 3 and 1 give 0.75 and 0.25; a state with no weight keeps its current row, as 0/0
      // would be NaN.
      for (std::int64_t s = 0; s < S_; ++s) p[k * S_ + s] = total == 0.0 ? p_[k * S_ + s] : row[s] / total;
      if (floored != nullptr) floored[k] = 0;
    }
  }

 private:
  // Must stay declared before P_, whose initialiser reads the kernels' width.
  const FamilyKernels& kernels_;
  std::int64_t P_;  // the states padded to the kernels' width
  std::int64_t S_;
  std::vector<double> p_;
  std::vector<double> log_by_symbol_;  // log p[k, s] at s*K + k: one symbol's row of every state
};

}  // namespace

// Assigns *family only after every row has passed, so a rejected table leaves it untouched.
std::int32_t prepare_categorical(const orvanel_emission& emission, std::int64_t K, std::unique_ptr<Family>* family) {
  const std::int64_t S = emission.symbols;
  const double* p = emission.parameters;
  for (std::int64_t k = 0; k < K; ++k) {
    double total = 0.0;
    for (std::int64_t s = 0; s < S; ++s) {
      // Negated so that a NaN, which fails both comparisons, is rejected too.
      if (!(p[k * S + s] >= 0.0 && p[k * S + s] <= 1.0)) return ORVANEL_ERR_ARGUMENT;
      total += p[k * S + s];
    }
    // Allows for rounding in the caller's row, which is then used as given, not rescaled. With S =
    // 0 the total stays 0.0 and is refused here.
    if (!(std::fabs(total - 1.0) <= 1e-9)) return ORVANEL_ERR_ARGUMENT;
  }
  *family = std::make_unique<Categorical>(K, S, p);
  return ORVANEL_OK;
}

}  // namespace orvanel::ext::families
