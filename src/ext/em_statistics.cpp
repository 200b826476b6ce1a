// The E-step of many sequences, in four passes over spans of ORVANEL_SPAN_STEPS steps:
// the observations checked against the family's support, the family's log-densities
// written row-major into each sequence's T x K posterior buffer, the sequences smoothed
// there as orvanel_smooth_many smooths log-likelihoods (the backward pass reads F, never
// the likelihoods, so the densities and Tau share one buffer), and each span's counts and
// statistics added, weighted, to the call's one set of exact sums under a lock. The spans
// of the other passes run on every thread whatever the number of sequences; each span's
// sums depend on it alone, and exact sums add in any order, so no bit depends on the
// threads. Fewer sequences than threads are smoothed through the drivers, a thread each,
// and the densities' pass puts their likelihoods in the drivers' layout beforehand.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "ext/alone.hpp"
#include "ext/batch.hpp"
#include "ext/check.hpp"
#include "ext/counts.hpp"
#include "ext/em.hpp"
#include "ext/exact.hpp"
#include "ext/heap.hpp"
#include "ext/kernels.hpp"
#include "ext/pool.hpp"
#include "ext/route.hpp"
#include "ext/runs.hpp"
#include "ext/smooth_run.hpp"
#include "ext/weights.hpp"

namespace orvanel::ext {
namespace {

constexpr std::int64_t kSpan = ORVANEL_SPAN_STEPS;
std::int64_t spans_of(std::int64_t T) { return (T + kSpan - 1) / kSpan; }

// The spans of every sequence in index order, span s of sequence n the call's
// (starts[n] + s)-th.
class Spans {
 public:
  Spans(const orvanel_observed* sequences, std::int64_t count, std::int64_t* starts)
      : sequences_(sequences), count_(count), starts_(starts) {
    starts_[0] = 0;
    for (std::int64_t n = 0; n < count; ++n) starts_[n + 1] = starts_[n] + spans_of(sequences[n].steps);
  }
  std::int64_t count() const { return starts_[count_]; }
  struct Span {
    std::int64_t sequence, first, last;
  };
  Span at(std::int64_t x) const {
    const std::int64_t n = std::upper_bound(starts_, starts_ + count_ + 1, x) - starts_ - 1;
    const std::int64_t first = (x - starts_[n]) * kSpan, T = sequences_[n].steps;
    return {n, first, first + kSpan < T ? first + kSpan : T};
  }

 private:
  const orvanel_observed* sequences_;
  std::int64_t count_;
  std::int64_t* starts_;
};

// Yields until done(); false if the call stopped first. The waits are the call's
// threads' differences in finishing one pass, a piece or so of work.
template <class Done>
bool wait_until(const std::atomic<bool>& stopped, const Done& done) {
  while (!done()) {
    if (stopped.load(std::memory_order_relaxed)) return false;
    std::this_thread::yield();
  }
  return true;
}

// One pass of the call over `pieces` pieces of work (spans, or sequences), on the
// threads that the call started once for all its passes: each thread takes pieces from a
// counter, then waits until every piece is done, so that no thread begins the next pass
// before this one is whole. A piece that returns false stops the call: every thread then
// leaves its passes.
class Pass {
 public:
  explicit Pass(std::int64_t pieces) : pieces_(pieces) {}

  // False when the call stopped, in this pass or another.
  template <class Piece>
  bool run(std::atomic<bool>& stopped, const Piece& piece) {
    for (;;) {
      if (stopped.load(std::memory_order_relaxed)) return false;
      const std::int64_t x = next_.fetch_add(1, std::memory_order_relaxed);
      if (x >= pieces_) break;
      if (!piece(x)) {
        stopped.store(true, std::memory_order_relaxed);
        return false;
      }
      done_.fetch_add(1, std::memory_order_release);
    }
    return wait_until(stopped, [this] { return done_.load(std::memory_order_acquire) == pieces_; });
  }

 private:
  std::int64_t pieces_;
  std::atomic<std::int64_t> next_{0}, done_{0};
};

double weight_of(const double* weights, std::int64_t n) { return weights != nullptr ? weights[n] : 1.0; }

// Steps [first, last) of a prepared sequence r: its log-densities (row-major, in Tau)
// into the drivers' likelihoods, column-major, exponentiated and shifted as run_alone
// does it; and one write to each page of those steps' F and G, their first touch.
void prepare_span(const orvanel_sequence& r, std::size_t K, std::int64_t first, std::int64_t last,
                  ExponentiateSteps exponentiate) {
  const std::size_t T = static_cast<std::size_t>(r.steps);
  auto* E = const_cast<double*>(r.likelihoods);  // the call's own block
  double* shifts = r.predicted + T * K;
  for (std::size_t k = 0; k < K; ++k) {
    double* column = E + k * T;
    for (std::int64_t t = first; t < last; ++t) column[t] = r.smoothed[static_cast<std::size_t>(t) * K + k];
  }
  exponentiate(E, static_cast<int>(K), T, first, last, shifts);
  constexpr std::int64_t kPageDoubles = 4096 / sizeof(double);
  for (std::size_t k = 0; k < K; ++k)
    for (double* column : {r.filtered + k * T, r.predicted + k * T}) {
      for (std::int64_t t = first; t < last; t += kPageDoubles) column[t] = 0.0;
      column[last - 1] = 0.0;
    }
}

// A prepared sequence smoothed through the drivers. One the drivers decline (their
// working block refused) still holds its log-densities in Tau, and is smoothed from them
// as orvanel_smooth_many would, on its thread alone. ORVANEL_OK, or what stopped it.
std::int32_t smooth_prepared(const orvanel_model& model, const Model& m, orvanel_sequence& r,
                             const orvanel_options& smoothing, const volatile int* cancel) {
  const std::size_t T = static_cast<std::size_t>(r.steps), K = static_cast<std::size_t>(m.K);
  const Alone alone = run_prepared(m, r, r.predicted + T * K, cancel);
  if (alone != Alone::Declined) return alone == Alone::Done ? ORVANEL_OK : ORVANEL_ERR_CANCELLED;
  orvanel_sequence logs = r;
  logs.likelihoods = r.smoothed;
  logs.predicted = nullptr;
  orvanel_options one = smoothing;
  one.threads = 1;
  const std::int32_t code = run_smooth(model, &logs, 1, &one);
  r.log_likelihood = logs.log_likelihood;
  r.first_zero_step = logs.first_zero_step;
  return code;
}

}  // namespace

std::int32_t run_em_statistics(const orvanel_model& model, const families::Family& family, orvanel_observed* sequences,
                               std::int64_t count, const double* weights, const orvanel_options* options,
                               orvanel_statistics& statistics, orvanel_location* outside) {
  const Model m = checked_model(model, nullptr);
  const int K = m.K;
  const std::size_t Ku = static_cast<std::size_t>(K);
  const StatisticLayout out{Ku, static_cast<std::size_t>(m.M), static_cast<std::size_t>(family.statistic_count())};
  const CountKernels& counts = kernel_tables(fast::tuning().target).counts;
  const std::size_t P = (Ku + counts.width - 1) / counts.width * counts.width;
  const CountLayout layout{Ku, out.M, P};
  const volatile int* cancel = cancel_flag(options);
  orvanel_options smoothing = options != nullptr ? *options : orvanel_options{};
  smoothing.flags = ORVANEL_LOG_LIKELIHOODS | ORVANEL_ROW_MAJOR_LIKELIHOODS;

  double steps = 0.0;
  std::int64_t span_count = 0;
  for (std::int64_t n = 0; n < count; ++n) {
    steps += static_cast<double>(sequences[n].steps);
    span_count += spans_of(sequences[n].steps);
  }
  const int threads = span_count > 0 ? threads_worth(span_count, steps, K, options) : 1;
  // Fewer sequences than threads, each through the drivers on a thread of its own: the
  // pass of the densities, on every thread, then also puts each sequence's likelihoods in
  // the drivers' layout (exponentiated, column-major, with their rows' shifts) and first
  // touches its F and G, so that the drivers' threads only compute.
  const bool prepared = K > 0 && count > 0 && count < threads &&
                        smooths_through_drivers(checked_model(model, &smoothing), sequences, count, &smoothing);

  // One heap block: the spans' starts, the sequences as orvanel_smooth_many takes them,
  // the transposed blocks, the exact sums, each thread's scratch rows, then every
  // sequence's F, Tau (where it has no output of its own) and, prepared, its
  // likelihoods, G and shifts.
  Bytes matrices;
  for (std::int64_t n = 0; n < count; ++n) {
    const std::size_t T = static_cast<std::size_t>(sequences[n].steps);
    matrices.plus(Bytes(T).times(Ku).times(sizeof(double)).times(sequences[n].smoothed != nullptr ? 1 : 2));
    if (prepared) matrices.plus(Bytes(T).times(Ku).times(2 * sizeof(double))).plus(Bytes(T).times(sizeof(double)));
  }
  const std::size_t scratch =
      layout.size() + count_scratch(P) + out.S + static_cast<std::size_t>(family.scratch_count());  // doubles
  const Bytes starts_bytes = Bytes(static_cast<std::size_t>(count) + 1).times(sizeof(std::int64_t)).lines();
  const Bytes runs_bytes = Bytes(static_cast<std::size_t>(count)).times(sizeof(orvanel_sequence)).lines();
  const Bytes rows_bytes = Bytes(layout.transitions()).times(sizeof(double)).lines();
  const Bytes sums_bytes = Bytes(out.size()).times(sizeof(ExactSum)).lines();
  const Bytes scratch_bytes = Bytes(scratch).times(sizeof(double)).lines();
  Bytes total = Bytes(scratch_bytes).times(static_cast<std::size_t>(threads));
  total.plus(sums_bytes).plus(starts_bytes).plus(runs_bytes).plus(rows_bytes).plus(matrices).plus(kCacheLine);
  char* const heap = static_cast<char*>(allocate(total));
  if (heap == nullptr) return ORVANEL_ERR_NO_MEMORY;
  const std::unique_ptr<char, decltype(&std::free)> owner(heap, &std::free);
  char* at = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(heap) + kCacheLine - 1) & ~(kCacheLine - 1));
  const auto take = [&at](const Bytes& bytes) {
    char* region = at;
    at += bytes.value();
    return region;
  };
  const Spans spans(sequences, count, reinterpret_cast<std::int64_t*>(take(starts_bytes)));
  auto* runs = reinterpret_cast<orvanel_sequence*>(take(runs_bytes));
  auto* rows = reinterpret_cast<double*>(take(rows_bytes));
  auto* const sums = reinterpret_cast<ExactSum*>(take(sums_bytes));
  auto* scratches = reinterpret_cast<double*>(take(Bytes(scratch_bytes).times(static_cast<std::size_t>(threads))));
  std::uninitialized_value_construct_n(sums, out.size());
  const std::size_t scratch_stride = scratch_bytes.value() / sizeof(double);
  for (int p = 0; p < threads; ++p) prepare_count_scratch(scratches + p * scratch_stride + layout.size(), P);
  auto* matrix = reinterpret_cast<double*>(at);
  advise_huge_pages(at, matrices.value());
  for (std::int64_t n = 0; n < count; ++n) {
    const orvanel_observed& s = sequences[n];
    const std::size_t cells = static_cast<std::size_t>(s.steps) * Ku;
    orvanel_sequence& r = runs[n];
    r = orvanel_sequence{};
    r.steps = s.steps;
    r.classes = s.classes;
    r.restarts = s.restarts;
    r.filtered = matrix;  // no G: the counts sum it again from F
    matrix += cells;
    if (s.smoothed != nullptr) {
      r.smoothed = s.smoothed;
    } else {
      r.smoothed = matrix;
      matrix += cells;
    }
    r.likelihoods = r.smoothed;  // the log-densities, row-major, until Tau replaces them
    if (prepared) {  // the likelihoods the drivers read, then G, then the shifts
      r.likelihoods = matrix;
      r.predicted = matrix + cells;
      matrix += 2 * cells + static_cast<std::size_t>(s.steps);
    }
  }
  const ExponentiateSteps exponentiate = kernel_tables(fast::tuning().target).lanes.exponentiate_steps;

  // The smoothing's groups and working blocks, taken before anything is written.
  std::optional<SmoothRun> lanes;
  if (K > 0 && count > 0 && !prepared) {
    lanes.emplace(model, runs, count, &smoothing);
    if (!lanes->ready()) return ORVANEL_ERR_NO_MEMORY;
  }
  transpose_blocks(m, P, rows);
  const auto family_scratch = [&](int p) {
    return scratches + p * scratch_stride + layout.size() + count_scratch(P) + out.S;
  };
  std::mutex adding;  // a span's sums go into `sums` whole, one span at a time

  // The passes on threads started once. First the support, before anything is written:
  // the first span in index order with an observation outside it holds the first such
  // step.
  std::atomic<std::int64_t> first_outside{std::numeric_limits<std::int64_t>::max()};
  std::atomic<bool> stopped{false};
  std::atomic<std::int32_t> failure{ORVANEL_OK};  // what stopped a prepared sequence, but the cancel flag
  Pass support(spans.count()), densities(spans.count()), smoothed(prepared ? count : 0), counted(spans.count());
  on_threads(threads, [&](int p) {
    if (!support.run(stopped, [&](std::int64_t x) {
          if (cancelled(cancel)) return false;
          const Spans::Span span = spans.at(x);
          if (family.first_outside(sequences[span.sequence].observations, span.first, span.last) >= 0) {
            std::int64_t seen = first_outside.load(std::memory_order_relaxed);
            while (x < seen && !first_outside.compare_exchange_weak(seen, x, std::memory_order_relaxed)) {
            }
          }
          return true;
        }))
      return;
    if (K == 0 || first_outside.load(std::memory_order_relaxed) < spans.count()) return;

    if (!densities.run(stopped, [&](std::int64_t x) {
          if (cancelled(cancel)) return false;
          const Spans::Span span = spans.at(x);
          const orvanel_observed& s = sequences[span.sequence];
          double* rows_of_logs = runs[span.sequence].smoothed;
          family.log_densities(s.observations, span.first, span.last, rows_of_logs + span.first * Ku,
                               family_scratch(p));
          if (s.known != nullptr)  // every other state ruled out
            for (std::int64_t t = span.first; t < span.last; ++t)
              if (s.known[t] >= 0)
                for (int k = 0; k < K; ++k)
                  if (k != s.known[t]) rows_of_logs[t * Ku + k] = -std::numeric_limits<double>::infinity();
          if (prepared) prepare_span(runs[span.sequence], Ku, span.first, span.last, exponentiate);
          return true;
        }))
      return;

    if (prepared) {
      if (!smoothed.run(stopped, [&](std::int64_t n) {
            const std::int32_t code = smooth_prepared(model, m, runs[n], smoothing, cancel);
            if (code != ORVANEL_OK && code != ORVANEL_ERR_CANCELLED) failure.store(code, std::memory_order_relaxed);
            return code == ORVANEL_OK;
          }))
        return;
    } else if (lanes) {  // none without sequences
      if (p < lanes->threads()) lanes->share(p);
      if (lanes->stopped()) stopped.store(true, std::memory_order_relaxed);
      if (!wait_until(stopped, [&] { return lanes->finished() || lanes->stopped(); }) || lanes->stopped())
        return stopped.store(true, std::memory_order_relaxed);
    }

    counted.run(stopped, [&](std::int64_t x) {
      if (cancelled(cancel)) return false;
      const Spans::Span span = spans.at(x);
      const double w = weight_of(weights, span.sequence);
      if (w == 0.0) return true;
      const orvanel_sequence& r = runs[span.sequence];
      double* scratch_rows = scratches + p * scratch_stride;
      double *c = scratch_rows, *steps_rows = c + layout.size(), *emission = steps_rows + count_scratch(P);
      if (!span_counts(m, layout, r, span.first, span.last, rows, counts, CountTerms::ratios, c, steps_rows, cancel))
        return false;
      family.statistics(sequences[span.sequence].observations, r.smoothed, r.steps, span.first, span.last, emission,
                        family_scratch(p));
      const std::lock_guard<std::mutex> lock(adding);
      for (std::size_t klass = 0; klass < out.M; ++klass)
        for (std::size_t i = 0; i < Ku; ++i)
          for (std::size_t j = 0; j < Ku; ++j)
            sums[out.transitions() + i + (klass * Ku + j) * Ku].add(w * c[(klass * Ku + i) * P + j]);
      for (std::size_t v = 0; v < Ku * out.M + Ku; ++v) sums[out.initial() + v].add(w * c[layout.initial() + v]);
      for (std::size_t v = 0; v < out.S; ++v) sums[out.emission() + v].add(w * emission[v]);
      return true;
    });
  });
  if (const std::int32_t code = failure.load(); code != ORVANEL_OK) return code;
  if (stopped.load()) return ORVANEL_ERR_CANCELLED;
  if (const std::int64_t x = first_outside.load(); x < spans.count()) {
    const Spans::Span span = spans.at(x);
    *outside = {span.sequence, family.first_outside(sequences[span.sequence].observations, span.first, span.last)};
    return ORVANEL_ERR_ARGUMENT;
  }
  if (K == 0)  // every log-likelihood -infinity
    if (const std::int32_t code = run_smooth(model, runs, count, &smoothing); code != ORVANEL_OK) return code;

  // The log-likelihoods added last.
  for (std::int64_t n = 0; n < count; ++n) {
    sequences[n].log_likelihood = runs[n].log_likelihood;
    sequences[n].first_zero_step = runs[n].first_zero_step;
    const double w = weight_of(weights, n);
    if (w != 0.0) sums[out.log_likelihood()].add(w * runs[n].log_likelihood);
  }
  double* const targets[] = {statistics.transitions, statistics.initial, statistics.occupancy, statistics.emission};
  const std::size_t firsts[] = {out.transitions(), out.initial(), out.occupancy(), out.emission(),
                                out.log_likelihood()};
  for (int part = 0; part < 4; ++part)
    for (std::size_t x = firsts[part]; x < firsts[part + 1]; ++x) targets[part][x - firsts[part]] = sums[x].rounded();
  statistics.log_likelihood = sums[out.log_likelihood()].rounded();
  if (statistics.exact != nullptr)
    for (std::size_t x = 0; x < out.size(); ++x) {
      sums[x].add(statistics.exact + x * ExactSum::words);
      sums[x].write(statistics.exact + x * ExactSum::words);
    }
  return ORVANEL_OK;
}

}  // namespace orvanel::ext
