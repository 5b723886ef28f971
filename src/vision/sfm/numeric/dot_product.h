// Dot products and matrix-vector products over 16-bit integer and float
// vectors, the inner loop of descriptor matching: a matrix of descriptors
// (row-major, one descriptor per row) times a query descriptor.
//
//   std::vector<int32_t> scores(rows);
//   RowMajorMatrixVectorProduct(rows, 128, descriptors, query, scores.data());
//
// Integer results are exact modulo 2^32 (two's-complement wrap-around), so
// the summation order does not matter. Float results depend on the order,
// and it is fixed: four lane sums over whole blocks of four elements
// (element 4m + j goes to lane j), combined as ((l0 + l1) + l2) + l3, then the
// remaining elements added one by one. Plain multiplies and adds are used,
// never fused multiply-adds, so the results are reproducible across CPUs.
// Nothing here allocates; all functions are reentrant.
#ifndef VISION_SFM_NUMERIC_DOT_PRODUCT_H_
#define VISION_SFM_NUMERIC_DOT_PRODUCT_H_

#include <cstdint>

namespace vision {
namespace sfm {

int32_t VectorDotProduct(int n, const int16_t* a, const int16_t* b);
// out[k] = v · (row k of m), k = 0..3; the rows of length n follow each other.
void VectorDotProductGroup4(int n, const int16_t* v, const int16_t* m, int32_t* out);
void RowMajorMatrixVectorProduct(int rows, int cols, const int16_t* matrix, const int16_t* vector,
                                 int32_t* out);

float VectorDotProduct(int n, const float* a, const float* b);
void VectorDotProductGroup4(int n, const float* v, const float* m, float* out);
void RowMajorMatrixVectorProduct(int rows, int cols, const float* matrix, const float* vector,
                                 float* out);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_NUMERIC_DOT_PRODUCT_H_
