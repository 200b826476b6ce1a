// The three model variants as views of their weights. The forward and backward
// recursions are written once against this interface:
//
//   chain.initial()       weight of each state at step 0, w0(k)
//   chain.at(t, width)    the transition t -> t+1, w(i, j) from state i to state j
//
// `width` is the block width of the annotated layouts (the kernels' `end`, K on every
// driver path). Constructing a view reads nothing; `initial()` and `at()` read the
// annotation and restart entries of the step they resolve, so kernels call them only
// once they know that their summation range is not empty.
#pragma once

#include "orvanel.h"

namespace orvanel::model {

// ---------------------------------------------------------------- homogeneous

struct InitialVector {
  const double* init;
  double operator()(int k) const { return init[k]; }
};

struct Matrix {
  Mat A;
  double operator()(int i, int j) const { return A[i][j]; }
};

struct Homogeneous {
  const double* init;  // K weights; unused by the backward pass
  Mat A;               // K x K

  InitialVector initial() const { return {init}; }
  Matrix at(int /*t*/, int /*width*/) const { return {A}; }
};

// ------------------------------------------------------------------ annotated

// Column `column` of the K x M initial-distribution matrix.
struct InitialColumn {
  Mat init;
  int column;
  double operator()(int k) const { return init[k][column]; }
};

// The block of one class inside the K x (K*M) transition matrix.
struct Block {
  Mat A;
  int offset;
  double operator()(int i, int j) const { return A[i][offset + j]; }
};

// The class of the later step selects the block; the offset is 32-bit signed, as the
// drivers guarantee that K*M fits.
inline int block_offset(int klass, int width) { return (klass - 1) * width; }

struct Annotated {
  Mat init;      // K x M; unused by the backward pass
  Mat A;         // K x (K*M)
  const int* a;  // classes 1..M, one per step

  InitialColumn initial() const { return {init, a[0] - 1}; }
  Block at(int t, int width) const { return {A, block_offset(a[t + 1], width)}; }
};

// ------------------------------------------------------ annotated with restarts

// A transition either through a block, or, across a restart, from the initial column of
// the later step's class: Init[i][m-1] weights the earlier state i, whatever j is.
struct BlockOrRestart {
  Mat A;
  int offset;
  Mat init;
  int column;
  bool restart;
  double operator()(int i, int j) const { return restart ? init[i][column] : A[i][offset + j]; }
};

struct Restarting {
  Mat init;      // K x M
  Mat A;         // K x (K*M)
  const int* a;  // classes 1..M
  const int* r;  // r[t] != 0: restart between steps t and t+1

  InitialColumn initial() const { return {init, a[0] - 1}; }
  BlockOrRestart at(int t, int width) const {
    const int klass = a[t + 1];
    return {A, block_offset(klass, width), init, klass - 1, r[t] != 0};
  }
};

}  // namespace orvanel::model
