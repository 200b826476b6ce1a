// A driver described as data, and the checks that every driver runs before it computes:
// the dimensions behind the host's pointers, every array it touches present, every
// class it reads inside 1..M. The forward and the backward `drive` (forward/drivers.hpp,
// backward/drivers.hpp) run these, then the fast path, or else the frame.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "exchange/frame.hpp"
#include "model/host_arrays.hpp"

namespace orvanel::driver {

using model::Shape;

// The size of a host array, from the call's shape.
enum class Extent {
  Steps,        // T x K
  Initial,      // K x M (the homogeneous initial vector: K x 1)
  Transition,   // K x K*M
  EveryStep,    // T classes
  Transitions,  // T-1 classes or flags
};

// An argument of a driver: its number (exchange::Frame) and its extent.
struct Argument {
  int number = exchange::kNone;
  Extent extent = Extent::Steps;
};

// Each argument's pointer, by argument number.
using Pointers = std::array<void*, exchange::kMaxArguments>;

// The array arguments of a driver, in the order of its signature; kNone ends the list.
using Arguments = std::array<Argument, exchange::kMaxArguments - 1>;

// One driver: its array arguments, the first step whose class it reads (none for the
// homogeneous chain), its frame, and how it makes its chain view over the working
// matrices: view(call, mats).
template <class View>
struct Driver {
  Arguments arrays;
  std::optional<int> first_class;
  exchange::Frame frame;
  View view;
};
template <class View>
Driver(Arguments, std::optional<int>, exchange::Frame, View) -> Driver<View>;

inline std::size_t cells(const Shape& s, Extent e) {
  switch (e) {
    case Extent::Steps: return s.step_cells();
    case Extent::Initial: return s.initial_cells();
    case Extent::Transition: return s.transition_cells();
    case Extent::EveryStep: return s.steps();
    case Extent::Transitions: return s.transitions();
  }
  return 0;
}

// The host matrices of a call, by argument number.
template <class View>
exchange::HostMatrices host_matrices(const Driver<View>& d, const Shape& s, const Pointers& data) {
  exchange::HostMatrices host{};
  for (const Argument& x : d.arrays) {
    if (x.number == exchange::kNone) continue;
    const int rows = x.extent == Extent::Steps ? s.T : s.K;
    switch (x.extent) {
      case Extent::Steps:
      case Extent::Initial:
      case Extent::Transition:
        host[x.number] = {static_cast<double*>(data[x.number]), rows,
                          x.extent == Extent::Initial ? s.M : x.extent == Extent::Transition ? s.K * s.M : s.K};
        break;
      case Extent::EveryStep:
      case Extent::Transitions: break;  // vectors: handed to the kernels as they are
    }
  }
  return host;
}

// The call's shape when the driver accepts it: the dimensions index safely, every array
// with elements to touch is present and every class it reads lies in 1..M.
template <class View>
std::optional<Shape> accepted(const Driver<View>& d, const int* nTimes, const int* nStates, const int* nClasses,
                              const int* a, const Pointers& data) {
  const auto shape = model::read_shape(nTimes, nStates, nClasses, d.first_class.has_value());
  if (!shape) return std::nullopt;
  for (const Argument& x : d.arrays)
    if (x.number != exchange::kNone && data[x.number] == nullptr && cells(*shape, x.extent) > 0) return std::nullopt;
  if (d.first_class && !model::classes_in_range(a, *d.first_class, shape->T, shape->M)) return std::nullopt;
  return shape;
}

}  // namespace orvanel::driver
