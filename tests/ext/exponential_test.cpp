// The library's exponential: the bits of the correctly rounded exponential at special
// values and at the edges of overflow, of the subnormals and of underflow; correctly
// rounded on a large sample but for values within a thousandth of an ulp of a halfway
// point (against an extended-precision exp); every lane of every vector width the bits
// of the one-lane exponential; and the rows of log-likelihoods exponentiated a vector of
// lanes at a time with the bits of one row at a time.
#include "ext/exponential.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "elementary.hpp"
#include "ext/log_rows.hpp"
#include "fast/vector.hpp"
#include "support.hpp"

namespace orvanel::testing {
namespace {

using ext::exponential;

constexpr auto kExp = [](auto x) { return exponential(x); };

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Exponential, SpecialValuesAndEdges) {
  constexpr std::uint64_t kOne = 0x3ff0000000000000, kNaN = 0x7ff8000000000000;
  // The exponentials rounded from 70 decimal digits.
  const struct {
    double x;
    std::uint64_t exp;
  } kCases[] = {
      {0.0, kOne},
      {-0.0, kOne},
      {5e-324, kOne},
      {-5e-324, kOne},
      {0x1p-53, 0x3ff0000000000001},  // 1 + 2^-53 + 2^-107: just past the halfway point
      {-0x1p-53, 0x3fefffffffffffff},
      {0x1p-54, kOne},
      {-0x1p-54, kOne},  // 1 - 2^-54 + 2^-109: just past the halfway point, up to 1
      {1e-10, 0x3ff000000006df38},
      {-0.0078125, 0x3fefc03fd56aa225},
      {1.0, 0x4005bf0a8b145769},
      {-1.0, 0x3fd78b56362cef38},
      {-2.0, 0x3fc152aaa3bf81cc},  // e^-2 to e^-6: the Python and R packages' tests use them
      {-3.0, 0x3fa97db0ccceb0af},
      {-4.0, 0x3f92c155b8213cf4},
      {-5.0, 0x3f7b993fe00d5376},
      {-6.0, 0x3f644e51f113d4d6},
      {0.5, 0x3ffa61298e1e069c},
      {0x1.62e42fefa39efp-1, 0x4000000000000000},  // ln 2
      {20.0, 0x41bceb088b68e804},
      {100.0, 0x48f3494a9b171bf5},
      {-100.0, 0x36ea8c1f14e2af5d},
      {700.0, 0x7f0d945df4f8ec8e},
      {-700.0, 0x00d14f2b0fb9307f},
      {0x1.62e42fefa39efp+9, 0x7fefffffffffff2a},  // the largest x with a finite exp
      {0x1.62e42fefa39f0p+9, 0x7ff0000000000000},
      {-0x1.6232bdd7abcd2p+9, 0x001000000000007c},  // the least x with a normal exp
      {-0x1.6232bdd7abcd3p+9, 0x000ffffffffffe7c},
      {-709.5, 0x00054e90c99fb878},
      {-720.0, 0x0000000993b4dc95},
      {-740.0, 0x0000000000000055},
      {-0x1.74910d52d3051p+9, 0x0000000000000001},  // the least x with a non-zero exp
      {-0x1.74910d52d3052p+9, 0x0000000000000000},
      {1000.0, 0x7ff0000000000000},
      {-1000.0, 0x0000000000000000},
      {kInf, 0x7ff0000000000000},
      {-kInf, 0x0000000000000000},
      {std::numeric_limits<double>::quiet_NaN(), kNaN},
      {-std::numeric_limits<double>::quiet_NaN(), kNaN},
      {from_bits(0x7ff0000000000123), kNaN},  // a signalling NaN
  };
  for (const auto& c : kCases) EXPECT_EQ(bits(exponential(c.x)), c.exp) << std::hexfloat << c.x;
}

TEST(Exponential, TableHoldsTwoToTheJOver128) {
  if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "no extended-precision long double";
  for (int j = 0; j < 128; ++j) {
    const long double exact = std::exp2(static_cast<long double>(j) / 128);
    const auto& entry = ext::kTwoToTheJ128[j];
    EXPECT_EQ(entry.hi, static_cast<double>(exact)) << j;
    EXPECT_LE(std::fabs((static_cast<long double>(entry.hi) + entry.lo - exact) / exact), 0x1p-62L) << j;
  }
}

// Every binade of |x| below the overflow (uniform bit patterns), uniform over the whole
// finite range, the subnormal results, both sides of 0 and tiny arguments.
std::vector<double> sample() {
  std::mt19937_64 random(20270102);
  std::vector<double> xs;
  draw(xs, 1 << 18, [&] {
    const double x = from_bits(random() % 0x4086232bdd7abcd2);  // up to 708.39
    return random() % 2 ? x : -x;
  });
  std::uniform_real_distribution<double> finite(-745.2, 709.78), subnormal(-745.2, -708.4), around_zero(-2.0, 2.0),
      tiny(-0x1p-20, 0x1p-20);
  draw(xs, 1 << 20, [&] { return finite(random); });
  draw(xs, 1 << 17, [&] { return subnormal(random); });
  draw(xs, 1 << 19, [&] { return around_zero(random); });
  draw(xs, 1 << 17, [&] { return tiny(random); });
  return xs;
}

TEST(Exponential, CorrectlyRoundedButNearHalfwayPoints) {
  if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "no extended-precision long double";
  const WorstError worst = worst_error(
      sample(), kExp, [](double x) { return std::exp(static_cast<long double>(x)); },
      [](double x) { return std::exp(x); });
  // The reference is good to about 2^-11 ulp.
  EXPECT_LT(worst.ulps, 0.5 + 0x1p-10) << std::hexfloat << worst.at;
}

// The special values strewn through the sample, so that lanes of every path meet
// (overflow, subnormal, underflow, NaN beside ordinary ones).
std::vector<double> sample_with_special_values() {
  std::vector<double> xs = sample();
  const double kSpecial[] = {0.0,    -0.0,   709.78, 709.8, 710.0, -708.4,
                             -745.1, -745.2, -746.0, kInf,  -kInf, std::numeric_limits<double>::quiet_NaN(),
                             1e300,  -1e300};
  for (std::size_t i = 0; i < xs.size(); i += 7) xs[i] = kSpecial[i % std::size(kSpecial)];
  return xs;
}

TEST(Exponential, EveryLaneAsOneLane) {
  expect_every_width_as_one_lane(sample_with_special_values(), kExp);
}

// Rows of K log-likelihoods for W lanes (lane l's entry k at k*W + l): some with
// -infinity entries, one all -infinity, one with a NaN, far below the smallest double's
// log. Exponentiated a vector at a time, and lane by lane as one row each, strided and
// contiguous: the same entries and shifts.
template <int W>
void expect_rows_as_one_row(int K) {
  using V = typename fast::VectorOf<W>::type;
  Random random(static_cast<std::uint64_t>(K * 16 + W));
  std::vector<double> rows(static_cast<std::size_t>(K) * W);
  for (int trial = 0; trial < 200; ++trial) {
    const double offset = -std::ldexp(1.0, random.below(1000));
    for (double& x : rows) x = random.below(8) == 0 ? -kInf : offset - 50 * random.uniform();
    if (trial % 5 == 1) rows[random.below(K * W)] = std::numeric_limits<double>::quiet_NaN();
    if (trial % 5 == 2) rows[random.below(K * W)] = kInf;
    if (trial % 5 == 3)
      for (int k = 0; k < K; ++k) rows[k * W] = -kInf;
    std::vector<double> lanes = rows, strided = rows;
    const V shifts = ext::exponentiate_rows<V>(lanes.data(), K, W);
    for (int l = 0; l < W; ++l) {
      std::vector<double> contiguous(K);
      for (int k = 0; k < K; ++k) contiguous[k] = rows[k * W + l];
      const double shift = ext::exponentiate_row(strided.data() + l, K, W);
      ASSERT_EQ(bits(shift), bits(shifts[l])) << "K=" << K << " lane " << l;
      ASSERT_EQ(bits(ext::exponentiate_row(contiguous.data(), K, 1)), bits(shift));
      for (int k = 0; k < K; ++k) {
        ASSERT_EQ(bits(lanes[k * W + l]), bits(strided[k * W + l])) << "K=" << K << " lane " << l << " k=" << k;
        ASSERT_EQ(bits(contiguous[k]), bits(strided[k * W + l]));
        // Each entry the exponential of its difference from the shift.
        ASSERT_EQ(bits(contiguous[k]), bits(exponential(rows[k * W + l] - shift)));
      }
    }
  }
}

TEST(Exponential, RowsOfLanesAsOneRowEach) {
  for (int K : {1, 2, 3, 8, 15}) {
    expect_rows_as_one_row<2>(K);
    expect_rows_as_one_row<4>(K);
    expect_rows_as_one_row<8>(K);
  }
}

}  // namespace
}  // namespace orvanel::testing
