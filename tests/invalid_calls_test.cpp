// Calls that the drivers refuse: each returns at once and every host array, inputs and
// outputs, keeps the bytes it had.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "orvanel.h"
#include "support.hpp"

namespace orvanel::testing {
namespace {

enum Driver { kForward, kBackward, kForwardAnnot, kBackwardAnnot, kForwardRestart, kBackwardRestart };
constexpr const char* kDriverNames[] = {"Forward", "Backward", "Forward_Annot", "Backward_Annot",
                                        "Forward_Annot_restart0", "Backward_Annot_restart0"};
constexpr bool annotated(Driver d) { return d >= kForwardAnnot; }
constexpr bool forward(Driver d) { return d % 2 == 0; }

// Every argument a driver may take, each pointer settable to null on its own.
struct Arguments {
  int T = 6, K = 3, M = 2;
  std::vector<double> E, init, A, F, G, Tau;
  std::vector<int> a, r;
  int *nTimes = &T, *nStates = &K, *nClasses = &M;
  double *e, *i, *x, *f, *g, *tau;
  int *c, *flags;

  Arguments() {
    Random random(41);
    const Model m = random_model(random, Variant::Restarting, 6, 3, 2);
    E = m.E, init = m.init, A = m.A, a = m.a, r = m.r;
    F.assign(18, 0.125), G.assign(18, 0.25), Tau.assign(18, 0.375);
    e = E.data(), i = init.data(), x = A.data(), f = F.data(), g = G.data(), tau = Tau.data();
    c = a.data(), flags = r.data();
  }

  void call(Driver d) {
    switch (d) {
      case kForward: return Forward(e, i, x, nTimes, nStates, f);
      case kBackward: return Backward(f, x, nTimes, nStates, tau, g);
      case kForwardAnnot: return Forward_Annot(e, i, x, c, nTimes, nStates, nClasses, f);
      case kBackwardAnnot: return Backward_Annot(f, x, c, nTimes, nStates, nClasses, tau, g);
      case kForwardRestart: return Forward_Annot_restart0(e, i, x, c, flags, nTimes, nStates, nClasses, f);
      case kBackwardRestart: return Backward_Annot_restart0(i, f, x, c, flags, nTimes, nStates, nClasses, tau, g);
    }
  }
};

struct Refusal {
  const char* rule;
  std::function<bool(Driver)> applies;
  std::function<void(Arguments&)> spoil;
};

const auto every = [](Driver) { return true; };

const Refusal kRefusals[] = {
    {"null nTimes", every, [](Arguments& x) { x.nTimes = nullptr; }},
    {"null nStates", every, [](Arguments& x) { x.nStates = nullptr; }},
    {"null nClasses", annotated, [](Arguments& x) { x.nClasses = nullptr; }},
    {"T = 0", every, [](Arguments& x) { x.T = 0; }},
    {"T < 0", every, [](Arguments& x) { x.T = -4; }},
    {"K < 0", every, [](Arguments& x) { x.K = -1; }},
    {"M = 0", annotated, [](Arguments& x) { x.M = 0; }},
    {"M < 0", annotated, [](Arguments& x) { x.M = -2; }},
    {"K*M beyond 32 bits", annotated, [](Arguments& x) { x.K = 1 << 16, x.M = 1 << 15; }},
    {"K*K doubles beyond the address space", every, [](Arguments& x) { x.K = INT_MAX, x.M = 1; }},
    {"T*K doubles beyond the address space", every,
     [](Arguments& x) { x.T = INT_MAX, x.K = (1 << 30) + 1, x.M = 1; }},
    {"a transition matrix the heap refuses", annotated, [](Arguments& x) { x.K = 1 << 20, x.M = 1 << 10; }},
    {"null emission", forward, [](Arguments& x) { x.e = nullptr; }},
    {"null initial", [](Driver d) { return d != kBackward && d != kBackwardAnnot; },
     [](Arguments& x) { x.i = nullptr; }},
    {"null transition", every, [](Arguments& x) { x.x = nullptr; }},
    {"null F", every, [](Arguments& x) { x.f = nullptr; }},
    {"null G", [](Driver d) { return !forward(d); }, [](Arguments& x) { x.g = nullptr; }},
    {"null Tau", [](Driver d) { return !forward(d); }, [](Arguments& x) { x.tau = nullptr; }},
    {"null annotation", annotated, [](Arguments& x) { x.c = nullptr; }},
    {"null restart", [](Driver d) { return d >= kForwardRestart; }, [](Arguments& x) { x.flags = nullptr; }},
    {"class 0 at step 0", [](Driver d) { return annotated(d) && forward(d); }, [](Arguments& x) { x.a[0] = 0; }},
    {"class M+1 at step 0", [](Driver d) { return annotated(d) && forward(d); }, [](Arguments& x) { x.a[0] = 3; }},
    {"class 0 at the last step", annotated, [](Arguments& x) { x.a[5] = 0; }},
    {"class M+1 at step 1", annotated, [](Arguments& x) { x.a[1] = 3; }},
    {"negative class", annotated, [](Arguments& x) { x.a[3] = INT_MIN; }},
};

TEST(InvalidCalls, AreRefusedWithEveryArrayUntouched) {
  for (int d = kForward; d <= kBackwardRestart; ++d) {
    const Driver driver = static_cast<Driver>(d);
    for (const Refusal& refusal : kRefusals) {
      if (!refusal.applies(driver)) continue;
      SCOPED_TRACE(::testing::Message() << kDriverNames[d] << ": " << refusal.rule);
      Arguments x;
      refusal.spoil(x);
      const Arguments before = x;
      x.call(driver);
      EXPECT_EQ(bits(x.E), bits(before.E));
      EXPECT_EQ(bits(x.init), bits(before.init));
      EXPECT_EQ(bits(x.A), bits(before.A));
      EXPECT_EQ(bits(x.F), bits(before.F));
      EXPECT_EQ(bits(x.G), bits(before.G));
      EXPECT_EQ(bits(x.Tau), bits(before.Tau));
      EXPECT_EQ(x.a, before.a);
      EXPECT_EQ(x.r, before.r);
    }
  }
}

// The same arguments, unspoilt, are accepted by every driver: the refusals above are
// the rules' doing.
TEST(InvalidCalls, TheUnspoiltCallIsAccepted) {
  for (int d = kForward; d <= kBackwardRestart; ++d) {
    Arguments x;
    const Arguments before = x;
    x.call(static_cast<Driver>(d));
    EXPECT_NE(bits(forward(static_cast<Driver>(d)) ? x.F : x.Tau),
              bits(forward(static_cast<Driver>(d)) ? before.F : before.Tau))
        << kDriverNames[d];
  }
}

// Arrays that the driver would not read may be null: a single step reads no restart
// flag and, backward, no class; without states no double array has an element.
TEST(InvalidCalls, ArraysWithoutReadElementsMayBeNull) {
  Arguments x;
  x.T = 1;
  x.flags = nullptr;
  x.call(kForwardRestart);
  EXPECT_NE(bits(x.F), bits(Arguments().F));
  x.c = nullptr;
  x.call(kBackwardRestart);
  EXPECT_EQ(bits(x.Tau[0]), bits(x.F[0]));
  for (int d = kForward; d <= kBackwardRestart; ++d) {
    Arguments none;
    none.K = 0;
    none.e = none.i = none.x = none.f = none.g = none.tau = nullptr;
    none.call(static_cast<Driver>(d));
  }
}

}  // namespace
}  // namespace orvanel::testing
