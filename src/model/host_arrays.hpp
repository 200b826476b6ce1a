// What the drivers accept from a host: dimensions that index safely, arrays present
// wherever they have elements, classes inside 1..M. A call that fails any of these is
// refused before anything is allocated or written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvanel::model {

struct Shape {
  int T;  // steps
  int K;  // states
  int M;  // classes (1 for the homogeneous variant)

  std::size_t step_cells() const { return static_cast<std::size_t>(T) * static_cast<std::size_t>(K); }
  std::size_t initial_cells() const { return static_cast<std::size_t>(K) * static_cast<std::size_t>(M); }
  std::size_t transition_cells() const { return initial_cells() * static_cast<std::size_t>(K); }
  std::size_t steps() const { return static_cast<std::size_t>(T); }
  std::size_t transitions() const { return static_cast<std::size_t>(T) - 1; }
};

namespace detail {

// rows x cols doubles plus rows row pointers fit the address space.
inline bool addressable(std::size_t rows, std::size_t cols) {
  std::size_t cells = 0;
  std::size_t bytes = 0;
  std::size_t pointer_bytes = 0;
  return !__builtin_mul_overflow(rows, cols, &cells) && !__builtin_mul_overflow(cells, sizeof(double), &bytes) &&
         !__builtin_mul_overflow(rows, sizeof(double*), &pointer_bytes);
}

}  // namespace detail

// The dimensions behind the host's pointers; `nClasses` is null for the homogeneous
// variant. Empty when the call must be refused.
inline std::optional<Shape> read_shape(const int* nTimes, const int* nStates, const int* nClasses, bool annotated) {
  if (nTimes == nullptr || nStates == nullptr || (annotated && nClasses == nullptr)) return std::nullopt;
  const Shape shape{*nTimes, *nStates, annotated ? *nClasses : 1};
  if (shape.T <= 0 || shape.K < 0 || shape.M <= 0) return std::nullopt;
  int block_width = 0;  // K*M is a 32-bit quantity: the block offsets are taken in int
  if (__builtin_mul_overflow(shape.K, shape.M, &block_width)) return std::nullopt;
  const auto T = static_cast<std::size_t>(shape.T);
  const auto K = static_cast<std::size_t>(shape.K);
  const auto M = static_cast<std::size_t>(shape.M);
  if (!detail::addressable(T, K) || !detail::addressable(K, K * M) || !detail::addressable(K, M)) return std::nullopt;
  return shape;
}

// Every class in a[first .. T-1] lies in 1..M.
inline bool classes_in_range(const int* a, int first, int T, int M) {
  for (int t = first; t < T; ++t)
    if (a[t] < 1 || a[t] > M) return false;
  return true;
}

}  // namespace orvanel::model
