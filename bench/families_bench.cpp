// Each emission family's log-densities and statistics on one thread, per step, on the
// shapes of the EM benchmark's targets: Gaussian K = 8 in D = 4 (diagonal and full),
// categorical K = 4 of 6 symbols, Poisson K = 8, Bernoulli K = 15 of D = 10 marks (and
// with every tenth mark missing). One sequence of T steps in one call each, through the
// kernel table the CPU chooses. Pass Google Benchmark's flags, e.g.
// --benchmark_filter=bernoulli.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ext/families/family.hpp"
#include "orvanel_ext.h"

namespace orvanel::bench {
namespace {

// Both the length of each workload's sequence and the item count per iteration, so the reported
// rate is in steps.
constexpr std::int64_t T = 8192;

// S is read only by the categorical case and stays 0 elsewhere; `missing` is a probability applied
// to each observed value, not to a whole step.
struct Shape {
  const char* name;
  int family;
  std::int64_t K, D, S;
  double missing;  // the share of missing dimensions
};
constexpr Shape kShapes[] = {
    {"gaussian_diagonal", ORVANEL_GAUSSIAN_DIAGONAL, 8, 4, 0, 0.0},
    {"gaussian_diagonal_gaps", ORVANEL_GAUSSIAN_DIAGONAL, 8, 4, 0, 0.1},
    {"gaussian_full", ORVANEL_GAUSSIAN_FULL, 8, 4, 0, 0.0},
    {"categorical", ORVANEL_CATEGORICAL, 4, 1, 6, 0.0},
    {"poisson", ORVANEL_POISSON, 8, 1, 0, 0.0},
    {"bernoulli", ORVANEL_BERNOULLI, 15, 10, 0, 0.0},
    {"bernoulli_gaps", ORVANEL_BERNOULLI, 15, 10, 0, 0.1},
};

// A shape's parameters, observations and posteriors, and the family prepared.
struct Workload {
  std::vector<double> parameters, observations, tau, rows, sums, scratch;
  std::unique_ptr<ext::families::Family> family;

  // The generator starts from the same state for each shape, so a shape gets identical data in
  // both of its benchmarks; reordering the draws below changes that data.
  explicit Workload(const Shape& s) {
    std::uint64_t state = 0x5eed;
    // The top 53 bits plus a half, scaled by 2^-53, so a draw is never zero.
    auto uniform = [&] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return (static_cast<double>(state >> 11) + 0.5) * 0x1.0p-53;
    };
    const std::int64_t K = s.K, D = s.D;
    switch (s.family) {
      case ORVANEL_CATEGORICAL:
        for (std::int64_t k = 0; k < K; ++k)
          for (std::int64_t v = 0; v < s.S; ++v) parameters.push_back(1.0 / static_cast<double>(s.S));
        // Symbols count from 0: with S = 6 a draw of 0.5 gives floor(3.0) = 3.
        for (std::int64_t t = 0; t < T; ++t) observations.push_back(std::floor(uniform() * static_cast<double>(s.S)));
        break;
      case ORVANEL_POISSON:
        // Rates rise by 4 per state, from 1 to 29 for K = 8.
        for (std::int64_t k = 0; k < K; ++k) parameters.push_back(1.0 + 4.0 * static_cast<double>(k));
        for (std::int64_t t = 0; t < T; ++t) observations.push_back(std::floor(uniform() * 40.0));
        break;
      case ORVANEL_BERNOULLI:
        // Probabilities stay within 0.05 to 0.95, away from the ends where a logarithm would be
        // infinite.
        for (std::int64_t i = 0; i < K * D; ++i) parameters.push_back(0.05 + 0.9 * uniform());
        for (std::int64_t i = 0; i < T * D; ++i) observations.push_back(uniform() < 0.3 ? 1.0 : 0.0);
        break;
      default:
        for (std::int64_t i = 0; i < K * D; ++i) parameters.push_back(3.0 * uniform());
        // Each state's block follows all the means. For the full family with D = 4, i = 0, 5, 10
        // and 15 are the diagonal and get 1.5, the rest 0.25, which keeps the matrix positive
        // definite; the diagonal family stores just D values of 1.5.
        for (std::int64_t k = 0; k < K; ++k)
          for (std::int64_t i = 0; i < (s.family == ORVANEL_GAUSSIAN_FULL ? D * D : D); ++i)
            parameters.push_back(s.family == ORVANEL_GAUSSIAN_DIAGONAL ? 1.5 : i % (D + 1) == 0 ? 1.5 : 0.25);
        for (std::int64_t i = 0; i < T * D; ++i) observations.push_back(3.0 * uniform());
    }
    // A draw is spent on each value even when `missing` is 0, so a shape and its gaps variant
    // share the same tau and the same values where none is missing.
    for (double& x : observations)
      if (uniform() < s.missing) x = std::nan("");
    // Weights of at most 1/K each; a step's K weights are not normalised to sum to 1.
    for (std::int64_t i = 0; i < T * K; ++i) tau.push_back(uniform() / static_cast<double>(K));
    orvanel_emission e{};
    e.family = s.family;
    e.dimensions = D;
    e.symbols = s.S;
    e.parameters = parameters.data();
    // The parameters must be complete by now, since `e` holds a raw pointer into the vector; the
    // counts below can be asked only of a prepared family.
    if (ext::families::prepare(e, K, &family) != ORVANEL_OK) std::abort();
    rows.resize(T * K);
    sums.resize(family->statistic_count());
    scratch.resize(family->scratch_count());
  }
};

void densities(benchmark::State& state, const Shape& s) {
  Workload w(s);
  // The workload is built before this loop, so its set-up is not timed.
  for (auto _ : state) {
    w.family->log_densities(w.observations.data(), 0, T, w.rows.data(), w.scratch.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * T);
}

void statistics(benchmark::State& state, const Shape& s) {
  Workload w(s);
  for (auto _ : state) {
    // `sums` starts at zero and is not cleared here between iterations.
    w.family->statistics(w.observations.data(), w.tau.data(), T, 0, T, w.sums.data(), w.scratch.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * T);
}

}  // namespace
}  // namespace orvanel::bench

int main(int argc, char** argv) {
  using namespace orvanel::bench;
  for (const Shape& s : kShapes) {
    // Capturing `s` by reference is sound because it names an element of kShapes, which outlives
    // the runs.
    benchmark::RegisterBenchmark((std::string("log_densities/") + s.name).c_str(),
                                 [&s](benchmark::State& state) { densities(state, s); });
    benchmark::RegisterBenchmark((std::string("statistics/") + s.name).c_str(),
                                 [&s](benchmark::State& state) { statistics(state, s); });
  }
  // Initialize removes the flags it recognises from argv, so it must precede the check for
  // leftovers.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
