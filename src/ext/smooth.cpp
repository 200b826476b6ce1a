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
#include "ext/smooth_run.hpp"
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

SmoothRun::SmoothRun(const orvanel_model& model, orvanel_sequence* sequences, std::int64_t count,
                     const orvanel_options* options)
    : checked_(checked_model(model, options)),
      table_(kernel_tables(fast::tuning().target).lanes),
      drivers_(through_drivers(
          checked_, [sequences](std::int64_t n) { return sequences[n].steps; }, count, table_.width, options)),
      vectors_(drivers_ ? 1 : group_vectors(checked_)),
      block_(block_steps(checked_.K, vectors_ * table_.width, fast::tuning().block_steps)),
      cancel_(cancel_flag(options)),
      pool_(sequences, count, checked_.K, drivers_ ? 1 : vectors_ * table_.width, drivers_ ? 1 : table_.width,
            options) {
  // Through the drivers, groups of one sequence, and a workspace of one vector for those
  // the drivers decline (inputs sharing memory, or a heap block refused), taken before
  // the call writes anything.
  std::size_t space_doubles = 0;
  if (!Workspace::doubles(checked_.K, vectors_ * table_.width, block_, &space_doubles)) return;
  space_bytes_ = Bytes(space_doubles).times(sizeof(double));
  order_ = pool_.allocate(0, space_bytes_, &spaces_);
}

SmoothRun::~SmoothRun() { std::free(order_); }

void SmoothRun::share(int p) {
  const int lanes = vectors_ * table_.width;
  const RunGroup run = table_.run[group_index(vectors_)], run_one = table_.run[0];
  // A thread's groups of one vector lay their buffers over those of its full groups.
  pool_.share(p, [&](int q, std::int64_t first, int size) {
    const int group_lanes = size <= table_.width ? table_.width : lanes;
    const Workspace space = Workspace::carve(reinterpret_cast<double*>(spaces_ + q * space_bytes_.value()),
                                             checked_.K, group_lanes, block_);
    if (drivers_) {
      const Alone alone = run_alone(checked_, *order_[first], cancel_);
      if (alone != Alone::Declined) return alone == Alone::Done;
    }
    return (group_lanes == lanes ? run : run_one)(checked_, order_ + first, size, block_, space, cancel_);
  });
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
  if (runs_alone(model, sequences, count, options)) {
    const Alone alone = run_alone(checked_model(model, options), sequences[0], cancel_flag(options));
    if (alone != Alone::Declined) return alone == Alone::Done ? ORVANEL_OK : ORVANEL_ERR_CANCELLED;
  }
  SmoothRun smoothing(model, sequences, count, options);
  if (!smoothing.ready()) return ORVANEL_ERR_NO_MEMORY;
  on_threads(smoothing.threads(), [&](int p) { smoothing.share(p); });
  return smoothing.finished() ? ORVANEL_OK : ORVANEL_ERR_CANCELLED;
}

}  // namespace orvanel::ext
