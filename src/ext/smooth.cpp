// orvanel_smooth_many's run: a lone sequence of ordinary likelihoods straight through the
// drivers, else over the pool in groups across the lanes, or, where the drivers are faster
// or keep more threads busy, in groups of one sequence each. A sequence's results depend
// on it alone, so which way it goes changes no bit.
#include <atomic>
#include <climits>
#include <cstdlib>
#include <limits>

#include "ext/alone.hpp"
#include "ext/batch.hpp"
#include "ext/check.hpp"
#include "ext/kernels.hpp"
#include "ext/pool.hpp"
#include "ext/route.hpp"
#include "ext/runs.hpp"
#include "ext/tuning.hpp"
#include "ext/weights.hpp"

namespace orvanel::ext {
namespace {

std::atomic<Route> forced_route{Route::Chosen};

// Whether the sequences go through the drivers one at a time rather than across the
// lanes of groups of `width` (tuning.hpp): a lone sequence, or past a K, or where the
// lanes' groups would leave threads idle or lanes empty that the drivers keep busy. The
// drivers count T in an int. steps(n): sequence n's T.
template <class Steps>
bool through_drivers(const Model& m, const Steps& steps, std::int64_t count, int width,
                     const orvanel_options* options) {
  double all = 0.0;
  for (std::int64_t n = 0; n < count; ++n) {
    if (steps(n) > INT_MAX) return false;
    all += static_cast<double>(steps(n));
  }
  const Route route = forced_route.load(std::memory_order_relaxed);
  if (route != Route::Chosen) return route == Route::Drivers;
  if (count == 1) return true;
  const int lane_threads = threads_worth((count + width - 1) / width, all, m.K, options);
  return drivers_faster(m) || drivers_sooner(count, width, lane_threads, threads_worth(count, all, m.K, options));
}

}  // namespace

void force_route(Route route) { forced_route.store(route, std::memory_order_relaxed); }

bool smooths_through_drivers(const Model& m, const orvanel_observed* sequences, std::int64_t count,
                             const orvanel_options* options) {
  return through_drivers(m, [sequences](std::int64_t n) { return sequences[n].steps; }, count,
                         kernel_tables(fast::tuning().target).lanes.width, options);
}

std::int32_t run_smooth(const orvanel_model& model, orvanel_sequence* sequences, std::int64_t count,
                        const orvanel_options* options) {
  if (count == 0) return ORVANEL_OK;
  const int K = static_cast<int>(model.states);
  if (K == 0) {  // every normaliser is an empty sum, +0.0
    for (std::int64_t n = 0; n < count; ++n) {
      sequences[n].log_likelihood = -std::numeric_limits<double>::infinity();
      sequences[n].first_zero_step = 0;
    }
    return ORVANEL_OK;
  }
  const Model checked = checked_model(model, options);
  const volatile int* cancel = cancel_flag(options);
  if (runs_alone(model, sequences, count, options)) {
    const Alone alone = run_alone(checked, sequences[0], cancel);
    if (alone != Alone::Declined) return alone == Alone::Done ? ORVANEL_OK : ORVANEL_ERR_CANCELLED;
  }
  const fast::Tuning tuning = fast::tuning();
  const LaneKernels& table = kernel_tables(tuning.target).lanes;
  // Through the drivers, groups of one sequence, and a workspace of one vector for those
  // the drivers decline (inputs sharing memory, or a heap block refused), taken before
  // the call writes anything.
  const bool drivers = through_drivers(
      checked, [sequences](std::int64_t n) { return sequences[n].steps; }, count, table.width, options);
  const int vectors = drivers ? 1 : group_vectors(checked), lanes = vectors * table.width;
  const int block = block_steps(K, lanes, tuning.block_steps);
  Pool pool(sequences, count, K, drivers ? 1 : lanes, drivers ? 1 : table.width, options);
  std::size_t space_doubles = 0;
  if (!Workspace::doubles(K, lanes, block, &space_doubles)) return ORVANEL_ERR_NO_MEMORY;
  const Bytes space_bytes = Bytes(space_doubles).times(sizeof(double));
  char* spaces = nullptr;
  orvanel_sequence** order = pool.allocate(0, space_bytes, &spaces);
  if (order == nullptr) return ORVANEL_ERR_NO_MEMORY;
  const RunGroup run = table.run[group_index(vectors)], run_one = table.run[0];
  // A thread's groups of one vector lay their buffers over those of its full groups.
  const bool done = pool.run([&](int p, std::int64_t first, int size) {
    const int group_lanes = size <= table.width ? table.width : lanes;
    const Workspace space =
        Workspace::carve(reinterpret_cast<double*>(spaces + p * space_bytes.value()), K, group_lanes, block);
    if (drivers) {
      const Alone alone = run_alone(checked, *order[first], cancel);
      if (alone != Alone::Declined) return alone == Alone::Done;
    }
    return (group_lanes == lanes ? run : run_one)(checked, order + first, size, block, space, cancel);
  });
  std::free(order);
  return done ? ORVANEL_OK : ORVANEL_ERR_CANCELLED;
}

}  // namespace orvanel::ext
