// The drivers' use of the process heap, observed through an interposed malloc/free:
// every block a call takes is returned, and a call whose n-th request fails returns
// with every host array as it was and nothing left allocated.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

#include "support.hpp"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void __libc_free(void*);

namespace {

// Bookkeeping of the calling thread, active only inside `observe`.
struct Ledger {
  bool active = false;
  int requests = 0;
  int fail_at = -1;  // index of the request to refuse
  int outstanding = 0;
  void* blocks[64] = {};
};
thread_local Ledger ledger;

}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (!ledger.active) return __libc_malloc(size);
  ledger.active = false;  // the ledger itself never allocates; guard against re-entry
  void* block = ledger.requests++ == ledger.fail_at ? nullptr : __libc_malloc(size);
  if (block != nullptr) {
    for (void*& slot : ledger.blocks)
      if (slot == nullptr) {
        slot = block;
        ++ledger.outstanding;
        break;
      }
  }
  ledger.active = true;
  return block;
}

extern "C" void free(void* block) {
  if (ledger.active && block != nullptr)
    for (void*& slot : ledger.blocks)
      if (slot == block) {
        slot = nullptr;
        --ledger.outstanding;
      }
  __libc_free(block);
}

namespace orvanel::testing {
namespace {

struct Observation {
  int requests;
  int outstanding;
};

Observation observe(const std::function<void()>& call, int fail_at = -1) {
  ledger = Ledger{};
  ledger.fail_at = fail_at;
  ledger.active = true;
  call();
  ledger.active = false;
  return {ledger.requests, ledger.outstanding};
}

// One driver call on fixed host arrays, remembering them as they were.
struct DriverCall {
  const char* driver;
  std::function<void(Model&, Outputs&)> call;
};

const DriverCall kCalls[] = {
    {"Forward", [](Model& m, Outputs& o) { Forward(m.E.data(), m.init.data(), m.A.data(), &m.T, &m.K, o.F.data()); }},
    {"Backward", [](Model& m, Outputs& o) { Backward(o.F.data(), m.A.data(), &m.T, &m.K, o.Tau.data(), o.G.data()); }},
    {"Forward_Annot",
     [](Model& m, Outputs& o) {
       Forward_Annot(m.E.data(), m.init.data(), m.A.data(), m.a.data(), &m.T, &m.K, &m.M, o.F.data());
     }},
    {"Backward_Annot",
     [](Model& m, Outputs& o) {
       Backward_Annot(o.F.data(), m.A.data(), m.a.data(), &m.T, &m.K, &m.M, o.Tau.data(), o.G.data());
     }},
    {"Forward_Annot_restart0",
     [](Model& m, Outputs& o) {
       Forward_Annot_restart0(m.E.data(), m.init.data(), m.A.data(), m.a.data(), m.r.data(), &m.T, &m.K, &m.M,
                              o.F.data());
     }},
    {"Backward_Annot_restart0",
     [](Model& m, Outputs& o) {
       Backward_Annot_restart0(m.init.data(), o.F.data(), m.A.data(), m.a.data(), m.r.data(), &m.T, &m.K, &m.M,
                               o.Tau.data(), o.G.data());
     }},
};

TEST(Heap, EveryBlockIsReturnedAndEveryFailureIsClean) {
  Random random(31);
  for (const DriverCall& c : kCalls) {
    SCOPED_TRACE(c.driver);
    // A homogeneous model is valid for the annotated drivers too when its arrays are
    // sized for M classes; build one for M = 2.
    const Model model = random_model(random, Variant::Restarting, 40, 5, 2);
    const Outputs fresh{std::vector<double>(200, 0.25), std::vector<double>(200, 0.5), std::vector<double>(200, 0.75)};
    Model m = model;
    Outputs o = fresh;
    const Observation ok = observe([&] { c.call(m, o); });
    EXPECT_GT(ok.requests, 0);
    EXPECT_EQ(ok.outstanding, 0);
    for (int n = 0; n < ok.requests; ++n) {
      SCOPED_TRACE(::testing::Message() << "request " << n << " of " << ok.requests << " refused");
      Model mm = model;
      Outputs oo = fresh;
      const Observation failed = observe([&] { c.call(mm, oo); }, n);
      EXPECT_EQ(failed.outstanding, 0);
      EXPECT_EQ(bits(oo.F), bits(fresh.F));
      EXPECT_EQ(bits(oo.G), bits(fresh.G));
      EXPECT_EQ(bits(oo.Tau), bits(fresh.Tau));
      EXPECT_EQ(bits(mm.E), bits(model.E));
      EXPECT_EQ(bits(mm.A), bits(model.A));
      EXPECT_EQ(bits(mm.init), bits(model.init));
    }
  }
}

}  // namespace
}  // namespace orvanel::testing
