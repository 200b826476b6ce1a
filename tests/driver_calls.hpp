// Each of the six drivers called on arguments that a test may spoil one by one, and the
// checks that a call left every host array as it was, or that two runs agree bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "support.hpp"

namespace orvanel::testing {

// Every host array a driver call may touch.
struct HostArrays {
  std::vector<double> E, init, A, F, G, Tau;
  std::vector<int> a, r;
};

// Every array of `x` has the bytes of the same array of `y`.
void expect_same_arrays(const HostArrays& x, const HostArrays& y);

// F, G and Tau of `x` have the bits of those of `y`.
void expect_same(const Outputs& x, const Outputs& y);

// Every argument a driver may take, over arrays of a random model with restarts that the
// call owns (outputs filled with 0.125, 0.25, 0.375), each pointer settable to null on
// its own.
struct DriverCall {
  explicit DriverCall(int steps = 6, int states = 3, int classes = 2, std::uint64_t seed = 41);
  DriverCall(const DriverCall&) = delete;
  DriverCall& operator=(const DriverCall&) = delete;
  void call(const Driver& d) { d.call({e, i, x, f, g, tau, c, flags, nTimes, nStates, nClasses}); }

  int T, K, M;
  HostArrays arrays;
  int *nTimes = &T, *nStates = &K, *nClasses = &M;
  double *e, *i, *x, *f, *g, *tau;
  int *c, *flags;
};

}  // namespace orvanel::testing
