/*
 * Runs a driver's kernels on row-pointer copies of the host arrays. The copies live until
 * call_literally returns, and their destructors then write the results back.
 */
#include "literal.hpp"

#include <cstdlib>
#include <optional>

namespace orvanel::bench {
namespace {

// A rows x cols working matrix with one heap block per row, copied in from its host
// array when built and back when released.
class RowBlocks {
 public:
  RowBlocks(Vect host, int rows, int cols) : host_(host), rows_(rows), cols_(cols) {
    pointers_ = static_cast<double**>(std::malloc(sizeof(double*) * rows));
    for (int i = 0; i < rows; ++i) pointers_[i] = static_cast<double*>(std::malloc(sizeof(double) * cols));
    VectToMat(host_, pointers_, cols_, rows_);
  }
  // A copy would write back and free the same rows twice.
  RowBlocks(const RowBlocks&) = delete;
  RowBlocks& operator=(const RowBlocks&) = delete;
  ~RowBlocks() {
    // Copies back inputs as well as outputs, and must come before the rows are freed.
    MatToVect(pointers_, host_, cols_, rows_);
    for (int i = 0; i < rows_; ++i) std::free(pointers_[i]);
    std::free(pointers_);
  }
  Mat mat() { return pointers_; }

 private:
  Vect host_;
  int rows_, cols_;
  Mat pointers_;
};

}  // namespace

void call_literally(const testing::Driver& driver, const testing::Arguments& x) {
  const int T = *x.nTimes, K = *x.nStates, M = driver.annotated() ? *x.nClasses : 1;
  const bool forward = driver.forward();
  // Forward needs the matrix when annotated, backward only with restarts; otherwise the kernels
  // get null here and still receive the flat x.init.
  const bool init_matrix = forward ? driver.annotated() : driver.variant == testing::Variant::Restarting;
  std::optional<RowBlocks> E, Init, G, Tau;
  if (forward) E.emplace(x.E, T, K);
  if (init_matrix) Init.emplace(x.init, K, M);
  // One K x K block per class, side by side: K = 4, M = 2 gives 4 rows of 8.
  RowBlocks A(x.A, K, K * M), F(x.F, T, K);
  if (!forward) Tau.emplace(x.Tau, T, K), G.emplace(x.G, T, K);
  driver.kernels({E ? E->mat() : nullptr, Init ? Init->mat() : nullptr, A.mat(), F.mat(), G ? G->mat() : nullptr,
                  Tau ? Tau->mat() : nullptr, x.init, x.a, x.r, T, K});
}

}  // namespace orvanel::bench
