// Fixtures of the batch engine's tests: N sequences of one random model, each with its own
// likelihoods, classes and restarts, the call that decodes them all, and the reference
// of every sequence: its own calls of the first library's drivers, and its normalisers
// from the first library's kernels.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "fast/dispatch.hpp"
#include "orvanel_ext.h"
#include "support.hpp"

namespace orvanel::testing {
const char* name(fast::Target target);
}  // namespace orvanel::testing

namespace orvanel::fast {
// How GoogleTest names a target in the parameterised tests.
inline void PrintTo(Target target, std::ostream* out) { *out << testing::name(target); }
}  // namespace orvanel::fast

namespace orvanel::testing {

int32_t variant_code(Variant v);

// What every output array holds before a call.
constexpr double kFill = 0.375;

// Every sequence of a call, owning its arrays; outputs start filled with kFill, and the
// results with 0.5 and 12345.
struct Batch {
  // Sequences of the given lengths; those whose index is a multiple of `filter_every`
  // are filtered only (0: none).
  Batch(Variant variant, int K, int M, const std::vector<int>& lengths, std::uint64_t seed, bool zeros = false,
        int filter_every = 0);
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  orvanel_model model() const;
  int32_t run(std::int64_t threads = 1, orvanel_location* error = nullptr, const volatile int* cancel = nullptr);
  // Points every sequence at a row-major copy of its likelihoods (made now, from
  // models[n].E) and adds ORVANEL_ROW_MAJOR_LIKELIHOODS to `flags`.
  void use_row_major();

  Variant variant;
  int K, M;
  std::vector<double> init, A;  // shared by every sequence
  std::vector<Model> models;    // one per sequence, with the shared init and A
  std::vector<Outputs> outputs;
  std::vector<orvanel_sequence> sequences;
  std::vector<bool> smooths;
  std::uint32_t flags = 0;                     // the options.flags of run()
  std::vector<std::vector<double>> row_major;  // the copies of use_row_major()
};

// What the first library computes for one sequence alone.
struct Reference {
  Outputs outputs;
  double log_likelihood;
  std::int64_t first_zero_step;
  std::vector<double> normalisers;  // c_t, t = 0 .. T-1
};
Reference reference(Variant variant, const Model& model);

// Sequence n of the batch against its reference, bit for bit; with `any_nan`, every NaN
// counts as one. Returns false when it differs.
bool matches_reference(const Batch& batch, std::size_t n, bool any_nan = false);

// The arrays and results of every sequence are as they were before the call.
struct Snapshot {
  explicit Snapshot(const Batch& batch);
  std::vector<Outputs> outputs;
  std::vector<std::uint64_t> log_likelihoods;
  std::vector<std::int64_t> first_zero_steps;
};
void expect_untouched(const Batch& batch, const Snapshot& before);

// Forces one kernel table and block size while it lives.
struct Forced {
  Forced(fast::Target target, int block_steps) { fast::override_tuning(fast::Tuning{target, &fast::kernels(target), block_steps}); }
  ~Forced() { fast::override_tuning(std::nullopt); }
};

// Distinct lengths from 1 up to about 3*count, shuffled.
std::vector<int> ragged_lengths(Random& random, int count);

}  // namespace orvanel::testing
