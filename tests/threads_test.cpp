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
  int* T = const_cast<int*>(&shared.T);
  int* K = const_cast<int*>(&shared.K);
  int* M = const_cast<int*>(&shared.M);
  int* a = const_cast<int*>(shared.model.a.data());
  int* r = const_cast<int*>(shared.model.r.data());
  double* homogeneous_initial = const_cast<double*>(shared.model.init.data());  // K leading entries
  const std::size_t cells = static_cast<std::size_t>(shared.T) * shared.K;
  std::vector<Outputs> out(3, Outputs{std::vector<double>(cells), std::vector<double>(cells),
                                      std::vector<double>(cells)});
  std::vector<double> e = E, init = shared.model.init, A = shared.model.A;
  Forward(e.data(), homogeneous_initial, A.data(), T, K, out[0].F.data());
  Backward(out[0].F.data(), A.data(), T, K, out[0].Tau.data(), out[0].G.data());
  Forward_Annot(e.data(), init.data(), A.data(), a, T, K, M, out[1].F.data());
  Backward_Annot(out[1].F.data(), A.data(), a, T, K, M, out[1].Tau.data(), out[1].G.data());
  Forward_Annot_restart0(e.data(), init.data(), A.data(), a, r, T, K, M, out[2].F.data());
  Backward_Annot_restart0(init.data(), out[2].F.data(), A.data(), a, r, T, K, M, out[2].Tau.data(), out[2].G.data());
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
