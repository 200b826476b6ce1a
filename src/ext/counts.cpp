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
                 std::int64_t last, const double* rows, CountStep count_step, double* out, double* rows_of_steps,
                 const volatile int* cancel) {
  const int K = m.K;
  const std::int64_t T = s.steps;
  const double *F = s.filtered, *G = s.predicted, *Tau = s.smoothed;
  const auto at = [T](std::int64_t t, int k) { return t + static_cast<std::size_t>(k) * T; };
  std::fill(out, out + layout.size(), 0.0);
  const SequenceWeights weights(m, s);
  double* initial = out + layout.initial();
  if (first == 0) {
    double* first_column = initial + weights.initial_class() * K;
    for (int i = 0; i < K; ++i) first_column[i] += Tau[at(0, i)];
  }
  const std::size_t P = layout.P;
  double *tau = rows_of_steps, *g = tau + P, *f = g + P;
  const std::int64_t every = steps_between_reads(std::int64_t{K} * K);
  for (std::int64_t t = first; t < last && t + 1 < T; ++t) {
    if ((t + 1) % every == 0 && cancelled(cancel)) return false;
    const Transition w = weights.at(t);
    if (w.restart) {  // the column weighs the earlier state i
      for (int i = 0; i < K; ++i) initial[w.klass * K + i] += Tau[at(t, i)];
      continue;
    }
    const double* block = rows + w.klass * K * P;
    for (int k = 0; k < K; ++k) tau[k] = Tau[at(t + 1, k)], f[k] = F[at(t, k)];
    if (G != nullptr) {
      for (int k = 0; k < K; ++k) g[k] = G[at(t + 1, k)];
    } else {  // G[t+1][j] = sum_i (w(i, j)*F[t][i]) from +0.0 in ascending i, as the backward pass sums it
      std::fill(g, g + P, 0.0);
      for (int i = 0; i < K; ++i)
        for (std::size_t j = 0; j < P; ++j) g[j] += block[i * P + j] * f[i];
    }
    count_step(block, tau, g, f, out + w.klass * K * P, K, static_cast<int>(P));
  }
  double* occupancy = out + layout.occupancy();
  for (int i = 0; i < K; ++i) {
    if (cancelled(cancel)) return false;
    for (std::int64_t t = first; t < last; ++t) occupancy[i] += Tau[at(t, i)];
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
  const std::size_t own = layout.size() + 3 * P;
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
    std::fill(out + layout.size(), out + own, 0.0);
    std::fill(out + layout.size() + P, out + layout.size() + 2 * P, 1.0);  // G
    for (;;) {
      const std::int64_t n = next.fetch_add(1, std::memory_order_relaxed);
      if (n >= count || stopped.load(std::memory_order_relaxed)) return;
      if (cancelled(cancel) ||
          !span_counts(m, layout, sequences[n], 0, sequences[n].steps, rows, table.step, out, out + layout.size(),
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
