#include "ext_call.hpp"

#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ext/exponential.hpp"

namespace orvanel::fuzz {
namespace {

// An array of more elements than this is one whose length lies: it gets a token block.
constexpr std::uint64_t kHonestElements = std::uint64_t{1} << 20;
constexpr std::size_t kTokenElements = 4;
// From this K on, the working memory of K*K doubles that smoothing, the most likely paths
// and the counts take is more than any heap holds: the call must refuse it or answer
// ORVANEL_ERR_NO_MEMORY before it reads the arrays, whose lengths then lie.
constexpr std::int64_t kHugeStates = std::int64_t{1} << 28;
// What a reserved field set non-zero holds, by slot: values a check of fewer bits, or of
// the sign alone, would pass.
constexpr std::int64_t kReserved[4] = {1, INT64_MIN, std::int64_t{1} << 32, -1};

// The elements a*b, or -1 when a factor is negative or the product overflows.
std::int64_t product(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return a < 0 || b < 0 || __builtin_mul_overflow(a, b, &out) ? -1 : out;
}

bool honest(std::int64_t a, std::int64_t b = 1) {
  const std::int64_t n = product(a, b);
  return n >= 0 && static_cast<std::uint64_t>(n) <= kHonestElements;
}

// The elements an array of a*b elements gets.
std::size_t extent(std::int64_t a, std::int64_t b = 1) {
  const std::int64_t n = product(a, b);
  return n < 0                                              ? (a < 0 || b < 0 ? 0 : kTokenElements)
         : static_cast<std::uint64_t>(n) <= kHonestElements ? static_cast<std::size_t>(n)
                                                            : kTokenElements;
}

template <class T>
std::vector<T> values(std::size_t n, T (*next)(Reader&), Reader& in) {
  std::vector<T> out(n);
  for (T& x : out) x = next(in);
  return out;
}
double weight(Reader& in) { return in.weight(); }

enum Role { kStruct, kInput, kOutput, kUnread };

// Where a sequence and the call keep their arrays in the call's list.
enum { kE, kClasses, kRestarts, kF, kG, kTau, kPath, kSequenceArrays };
enum { kModel, kOptions, kSequences, kPaths, kCounts, kInit, kA, kTransitionSums, kInitialSums, kOccupancy };

}  // namespace

bool beyond_address_space(std::int64_t a, std::int64_t b, std::size_t size) {
  if (a < 0 || b < 0) return false;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(a) * static_cast<std::uint64_t>(b) * size;
  return bytes > static_cast<unsigned __int128>(PTRDIFF_MAX);
}

bool Problem::small() const {
  if (variant < 0 || variant > 2 || K < 0 || K > 257 || (annotated() && (M < 1 || M > 4)) || count < 0 || count > 8 ||
      samples < 0 || samples > 4)
    return false;
  for (const Sequence& s : sequences)
    if (s.T < 1 || s.T > 1000) return false;
  return true;
}

testing::Variant Problem::testing_variant() const {
  return variant == ORVANEL_HOMOGENEOUS ? testing::Variant::Homogeneous
         : variant == ORVANEL_ANNOTATED ? testing::Variant::Annotated
                                        : testing::Variant::Restarting;
}

testing::Model Problem::driver_model(std::size_t n) const {
  const Sequence& s = sequences[n];
  testing::Model m;
  m.T = static_cast<int>(s.T), m.K = static_cast<int>(K), m.M = annotated() ? static_cast<int>(M) : 1;
  m.E.resize(static_cast<std::size_t>(m.T) * m.K);
  const bool rows = (flags & ORVANEL_ROW_MAJOR_LIKELIHOODS) != 0, logs = (flags & ORVANEL_LOG_LIKELIHOODS) != 0;
  for (int t = 0; t < m.T; ++t) {
    const auto x = [&](int k) {
      return s.E[rows ? static_cast<std::size_t>(t) * m.K + k : t + static_cast<std::size_t>(k) * m.T];
    };
    double shift = -std::numeric_limits<double>::infinity();
    for (int k = 0; k < m.K; ++k)
      if (std::isfinite(x(k)) && x(k) > shift) shift = x(k);
    if (shift == -std::numeric_limits<double>::infinity()) shift = 0.0;
    for (int k = 0; k < m.K; ++k)
      m.E[t + static_cast<std::size_t>(k) * m.T] = logs ? ext::exponential(x(k) - shift) : x(k);
  }
  m.init = init, m.A = A;
  m.a = annotated() ? s.a : std::vector<int>(m.T, 1);
  m.r = variant == ORVANEL_RESTARTING ? s.r : std::vector<int>(m.T - 1, 0);
  m.r.push_back(0);  // the flag of the last step, which no pass reads
  return m;
}

Problem decode(Entry entry, Reader& in) {
  Problem p;
  p.entry = entry;
  static const std::int32_t variants[] = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 3, -1, INT32_MIN};
  p.variant = in.pick(variants);
  // Small dimensions mostly; now and then one near or past a limit.
  static const std::int64_t states[] = {
      13,        17,        33,        257,       -1,        INT64_MIN,      1LL << 28,
      1LL << 29, 1LL << 30, INT32_MAX, 1LL << 31, 1LL << 32, 3LL << 61 >> 1, INT64_MAX};
  std::uint8_t b = in.byte();
  p.K = b < 232 ? b % 10 : states[(b - 232) % (sizeof states / sizeof *states)];
  static const std::int64_t classes[] = {0, -1, INT64_MIN, INT32_MAX, 1LL << 20, 1LL << 32, INT64_MAX};
  b = in.byte();
  p.M = b < 240 ? 1 + b % 4 : classes[(b - 240) % (sizeof classes / sizeof *classes)];
  static const std::int64_t counts[] = {-1, INT64_MIN, 8, 8};
  b = in.byte();
  p.count = b < 248 ? b % 7 : counts[b % 4];
  static const std::int64_t threads[] = {0, 1, 2, 3, 4, 1, 2, 0, 1, 2, 3, 0, -1, INT64_MIN, 1025, 1LL << 40};
  p.threads = in.pick(threads);
  b = in.byte();
  static const std::uint32_t unknown_flags[] = {4u, 8u, 0x80000000u, 0xffffffffu};
  p.flags = b < 244 ? b & 3u : unknown_flags[b % 4];
  b = in.byte();
  p.options = b % 16 != 0;
  p.reserved = b >= 252 ? b - 252 : -1;
  b = in.byte() % 8;
  p.cancel = b == 0 ? 1 : b <= 2 ? 0 : -1;
  static const std::int64_t samples[] = {-1, INT64_MIN, 1LL << 61, 1LL << 62, INT64_MAX, (1LL << 61) + 1};
  b = in.byte();
  p.samples = entry != Entry::Samples ? 0 : b < 244 ? b % 4 : samples[b % 6];
  // Paths past the address space at one step, or else few enough for the harness to hold.
  if (p.samples > 4 && !beyond_address_space(p.samples, 1, sizeof(std::int32_t))) p.samples %= 4;
  p.seed = entry == Entry::Samples ? in.word() : 0;
  p.from_smoothing = in.byte() % 2 == 0;

  // A lone row-major sequence copies its likelihoods, T x K of them, before it takes the
  // drivers' working memory: past any heap, the call may read them all.
  if (p.K >= kHugeStates) p.flags &= ~ORVANEL_ROW_MAJOR_LIKELIHOODS;
  // The samples' working memory is K + 1 doubles: a K past any heap there is one whose
  // filtered rows the call may read, and that no harness can allocate.
  if (entry == Entry::Samples && p.K >= kHugeStates && p.K <= INT32_MAX &&
      !beyond_address_space(product(p.K, p.K), 1, sizeof(double)))
    p.K %= 10;
  // Model arrays too large to allocate stand back to honest ones, except where K alone
  // asks for more working memory than any heap holds, or the header refuses K*M.
  if (p.annotated() && p.K >= 0 && p.K < kHugeStates && p.M >= 1 &&
      p.K * std::min<std::int64_t>(p.M, INT32_MAX) <= INT32_MAX && !honest(product(p.K, p.K), p.M))
    p.M = 1 + p.M % 4;
  const std::int64_t K = p.K, M = p.annotated() ? p.M : 1;
  p.init = values(extent(K, M), weight, in);
  p.A = values(extent(product(K, K), M), weight, in);
  // Lengths near the 64-bit limits, and lengths past a block of steps.
  static const std::int64_t steps[] = {0,         -1,
                                       INT64_MIN, (1LL << 61) - 1,
                                       1LL << 61, 1LL << 62,
                                       INT64_MAX, (1LL << 62) + 1,
                                       1LL << 31, (1LL << 32) + 1,
                                       1LL << 50, 257,
                                       300,       513,
                                       1000};
  p.sequences.resize(p.count > 0 ? static_cast<std::size_t>(p.count) : 0);
  for (Sequence& s : p.sequences) {
    b = in.byte();
    s.T = b < 236 ? 1 + b % 24 : steps[(b - 236) % (sizeof steps / sizeof *steps)];
    // A length that lies is one that no memory could hold, which the header promises to
    // refuse before reading: any other stands back to an honest one.
    const bool refusable = beyond_address_space(s.T, K, sizeof(double)) ||
                           beyond_address_space(s.T, 1, sizeof(std::int32_t)) ||
                           beyond_address_space(s.T, p.samples, sizeof(std::int32_t));
    if (!honest(s.T, K > 0 ? K : 1) && !refusable) s.T = 1 + s.T % 24;
    b = in.byte();
    s.smooth = b % 4 != 0;
    s.reserved = b >= 252 ? b - 252 : -1;
    const std::size_t T = extent(s.T), cells = extent(s.T, K);
    s.E = values(cells, weight, in);
    const std::int64_t valid = M >= 1 && M <= 4 ? M : 1;
    s.a.resize(T);
    for (std::int32_t& x : s.a) {
      const std::int32_t wrong[] = {-1, 0, static_cast<std::int32_t>(M < INT32_MAX ? M + 1 : INT32_MIN), INT32_MIN};
      x = in.byte() % 23 == 0 ? in.pick(wrong) : static_cast<std::int32_t>(1 + in.byte() % valid);
    }
    s.r.resize(T > 0 ? T - 1 : 0);
    for (std::int32_t& x : s.r) x = in.byte() % 5 == 0 ? static_cast<std::int8_t>(in.byte()) : 0;
    if (entry == Entry::Counts || entry == Entry::Samples) {
      s.F = values(cells, weight, in);
      if (entry == Entry::Counts) s.G = values(cells, weight, in), s.Tau = values(cells, weight, in);
      s.log_likelihood = in.weight();
    }
  }
  return p;
}

Problem variant_of(const Problem& p) {
  Problem out = p;
  out.cancel = -1;
  out.reserved = -1;  // a valid call's, or that of no options
  if (!out.options) out.options = true, out.threads = 0, out.flags = 0;
  return out;
}

Problem first_sequences(const Problem& p, std::int64_t count) {
  Problem out = p;
  out.count = count;
  out.sequences.resize(static_cast<std::size_t>(count));
  return out;
}

Problem alone(const Problem& p, std::size_t n) {
  Problem out = p;
  out.count = 1;
  out.sequences = {p.sequences[n]};
  return out;
}

Problem transposed(const Problem& p) {
  Problem out = p;
  out.flags ^= ORVANEL_ROW_MAJOR_LIKELIHOODS;
  const bool rows = (p.flags & ORVANEL_ROW_MAJOR_LIKELIHOODS) != 0;
  const std::size_t K = static_cast<std::size_t>(p.K);
  for (Sequence& s : out.sequences) {
    const std::size_t T = static_cast<std::size_t>(s.T);
    std::vector<double> E(s.E.size());
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t k = 0; k < K; ++k) (rows ? E[t + k * T] : E[t * K + k]) = rows ? s.E[t * K + k] : s.E[t + k * T];
    s.E = E;
  }
  return out;
}

// ------------------------------------------------------------------ the call in memory

namespace {
const Call* described = nullptr;  // what a finding describes
}  // namespace

struct Call::Array {
  std::size_t bytes;
  int role;
  std::int64_t owner;  // its sequence, or -1 for the model's and the call's own
  bool results;        // a structure the call writes results into
  int block = -1;      // -1: null or poison
  std::size_t offset = 0;
  bool poison = false;  // an address no call may read: an array the call ignores
};

struct Call::Block {
  std::size_t bytes;
  unsigned char* data = nullptr;
  std::uint64_t claimed = 0;  // the bytes its array's length claims, where that lies
  std::size_t mapped = 0;     // the bytes of its reservation, if it has one
};

int Call::add(std::size_t bytes, int role, std::int64_t owner, bool results, Reader* layout, std::uint64_t claimed) {
  Array x{bytes, role, owner, results};
  const std::uint8_t b = layout != nullptr ? layout->byte() : 255;
  if (b < 10) {
    // null
  } else if (b < 16 && role == kUnread) {
    x.poison = true;
  } else if (!(b < 40 && role != kStruct && inside(x, *layout) >= 0)) {
    x.block = static_cast<int>(blocks_.size());
    blocks_.push_back({bytes, nullptr, claimed > bytes ? claimed : 0});
  }
  arrays_.push_back(x);
  return static_cast<int>(arrays_.size() - 1);
}

int Call::inside(Array& x, Reader& layout) {
  if (arrays_.empty()) return -1;
  const std::size_t at = layout.byte() % arrays_.size();
  const Array& host = arrays_[at];
  if (host.block < 0) return -1;
  x.block = host.block;
  x.offset = host.offset + 8 * (layout.byte() % 4);  // a few elements into it
  blocks_[x.block].bytes = std::max(blocks_[x.block].bytes, x.offset + x.bytes);
  return static_cast<int>(at);
}

void* Call::address(int array) const {
  if (array < 0) return nullptr;
  const Array& x = arrays_[array];
  if (x.poison) return reinterpret_cast<void*>(std::uintptr_t{64});
  return x.block < 0 ? nullptr : blocks_[x.block].data + x.offset;
}

namespace {

bool poison(const void* at) { return reinterpret_cast<std::uintptr_t>(at) == 64; }

template <class T>
void put(void* at, const std::vector<T>& v, std::size_t bytes) {
  if (at != nullptr && !poison(at) && bytes > 0) std::memcpy(at, v.data(), std::min(bytes, v.size() * sizeof(T)));
}
template <class T>
void fill(void* at, T value, std::size_t bytes) {
  if (at == nullptr || poison(at)) return;
  for (std::size_t i = 0; i + sizeof(T) <= bytes; i += sizeof(T))
    std::memcpy(static_cast<char*>(at) + i, &value, sizeof(T));
}
template <class T>
void get(const void* at, std::vector<T>& v, std::size_t bytes) {
  if (at != nullptr && !poison(at) && bytes > 0) std::memcpy(v.data(), at, std::min(bytes, v.size() * sizeof(T)));
}

}  // namespace

Call::Call(const Problem& problem, Reader* layout) : problem_(problem) {
  lay_out(layout);
  expect_faults();
  before_.reserve(blocks_.size());
  for (const Block& b : blocks_) before_.emplace_back(b.data, b.data + b.bytes);
}

Call::~Call() {
  if (described == this) described = nullptr;
  for (const Block& b : blocks_)
    if (b.mapped > 0)
      munmap(b.data, b.mapped);
    else
      std::free(b.data);
}

void Call::lay_out(Reader* layout) {
  const Problem& p = problem_;
  // K past any heap: every array on its own, those whose lengths lie in reservations.
  const bool huge = p.K >= kHugeStates;
  if (huge) layout = nullptr;
  const Entry entry = p.entry;
  const std::size_t count = p.count > 0 ? static_cast<std::size_t>(p.count) : 0;
  const std::int64_t K = p.K, M = p.annotated() ? p.M : 1;
  const int model = add(sizeof(orvanel_model), kStruct, -1, false, layout);
  const int options = p.options ? add(sizeof(orvanel_options), kStruct, -1, false, layout) : -1;
  const int sequences = add(count * sizeof(orvanel_sequence), kStruct, -1, entry == Entry::Smooth, layout);
  const int paths = entry == Entry::Viterbi   ? add(count * sizeof(orvanel_path), kStruct, -1, true, layout)
                    : entry == Entry::Samples ? add(count * sizeof(std::int32_t*), kStruct, -1, false, layout)
                                              : -1;
  const int counts = entry == Entry::Counts ? add(sizeof(orvanel_counts), kStruct, -1, true, layout) : -1;
  const auto claims = [](std::int64_t elements) {
    return elements < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(elements) * sizeof(double);
  };
  const int init = add(p.init.size() * sizeof(double), kInput, -1, false, layout, claims(product(K, M)));
  const int A = add(p.A.size() * sizeof(double), kInput, -1, false, layout, claims(product(product(K, K), M)));
  std::array<int, 3> sums{-1, -1, -1};
  if (entry == Entry::Counts)
    for (int c = 0; c < 3; ++c)
      sums[c] = add(extent(c == 0 ? product(K, K) : K, c == 2 ? 1 : M) * sizeof(double), kOutput, -1, false, layout,
                    claims(product(c == 0 ? product(K, K) : K, c == 2 ? 1 : M)));

  const bool smooth = entry == Entry::Smooth, viterbi = entry == Entry::Viterbi;
  const int likelihoods = smooth || viterbi ? kInput : kUnread;
  const int steps = p.annotated() ? kInput : kUnread, flags = p.variant == ORVANEL_RESTARTING ? kInput : kUnread;
  const int filtered = smooth ? kOutput : viterbi ? kUnread : kInput;
  const int later = smooth ? kOutput : entry == Entry::Counts ? kInput : kUnread;
  std::vector<std::array<int, kSequenceArrays>> at(count);
  for (std::size_t n = 0; n < count; ++n) {
    const Sequence& s = p.sequences[n];
    const std::int64_t owner = static_cast<std::int64_t>(n);
    const std::size_t matrix = extent(s.T, K) * sizeof(double);
    const std::uint64_t claimed = claims(product(s.T, K));
    at[n][kE] = add(matrix, likelihoods, owner, false, layout, claimed);
    at[n][kClasses] = add(s.a.size() * sizeof(std::int32_t), steps, owner, false, layout);
    at[n][kRestarts] = add(s.r.size() * sizeof(std::int32_t), flags, owner, false, layout);
    at[n][kF] = add(matrix, filtered, owner, false, layout, claimed);
    const bool both = !smooth || s.smooth;
    at[n][kG] = both ? add(matrix, later, owner, false, layout, claimed) : -1;
    at[n][kTau] = both ? add(matrix, later, owner, false, layout, claimed) : -1;
    at[n][kPath] = viterbi ? add(extent(s.T) * sizeof(std::int32_t), kOutput, owner, false, layout)
                   : entry == Entry::Samples
                       ? add(extent(s.T, p.samples) * sizeof(std::int32_t), kOutput, owner, false, layout)
                       : -1;
  }
  // The caller's orvanel_location: its own, none, or over another array of the call.
  const std::uint8_t where_error = layout != nullptr ? layout->byte() : 255;
  Array shared_error{sizeof(orvanel_location), kOutput, -1, false};
  int error = -1;
  // Over an output it may take a fault's report (what the header leaves open), not over
  // what the caller gave: the structs and the inputs.
  int host = -1;
  if (where_error >= 16 && where_error < 40 && (host = inside(shared_error, *layout)) >= 0 &&
      !std::any_of(arrays_.begin(), arrays_.end(), [&](const Array& x) {
        return x.role == kOutput && x.block == shared_error.block && x.bytes > 0 &&
               x.offset < shared_error.offset + shared_error.bytes && shared_error.offset < x.offset + x.bytes;
      })) {
    arrays_.push_back(shared_error);
    error = static_cast<int>(arrays_.size() - 1);
  } else if (where_error % 16 != 0) {
    error_ = &own_error_;
  }

  if (huge) error_ = nullptr;  // the longest claimed extent reaches up over the stack
  // Lengths that lie: each array at the start of a reservation as long as it claims (at
  // most 2^40 bytes), the longest highest, so that no claimed extent meets another array
  // and any access past what the harness wrote faults.
  std::vector<Block*> claiming;
  for (Block& b : blocks_)
    if (huge && b.claimed > 0)
      claiming.push_back(&b);
    else
      b.data = static_cast<unsigned char*>(std::malloc(b.bytes));
  std::sort(claiming.begin(), claiming.end(), [](const Block* x, const Block* y) { return x->claimed > y->claimed; });
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (Block* b : claiming) {
    b->mapped = (std::min<std::uint64_t>(b->claimed, std::uint64_t{1} << 40) + page - 1) / page * page;
    void* at = mmap(nullptr, b->mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    require(at != MAP_FAILED && mprotect(at, page, PROT_READ | PROT_WRITE) == 0, "no reservation for a lying length");
    b->data = static_cast<unsigned char*>(at);
  }
  // The inputs, then the outputs' fill and the structures over whatever they share.
  put(address(init), p.init, arrays_[init].bytes);
  put(address(A), p.A, arrays_[A].bytes);
  for (std::size_t n = 0; n < count; ++n) {
    const Sequence& s = p.sequences[n];
    put(address(at[n][kE]), s.E, arrays_[at[n][kE]].bytes);
    put(address(at[n][kClasses]), s.a, arrays_[at[n][kClasses]].bytes);
    put(address(at[n][kRestarts]), s.r, arrays_[at[n][kRestarts]].bytes);
    if (filtered == kInput) put(address(at[n][kF]), s.F, arrays_[at[n][kF]].bytes);
    if (later == kInput) {
      put(address(at[n][kG]), s.G, arrays_[at[n][kG]].bytes);
      put(address(at[n][kTau]), s.Tau, arrays_[at[n][kTau]].bytes);
    }
  }
  for (std::size_t x = 0; x < arrays_.size(); ++x)
    if (arrays_[x].role == kOutput || arrays_[x].role == kUnread) {
      const bool states = entry == Entry::Viterbi || entry == Entry::Samples;
      bool path = false;
      for (std::size_t n = 0; n < count; ++n) path = path || at[n][kPath] == static_cast<int>(x);
      if (states && path)
        fill(address(static_cast<int>(x)), kStateFill, arrays_[x].bytes);
      else
        fill(address(static_cast<int>(x)), kFill, arrays_[x].bytes);
    }

  cancel_flag_ = p.cancel > 0 ? 1 : 0;
  if (error >= 0) {
    error_ = static_cast<orvanel_location*>(address(error)), error_shared_ = true;
    // Every call sees the model and options structs; the arrays behind them only when
    // the call gets that far.
    error_kept_ = host == call_arrays_[kModel] || (host == call_arrays_[kOptions] && host >= 0);
    error_array_ = error;
  }
  model_ = static_cast<orvanel_model*>(address(model));
  if (model_ != nullptr)
    *model_ = {p.variant, p.K, p.M, static_cast<const double*>(address(init)), static_cast<const double*>(address(A)),
               {}};
  options_ = static_cast<orvanel_options*>(address(options));
  if (options_ == nullptr) problem_.options = false, problem_.threads = 0, problem_.flags = 0, problem_.cancel = -1;
  if (options_ != nullptr) *options_ = {p.threads, p.cancel >= 0 ? &cancel_flag_ : nullptr, p.flags, {}};
  if (options_ != nullptr && p.reserved >= 0) options_->reserved[p.reserved] = kReserved[p.reserved];
  sequences_ = static_cast<orvanel_sequence*>(address(sequences));
  if (sequences_ != nullptr)
    for (std::size_t n = 0; n < count; ++n) {
      const auto& x = at[n];
      sequences_[n] = {p.sequences[n].T,
                       static_cast<const double*>(address(x[kE])),
                       static_cast<const std::int32_t*>(address(x[kClasses])),
                       static_cast<const std::int32_t*>(address(x[kRestarts])),
                       static_cast<double*>(address(x[kF])),
                       static_cast<double*>(address(x[kG])),
                       static_cast<double*>(address(x[kTau])),
                       entry == Entry::Counts ? p.sequences[n].log_likelihood : 0.5,
                       12345,
                       {}};
      if (p.sequences[n].reserved >= 0)
        sequences_[n].reserved[p.sequences[n].reserved] = kReserved[p.sequences[n].reserved];
    }
  if (entry == Entry::Viterbi) {
    paths_ = static_cast<orvanel_path*>(address(paths));
    if (paths_ != nullptr)
      for (std::size_t n = 0; n < count; ++n)
        paths_[n] = {static_cast<std::int32_t*>(address(at[n][kPath])), 0.5, 12345, {}};
  }
  if (entry == Entry::Samples) {
    sample_paths_ = static_cast<std::int32_t**>(address(paths));
    if (sample_paths_ != nullptr)
      for (std::size_t n = 0; n < count; ++n) sample_paths_[n] = static_cast<std::int32_t*>(address(at[n][kPath]));
  }
  counts_ = static_cast<orvanel_counts*>(address(counts));
  if (counts_ != nullptr)
    *counts_ = {static_cast<double*>(address(sums[0])),
                static_cast<double*>(address(sums[1])),
                static_cast<double*>(address(sums[2])),
                0.5,
                {}};

  // What the library will see: the inputs as the memory now holds them.
  get(address(init), problem_.init, arrays_[init].bytes);
  get(address(A), problem_.A, arrays_[A].bytes);
  for (std::size_t n = 0; n < count; ++n) {
    Sequence& s = problem_.sequences[n];
    s.smooth = address(at[n][kG]) != nullptr;
    get(address(at[n][kE]), s.E, arrays_[at[n][kE]].bytes);
    get(address(at[n][kClasses]), s.a, arrays_[at[n][kClasses]].bytes);
    get(address(at[n][kRestarts]), s.r, arrays_[at[n][kRestarts]].bytes);
    if (filtered == kInput) get(address(at[n][kF]), s.F, arrays_[at[n][kF]].bytes);
    if (later == kInput) {
      get(address(at[n][kG]), s.G, arrays_[at[n][kG]].bytes);
      get(address(at[n][kTau]), s.Tau, arrays_[at[n][kTau]].bytes);
    }
  }
  sequence_arrays_ = at;
  call_arrays_ = {model, options, sequences, paths, counts, init, A, sums[0], sums[1], sums[2]};
}

void Call::expect_faults() {
  const Problem& p = problem_;
  Expectation& e = expect_;
  const auto refuse = [&e](std::int64_t where, const char* why, bool shared = false) {
    e.refused = true;
    e.why.push_back(why);
    e.named.push_back(where);
    if (!shared) e.faulty = std::min(e.faulty, where);
  };
  const auto null = [this](int array) { return array < 0 || address(array) == nullptr; };
  const auto bytes = [this](int array) { return array < 0 ? std::size_t{0} : arrays_[array].bytes; };
  const bool annotated = p.annotated();
  const std::int64_t K = p.K, M = annotated ? p.M : 1;

  // The model and the options.
  if (null(call_arrays_[kModel])) refuse(-1, "null model");
  if (p.options && (p.threads < 0 || (p.flags & ~(ORVANEL_LOG_LIKELIHOODS | ORVANEL_ROW_MAJOR_LIKELIHOODS)) != 0))
    refuse(-1, "threads or flags");
  if (p.options && p.reserved >= 0) refuse(-1, "a reserved field of the options");
  if (p.variant < 0 || p.variant > 2) refuse(-1, "variant");
  if (K < 0 || K > INT32_MAX || M < 1 || M > INT32_MAX || K * M > INT32_MAX ||
      beyond_address_space(product(K, K), M, sizeof(double)))
    refuse(-1, "K or M");
  if (!e.refused && !honest(product(K, K), M)) e.honest = false;
  if ((null(call_arrays_[kInit]) && product(K, M) > 0) || (null(call_arrays_[kA]) && product(product(K, K), M) > 0))
    refuse(-1, "null model array");
  if (p.count < 0) refuse(-1, "count");
  if (p.count > 0 && null(call_arrays_[kSequences])) refuse(-1, "null sequences");
  if (p.entry == Entry::Viterbi && p.count > 0 && null(call_arrays_[kPaths])) refuse(-1, "null paths");
  if (p.entry == Entry::Samples && (p.samples < 0 || (p.count > 0 && null(call_arrays_[kPaths]))))
    refuse(-1, "samples or null paths");
  if (p.entry == Entry::Counts) {
    if (null(call_arrays_[kCounts])) refuse(-1, "null counts");
    for (int c = kTransitionSums; c <= kOccupancy; ++c)
      if (null(call_arrays_[c]) && product(c == kTransitionSums ? product(K, K) : K, c == kOccupancy ? 1 : M) > 0)
        refuse(-1, "null counts array");
  }

  // Each sequence.
  for (std::size_t n = 0; n < sequence_arrays_.size(); ++n) {
    const Sequence& s = p.sequences[n];
    const auto& x = sequence_arrays_[n];
    const std::int64_t where = static_cast<std::int64_t>(n);
    const bool cells = product(s.T, K) != 0;
    if (s.T < 1 || beyond_address_space(s.T, K, sizeof(double)) || beyond_address_space(s.T, 1, sizeof(std::int32_t)) ||
        (p.entry == Entry::Samples && beyond_address_space(s.T, p.samples, sizeof(std::int32_t)))) {
      refuse(where, "T or arrays beyond the address space");
      continue;
    }
    if (!honest(s.T, K > 0 ? K : 1)) e.honest = false;
    switch (p.entry) {
      case Entry::Smooth:
        if ((null(x[kE]) && cells) || (null(x[kF]) && cells) || (x[kG] >= 0) != (x[kTau] >= 0) ||
            (x[kG] >= 0 && null(x[kG]) != null(x[kTau])))
          refuse(where, "null array");
        break;
      case Entry::Viterbi:
        if ((null(x[kE]) && cells) || null(x[kPath])) refuse(where, "null array");
        break;
      case Entry::Counts:
        if ((null(x[kF]) || null(x[kG]) || null(x[kTau])) && cells) refuse(where, "null array");
        break;
      case Entry::Samples:
        if ((null(x[kF]) && cells) || (null(x[kPath]) && bytes(x[kPath]) > 0)) refuse(where, "null array");
        break;
    }
    if (s.reserved >= 0) refuse(where, "a reserved field");
    if (annotated && null(x[kClasses])) refuse(where, "null classes");
    if (p.variant == ORVANEL_RESTARTING && null(x[kRestarts]) && s.T >= 2) refuse(where, "null restarts");
    if (annotated && honest(s.T))
      for (std::int32_t a : s.a)
        if (a < 1 || a > M) refuse(where, "class outside 1..M");
  }

  // Arrays that share memory: what the header refuses, what it leaves to the caller.
  for (std::size_t i = 0; i < arrays_.size(); ++i)
    for (std::size_t j = i + 1; j < arrays_.size(); ++j) {
      const Array *x = &arrays_[i], *y = &arrays_[j];
      if (x->block < 0 || y->block < 0 || x->block != y->block || x->bytes == 0 || y->bytes == 0 ||
          x->offset >= y->offset + y->bytes || y->offset >= x->offset + x->bytes)
        continue;
      if (x->role > y->role) std::swap(x, y);
      const std::int64_t where = std::max(x->owner, y->owner);
      if (y->role == kUnread) {
        if (x->role == kOutput) e.defined = false;  // an array the call ignores: whether it counts is open
      } else if (y->role == kOutput || (x->role == kStruct && x->results)) {
        refuse(where, "written memory meets another array", true);
      }
    }
}

std::int32_t Call::run() {
  const Problem& p = problem_;
  switch (p.entry) {
    case Entry::Smooth:
      return orvanel_smooth_many(model_, sequences_, p.count, options_, error_);
    case Entry::Viterbi:
      return orvanel_viterbi(model_, sequences_, paths_, p.count, options_, error_);
    case Entry::Counts:
      return orvanel_expected_counts(model_, sequences_, p.count, options_, counts_, error_);
    case Entry::Samples:
      return orvanel_sample_paths(model_, sequences_, p.count, p.samples, p.seed, sample_paths_, options_, error_);
  }
  return ORVANEL_OK;
}

void Call::check(std::int32_t status) const {
  const Problem& p = problem_;
  status_ = status;
  const bool refusal = status == ORVANEL_ERR_NULL || status == ORVANEL_ERR_SIZE || status == ORVANEL_ERR_CLASS ||
                       status == ORVANEL_ERR_OVERLAP || status == ORVANEL_ERR_ARGUMENT;
  if (expect_.refused)
    require(refusal, "a call the header refuses was accepted");
  else if (!expect_.honest)
    require(p.count == 0 || status != ORVANEL_OK, "a K past any heap succeeded");
  else if (expect_.defined)
    require(status == ORVANEL_OK || (status == ORVANEL_ERR_CANCELLED && p.options && p.cancel == 1),
            "a valid call failed");

  // Nothing written on a refusal; inputs never written.
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    bool written = false;
    for (const Array& x : arrays_)
      written = written || (x.block == static_cast<int>(b) && (x.role == kOutput || x.results));
    std::vector<unsigned char> now(blocks_[b].data, blocks_[b].data + blocks_[b].bytes);
    if (error_shared_ && !error_kept_ && arrays_[error_array_].block == static_cast<int>(b))
      std::memcpy(now.data() + arrays_[error_array_].offset, before_[b].data() + arrays_[error_array_].offset,
                  sizeof(orvanel_location));  // a fault found first may be reported there
    if ((refusal || !written) && now != before_[b])
      finding(refusal ? "a refused call wrote outside *error" : "a call wrote over an input");
  }

  // A shared one is left as it was (the blocks above); lengths that lie may reach over it.
  if (error_ == nullptr || error_shared_ || !expect_.honest) return;
  const orvanel_location& e = *error_;
  if (!refusal) {
    require(e.sequence == -1 && e.step == -1, "*error not {-1, -1} on a call that was not refused");
    return;
  }
  require(e.sequence == -1 || (e.sequence >= 0 && e.sequence < p.count), "*error names no sequence of the call");
  if (expect_.refused && expect_.honest)  // lengths that lie may make arrays meet
    require(e.sequence <= expect_.faulty &&
                std::find(expect_.named.begin(), expect_.named.end(), e.sequence) != expect_.named.end(),
            "*error names a sequence without a fault, or after the first faulty one");
  if (e.sequence < 0 || e.step < 0) {
    require(e.step == -1 && status != ORVANEL_ERR_CLASS,
            "*error names a step of no sequence, or a class fault of none");
    return;
  }
  const Sequence& s = p.sequences[static_cast<std::size_t>(e.sequence)];
  require(status == ORVANEL_ERR_CLASS && e.step < s.T, "*error names a step that holds no class fault");
  if (static_cast<std::size_t>(e.step) < s.a.size()) {
    const std::int32_t a = s.a[static_cast<std::size_t>(e.step)];
    require(a < 1 || a > (p.annotated() ? p.M : 1), "*error names a step whose class is valid");
  }
}

void Call::describe() const {
  const Problem& p = problem_;
  static const char* roles[] = {"structure", "input", "output", "ignored"};
  std::fprintf(stderr,
               "entry %d variant %d K %lld M %lld count %lld threads %lld flags %u options %d reserved %d cancel %d "
               "samples %lld\n",
               static_cast<int>(p.entry), p.variant, static_cast<long long>(p.K), static_cast<long long>(p.M),
               static_cast<long long>(p.count), static_cast<long long>(p.threads), p.flags, p.options, p.reserved,
               p.cancel, static_cast<long long>(p.samples));
  for (std::size_t n = 0; n < p.sequences.size(); ++n)
    std::fprintf(stderr, "  sequence %zu: T %lld%s reserved %d\n", n, static_cast<long long>(p.sequences[n].T),
                 p.sequences[n].smooth ? "" : " filtered only", p.sequences[n].reserved);
  for (std::size_t x = 0; x < arrays_.size(); ++x) {
    const Array& a = arrays_[x];
    std::fprintf(stderr, "  array %zu: %s of %lld, %zu bytes, ", x, roles[a.role], static_cast<long long>(a.owner),
                 a.bytes);
    if (a.block < 0)
      std::fprintf(stderr, "%s\n", a.poison ? "poison" : "null");
    else
      std::fprintf(stderr, "block %d at %zu\n", a.block, a.offset);
  }
  std::fprintf(stderr, "expected: refused %d (first faulty %lld), honest %d, defined %d\n", expect_.refused,
               static_cast<long long>(expect_.faulty), expect_.honest, expect_.defined);
  for (std::size_t f = 0; f < expect_.why.size(); ++f)
    std::fprintf(stderr, "  fault of %lld: %s\n", static_cast<long long>(expect_.named[f]), expect_.why[f]);
  std::fprintf(stderr, "status %d\n", status_);
  if (error_ != nullptr)
    std::fprintf(stderr, "error: sequence %lld step %lld\n", static_cast<long long>(error_->sequence),
                 static_cast<long long>(error_->step));
}

void describe_on_finding(const Call& call) {
  described = &call;
  describe_input = [] {
    if (described != nullptr) described->describe();
  };
  __sanitizer_set_death_callback(describe_input);
}

bool run_checked(Call& call) {
  describe_on_finding(call);
  const std::int32_t status = call.run();
  call.check(status);
  return status == ORVANEL_OK && call.expect().defined && call.problem().small();
}

void require_run(Call& call) { require(call.run() == ORVANEL_OK, "a variant of a valid call failed"); }

std::vector<double> Call::doubles(const double* at, std::size_t n) const {
  return at != nullptr ? std::vector<double>(at, at + n) : std::vector<double>(n, kFill);
}

namespace {
std::size_t cells(const Problem& p, std::size_t n) { return static_cast<std::size_t>(p.sequences[n].T * p.K); }
}  // namespace

std::vector<double> Call::filtered(std::size_t n) const {
  return doubles(static_cast<const double*>(address(sequence_arrays_[n][kF])), cells(problem_, n));
}
std::vector<double> Call::predicted(std::size_t n) const {
  return doubles(static_cast<const double*>(address(sequence_arrays_[n][kG])), cells(problem_, n));
}
std::vector<double> Call::smoothed(std::size_t n) const {
  return doubles(static_cast<const double*>(address(sequence_arrays_[n][kTau])), cells(problem_, n));
}
double Call::log_likelihood(std::size_t n) const { return sequences_[n].log_likelihood; }
std::int64_t Call::first_zero_step(std::size_t n) const { return sequences_[n].first_zero_step; }
std::vector<std::int32_t> Call::states(std::size_t n) const {
  const auto* at = static_cast<const std::int32_t*>(address(sequence_arrays_[n][kPath]));
  const std::size_t size = arrays_[sequence_arrays_[n][kPath]].bytes / sizeof(std::int32_t);
  return std::vector<std::int32_t>(at, at + size);
}
double Call::log_weight(std::size_t n) const { return paths_[n].log_weight; }
std::int64_t Call::path_zero_step(std::size_t n) const { return paths_[n].first_zero_step; }
std::vector<double> Call::counts_array(int which) const {
  const int x = call_arrays_[kTransitionSums + which];
  return doubles(static_cast<const double*>(address(x)), arrays_[x].bytes / sizeof(double));
}

}  // namespace orvanel::fuzz
