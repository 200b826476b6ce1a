// The most likely path's kernels, one table per instruction set (viterbi_*.cpp): a
// group of up to `lanes` sequences, longest first, with the lanes carrying sequences as
// in the batch engine; or one sequence with the lanes carrying its states.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ext/batch.hpp"
#include "orvanel_ext.h"

namespace orvanel::ext {

// One choice (the state of step t-1 on the best path into state j at step t) per state
// and step: a byte while K <= 256.
inline std::size_t choice_bytes(int K) { return K <= 256 ? 1 : 4; }

// A group's choices: T rows of K states of `lanes` lanes; `choices` holds
// T*K*lanes*choice_bytes(K) bytes for the longest sequence of the group.
using ViterbiGroup = bool (*)(const Model& model, orvanel_sequence* const* group, orvanel_path* const* paths, int count,
                              int block, const Workspace& work, void* choices, const volatile int* cancel);

// One sequence, the states across the lanes: rows of `padded` lanes (K rounded up to the
// vector width), the transition blocks transposed so that a row holds w(i, .) of a class.
struct StateSpace {
  int padded;
  double* rows;    // M*K rows: w(i, j) under class m at rows[(m*K + i)*padded + j]
  double* e;       // block rows of likelihoods
  double* d[2];    // the scaled rows of two consecutive steps
  double* scales;  // s_t of the block's steps, then ones up to a whole vector
  double* shifts;  // the block's shifts of log-likelihoods, then zeros
  void* choices;   // T rows of K choices

  static std::size_t doubles(int K, int M, int padded, int block) {
    return static_cast<std::size_t>(M) * K * padded + static_cast<std::size_t>(block + 2) * padded +
           2 * static_cast<std::size_t>(block + padded);
  }
  static StateSpace carve(double* base, int K, int M, int padded, int block, void* choices) {
    StateSpace s;
    s.padded = padded;
    s.rows = base;
    s.d[0] = s.rows + static_cast<std::size_t>(M) * K * padded;
    s.d[1] = s.d[0] + padded;
    s.e = s.d[1] + padded;
    s.scales = s.e + static_cast<std::size_t>(block) * padded;
    s.shifts = s.scales + block + padded;
    s.choices = choices;
    return s;
  }
};

using ViterbiStates = bool (*)(const Model& model, const orvanel_sequence& s, orvanel_path& path, int block,
                               const StateSpace& space, const volatile int* cancel);

struct PathKernels {
  int width;
  ViterbiGroup group[3];  // groups of 1, 2 and 4 vectors
  ViterbiStates states;
};

// One table per kernel table of the first library (fast/kernels.hpp).
extern const PathKernels baseline_paths;
#if ORVANEL_X86_64
extern const PathKernels avx2_paths;
extern const PathKernels avx512_paths;
#elif ORVANEL_SVE
extern const PathKernels sve256_paths;
extern const PathKernels sve512_paths;
#endif

}  // namespace orvanel::ext
