/*
 * Computes int16 and float dot products with SSE2, for one row, four rows or a whole row-major
 * matrix. The loops are templates over a lane policy that supplies element types, block width and
 * arithmetic, and the public overloads only choose the policy. A matrix is worked through in
 * groups of four rows, then singly, so both kernels must add in the same order or a row's float
 * result would depend on its position.
 */
#include "vision/sfm/numeric/dot_product.h"

#include <emmintrin.h>

#include <cstdint>

namespace vision {
namespace sfm {
namespace {

// One 128-bit step of each element type. The integer sums run in uint32_t,
// where wrap-around is defined; madd adds adjacent pairs of 16-bit products
// into four 32-bit lanes.
struct Int16Lanes {
  using Element = int16_t;
  using Sum = uint32_t;
  using Result = int32_t;
  static constexpr int kWidth = 8;
  static __m128i Zero() { return _mm_setzero_si128(); }
  // Rows may start at any element address, and an aligned load would fault on one that is off a
  // 16-byte boundary.
  static __m128i Load(const int16_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static __m128i MultiplyAdd(__m128i sum, __m128i a, __m128i b) {
    // A pair sum leaves the int32 range only when all four inputs are -32768: 2^30 + 2^30 gives
    // the bits of 2^31, which is still right modulo 2^32.
    return _mm_add_epi32(sum, _mm_madd_epi16(a, b));
  }
  static uint32_t Combine(__m128i lanes) {
    alignas(16) uint32_t l[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), lanes);
    return l[0] + l[1] + l[2] + l[3];
  }
  // The int32_t product is at most 2^30 in magnitude, so it cannot overflow before the conversion.
  static uint32_t Product(int16_t a, int16_t b) {
    return static_cast<uint32_t>(int32_t{a} * int32_t{b});
  }
  static int32_t Finish(uint32_t sum) { return static_cast<int32_t>(sum); }
};

// Element 4m + j is added to lane j; the lanes combine as
// ((l0 + l1) + l2) + l3.
struct FloatLanes {
  using Element = float;
  using Sum = float;
  using Result = float;
  static constexpr int kWidth = 4;
  static __m128 Zero() { return _mm_setzero_ps(); }
  static __m128 Load(const float* p) { return _mm_loadu_ps(p); }
  static __m128 MultiplyAdd(__m128 sum, __m128 a, __m128 b) {
    return _mm_add_ps(sum, _mm_mul_ps(a, b));
  }
  static float Combine(__m128 lanes) {
    alignas(16) float l[4];
    _mm_store_ps(l, lanes);
    return ((l[0] + l[1]) + l[2]) + l[3];
  }
  static float Product(float a, float b) { return a * b; }
  static float Finish(float sum) { return sum; }
};

template <typename L>
typename L::Result DotProduct(int n, const typename L::Element* a, const typename L::Element* b) {
  const int blocks = n / L::kWidth;
  auto lanes = L::Zero();
  for (int i = 0; i < blocks; ++i) {
    lanes = L::MultiplyAdd(lanes, L::Load(a + L::kWidth * i), L::Load(b + L::kWidth * i));
  }
  typename L::Sum sum = L::Combine(lanes);
  // With n = 19 and width 8, blocks is 2 and this loop adds elements 16 to 18; when n is below the
  // width it does all the work.
  for (int i = L::kWidth * blocks; i < n; ++i) sum += L::Product(a[i], b[i]);
  return L::Finish(sum);
}

// Four rows at once, so every block of v is loaded once for all four.
template <typename L>
void DotProductGroup4(int n, const typename L::Element* v, const typename L::Element* m,
                      typename L::Result* out) {
  const typename L::Element* rows[4] = {m, m + n, m + 2 * n, m + 3 * n};
  const int blocks = n / L::kWidth;
  decltype(L::Zero()) lanes[4] = {L::Zero(), L::Zero(), L::Zero(), L::Zero()};
  for (int i = 0; i < blocks; ++i) {
    const auto x = L::Load(v + L::kWidth * i);
    for (int k = 0; k < 4; ++k) {
      lanes[k] = L::MultiplyAdd(lanes[k], x, L::Load(rows[k] + L::kWidth * i));
    }
  }
  for (int k = 0; k < 4; ++k) {
    typename L::Sum sum = L::Combine(lanes[k]);
    for (int i = L::kWidth * blocks; i < n; ++i) sum += L::Product(v[i], rows[k][i]);
    // The output must not overlap the inputs: out[0] is stored before the tail of row 1 is read.
    out[k] = L::Finish(sum);
  }
}

template <typename L>
void MatrixVectorProduct(int rows, int cols, const typename L::Element* matrix,
                         const typename L::Element* vector, typename L::Result* out) {
  int r = 0;
  for (; r + 4 <= rows; r += 4) {
    // Widening r first keeps the offset from overflowing int: row 20,000,000 of 128 columns starts
    // at element 2,560,000,000.
    DotProductGroup4<L>(cols, vector, matrix + static_cast<int64_t>(r) * cols, out + r);
  }
  for (; r < rows; ++r) {
    // At most three rows get here. The matrix row is now the left factor, which changes no result
    // because each product commutes.
    out[r] = DotProduct<L>(cols, matrix + static_cast<int64_t>(r) * cols, vector);
  }
}

}  // namespace

int32_t VectorDotProduct(int n, const int16_t* a, const int16_t* b) {
  return DotProduct<Int16Lanes>(n, a, b);
}

void VectorDotProductGroup4(int n, const int16_t* v, const int16_t* m, int32_t* out) {
  DotProductGroup4<Int16Lanes>(n, v, m, out);
}

void RowMajorMatrixVectorProduct(int rows, int cols, const int16_t* matrix, const int16_t* vector,
                                 int32_t* out) {
  MatrixVectorProduct<Int16Lanes>(rows, cols, matrix, vector, out);
}

float VectorDotProduct(int n, const float* a, const float* b) {
  return DotProduct<FloatLanes>(n, a, b);
}

void VectorDotProductGroup4(int n, const float* v, const float* m, float* out) {
  DotProductGroup4<FloatLanes>(n, v, m, out);
}

void RowMajorMatrixVectorProduct(int rows, int cols, const float* matrix, const float* vector,
                                 float* out) {
  MatrixVectorProduct<FloatLanes>(rows, cols, matrix, vector, out);
}

}  // namespace sfm
}  // namespace vision
