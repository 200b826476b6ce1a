// The frame every driver runs its kernels in: working copies of the host matrices,
// copied in, computed on, copied back in a fixed order, then released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>

#include "exchange/exchange.hpp"

namespace orvanel::exchange {

// A host matrix argument: column-major data of rows x cols doubles.
struct HostMatrix {
  double* data;
  int rows;
  int cols;
};

// A rows x cols working matrix: a row-pointer array over one contiguous block of rows.
// Empty matrices take no heap block (malloc(0) may legitimately return null).
class WorkingMatrix {
 public:
  WorkingMatrix() = default;
  WorkingMatrix(const WorkingMatrix&) = delete;
  WorkingMatrix& operator=(const WorkingMatrix&) = delete;
  ~WorkingMatrix() {
    std::free(data_);
    std::free(rows_);
  }

  // False when the heap refuses a block; the caller's checks guarantee that the byte
  // counts fit std::size_t.
  bool allocate(int rows, int cols) {
    const std::size_t n_rows = rows > 0 ? static_cast<std::size_t>(rows) : 0;
    const std::size_t n_cols = cols > 0 ? static_cast<std::size_t>(cols) : 0;
    if (n_rows == 0) return true;
    rows_ = static_cast<double**>(std::malloc(n_rows * sizeof(double*)));
    if (rows_ == nullptr) return false;
    if (n_cols > 0) {
      data_ = static_cast<double*>(std::malloc(n_rows * n_cols * sizeof(double)));
      if (data_ == nullptr) return false;
    }
    for (std::size_t i = 0; i < n_rows; ++i) rows_[i] = n_cols > 0 ? data_ + i * n_cols : nullptr;
    return true;
  }

  Mat mat() const { return rows_; }

 private:
  double** rows_ = nullptr;
  double* data_ = nullptr;
};

// A driver's arguments are numbered from 1 in the order of its signature; 0 is none.
constexpr int kNone = 0;
constexpr int kMaxArguments = 8;

// Host matrices and working matrices by argument number.
using HostMatrices = std::array<HostMatrix, kMaxArguments>;
using Mats = std::array<Mat, kMaxArguments>;

// A driver's frame as data, each list of argument numbers ending at the first kNone:
// its working matrices in argument order, the order they are copied in, and the order
// they are copied back (inputs included: when the host passes one array twice, the
// later copy wins).
struct Frame {
  static constexpr int kMaxMatrices = 5;
  std::array<int, kMaxMatrices> matrices, copy_in, copy_back;
};

// Builds the working matrices, copies the host matrices in, runs `compute` on the
// working matrices, copies every one back and releases them. When an allocation fails
// nothing is copied back.
template <class Compute>
void run_frame(const Frame& frame, const HostMatrices& host, Compute&& compute) {
  std::array<WorkingMatrix, kMaxArguments> work;
  for (int m : frame.matrices) {
    if (m == kNone) break;
    if (!work[m].allocate(host[m].rows, host[m].cols)) return;
  }
  for (int m : frame.copy_in) {
    if (m == kNone) break;
    vect_to_mat(host[m].data, work[m].mat(), host[m].cols, host[m].rows);
  }
  Mats mats{};
  for (int m = 0; m < kMaxArguments; ++m) mats[m] = work[m].mat();
  compute(static_cast<const Mats&>(mats));
  for (int m : frame.copy_back) {
    if (m == kNone) break;
    mat_to_vect(work[m].mat(), host[m].data, host[m].cols, host[m].rows);
  }
}

}  // namespace orvanel::exchange
