/*
 * Checks that VectToMat and MatToVect copy between a flat column-by-column array and a matrix
 * addressed by row without changing a value. The tests fix the layout first, then the bits over a
 * round trip, then that a shape with a zero or negative dimension touches neither side.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "orvanel.h"
#include "support.hpp"

namespace orvanel::testing {
namespace {

TEST(Exchange, ThreeByTwoBecomesRows) {
  std::vector<double> host = {1, 2, 3, 4, 5, 6};
  Rows rows(3, 2, -1.0);
  // The column count comes before the row count: cell (row, col) is host[col * 3 + row], so
  // rows[0][1] is host[3] = 4.
  VectToMat(host.data(), rows.mat(), 2, 3);
  EXPECT_EQ(rows[0][0], 1);
  EXPECT_EQ(rows[0][1], 4);
  EXPECT_EQ(rows[1][0], 2);
  EXPECT_EQ(rows[1][1], 5);
  EXPECT_EQ(rows[2][0], 3);
  EXPECT_EQ(rows[2][1], 6);
}

TEST(Exchange, RoundTripKeepsEveryBit) {
  const std::uint64_t payload_nan = 0x7ff4000000000123ULL;  // signalling, with a payload
  const std::uint64_t negative_nan = 0xfff8000000000abcULL;
  double snan, nnan;
  std::memcpy(&snan, &payload_nan, 8);
  std::memcpy(&nnan, &negative_nan, 8);
  const std::vector<double> host = {-0.0, std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(), snan, nnan,
                                    std::numeric_limits<double>::denorm_min()};
  Rows rows(2, 3);
  // No host value equals 7.0, so a cell that MatToVect skips shows up.
  std::vector<double> back(host.size(), 7.0);
  VectToMat(const_cast<double*>(host.data()), rows.mat(), 3, 2);
  MatToVect(rows.mat(), back.data(), 3, 2);
  // Bits are compared because == takes -0.0 for 0.0 and finds no NaN equal to itself.
  EXPECT_EQ(bits(back), bits(host));
}

TEST(Exchange, EmptyShapesTouchNoMemory) {
  for (auto [nCol, nRow] : {std::pair{0, 3}, {3, 0}, {-1, 3}, {3, -5}, {0, 0}}) {
    SCOPED_TRACE(::testing::Message() << "nCol " << nCol << ", nRow " << nRow);
    std::vector<double> host(9, 2.5);
    Rows rows(3, 3, -1.0);
    VectToMat(host.data(), rows.mat(), nCol, nRow);
    MatToVect(rows.mat(), host.data(), nCol, nRow);
    EXPECT_EQ(bits(host), bits(std::vector<double>(9, 2.5)));
    EXPECT_EQ(bits(rows.to_host()), bits(std::vector<double>(9, -1.0)));
    // Null arrays as well: any access would fault.
    VectToMat(nullptr, nullptr, nCol, nRow);
    MatToVect(nullptr, nullptr, nCol, nRow);
  }
}

}  // namespace
}  // namespace orvanel::testing
