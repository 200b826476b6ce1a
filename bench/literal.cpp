#include "literal.hpp"

#include <cstdlib>
#include <vector>

namespace orvanel::bench {
namespace {

// A rows x cols working matrix with one heap block per row, copied in from and back to
// its host array.
class RowBlocks {
 public:
  RowBlocks(Vect host, int rows, int cols) : host_(host), rows_(rows), cols_(cols) {
    pointers_ = static_cast<double**>(std::malloc(sizeof(double*) * rows));
    for (int i = 0; i < rows; ++i) pointers_[i] = static_cast<double*>(std::malloc(sizeof(double) * cols));
  }
  ~RowBlocks() {
    for (int i = 0; i < rows_; ++i) std::free(pointers_[i]);
    std::free(pointers_);
  }
  void copy_in() { VectToMat(host_, pointers_, cols_, rows_); }
  void copy_back() { MatToVect(pointers_, host_, cols_, rows_); }
  Mat mat() { return pointers_; }

 private:
  Vect host_;
  int rows_, cols_;
  Mat pointers_;
};

}  // namespace

void literal_forward(Vect E, Vect init, Vect A, int T, int K, Vect F) {
  RowBlocks e(E, T, K), f(F, T, K), a(A, K, K);
  e.copy_in(), a.copy_in(), f.copy_in();
  CalculF0(init, e.mat(), f.mat(), K);
  CalculF(a.mat(), e.mat(), f.mat(), K, T);
  e.copy_back(), f.copy_back(), a.copy_back();
}

void literal_backward(Vect F, Vect A, int T, int K, Vect Tau, Vect G) {
  RowBlocks f(F, T, K), a(A, K, K), tau(Tau, T, K), g(G, T, K);
  a.copy_in(), f.copy_in(), tau.copy_in(), g.copy_in();
  CalculTauN(f.mat(), T, K, tau.mat());
  CalculTau(a.mat(), f.mat(), K, T, g.mat(), tau.mat());
  f.copy_back(), a.copy_back(), tau.copy_back(), g.copy_back();
}

void literal_forward_annot(Vect E, Vect init, Vect A, int* a, int T, int K, int M, Vect F) {
  RowBlocks e(E, T, K), i(init, K, M), f(F, T, K), w(A, K, K * M);
  e.copy_in(), w.copy_in(), f.copy_in(), i.copy_in();
  CalculF0Annot(i.mat(), e.mat(), f.mat(), a, K);
  CalculFAnnot(w.mat(), e.mat(), f.mat(), a, K, T);
  e.copy_back(), f.copy_back(), w.copy_back(), i.copy_back();
}

void literal_backward_annot(Vect F, Vect A, int* a, int T, int K, int M, Vect Tau, Vect G) {
  RowBlocks f(F, T, K), w(A, K, K * M), tau(Tau, T, K), g(G, T, K);
  w.copy_in(), f.copy_in(), tau.copy_in(), g.copy_in();
  CalculTauNAnnot(f.mat(), T, K, tau.mat());
  CalculTauAnnot(w.mat(), f.mat(), a, K, T, g.mat(), tau.mat());
  f.copy_back(), w.copy_back(), tau.copy_back(), g.copy_back();
}

void literal_forward_restart(Vect E, Vect init, Vect A, int* a, int* r, int T, int K, int M, Vect F) {
  RowBlocks e(E, T, K), i(init, K, M), f(F, T, K), w(A, K, K * M);
  e.copy_in(), w.copy_in(), f.copy_in(), i.copy_in();
  CalculF0Annot_restart0(i.mat(), e.mat(), f.mat(), a, K);
  CalculFAnnot_restart0(i.mat(), w.mat(), e.mat(), f.mat(), a, r, K, T);
  e.copy_back(), f.copy_back(), w.copy_back(), i.copy_back();
}

void literal_backward_restart(Vect init, Vect F, Vect A, int* a, int* r, int T, int K, int M, Vect Tau, Vect G) {
  RowBlocks i(init, K, M), f(F, T, K), w(A, K, K * M), tau(Tau, T, K), g(G, T, K);
  w.copy_in(), f.copy_in(), tau.copy_in(), g.copy_in(), i.copy_in();
  CalculTauNAnnot_restart0(f.mat(), T, K, tau.mat());
  CalculTauAnnot_restart0(i.mat(), w.mat(), f.mat(), a, r, K, T, g.mat(), tau.mat());
  f.copy_back(), w.copy_back(), tau.copy_back(), g.copy_back(), i.copy_back();
}

}  // namespace orvanel::bench
