// Conversion between the host's column-major arrays and row-indexed working matrices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvanel.h"

namespace orvanel::exchange {

// Element (i, j) of a column-major host array with nRow rows. The index is taken in
// 64-bit arithmetic so that matrices beyond 2^31 elements stay addressable.
inline std::size_t host_index(int i, int j, int nRow) {
  return static_cast<std::size_t>(j) * static_cast<std::size_t>(nRow) + static_cast<std::size_t>(i);
}

// Copies one double as its 64-bit pattern, so that NaN payloads survive unchanged.
inline void copy_bits(double* to, const double* from) { std::memcpy(to, from, sizeof(double)); }

inline void vect_to_mat(const double* vect, Mat mat, int nCol, int nRow) {
  if (nRow <= 0 || nCol <= 0) return;
  for (int i = 0; i < nRow; ++i)
    for (int j = 0; j < nCol; ++j) copy_bits(&mat[i][j], &vect[host_index(i, j, nRow)]);
}

inline void mat_to_vect(Mat mat, double* vect, int nCol, int nRow) {
  if (nRow <= 0 || nCol <= 0) return;
  for (int i = 0; i < nRow; ++i)
    for (int j = 0; j < nCol; ++j) copy_bits(&vect[host_index(i, j, nRow)], &mat[i][j]);
}

}  // namespace orvanel::exchange
