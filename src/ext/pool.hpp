// The thread pool that the library's many-sequence functions share: threads started per
// call, and the groups of a call's sequences handed out to them (pool.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ext/heap.hpp"
#include "orvanel_ext.h"

namespace orvanel::ext {

// The threads of a call of `shares` independent pieces of work: as many as asked (every
// core when none is), at most one per piece.
int threads_for(std::int64_t shares, const orvanel_options* options);
// As threads_for, and on every core (none asked) at most one per kWorkPerThread of
// work, for `steps` steps of K states.
int threads_worth(std::int64_t shares, double steps, int K, const orvanel_options* options);

// Runs share(context, p) for p = 0 .. threads-1, p = 0 on the caller's thread. Shares
// take their work from a common counter, so a thread that cannot be started leaves its
// share to the others.
void on_threads(int threads, void (*share)(const void* context, int p), const void* context);
template <class Share>
void on_threads(int threads, const Share& share) {
  on_threads(threads, [](const void* context, int p) { (*static_cast<const Share*>(context))(p); }, &share);
}

// The groups of a call's sequences, handed out to its threads: the sequences sorted by
// length, longest first, cut into groups of `lanes` (a whole number of vectors of
// `width`), then of one vector for the call's last round. A group's results depend on its
// sequences alone, so which thread takes which group, and how many sequences share it,
// changes no bit.
class Pool {
 public:
  // A pool of the `count` sequences of a call on as many threads as the call is worth.
  Pool(const orvanel_sequence* sequences, std::int64_t count, int K, int lanes, int width,
       const orvanel_options* options);

  int threads() const { return threads_; }

  // One heap block, freed with std::free: the sequences in the order of the groups
  // (longest first, equal lengths in index order), `extra` bytes, then threads() regions
  // of `space` bytes on whole cache lines, region p at regions + p*space. Null when
  // it does not fit a size_t or the heap refuses it.
  orvanel_sequence** allocate(std::size_t extra, const Bytes& space, char** regions) const;

  // Runs group(p, first, size) on thread p for the groups [first, first + size) of the
  // sorted sequences until none is left or one returns false (the cancel flag stopped it);
  // false then.
  template <class Group>
  bool run(const Group& group) {
    on_threads(threads_, [&](int p) { share(p, group); });
    return !stopped_.load();
  }

  // Thread p's part of run, p < threads(): groups taken until none is left or one returns
  // false. Other threads may still be running theirs when it returns.
  template <class Group>
  void share(int p, const Group& group) {
    std::int64_t first = 0;
    int size = 0;
    while (!stopped_.load(std::memory_order_relaxed) && take(first, size)) {
      if (!group(p, first, size)) return stopped_.store(true, std::memory_order_relaxed);
      done_.fetch_add(size, std::memory_order_release);
    }
  }
  // Whether every group has run (true), or one returned false or none is left to be run
  // while some still are (false): done_ counts the sequences of the groups that ran.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  bool all_done() const { return done_.load(std::memory_order_acquire) == count_; }

 private:
  bool take(std::int64_t& first, int& size);

  const orvanel_sequence* sequences_;
  std::int64_t count_;
  int lanes_, width_, threads_;
  std::atomic<std::int64_t> next_{0};  // the first sequence not yet taken
  std::atomic<std::int64_t> done_{0};  // the sequences of the groups that have run
  std::atomic<bool> stopped_{false};
};

}  // namespace orvanel::ext
