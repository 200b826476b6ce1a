// The six drivers as the tests, the fuzzer and the benchmark see them: each with its
// name, variant and direction, how to call it on host arrays, and the composition of
// exported kernels that defines it (the driver frame's kernels, in its order).
#pragma once

#include "orvanel.h"

namespace orvanel::testing {

enum class Variant { Homogeneous, Annotated, Restarting };
constexpr Variant kVariants[] = {Variant::Homogeneous, Variant::Annotated, Variant::Restarting};
inline const char* name(Variant v) {
  return v == Variant::Homogeneous ? "homogeneous" : v == Variant::Annotated ? "annotated" : "restarting";
}

enum class Direction { Forward, Backward };

// Every argument a driver may take; those of another variant are ignored.
struct Arguments {
  double *E, *init, *A, *F, *G, *Tau;
  int *a, *r;
  int *nTimes, *nStates, *nClasses;
};

// The row-indexed working matrices of a kernel composition; `init` is the homogeneous
// initial vector, `Init` the K x M matrix of the annotated variants.
struct Working {
  Mat E, Init, A, F, G, Tau;
  double* init;
  int *a, *r;
  int T, K;
};

struct Driver {
  const char* name;
  Variant variant;
  Direction direction;
  void (*call)(const Arguments&);
  void (*kernels)(const Working&);

  bool annotated() const { return variant != Variant::Homogeneous; }
  bool forward() const { return direction == Direction::Forward; }
};

extern const Driver kDrivers[6];

const Driver& driver(Variant variant, Direction direction);

}  // namespace orvanel::testing
