// The most likely paths: one sequence with the lanes across its states, or many across
// the lanes in groups over the pool. Whatever thread takes which group, a path depends
// on its own sequence alone.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "ext/check.hpp"
#include "ext/heap.hpp"
#include "ext/kernels.hpp"
#include "ext/pool.hpp"
#include "ext/runs.hpp"
#include "ext/tuning.hpp"
#include "ext/weights.hpp"

namespace orvanel::ext {
namespace {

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

}  // namespace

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

}  // namespace orvanel::ext
