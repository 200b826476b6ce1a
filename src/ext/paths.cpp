// The most likely paths, the expected counts and the posterior samples: their checks at
// the boundary, and their runs over a pool of threads. Whatever thread takes which share
// of a call, every result depends only on its own sequences (and, for the counts, on the
// fixed order in which the sequences' counts are added).
#include "ext/paths.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "ext/check.hpp"
#include "ext/heap.hpp"
#include "ext/kernels.hpp"
#include "ext/pool.hpp"
#include "ext/tuning.hpp"
#include "ext/weights.hpp"

namespace orvanel::ext {
namespace {

// ------------------------------------------------------------------ most likely path

std::int32_t viterbi_alone(const Model& m, const orvanel_sequence& s, orvanel_path& path, const PathKernels& table,
                           int forced_block, const volatile int* cancel) {
  const int K = m.K, padded = (K + table.width - 1) / table.width * table.width;
  const int block = block_steps(K, 1, forced_block);
  const Bytes space_bytes = Bytes(StateSpace::doubles(K, m.M, padded, block)).times(sizeof(double)).lines();
  void* heap = allocate(Bytes(static_cast<std::size_t>(s.steps)).times(K).times(choice_bytes(K)).plus(space_bytes));
  if (heap == nullptr) return ORVANEL_ERR_NO_MEMORY;
  const StateSpace space = StateSpace::carve(static_cast<double*>(heap), K, m.M, padded, block,
                                             static_cast<char*>(heap) + space_bytes.value());
  const bool done = table.states(m, s, path, block, space, cancel);
  std::free(heap);
  return done ? ORVANEL_OK : ORVANEL_ERR_CANCELLED;
}

std::int32_t run_viterbi(const orvanel_model& model, const orvanel_sequence* sequences, orvanel_path* paths,
                         std::int64_t count, const orvanel_options* options) {
  if (count == 0) return ORVANEL_OK;
  const Model m = checked_model(model, options);
  const int K = m.K;
  if (K == 0) {  // no state: every maximum is an empty one
    for (std::int64_t n = 0; n < count; ++n) {
      std::fill(paths[n].states, paths[n].states + sequences[n].steps, -1);
      paths[n].log_weight = -std::numeric_limits<double>::infinity();
      paths[n].first_zero_step = 0;
    }
    return ORVANEL_OK;
  }
  const fast::Tuning tuning = fast::tuning();
  const PathKernels& table = kernel_tables(tuning.target).paths;
  const volatile int* cancel = cancel_flag(options);
  if (count == 1) return viterbi_alone(m, sequences[0], paths[0], table, tuning.block_steps, cancel);

  const int vectors = group_vectors(m), lanes = vectors * table.width;
  const int block = block_steps(K, lanes, tuning.block_steps);
  Pool pool(sequences, count, K, lanes, table.width, options);
  std::int64_t longest = 0;
  for (std::int64_t n = 0; n < count; ++n) longest = std::max(longest, sequences[n].steps);
  // A thread's workspace, then its choices for a group of the longest sequence.
  std::size_t work_doubles = 0;
  if (!Workspace::doubles(K, lanes, block, &work_doubles)) return ORVANEL_ERR_NO_MEMORY;
  const std::size_t work_bytes = Bytes(work_doubles).times(sizeof(double)).lines().value();
  const Bytes choices = Bytes(static_cast<std::size_t>(longest)).times(K).times(lanes * choice_bytes(K)).lines();
  const Bytes space = Bytes(work_bytes).plus(choices);
  char* spaces = nullptr;
  orvanel_sequence** order = pool.allocate(static_cast<std::size_t>(count) * sizeof(orvanel_path*), space, &spaces);
  if (order == nullptr) return ORVANEL_ERR_NO_MEMORY;
  auto** path_order = reinterpret_cast<orvanel_path**>(order + count);
  for (std::int64_t n = 0; n < count; ++n) path_order[n] = &paths[order[n] - sequences];

  const ViterbiGroup run = table.group[group_index(vectors)], run_one = table.group[0];
  // A thread's groups of one vector lay their buffers over those of its full groups.
  const bool done = pool.run([&](int p, std::int64_t first, int size) {
    const int group_lanes = size <= table.width ? table.width : lanes;
    char* base = spaces + p * space.value();
    const Workspace work = Workspace::carve(reinterpret_cast<double*>(base), K, group_lanes, block);
    return (group_lanes == lanes ? run : run_one)(m, order + first, path_order + first, size, block, work,
                                                   base + work_bytes, cancel);
  });
  std::free(order);
  return done ? ORVANEL_OK : ORVANEL_ERR_CANCELLED;
}

// ------------------------------------------------------------------ expected counts

// Where one set of counts keeps its parts: transitions (while they are summed over
// steps, K*M rows by class and earlier state, of P >= K later states: K rounded up to
// the vector width), initial (K x M), occupancy (K), and the log-likelihood.
struct CountLayout {
  std::size_t K, M, P;
  std::size_t transitions() const { return K * P * M; }
  std::size_t initial() const { return transitions(); }
  std::size_t occupancy() const { return initial() + K * M; }
  std::size_t log_likelihood() const { return occupancy() + K; }
  std::size_t size() const { return log_likelihood() + 1; }
};

// One sequence's counts into `out` (CountLayout), from the transposed blocks `rows`
// (w(i, j) under class c at rows[(c*K + i)*P + j], zeros past K); `rows_of_steps` holds
// three rows of P, padded with ones in G and zeros elsewhere. False when the cancel flag
// stopped it.
bool sequence_counts(const Model& m, const CountLayout& layout, const orvanel_sequence& s, const double* rows,
                     CountStep count_step, double* out, double* rows_of_steps, const volatile int* cancel) {
  const int K = m.K;
  const std::int64_t T = s.steps;
  const double *F = s.filtered, *G = s.predicted, *Tau = s.smoothed;
  const auto at = [T](std::int64_t t, int k) { return t + static_cast<std::size_t>(k) * T; };
  std::fill(out, out + layout.size(), 0.0);
  const SequenceWeights weights(m, s);
  double* initial = out + layout.initial();
  double* first_column = initial + weights.initial_class() * K;
  for (int i = 0; i < K; ++i) first_column[i] += Tau[at(0, i)];
  const std::size_t P = layout.P;
  double *tau = rows_of_steps, *g = tau + P, *f = g + P;
  const std::int64_t every = steps_between_reads(std::int64_t{K} * K);
  for (std::int64_t t = 0; t + 1 < T; ++t) {
    if ((t + 1) % every == 0 && cancelled(cancel)) return false;
    const Transition w = weights.at(t);
    if (w.restart) {  // the column weighs the earlier state i
      for (int i = 0; i < K; ++i) initial[w.klass * K + i] += Tau[at(t, i)];
      continue;
    }
    for (int k = 0; k < K; ++k) tau[k] = Tau[at(t + 1, k)], g[k] = G[at(t + 1, k)], f[k] = F[at(t, k)];
    count_step(rows + w.klass * K * P, tau, g, f, out + w.klass * K * P, K, static_cast<int>(P));
  }
  double* occupancy = out + layout.occupancy();
  for (int i = 0; i < K; ++i) {
    if (cancelled(cancel)) return false;
    for (std::int64_t t = 0; t < T; ++t) occupancy[i] += Tau[at(t, i)];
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
          !sequence_counts(m, layout, sequences[n], rows, table.step, out, out + layout.size(), cancel))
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

// ------------------------------------------------------------------ posterior samples

// splitmix64's finaliser: a bijection of 64-bit words that mixes every bit into every bit.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15u;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// The state drawn with weights q by the uniform u: the first state of positive weight
// whose cumulative sum exceeds u times the total; the last of positive weight where
// rounding leaves none; -1 when none is positive.
int draw(const double* q, int K, double u) {
  double total = 0.0;
  for (int i = 0; i < K; ++i) total += q[i];
  const double target = u * total;
  double sum = 0.0;
  int last = -1;
  for (int i = 0; i < K; ++i) {
    sum += q[i];
    if (q[i] > 0.0) {
      if (sum > target) return i;
      last = i;
    }
  }
  return last;
}

// False when the cancel flag stopped it.
bool sample_sequence(const Model& m, const orvanel_sequence& s, std::int64_t n, std::int64_t samples,
                     std::uint64_t seed, std::int32_t* paths, double* q, const volatile int* cancel) {
  const int K = m.K;
  const std::int64_t T = s.steps;
  const SequenceWeights weights(m, s);
  const std::uint64_t of_sequence = mix(mix(seed) ^ static_cast<std::uint64_t>(n));
  const std::int64_t every = steps_between_reads(K);
  for (std::int64_t sample = 0; sample < samples; ++sample) {
    const std::uint64_t of_sample = mix(of_sequence ^ static_cast<std::uint64_t>(sample));
    const auto uniform = [of_sample](std::int64_t t) {
      return static_cast<double>(mix(of_sample ^ static_cast<std::uint64_t>(t)) >> 11) * 0x1.0p-53;
    };
    std::int32_t* x = paths + sample * T;
    for (int i = 0; i < K; ++i) q[i] = s.filtered[T - 1 + static_cast<std::size_t>(i) * T];
    x[T - 1] = draw(q, K, uniform(T - 1));
    for (std::int64_t t = T - 2; t >= 0; --t) {
      if ((T - 1 - t) % every == 0 && cancelled(cancel)) return false;
      const int j = x[t + 1];
      if (j < 0) {
        x[t] = -1;
        continue;
      }
      const Transition w = weights.at(t);
      for (int i = 0; i < K; ++i)
        q[i] = s.filtered[t + static_cast<std::size_t>(i) * T] *
               (w.restart ? w.column[i] : w.block[i + static_cast<std::size_t>(j) * K]);
      x[t] = draw(q, K, uniform(t));
    }
    if (cancelled(cancel)) return false;
  }
  return true;
}

std::int32_t run_samples(const orvanel_model& model, const orvanel_sequence* sequences, std::int64_t count,
                         std::int64_t samples, std::uint64_t seed, std::int32_t* const* paths,
                         const orvanel_options* options) {
  if (count == 0 || samples == 0) return ORVANEL_OK;
  const Model m = checked_model(model, options);
  const int threads = threads_for(count, options);
  double* heap = static_cast<double*>(allocate(Bytes(threads).times(m.K + 1).times(sizeof(double))));
  if (heap == nullptr) return ORVANEL_ERR_NO_MEMORY;
  const volatile int* cancel = cancel_flag(options);
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> stopped{false};
  on_threads(threads, [&](int p) {
    for (;;) {
      const std::int64_t n = next.fetch_add(1, std::memory_order_relaxed);
      if (n >= count || stopped.load(std::memory_order_relaxed)) return;
      if (cancelled(cancel) ||
          !sample_sequence(m, sequences[n], n, samples, seed, paths[n], heap + p * (m.K + 1), cancel))
        return stopped.store(true, std::memory_order_relaxed);
    }
  });
  std::free(heap);
  return stopped.load() ? ORVANEL_ERR_CANCELLED : ORVANEL_OK;
}

}  // namespace
}  // namespace orvanel::ext

extern "C" {

ORVANEL_EXT_API int32_t orvanel_viterbi(const orvanel_model* model, const orvanel_sequence* sequences,
                                        orvanel_path* paths, int64_t count, const orvanel_options* options,
                                        orvanel_error* error) {
  using namespace orvanel::ext;
  const Fault f = check_viterbi(model, sequences, paths, count, options, error);
  report(error, f);
  return failed(f) ? f.code : run_viterbi(*model, sequences, paths, count, options);
}

ORVANEL_EXT_API int32_t orvanel_expected_counts(const orvanel_model* model, const orvanel_sequence* sequences,
                                                int64_t count, const orvanel_options* options, orvanel_counts* counts,
                                                orvanel_error* error) {
  using namespace orvanel::ext;
  const Fault f = check_counts(model, sequences, count, options, counts, error);
  report(error, f);
  return failed(f) ? f.code : run_counts(*model, sequences, count, options, *counts);
}

ORVANEL_EXT_API int32_t orvanel_sample_paths(const orvanel_model* model, const orvanel_sequence* sequences,
                                             int64_t count, int64_t samples, uint64_t seed, int32_t* const* paths,
                                             const orvanel_options* options, orvanel_error* error) {
  using namespace orvanel::ext;
  const Fault f = check_samples(model, sequences, count, samples, paths, options, error);
  report(error, f);
  return failed(f) ? f.code : run_samples(*model, sequences, count, samples, seed, paths, options);
}

}  // extern "C"
