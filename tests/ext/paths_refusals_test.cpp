// Refused calls of the path, count and sample functions: one fault at a time in an
// otherwise valid call, which returns the fault's code, names its sequence (and step),
// and writes nothing else.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

#include "batch.hpp"
#include "suites.hpp"

namespace orvanel::testing {
namespace {

// Breaks one thing at a time in a valid call and checks the returned code, the reported location
// and that the outputs keep their fill values. PathCall owns the output buffers and the argument
// pointers, a table of faults supplies the edits, and the tests loop over faults and functions.
// The order matters: smooth the batch, build the PathCall, set its three top-level pointers, spoil
// it, copy the sequence structs, then call. The enumerators are single bits, so a fault can name
// several functions in one mask (1 | 2 | 4 = 7).
enum Function { kViterbi = 1, kCounts = 2, kSamples = 4, kAll = 7 };

// Differs from every state index and also from -1, which is what a path holds when the chain has
// no states.
constexpr int32_t kUnwritten = -7;

// A smoothed batch and the outputs of the three functions, all in one call's reach.
struct PathCall : Call {
  // Sizes each output for the batch and fills it with a marker. With K = 3 and M = 2 that is 18
  // transition, 6 initial and 3 occupancy doubles; a sequence of 5 steps gets 5 states and 3 * 5 =
  // 15 drawn ones. The structs point into this object's own vectors, so a copy of it would still
  // point at the original's buffers.
  explicit PathCall(Batch& b) : Call(b) {
    for (const Model& m : b.models) {
      states.emplace_back(m.T, kUnwritten);
      drawn.emplace_back(static_cast<std::size_t>(samples) * m.T, kUnwritten);
    }
    for (auto& s : states) paths.push_back({s.data(), 0.5, 12345, {}});
    for (auto& d : drawn) drawn_pointers.push_back(d.data());
    const std::size_t K = b.K, M = b.M;
    transitions.assign(K * K * M, kFill);
    initial.assign(K * M, kFill);
    occupancy.assign(K, kFill);
    counts = {transitions.data(), initial.data(), occupancy.data(), 0.5, {}};
  }

  // Passing &call.error means "the usual place" and is swapped for error_pointer, which lets a
  // fault redirect it. Other pointers, null included, go through as given. The default branch is
  // the sampler, so a value outside the enum would draw samples too.
  int32_t run(Function f, orvanel_location* error) {
    if (error == &this->error) error = error_pointer;
    switch (f) {
      case kViterbi:
        return orvanel_viterbi(model_pointer, sequences, path_pointer, count, &options, error);
      case kCounts:
        return orvanel_expected_counts(model_pointer, sequences, count, &options, counts_pointer, error);
      default:
        return orvanel_sample_paths(model_pointer, sequences, count, samples, 3, drawn_pointer, &options, error);
    }
  }

  // Looks at the owned vectors, not through the pointers in the structs, so the original buffers
  // are still checked after a fault has redirected or nulled a pointer. Doubles are compared by
  // bits, which tells 0.0 from -0.0 and lets a NaN match itself.
  void expect_untouched() const {
    for (std::size_t n = 0; n < states.size(); ++n) {
      EXPECT_EQ(states[n], std::vector<int32_t>(states[n].size(), kUnwritten));
      EXPECT_EQ(bits(paths[n].log_weight), bits(0.5));
      EXPECT_EQ(paths[n].first_zero_step, 12345);
      EXPECT_EQ(drawn[n], std::vector<int32_t>(drawn[n].size(), kUnwritten));
    }
    for (const auto* v : {&transitions, &initial, &occupancy})
      EXPECT_EQ(bits(*v), bits(std::vector<double>(v->size(), kFill)));
    EXPECT_EQ(bits(counts.log_likelihood), bits(0.5));
  }

  // Read by the constructor to size the drawn buffers. A fault that changes it later does not
  // resize them, so such a call has to be refused before it writes.
  std::int64_t samples = 3;
  std::vector<std::vector<int32_t>> states, drawn;
  std::vector<orvanel_path> paths;
  std::vector<int32_t*> drawn_pointers;
  std::vector<double> transitions, initial, occupancy;
  orvanel_counts counts;
  // These three stay null until a test sets them, which must come before the fault is applied or
  // its null would be overwritten.
  orvanel_path* path_pointer = nullptr;
  orvanel_counts* counts_pointer = nullptr;
  int32_t* const* drawn_pointer = nullptr;
};

// One row: the mask of functions it applies to, the edit, and the expected code and location. A
// sequence or step of -1 means the fault belongs to none in particular.
struct Fault {
  const char* what;
  int functions;
  std::function<void(PathCall&)> spoil;
  int32_t code;
  std::int64_t sequence, step;
};

// Indices rely on the lengths 5, 9, 4, 12, 7, 3 with K = 3 and M = 2. Class 3 is thus one above M,
// at the last step of sequence 4. UINTPTR_MAX - 15 leaves 16 bytes, just the 4 states of sequence
// 2, so the end wraps to 0 while the alignment is still right. With 5 steps, 2^62 / 5 samples need
// 2^64 - 16 bytes: this fits 64 unsigned bits but exceeds INT64_MAX.
const Fault kFaults[] = {
    {"null model", kAll, [](PathCall& c) { c.model_pointer = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"unknown flag", kAll, [](PathCall& c) { c.options.flags = 4; }, ORVANEL_ERR_ARGUMENT, -1, -1},
    {"threads above 1024", kAll, [](PathCall& c) { c.options.threads = 1025; }, ORVANEL_ERR_ARGUMENT, -1, -1},
    {"negative count", kAll, [](PathCall& c) { c.count = -1; }, ORVANEL_ERR_SIZE, -1, -1},
    {"T = 0", kAll, [](PathCall& c) { c.sequences[2].steps = 0; }, ORVANEL_ERR_SIZE, 2, -1},
    {"null classes", kAll, [](PathCall& c) { c.sequences[3].classes = nullptr; }, ORVANEL_ERR_NULL, 3, -1},
    {"null restarts", kAll, [](PathCall& c) { c.sequences[1].restarts = nullptr; }, ORVANEL_ERR_NULL, 1, -1},
    {"class above M", kAll, [](PathCall& c) { const_cast<int32_t*>(c.sequences[4].classes)[6] = 3; }, ORVANEL_ERR_CLASS,
     4, 6},
    {"T*K*8 past a pointer's reach (K = 1, T = 2^61 - 1)", kAll,
     [](PathCall& c) {
       // One state keeps the product at (2^61 - 1) * 8 = 2^64 - 8, which does not wrap in unsigned
       // 64-bit arithmetic, so a check for wrapping alone would miss it.
       c.model.states = 1;
       c.sequences[3].steps = (std::int64_t{1} << 61) - 1;
     },
     ORVANEL_ERR_SIZE, 3, -1},
    {"the error over the sequence structs: left unwritten", kAll,
     [](PathCall& c) { c.error_pointer = reinterpret_cast<orvanel_location*>(c.sequences + 2); }, ORVANEL_ERR_OVERLAP, 99,
     99},
    {"the transitions not aligned for doubles", kAll,
     [](PathCall& c) {
       // Four bytes is half a double: the address still suits an int32 but not a double.
       c.model.transition = reinterpret_cast<const double*>(reinterpret_cast<const char*>(c.model.transition) + 4);
     },
     ORVANEL_ERR_ARGUMENT, -1, -1},
    {"null paths", kViterbi, [](PathCall& c) { c.path_pointer = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"null states", kViterbi, [](PathCall& c) { c.paths[1].states = nullptr; }, ORVANEL_ERR_NULL, 1, -1},
    {"null likelihoods", kViterbi, [](PathCall& c) { c.sequences[5].likelihoods = nullptr; }, ORVANEL_ERR_NULL, 5, -1},
    {"states over the likelihoods", kViterbi,
     [](PathCall& c) {
       c.paths[0].states = reinterpret_cast<int32_t*>(const_cast<double*>(c.sequences[0].likelihoods));
     },
     ORVANEL_ERR_OVERLAP, 0, -1},
    {"states over the classes", kViterbi,
     [](PathCall& c) { c.paths[3].states = const_cast<int32_t*>(c.sequences[3].classes) + 1; }, ORVANEL_ERR_OVERLAP, 3,
     -1},
    {"states not aligned for int32", kViterbi,
     [](PathCall& c) {
       c.paths[3].states = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(c.paths[3].states) + 1);
     },
     ORVANEL_ERR_ARGUMENT, 3, -1},
    {"states past the end of the address space", kViterbi,
     [](PathCall& c) { c.paths[2].states = reinterpret_cast<int32_t*>(UINTPTR_MAX - 15); }, ORVANEL_ERR_SIZE, 2, -1},
    {"states over the sequence structs", kViterbi,
     [](PathCall& c) { c.paths[1].states = reinterpret_cast<int32_t*>(c.sequences); }, ORVANEL_ERR_OVERLAP, 1, -1},
    {"states over the path structs", kViterbi,
     [](PathCall& c) { c.paths[2].states = reinterpret_cast<int32_t*>(c.paths.data()); }, ORVANEL_ERR_OVERLAP, 2, -1},
    {"states over another sequence's likelihoods", kViterbi,
     [](PathCall& c) {
       // The location names the sequence whose output is misplaced (4), not the one whose input it
       // covers (0). Where two outputs are shared, the higher index is named.
       c.paths[4].states = reinterpret_cast<int32_t*>(const_cast<double*>(c.sequences[0].likelihoods));
     },
     ORVANEL_ERR_OVERLAP, 4, -1},
    {"states of two sequences shared", kViterbi, [](PathCall& c) { c.paths[5].states = c.paths[1].states; },
     ORVANEL_ERR_OVERLAP, 5, -1},
    {"null counts", kCounts, [](PathCall& c) { c.counts_pointer = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"null occupancy", kCounts, [](PathCall& c) { c.counts.occupancy = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"initial counts over the transition counts", kCounts,
     [](PathCall& c) { c.counts.initial = c.counts.transitions + 1; }, ORVANEL_ERR_OVERLAP, -1, -1},
    {"transition counts over the model", kCounts,
     [](PathCall& c) { c.counts.transitions = const_cast<double*>(c.model.transition); }, ORVANEL_ERR_OVERLAP, -1, -1},
    {"null smoothed", kCounts, [](PathCall& c) { c.sequences[2].smoothed = nullptr; }, ORVANEL_ERR_NULL, 2, -1},
    {"occupancy over the filtered rows", kCounts, [](PathCall& c) { c.counts.occupancy = c.sequences[3].filtered; },
     ORVANEL_ERR_OVERLAP, 3, -1},
    {"initial counts not aligned for doubles", kCounts,
     [](PathCall& c) { c.counts.initial = reinterpret_cast<double*>(reinterpret_cast<char*>(c.counts.initial) + 2); },
     ORVANEL_ERR_ARGUMENT, -1, -1},
    {"occupancy over the counts struct", kCounts,
     [](PathCall& c) { c.counts.occupancy = reinterpret_cast<double*>(&c.counts); }, ORVANEL_ERR_OVERLAP, -1, -1},
    {"transition counts over the sequence structs", kCounts,
     [](PathCall& c) { c.counts.transitions = reinterpret_cast<double*>(c.sequences); }, ORVANEL_ERR_OVERLAP, -1, -1},
    {"initial counts over the model struct", kCounts,
     [](PathCall& c) { c.counts.initial = reinterpret_cast<double*>(&c.model); }, ORVANEL_ERR_OVERLAP, -1, -1},
    {"negative samples", kSamples, [](PathCall& c) { c.samples = -1; }, ORVANEL_ERR_SIZE, -1, -1},
    {"samples beyond the address space", kSamples, [](PathCall& c) { c.samples = INT64_MAX / 2; }, ORVANEL_ERR_SIZE, 0,
     -1},
    {"samples*T*4 past a pointer's reach", kSamples, [](PathCall& c) { c.samples = (std::int64_t{1} << 62) / 5; },
     ORVANEL_ERR_SIZE, 0, -1},
    {"samples not aligned for int32", kSamples,
     [](PathCall& c) {
       c.drawn_pointers[5] = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(c.drawn_pointers[5]) + 3);
     },
     ORVANEL_ERR_ARGUMENT, 5, -1},
    {"samples over the path pointers", kSamples,
     [](PathCall& c) { c.drawn_pointers[2] = reinterpret_cast<int32_t*>(c.drawn_pointers.data()); },
     ORVANEL_ERR_OVERLAP, 2, -1},
    {"samples over the options", kSamples,
     [](PathCall& c) { c.drawn_pointers[1] = reinterpret_cast<int32_t*>(&c.options); }, ORVANEL_ERR_OVERLAP, 1, -1},
    {"samples over another sequence's filtered rows", kSamples,
     [](PathCall& c) { c.drawn_pointers[3] = reinterpret_cast<int32_t*>(c.sequences[0].filtered); },
     ORVANEL_ERR_OVERLAP, 3, -1},
    {"samples of two sequences shared", kSamples, [](PathCall& c) { c.drawn_pointers[4] = c.drawn_pointers[1]; },
     ORVANEL_ERR_OVERLAP, 4, -1},
    {"null sample array", kSamples, [](PathCall& c) { c.drawn_pointers[3] = nullptr; }, ORVANEL_ERR_NULL, 3, -1},
    {"null filtered", kSamples, [](PathCall& c) { c.sequences[1].filtered = nullptr; }, ORVANEL_ERR_NULL, 1, -1},
    {"samples over the filtered rows", kSamples,
     [](PathCall& c) { c.drawn_pointers[4] = reinterpret_cast<int32_t*>(c.sequences[4].filtered); },
     ORVANEL_ERR_OVERLAP, 4, -1},
};

TEST(PathRefusals, EveryFaultIsNamedAndNothingIsWritten) {
  for (const Fault& fault : kFaults)
    for (Function f : {kViterbi, kCounts, kSamples}) {
      if ((fault.functions & f) == 0) continue;
      SCOPED_TRACE(::testing::Message() << fault.what << ", function " << f);
      // Built anew for each pair, because some edits write into the batch's own arrays, such as
      // the class set to 3.
      Batch batch(Variant::Restarting, 3, 2, {5, 9, 4, 12, 7, 3}, 81);
      // The counts and the samples read the smoothing results, so this must succeed before the
      // fault can be the only thing wrong.
      ASSERT_EQ(batch.run(), ORVANEL_OK);
      PathCall call(batch);
      call.path_pointer = call.paths.data();
      call.counts_pointer = &call.counts;
      call.drawn_pointer = call.drawn_pointers.data();
      fault.spoil(call);
      // Copied after the edit, since the edit may itself change a struct (steps = 0, for one). The
      // later memcmp then sees only what the call wrote, including an error location aimed at
      // these structs.
      const std::vector<orvanel_sequence> structs = batch.sequences;
      EXPECT_EQ(call.run(f, &call.error), fault.code);
      EXPECT_EQ(call.error.sequence, fault.sequence);
      EXPECT_EQ(call.error.step, fault.step);
      EXPECT_EQ(std::memcmp(structs.data(), batch.sequences.data(), structs.size() * sizeof(orvanel_sequence)), 0);
      call.expect_untouched();
    }
}

// A reserved field that is not zero, of the model, the options, one sequence, one path or
// the counts, refused by every function that reads that struct before it writes, naming
// the sequence (-1: the model, the options, the counts). Each slot holds a value that a
// check of fewer bits, or of the sign alone, would pass.
TEST(PathRefusals, EveryFunctionRefusesAReservedFieldNotZero) {
  // Also the index into reserved[] below, so both lists must keep the same order.
  enum Holder { kModel, kOptions, kSequence, kPath, kCountsStruct };
  // 2^32 and INT64_MIN become 0 when cut to 32 bits; 1 passes a test for negative values, and -1
  // one for positive values.
  const std::int64_t values[] = {1, INT64_MIN, std::int64_t{1} << 32, -1};
  for (int slot = 0; slot < 4; ++slot)
    for (const Holder holder : {kModel, kOptions, kSequence, kPath, kCountsStruct})
      for (const int f : {0, int{kViterbi}, int{kCounts}, int{kSamples}}) {  // 0: orvanel_smooth_many
        // Only the path function takes path structs and only the count function takes the counts,
        // which leaves 3 * 4 + 2 = 14 calls per slot.
        if ((holder == kPath && f != kViterbi) || (holder == kCountsStruct && f != kCounts)) continue;
        SCOPED_TRACE(::testing::Message() << "holder " << holder << ", slot " << slot << ", function " << f);
        Batch batch(Variant::Restarting, 3, 2, {5, 9, 4, 12, 7, 3}, 86);
        ASSERT_EQ(batch.run(), ORVANEL_OK);
        const Snapshot before(batch);
        PathCall call(batch);
        call.path_pointer = call.paths.data();
        call.counts_pointer = &call.counts;
        call.drawn_pointer = call.drawn_pointers.data();
        std::int64_t* const reserved[] = {call.model.reserved, call.options.reserved, call.sequences[3].reserved,
                                          call.paths[3].reserved, call.counts.reserved};
        reserved[holder][slot] = values[slot];
        const std::vector<orvanel_sequence> structs = batch.sequences;
        // 0 is no enumerator, and run() would send it to the sampler, so smoothing is called
        // directly.
        EXPECT_EQ(f == 0 ? orvanel_smooth_many(call.model_pointer, call.sequences, call.count, &call.options,
                                               call.error_pointer)
                         : call.run(static_cast<Function>(f), &call.error),
                  ORVANEL_ERR_ARGUMENT);
        EXPECT_EQ(call.error.sequence, holder == kSequence || holder == kPath ? 3 : -1);
        EXPECT_EQ(call.error.step, -1);
        EXPECT_EQ(std::memcmp(structs.data(), batch.sequences.data(), structs.size() * sizeof(orvanel_sequence)), 0);
        expect_untouched(batch, before);
        reserved[holder][slot] = 0;  // the path and counts structs compared as they were given
        call.expect_untouched();
      }
}

// A raised cancel flag stops each function before it writes; a chain without states has
// no path and no counts.
TEST(PathRefusals, CancelledAndStatelessCalls) {
  for (Function f : {kViterbi, kCounts, kSamples}) {
    Batch batch(Variant::Annotated, 3, 2, {5, 9, 4}, 84);
    ASSERT_EQ(batch.run(), ORVANEL_OK);
    PathCall call(batch);
    call.path_pointer = call.paths.data();
    call.counts_pointer = &call.counts;
    call.drawn_pointer = call.drawn_pointers.data();
    const volatile int raised = 1;
    call.options.cancel = &raised;
    // A local location, which run() passes on unchanged. Starting from 99 shows that the -1 was
    // written by the call.
    orvanel_location error{99, 99};
    EXPECT_EQ(call.run(f, &error), ORVANEL_ERR_CANCELLED) << f;
    EXPECT_EQ(error.sequence, -1);
    call.expect_untouched();
  }
  // With K = 0 the count arrays are empty and their data() may be null, yet both calls must
  // succeed. Each step's state is then -1, the log-weight is -infinity and the first zero step is
  // 0.
  Batch stateless(Variant::Homogeneous, 0, 1, {3, 2}, 85);
  PathCall call(stateless);
  call.path_pointer = call.paths.data();
  call.counts_pointer = &call.counts;
  EXPECT_EQ(call.run(kViterbi, nullptr), ORVANEL_OK);
  EXPECT_EQ(call.states[0], std::vector<int32_t>(3, -1));
  EXPECT_EQ(call.paths[1].log_weight, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(call.paths[1].first_zero_step, 0);
  EXPECT_EQ(call.run(kCounts, nullptr), ORVANEL_OK);
}

}  // namespace
}  // namespace orvanel::testing
