// The E-step's count pass alone (span_counts with the ratio terms, as orvanel_em_statistics
// calls it) on one thread, for each kernel table this CPU runs: sequences of one span of
// ORVANEL_SPAN_STEPS steps, smoothed once, their counts taken again and again. The chain
// homogeneous, or annotated with three classes in runs of about 20 steps. Prints the time
// per step of each case after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ext/check.hpp"
#include "ext/counts.hpp"
#include "ext/kernels.hpp"
#include "ext/weights.hpp"
#include "ext_bench.hpp"
#include "orvanel_ext.h"

namespace orvanel::bench {
namespace {

// A sequence is exactly one span long, so one span_counts call over 0 to kSteps covers it. The
// summary divides by the product of both constants.
constexpr std::int64_t kSteps = ORVANEL_SPAN_STEPS, kSequences = 8;

// The sequences hold raw pointers into arrays and classes, so those buffers must not be
// reallocated once the constructor has filled them.
struct Workload {
  int K, M;
  Arrays arrays;
  std::vector<std::int32_t> classes;
  std::vector<orvanel_sequence> sequences;

  // The seed depends on the state count alone, so a case gets the same data in every run.
  Workload(int states, bool annotated) : K(states), M(annotated ? 3 : 1) {
    std::uint64_t state = 0x5eed + states;
    auto uniform = [&] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return (static_cast<double>(state >> 11) + 0.5) * 0x1.0p-53;
    };
    const std::size_t cells = static_cast<std::size_t>(kSequences * kSteps) * K;
    arrays.draw(static_cast<std::size_t>(K) * M, static_cast<std::size_t>(K) * K * M, cells,
                [&] { return 0.05 + uniform(); });
    classes.resize(static_cast<std::size_t>(kSequences * kSteps));
    std::int32_t klass = 1;
    for (std::int32_t& c : classes) {
      // About one step in 20 redraws the class, and the redraw may return the class already in
      // force. Without annotation the short circuit skips the draw and every class stays 1.
      if (annotated && uniform() < 0.05) klass = 1 + static_cast<std::int32_t>(uniform() * M);
      c = klass;
    }
    for (std::int64_t n = 0; n < kSequences; ++n) {
      const std::size_t at = static_cast<std::size_t>(n * kSteps) * K;
      // Likelihoods and outputs advance by kSteps * K values per sequence, classes by kSteps only:
      // with K = 4, sequence 2 starts at cell 8 * kSteps and at class 2 * kSteps.
      sequences.push_back({kSteps, &arrays.E[at], annotated ? &classes[n * kSteps] : nullptr, nullptr,
                           &arrays.F[at], &arrays.G[at], &arrays.Tau[at], 0.0, -1, {}});
    }
    // Smoothing here fills F, G and Tau before any timing starts.
    const orvanel_model m = model();
    if (const std::int32_t code = orvanel_smooth_many(&m, sequences.data(), kSequences, nullptr, nullptr);
        code != ORVANEL_OK) {
      std::fprintf(stderr, "%s\n", orvanel_status_message(code));
      std::abort();
    }
  }

  // The result borrows init and A, so it must not outlive this workload.
  orvanel_model model() const {
    return {M > 1 ? ORVANEL_ANNOTATED : ORVANEL_HOMOGENEOUS, K, M, arrays.init.data(), arrays.A.data(), {}};
  }
};

Workload& workload(int K, bool annotated) {
  // A missing key inserts a null pointer, which triggers the build. Later calls, including those
  // for other kernel tables, reuse the same smoothed data.
  static std::map<std::pair<int, bool>, std::unique_ptr<Workload>> made;
  auto& w = made[{K, annotated}];
  if (!w) w = std::make_unique<Workload>(K, annotated);
  return *w;
}

void run(benchmark::State& state, fast::Target target, int K, bool annotated) {
  // This must come before the kernels run, because cases are registered for every target whether
  // or not the CPU has its instructions.
  if (!fast::supported(target)) return state.SkipWithError("not supported by this CPU");
  Workload& w = workload(K, annotated);
  const orvanel_model model = w.model();
  const ext::Model m = ext::checked_model(model, nullptr);
  const ext::CountKernels& kernels = ext::kernel_tables(target).counts;
  // Rounds K up to a whole number of vectors: K = 6 with width 4 gives (6 + 3) / 4 * 4 = 8, while
  // K = 8 stays 8.
  const std::size_t P = (static_cast<std::size_t>(K) + kernels.width - 1) / kernels.width * kernels.width;
  const ext::CountLayout layout{static_cast<std::size_t>(K), static_cast<std::size_t>(w.M), P};
  std::vector<double> rows(layout.transitions()), out(layout.size()), scratch(ext::count_scratch(P));
  // The transposed transitions and the scratch depend on the model and P, not on the sequence, so
  // they are prepared once, outside the timed loop.
  ext::transpose_blocks(m, P, rows.data());
  ext::prepare_count_scratch(scratch.data(), P);
  for (auto _ : state)
    for (const orvanel_sequence& s : w.sequences)
      if (!ext::span_counts(m, layout, s, 0, kSteps, rows.data(), kernels, ext::CountTerms::ratios, out.data(),
                            scratch.data(), nullptr))
        std::abort();
  benchmark::DoNotOptimize(out.data());
  // One item is one step of one sequence.
  state.SetItemsProcessed(state.iterations() * kSequences * kSteps);
}

const char* target_name(fast::Target target) {
  switch (target) {
#if ORVANEL_X86_64
    case fast::Target::Avx2: return "avx2";
    case fast::Target::Avx512: return "avx512";
#elif ORVANEL_SVE
    case fast::Target::Sve256: return "sve256";
    case fast::Target::Sve512: return "sve512";
#endif
    // Any target without a case above is reported under this name.
    default: return "baseline";
  }
}

// Each case by a name of its own, "counts/table/chain/K", which the summary prints.
void register_cases() {
  for (const fast::Target target : fast::kTargets)
    for (const bool annotated : {false, true})
      for (const int K : {2, 3, 4, 6, 8, 12, 16, 20, 32}) {
        const std::string name = std::string("counts/") + target_name(target) + "/" +
                                 (annotated ? "annotated" : "homogeneous") + "/" + std::to_string(K);
        // Captures by value, because the loop variables are gone when the benchmark runs.
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { run(s, target, K, annotated); })
            ->Unit(benchmark::kMicrosecond);
      }
}

}  // namespace
}  // namespace orvanel::bench

int main(int argc, char** argv) {
  orvanel::bench::register_cases();
  return orvanel::bench::run_and_summarise(argc, argv, [](const orvanel::bench::Collector& c) {
    std::printf("\n%-36s %12s\n", "counts/table/chain/K", "ns per step");
    for (const auto& [name, us] : c.ns)  // per iteration, in the cases' unit
      std::printf("%-36s %12.2f\n", name.c_str(),
                  us * 1e3 / static_cast<double>(orvanel::bench::kSequences * orvanel::bench::kSteps));
  });
}
