// The six drivers composed literally: a heap block per working-matrix row, every
// matrix copied in and back with the exported exchange functions, and the exported
// scalar kernels in between (which evaluate each predicted weight twice). This is the
// baseline the benchmark measures the library's drivers against.
#pragma once

#include "orvanel.h"

namespace orvanel::bench {

void literal_forward(Vect E, Vect init, Vect A, int T, int K, Vect F);
void literal_backward(Vect F, Vect A, int T, int K, Vect Tau, Vect G);
void literal_forward_annot(Vect E, Vect init, Vect A, int* a, int T, int K, int M, Vect F);
void literal_backward_annot(Vect F, Vect A, int* a, int T, int K, int M, Vect Tau, Vect G);
void literal_forward_restart(Vect E, Vect init, Vect A, int* a, int* r, int T, int K, int M, Vect F);
void literal_backward_restart(Vect init, Vect F, Vect A, int* a, int* r, int T, int K, int M, Vect Tau, Vect G);

}  // namespace orvanel::bench
