// Exact sums: known sums rounded bit for bit (cancellation, ties, subnormals, overflow,
// infinities and NaN), the documented layout of the words, and on random terms the same
// words and the same double for every order and grouping, the double equal to an
// independent exactly rounded sum (error-free transformations, no wide integers).
#include "ext/exact.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "orvanel_ext.h"
#include "support.hpp"

namespace orvanel::testing {
namespace {

using ext::ExactSum;
using Words = std::vector<std::int64_t>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr std::uint64_t kNaNBits = 0x7ff8000000000000;

double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

ExactSum sum_of(const std::vector<double>& terms) {
  ExactSum sum;
  for (double x : terms) sum.add(x);
  return sum;
}

Words words_of(const ExactSum& sum) {
  Words w(ExactSum::words);
  sum.write(w.data());
  return w;
}

std::vector<double> times(int n, double x) { return std::vector<double>(n, x); }
std::vector<double> joined(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Known {
  const char* what;
  std::vector<double> terms;
  std::uint64_t sum;  // the bits of the rounded sum
};

const Known kKnown[] = {
    {"nothing", {}, 0x0000000000000000},
    {"-0.0 alone", {-0.0}, 0x0000000000000000},
    {"zeros of both signs", {-0.0, 0.0, -0.0}, 0x0000000000000000},
    {"1 - 1", {1.0, -1.0}, 0x0000000000000000},
    {"1e308 + 1e308 - 1e308", {1e308, 1e308, -1e308}, bits(1e308)},
    {"1 + 2^-60 - 1", {1.0, 0x1p-60, -1.0}, bits(0x1p-60)},
    {"2^53 + 1: a tie, to the even 2^53", {0x1p53, 1.0}, bits(0x1p53)},
    {"2^53 + 1 + 2^-1074: past the tie", {0x1p53, 1.0, 5e-324}, bits(0x1p53 + 2)},
    {"2^53 + 1 - 2^-1074: short of the tie", {0x1p53, 1.0, -5e-324}, bits(0x1p53)},
    {"2^53 + 2 + 1: a tie, to the even 2^53 + 4", {0x1p53 + 2, 1.0}, bits(0x1p53 + 4)},
    {"2^53 + 1 in parts", {0x1p53, 0.5, 0.25, 0.25}, bits(0x1p53)},
    {"-1 + 2^-54: a tie, to the even -1", {-1.0, 0x1p-54}, bits(-1.0)},
    {"-1 + 2^-54 + 2^-100: past the tie", {-1.0, 0x1p-54, 0x1p-100}, bits(-0x1.fffffffffffffp-1)},
    {"2^-1074 + 2^-1074", {5e-324, 5e-324}, 0x0000000000000002},
    {"1 + 2^-1074 - 1", {1.0, 5e-324, -1.0}, 0x0000000000000001},
    {"2^-1022 - 2^-1074: the largest subnormal", {0x1p-1022, -5e-324}, 0x000fffffffffffff},
    {"the largest subnormal + 2^-1074: the smallest normal",
     {from_bits(0x000fffffffffffff), 5e-324},
     0x0010000000000000},
    {"-2^-1074 - 2^-1074", {-5e-324, -5e-324}, 0x8000000000000002},
    {"max + max: overflow", {kMax, kMax}, 0x7ff0000000000000},
    {"-max - max: overflow", {-kMax, -kMax}, 0xfff0000000000000},
    {"max + max - max", {kMax, kMax, -kMax}, bits(kMax)},
    {"max + 2^970: a tie with 2^1024, to the even infinity", {kMax, 0x1p970}, 0x7ff0000000000000},
    {"max + 2^970 - 2^-1074: short of the tie", {kMax, 0x1p970, -5e-324}, bits(kMax)},
    {"max + 2^969", {kMax, 0x1p969}, bits(kMax)},
    {"16 * 2^1023 - 8 * max: beyond the doubles on the way", joined(times(16, 0x1p1023), times(8, -kMax)),
     bits(0x1p974)},
    {"+infinity + 1", {kInf, 1.0}, 0x7ff0000000000000},
    {"-infinity - max - max", {-kInf, -kMax, -kMax}, 0xfff0000000000000},
    {"+infinity + infinity", {kInf, kInf}, 0x7ff0000000000000},
    {"+infinity - infinity", {kInf, 1.0, -kInf}, kNaNBits},
    {"a NaN", {1.0, std::numeric_limits<double>::quiet_NaN()}, kNaNBits},
    {"a negative NaN with a payload", {from_bits(0xfff0000000000123), kInf}, kNaNBits},
};

class KnownSum : public ::testing::TestWithParam<Known> {};

TEST_P(KnownSum, RoundsToTheExactSum) {
  const Known& c = GetParam();
  std::vector<double> terms = c.terms;
  EXPECT_EQ(bits(sum_of(terms).rounded()), c.sum) << c.what;
  std::reverse(terms.begin(), terms.end());
  EXPECT_EQ(bits(sum_of(terms).rounded()), c.sum) << c.what << ", reversed";
  // Through the export, from the words.
  const Words w = words_of(sum_of(terms));
  double out = -1.5;
  ASSERT_EQ(orvanel_exact_round(w.data(), 1, &out), ORVANEL_OK);
  EXPECT_EQ(bits(out), c.sum) << c.what << ", from the words";
}

INSTANTIATE_TEST_SUITE_P(ExactSum, KnownSum, ::testing::ValuesIn(kKnown));

TEST(ExactSum, WordsAsDocumented) {
  // 1.0 is 2^1074 units: bit 18 of digit 33.
  Words one(ExactSum::words, 0);
  one[33] = 1 << 18;
  EXPECT_EQ(words_of(sum_of({1.0})), one);
  // -1.0 in two's complement over the digits: 2^32 - 2^18 in digit 33, every digit above
  // 2^32 - 1 and the last -1; 1 - 1 all zero.
  Words minus_one(ExactSum::words, 0);
  minus_one[33] = (std::int64_t{1} << 32) - (1 << 18);
  for (int i = 34; i < ExactSum::words - 4; ++i) minus_one[i] = 0xffffffff;
  minus_one[ExactSum::words - 4] = -1;
  EXPECT_EQ(words_of(sum_of({-1.0})), minus_one);
  EXPECT_EQ(words_of(sum_of({1.0, -1.0})), Words(ExactSum::words, 0));
  // The largest double's 53 bits are bits 2045..2097 of the units: digits 63 to 65.
  const Words max = words_of(sum_of({kMax}));
  EXPECT_EQ(max[63], std::int64_t{0xe0000000});
  EXPECT_EQ(max[64], std::int64_t{0xffffffff});
  EXPECT_EQ(max[65], std::int64_t{0x3ffff});
  EXPECT_EQ(max[66], 0);
  // The smallest subnormal: 1 in digit 0. The counts: +infinities, -infinities, NaNs.
  EXPECT_EQ(words_of(sum_of({5e-324}))[0], 1);
  const Words counts = words_of(sum_of({kInf, -kInf, kInf, -std::numeric_limits<double>::quiet_NaN(), 2.0}));
  EXPECT_EQ(counts[ExactSum::words - 3], 2);
  EXPECT_EQ(counts[ExactSum::words - 2], 1);
  EXPECT_EQ(counts[ExactSum::words - 1], 1);
}

// ------------------------------------------------------- an independent reference

// The exactly rounded sum by error-free transformations: the terms kept as a
// non-overlapping expansion (each addition split by two-sum into the rounded sum and its
// exact error), then rounded from the top, with the halfway case settled by the sign of
// the next lower part. Valid while no partial sum overflows.
double reference_sum(const std::vector<double>& terms) {
  std::vector<double> partials;
  for (double x : terms) {
    std::size_t kept = 0;
    for (double y : partials) {
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      const double high = x + y, low = y - (high - x);
      if (low != 0.0) partials[kept++] = low;
      x = high;
    }
    partials.resize(kept);
    partials.push_back(x);
  }
  std::size_t n = partials.size();
  if (n == 0) return 0.0;
  double high = partials[--n], low = 0.0;
  while (n > 0) {
    const double x = high, y = partials[--n];
    high = x + y;
    low = y - (high - x);
    if (low != 0.0) break;
  }
  if (n > 0 && ((low < 0.0 && partials[n - 1] < 0.0) || (low > 0.0 && partials[n - 1] > 0.0))) {
    const double y = low * 2.0, x = high + y;
    if (y == x - high) high = x;
  }
  return high == 0.0 ? 0.0 : high;  // an exact zero as the exact sum rounds it
}

// Terms of every size from subnormal to 2^1000 (so that the reference's partial sums stay
// finite), with exact cancellations, near-cancellations and repeated terms among them.
std::vector<double> random_terms(Random& random, int count) {
  std::vector<double> terms;
  while (static_cast<int>(terms.size()) < count) {
    const std::uint64_t fraction = random.next() >> 12, sign = random.next() << 63;
    const int band = random.below(4);
    const std::uint64_t biased = band == 0   ? random.below(3)                // subnormal and smallest binades
                                 : band == 1 ? 1023 + random.below(120) - 60  // around 1
                                             : 1 + random.below(2023);        // anywhere below 2^1000
    const double x = from_bits(sign | biased << 52 | fraction);
    terms.push_back(x);
    switch (random.below(6)) {
      case 0:
        terms.push_back(-x);
        break;
      case 1:
        terms.push_back(-std::nextafter(x, 0.0));
        break;
      case 2:
        terms.push_back(x);
        break;
      default:
        break;
    }
  }
  return terms;
}

TEST(ExactSum, EveryOrderAndGroupingGivesTheExactlyRoundedSum) {
  Random random(20270102);
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<double> terms = random_terms(random, 1 + random.below(trial < 200 ? 8 : 300));
    const ExactSum whole = sum_of(terms);
    const Words words = words_of(whole);
    const double rounded = whole.rounded();
    ASSERT_EQ(bits(rounded), bits(reference_sum(terms))) << "trial " << trial;

    // Shuffled, then cut into groups: each group's words added to the others' as int64
    // arrays (as a caller combines partial sums), and through add(words).
    for (std::size_t i = terms.size(); i > 1; --i) std::swap(terms[i - 1], terms[random.next() % i]);
    Words combined(ExactSum::words, 0);
    ExactSum merged;
    for (std::size_t first = 0; first < terms.size();) {
      const std::size_t last = std::min(terms.size(), first + 1 + random.below(40));
      const Words part = words_of(sum_of({terms.begin() + first, terms.begin() + last}));
      for (int i = 0; i < ExactSum::words; ++i) combined[i] += part[i];
      merged.add(part.data());
      first = last;
    }
    ASSERT_EQ(words_of(sum_of(terms)), words) << "trial " << trial;
    ASSERT_EQ(words_of(merged), words) << "trial " << trial;
    double out = -1.5;
    ASSERT_EQ(orvanel_exact_round(combined.data(), 1, &out), ORVANEL_OK);
    ASSERT_EQ(bits(out), bits(rounded)) << "trial " << trial;
  }
}

TEST(ExactSum, WordsFarFromPropagated) {
  // A caller's words may carry anything in a digit: 2^62 in digit 40 is 2^30 in digit 41,
  // and -2^63 in digit 10 borrows from above. Their value is what the digits say.
  Words w(ExactSum::words, 0);
  w[40] = std::int64_t{1} << 62;
  w[10] = std::numeric_limits<std::int64_t>::min();
  w[11] = std::int64_t{1} << 31;
  ExactSum sum;
  sum.add(w.data());
  const Words expect = [] {
    Words e(ExactSum::words, 0);
    e[41] = std::int64_t{1} << 30;
    return e;
  }();
  EXPECT_EQ(words_of(sum), expect);
  EXPECT_EQ(sum.rounded(), std::ldexp(1.0, 32 * 41 + 30 - 1074));
  // 2^31 partial sums of the largest double each, added word by word: no word
  // overflows, and the sum overflows only when rounded.
  const Words max = words_of(sum_of({kMax}));
  Words many(ExactSum::words);
  for (int i = 0; i < ExactSum::words; ++i) many[i] = max[i] * (std::int64_t{1} << 31);
  double out = 0.0;
  ASSERT_EQ(orvanel_exact_round(many.data(), 1, &out), ORVANEL_OK);
  EXPECT_EQ(bits(out), 0x7ff0000000000000);
  for (int i = 0; i < ExactSum::words; ++i) many[i] = -max[i] * (std::int64_t{1} << 31);
  many[0] += 5;  // -2^31 max + 5 units: -infinity all the same
  ASSERT_EQ(orvanel_exact_round(many.data(), 1, &out), ORVANEL_OK);
  EXPECT_EQ(bits(out), 0xfff0000000000000);
}

TEST(ExactSum, RoundsEachOfMany) {
  const std::vector<std::vector<double>> sums = {{1.0, 0x1p-60, -1.0}, {}, {-kMax, -kMax}, {0.1, 0.2}};
  Words words;
  for (const auto& terms : sums) {
    const Words w = words_of(sum_of(terms));
    words.insert(words.end(), w.begin(), w.end());
  }
  std::vector<double> out(sums.size() + 1, -1.5);
  ASSERT_EQ(orvanel_exact_round(words.data(), static_cast<std::int64_t>(sums.size()), out.data()), ORVANEL_OK);
  EXPECT_EQ(bits(out), bits(std::vector<double>{0x1p-60, 0.0, -kInf, 0.1 + 0.2, -1.5}));
}

TEST(ExactSum, Refusals) {
  alignas(8) static std::int64_t words[3 * ORVANEL_EXACT_WORDS + 1] = {};
  alignas(8) static double out[4] = {};
  const auto* misaligned_words = reinterpret_cast<const std::int64_t*>(reinterpret_cast<const char*>(words) + 4);
  auto* misaligned_out = reinterpret_cast<double*>(reinterpret_cast<char*>(out) + 4);
  const struct {
    const char* what;
    const std::int64_t* exact;
    std::int64_t count;
    double* out;
    std::int32_t code;
  } kCases[] = {
      {"null exact", nullptr, 1, out, ORVANEL_ERR_NULL},
      {"null out", words, 1, nullptr, ORVANEL_ERR_NULL},
      {"negative count", words, -1, out, ORVANEL_ERR_SIZE},
      {"words beyond the address space", words, std::int64_t{1} << 56, out, ORVANEL_ERR_SIZE},
      {"words past the end of the address space", reinterpret_cast<const std::int64_t*>(UINTPTR_MAX - 7), 1, out,
       ORVANEL_ERR_SIZE},
      {"out past the end of the address space", words, 2, reinterpret_cast<double*>(UINTPTR_MAX - 15),
       ORVANEL_ERR_SIZE},
      {"words not aligned", misaligned_words, 1, out, ORVANEL_ERR_ARGUMENT},
      {"out not aligned", words, 1, misaligned_out, ORVANEL_ERR_ARGUMENT},
      {"out over the words", words, 1, reinterpret_cast<double*>(words + ORVANEL_EXACT_WORDS - 1), ORVANEL_ERR_OVERLAP},
      {"out over the third sum's words", words, 3, reinterpret_cast<double*>(words + 2 * ORVANEL_EXACT_WORDS + 5),
       ORVANEL_ERR_OVERLAP},
  };
  for (const auto& c : kCases) {
    std::fill(std::begin(words), std::end(words), 7);
    std::fill(std::begin(out), std::end(out), -1.5);
    EXPECT_EQ(orvanel_exact_round(c.exact, c.count, c.out), c.code) << c.what;
    for (std::int64_t w : words) ASSERT_EQ(w, 7) << c.what;
    for (double x : out) ASSERT_EQ(x, -1.5) << c.what;
  }
  EXPECT_EQ(orvanel_exact_round(nullptr, 0, nullptr), ORVANEL_OK);
  // Just beside each other is not over each other.
  std::fill(std::begin(words), std::end(words), 0);
  EXPECT_EQ(orvanel_exact_round(words, 1, reinterpret_cast<double*>(words + ORVANEL_EXACT_WORDS)), ORVANEL_OK);
  EXPECT_EQ(words[ORVANEL_EXACT_WORDS], 0);
}

}  // namespace
}  // namespace orvanel::testing
