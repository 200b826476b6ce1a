// The batch engine of orvanel_ext beside the first library's drivers called sequence by
// sequence, and the probe's limits of one core, in one run: N = 1024 sequences of
// T = 1000 steps of the annotated chain (classes uniform over 1..M), filtered and
// smoothed. After the runs it prints one summary table of ns per step and sequence.
// Pass Google Benchmark's flags, e.g. --benchmark_filter=K:8/ for a quick look.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ext_bench.hpp"
#include "orvanel.h"
#include "orvanel_ext.h"
#include "probe.hpp"

namespace orvanel::bench {
namespace {

constexpr int kSteps = 1000, kSequences = 1024;

// One model and N sequences with their own likelihoods, classes and outputs.
struct Workload : Arrays {
  int K, M;
  std::vector<int> a;  // N blocks of T
  std::vector<orvanel_sequence> sequences;

  Workload(int states, int classes) : K(states), M(classes) {
    std::uint64_t state = 0x5eed + K * 16 + M;
    auto next = [&] {
      std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      return z ^ (z >> 31);
    };
    auto weight = [&] { return 0.05 + static_cast<double>(next() >> 11) * 0x1.0p-53; };
    draw(static_cast<std::size_t>(K) * M, static_cast<std::size_t>(K) * K * M,
         static_cast<std::size_t>(kSteps) * K * kSequences, weight);
    a.resize(static_cast<std::size_t>(kSteps) * kSequences);
    for (int& x : a) x = 1 + static_cast<int>(next() % static_cast<std::uint64_t>(M));
    for (int n = 0; n < kSequences; ++n) {
      const std::size_t at = static_cast<std::size_t>(n) * kSteps * K;
      sequences.push_back({kSteps, &E[at], &a[static_cast<std::size_t>(n) * kSteps], nullptr, &F[at], &G[at], &Tau[at],
                           0.0, -1, {}});
    }
  }

  void drivers() {
    int T = kSteps, k = K, m = M;
    for (int n = 0; n < kSequences; ++n) {
      const std::size_t at = static_cast<std::size_t>(n) * kSteps * K;
      int* classes = &a[static_cast<std::size_t>(n) * kSteps];
      Forward_Annot(&E[at], init.data(), A.data(), classes, &T, &k, &m, &F[at]);
      Backward_Annot(&F[at], A.data(), classes, &T, &k, &m, &Tau[at], &G[at]);
    }
  }

  int32_t batch(int threads) {
    const orvanel_model model{ORVANEL_ANNOTATED, K, M, init.data(), A.data(), {}};
    const orvanel_options options{threads, nullptr, 0, {}};
    return orvanel_smooth_many(&model, sequences.data(), kSequences, &options, nullptr);
  }
};

Workload& workload(int K, int M) {
  static std::map<std::pair<int, int>, Workload> cache;  // one at a time: the large ones take gigabytes
  const auto key = std::pair(K, M);
  if (!cache.count(key)) {
    cache.clear();
    cache.try_emplace(key, K, M);
  }
  return cache.at(key);
}

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// The memory a batch call streams through: `threads` threads each reading 32 MiB of its
// own and writing 32 MiB, far beyond the caches; the best of three, in GB/s of bytes
// read and written (the stores read each line first, which is not counted).
double copy_gb_per_s(int threads) {
  constexpr std::size_t kDoubles = std::size_t{32} << 17;
  std::vector<std::vector<double>> from(threads, std::vector<double>(kDoubles, 1.0)),
      to(threads, std::vector<double>(kDoubles, 0.0));
  double best = 0.0;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> started;
    for (int p = 0; p < threads; ++p)
      started.emplace_back([&, p] {
        for (std::size_t i = 0; i < kDoubles; ++i) to[p][i] = from[p][i] * 0.5;  // not a memcpy
      });
    for (std::thread& t : started) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, 2.0 * sizeof(double) * kDoubles * threads / seconds * 1e-9);
  }
  return best;
}

// A case's way: the drivers on one core, or the batch engine on `threads`.
void run_case(benchmark::State& state, int K, int M, int threads) {
  Workload& w = workload(K, M);
  for (auto _ : state) {
    if (threads == 0)
      w.drivers();
    else if (w.batch(threads) != ORVANEL_OK)
      state.SkipWithError("the batch call failed");
  }
  benchmark::DoNotOptimize(w.Tau.data());
  const double work = static_cast<double>(kSteps) * kSequences;
  state.counters["ns/(step.seq)"] =
      benchmark::Counter(work * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

struct Case {
  int K, M;
  std::string name(const char* way) const {
    return std::string(way) + "/K:" + std::to_string(K) + "/M:" + std::to_string(M);
  }
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (int M : {1, 4})
    for (int K : {2, 3, 4, 6, 8, 12, 16}) out.push_back({K, M});
  for (int K : {32, 64}) out.push_back({K, 1});
  return out;
}

// Per step and sequence: the forward pass's K^2 + K multiplies and as many adds and its
// K divisions; the backward pass's 2K^2 multiplies and adds (G and the sums), K
// multiplies (Tau) and K^2 divisions. Each kind at the rate the probe measured, one
// after the other.
double limit_ns(const Limits& l, int K) {
  const double k2 = static_cast<double>(K) * K;
  const double multiply_add_pairs = (k2 + K) + 2 * k2 + 0.5 * K;
  return multiply_add_pairs / l.muladd_lanes_per_ns + (k2 + K) / l.div_lanes_per_ns;
}

void print_summary(const Collector& c, const Limits& l) {
  const int P = cores();
  std::printf("\nOne core's limits (%s vectors), clock %.2f GHz: multiply + add %.2f lanes/ns, division %.3f lanes/ns\n",
              l.vectors, l.ghz, l.muladd_lanes_per_ns, l.div_lanes_per_ns);
  std::printf("Memory, read + written: one core %.1f GB/s, P cores %.1f GB/s\n", copy_gb_per_s(1), copy_gb_per_s(P));
  std::printf("Both passes of the annotated chain, N = %d sequences of T = %d, ns per step and sequence; P = %d cores.\n",
              kSequences, kSteps, P);
  std::printf("limit: the arithmetic of one step on one core at the probe's rates (see limit_ns).\n\n");
  std::printf("| K | M | drivers, 1 core | batch, 1 core | speed-up | limit | batch/limit | batch, P cores | "
              "P cores vs 1 | of P × 1 core |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  const double per = static_cast<double>(kSteps) * kSequences;
  for (const Case& k : cases()) {
    const auto get = [&](const std::string& name) {
      const auto it = c.ns.find(name);
      return it != c.ns.end() ? it->second * 1e6 / per : 0.0;  // ms per iteration
    };
    const double drivers = get(k.name("drivers")), one = get(k.name("batch_1")), all = get(k.name("batch_P"));
    if (drivers == 0 && one == 0 && all == 0) continue;
    const double limit = limit_ns(l, k.K);
    char cells[6][32] = {};
    const auto cell = [&](int i, const char* format, double x, bool shown) {
      if (shown) std::snprintf(cells[i], sizeof cells[i], format, x);
    };
    cell(0, "%.2f", drivers, drivers > 0);
    cell(1, "%.2f", one, one > 0);
    cell(2, "%.1f×", drivers / one, drivers > 0 && one > 0);
    cell(3, "%.2f", all, all > 0);
    cell(4, "%.1f×", one / all, one > 0 && all > 0);
    cell(5, "%.2f", one / all / P, one > 0 && all > 0);
    std::printf("| %d | %d | %s | %s | %s | %.2f | %.2f | %s | %s | %s |\n", k.K, k.M, cells[0], cells[1], cells[2],
                limit, one > 0 ? one / limit : 0.0, cells[3], cells[4], cells[5]);
  }
}

void register_all() {
  for (const Case& k : cases()) {
    benchmark::RegisterBenchmark(k.name("drivers").c_str(), run_case, k.K, k.M, 0)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(k.name("batch_1").c_str(), run_case, k.K, k.M, 1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(k.name("batch_P").c_str(), run_case, k.K, k.M, cores())
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace
}  // namespace orvanel::bench

int main(int argc, char** argv) {
  using namespace orvanel::bench;
  const Limits limits = probe_limits();
  register_all();
  return run_and_summarise(argc, argv, [&](const Collector& c) { print_summary(c, limits); });
}
