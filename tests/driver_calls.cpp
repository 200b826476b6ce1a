/*
 * Compares host arrays and driver outputs by bit pattern, so that equal NaNs match and +0.0
 * differs from -0.0, and builds the argument set whose pointers a test may spoil.
 */
#include "driver_calls.hpp"

#include <gtest/gtest.h>

namespace orvanel::testing {

void expect_same_arrays(const HostArrays& x, const HostArrays& y) {
  EXPECT_EQ(bits(x.E), bits(y.E));
  EXPECT_EQ(bits(x.init), bits(y.init));
  EXPECT_EQ(bits(x.A), bits(y.A));
  EXPECT_EQ(bits(x.F), bits(y.F));
  EXPECT_EQ(bits(x.G), bits(y.G));
  EXPECT_EQ(bits(x.Tau), bits(y.Tau));
  EXPECT_EQ(x.a, y.a);
  EXPECT_EQ(x.r, y.r);
}

void expect_same(const Outputs& x, const Outputs& y) {
  EXPECT_EQ(bits(x.F), bits(y.F));
  EXPECT_EQ(bits(x.G), bits(y.G));
  EXPECT_EQ(bits(x.Tau), bits(y.Tau));
}

DriverCall::DriverCall(int steps, int states, int classes, std::uint64_t seed) : T(steps), K(states), M(classes) {
  Random random(seed);
  const Model m = random_model(random, Variant::Restarting, T, K, M);
  const std::size_t cells = static_cast<std::size_t>(T) * K;
  // Aggregate order is E, init, A, F, G, Tau, a, r; a swap among the double arrays would still
  // compile.
  arrays = {m.E,
            m.init,
            m.A,
            std::vector<double>(cells, 0.125),
            std::vector<double>(cells, 0.25),
            std::vector<double>(cells, 0.375),
            m.a,
            m.r};
  // Taken only once `arrays` holds its final buffers, since the assignment above may replace them.
  e = arrays.E.data(), i = arrays.init.data(), x = arrays.A.data();
  f = arrays.F.data(), g = arrays.G.data(), tau = arrays.Tau.data();
  c = arrays.a.data(), flags = arrays.r.data();
}

}  // namespace orvanel::testing
