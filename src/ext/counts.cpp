// The expected counts: each sequence's counts on a thread of the pool, added to the
// total in the order of the sequences, so that no bit depends on which thread took which.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "ext/check.hpp"
#include "ext/heap.hpp"
#include "ext/kernels.hpp"
#include "ext/pool.hpp"
#include "ext/runs.hpp"
#include "ext/tuning.hpp"
#include "ext/weights.hpp"

namespace orvanel::ext {

bool span_counts(const Model& m, const CountLayout& layout, const orvanel_sequence& s, std::int64_t first,
                 std::int64_t last, const double* rows, const CountKernels& kernels, CountTerms terms, double* out,
                 double* rows_of_steps, const volatile int* cancel) {
  const int K = m.K;
  const std::int64_t T = s.steps;
  const double *F = s.filtered, *G = s.predicted, *Tau = s.smoothed;
  std::fill(out, out + layout.size(), 0.0);
  const SequenceWeights weights(m, s);
  double* initial = out + layout.initial();
  double* occupancy = out + layout.occupancy();
  if (first == 0) {
    double* first_column = initial + weights.initial_class() * K;
    for (int i = 0; i < K; ++i) first_column[i] += Tau[static_cast<std::size_t>(i) * T];
  }
  // Tiles of kCountTile steps: rows t0 .. t0+n of Tau, F and G copied from their columns
  // in blocks through registers, then the steps' sums, each state's in ascending t; the
  // E-step's terms a run of steps under one block at a time.
  const std::size_t P = layout.P;
  double *tau = count_rows(rows_of_steps), *f = tau + (kCountTile + 1) * P, *g = f + (kCountTile + 1) * P;
  const std::int64_t every = steps_between_reads(std::int64_t{K} * K);
  const RatioRun ratio_run = kernels.ratio_run(K);
  const int Pi = static_cast<int>(P);
  for (std::int64_t t0 = first; t0 < last; t0 += kCountTile) {
    if (cancelled(cancel)) return false;
    const int n = static_cast<int>(last - t0 < kCountTile ? last - t0 : kCountTile);
    const int rows_held = static_cast<int>(T - t0 < n + 1 ? T - t0 : n + 1);  // the next tile's first row too
    kernels.rows_of_columns(Tau + t0, T, K, rows_held, tau, Pi);
    kernels.rows_of_columns(F + t0, T, K, rows_held, f, Pi);
    if (G != nullptr && terms == CountTerms::quotients) kernels.rows_of_columns(G + t0, T, K, rows_held, g, Pi);
    kernels.add_rows(tau, n, K, Pi, occupancy);
    // The next step that reads the flag: t + 1 a multiple of `every`.
    std::int64_t next_read = t0 + every - 1 - t0 % every;
    for (int r = 0; r < n;) {
      const std::int64_t t = t0 + r;
      if (t == next_read) {
        if (cancelled(cancel)) return false;
        next_read += every;
      }
      if (t + 1 == T) break;
      const Transition w = weights.at(t);
      if (w.restart) {  // the column weighs the earlier state i
        for (int i = 0; i < K; ++i) initial[w.klass * K + i] += tau[r * P + i];
        ++r;
        continue;
      }
      const double* block = rows + w.klass * K * P;
      double* sums = out + w.klass * K * P;
      if (terms == CountTerms::ratios) {
        // The steps after t under the same block, up to the last transition or the next
        // read of the flag.
        int end = r + 1;
        for (; end < n && t0 + end + 1 < T && t0 + end != next_read; ++end) {
          const Transition next = weights.at(t0 + end);
          if (next.restart || next.klass != w.klass) break;
        }
        ratio_run(block, tau + (r + 1) * P, f + r * P, sums, end - r, K, Pi);
        r = end;
        continue;
      }
      double* g_next = g + (r + 1) * P;
      if (G == nullptr) kernels.predicted(block, f + r * P, g_next, K, Pi);
      kernels.step(block, tau + (r + 1) * P, g_next, f + r * P, sums, K, Pi);
      ++r;
    }
  }
  out[layout.log_likelihood()] = s.log_likelihood;
  return true;
}

std::int32_t run_counts(const orvanel_model& model, const orvanel_sequence* sequences, std::int64_t count,
                        const orvanel_options* options, orvanel_counts& counts) {
  const Model m = checked_model(model, options);
  const int K = m.K;
  const CountKernels& table = kernel_tables(fast::tuning().target).counts;
  const std::size_t P = (static_cast<std::size_t>(K) + table.width - 1) / table.width * table.width;
  const CountLayout layout{static_cast<std::size_t>(K), static_cast<std::size_t>(m.M), P};
  const int threads = count > 0 ? threads_for(count, options) : 1;
  const std::size_t own = layout.size() + count_scratch(P);
  // The transposed blocks, the running total, then each thread's counts.
  double* heap = static_cast<double*>(
      allocate(Bytes(own).times(threads).plus(layout.transitions() + layout.size()).times(sizeof(double))));
  if (heap == nullptr) return ORVANEL_ERR_NO_MEMORY;
  double *rows = heap, *total = rows + layout.transitions();
  transpose_blocks(m, P, rows);
  std::fill(total, total + layout.size(), 0.0);

  const volatile int* cancel = cancel_flag(options);
  std::atomic<std::int64_t> next{0}, added{0};
  std::atomic<bool> stopped{false};
  on_threads(threads, [&](int p) {
    double* out = total + layout.size() + p * own;
    prepare_count_scratch(out + layout.size(), P);
    for (;;) {
      const std::int64_t n = next.fetch_add(1, std::memory_order_relaxed);
      if (n >= count || stopped.load(std::memory_order_relaxed)) return;
      if (cancelled(cancel) ||
          !span_counts(m, layout, sequences[n], 0, sequences[n].steps, rows, table, CountTerms::quotients, out, out + layout.size(),
                       cancel))
        return stopped.store(true, std::memory_order_relaxed);
      // The sums over sequences in index order: sequence n waits for n-1's.
      while (added.load(std::memory_order_acquire) != n) {
        if (stopped.load(std::memory_order_relaxed)) return;
        std::this_thread::yield();
      }
      for (std::size_t x = 0; x < layout.size(); ++x) total[x] += out[x];
      added.store(n + 1, std::memory_order_release);
    }
  });
  const bool done = !stopped.load();
  if (done) {
    for (std::size_t c = 0; c < layout.M; ++c)  // back to the model's layout
      for (int i = 0; i < K; ++i)
        for (int j = 0; j < K; ++j) counts.transitions[i + (c * K + j) * K] = total[(c * K + i) * P + j];
    std::copy(total + layout.initial(), total + layout.occupancy(), counts.initial);
    std::copy(total + layout.occupancy(), total + layout.log_likelihood(), counts.occupancy);
    counts.log_likelihood = total[layout.log_likelihood()];
  }
  std::free(heap);
  return done ? ORVANEL_OK : ORVANEL_ERR_CANCELLED;
}

}  // namespace orvanel::ext
