// One EM iteration's E-step (orvanel_em_statistics, a diagonal Gaussian of K = 8 states
// in D = 4 dimensions) beside orvanel_smooth_many on the same sequences with their
// likelihoods given (ordinary, column-major; and the log-densities, row-major, as the
// E-step smooths them), on 1 and 8 threads, for many short sequences (N = 100 of
// T = 2000) and a few long ones (N = 24 of T = 200 000); and a Bernoulli product of
// K = 15 states over D = 10 marks on two sequences of T = 672 261, the shape of two
// chromosomes of binarized marks. After the runs it prints the ratios of the E-step to
// the smoothing.
// Pass Google Benchmark's flags, e.g. --benchmark_filter=/100/ for a quick look.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ext_bench.hpp"
#include "orvanel_ext.h"

namespace orvanel::bench {
namespace {

constexpr double kSpacing = 3.0;  // between the means of two Gaussian states, in each dimension

// The emission families of the workloads, and their shapes.
enum Family { kGaussian, kBernoulli };
struct Emission {
  Family family;
  int K, D;
};
constexpr Emission kEmissions[] = {{kGaussian, 8, 4}, {kBernoulli, 15, 10}};

// N sequences of T steps drawn from the chain and the family, their log-densities and
// likelihoods, and the outputs of both calls.
struct Workload {
  std::int64_t N, T;
  int K, D;
  std::vector<double> init, A, parameters, observations, log_densities, likelihoods, F, G, Tau, values;
  std::vector<orvanel_observed> observed;
  std::vector<orvanel_sequence> plain, logs;
  orvanel_emission emission{};
  orvanel_statistics statistics{};

  Workload(std::int64_t count, std::int64_t steps, Emission e) : N(count), T(steps), K(e.K), D(e.D) {
    std::uint64_t state = 0x5eed;
    auto uniform = [&] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return (static_cast<double>(state >> 11) + 0.5) * 0x1.0p-53;
    };
    init.assign(K, 1.0 / K);
    A.assign(K * K, 0.02 / (K - 1));
    for (int k = 0; k < K; ++k) A[k + k * K] = 0.98;
    const bool gaussian = e.family == kGaussian;
    for (int k = 0; k < K; ++k)
      for (int d = 0; d < D; ++d)  // means, or probabilities of a mark
        parameters.push_back(gaussian ? kSpacing * k + d : 0.05 + 0.9 * ((k * 7 + d * 3) % 11) / 10.0);
    if (gaussian) parameters.resize(2 * K * D, 1.5);  // variances
    emission.family = gaussian ? ORVANEL_GAUSSIAN_DIAGONAL : ORVANEL_BERNOULLI;
    emission.dimensions = D;
    emission.parameters = parameters.data();
    const std::size_t cells = static_cast<std::size_t>(N * T) * K;
    observations.resize(static_cast<std::size_t>(N * T) * D);
    int k = 0;
    for (std::size_t t = 0; t < static_cast<std::size_t>(N * T); ++t) {
      if (uniform() < 0.02) k = static_cast<int>(uniform() * K);
      for (int d = 0; d < D; ++d) {
        if (!gaussian) {
          observations[t * D + d] = uniform() < parameters[k * D + d] ? 1.0 : 0.0;
          continue;
        }
        const double normal = std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
        observations[t * D + d] = parameters[k * D + d] + std::sqrt(1.5) * normal;
      }
    }
    log_densities.resize(cells);
    likelihoods.resize(cells);
    F.assign(cells, 0.0), G.assign(cells, 0.0), Tau.assign(cells, 0.0);
    for (std::int64_t n = 0; n < N; ++n) {
      const std::size_t at = static_cast<std::size_t>(n * T) * K;
      const double* x = &observations[static_cast<std::size_t>(n * T) * D];
      if (orvanel_log_densities(&emission, K, x, T, &log_densities[at], nullptr, nullptr) != ORVANEL_OK) std::abort();
      for (std::int64_t t = 0; t < T; ++t)
        for (int j = 0; j < K; ++j) likelihoods[at + t + j * T] = std::exp(log_densities[at + t * K + j]);
      orvanel_observed o{};
      o.steps = T;
      o.observations = x;
      observed.push_back(o);
      plain.push_back({T, &likelihoods[at], nullptr, nullptr, &F[at], &G[at], &Tau[at], 0.0, -1, {}});
      logs.push_back({T, &log_densities[at], nullptr, nullptr, &F[at], &G[at], &Tau[at], 0.0, -1, {}});
    }
    std::int64_t parameter_count = 0, statistic_count = 0;
    orvanel_emission_sizes(&emission, K, &parameter_count, &statistic_count);
    values.resize(K * K + 2 * K + static_cast<std::size_t>(statistic_count));
    statistics.transitions = values.data();
    statistics.initial = values.data() + K * K;
    statistics.occupancy = values.data() + K * K + K;
    statistics.emission = values.data() + K * K + 2 * K;
  }

  orvanel_model model() const { return {ORVANEL_HOMOGENEOUS, K, 1, init.data(), A.data(), {}}; }
};

Workload& workload(std::int64_t N, std::int64_t T, Emission e) {
  static std::map<std::tuple<std::int64_t, std::int64_t, int>, std::unique_ptr<Workload>> made;
  auto& w = made[{N, T, e.family}];
  if (!w) w = std::make_unique<Workload>(N, T, e);
  return *w;
}

enum Call { kEStep, kSmoothPlain, kSmoothLogs };
const char* const kCallNames[] = {"em_statistics", "smooth_many", "smooth_many_logs"};

void run(benchmark::State& state, Call call, std::int64_t N, std::int64_t T, Emission e, std::int64_t threads) {
  Workload& w = workload(N, T, e);
  orvanel_options options{};
  options.threads = threads;
  options.flags = call == kSmoothLogs ? ORVANEL_LOG_LIKELIHOODS | ORVANEL_ROW_MAJOR_LIKELIHOODS : 0;
  const orvanel_model model = w.model();
  for (auto _ : state) {
    const std::int32_t code =
        call == kEStep
            ? orvanel_em_statistics(&model, &w.emission, w.observed.data(), w.N, nullptr, &options, &w.statistics,
                                    nullptr)
            : orvanel_smooth_many(&model, (call == kSmoothLogs ? w.logs : w.plain).data(), w.N, &options, nullptr);
    if (code != ORVANEL_OK) state.SkipWithError(orvanel_status_message(code));
    benchmark::ClobberMemory();
  }
}

// Each case by a name of its own, "call/N/T/threads" (the Gaussian) or
// "call/N/T/threads/bernoulli", which the summary looks up.
void register_cases() {
  for (const auto& [N, T, e] : {std::tuple<std::int64_t, std::int64_t, Emission>{100, 2000, kEmissions[0]},
                                {24, 200000, kEmissions[0]},
                                {2, 672261, kEmissions[1]}})
    for (const std::int64_t threads : {1, 8})
      for (const Call call : {kEStep, kSmoothPlain, kSmoothLogs}) {
        const std::string name = std::string(kCallNames[call]) + "/" + std::to_string(N) + "/" + std::to_string(T) +
                                 "/" + std::to_string(threads) + (e.family == kBernoulli ? "/bernoulli" : "");
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { run(s, call, N, T, e, threads); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
}

}  // namespace
}  // namespace orvanel::bench

int main(int argc, char** argv) {
  orvanel::bench::register_cases();
  return orvanel::bench::run_and_summarise(argc, argv, [](const orvanel::bench::Collector& c) {
    std::printf("\n%-28s %10s %10s %10s %8s %8s\n", "N/T/threads", "E-step ms", "smooth ms", "logs ms", "ratio",
                "to logs");
    for (const auto& [name, ms] : c.ns) {  // in the cases' unit
      const std::string prefix = "em_statistics/";
      if (name.rfind(prefix, 0) != 0) continue;
      const std::string shape = name.substr(prefix.size());
      const auto plain = c.ns.find("smooth_many/" + shape), logs = c.ns.find("smooth_many_logs/" + shape);
      if (plain == c.ns.end() || logs == c.ns.end()) continue;
      std::printf("%-28s %10.2f %10.2f %10.2f %8.2f %8.2f\n", shape.c_str(), ms, plain->second, logs->second,
                  ms / plain->second, ms / logs->second);
    }
  });
}
