/*
 * Exports the two layout conversions with C linkage; a zero or negative dimension copies nothing.
 */
#include "exchange/exchange.hpp"

extern "C" {

ORVANEL_API void VectToMat(Vect vect, Mat mat, int nCol, int nRow) {
  orvanel::exchange::vect_to_mat(vect, mat, nCol, nRow);
}

ORVANEL_API void MatToVect(Mat mat, Vect vect, int nCol, int nRow) {
  orvanel::exchange::mat_to_vect(mat, vect, nCol, nRow);
}

}  // extern "C"
