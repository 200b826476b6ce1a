// The thread pool of a call: sequences sorted by length, longest first, cut into groups
// of one kernel table's lanes, and the groups taken in turn by the caller's thread and
// the threads it starts; and orvanel_smooth_many's run over it, or, where the drivers
// are faster, over groups of one sequence each. A sequence's results depend on it alone,
// so which way it goes changes no bit.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "ext/alone.hpp"
#include "ext/batch.hpp"
#include "ext/call.hpp"
#include "ext/check.hpp"
#include "ext/route.hpp"
#include "ext/weights.hpp"
#include "fast/dispatch.hpp"

namespace orvanel::ext {
namespace {

const LaneKernels& lane_kernels(fast::Target target) {
  switch (target) {
#if ORVANEL_X86_64
    case fast::Target::Avx512: return avx512_lanes;
    case fast::Target::Avx2: return avx2_lanes;
#elif ORVANEL_SVE
    case fast::Target::Sve512: return sve512_lanes;
    case fast::Target::Sve256: return sve256_lanes;
#endif
    case fast::Target::Baseline: break;
  }
  return baseline_lanes;
}

std::atomic<Route> forced_route{Route::Chosen};

// Whether the sequences go through the drivers one at a time rather than across the
// lanes. One core, annotated chain, N = 1024, T = 1000 (bench/NOTES.md): the drivers'
// way pays for its log-likelihood, a sum of K products and a logarithm per step that
// the lanes have for nothing, so that lanes sharing each step's weights win up to K = 8
// and tie at K = 12, and lanes gathering weights of their own class win up to K = 4 and
// tie at K = 6; past those the drivers win (9 to 33%: 14% at K = 8, M = 4, 33% at
// K = 16, M = 4). The drivers read neither logs nor row-major likelihoods without a
// T-sized buffer, and count T in an int.
bool through_drivers(const Model& m, const orvanel_sequence* sequences, std::int64_t count) {
  if (count < 2 || m.logs || m.rows) return false;
  for (std::int64_t n = 0; n < count; ++n)
    if (sequences[n].steps > INT_MAX) return false;
  const Route route = forced_route.load(std::memory_order_relaxed);
  if (route != Route::Chosen) return route == Route::Drivers;
  return m.K > (shares_weights(m) ? 12 : 6);
}

}  // namespace

void force_route(Route route) { forced_route.store(route, std::memory_order_relaxed); }

// Two vectors per group: two chains of dependent adds and divisions in flight at small
// K, half the copies' bookkeeping per sequence at large K (one core, N = 1024, T = 1000:
// 6 to 11% faster than four vectors at K = 2 to 8, 9 and 17% faster than one at K = 32
// and 64). One where each lane brings weights of its own past K = 16: two vectors'
// gathered runs outgrow the first-level cache (36% slower at K = 32). The most likely
// paths' groups alike: as fast as four vectors at K = 2 to 4, a third faster than one at
// K = 32 with shared weights.
int group_vectors(const Model& m) { return m.K > 16 && !shares_weights(m) ? 1 : 2; }

// Steps per block: a block's three buffers near 192 KiB, its twin's as much, within
// reach of the core's second-level cache (smaller blocks measured slower).
int block_steps(int K, int lanes, int forced) {
  if (forced > 0) return forced;
  const std::int64_t steps = 8192 / (std::int64_t{K} * lanes);
  return steps < 4 ? 4 : steps > 256 ? 256 : static_cast<int>(steps);
}

namespace {

// A thread's start and join cost about 25 microseconds (15-core KVM guest, most of it
// waking an idle core), a step of one sequence about 0.75*(K + 2)^2 ns on one core (K = 2
// to 64): on every core, a thread for every 2^17 steps times (K + 2)^2, about 100
// microseconds of work, so that its start costs at most a quarter of its share.
constexpr double kWorkPerThread = 131072.0;

// The threads of a call: as many as asked, at most one per group of one vector; on every
// core (none asked), at most one per kWorkPerThread of work.
int call_threads(const orvanel_sequence* sequences, std::int64_t count, int K, int width,
                 const orvanel_options* options) {
  const std::int64_t groups = (count + width - 1) / width;
  int threads = groups < threads_wanted(options) ? static_cast<int>(groups) : threads_wanted(options);
  if (options != nullptr && options->threads > 0) return threads;
  double steps = 0.0;
  for (std::int64_t n = 0; n < count; ++n) steps += static_cast<double>(sequences[n].steps);
  const double worth = steps * (K + 2.0) * (K + 2.0) / kWorkPerThread;
  if (worth < threads) threads = worth < 1.0 ? 1 : static_cast<int>(worth);
  return threads;
}

}  // namespace

Pool::Pool(const orvanel_sequence* sequences, std::int64_t count, int K, int lanes, int width,
           const orvanel_options* options)
    : sequences_(sequences),
      count_(count),
      lanes_(lanes),
      width_(width),
      threads_(call_threads(sequences, count, K, width, options)) {}

orvanel_sequence** Pool::allocate(std::size_t extra, const Bytes& space, char** regions) const {
  const std::size_t sequences = static_cast<std::size_t>(count_) * sizeof(orvanel_sequence*);
  auto** order = static_cast<orvanel_sequence**>(
      ext::allocate(Bytes(space).times(threads_).plus(sequences + extra).plus(kCacheLine)));
  if (order == nullptr) return nullptr;
  // The functions that read their sequences only pass them through the same groups.
  for (std::int64_t n = 0; n < count_; ++n) order[n] = const_cast<orvanel_sequence*>(&sequences_[n]);
  std::sort(order, order + count_, [](const orvanel_sequence* x, const orvanel_sequence* y) {
    return x->steps != y->steps ? x->steps > y->steps : x < y;  // equal lengths in the array's address order
  });
  const auto end = reinterpret_cast<std::uintptr_t>(order + count_) + extra;
  *regions = reinterpret_cast<char*>((end + kCacheLine - 1) & ~(kCacheLine - 1));
  return order;
}

// The next group: `lanes` sequences while what is left gives every thread such a group,
// then one vector at a time, so that the call's last groups are its shortest and no
// thread waits long on another's (a core shared with other work runs at a fraction of
// its speed). Longest first: a group's work is its first sequence's length.
bool Pool::take(std::int64_t& first, int& size) {
  std::int64_t at = next_.load(std::memory_order_relaxed);
  for (;;) {
    if (at >= count_) return false;
    const std::int64_t left = count_ - at;
    const int wanted = threads_ > 1 && left <= std::int64_t{threads_} * lanes_ ? width_ : lanes_;
    size = left < wanted ? static_cast<int>(left) : wanted;
    if (next_.compare_exchange_weak(at, at + size, std::memory_order_relaxed)) break;
  }
  first = at;
  return true;
}

#if defined(_WIN32)
void on_threads(int threads, void (*share)(const void* context, int p), const void* context) {
  std::vector<std::thread> started;
  try {
    started.reserve(threads - 1);
    for (int p = 1; p < threads; ++p) started.emplace_back([=] { share(context, p); });
  } catch (...) {
  }
  share(context, 0);
  for (std::thread& thread : started) thread.join();
}
#else
namespace {

struct Share {
  void (*share)(const void* context, int p);
  const void* context;
  int p;
};

void* run_share(void* s) {
  const Share& x = *static_cast<const Share*>(s);
  x.share(x.context, x.p);
  return nullptr;
}

// glibc keeps 40 MiB of the stacks of finished threads for the threads started next: at
// the default size (8 MiB, the stack limit) four of them, so that a call would map and
// unmap the stacks of most of its threads, each unmapping interrupting every core the
// process runs on. At 1 MiB the threads of a call reuse those of the call before (14
// empty threads started and joined: 740 -> 340 us).
constexpr std::size_t kStackBytes = std::size_t{1} << 20;

}  // namespace

void on_threads(int threads, void (*share)(const void* context, int p), const void* context) {
  std::vector<Share> shares;
  std::vector<pthread_t> started;
  pthread_attr_t attributes;
  const bool sized = pthread_attr_init(&attributes) == 0;
  if (sized) pthread_attr_setstacksize(&attributes, kStackBytes);  // the default stack when refused
  try {
    shares.reserve(threads - 1);  // never moved: each thread reads its own
    started.reserve(threads - 1);
    for (int p = 1; p < threads; ++p) {
      shares.push_back({share, context, p});
      pthread_t thread;
      if (pthread_create(&thread, sized ? &attributes : nullptr, run_share, &shares.back()) == 0)
        started.push_back(thread);
    }
  } catch (...) {
  }
  if (sized) pthread_attr_destroy(&attributes);
  share(context, 0);
  for (pthread_t thread : started) pthread_join(thread, nullptr);
}
#endif

std::int32_t run_call(const orvanel_model& model, orvanel_sequence* sequences, std::int64_t count,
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
  const fast::Tuning tuning = fast::tuning();
  const LaneKernels& table = lane_kernels(tuning.target);
  // Through the drivers, groups of one sequence, and a workspace of one vector for those
  // the drivers decline (inputs sharing memory, or a heap block refused), taken before
  // the call writes anything.
  const bool drivers = through_drivers(checked, sequences, count);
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
  const volatile int* cancel = cancel_flag(options);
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
