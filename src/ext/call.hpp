// A call of orvanel_smooth_many: its checks, then its run over the thread pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "ext/batch.hpp"
#include "orvanel_ext.h"

namespace orvanel::ext {

// Why and where a call is refused; code ORVANEL_OK when it is not.
struct Fault {
  std::int32_t code = ORVANEL_OK;
  std::int64_t sequence = -1;
  std::int64_t step = -1;
};

// Everything the header lists as a refusal, in that order within each sequence, before
// anything is allocated or written.
Fault check_call(const orvanel_model* model, const orvanel_sequence* sequences, std::int64_t count,
                 const orvanel_options* options);

// Runs a checked call: ORVANEL_OK, ORVANEL_ERR_NO_MEMORY or ORVANEL_ERR_CANCELLED.
std::int32_t run_call(const orvanel_model& model, orvanel_sequence* sequences, std::int64_t count,
                      const orvanel_options* options);

// The engine's view of a checked call's model and flags.
Model checked_model(const orvanel_model& model, const orvanel_options* options);

// Vectors per group of sequences, and steps per block of a group's workspace.
int vectors_per_group(int K);
int block_steps(int K, int lanes, int forced);

// The threads a call runs on: options->threads, at most 1024, or one per core.
int threads_wanted(const orvanel_options* options);

// Runs share(context, p) for p = 0 .. threads-1, p = 0 on the caller's thread. Shares
// take their work from a common counter, so a thread that cannot be started leaves its
// share to the others.
void on_threads(int threads, void (*share)(const void* context, int p), const void* context);
template <class Share>
void on_threads(int threads, const Share& share) {
  on_threads(threads, [](const void* context, int p) { (*static_cast<const Share*>(context))(p); }, &share);
}

// ------------------------------------------------ the pieces of the checks, shared by
// every function of the library

// The memory an array of a call occupies.
struct Extent {
  const void* data = nullptr;
  std::size_t bytes = 0;
  bool meets(const Extent& other) const;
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
// T >= 1, and the sequence's arrays within the address space.
Fault check_size(const ModelExtent& model, const orvanel_sequence& s, std::int64_t n, SequenceExtent* extent);
// The classes and restarts that the model's variant reads, and every class in 1..M.
Fault check_steps(const ModelExtent& model, const orvanel_sequence& s, std::int64_t n);
// The classes and restarts as inputs that outputs must not meet (null when not read).
Extent classes_extent(const ModelExtent& model, const orvanel_sequence& s, const SequenceExtent& extent);
Extent restarts_extent(const ModelExtent& model, const orvanel_sequence& s, const SequenceExtent& extent);

}  // namespace orvanel::ext
