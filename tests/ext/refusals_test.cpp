// Refused calls: one fault at a time in an otherwise valid call, which then returns the
// fault's code, names its sequence (and step), and writes nothing else.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "batch.hpp"
#include "suites.hpp"

namespace orvanel::testing {
namespace {

// One way to spoil a valid call, and what the call must then report. The edit is made on a Call
// built from a fresh batch, so entries don't affect one another and their order is free. A
// sequence or step of -1 means that the fault belongs to no one sequence or step. The value 99 is
// what the error holds before the call, so a row expecting 99 says that the error was not written.
struct Fault {
  const char* what;
  std::function<void(Call&)> spoil;
  int32_t code;
  std::int64_t sequence, step;
};

// The indices and values below fit the batch built in the test: K = 3, M = 2 and six sequences of
// 5, 9, 4, 12, 7 and 3 steps. Changing that batch means checking this table again. For instance,
// classes[6] of sequence 4 is its last step, and class 3 is a fault because classes run from 1 to
// M = 2. K*M with M = INT32_MAX is 3 * (2^31 - 1), above 2^32.
const Fault kFaults[] = {
    {"null model", [](Call& c) { c.model_pointer = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"unknown variant", [](Call& c) { c.model.variant = 3; }, ORVANEL_ERR_ARGUMENT, -1, -1},
    {"negative threads", [](Call& c) { c.options.threads = -1; }, ORVANEL_ERR_ARGUMENT, -1, -1},
    {"unknown flag", [](Call& c) { c.options.flags = 4; }, ORVANEL_ERR_ARGUMENT, -1, -1},
    {"K < 0", [](Call& c) { c.model.states = -1; }, ORVANEL_ERR_SIZE, -1, -1},
    {"M < 1", [](Call& c) { c.model.classes = 0; }, ORVANEL_ERR_SIZE, -1, -1},
    {"K*M beyond 32 bits", [](Call& c) { c.model.classes = INT32_MAX; }, ORVANEL_ERR_SIZE, -1, -1},
    {"null initial", [](Call& c) { c.model.initial = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"null transition", [](Call& c) { c.model.transition = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"negative count", [](Call& c) { c.count = -1; }, ORVANEL_ERR_SIZE, -1, -1},
    {"null sequences", [](Call& c) { c.sequences = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"T = 0", [](Call& c) { c.sequences[2].steps = 0; }, ORVANEL_ERR_SIZE, 2, -1},
    {"T beyond the address space", [](Call& c) { c.sequences[3].steps = INT64_MAX; }, ORVANEL_ERR_SIZE, 3, -1},
    {"null likelihoods", [](Call& c) { c.sequences[1].likelihoods = nullptr; }, ORVANEL_ERR_NULL, 1, -1},
    {"null filtered", [](Call& c) { c.sequences[4].filtered = nullptr; }, ORVANEL_ERR_NULL, 4, -1},
    {"predicted without smoothed", [](Call& c) { c.sequences[5].smoothed = nullptr; }, ORVANEL_ERR_NULL, 5, -1},
    {"null classes", [](Call& c) { c.sequences[3].classes = nullptr; }, ORVANEL_ERR_NULL, 3, -1},
    {"null restarts", [](Call& c) { c.sequences[1].restarts = nullptr; }, ORVANEL_ERR_NULL, 1, -1},
    {"class above M", [](Call& c) { const_cast<int32_t*>(c.sequences[4].classes)[6] = 3; }, ORVANEL_ERR_CLASS, 4, 6},
    {"class 0 at step 0", [](Call& c) { const_cast<int32_t*>(c.sequences[2].classes)[0] = 0; }, ORVANEL_ERR_CLASS, 2,
     0},
    {"smoothed over filtered", [](Call& c) { c.sequences[3].smoothed = c.sequences[3].filtered; }, ORVANEL_ERR_OVERLAP,
     3, -1},
    {"filtered over likelihoods",
     [](Call& c) { c.sequences[0].filtered = const_cast<double*>(c.sequences[0].likelihoods) + 1; },
     ORVANEL_ERR_OVERLAP, 0, -1},
    {"predicted over the transitions",
     [](Call& c) { c.sequences[5].predicted = const_cast<double*>(c.model.transition); }, ORVANEL_ERR_OVERLAP, 5, -1},
    {"T*K*8 past a pointer's reach (K = 1, T = 2^61 - 1)",
     [](Call& c) {
       // One state keeps the byte count within 64 bits: (2^61 - 1) * 1 * 8 = 2^64 - 8. The product
       // doesn't wrap, yet it exceeds the 2^63 - 1 bytes that a pointer difference can span, so a
       // test for unsigned overflow alone would let it pass. With the batch's K = 3 the product
       // would wrap and test something else.
       c.model.states = 1;
       c.sequences[3].steps = (std::int64_t{1} << 61) - 1;
     },
     ORVANEL_ERR_SIZE, 3, -1},
    {"classes past the end of the address space",
     [](Call& c) { c.sequences[2].classes = reinterpret_cast<const int32_t*>(UINTPTR_MAX - 7); }, ORVANEL_ERR_SIZE, 2,
     -1},
    {"filtered past the end of the address space",
     [](Call& c) { c.sequences[1].filtered = reinterpret_cast<double*>(UINTPTR_MAX - 63); }, ORVANEL_ERR_SIZE, 1, -1},
    {"the sequence structs past the end of the address space",
     [](Call& c) {
       // UINTPTR_MAX - 7 is a multiple of 8, so the pointer is well aligned and the fault is one
       // of range alone. Eight bytes remain above it, fewer than a single struct takes, hence a
       // count of 1 is enough. The call has to refuse before it reads a struct, as nothing can be
       // read there.
       c.sequences = reinterpret_cast<orvanel_sequence*>(UINTPTR_MAX - 7);
       c.count = 1;
     },
     ORVANEL_ERR_SIZE, -1, -1},
    {"the cancel flag not aligned for an int",
     [](Call& c) {
       // Static, because the call reads its options after this function has returned. Two ints, so
       // that the four bytes from offset 1 still lie inside the array.
       static const int flags[2] = {};
       c.options.cancel = reinterpret_cast<const volatile int*>(reinterpret_cast<const char*>(flags) + 1);
     },
     ORVANEL_ERR_ARGUMENT, -1, -1},
    {"likelihoods not aligned for doubles",
     [](Call& c) {
       // Four bytes are half a double: the pointer would still satisfy a check for int32
       // alignment, and fails just the one for doubles.
       c.sequences[2].likelihoods =
           reinterpret_cast<const double*>(reinterpret_cast<const char*>(c.sequences[2].likelihoods) + 4);
     },
     ORVANEL_ERR_ARGUMENT, 2, -1},
    {"smoothed not aligned for doubles",
     [](Call& c) {
       c.sequences[4].smoothed = reinterpret_cast<double*>(reinterpret_cast<char*>(c.sequences[4].smoothed) + 1);
     },
     ORVANEL_ERR_ARGUMENT, 4, -1},
    {"classes not aligned for int32",
     [](Call& c) {
       // Two bytes are half an int32, so an even address is not enough to pass.
       c.sequences[1].classes =
           reinterpret_cast<const int32_t*>(reinterpret_cast<const char*>(c.sequences[1].classes) + 2);
     },
     ORVANEL_ERR_ARGUMENT, 1, -1},
    {"the error not aligned: left unwritten",
     [](Call& c) { c.error_pointer = reinterpret_cast<orvanel_location*>(reinterpret_cast<char*>(&c.error) + 1); },
     ORVANEL_ERR_ARGUMENT, 99, 99},
    {"filtered over the sequence structs",
     [](Call& c) { c.sequences[0].filtered = reinterpret_cast<double*>(c.sequences); }, ORVANEL_ERR_OVERLAP, 0, -1},
    {"smoothed over the model struct", [](Call& c) { c.sequences[2].smoothed = reinterpret_cast<double*>(&c.model); },
     ORVANEL_ERR_OVERLAP, 2, -1},
    {"predicted over the options", [](Call& c) { c.sequences[4].predicted = reinterpret_cast<double*>(&c.options); },
     ORVANEL_ERR_OVERLAP, 4, -1},
    {"filtered over another sequence's likelihoods",
     [](Call& c) { c.sequences[1].filtered = const_cast<double*>(c.sequences[0].likelihoods); }, ORVANEL_ERR_OVERLAP, 1,
     -1},
    {"smoothed over another sequence's classes",  // both in a room of their own, whatever the heap's layout
     [](Call& c) {
       // Static, so that the memory outlives this function and is still there during the call. Its
       // 512 bytes hold both the 7 classes of sequence 4 (28 bytes) and the 4 * 3 doubles smoothed
       // for sequence 2 (96 bytes).
       static std::vector<double> room;
       room.assign(64, 0.0);
       // The real classes are copied in, so that they remain within 1 to M. Zeros left in their
       // place would be a class fault, a second one in the same call.
       std::memcpy(room.data(), c.sequences[4].classes, c.sequences[4].steps * sizeof(int32_t));
       c.sequences[4].classes = reinterpret_cast<const int32_t*>(room.data());
       // Both arrays now start at the same address. The error names sequence 4, not 2: of two
       // sequences that share memory, the one with the higher index is reported.
       c.sequences[2].smoothed = room.data();
     },
     ORVANEL_ERR_OVERLAP, 4, -1},
    {"outputs of two sequences shared", [](Call& c) { c.sequences[5].predicted = c.sequences[1].smoothed; },
     ORVANEL_ERR_OVERLAP, 5, -1},
    {"the error over the sequence structs: left unwritten",
     [](Call& c) { c.error_pointer = reinterpret_cast<orvanel_location*>(c.sequences + 1); }, ORVANEL_ERR_OVERLAP, 99, 99},
    // Found before the search of shared memory, another fault leaves the error as it was too.
    {"the error over the model struct, and a class fault: left unwritten",
     [](Call& c) {
       // The misplaced error takes precedence over the class fault, so the code is that of the
       // overlap and not ORVANEL_ERR_CLASS. Reporting sequence 4 and step 6 through this pointer
       // would overwrite the model.
       c.error_pointer = reinterpret_cast<orvanel_location*>(&c.model);
       const_cast<int32_t*>(c.sequences[4].classes)[6] = 3;
     },
     ORVANEL_ERR_OVERLAP, 99, 99},
    {"the error over the transitions, and filtered over its likelihoods: left unwritten",
     [](Call& c) {
       // Both faults have the same code, so the code can't tell which one was found. What would
       // show a write through the error is the comparison of the transitions with their copy after
       // the call.
       c.error_pointer = reinterpret_cast<orvanel_location*>(const_cast<double*>(c.model.transition));
       c.sequences[0].filtered = const_cast<double*>(c.sequences[0].likelihoods) + 1;
     },
     ORVANEL_ERR_OVERLAP, 99, 99},
    {"the error over a sequence's likelihoods, and its filtered null: left unwritten",
     [](Call& c) {
       c.error_pointer = reinterpret_cast<orvanel_location*>(const_cast<double*>(c.sequences[4].likelihoods));
       // On its own this gives ORVANEL_ERR_NULL, as in the entry "null filtered". Here the overlap
       // of the error must win, though the null pointer can be found without any search.
       c.sequences[4].filtered = nullptr;
     },
     ORVANEL_ERR_OVERLAP, 99, 99},
    {"the error over a sequence's likelihoods, and its reserved field not zero: left unwritten",
     [](Call& c) {
       c.error_pointer = reinterpret_cast<orvanel_location*>(const_cast<double*>(c.sequences[3].likelihoods));
       c.sequences[3].reserved[2] = 1;
     },
     ORVANEL_ERR_OVERLAP, 99, 99},
    {"two faulty sequences: the first is named",
     [](Call& c) {
       // The index decides, not the kind of fault or the cost of finding it: the bad class in
       // sequence 1 is reported, although it takes reading the array to find it and the null
       // pointer of sequence 4 does not.
       c.sequences[4].filtered = nullptr;
       const_cast<int32_t*>(c.sequences[1].classes)[2] = -7;
     },
     ORVANEL_ERR_CLASS, 1, 2},
};

TEST(Refusals, EveryFaultIsNamedAndNothingIsWritten) {
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.what);
    // Built anew for each fault, since some of them write into the batch's own arrays, such as the
    // classes, and would spoil the calls that follow.
    Batch batch(Variant::Restarting, 3, 2, {5, 9, 4, 12, 7, 3}, 81);
    const Snapshot before(batch);
    const std::vector<double> init = batch.init, A = batch.A;
    Call call(batch);
    fault.spoil(call);
    // Copied after the spoiling, because many faults edit a struct themselves. The comparison
    // below then shows just what the call changed.
    const std::vector<orvanel_sequence> structs = batch.sequences;
    EXPECT_EQ(orvanel_smooth_many(call.model_pointer, call.sequences, call.count, &call.options, call.error_pointer),
              fault.code);
    // Read from call.error even where error_pointer was moved elsewhere. In those rows it keeps
    // its 99s, whatever the call does through the moved pointer.
    EXPECT_EQ(call.error.sequence, fault.sequence);
    EXPECT_EQ(call.error.step, fault.step);
    // The batch's own structs are compared, not call.sequences, which may be null or point to the
    // end of the address space by now.
    EXPECT_EQ(std::memcmp(structs.data(), batch.sequences.data(), structs.size() * sizeof(orvanel_sequence)), 0);
    expect_untouched(batch, before);
    EXPECT_EQ(bits(batch.init), bits(init));
    EXPECT_EQ(bits(batch.A), bits(A));
  }
}

// What a variant does not read may be anything: classes and restarts of the homogeneous
// chain, restarts of a one-step sequence, every array of a chain without states.
TEST(Refusals, ArraysAVariantDoesNotReadMayBeNull) {
  Batch homogeneous(Variant::Homogeneous, 3, 1, {6, 2}, 82);
  for (orvanel_sequence& s : homogeneous.sequences) s.classes = s.restarts = nullptr;
  EXPECT_EQ(homogeneous.run(), ORVANEL_OK);
  EXPECT_TRUE(matches_reference(homogeneous, 0));

  Batch one_step(Variant::Restarting, 3, 2, {1, 1}, 83);
  // The classes stay: even a single step has its class read, and class 0 at step 0 is refused.
  // Sequence 0 keeps its restarts, so the batch mixes both forms.
  one_step.sequences[1].restarts = nullptr;
  EXPECT_EQ(one_step.run(), ORVANEL_OK);
  EXPECT_TRUE(matches_reference(one_step, 1));
}

// Address space without memory: any read or write of it faults. Its first page is memory,
// for what a call must read.
class Reserved {
 public:
  // Reserves the whole range without access, then opens the first kPage bytes for reading and
  // writing. bytes must be at least kPage. When either step fails base() is null, so a user has to
  // test it before use.
  explicit Reserved(std::size_t bytes) : bytes_(bytes) {
#if defined(_WIN32)
    base_ = static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS));
    if (base_ != nullptr && VirtualAlloc(base_, kPage, MEM_COMMIT, PAGE_READWRITE) == nullptr) base_ = nullptr;
#else
    // MAP_NORESERVE asks for no swap space to be set aside, as the ranges here run to tens of
    // gigabytes. mmap reports failure as MAP_FAILED, not as null, hence the test below.
    void* at = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ = at == MAP_FAILED || mprotect(at, kPage, PROT_READ | PROT_WRITE) != 0 ? nullptr : static_cast<char*>(at);
#endif
  }
  ~Reserved() {
#if defined(_WIN32)
    // MEM_RELEASE requires a size of 0 and the address that the reservation returned; it frees the
    // whole range at once.
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
#else
    if (base_ != nullptr) munmap(base_, bytes_);
#endif
  }
  // A copy would hold the same base_, and the range would be released twice.
  Reserved(const Reserved&) = delete;
  Reserved& operator=(const Reserved&) = delete;

  // A multiple of the usual page sizes of 4, 16 and 64 KiB, as mprotect works on whole pages. The
  // arrays placed after it therefore start right at memory without access.
  static constexpr std::size_t kPage = 65536;
  char* base() const { return base_; }

 private:
  std::size_t bytes_;
  char* base_ = nullptr;
};

// K from 2^28 up: the K*K*M weights fit 64 bits, but no heap holds the working memory the
// call needs. Refused, with nothing read past the first step's classes and nothing
// written: every array but the structs and the classes lies in reserved address space
// that faults when touched, the model's transitions last, so that their K*K*M doubles
// pass beyond every other array of the call.
TEST(Refusals, HugeChainsAreRefusedWithoutTouchingTheirArrays) {
  enum Function { kSmooth, kViterbi };
  struct Case {
    const char* what;
    Function function;
    int32_t variant;
    std::int64_t K, M, count;
    bool smoothed;
    uint32_t flags;
    int32_t code;
  };
  // The transitions take K*K*M*8 bytes: 2^59 for K = 2^28 and M = 1, and 2^63 for K = 2^30, one
  // more than a signed 64-bit integer holds. K = 2^30 - 1 gives 2^63 - 2^34 + 8, which still fits.
  // That pair of cases marks the border between ORVANEL_ERR_SIZE and ORVANEL_ERR_NO_MEMORY.
  const std::int64_t k28 = std::int64_t{1} << 28, k29 = std::int64_t{1} << 29, k30 = std::int64_t{1} << 30;
  const Case cases[] = {
      {"one filtered sequence", kSmooth, ORVANEL_HOMOGENEOUS, k28, 1, 1, false, 0, ORVANEL_ERR_NO_MEMORY},
      {"one smoothed sequence", kSmooth, ORVANEL_HOMOGENEOUS, k28, 1, 1, true, 0, ORVANEL_ERR_NO_MEMORY},
      {"two sequences, one at a time", kSmooth, ORVANEL_ANNOTATED, k29, 1, 2, true, 0, ORVANEL_ERR_NO_MEMORY},
      {"two sequences on the lanes", kSmooth, ORVANEL_HOMOGENEOUS, k29, 1, 2, false, ORVANEL_LOG_LIKELIHOODS,
       ORVANEL_ERR_NO_MEMORY},
      {"one sequence of logs", kSmooth, ORVANEL_RESTARTING, k28, 2, 1, true, ORVANEL_LOG_LIKELIHOODS,
       ORVANEL_ERR_NO_MEMORY},
      {"K*K*M*8 just below 2^63", kSmooth, ORVANEL_HOMOGENEOUS, k30 - 1, 1, 2, true, 0, ORVANEL_ERR_NO_MEMORY},
      {"K*K*8 = 2^63", kSmooth, ORVANEL_HOMOGENEOUS, k30, 1, 1, true, 0, ORVANEL_ERR_SIZE},
      {"one path", kViterbi, ORVANEL_ANNOTATED, k29, 2, 1, false, 0, ORVANEL_ERR_NO_MEMORY},
      {"two paths", kViterbi, ORVANEL_HOMOGENEOUS, k28, 1, 2, false, 0, ORVANEL_ERR_NO_MEMORY},
      {"two paths of logs", kViterbi, ORVANEL_HOMOGENEOUS, k29, 1, 2, false, ORVANEL_LOG_LIKELIHOODS,
       ORVANEL_ERR_NO_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One step per sequence: slots of K doubles (K*M for the initial weights), three
    // outputs and the likelihoods per sequence, then the transitions.
    const std::size_t slot = static_cast<std::size_t>(c.K * c.M) * sizeof(double);
    // With two sequences there are 1 + 8 + 1 = 10 slots: 0 for the initial weights, 1 to 4 and 5
    // to 8 for the sequences, 9 for the transitions. At K = 2^30 - 1 a slot is nearly 8 GiB, and
    // the range nearly 80 GiB.
    const Reserved reserved(Reserved::kPage + (1 + 4 * c.count + 1) * slot);
    ASSERT_NE(reserved.base(), nullptr);
    char* page = reserved.base();
    const auto array = [&](std::int64_t index) {
      return reinterpret_cast<double*>(page + Reserved::kPage + index * slot);
    };
    // The structs are laid one after another in the readable page, each starting where the one
    // before ends. The int32 values come last, so that they can't misalign a struct.
    auto* sequences = reinterpret_cast<orvanel_sequence*>(page);
    auto* paths = reinterpret_cast<orvanel_path*>(sequences + c.count);
    auto* model = reinterpret_cast<orvanel_model*>(paths + c.count);
    auto* options = reinterpret_cast<orvanel_options*>(model + 1);
    auto* error = reinterpret_cast<orvanel_location*>(options + 1);
    auto* steps = reinterpret_cast<int32_t*>(error + 1);  // the one class (and restart) of each sequence
    // Class 1 is valid for every M, so no class fault hides the refusal under test. Both sequences
    // point to the same two ints; shared inputs are no overlap.
    steps[0] = steps[1] = 1;
    *model = {c.variant, c.K, c.M, array(0), array(1 + 4 * c.count), {}};
    *options = {1, nullptr, c.flags, {}};
    *error = {99, 99};
    for (std::int64_t n = 0; n < c.count; ++n) {
      sequences[n] = {1,
                      array(1 + 4 * n),
                      steps,
                      steps + 1,
                      array(2 + 4 * n),
                      c.smoothed ? array(3 + 4 * n) : nullptr,
                      c.smoothed ? array(4 + 4 * n) : nullptr,
                      0.5,
                      12345,
                      {}};
      // The path lies in the slot of the filtered output. A case calls one of the two functions,
      // and the codes expected of the Viterbi cases show that this sharing is not refused there.
      paths[n] = {reinterpret_cast<int32_t*>(array(2 + 4 * n)), 0.5, 12345, {}};
    }
    const std::int32_t code = c.function == kSmooth ? orvanel_smooth_many(model, sequences, c.count, options, error)
                                                    : orvanel_viterbi(model, sequences, paths, c.count, options, error);
    EXPECT_EQ(code, c.code);
    // Lack of memory or a size too large concerns the call as a whole, so no sequence is named. As
    // the error held 99 before, -1 also shows that it was written.
    EXPECT_EQ(error->sequence, -1);
    for (std::int64_t n = 0; n < c.count; ++n) {
      EXPECT_EQ(bits(sequences[n].log_likelihood), bits(0.5));
      EXPECT_EQ(bits(paths[n].log_weight), bits(0.5));
      EXPECT_EQ(paths[n].first_zero_step, 12345);
    }
  }
}

// Sequences carved from one buffer per array, the usual layout, whose sharing the checks
// settle from each buffer's range alone, and the layouts that take the full search.
TEST(Refusals, SharedMemoryAcrossSequencesCarvedFromBuffers) {
  constexpr int kN = 4, kT = 3, kK = 2, kCells = kT * kK;
  struct Case {
    const char* what;
    // Called once the usual layout is in place, to move single pointers. spare is the room for
    // kCells doubles behind the likelihoods of the last sequence.
    std::function<void(orvanel_sequence*, double* spare)> lay_out;
    int32_t code;
    std::int64_t sequence;
  };
  const Case cases[] = {
      {"in order", [](orvanel_sequence*, double*) {}, ORVANEL_OK, -1},
      {"filtered in reverse order",
       [](orvanel_sequence* s, double*) {
         // Saved first, since the loop's first round overwrites s[0].filtered. With kCells = 6 the
         // four sequences then start at 18, 12, 6 and 0.
         double* first = s[0].filtered;
         for (int n = 0; n < kN; ++n) s[n].filtered = first + (kN - 1 - n) * kCells;
       },
       ORVANEL_OK, -1},
      {"filtered of one in the spare room beside the likelihoods",
       [](orvanel_sequence* s, double* spare) { s[1].filtered = spare; }, ORVANEL_OK, -1},
      {"filtered of 3 over that of 2", [](orvanel_sequence* s, double*) { s[3].filtered = s[2].filtered + 1; },
       ORVANEL_ERR_OVERLAP, 3},
      {"predicted of 1 over the likelihoods of 2",
       [](orvanel_sequence* s, double*) { s[1].predicted = const_cast<double*>(s[2].likelihoods); },
       ORVANEL_ERR_OVERLAP, 2},
      {"smoothed of 0 over the predicted of 3", [](orvanel_sequence* s, double*) { s[0].smoothed = s[3].predicted; },
       ORVANEL_ERR_OVERLAP, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The likelihoods, then a spare sequence's room, in one buffer; F, G and Tau in one each.
    std::vector<double> E((kN + 1) * kCells, 0.5), F(kN * kCells, kFill), G(F), Tau(F);
    const double init[kK] = {0.5, 0.5}, A[kK * kK] = {0.9, 0.1, 0.1, 0.9};
    orvanel_sequence s[kN];
    // Sequence n takes the cells from 6n to 6n + 5 of each buffer. In the case where filtered of 3
    // moves to that of 2 plus one, it covers 13 to 18 and meets 12 to 17. Classes and restarts are
    // null, as the homogeneous chain doesn't read them.
    for (int n = 0; n < kN; ++n)
      s[n] = {kT, &E[n * kCells], nullptr, nullptr, &F[n * kCells], &G[n * kCells], &Tau[n * kCells], 0.5, 12345, {}};
    c.lay_out(s, &E[kN * kCells]);
    const orvanel_model model{ORVANEL_HOMOGENEOUS, kK, 1, init, A, {}};
    orvanel_location error{99, 99};
    EXPECT_EQ(orvanel_smooth_many(&model, s, kN, nullptr, &error), c.code);
    // Checked on success too: an accepted call sets the sequence to -1 rather than leaving the 99.
    EXPECT_EQ(error.sequence, c.sequence);
    // An accepted call fills F with results, so the fill value can be expected just after a
    // refusal.
    if (c.code != ORVANEL_OK) {
      EXPECT_EQ(bits(F), bits(std::vector<double>(F.size(), kFill)));
    }
  }
}

}  // namespace
}  // namespace orvanel::testing
