// The three forward drivers as data, and the `drive` that runs each of them: accept the
// call (driver/driver.hpp), take the fast path, or else the frame of working matrices
// around the forward recursion.
#pragma once

#include "driver/driver.hpp"
#include "fast/drivers.hpp"
#include "forward/filter.hpp"
#include "model/chain.hpp"

namespace orvanel::forward {

// A forward driver's arguments as the host passed them; those its variant lacks are null.
struct Call {
  Vect E = nullptr, init = nullptr, A = nullptr;
  int *a = nullptr, *r = nullptr;
  int *nTimes = nullptr, *nStates = nullptr, *nClasses = nullptr;
  Vect F = nullptr;

  driver::Pointers pointers() const { return {nullptr, E, init, A, a, r, F}; }
};

// The arguments by number (exchange::Frame), in the order of Call.
enum Argument { kE = 1, kInit, kA, kClasses, kFlags, kF };

using driver::Extent;
using exchange::Mats;

constexpr driver::Driver kForward{
    {{{kE, Extent::Steps}, {kInit, Extent::Initial}, {kA, Extent::Transition}, {kF, Extent::Steps}}},
    std::nullopt,
    {{kE, kF, kA}, {kE, kA, kF}, {kE, kF, kA}},
    [](const Call& c, const Mats& m) { return model::Homogeneous{c.init, m[kA]}; }};

constexpr driver::Driver kForwardAnnot{
    {{{kE, Extent::Steps},
      {kInit, Extent::Initial},
      {kA, Extent::Transition},
      {kClasses, Extent::EveryStep},
      {kF, Extent::Steps}}},
    0,
    {{kE, kInit, kF, kA}, {kE, kA, kF, kInit}, {kE, kF, kA, kInit}},
    [](const Call& c, const Mats& m) { return model::Annotated{m[kInit], m[kA], c.a}; }};

constexpr driver::Driver kForwardRestart{
    {{{kE, Extent::Steps},
      {kInit, Extent::Initial},
      {kA, Extent::Transition},
      {kClasses, Extent::EveryStep},
      {kFlags, Extent::Transitions},
      {kF, Extent::Steps}}},
    0,
    {{kE, kInit, kF, kA}, {kE, kA, kF, kInit}, {kE, kF, kA, kInit}},
    [](const Call& c, const Mats& m) { return model::Restarting{m[kInit], m[kA], c.a, c.r}; }};

template <class View>
void drive(const driver::Driver<View>& d, const Call& c) {
  const driver::Pointers pointers = c.pointers();
  const auto shape = driver::accepted(d, c.nTimes, c.nStates, c.nClasses, c.a, pointers);
  if (!shape) return;
  if (fast::try_forward({*shape, c.E, c.init, c.A, c.a, c.r, c.F}) != fast::Outcome::Shared) return;
  exchange::run_frame(d.frame, driver::host_matrices(d, *shape, pointers),
                      [&](const Mats& m) { filter(d.view(c, m), m[kE], m[kF], shape->K, shape->T); });
}

}  // namespace orvanel::forward
