// The thread pool of a call: sequences sorted by length, longest first, cut into groups
// of one kernel table's lanes, and the groups taken in turn by the caller's thread and
// the threads it starts.
#include "ext/pool.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "ext/cores.hpp"
#include "ext/tuning.hpp"

namespace orvanel::ext {

int threads_for(std::int64_t shares, const orvanel_options* options) {
  const int wanted = threads_wanted(options);
  return shares < wanted ? static_cast<int>(shares) : wanted;
}

int threads_worth(std::int64_t shares, double steps, int K, const orvanel_options* options) {
  int threads = threads_for(shares, options);
  if (options != nullptr && options->threads > 0) return threads;
  const double worth = steps * (K + 2.0) * (K + 2.0) / kWorkPerThread;
  if (worth < threads) threads = worth < 1.0 ? 1 : static_cast<int>(worth);
  return threads;
}

namespace {

// The threads of a call: as many as asked, at most one per group of one vector; on every
// core (none asked), at most one per kWorkPerThread of work.
int call_threads(const orvanel_sequence* sequences, std::int64_t count, int K, int width,
                 const orvanel_options* options) {
  double steps = 0.0;
  for (std::int64_t n = 0; n < count; ++n) steps += static_cast<double>(sequences[n].steps);
  return threads_worth((count + width - 1) / width, steps, K, options);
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

}  // namespace orvanel::ext
