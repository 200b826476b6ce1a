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

#include "ext/call.hpp"
#include "fast/dispatch.hpp"

namespace orvanel::ext {
namespace {

// An index of -1 marks a fault that belongs to no one sequence or step, such as a bad model or a
// null struct array.
Fault fault(std::int32_t code, std::int64_t sequence = -1, std::int64_t step = -1) { return {code, sequence, step}; }
bool failed(const Fault& f) { return f.code != ORVANEL_OK; }

// No thread is wanted without a share to take. Zero shares can give zero threads, which is why
// run_counts asks only for a positive count and uses one thread otherwise.
int threads_for(std::int64_t shares, const orvanel_options* options) {
  const int wanted = threads_wanted(options);
  return shares < wanted ? static_cast<int>(shares) : wanted;
}

// One heap block of a*b + extra bytes, or null when that does not fit a size_t.
void* allocate(std::size_t a, std::size_t b, std::size_t extra = 0) {
  // Both the product and the sum are checked, so a wrapped size can't yield a block smaller than
  // the caller fills. Callers read null as out of memory, whether the size overflowed or malloc
  // failed.
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(a, b, &bytes) || __builtin_add_overflow(bytes, extra, &bytes)) return nullptr;
  return std::malloc(bytes);
}

constexpr std::size_t kAlign = 64;
// Rounds up to a multiple of kAlign: 100 bytes become (100 + 63) / 64 * 64 = 128, while 0 and 64
// stay as they are.
std::size_t aligned(std::size_t bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }

// Steps between two reads of the cancel flag within a sequence by the counts and the
// samples, whose steps cost `work` multiply-adds each (K*K and K; the paths read it per
// block): about 2^20 multiply-adds, a millisecond or less, and at most 1024 steps.
std::int64_t steps_between_reads(std::int64_t work) {
  // With K = 100 the counts cost 10000 a step, so the flag is read every 1048576 / 10000 = 104
  // steps. K = 10 hits the cap of 1024, and K = 2000 would give 0 and is raised to 1, because
  // callers use the result as a divisor. The guard on `work` covers a model with no states.
  const std::int64_t steps = (std::int64_t{1} << 20) / (work > 0 ? work : 1);
  return steps < 1 ? 1 : steps > 1024 ? 1024 : steps;
}

// ------------------------------------------------------------------ most likely path

const PathKernels& path_kernels(fast::Target target) {
  // The wide cases exist only in builds for their architecture, and a target without a case here
  // ends at the baseline table. The chosen table's width sets the padding and group sizes in
  // run_viterbi and run_counts, so width and kernels must come from the same table.
  switch (target) {
#if ORVANEL_X86_64
    case fast::Target::Avx512:
      return avx512_paths;
    case fast::Target::Avx2:
      return avx2_paths;
#elif ORVANEL_SVE
    case fast::Target::Sve512:
      return sve512_paths;
    case fast::Target::Sve256:
      return sve256_paths;
#endif
    case fast::Target::Baseline:
      break;
  }
  return baseline_paths;
}

Fault check_viterbi(const orvanel_model* model, const orvanel_sequence* sequences, const orvanel_path* paths,
                    std::int64_t count, const orvanel_options* options, const orvanel_location* where) {
  // `where` is checked first, and then compared with each array as soon as that array's extent is
  // known, since the outcome of these checks is reported through it.
  if (const Fault f = check_location(where); failed(f)) return f;
  if (location_meets(where, {{model, sizeof(orvanel_model)}, {options, sizeof(orvanel_options)}}))
    return location_shared();
  ModelExtent m;
  // Fills `m`, on whose extents and sizes every later check in this function relies, so it must
  // succeed before the sequences are looked at.
  if (const Fault f = check_model(model, options, &m); failed(f)) return f;
  Extent sequence_structs, path_structs;
  if (const Fault f = check_count(sequences, count, &sequence_structs); failed(f)) return f;
  if (const Fault f = check_count(paths, count, &path_structs); failed(f)) return f;
  if (location_meets(where, {m.initial, m.transition, sequence_structs, path_structs})) return location_shared();
  for (std::int64_t n = 0; n < count; ++n) {
    const orvanel_sequence& s = sequences[n];
    SequenceExtent e;
    // The size check comes first for each sequence because it fills `e`, the byte counts used by
    // the null and overlap checks below.
    if (const Fault f = check_size(m, s, n, &e); failed(f)) return f;
    if (location_meets(where, {{s.likelihoods, e.matrix_bytes}, classes_extent(m, s, e), restarts_extent(m, s, e)}))
      return location_shared();
    // Null likelihoods pass when the matrix holds no bytes, but the states array must be present
    // regardless: run_viterbi writes -1 into it even for a model with no states.
    if ((s.likelihoods == nullptr && e.matrix_bytes > 0) || paths[n].states == nullptr)
      return fault(ORVANEL_ERR_NULL, n);
    if (!aligned_for(paths[n].states, alignof(std::int32_t))) return fault(ORVANEL_ERR_ARGUMENT, n);
    if (const Fault f = check_steps(m, s, n); failed(f)) return f;
    // Compares this path only with its own sequence's inputs and the model's arrays. Sharing
    // between different sequences or paths is left to find_shared, which sees the whole call at
    // once.
    if (any_meets({{paths[n].states, e.step_bytes}}, {{s.likelihoods, e.matrix_bytes},
                                                      classes_extent(m, s, e),
                                                      restarts_extent(m, s, e),
                                                      m.initial,
                                                      m.transition}))
      return fault(ORVANEL_ERR_OVERLAP, n);
  }
  // Each add gives the sequence an array belongs to (-1 for the call's own arrays) and, last,
  // whether the call writes it. The sizes can be recomputed by sequence_extent without a fault to
  // handle, because check_size has already accepted every sequence in the loop above.
  return find_shared([&](const auto& add) {
    add_call_arrays(add, model, m, options, where);
    add(0, sequence_structs, -1, false);
    add(0, path_structs, -1, true);  // the results are written into the structs
    for (std::int64_t n = 0; n < count; ++n) {
      const orvanel_sequence& s = sequences[n];
      const SequenceExtent e = sequence_extent(m, s);
      add(1, {s.likelihoods, e.matrix_bytes}, n, false);
      add(2, classes_extent(m, s, e), n, false);
      add(3, restarts_extent(m, s, e), n, false);
      add(4, {paths[n].states, e.step_bytes}, n, true);
    }
  });
}

// Decodes a single sequence with the vector lanes across its states. The state count is padded to
// whole vectors, so K = 5 at width 4 works on 8. One heap block holds the StateSpace first and
// then the choices, one per step and state, and the kernel writes the result straight into `path`.
std::int32_t viterbi_alone(const Model& m, const orvanel_sequence& s, orvanel_path& path, const PathKernels& table,
                           int forced_block, const volatile int* cancel) {
  const int K = m.K, padded = (K + table.width - 1) / table.width * table.width;
  const int block = block_steps(K, 1, forced_block);
  // Rounded up so that the choices, which start right after this space, begin at a multiple of
  // kAlign from the start of the block.
  const std::size_t space_bytes = aligned(StateSpace::doubles(K, m.M, padded, block) * sizeof(double));
  void* heap = allocate(static_cast<std::size_t>(s.steps) * K, choice_bytes(K), space_bytes);
  if (heap == nullptr) return ORVANEL_ERR_NO_MEMORY;
  const StateSpace space =
      StateSpace::carve(static_cast<double*>(heap), K, m.M, padded, block, static_cast<char*>(heap) + space_bytes);
  const bool done = table.states(m, s, path, block, space, cancel);
  std::free(heap);
  return done ? ORVANEL_OK : ORVANEL_ERR_CANCELLED;
}

// Expects arguments that check_viterbi has accepted. A lone sequence goes to viterbi_alone;
// several are ordered by the pool, cut into groups of up to `lanes` sequences, and each group is
// decoded by one kernel call in the workspace of the thread that took it.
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
  const PathKernels& table = path_kernels(tuning.target);
  const volatile int* cancel = cancel_flag(options);
  // One sequence would fill a single lane of a group and waste the others, so it takes the kernel
  // that spreads its states over the lanes instead.
  if (count == 1) return viterbi_alone(m, sequences[0], paths[0], table, tuning.block_steps, cancel);

  const int vectors = group_vectors(m), lanes = vectors * table.width;
  const int block = block_steps(K, lanes, tuning.block_steps);
  Pool pool(sequences, count, K, lanes, table.width, options);
  // Which group a thread will take isn't known beforehand, so every thread's choices are sized for
  // the longest sequence of the call.
  std::int64_t longest = 0;
  for (std::int64_t n = 0; n < count; ++n) longest = std::max(longest, sequences[n].steps);
  // A thread's workspace, then its choices for a group of the longest sequence.
  std::size_t work_doubles = 0;
  if (!Workspace::doubles(K, lanes, block, &work_doubles)) return ORVANEL_ERR_NO_MEMORY;
  // Also the offset of the choices within a thread's space, including for groups of one vector,
  // whose smaller workspace leaves a gap before them.
  const std::size_t work_bytes = aligned(work_doubles * sizeof(double));
  std::size_t choices = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(longest) * K, static_cast<std::size_t>(lanes) * choice_bytes(K),
                             &choices))
    return ORVANEL_ERR_NO_MEMORY;
  // The distance between two threads' spaces: thread p starts at p * space. For a longest sequence
  // of 1000 steps, K = 10, 8 lanes and one-byte choices, the second part is 80000 bytes, already a
  // multiple of 64.
  const std::size_t space = work_bytes + aligned(choices);
  char* spaces = nullptr;
  // The extra bytes requested here hold path_order, which lies directly behind the `count` entries
  // of `order`. The one free of `order` at the end therefore releases both.
  orvanel_sequence** order = pool.allocate(static_cast<std::size_t>(count) * sizeof(orvanel_path*), space, &spaces);
  if (order == nullptr) return ORVANEL_ERR_NO_MEMORY;
  auto** path_order = reinterpret_cast<orvanel_path**>(order + count);
  // The entries of `order` point into `sequences`, so the subtraction recovers the caller's index:
  // if order[0] is &sequences[3], path_order[0] is &paths[3]. Sequence and path thus stay paired
  // however the pool arranges the groups.
  for (std::int64_t n = 0; n < count; ++n) path_order[n] = &paths[order[n] - sequences];

  const ViterbiGroup run = table.group[group_index(vectors)], run_one = table.group[0];
  // A thread's groups of one vector lay their buffers over those of its full groups.
  const bool done = pool.run([&](int p, std::int64_t first, int size) {
    // With width 4 and 8 lanes, a group of 3 sequences runs on 4 lanes and a group of 5 on all 8.
    // The workspace must be carved for the same lane count as the kernel chosen below.
    const int group_lanes = size <= table.width ? table.width : lanes;
    char* base = spaces + p * space;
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
  // Each method gives the offset of its part, and transitions() is both the size of the first part
  // and the offset of the second. For K = 3, M = 2, P = 4: transitions fill 0 to 23, initial
  // starts at 24, occupancy at 30, the log-likelihood is at 33 and size() is 34. Only the
  // transitions are padded to P.
  std::size_t K, M, P;
  std::size_t transitions() const { return K * P * M; }
  std::size_t initial() const { return transitions(); }
  std::size_t occupancy() const { return initial() + K * M; }
  std::size_t log_likelihood() const { return occupancy() + K; }
  std::size_t size() const { return log_likelihood() + 1; }
};

Fault check_counts(const orvanel_model* model, const orvanel_sequence* sequences, std::int64_t count,
                   const orvanel_options* options, const orvanel_counts* counts, const orvanel_location* where) {
  if (const Fault f = check_location(where); failed(f)) return f;
  if (location_meets(
          where,
          {{model, sizeof(orvanel_model)}, {options, sizeof(orvanel_options)}, {counts, sizeof(orvanel_counts)}}))
    return location_shared();
  ModelExtent m;
  if (const Fault f = check_model(model, options, &m); failed(f)) return f;
  Extent sequence_structs;
  if (const Fault f = check_count(sequences, count, &sequence_structs); failed(f)) return f;
  // The struct is checked before `outputs` is built, because building it reads the three pointers
  // through `counts`.
  if (counts == nullptr) return fault(ORVANEL_ERR_NULL);
  if (!aligned_for(counts, alignof(orvanel_counts))) return fault(ORVANEL_ERR_ARGUMENT);
  // Within the model's sizes, checked.
  const std::size_t K = static_cast<std::size_t>(m.K), M = static_cast<std::size_t>(m.M);
  // The three output arrays belong to the call and not to a sequence, so their null, alignment and
  // model overlap checks run once, ahead of the loop. The transitions take exactly as many bytes
  // as the model's own transition matrices.
  const Extent outputs[] = {{counts->transitions, m.transition.bytes},
                            {counts->initial, K * M * sizeof(double)},
                            {counts->occupancy, K * sizeof(double)}};
  if (location_meets(where, {m.initial, m.transition, sequence_structs})) return location_shared();
  for (const Extent& x : outputs)
    if (x.data == nullptr && x.bytes > 0) return fault(ORVANEL_ERR_NULL);
  // A separate loop from the null check, so a null array is reported ahead of a misaligned one
  // whatever their order in `outputs`.
  for (const Extent& x : outputs)
    if (!aligned_for(x.data, alignof(double))) return fault(ORVANEL_ERR_ARGUMENT);
  // Overlaps among the outputs themselves aren't tested here; find_shared gets all three marked as
  // written.
  if (any_meets({outputs[0], outputs[1], outputs[2]}, {m.initial, m.transition})) return fault(ORVANEL_ERR_OVERLAP);
  for (std::int64_t n = 0; n < count; ++n) {
    const orvanel_sequence& s = sequences[n];
    SequenceExtent e;
    if (const Fault f = check_size(m, s, n, &e); failed(f)) return f;
    if (location_meets(where, {{s.filtered, e.matrix_bytes},
                               {s.predicted, e.matrix_bytes},
                               {s.smoothed, e.matrix_bytes},
                               classes_extent(m, s, e),
                               restarts_extent(m, s, e)}))
      return location_shared();
    // The counts combine all three matrices, so each must be present unless it would hold no
    // bytes.
    if ((s.filtered == nullptr || s.predicted == nullptr || s.smoothed == nullptr) && e.matrix_bytes > 0)
      return fault(ORVANEL_ERR_NULL, n);
    if (const Fault f = check_steps(m, s, n); failed(f)) return f;
    if (any_meets({outputs[0], outputs[1], outputs[2]}, {{s.filtered, e.matrix_bytes},
                                                         {s.predicted, e.matrix_bytes},
                                                         {s.smoothed, e.matrix_bytes},
                                                         classes_extent(m, s, e),
                                                         restarts_extent(m, s, e)}))
      return fault(ORVANEL_ERR_OVERLAP, n);
  }
  return find_shared([&](const auto& add) {
    add_call_arrays(add, model, m, options, where);
    add(0, sequence_structs, -1, false);
    add(0, {counts, sizeof(orvanel_counts)}, -1, true);  // its log-likelihood is written there
    for (const Extent& x : outputs) add(0, x, -1, true);
    for (std::int64_t n = 0; n < count; ++n) {
      const orvanel_sequence& s = sequences[n];
      const SequenceExtent e = sequence_extent(m, s);
      add(1, {s.filtered, e.matrix_bytes}, n, false);
      add(2, {s.predicted, e.matrix_bytes}, n, false);
      add(3, {s.smoothed, e.matrix_bytes}, n, false);
      add(4, classes_extent(m, s, e), n, false);
      add(5, restarts_extent(m, s, e), n, false);
    }
  });
}

// One sequence's counts into `out` (CountLayout), from the transposed blocks `rows`
// (w(i, j) under class c at rows[(c*K + i)*P + j], zeros past K); `rows_of_steps` holds
// three rows of P, padded with ones in G and zeros elsewhere. False when the cancel flag
// stopped it.
bool sequence_counts(const Model& m, const CountLayout& layout, const orvanel_sequence& s, const double* rows,
                     CountStep count_step, double* out, double* rows_of_steps, const volatile int* cancel) {
  const int K = m.K;
  const std::int64_t T = s.steps;
  const double *F = s.filtered, *G = s.predicted, *Tau = s.smoothed;
  // The matrices are stored state by state, each state's T steps in a row: with T = 100, step 3 of
  // state 2 is at 3 + 2 * 100 = 203.
  const auto at = [T](std::int64_t t, int k) { return t + static_cast<std::size_t>(k) * T; };
  // A thread reuses `out` for one sequence after another, so leftovers from the last one must go
  // before anything is added.
  std::fill(out, out + layout.size(), 0.0);
  double* initial = out + layout.initial();
  // Classes count from 1, so class 3 with K = 4 selects the column at offset 8. The homogeneous
  // variant has one column and must not read `classes`.
  double* first_column =
      initial + (m.variant == ORVANEL_HOMOGENEOUS ? 0 : static_cast<std::size_t>(s.classes[0] - 1) * K);
  // The first step has no earlier state, so its smoothed probabilities count towards the initial
  // distribution. This reads step 0 and so needs at least one step.
  for (int i = 0; i < K; ++i) first_column[i] += Tau[at(0, i)];
  const std::size_t P = layout.P;
  double *tau = rows_of_steps, *g = tau + P, *f = g + P;
  const std::int64_t every = steps_between_reads(std::int64_t{K} * K);
  // Each turn handles the move from step t to t + 1, taking the class of the later step. A
  // sequence of one step has no moves and skips the loop.
  for (std::int64_t t = 0; t + 1 < T; ++t) {
    if ((t + 1) % every == 0 && cancelled(cancel)) return false;
    const std::size_t klass = m.variant == ORVANEL_HOMOGENEOUS ? 0 : static_cast<std::size_t>(s.classes[t + 1] - 1);
    // A restart after step t means that no transition is counted for this move. The smoothed
    // weights of step t are added to the initial counts under the class of step t + 1 instead.
    if (m.variant == ORVANEL_RESTARTING && s.restarts[t] != 0) {
      // Init[i][a[t+1]-1] weighs the earlier state i.
      for (int i = 0; i < K; ++i) initial[klass * K + i] += Tau[at(t, i)];
      continue;
    }
    // Gathers values that lie T apart into contiguous rows for the vector kernel. Only the first K
    // entries are written, so the padding that run_counts set up stays intact from step to step.
    for (int k = 0; k < K; ++k) tau[k] = Tau[at(t + 1, k)], g[k] = G[at(t + 1, k)], f[k] = F[at(t, k)];
    count_step(rows + klass * K * P, tau, g, f, out + klass * K * P, K, static_cast<int>(P));
  }
  double* occupancy = out + layout.occupancy();
  // Walks one state's steps at a time, which is contiguous in memory, and reads the cancel flag
  // once per state. All T steps count here, the last one included.
  for (int i = 0; i < K; ++i) {
    if (cancelled(cancel)) return false;
    for (std::int64_t t = 0; t < T; ++t) occupancy[i] += Tau[at(t, i)];
  }
  out[layout.log_likelihood()] = s.log_likelihood;
  return true;
}

// Each thread takes the next sequence number, counts that sequence into its own buffer, then waits
// its turn to add the buffer to the shared total. Floating-point sums depend on their order, so
// adding in index order gives the same bits for any number of threads.
std::int32_t run_counts(const orvanel_model& model, const orvanel_sequence* sequences, std::int64_t count,
                        const orvanel_options* options, orvanel_counts& counts) {
  const Model m = checked_model(model, options);
  const int K = m.K;
  const PathKernels& table = path_kernels(fast::tuning().target);
  const std::size_t P = (static_cast<std::size_t>(K) + table.width - 1) / table.width * table.width;
  const CountLayout layout{static_cast<std::size_t>(K), static_cast<std::size_t>(m.M), P};
  // With no sequences one thread still runs and finds nothing to do, so the zeroed total is copied
  // out and the caller gets zero counts.
  const int threads = count > 0 ? threads_for(count, options) : 1;
  // One thread's share: a full set of counts followed by the three padded rows that
  // sequence_counts uses for tau, g and f.
  const std::size_t own = layout.size() + 3 * P;
  // The transposed blocks, the running total, then each thread's counts.
  std::size_t shares = 0;  // the model's sizes bound the rest
  if (__builtin_mul_overflow(static_cast<std::size_t>(threads), own, &shares)) return ORVANEL_ERR_NO_MEMORY;
  double* heap =
      static_cast<double*>(allocate(shares, sizeof(double), (layout.transitions() + layout.size()) * sizeof(double)));
  if (heap == nullptr) return ORVANEL_ERR_NO_MEMORY;
  double *rows = heap, *total = rows + layout.transitions();
  // The model keeps the earlier states of one later state together; the kernel needs the later
  // states of one earlier state together. With K = 3 and P = 4, class 0, i = 1, j = 2 moves from
  // A[1 + 2 * 3] = A[7] to rows[1 * 4 + 2] = rows[6], and j = 3 is padding set to zero.
  for (std::size_t c = 0; c < layout.M; ++c)
    for (int i = 0; i < K; ++i)
      for (std::size_t j = 0; j < P; ++j) rows[(c * K + i) * P + j] = j < layout.K ? m.A[i + (c * K + j) * K] : 0.0;
  std::fill(total, total + layout.size(), 0.0);

  const volatile int* cancel = cancel_flag(options);
  // `next` hands out sequence numbers; `added` is the number of sequences already in the total,
  // and so the index of the one whose turn it is.
  std::atomic<std::int64_t> next{0}, added{0};
  std::atomic<bool> stopped{false};
  on_threads(threads, [&](int p) {
    double* out = total + layout.size() + p * own;
    // The padding is set once per thread, before its first sequence: zeros in all three rows, then
    // ones in the middle row, the divisor's.
    std::fill(out + layout.size(), out + own, 0.0);
    std::fill(out + layout.size() + P, out + layout.size() + 2 * P, 1.0);  // G
    for (;;) {
      // Relaxed order is enough to hand out distinct numbers. Visibility of the shared total rests
      // on `added` alone.
      const std::int64_t n = next.fetch_add(1, std::memory_order_relaxed);
      if (n >= count || stopped.load(std::memory_order_relaxed)) return;
      if (cancelled(cancel) ||
          !sequence_counts(m, layout, sequences[n], rows, table.count_step, out, out + layout.size(), cancel))
        return stopped.store(true, std::memory_order_relaxed);
      // The sums over sequences in index order: sequence n waits for n-1's.
      while (added.load(std::memory_order_acquire) != n) {
        // A stopped thread leaves without advancing `added`, so a thread waiting behind it would
        // spin forever if it didn't watch this flag too.
        if (stopped.load(std::memory_order_relaxed)) return;
        std::this_thread::yield();
      }
      // Only the thread whose number equals `added` gets here, so no lock is needed. The release
      // store below pairs with the acquire load above, letting the next thread see these sums.
      for (std::size_t x = 0; x < layout.size(); ++x) total[x] += out[x];
      added.store(n + 1, std::memory_order_release);
    }
  });
  const bool done = !stopped.load();
  // The caller's counts are written only after every sequence has been added, so a cancelled call
  // leaves them untouched.
  if (done) {
    for (std::size_t c = 0; c < layout.M; ++c)  // back to the model's layout
      for (int i = 0; i < K; ++i)
        for (int j = 0; j < K; ++j) counts.transitions[i + (c * K + j) * K] = total[(c * K + i) * P + j];
    // The initial counts already have the caller's K by M layout, and neither they nor the
    // occupancy carry padding, so both are plain copies between neighbouring offsets.
    std::copy(total + layout.initial(), total + layout.occupancy(), counts.initial);
    std::copy(total + layout.occupancy(), total + layout.log_likelihood(), counts.occupancy);
    counts.log_likelihood = total[layout.log_likelihood()];
  }
  std::free(heap);
  return done ? ORVANEL_OK : ORVANEL_ERR_CANCELLED;
}

// ------------------------------------------------------------------ posterior samples

Fault check_samples(const orvanel_model* model, const orvanel_sequence* sequences, std::int64_t count,
                    std::int64_t samples, std::int32_t* const* paths, const orvanel_options* options,
                    const orvanel_location* where) {
  if (const Fault f = check_location(where); failed(f)) return f;
  if (location_meets(where, {{model, sizeof(orvanel_model)}, {options, sizeof(orvanel_options)}}))
    return location_shared();
  ModelExtent m;
  if (const Fault f = check_model(model, options, &m); failed(f)) return f;
  Extent sequence_structs, path_pointers;
  if (const Fault f = check_count(sequences, count, &sequence_structs); failed(f)) return f;
  // Zero samples is a valid request, for which run_samples writes nothing; only a negative number
  // is a fault.
  if (samples < 0) return fault(ORVANEL_ERR_SIZE);
  if (const Fault f = check_count(paths, count, &path_pointers); failed(f)) return f;
  if (location_meets(where, {m.initial, m.transition, sequence_structs, path_pointers})) return location_shared();
  for (std::int64_t n = 0; n < count; ++n) {
    const orvanel_sequence& s = sequences[n];
    SequenceExtent e;
    std::size_t path_bytes = 0;
    if (const Fault f = check_size(m, s, n, &e); failed(f)) return f;
    // The size of all sampled paths of one sequence must fit both size_t and a pointer difference.
    // For example, 2^40 samples of 2^24 bytes each would need 2^64 bytes and overflow.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(samples), e.step_bytes, &path_bytes) ||
        path_bytes > static_cast<std::size_t>(PTRDIFF_MAX))
      return fault(ORVANEL_ERR_SIZE, n);
    if (location_meets(where, {{s.filtered, e.matrix_bytes}, classes_extent(m, s, e), restarts_extent(m, s, e)}))
      return location_shared();
    // A null path pointer is accepted when nothing would be written through it, as with zero
    // samples.
    if ((s.filtered == nullptr && e.matrix_bytes > 0) || (paths[n] == nullptr && path_bytes > 0))
      return fault(ORVANEL_ERR_NULL, n);
    if (!aligned_for(paths[n], alignof(std::int32_t))) return fault(ORVANEL_ERR_ARGUMENT, n);
    if (const Fault f = check_steps(m, s, n); failed(f)) return f;
    if (any_meets(
            {{paths[n], path_bytes}},
            {{s.filtered, e.matrix_bytes}, classes_extent(m, s, e), restarts_extent(m, s, e), m.initial, m.transition}))
      return fault(ORVANEL_ERR_OVERLAP, n);
  }
  return find_shared([&](const auto& add) {
    add_call_arrays(add, model, m, options, where);
    add(0, sequence_structs, -1, false);
    add(0, path_pointers, -1, false);
    for (std::int64_t n = 0; n < count; ++n) {
      const orvanel_sequence& s = sequences[n];
      const SequenceExtent e = sequence_extent(m, s);
      add(1, {s.filtered, e.matrix_bytes}, n, false);
      add(2, classes_extent(m, s, e), n, false);
      add(3, restarts_extent(m, s, e), n, false);
      // This product can't overflow: the loop above has already checked it for each sequence.
      add(4, {paths[n], static_cast<std::size_t>(samples) * e.step_bytes}, n, true);
    }
  });
}

// splitmix64's finaliser: a bijection of 64-bit words that mixes every bit into every bit.
std::uint64_t mix(std::uint64_t z) {
  // Without this addition 0 would map to itself. Unsigned arithmetic wraps modulo 2^64, and each
  // xor-shift and each multiplication by an odd constant can be undone, so distinct inputs keep
  // distinct outputs.
  z += 0x9e3779b97f4a7c15u;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// The state drawn with weights q by the uniform u: the first state of positive weight
// whose cumulative sum exceeds u times the total; the last of positive weight where
// rounding leaves none; -1 when none is positive.
int draw(const double* q, int K, double u) {
  // The weights needn't sum to 1. For q = {1, 0, 3} and u = 0.5 the total is 4 and the target 2;
  // the running sums are 1, 1, 4, so state 2 is drawn.
  double total = 0.0;
  for (int i = 0; i < K; ++i) total += q[i];
  const double target = u * total;
  double sum = 0.0;
  int last = -1;
  for (int i = 0; i < K; ++i) {
    sum += q[i];
    // States of zero weight are passed over, so they can't become the fallback either. The strict
    // comparison makes u = 0 select the first state of positive weight.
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
  // Each uniform is a function of the seed, the sequence, the sample and the step, with no
  // generator state to share, so the paths don't depend on the threads. Mixing the seed before the
  // index goes in matters: without it, seed 1 with sequence 0 would equal seed 0 with sequence 1.
  const std::uint64_t of_sequence = mix(mix(seed) ^ static_cast<std::uint64_t>(n));
  const std::int64_t every = steps_between_reads(K);
  for (std::int64_t sample = 0; sample < samples; ++sample) {
    const std::uint64_t of_sample = mix(of_sequence ^ static_cast<std::uint64_t>(sample));
    const auto uniform = [of_sample](std::int64_t t) {
      // The top 53 bits scaled by 2^-53 are exact in a double and give values from 0 up to 1 -
      // 2^-53, never 1.
      return static_cast<double>(mix(of_sample ^ static_cast<std::uint64_t>(t)) >> 11) * 0x1.0p-53;
    };
    std::int32_t* x = paths + sample * T;
    // The path is drawn backwards: the last state from the filtered probabilities of the last
    // step, then each earlier one given the state that follows it.
    for (int i = 0; i < K; ++i) q[i] = s.filtered[T - 1 + static_cast<std::size_t>(i) * T];
    x[T - 1] = draw(q, K, uniform(T - 1));
    for (std::int64_t t = T - 2; t >= 0; --t) {
      // T - 1 - t counts the states already drawn after the last one, so long sequences read the
      // flag at regular intervals from their end.
      if ((T - 1 - t) % every == 0 && cancelled(cancel)) return false;
      const int j = x[t + 1];
      // A -1 means that no state had positive weight. It is carried to all earlier steps, and must
      // not be used as the index j below.
      if (j < 0) {
        x[t] = -1;
        continue;
      }
      const std::size_t klass = m.variant == ORVANEL_HOMOGENEOUS ? 0 : static_cast<std::size_t>(s.classes[t + 1] - 1);
      const bool restart = m.variant == ORVANEL_RESTARTING && s.restarts[t] != 0;
      for (int i = 0; i < K; ++i) {
        // After a restart the weight depends on the earlier state i and the class of step t + 1,
        // but not on j; otherwise it is the transition from i into the state j just drawn.
        const double w = restart ? m.init[klass * K + i] : m.A[i + (klass * K + j) * K];
        // The products are left unnormalised because draw scales the uniform by their total.
        q[i] = s.filtered[t + static_cast<std::size_t>(i) * T] * w;
      }
      x[t] = draw(q, K, uniform(t));
    }
    // Read once per sample as well, since a sequence shorter than the interval would never reach
    // the read inside the loop.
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
  // Each thread gets K + 1 doubles for its weights. The extra one keeps the request above zero
  // bytes for a model with no states, where malloc could return null and look like a lack of
  // memory.
  double* heap = static_cast<double*>(allocate(static_cast<std::size_t>(threads) * (m.K + 1), sizeof(double)));
  if (heap == nullptr) return ORVANEL_ERR_NO_MEMORY;
  const volatile int* cancel = cancel_flag(options);
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> stopped{false};
  on_threads(threads, [&](int p) {
    for (;;) {
      // Unlike in run_counts, no thread waits for another: sequence n writes only to paths[n]. A
      // cancelled call may therefore leave some paths written and others not.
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

// Checks the whole call, reports the outcome, and only then dereferences the model and runs. The
// report is made on success too, and before the run, so a cancellation or lack of memory during
// the run shows only in the returned code.
ORVANEL_EXT_API int32_t orvanel_viterbi(const orvanel_model* model, const orvanel_sequence* sequences,
                                        orvanel_path* paths, int64_t count, const orvanel_options* options,
                                        orvanel_location* where) {
  using namespace orvanel::ext;
  const Fault f = check_viterbi(model, sequences, paths, count, options, where);
  report(where, f);
  return failed(f) ? f.code : run_viterbi(*model, sequences, paths, count, options);
}

// `counts` may be dereferenced in the last line only because check_counts has already turned a
// null pointer into a fault.
ORVANEL_EXT_API int32_t orvanel_expected_counts(const orvanel_model* model, const orvanel_sequence* sequences,
                                                int64_t count, const orvanel_options* options, orvanel_counts* counts,
                                                orvanel_location* where) {
  using namespace orvanel::ext;
  const Fault f = check_counts(model, sequences, count, options, counts, where);
  report(where, f);
  return failed(f) ? f.code : run_counts(*model, sequences, count, options, *counts);
}

// The seed isn't checked, as any 64-bit value will do. The same seed and inputs give the same
// paths whatever number of threads the options ask for.
ORVANEL_EXT_API int32_t orvanel_sample_paths(const orvanel_model* model, const orvanel_sequence* sequences,
                                             int64_t count, int64_t samples, uint64_t seed, int32_t* const* paths,
                                             const orvanel_options* options, orvanel_location* where) {
  using namespace orvanel::ext;
  const Fault f = check_samples(model, sequences, count, samples, paths, options, where);
  report(where, f);
  return failed(f) ? f.code : run_samples(*model, sequences, count, samples, seed, paths, options);
}

}  // extern "C"
