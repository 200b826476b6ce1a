// What every fuzz harness shares: the reader of its input, the report of a finding, and
// the comparisons of results that are defined bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace orvanel::fuzz {

// The fuzz input as a stream of choices; past its end every byte reads as zero.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  int small(int low, int high) { return low + byte() % (high - low + 1); }
  std::uint64_t word() {
    std::uint64_t x = 0;
    for (int i = 0; i < 8; ++i) x = x << 8 | byte();
    return x;
  }
  template <class T, std::size_t N>
  T pick(const T (&table)[N]) {
    return table[byte() % N];
  }
  // A weight, special values included.
  double weight() {
    static const double special[] = {0.0,
                                     -0.0,
                                     1.0,
                                     0.5,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::nan(""),
                                     std::numeric_limits<double>::denorm_min(),
                                     1e308,
                                     1e-308,
                                     -0.25,
                                     2.0};
    const std::uint8_t b = byte();
    return b < sizeof special / sizeof *special ? special[b] : (b - 11) / 244.0;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// What a harness prints of the input it decoded, when it reports a finding.
inline void (*describe_input)() = nullptr;

// libFuzzer keeps the input of any crash, this abort included.
[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  if (describe_input != nullptr) describe_input();
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) finding(what);
}

template <class T>
bool same_bits(const std::vector<T>& x, const std::vector<T>& y) {
  return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0);
}

inline bool same_result(double x, double y) {
  return std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y));
}

// Bit for bit, every NaN counting as one: where two NaNs meet, IEEE 754 leaves open
// whose sign and payload the result carries, and vector code may order the operands of a
// product otherwise than scalar code does.
inline bool same_results(const std::vector<double>& x, const std::vector<double>& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!same_result(x[i], y[i])) return false;
  return true;
}

}  // namespace orvanel::fuzz
