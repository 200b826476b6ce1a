// The weights one sequence's steps use under a checked model, over the host's layouts,
// for every kernel of the library (model/chain.hpp is the first library's twin):
//
//   weights.initial()   the initial column of step 0, w0(k) = initial()[k]
//   weights.at(t)       the transition t -> t+1, from state i to state j
//
// Init is K x M and A is K x (K*M), both column-major: the class of the later step,
// a[t+1], selects the block of A and the column of Init; across a restart between t and
// t+1 that column weighs the earlier state i, whatever j is. The homogeneous chain is
// the annotated one of a single class.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ext/batch.hpp"
#include "orvanel_ext.h"

namespace orvanel::ext {

// Whether every step of every sequence weighs by the same block (no classes to tell
// apart, no restarts).
inline bool shares_weights(const Model& m) {
  return m.variant == ORVANEL_HOMOGENEOUS || (m.variant == ORVANEL_ANNOTATED && m.M == 1);
}

// One transition: w(i, j) = block[i + j*K], or, across a restart, column[i].
struct Transition {
  std::size_t klass;  // a[t+1] - 1, 0 for the homogeneous chain
  bool restart;
  const double* block;   // the class's K x K block of A
  const double* column;  // the class's column of Init
};

// Read by the kernels of every instruction set: its members are always inlined, so that
// no out-of-line copy compiled for one set can stand in for another's.
class SequenceWeights {
 public:
  [[gnu::always_inline]] SequenceWeights(const Model& m, const orvanel_sequence& s) : m_(m), s_(s) {}

  // The class of step 0 (0 for the homogeneous chain), whose column of Init weighs it.
  [[gnu::always_inline]] std::size_t initial_class() const {
    return m_.variant == ORVANEL_HOMOGENEOUS ? 0 : static_cast<std::size_t>(s_.classes[0] - 1);
  }
  [[gnu::always_inline]] const double* initial() const {
    return m_.init + initial_class() * static_cast<std::size_t>(m_.K);
  }

  [[gnu::always_inline]] Transition at(std::int64_t t) const {
    const std::size_t K = static_cast<std::size_t>(m_.K);
    const std::size_t klass = m_.variant == ORVANEL_HOMOGENEOUS ? 0 : static_cast<std::size_t>(s_.classes[t + 1] - 1);
    const bool restart = m_.variant == ORVANEL_RESTARTING && s_.restarts[t] != 0;
    return {klass, restart, m_.A + klass * K * K, m_.init + klass * K};
  }

 private:
  const Model& m_;
  const orvanel_sequence& s_;
};

// Every class's block transposed into rows of P >= K later states, zeros past K:
// w(i, j) under class c at rows[(c*K + i)*P + j]. A row holds the weights out of state i,
// which the kernels that run the later states along a vector read in order.
inline void transpose_blocks(const Model& m, std::size_t P, double* rows) {
  const std::size_t K = static_cast<std::size_t>(m.K);
  for (std::size_t c = 0; c < static_cast<std::size_t>(m.M); ++c)
    for (std::size_t i = 0; i < K; ++i)
      for (std::size_t j = 0; j < P; ++j) rows[(c * K + i) * P + j] = j < K ? m.A[i + (c * K + j) * K] : 0.0;
}

}  // namespace orvanel::ext
