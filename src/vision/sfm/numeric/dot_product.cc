#include "vision/sfm/numeric/dot_product.h"

#include <emmintrin.h>

#include <cstdint>

namespace vision {
namespace sfm {
namespace {

// Wrap-around arithmetic is done in uint32_t, where overflow is defined.
inline uint32_t Product(int16_t a, int16_t b) {
  return static_cast<uint32_t>(static_cast<int32_t>(a) * static_cast<int32_t>(b));
}

inline uint32_t HorizontalSum(__m128i lanes) {
  alignas(16) uint32_t l[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(l), lanes);
  return l[0] + l[1] + l[2] + l[3];
}

inline float CombineLanes(__m128 lanes) {
  alignas(16) float l[4];
  _mm_store_ps(l, lanes);
  return ((l[0] + l[1]) + l[2]) + l[3];
}

inline __m128i LoadInt16x8(const int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

int32_t VectorDotProduct(int n, const int16_t* a, const int16_t* b) {
  const int blocks = n / 8;
  __m128i sum = _mm_setzero_si128();
  for (int i = 0; i < blocks; ++i) {
    sum = _mm_add_epi32(sum, _mm_madd_epi16(LoadInt16x8(a + 8 * i), LoadInt16x8(b + 8 * i)));
  }
  uint32_t total = HorizontalSum(sum);
  for (int i = 8 * blocks; i < n; ++i) total += Product(a[i], b[i]);
  return static_cast<int32_t>(total);
}

void VectorDotProductGroup4(int n, const int16_t* v, const int16_t* m, int32_t* out) {
  const int16_t* rows[4] = {m, m + n, m + 2 * n, m + 3 * n};
  const int blocks = n / 8;
  __m128i sums[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                     _mm_setzero_si128()};
  for (int i = 0; i < blocks; ++i) {
    const __m128i x = LoadInt16x8(v + 8 * i);
    for (int k = 0; k < 4; ++k) {
      sums[k] = _mm_add_epi32(sums[k], _mm_madd_epi16(x, LoadInt16x8(rows[k] + 8 * i)));
    }
  }
  for (int k = 0; k < 4; ++k) {
    uint32_t total = HorizontalSum(sums[k]);
    for (int i = 8 * blocks; i < n; ++i) total += Product(v[i], rows[k][i]);
    out[k] = static_cast<int32_t>(total);
  }
}

void RowMajorMatrixVectorProduct(int rows, int cols, const int16_t* matrix,
                                 const int16_t* vector, int32_t* out) {
  int r = 0;
  for (; r + 4 <= rows; r += 4) {
    VectorDotProductGroup4(cols, vector, matrix + static_cast<int64_t>(r) * cols, out + r);
  }
  for (; r < rows; ++r) {
    out[r] = VectorDotProduct(cols, matrix + static_cast<int64_t>(r) * cols, vector);
  }
}

float VectorDotProduct(int n, const float* a, const float* b) {
  const int blocks = n / 4;
  __m128 lanes = _mm_setzero_ps();
  for (int i = 0; i < blocks; ++i) {
    lanes = _mm_add_ps(lanes, _mm_mul_ps(_mm_loadu_ps(a + 4 * i), _mm_loadu_ps(b + 4 * i)));
  }
  float sum = CombineLanes(lanes);
  for (int i = 4 * blocks; i < n; ++i) {
    const float product = a[i] * b[i];
    sum += product;
  }
  return sum;
}

void VectorDotProductGroup4(int n, const float* v, const float* m, float* out) {
  const float* rows[4] = {m, m + n, m + 2 * n, m + 3 * n};
  const int blocks = n / 4;
  __m128 lanes[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
  for (int i = 0; i < blocks; ++i) {
    const __m128 x = _mm_loadu_ps(v + 4 * i);
    for (int k = 0; k < 4; ++k) {
      lanes[k] = _mm_add_ps(lanes[k], _mm_mul_ps(x, _mm_loadu_ps(rows[k] + 4 * i)));
    }
  }
  for (int k = 0; k < 4; ++k) {
    float sum = CombineLanes(lanes[k]);
    for (int i = 4 * blocks; i < n; ++i) {
      const float product = v[i] * rows[k][i];
      sum += product;
    }
    out[k] = sum;
  }
}

void RowMajorMatrixVectorProduct(int rows, int cols, const float* matrix, const float* vector,
                                 float* out) {
  int r = 0;
  for (; r + 4 <= rows; r += 4) {
    VectorDotProductGroup4(cols, vector, matrix + static_cast<int64_t>(r) * cols, out + r);
  }
  for (; r < rows; ++r) {
    out[r] = VectorDotProduct(cols, matrix + static_cast<int64_t>(r) * cols, vector);
  }
}

}  // namespace sfm
}  // namespace vision
