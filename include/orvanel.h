/*
 * orvanel: filtered, predicted and smoothed probabilities of hidden Markov chains.
 *
 * Conventions shared by every function below.
 *
 *  - T steps, K hidden states, M annotation classes; steps and states are numbered
 *    from 0, classes from 1.
 *  - Host matrices (double *) are flat and column-major: element (i, j) of an
 *    R x Q matrix lies at index i + j*R. Row t of a T x K matrix holds step t.
 *  - A Mat is a working matrix: an array of row pointers, each row contiguous.
 *  - Annotated transition matrices use the block layout K x (K*M): the matrix of
 *    class m occupies columns (m-1)*K to m*K-1. Annotated initial distributions are
 *    K x M, one column per class.
 *  - Arithmetic is IEEE binary64, every product, quotient and sum rounded on its
 *    own, every sum taken from +0.0 in ascending index order, so that results are
 *    reproducible bit for bit.
 *  - Transition weight w_t(i, j) from state i at step t to state j at step t+1:
 *      homogeneous                 A[i][j]
 *      annotated                   A[i][(a[t+1]-1)*K + j]
 *      with restarts, r[t] == 0    as annotated
 *      with restarts, r[t] != 0    Init[i][a[t+1]-1]   (the same for every j)
 *  - Backward sums: a term whose quotient would be 0/0 (a state that cannot be
 *    reached, with zero predicted weight) contributes +0.0. A non-zero numerator
 *    over a zero weight still gives an infinity.
 *  - Smoothed weights: Tau[u-1][j] = sum*F[u-1][j] with sum the backward sum of
 *    state j at step u, except that a state the filter ruled out (F[u-1][j] = +0.0
 *    or -0.0) whose sum is infinite (a predicted weight at the bottom of the double
 *    range) gets +0.0, not the NaN of infinity times zero. A NaN sum stays NaN.
 *  - Where two NaNs meet in one operation, which of them the result carries (its
 *    sign and payload) is left open, as IEEE 754 leaves it; every other bit of every
 *    result is defined.
 *
 * Drivers take every argument by address, read the dimensions through their
 * pointers and write results into the caller's arrays; inputs come back
 * bit-identical. When a call's arrays are disjoint the driver streams them and
 * writes only its outputs. When two of them overlap, every matrix argument, inputs
 * included, is copied into a working matrix and copied back in the copy-back order
 * listed with the driver, which then decides what a shared array ends as. Inputs
 * must therefore be writable.
 *
 * Drivers refuse a call, returning at once with no array written and nothing left
 * allocated, when: a dimension pointer is null; T <= 0, K < 0 or (annotated) M <= 0;
 * K*M does not fit a 32-bit int or a working matrix does not fit the address
 * space; an array with elements is a null pointer; an annotation class that the
 * driver reads lies outside 1..M; or an allocation fails. Non-finite or negative
 * weights are accepted and computed with as defined (a zero normaliser yields NaN
 * rows from that step on).
 *
 * Kernels check nothing: a direct caller keeps the index ranges stated for each.
 * Nothing here keeps state, allocates outside the drivers, or creates threads;
 * calls that share no matrix argument may run concurrently.
 */
#ifndef ORVANEL_H
#define ORVANEL_H

#if defined(_WIN32)
#  if defined(ORVANEL_BUILDING)
#    define ORVANEL_API __declspec(dllexport)
#  else
#    define ORVANEL_API __declspec(dllimport)
#  endif
#else
#  define ORVANEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A working matrix (array of row pointers) and a host array. */
typedef double **Mat;
typedef double *Vect;

/* ---------------------------------------------------------------- exchange */

/* mat[i][j] = vect[i + j*nRow] for every row i, then column j. Copies bit patterns;
 * does nothing when nRow <= 0 or nCol <= 0. */
ORVANEL_API void VectToMat(Vect vect, Mat mat, int nCol, int nRow);

/* vect[i + j*nRow] = mat[i][j], the reverse of VectToMat, same loop order. */
ORVANEL_API void MatToVect(Mat mat, Vect vect, int nCol, int nRow);

/* ------------------------------------------------------ homogeneous forward */

/* Sum over i of Init[i]*E[0][i]: the normaliser of step 0; +0.0 when K <= 0. */
ORVANEL_API double NormaliseF0(Vect Init, Mat E, int K);

/* F[0][i] = (Init[i]*E[0][i]) / NormaliseF0; writes nothing when K <= 0. */
ORVANEL_API void CalculF0(Vect Init, Mat E, Mat F, int K);

/* Sum over i in [start, end) of A[i][col]*F[row][i]; +0.0 when start >= end.
 * With start = 0, end = K, col = k, row = t-1 this is the predicted weight P_t(k). */
ORVANEL_API double sumFPi(Mat A, Mat F, int start, int end, int col, int row);

/* c_t = sum over k of P_t(k)*E[t][k]; +0.0 when K <= 0. Needs 1 <= t (reads F[t-1]). */
ORVANEL_API double Normalise(Mat A, Mat E, Mat F, int K, int t);

/* Rows 1 .. T-1 of F: F[t][k] = (P_t(k)*E[t][k]) / c_t, in ascending t. Needs row 0. */
ORVANEL_API void CalculF(Mat A, Mat E, Mat F, int K, int T);

/* Filtered probabilities F (T x K) from emission (T x K), initial (K) and
 * transition (K x K). Copy-back order: emission, F, transition.
 * Refused, nothing written: null nTimes or nStates, T <= 0, K < 0, a working matrix
 * beyond the address space, a null array while K > 0, a failed allocation. */
ORVANEL_API void Forward(Vect emission, Vect initial, Vect transition,
                         int *nTimes, int *nStates, Vect F);

/* ----------------------------------------------------- homogeneous backward */

/* Tau[T-1] = F[T-1] (bit patterns); nothing when K <= 0. Needs T >= 1. */
ORVANEL_API void CalculTauN(Mat F, int T, int K, Mat Tau);

/* The same sum as sumFPi: with start = 0, end = K, col = j, row = t it is G[t+1][j]. */
ORVANEL_API double sumFPi2(Mat A, Mat F, int start, int end, int col, int row);

/* G[t+1][j] = sum over i of A[i][j]*F[t][i] for t = 0 .. T-2, and G[0] = +0.0;
 * writes nothing when T <= 1. */
ORVANEL_API void CalculG(Mat A, Mat F, int K, int T, Mat G);

/* Sum over i in [start, end) of (A[j][i]*Tau[u][i]) / G[u][i], 0/0 terms as +0.0;
 * +0.0 when start >= end. Needs 0 <= u <= T-1 and 0 <= j < K. */
ORVANEL_API double CalculSommeTau(Mat A, Mat Tau, Mat G, int start, int end, int j, int u);

/* Fills G (CalculG), then Tau[u-1][j] = CalculSommeTau(.., 0, K, j, u)*F[u-1][j] for
 * u = T-1 down to 1, +0.0 where F[u-1][j] is a zero and the sum infinite. Needs row
 * T-1 of Tau (CalculTauN). */
ORVANEL_API void CalculTau(Mat A, Mat F, int K, int T, Mat G, Mat Tau);

/* Smoothed probabilities Tau and predicted weights G (both T x K) from the F of
 * Forward and the same transition (K x K). Copy-back order: F, transition, Tau, G.
 * Refused, nothing written: as Forward. */
ORVANEL_API void Backward(Vect F, Vect transition, int *nTimes, int *nStates,
                          Vect Tau, Vect G);

/* -------------------------------------------------------- annotated forward */

/* Sum over i of Init[i][a[0]-1]*E[0][i]; +0.0 when K <= 0 (a not read). */
ORVANEL_API double NormaliseF0Annot(Mat Init, Mat E, int *a, int K);

/* F[0][i] = (Init[i][a[0]-1]*E[0][i]) / NormaliseF0Annot; nothing when K <= 0. */
ORVANEL_API void CalculF0Annot(Mat Init, Mat E, Mat F, int *a, int K);

/* Sum over i in [start, end) of A[i][(a[t+1]-1)*end + col]*F[t][i]; +0.0 when
 * start >= end (a not read). Needs 0 <= t <= T-2 and the offset inside a row of A. */
ORVANEL_API double sumFPiAnnot(Mat A, Mat F, int *a, int start, int end, int col, int t);

/* c_t through the block of class a[t]; +0.0 when K <= 0. Needs 1 <= t <= T-1. */
ORVANEL_API double NormaliseAnnot(Mat A, Mat E, Mat F, int *a, int K, int t);

/* Rows 1 .. T-1 of F through the blocks of classes a[1] .. a[T-1]. Needs row 0. */
ORVANEL_API void CalculFAnnot(Mat A, Mat E, Mat F, int *a, int K, int T);

/* Filtered probabilities F (T x K) from emission (T x K), initial (K x M),
 * transition (K x K*M) and annotation (T classes in 1..M, a[0] choosing the
 * initial column). Copy-back order: emission, F, transition, initial.
 * Refused, nothing written: as Forward, and a null nClasses, M <= 0, K*M beyond a
 * 32-bit int, a null annotation, a class a[0] .. a[T-1] outside 1..M. */
ORVANEL_API void Forward_Annot(Vect emission, Vect initial, Vect transition, int *annotation,
                               int *nTimes, int *nStates, int *nClasses, Vect F);

/* ------------------------------------------------------- annotated backward */

/* Tau[T-1] = F[T-1], as CalculTauN. */
ORVANEL_API void CalculTauNAnnot(Mat F, int T, int K, Mat Tau);

/* The same sum as sumFPiAnnot: with start = 0, end = K, col = j it is G[t+1][j]. */
ORVANEL_API double sumFPi2Annot(Mat A, Mat F, int *a, int start, int end, int col, int t);

/* G[t+1][j] = sumFPi2Annot(A, F, a, 0, K, j, t) for t = 0 .. T-2, and G[0] = +0.0. */
ORVANEL_API void CalculGAnnot(Mat A, Mat F, int *a, int K, int T, Mat G);

/* Sum over i in [start, end) of (A[j][(a[u]-1)*end + i]*Tau[u][i]) / G[u][i], 0/0
 * terms as +0.0; +0.0 when start >= end (a not read). Needs 0 <= u <= T-1. */
ORVANEL_API double CalculSommeTauAnnot(Mat A, Mat Tau, Mat G, int *a, int start, int end,
                                       int j, int u);

/* Fills G, then rows T-2 down to 0 of Tau as CalculTau does, through
 * CalculSommeTauAnnot. Needs row T-1 of Tau. */
ORVANEL_API void CalculTauAnnot(Mat A, Mat F, int *a, int K, int T, Mat G, Mat Tau);

/* Tau and G (T x K) from the F of Forward_Annot with the same transition and
 * annotation; a[0] is never read. Copy-back order: F, transition, Tau, G.
 * Refused, nothing written: as Forward_Annot, classes checked from a[1] on. */
ORVANEL_API void Backward_Annot(Vect F, Vect transition, int *annotation, int *nTimes,
                                int *nStates, int *nClasses, Vect Tau, Vect G);

/* -------------------------------------------- annotated forward with restarts */

/* Exactly NormaliseF0Annot: step 0 is never a restart. */
ORVANEL_API double NormaliseF0Annot_restart0(Mat Init, Mat E, int *a, int K);

/* Exactly CalculF0Annot. */
ORVANEL_API void CalculF0Annot_restart0(Mat Init, Mat E, Mat F, int *a, int K);

/* With m = a[t+1]: sum over i in [start, end) of Init[i][m-1]*F[t][i] if r[t] != 0,
 * else of A[i][(m-1)*end + col]*F[t][i]; +0.0 when start >= end (a, r not read).
 * Needs 0 <= t <= T-2. */
ORVANEL_API double sumFPiAnnot_restart0(Mat Init, Mat A, Mat F, int *a, int *r, int start,
                                        int end, int col, int t);

/* c_t through the weight of transition t-1 -> t; +0.0 when K <= 0. Needs 1 <= t. */
ORVANEL_API double NormaliseAnnot_restart0(Mat Init, Mat A, Mat E, Mat F, int *a, int *r,
                                           int K, int t);

/* Rows 1 .. T-1 of F; a restart flag r[t-1] != 0 makes row t the normalised E[t]. */
ORVANEL_API void CalculFAnnot_restart0(Mat Init, Mat A, Mat E, Mat F, int *a, int *r,
                                       int K, int T);

/* Filtered probabilities F (T x K) as Forward_Annot, where restart[t] != 0 replaces
 * the transition t -> t+1 by the restart weight; restart[T-1] is never read.
 * Copy-back order: emission, F, transition, initial.
 * Refused, nothing written: as Forward_Annot, and a null restart when T >= 2. */
ORVANEL_API void Forward_Annot_restart0(Vect emission, Vect initial, Vect transition,
                                        int *annotation, int *restart, int *nTimes,
                                        int *nStates, int *nClasses, Vect F);

/* ------------------------------------------- annotated backward with restarts */

/* Tau[T-1] = F[T-1], as CalculTauN. */
ORVANEL_API void CalculTauNAnnot_restart0(Mat F, int T, int K, Mat Tau);

/* The same sum as sumFPiAnnot_restart0: with start = 0, end = K, col = j it is G[t+1][j]. */
ORVANEL_API double sumFPi2Annot_restart0(Mat Init, Mat A, Mat F, int *a, int *r, int start,
                                         int end, int col, int t);

/* G[t+1][j] = sumFPi2Annot_restart0(.., 0, K, j, t) for t = 0 .. T-2, and G[0] = +0.0. */
ORVANEL_API void CalculGAnnot_restart0(Mat Init, Mat A, Mat F, int *a, int *r, int K, int T,
                                       Mat G);

/* With m = a[u]: sum over i in [start, end) of (w*Tau[u][i]) / G[u][i], where
 * w = Init[j][m-1] if r[u-1] != 0, else A[j][(m-1)*end + i]; 0/0 terms as +0.0;
 * +0.0 when start >= end (a, r not read). Needs 1 <= u <= T-1. */
ORVANEL_API double CalculSommeTauAnnot_restart0(Mat Init, Mat A, Mat Tau, Mat G, int *a,
                                                int *r, int start, int end, int j, int u);

/* Fills G, then rows T-2 down to 0 of Tau as CalculTau does, through
 * CalculSommeTauAnnot_restart0. Needs row T-1 of Tau. */
ORVANEL_API void CalculTauAnnot_restart0(Mat Init, Mat A, Mat F, int *a, int *r, int K,
                                         int T, Mat G, Mat Tau);

/* Tau and G (T x K) from the F of Forward_Annot_restart0 with the same initial,
 * transition, annotation and restart arrays. Note that initial comes first here.
 * Reads neither annotation[0] nor restart[T-1]. Copy-back order: F, transition,
 * Tau, G, initial. Refused, nothing written: as Backward_Annot, and a null restart
 * when T >= 2. */
ORVANEL_API void Backward_Annot_restart0(Vect initial, Vect F, Vect transition, int *annotation,
                                         int *restart, int *nTimes, int *nStates,
                                         int *nClasses, Vect Tau, Vect G);

#ifdef __cplusplus
}
#endif

#endif /* ORVANEL_H */
