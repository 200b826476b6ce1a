// orvanel_smooth_many's two ways for a call's sequences, forced in turn: across the lanes
// in groups, or one at a time through the drivers. N sequences of T steps of the
// homogeneous chain, smoothed on 8 threads (and a few on one), their likelihoods ordinary and column-major
// or logs and row-major (as the E-step smooths them). After the runs it prints, for each
// shape, both ways' times, their ratio and the way the library chooses.
// Pass Google Benchmark's flags, e.g. --benchmark_filter=/2000/ for a quick look.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ext/route.hpp"
#include "ext_bench.hpp"
#include "orvanel_ext.h"

namespace orvanel::bench {
namespace {

// N sequences with their likelihoods, in both forms, and the outputs of a call.
struct Workload : Arrays {
  std::int64_t N, T;
  int K;
  std::vector<double> logs;  // row-major, N blocks of T x K
  std::vector<orvanel_sequence> plain, log_rows;

  Workload(std::int64_t count, std::int64_t steps, int states) : N(count), T(steps), K(states) {
    std::uint64_t state = 0x5eed + static_cast<std::uint64_t>(K);
    auto weight = [&] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return 0.05 + static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    const std::size_t cells = static_cast<std::size_t>(N * T) * K;
    draw(K, static_cast<std::size_t>(K) * K, cells, weight);
    logs.resize(cells);
    for (std::int64_t n = 0; n < N; ++n) {
      const std::size_t at = static_cast<std::size_t>(n * T) * K;
      for (std::int64_t t = 0; t < T; ++t)
        for (int k = 0; k < K; ++k) logs[at + t * K + k] = std::log(E[at + t + k * T]) - 700.0;
      plain.push_back({T, &E[at], nullptr, nullptr, &F[at], &G[at], &Tau[at], 0.0, -1, {}});
      log_rows.push_back({T, &logs[at], nullptr, nullptr, &F[at], &G[at], &Tau[at], 0.0, -1, {}});
    }
  }

  orvanel_model model() const { return {ORVANEL_HOMOGENEOUS, K, 1, init.data(), A.data(), {}}; }
};

// One workload at a time: the long ones take gigabytes.
Workload& workload(std::int64_t N, std::int64_t T, int K) {
  static std::unique_ptr<Workload> made;
  if (!made || made->N != N || made->T != T || made->K != K) {
    made.reset();
    made = std::make_unique<Workload>(N, T, K);
  }
  return *made;
}

const char* const kRouteNames[] = {"chosen", "lanes", "drivers"};

void run(benchmark::State& state, ext::Route route, bool logs, std::int64_t N, std::int64_t T, int K,
         std::int64_t threads) {
  Workload& w = workload(N, T, K);
  orvanel_options options{};
  options.threads = threads;
  options.flags = logs ? ORVANEL_LOG_LIKELIHOODS | ORVANEL_ROW_MAJOR_LIKELIHOODS : 0;
  const orvanel_model model = w.model();
  ext::force_route(route);
  for (auto _ : state) {
    const std::int32_t code = orvanel_smooth_many(&model, (logs ? w.log_rows : w.plain).data(), w.N, &options, nullptr);
    if (code != ORVANEL_OK) state.SkipWithError(orvanel_status_message(code));
    benchmark::ClobberMemory();
  }
  ext::force_route(ext::Route::Chosen);
}

// "route/input/N/T/K/threads", which the summary looks up; the shapes of one workload
// together.
void register_case(std::int64_t N, std::int64_t T, int K, std::int64_t threads) {
  for (const bool logs : {false, true})
    for (const ext::Route route : {ext::Route::Lanes, ext::Route::Drivers, ext::Route::Chosen}) {
      const std::string name = std::string(kRouteNames[static_cast<int>(route)]) + (logs ? "/logs/" : "/plain/") +
                               std::to_string(N) + "/" + std::to_string(T) + "/" + std::to_string(K) + "/" +
                               std::to_string(threads);
      benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { run(s, route, logs, N, T, K, threads); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
}

void register_cases() {
  for (const std::int64_t T : {2000, 200000})
    for (const int K : {4, 8, 15}) {
      for (const std::int64_t N : {2, 8, 24, 32, 48, 100})
        if (T * N * K <= 200000 * 48 * 8) register_case(N, T, K, 8);  // a few gigabytes at most
      for (const std::int64_t N : {2, 4, 8}) register_case(N, T, K, 1);
    }
}

}  // namespace
}  // namespace orvanel::bench

int main(int argc, char** argv) {
  orvanel::bench::register_cases();
  return orvanel::bench::run_and_summarise(argc, argv, [](const orvanel::bench::Collector& c) {
    std::printf("\n%-24s %10s %10s %10s %14s\n", "input/N/T/K/threads", "lanes ms", "drivers ms", "chosen ms",
                "drivers/lanes");
    for (const auto& [name, lanes] : c.ns) {
      const std::string prefix = "lanes/";
      if (name.rfind(prefix, 0) != 0) continue;
      const std::string shape = name.substr(prefix.size());
      const auto drivers = c.ns.find("drivers/" + shape), chosen = c.ns.find("chosen/" + shape);
      if (drivers == c.ns.end() || chosen == c.ns.end()) continue;
      std::printf("%-24s %10.2f %10.2f %10.2f %14.2f\n", shape.c_str(), lanes, drivers->second, chosen->second,
                  drivers->second / lanes);
    }
  });
}
