// The three backward drivers as data, and the `drive` that runs each of them: accept
// the call (driver/driver.hpp), take the fast path, or else the frame of working
// matrices around the backward recursion.
#pragma once

#include "backward/smoother.hpp"
#include "driver/driver.hpp"
#include "fast/drivers.hpp"
#include "model/chain.hpp"

namespace orvanel::backward {

// A backward driver's arguments as the host passed them; those its variant lacks are null.
struct Call {
  Vect init = nullptr, F = nullptr, A = nullptr;
  int *a = nullptr, *r = nullptr;
  int *nTimes = nullptr, *nStates = nullptr, *nClasses = nullptr;
  Vect Tau = nullptr, G = nullptr;

  driver::Pointers pointers() const { return {nullptr, init, F, A, a, r, Tau, G}; }
};

// The arguments by number (exchange::Frame), in the order of Call.
enum Argument { kInit = 1, kF, kA, kClasses, kFlags, kTau, kG };

using driver::Extent;
using exchange::Mats;

// The backward drivers never read a[0]: the class of each transition is its later step's.
constexpr driver::Driver kBackward{
    {{{kF, Extent::Steps}, {kA, Extent::Transition}, {kTau, Extent::Steps}, {kG, Extent::Steps}}},
    std::nullopt,
    {{kF, kA, kTau, kG}, {kA, kF, kTau, kG}, {kF, kA, kTau, kG}},
    [](const Call&, const Mats& m) { return model::Homogeneous{nullptr, m[kA]}; }};

constexpr driver::Driver kBackwardAnnot{
    {{{kF, Extent::Steps},
      {kA, Extent::Transition},
      {kClasses, Extent::Transitions},
      {kTau, Extent::Steps},
      {kG, Extent::Steps}}},
    1,
    {{kF, kA, kTau, kG}, {kA, kF, kTau, kG}, {kF, kA, kTau, kG}},
    [](const Call& c, const Mats& m) { return model::Annotated{nullptr, m[kA], c.a}; }};

constexpr driver::Driver kBackwardRestart{
    {{{kInit, Extent::Initial},
      {kF, Extent::Steps},
      {kA, Extent::Transition},
      {kClasses, Extent::Transitions},
      {kFlags, Extent::Transitions},
      {kTau, Extent::Steps},
      {kG, Extent::Steps}}},
    1,
    {{kInit, kF, kA, kTau, kG}, {kA, kF, kTau, kG, kInit}, {kF, kA, kTau, kG, kInit}},
    [](const Call& c, const Mats& m) { return model::Restarting{m[kInit], m[kA], c.a, c.r}; }};

template <class View>
void drive(const driver::Driver<View>& d, const Call& c) {
  const driver::Pointers pointers = c.pointers();
  const auto shape = driver::accepted(d, c.nTimes, c.nStates, c.nClasses, c.a, pointers);
  if (!shape) return;
  if (fast::try_backward({*shape, c.init, c.F, c.A, c.a, c.r, c.Tau, c.G}) != fast::Outcome::Shared) return;
  exchange::run_frame(d.frame, driver::host_matrices(d, *shape, pointers), [&](const Mats& m) {
    smooth_all(d.view(c, m), m[kF], shape->K, shape->T, m[kG], m[kTau]);
  });
}

}  // namespace orvanel::backward
