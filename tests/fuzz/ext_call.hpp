// The second library's fuzz harnesses share this decoder: a fuzz input becomes one call
// of an entry point (the model, the sequences, the options, the flags, 64-bit lengths up
// to their limits), and the arrays of that call are laid out in memory as the input
// says: each on a heap block of its exact size, or null, or inside another array or
// over the call's own structures (so that outputs meet inputs, outputs and the
// structures the library reads its pointers from). Every length is honest about the
// memory behind it, except lengths whose arrays could not exist: those the library
// promises to refuse before it reads anything, and the sanitizers catch any read.
//
// The harness knows what it built, and so what the call must do: refuse it (with
// nothing written), or succeed with results that are defined, or (where the header
// leaves the sharing of memory to the caller) merely stay inside the arrays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvanel_ext.h"
#include "reader.hpp"
#include "support.hpp"

namespace orvanel::fuzz {

enum class Entry { Smooth, Viterbi, Counts, Samples };

// What every output holds before a call.
constexpr double kFill = 0.375;
constexpr std::int32_t kStateFill = 0x5a5a5a5a;

// One sequence as the call gives it.
struct Sequence {
  std::int64_t T = 1;
  std::vector<double> E;           // the likelihoods, in the layout the flags say
  std::vector<std::int32_t> a, r;  // classes (T) and restarts (T - 1: the last is never read)
  std::vector<double> F, G, Tau;   // the inputs of the counts and of the samples
  double log_likelihood = 0.0;     // an input of the counts
  bool smooth = true;              // orvanel_smooth_many: predicted and smoothed given
  int reserved = -1;               // the reserved field set non-zero, or -1
};

// One call of an entry point, as decoded.
struct Problem {
  Entry entry = Entry::Smooth;
  std::int32_t variant = ORVANEL_HOMOGENEOUS;
  std::int64_t K = 1, M = 1;
  std::vector<double> init, A;
  std::int64_t count = 0;
  std::vector<Sequence> sequences;  // max(count, 0) of them
  bool options = true;              // options given, else null
  int reserved = -1;                // the options' reserved field set non-zero, or -1
  std::int64_t threads = 1;
  std::uint32_t flags = 0;
  int cancel = -1;  // -1: no flag; else the flag's value during the call
  std::int64_t samples = 0;
  std::uint64_t seed = 0;
  bool from_smoothing = false;  // counts and samples: F, G, Tau from orvanel_smooth_many

  bool annotated() const { return variant == ORVANEL_ANNOTATED || variant == ORVANEL_RESTARTING; }
  // The dimensions are valid and small enough to allocate the arrays they ask for.
  bool small() const;
  testing::Variant testing_variant() const;
  // Sequence n's likelihoods column-major and, with the log flag, exponentiated as the
  // header says: the arrays of the first library's drivers.
  testing::Model driver_model(std::size_t n) const;
};

Problem decode(Entry entry, Reader& in);

// A valid call's problem with options and no cancel flag, the same results defined.
Problem variant_of(const Problem& p);
// The first sequences of a problem, or one of them alone.
Problem first_sequences(const Problem& p, std::int64_t count);
Problem alone(const Problem& p, std::size_t n);
// The problem with its likelihoods transposed and the row-major flag flipped.
Problem transposed(const Problem& p);

// What the call must do, from what the harness built.
struct Expectation {
  bool refused = false;             // a fault the header promises to refuse
  std::int64_t faulty = INT64_MAX;  // the first sequence with a fault of its own (-1: the call's)
  std::vector<std::int64_t> named;  // every sequence a refusal may name: those with faults, and the
                                    // later of two whose arrays meet
  std::vector<const char*> why;     // each fault's reason, as `named`
  bool honest = true;               // every length within the memory behind it
  bool defined = true;              // the results are the header's (no sharing left to the caller)
};

// A call laid out in memory. Without a reader, every array on a block of its own.
class Call {
 public:
  explicit Call(const Problem& problem, Reader* layout = nullptr);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call();

  std::int32_t run();
  // The status against the expectation: a refusal writes nothing but *error, names a
  // sequence no later than the first faulty one; inputs never change.
  void check(std::int32_t status) const;

  // The call's dimensions, options and arrays, on stderr.
  void describe() const;

  const Problem& problem() const { return problem_; }
  const Expectation& expect() const { return expect_; }
  // Sequence n's outputs and results after the call, column-major T x K.
  std::vector<double> filtered(std::size_t n) const;
  std::vector<double> predicted(std::size_t n) const;
  std::vector<double> smoothed(std::size_t n) const;
  double log_likelihood(std::size_t n) const;
  std::int64_t first_zero_step(std::size_t n) const;
  std::vector<std::int32_t> states(std::size_t n) const;  // viterbi: T; samples: samples*T
  double log_weight(std::size_t n) const;
  std::int64_t path_zero_step(std::size_t n) const;
  const orvanel_counts& counts() const { return *counts_; }
  const orvanel_location* error() const { return error_; }
  std::vector<double> counts_array(int which) const;  // 0 transitions, 1 initial, 2 occupancy

 private:
  struct Array;
  struct Block;
  // An array of `bytes`, placed as the layout says; `claimed` the bytes its length claims
  // where that lies (a token array of the harness's).
  int add(std::size_t bytes, int role, std::int64_t owner, bool results, Reader* layout, std::uint64_t claimed = 0);
  // Lays x inside the block of an array the layout picks: that array, or -1 when it has none.
  int inside(Array& x, Reader& layout);
  void* address(int array) const;
  std::vector<double> doubles(const double* at, std::size_t n) const;
  void lay_out(Reader* layout);
  void expect_faults();

  Problem problem_;
  Expectation expect_;
  std::vector<Array> arrays_;
  std::vector<Block> blocks_;
  std::vector<std::vector<unsigned char>> before_;   // every block's bytes before the call
  std::vector<std::array<int, 7>> sequence_arrays_;  // each sequence's arrays in arrays_
  std::array<int, 10> call_arrays_{};                // the structures, the model's arrays, the counts

  orvanel_model* model_ = nullptr;
  orvanel_options* options_ = nullptr;
  orvanel_sequence* sequences_ = nullptr;
  orvanel_path* paths_ = nullptr;
  std::int32_t** sample_paths_ = nullptr;
  orvanel_counts* counts_ = nullptr;
  orvanel_location own_error_{7, 7};
  orvanel_location* error_ = nullptr;
  bool error_shared_ = false;  // laid over another array of the call
  bool error_kept_ = false;    // over a struct every call sees: left as it was, whatever the fault
  int error_array_ = -1;
  int cancel_flag_ = 0;
  mutable std::int32_t status_ = 1;  // the status check() was given, for describe()
};

// Has a finding describe `call` (until the next one is named).
void describe_on_finding(const Call& call);

// Runs the call a fuzzer decoded and checks its status against the expectation, a finding
// describing it; true when its results are defined and small enough to set beside
// variants of the call.
bool run_checked(Call& call);

// Runs a variant of a call whose results are defined: it must succeed.
void require_run(Call& call);

// The results of a call whose inputs are `seen` against those of the same call with each
// sequence alone, on one thread and with its likelihoods in the other order: every one
// must hold same(variant, call, first, what), which compares the variant's sequences with
// the call's from sequence `first` on.
template <class Same>
void require_variants_agree(const Call& call, const Problem& seen, Same same) {
  for (std::size_t n = 0; n < seen.sequences.size(); ++n) {
    Call one(alone(seen, n));
    require_run(one);
    same(one, call, n, "a sequence alone differs from its place in the call");
  }
  Problem single = seen;
  single.threads = 1;
  Call on_one(single);
  require_run(on_one);
  same(on_one, call, 0, "one thread differs from many");
  Call other_layout(transposed(seen));
  require_run(other_layout);
  same(other_layout, call, 0, "row-major likelihoods differ from column-major");
}

// Whether an array of a*b elements of `size` bytes (a, b >= 0) spans more bytes than a
// difference of pointers counts: what the header promises to refuse.
bool beyond_address_space(std::int64_t a, std::int64_t b, std::size_t size);

}  // namespace orvanel::fuzz
