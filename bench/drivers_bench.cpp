// The six drivers against their literal composition (literal.hpp) and a plain loop
// (plain.hpp), over T, K and M, with the heap each call takes; P threads on P sequences;
// and the probe's limits of one core.
// After the runs it prints one summary table with the speed-ups and the ratios to the
// limits. Pass Google Benchmark's flags, e.g. --benchmark_filter=fast/.*T:1000/ for a
// quick look.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "drivers.hpp"
#include "heap_ledger.hpp"
#include "literal.hpp"
#include "orvanel.h"
#include "plain.hpp"
#include "probe.hpp"
#include "support.hpp"

namespace orvanel::bench {
namespace {

// ---------------------------------------------------------------- workloads

using testing::Direction;
using testing::Variant;

struct Workload {
  Variant variant;
  int T, K, M;
  std::vector<double> E, init, A, F, Tau, G;
  std::vector<int> a, r;
};

// The arguments of one driver call on the workload. The forward pass writes into Tau,
// so that F stays the backward pass's input.
testing::Arguments arguments(Workload& w, Direction direction, int& T, int& K, int& M) {
  T = w.T, K = w.K, M = w.M;
  double* F = direction == Direction::Forward ? w.Tau.data() : w.F.data();
  return {w.E.data(), w.init.data(), w.A.data(), F, w.G.data(), w.Tau.data(), w.a.data(), w.r.data(), &T, &K, &M};
}

// Positive weights, classes uniform over 1..M, restarts at about 1 % of the steps; F is
// the forward pass of the model, as a backward call receives it.
Workload make_workload(Variant variant, int T, int K, int M, std::uint64_t seed) {
  testing::Random random(seed);
  auto weight = [&] { return 0.05 + random.uniform(); };
  const std::size_t cells = static_cast<std::size_t>(T) * K;
  Workload w{variant, T, K, M, {}, {}, {}, std::vector<double>(cells), std::vector<double>(cells),
             std::vector<double>(cells), std::vector<int>(T), std::vector<int>(T, 0)};
  w.E.resize(cells);
  for (double& x : w.E) x = weight();
  w.init.resize(static_cast<std::size_t>(K) * M);
  for (double& x : w.init) x = weight();
  w.A.resize(static_cast<std::size_t>(K) * K * M);
  for (double& x : w.A) x = weight();
  for (int& x : w.a) x = 1 + random.below(M);
  if (variant == Variant::Restarting)
    for (int& x : w.r) x = random.below(100) == 0;
  int t, k, m;
  testing::Arguments x = arguments(w, Direction::Forward, t, k, m);
  x.F = w.F.data();
  testing::driver(variant, Direction::Forward).call(x);
  return w;
}

// The workload in the plain loop's layout (without its restarts).
PlainModel plain_model(const Workload& w) {
  const int T = w.T, K = w.K, M = w.M;
  PlainModel p{T, K, M, std::vector<double>(w.E.size()), w.init, std::vector<double>(w.A.size()),
               std::vector<double>(w.A.size()), w.a};
  for (int t = 0; t < T; ++t)
    for (int k = 0; k < K; ++k) p.E[static_cast<std::size_t>(t) * K + k] = w.E[t + static_cast<std::size_t>(k) * T];
  for (int m = 0; m < M; ++m)
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j) {
        const double x = w.A[i + static_cast<std::size_t>(m * K + j) * K];
        p.A[static_cast<std::size_t>(m * K + i) * K + j] = x;
        p.At[static_cast<std::size_t>(m * K + j) * K + i] = x;
      }
  return p;
}

enum class Kind { Fast, Literal, Plain };
constexpr const char* kKindNames[] = {"fast/", "literal/", "plain/"};

// One driver call on the workload, through the library or through the literal composition.
void call(Workload& w, bool backward, bool literal) {
  const Direction direction = backward ? Direction::Backward : Direction::Forward;
  int T, K, M;
  const testing::Arguments x = arguments(w, direction, T, K, M);
  const testing::Driver& driver = testing::driver(w.variant, direction);
  if (literal)
    call_literally(driver, x);
  else
    driver.call(x);
}

// ------------------------------------------------------------- benchmarks

struct Case {
  Variant variant;
  bool backward;
  Kind kind;
  int T, K, M;

  std::string driver() const {
    return testing::driver(variant, backward ? Direction::Backward : Direction::Forward).name;
  }
  std::string key() const {
    return driver() + "/T:" + std::to_string(T) + "/K:" + std::to_string(K) + "/M:" + std::to_string(M);
  }
};

struct Row {
  Case c;
  double fast_ns = 0, literal_ns = 0, plain_ns = 0;
  std::size_t fast_heap = 0, literal_heap = 0;
};
std::map<std::string, Row> rows;  // by case key, in the order of the summary

// The probe's limits, measured before any benchmark runs.
Limits limits;

// The multiply-add rate of the cache level the forward steps read their weights from: the
// probe's sweep of the smallest buffer larger than the M class blocks of K^2 weights, which
// the benchmark's steps visit in turn (the rows and buffers need room beside them).
double forward_rate(const Case& c) {
  const double bytes = double(c.M) * c.K * c.K * sizeof(double);
  for (int s = 0; s < Limits::kSweeps; ++s)
    if (bytes < double(Limits::kSweepKiB[s]) * 1024) return limits.muladd_from[s];
  return limits.muladd_from[Limits::kSweeps - 1];
}

// A step's K^2 multiply-adds (forward) or divisions (backward) at the probe's rates, and
// the dependent chain from one step's row to the next: forward 2 multiplies, 2K adds and
// a division, backward 2 multiplies, a division and K adds.
double limit_ns(const Case& c) {
  return double(c.K) * c.K / (c.backward ? limits.div_lanes_per_ns : forward_rate(c));
}
double latency_ns(const Case& c) {
  return 2 * limits.mul_ns + limits.div_ns + (c.backward ? 1 : 2) * c.K * limits.add_ns;
}

// Counters shared by every kind of run.
void count(benchmark::State& state, const Case& c, std::size_t peak) {
  using benchmark::Counter;
  const double steps = c.T, work = steps * c.K * c.K;
  state.counters["ns/step"] = Counter(steps * 1e-9, Counter::kIsIterationInvariantRate | Counter::kInvert);
  state.counters["ns/(step.K2)"] = Counter(work * 1e-9, Counter::kIsIterationInvariantRate | Counter::kInvert);
  state.counters["heap_bytes"] = Counter(static_cast<double>(peak), Counter::kDefaults, Counter::kIs1024);
  state.counters["limit_ns/step"] = limit_ns(c);
  state.counters["latency_ns"] = latency_ns(c);
}

void run_plain(benchmark::State& state, Case c) {
  Workload w = make_workload(c.variant, c.T, c.K, c.M, 0x5eed + c.K);
  const PlainModel model = plain_model(w);
  rows[c.key()].c = c;
  std::vector<double> F(w.F.size()), Tau(w.F.size()), scratch(c.K);
  plain_forward(model, F.data(), scratch.data());
  for (auto _ : state) {
    if (c.backward)
      plain_backward(model, F.data(), Tau.data(), scratch.data());
    else
      plain_forward(model, Tau.data(), scratch.data());
  }
  benchmark::DoNotOptimize(Tau.data());
  count(state, c, 0);
}

void run_driver(benchmark::State& state, Case c) {
  const bool literal = c.kind == Kind::Literal;
  Workload w = make_workload(c.variant, c.T, c.K, c.M, 0x5eed + c.K);
  // The heap is observed once, on a call outside the timed ones: the ledger's
  // bookkeeping would weigh on the literal frame's block per row.
  Row& row = rows[c.key()];
  row.c = c;
  std::size_t& peak = literal ? row.literal_heap : row.fast_heap;
  if (peak == 0) peak = testing::observe_heap([&] { call(w, c.backward, literal); }).peak_bytes;
  for (auto _ : state) call(w, c.backward, literal);
  benchmark::DoNotOptimize(w.Tau.data());
  count(state, c, peak);
}

// Both passes of the variant with restarts, each thread on its own sequence.
void run_threads(benchmark::State& state) {
  constexpr int T = 1 << 16, K = 16, M = 4;
  Workload w = make_workload(Variant::Restarting, T, K, M, 0x7eed + state.thread_index());
  for (auto _ : state) {
    call(w, false, false);
    call(w, true, false);
  }
  // Summed over the threads, each counting its own iterations.
  state.counters["steps/s"] = benchmark::Counter(2.0 * T * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Keeps every run's time per iteration for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;  // by run name
  std::map<int, double> steps_per_s;  // thread runs, by thread count

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      ns[name] = run.GetAdjustedRealTime();
      if (name.rfind("threads/", 0) == 0) steps_per_s[static_cast<int>(run.threads)] = run.counters.at("steps/s");
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// --------------------------------------------------------------- summary


void print_limits(const Limits& l) {
  std::printf("\nOne core's limits (%s vectors), clock %.2f GHz:\n", l.vectors, l.ghz);
  std::printf("  separate multiply + add: %.2f lanes/ns = %.1f lanes/cycle\n", l.muladd_lanes_per_ns,
              l.muladd_lanes_per_ns / l.ghz);
  for (int s = 0; s < Limits::kSweeps; ++s)
    std::printf("    one operand swept from %3d KiB: %.2f lanes/ns = %.1f lanes/cycle\n", Limits::kSweepKiB[s],
                l.muladd_from[s], l.muladd_from[s] / l.ghz);
  std::printf("  division:                %.3f lanes/ns = %.2f lanes/cycle\n", l.div_lanes_per_ns,
              l.div_lanes_per_ns / l.ghz);
  std::printf("  latency add %.2f ns (%.1f cycles), multiply %.2f ns (%.1f), division %.2f ns (%.1f)\n", l.add_ns,
              l.add_ns * l.ghz, l.mul_ns, l.mul_ns * l.ghz, l.div_ns, l.div_ns * l.ghz);
  std::printf(
      "  bounds per step: forward K^2 multiply-adds at the sweep rate of the smallest buffer larger than the M·K^2\n"
      "  weights, backward K^2 divisions; latency: forward 2 mul + 2K add + div,\n"
      "  backward 2 mul + div + K add (the dependent chain from one step's row to the next)\n");
}

void print_summary(const Collector& collector, const Limits& l) {
  for (auto& [key, row] : rows) {
    const auto per_step = [&](Kind kind) {
      const auto run = collector.ns.find(kKindNames[int(kind)] + key);
      return run != collector.ns.end() ? run->second / row.c.T : 0.0;
    };
    row.fast_ns = per_step(Kind::Fast);
    row.literal_ns = per_step(Kind::Literal);
    row.plain_ns = per_step(Kind::Plain);
  }
  print_limits(l);
  std::printf("\n| driver | T | K | M | literal ns/step | fast ns/step | speed-up | fast ns/(step·K²) | limit ns/step "
              "| fast/limit | latency ns | fast/latency | plain ns/step | fast/plain | heap literal | heap fast |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  auto bytes = [](std::size_t b, char* out) {
    if (b >= 10u << 20)
      std::snprintf(out, 32, "%.0f MiB", b / 1048576.0);
    else
      std::snprintf(out, 32, "%.0f KiB", b / 1024.0);
  };
  std::vector<const Row*> ordered;
  for (const auto& [key, row] : rows) ordered.push_back(&row);
  std::sort(ordered.begin(), ordered.end(), [](const Row* x, const Row* y) {
    const Case &a = x->c, &b = y->c;
    return std::tuple(int(a.variant), a.backward, a.T, a.M, a.K) < std::tuple(int(b.variant), b.backward, b.T, b.M, b.K);
  });
  for (const Row* row : ordered) {
    const Case& c = row->c;
    const double k2 = double(c.K) * c.K;
    const double limit = limit_ns(c), latency = latency_ns(c);
    char lit[32] = "", fst[32] = "", speed[32] = "", lit_heap[32] = "", fast_heap[32] = "", plain[32] = "",
         versus[32] = "";
    if (row->plain_ns > 0) std::snprintf(plain, sizeof plain, "%.1f", row->plain_ns);
    if (row->plain_ns > 0 && row->fast_ns > 0) std::snprintf(versus, sizeof versus, "%.2f", row->fast_ns / row->plain_ns);
    if (row->literal_ns > 0) std::snprintf(lit, sizeof lit, "%.1f", row->literal_ns);
    if (row->fast_ns > 0) std::snprintf(fst, sizeof fst, "%.1f", row->fast_ns);
    if (row->literal_ns > 0 && row->fast_ns > 0) std::snprintf(speed, sizeof speed, "%.1f×", row->literal_ns / row->fast_ns);
    if (row->literal_ns > 0) bytes(row->literal_heap, lit_heap);
    if (row->fast_ns > 0) bytes(row->fast_heap, fast_heap);
    std::printf("| %s | %d | %d | %d | %s | %s | %s | %.3f | %.1f | %.2f | %.1f | %.2f | %s | %s | %s | %s |\n",
                c.driver().c_str(), c.T, c.K, c.M, lit, fst, speed, row->fast_ns / k2, limit, row->fast_ns / limit,
                latency, row->fast_ns / latency, plain, versus, lit_heap, fast_heap);
  }
  if (!collector.steps_per_s.empty()) {
    const double one = collector.steps_per_s.count(1) ? collector.steps_per_s.at(1) : 0;
    std::printf("\nP threads, each on its own sequence (both passes with restarts, T = 2^16, K = 16, M = 4):\n\n");
    std::printf("| P | steps/s | per thread | of P × one thread |\n|---:|---:|---:|---:|\n");
    for (const auto& [p, rate] : collector.steps_per_s)
      std::printf("| %d | %.3g | %.3g | %.2f |\n", p, rate, rate / p, one > 0 ? rate / (p * one) : 0.0);
  }
}

void register_all() {
  const Variant variants[] = {Variant::Homogeneous, Variant::Annotated, Variant::Restarting};
  __builtin_cpu_init();
  const bool plain = __builtin_cpu_supports("avx2");  // the plain loop is compiled for AVX2
  // 2^20 steps place the host's equal arrays a power of two apart; 2^20 + 1000 do not.
  for (int T : {1000, 1 << 20, (1 << 20) + 1000})
    for (Variant v : variants)
      for (bool backward : {false, true})
        for (int M : {1, 4}) {
          if (v == Variant::Homogeneous && M != 1) continue;
          for (int K : {2, 4, 8, 16, 32, 64, 128})
            for (Kind kind : {Kind::Fast, Kind::Literal, Kind::Plain}) {
              // The plain loop has no restarts: the annotated one stands beside them.
              if (kind == Kind::Plain && (!plain || v == Variant::Restarting)) continue;
              const Case c{v, backward, kind, T, K, M};
              rows[c.key()].c = c;
              benchmark::RegisterBenchmark((kKindNames[int(kind)] + c.key()).c_str(),
                                           kind == Kind::Plain ? run_plain : run_driver, c)
                  ->Unit(benchmark::kNanosecond)
                  ->UseRealTime();
            }
        }
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto* threads = benchmark::RegisterBenchmark("threads/restart_both_passes", run_threads);
  for (int p = 1; p < cores; p *= 2) threads->Threads(p);
  threads->Threads(cores)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace
}  // namespace orvanel::bench

int main(int argc, char** argv) {
  using namespace orvanel::bench;
  limits = probe_limits();
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  print_limits(limits);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  // Rows that the filter left out have no figures.
  for (auto it = rows.begin(); it != rows.end();)
    it = collector.ns.count("fast/" + it->first) || collector.ns.count("literal/" + it->first) ||
                 collector.ns.count("plain/" + it->first)
             ? std::next(it)
             : rows.erase(it);
  print_summary(collector, limits);
}
