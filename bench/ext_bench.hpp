// What the benchmarks of orvanel_ext share: a workload's arrays, drawn and laid out the
// same way, and the run of the selected cases that keeps each one's time for the table
// printed after them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace orvanel::bench {

// A model's weights, the likelihoods of its sequences and room for the three outputs.
struct Arrays {
  std::vector<double> init, A, E, F, G, Tau;  // E, F, G, Tau: N blocks of T x K

  // init, A and then E drawn from `weight`; F, G and Tau zero, as many cells as E.
  template <class Weight>
  void draw(std::size_t init_size, std::size_t A_size, std::size_t cells, Weight&& weight) {
    init.resize(init_size);
    A.resize(A_size);
    E.resize(cells);
    for (auto* v : {&init, &A, &E})
      for (double& x : *v) x = weight();
    F.assign(cells, 0.0);
    G.assign(cells, 0.0);
    Tau.assign(cells, 0.0);
  }
};

// Keeps every run's time per iteration for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;  // by run name

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        ns[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

// Runs the registered cases that Google Benchmark's flags select, then `summary` on their
// times; 1 for a flag it does not know.
template <class Summary>
int run_and_summarise(int argc, char** argv, const Summary& summary) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  summary(collector);
  return 0;
}

}  // namespace orvanel::bench
