// A call of orvanel_smooth_many: its checks, then its run over the thread pool that the
// library's many-sequence functions share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "ext/batch.hpp"
#include "ext/cores.hpp"
#include "orvanel_ext.h"

namespace orvanel::ext {

// Why and where a call is refused; code ORVANEL_OK when it is not.
struct Fault {
  std::int32_t code = ORVANEL_OK;
  std::int64_t sequence = -1;
  std::int64_t step = -1;
  bool reported = true;  // false when the caller's orvanel_error lies over another array of the call
};

// Writes where a call's fault lies into the caller's orvanel_error, if it gave one that may be written.
inline void report(orvanel_error* error, const Fault& f) {
  if (error != nullptr && f.reported) *error = {f.sequence, f.step};
}

// Everything the header lists as a refusal, in that order within each sequence, before
// anything is allocated or written.
Fault check_call(const orvanel_model* model, const orvanel_sequence* sequences, std::int64_t count,
                 const orvanel_options* options, const orvanel_error* error);

// Runs a checked call: ORVANEL_OK, ORVANEL_ERR_NO_MEMORY or ORVANEL_ERR_CANCELLED.
std::int32_t run_call(const orvanel_model& model, orvanel_sequence* sequences, std::int64_t count,
                      const orvanel_options* options);

// The engine's view of a checked call's model and flags.
Model checked_model(const orvanel_model& model, const orvanel_options* options);

// Vectors per group of sequences, the index of a kernel table's group function of that
// many vectors, and steps per block of a group's workspace.
int group_vectors(const Model& model);
inline int group_index(int vectors) { return vectors == 4 ? 2 : vectors == 2 ? 1 : 0; }
int block_steps(int K, int lanes, int forced);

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
  // of `space_bytes` on whole cache lines, region p at regions + p*space_bytes. Null when
  // it does not fit a size_t or the heap refuses it.
  orvanel_sequence** allocate(std::size_t extra, std::size_t space_bytes, char** regions) const;

  // Runs group(p, first, size) on thread p for the groups [first, first + size) of the
  // sorted sequences until none is left or one returns false (the cancel flag stopped it);
  // false then.
  template <class Group>
  bool run(const Group& group) {
    on_threads(threads_, [&](int p) {
      std::int64_t first = 0;
      int size = 0;
      while (!stopped_.load(std::memory_order_relaxed) && take(first, size))
        if (!group(p, first, size)) stopped_.store(true, std::memory_order_relaxed);
    });
    return !stopped_.load();
  }

 private:
  bool take(std::int64_t& first, int& size);

  const orvanel_sequence* sequences_;
  std::int64_t count_;
  int lanes_, width_, threads_;
  std::atomic<std::int64_t> next_{0};  // the first sequence not yet taken
  std::atomic<bool> stopped_{false};
};

// ------------------------------------------------ the pieces of the checks, shared by
// every function of the library

// The memory an array of a call occupies.
struct Extent {
  const void* data = nullptr;
  std::size_t bytes = 0;
  bool meets(const Extent& other) const;
};

// Every array of a call, each with the sequence it belongs to (-1: the call's own, as the
// model, the options and the caller's arrays of structs) and whether the call writes it.
// One sort by address finds any written array that meets another, whichever sequences
// they belong to.
class Arrays {
 public:
  // Room for `count` arrays, taken before any is added; false when the heap refuses it.
  bool reserve(std::size_t count);
  void add(const Extent& array, std::int64_t sequence, bool written);
  // The caller's orvanel_error: written by the call, after everything else.
  void add_error(const orvanel_error* error);
  // ORVANEL_ERR_SIZE for the first array added whose end passes the end of the address
  // space; else ORVANEL_ERR_OVERLAP for a written array that meets another, naming the
  // later sequence of the pair (-1 for two of the call's own); else no fault.
  Fault check();

 private:
  static constexpr std::int64_t kError = -2;  // the sequence of the caller's orvanel_error
  struct Span {
    std::uintptr_t begin, end;
    std::int64_t sequence;
    bool written;
  };
  std::vector<Span> spans_;
  Fault size_;
};

// Whether an output meets another output or an input.
bool any_meets(std::initializer_list<Extent> outputs, std::initializer_list<Extent> inputs);

// A checked model: its variant, K, M (1 for the homogeneous chain) and its arrays.
struct ModelExtent {
  std::int32_t variant = ORVANEL_HOMOGENEOUS;
  std::int64_t K = 0, M = 1;
  Extent initial, transition;
};

// A sequence's T x K matrices and its T-step vectors, in bytes.
struct SequenceExtent {
  std::size_t matrix_bytes = 0, step_bytes = 0;
};

// The model and the options (a negative thread count, an unknown variant or flag, K, M,
// null arrays).
Fault check_model(const orvanel_model* model, const orvanel_options* options, ModelExtent* extent);
// `count` >= 0 of `bytes` each within the address space, and not null when count > 0.
Fault check_count(const void* array, std::int64_t count, std::size_t bytes, Extent* extent);
// The model, its arrays, the options and the error of a call, as inputs of it (the
// error as its output), with room for `per_sequence` arrays of each of `count` sequences
// and `more` arrays of the call's; false when the heap refuses the room.
bool add_call(Arrays& arrays, const orvanel_model* model, const ModelExtent& m, const orvanel_options* options,
              const orvanel_error* error, std::int64_t count, int per_sequence, int more);
// T >= 1, and the sequence's arrays within the address space.
Fault check_size(const ModelExtent& model, const orvanel_sequence& s, std::int64_t n, SequenceExtent* extent);
// The classes and restarts that the model's variant reads, and every class in 1..M.
Fault check_steps(const ModelExtent& model, const orvanel_sequence& s, std::int64_t n);
// The classes and restarts as inputs that outputs must not meet (null when not read).
Extent classes_extent(const ModelExtent& model, const orvanel_sequence& s, const SequenceExtent& extent);
Extent restarts_extent(const ModelExtent& model, const orvanel_sequence& s, const SequenceExtent& extent);

}  // namespace orvanel::ext
