// The most likely path and the expected counts of orvanel_ext beside its forward pass
// (orvanel_smooth_many, filtering only) in one run: many sequences (N = 1024 of T = 1000,
// the lanes across sequences) and one long sequence (T = 2^17, the lanes across states
// for the path), the annotated chain with M = 1, on one core. After the runs it prints one
// table of ns per step and sequence, with the ratios to the forward pass and the
// arithmetic limit of the forward step at the probe's rates.
// Pass Google Benchmark's flags, e.g. --benchmark_filter=K:8$ for a quick look.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ext_bench.hpp"
#include "orvanel.h"
#include "orvanel_ext.h"
#include "probe.hpp"

namespace orvanel::bench {
namespace {

constexpr std::int64_t kManySteps = 1000, kManySequences = 1024, kLongSteps = 1 << 17;
constexpr int kStates[] = {2, 3, 4, 8, 16, 32};

// N sequences of T steps of one model: likelihoods, all three outputs, the paths.
struct Workload : Arrays {
  int K;
  std::int64_t N, T;
  std::vector<std::int32_t> classes, states;
  std::vector<orvanel_sequence> sequences;
  std::vector<orvanel_path> paths;

  Workload(int states_, std::int64_t count, std::int64_t steps) : K(states_), N(count), T(steps) {
    std::uint64_t state = 0x9a7b + K;
    auto weight = [&] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return 0.05 + static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    draw(K, static_cast<std::size_t>(K) * K, static_cast<std::size_t>(N * T) * K, weight);
    classes.assign(static_cast<std::size_t>(N * T), 1);
    states.assign(static_cast<std::size_t>(N * T), 0);
    for (std::int64_t n = 0; n < N; ++n) {
      const std::size_t at = static_cast<std::size_t>(n * T) * K;
      sequences.push_back({T, &E[at], &classes[n * T], nullptr, &F[at], &G[at], &Tau[at], 0.0, -1, {}});
      paths.push_back({&states[n * T], 0.0, -1, {}});
    }
  }

  orvanel_model model() const { return {ORVANEL_ANNOTATED, K, 1, init.data(), A.data(), {}}; }

  // Filters only: predicted and smoothed null for the forward pass.
  bool forward() {
    for (auto& s : sequences) s.predicted = s.smoothed = nullptr;
    const bool ok = smooth();
    for (std::int64_t n = 0; n < N; ++n) {
      sequences[n].predicted = &G[static_cast<std::size_t>(n * T) * K];
      sequences[n].smoothed = &Tau[static_cast<std::size_t>(n * T) * K];
    }
    return ok;
  }
  // The first library's forward driver, sequence by sequence.
  bool driver() {
    int t = static_cast<int>(T), k = K, m = 1;
    for (std::int64_t n = 0; n < N; ++n) {
      const std::size_t at = static_cast<std::size_t>(n * T) * K;
      Forward_Annot(&E[at], init.data(), A.data(), &classes[n * T], &t, &k, &m, &F[at]);
    }
    return true;
  }
  bool smooth() {
    const orvanel_model m = model();
    const orvanel_options o{1, nullptr, 0, {}};
    return orvanel_smooth_many(&m, sequences.data(), N, &o, nullptr) == ORVANEL_OK;
  }
  bool viterbi() {
    const orvanel_model m = model();
    const orvanel_options o{1, nullptr, 0, {}};
    return orvanel_viterbi(&m, sequences.data(), paths.data(), N, &o, nullptr) == ORVANEL_OK;
  }
  bool counts() {
    std::vector<double> transitions(static_cast<std::size_t>(K) * K), initial(K), occupancy(K);
    orvanel_counts c{transitions.data(), initial.data(), occupancy.data(), 0.0, {}};
    const orvanel_model m = model();
    const orvanel_options o{1, nullptr, 0, {}};
    return orvanel_expected_counts(&m, sequences.data(), N, &o, &c, nullptr) == ORVANEL_OK;
  }
};

Workload& workload(int K, bool many) {
  static std::unique_ptr<Workload> current;  // one at a time: the large ones take a gigabyte
  const std::int64_t N = many ? kManySequences : 1, T = many ? kManySteps : kLongSteps;
  if (!current || current->K != K || current->N != N) {
    current.reset();
    current = std::make_unique<Workload>(K, N, T);
    current->smooth();  // the counts read F, G and Tau
  }
  return *current;
}

const char* const kWays[] = {"forward", "viterbi", "counts", "driver"};
constexpr int kWayCount = 4;

void run_case(benchmark::State& state, int K, bool many, int way) {
  Workload& w = workload(K, many);
  for (auto _ : state) {
    const bool ok = way == 0 ? w.forward() : way == 1 ? w.viterbi() : way == 2 ? w.counts() : w.driver();
    if (!ok) state.SkipWithError("the call failed");
  }
  benchmark::DoNotOptimize(w.states.data());
}

std::string name(int way, bool many, int K) {
  return std::string(kWays[way]) + (many ? "/many" : "/one") + "/K:" + std::to_string(K);
}

// The forward step's K^2 + K multiplies and as many adds, and its K divisions, at the
// probe's rates.
double forward_limit_ns(const Limits& l, int K) {
  const double k2 = static_cast<double>(K) * K;
  return (k2 + K) / l.muladd_lanes_per_ns + K / l.div_lanes_per_ns;
}

void print_summary(const Collector& c, const Limits& l) {
  std::printf("\nOne core (%s vectors), clock %.2f GHz: multiply + add %.2f lanes/ns, division %.3f lanes/ns\n",
              l.vectors, l.ghz, l.muladd_lanes_per_ns, l.div_lanes_per_ns);
  std::printf("ns per step and sequence; many: N = %lld of T = %lld, one: T = %lld; annotated chain, M = 1.\n\n",
              static_cast<long long>(kManySequences), static_cast<long long>(kManySteps),
              static_cast<long long>(kLongSteps));
  std::printf("forward: orvanel_smooth_many filtering only; driver: orvanel.h's Forward_Annot on each sequence.\n\n");
  std::printf(
      "| K | forward limit | many: forward | viterbi | ×fwd | counts | ×fwd | one: forward | driver | viterbi | "
      "×fwd | ×driver | counts | ×fwd |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (int K : kStates) {
    double t[2][kWayCount] = {};
    for (int many = 0; many < 2; ++many)
      for (int way = 0; way < kWayCount; ++way) {
        const auto it = c.ns.find(name(way, many == 1, K));
        const double steps = many == 1 ? static_cast<double>(kManySteps) * kManySequences : kLongSteps;
        t[many][way] = it != c.ns.end() ? it->second * 1e6 / steps : 0.0;  // ms per iteration
      }
    const auto ratio = [](double x, double of) { return of > 0 ? x / of : 0.0; };
    std::printf("| %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n",
                K, forward_limit_ns(l, K), t[1][0], t[1][1], ratio(t[1][1], t[1][0]), t[1][2], ratio(t[1][2], t[1][0]),
                t[0][0], t[0][3], t[0][1], ratio(t[0][1], t[0][0]), ratio(t[0][1], t[0][3]), t[0][2],
                ratio(t[0][2], t[0][0]));
  }
}

}  // namespace
}  // namespace orvanel::bench

int main(int argc, char** argv) {
  using namespace orvanel::bench;
  const Limits limits = probe_limits();
  for (bool many : {true, false})
    for (int K : kStates)
      for (int way = 0; way < kWayCount; ++way)
        if (way < 3 || !many)
          benchmark::RegisterBenchmark(name(way, many, K).c_str(), run_case, K, many, way)
              ->UseRealTime()
              ->Unit(benchmark::kMillisecond);
  return run_and_summarise(argc, argv, [&](const Collector& c) { print_summary(c, limits); });
}
