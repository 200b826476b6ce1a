// Many threads calling every driver at once, each on its own matrices while sharing
// the read-only vectors and dimension integers, compute what serial calls compute.
#include <gtest/gtest.h>

#include <thread>

#include "orvanel.h"
#include "support.hpp"

namespace orvanel::testing {
namespace {

// The vectors every thread reads: classes, flags, the homogeneous initial vector, and
// the dimensions.
struct Shared {
  int T = 4000, K = 7, M = 3;
  Model model;
};

// All six drivers on private copies of the matrices.
std::vector<Outputs> decode_all(const Shared& shared, const std::vector<double>& E) {
  const std::size_t cells = static_cast<std::size_t>(shared.T) * shared.K;
  std::vector<Outputs> out(3, Outputs{std::vector<double>(cells), std::vector<double>(cells),
                                      std::vector<double>(cells)});
  std::vector<double> e = E, init = shared.model.init, A = shared.model.A;
  for (Variant v : kVariants) {
    Outputs& o = out[static_cast<int>(v)];
    // The homogeneous initial vector is the K leading entries of the shared matrix.
    double* initial = v == Variant::Homogeneous ? const_cast<double*>(shared.model.init.data()) : init.data();
    const Arguments arguments{e.data(), initial, A.data(), o.F.data(), o.G.data(), o.Tau.data(),
                              const_cast<int*>(shared.model.a.data()), const_cast<int*>(shared.model.r.data()),
                              const_cast<int*>(&shared.T), const_cast<int*>(&shared.K), const_cast<int*>(&shared.M)};
    driver(v, Direction::Forward).call(arguments);
    driver(v, Direction::Backward).call(arguments);
  }
  return out;
}

TEST(Threads, ConcurrentCallsMatchSerialCalls) {
  Random random(51);
  Shared shared;
  shared.model = random_model(random, Variant::Restarting, shared.T, shared.K, shared.M);
  constexpr int kThreads = 8;
  std::vector<std::vector<double>> emissions(kThreads);
  std::vector<std::vector<Outputs>> serial(kThreads), concurrent(kThreads);
  for (int n = 0; n < kThreads; ++n) {
    emissions[n] = random_model(random, Variant::Homogeneous, shared.T, shared.K, 1).E;
    serial[n] = decode_all(shared, emissions[n]);
  }
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n)
    threads.emplace_back([&, n] {
      for (int round = 0; round < 4; ++round) concurrent[n] = decode_all(shared, emissions[n]);
    });
  for (auto& thread : threads) thread.join();
  for (int n = 0; n < kThreads; ++n)
    for (int v = 0; v < 3; ++v) {
      EXPECT_EQ(bits(concurrent[n][v].F), bits(serial[n][v].F));
      EXPECT_EQ(bits(concurrent[n][v].G), bits(serial[n][v].G));
      EXPECT_EQ(bits(concurrent[n][v].Tau), bits(serial[n][v].Tau));
    }
}

}  // namespace
}  // namespace orvanel::testing
