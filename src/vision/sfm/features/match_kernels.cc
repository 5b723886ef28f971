/*
 * Computes dot products of 16-bit descriptors and finds the best two scores in both matching
 * directions. Int16Products fills an array of 32-bit sums per query, ProductsToFloat turns such
 * sums into scores, and ScanProducts reduces scores to a query's best two while updating a running
 * record per row. The processor is examined once to choose between AVX-512, AVX2 and plain code.
 * Integer sums wrap modulo 2^32 in each variant, so the variants agree bit for bit.
 */
#include "vision/sfm/features/match_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace vision {
namespace sfm {
namespace match_kernels {
namespace {

// Rows are visited in chunks that stay in the first-level cache while every
// query of the call runs over them.
constexpr int kRowChunk = 128;

int32_t ScalarDot(int dims, const int16_t* a, const int16_t* b) {
  uint32_t sum = 0;  // wraps like the vector lanes
  // A product is at most 2^30 in magnitude and fits int32. Only the sum can overflow, which is
  // undefined for signed integers but not for unsigned ones.
  for (int k = 0; k < dims; ++k) sum += static_cast<uint32_t>(int32_t{a[k]} * int32_t{b[k]});
  return static_cast<int32_t>(sum);
}

void Int16ProductsScalar(int dims, int num_queries, const int16_t* const* queries, int num_rows,
                         const int16_t* rows, int32_t* const* outs) {
  for (int j = 0; j < num_rows; ++j) {
    const int16_t* row = rows + static_cast<int64_t>(j) * dims;
    for (int q = 0; q < num_queries; ++q) outs[q][j] = ScalarDot(dims, queries[q], row);
  }
}

// ---------------------------------------------------------------- AVX-512

// Four accumulators a..d to one vector whose 128-bit lane l holds the
// partial sums [a, b, c, d] of lane l.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline __m512i Reduce4x512(__m512i a, __m512i b,
                                                                        __m512i c, __m512i d) {
  // Per 128-bit lane, unpacklo gives a0 b0 a1 b1 and unpackhi a2 b2 a3 b3; their sum is a0+a2,
  // b0+b2, a1+a3, b1+b3. The 64-bit unpacks below then join the two halves of each sum.
  const __m512i ab = _mm512_add_epi32(_mm512_unpacklo_epi32(a, b), _mm512_unpackhi_epi32(a, b));
  const __m512i cd = _mm512_add_epi32(_mm512_unpacklo_epi32(c, d), _mm512_unpackhi_epi32(c, d));
  return _mm512_add_epi32(_mm512_unpacklo_epi64(ab, cd), _mm512_unpackhi_epi64(ab, cd));
}

// x0..x3 from Reduce4x512 to one vector whose lane q is the total of x_q.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline __m512i SumLanes512(__m512i x0, __m512i x1,
                                                                        __m512i x2, __m512i x3) {
  // 0x44 takes lanes 0 and 1 of both inputs and 0xEE lanes 2 and 3, so z01 holds two half sums of
  // x0, then two of x1.
  const __m512i z01 = _mm512_add_epi32(_mm512_shuffle_i32x4(x0, x1, 0x44),
                                       _mm512_shuffle_i32x4(x0, x1, 0xEE));
  const __m512i z23 = _mm512_add_epi32(_mm512_shuffle_i32x4(x2, x3, 0x44),
                                       _mm512_shuffle_i32x4(x2, x3, 0xEE));
  // 0x88 picks the even lanes of z01 and z23 and 0xDD the odd ones, so adding them joins the
  // halves of x_q in lane q.
  return _mm512_add_epi32(_mm512_shuffle_i32x4(z01, z23, 0x88),
                          _mm512_shuffle_i32x4(z01, z23, 0xDD));
}


// NQ queries (1..4) against rows j0 .. j0+3.
template <int NQ>
__attribute__((target("avx512f,avx512bw,avx512vnni"), always_inline)) inline void Block512(
    int dims, const int16_t* const* queries, const int16_t* rows, int j0, int32_t* const* outs) {
  __m512i acc[4][4];
  // All four query rows are cleared even when NQ is smaller, because the reduction below reads all
  // of them.
  for (int q = 0; q < 4; ++q)
    for (int t = 0; t < 4; ++t) acc[q][t] = _mm512_setzero_si512();
  const int16_t* r0 = rows + static_cast<int64_t>(j0) * dims;
  for (int k = 0; k < dims; k += 32) {
    // The last step loads only what is left: for dims 130 at k = 128 the mask is binary 11.
    // Masked-out elements count as 0 and are not read, so the load stays within the descriptor. A
    // full step needs its own case, since shifting 32 bits by 32 is undefined.
    const __mmask32 mask = dims - k >= 32 ? ~__mmask32{0} : (__mmask32{1} << (dims - k)) - 1;
    __m512i t[4];
    for (int u = 0; u < 4; ++u) t[u] = _mm512_maskz_loadu_epi16(mask, r0 + u * dims + k);
    for (int q = 0; q < NQ; ++q) {
      const __m512i x = _mm512_maskz_loadu_epi16(mask, queries[q] + k);
      // Multiplies 32 pairs and adds neighbouring products into 16 lanes. This form wraps; the
      // saturating dpwssds would differ from ScalarDot on overflow.
      for (int u = 0; u < 4; ++u) acc[q][u] = _mm512_dpwssd_epi32(acc[q][u], x, t[u]);
    }
  }
  __m512i x[4];
  for (int q = 0; q < 4; ++q) x[q] = Reduce4x512(acc[q][0], acc[q][1], acc[q][2], acc[q][3]);
  const __m512i sums = SumLanes512(x[0], x[1], x[2], x[3]);
  alignas(64) int32_t s[16];
  _mm512_store_si512(reinterpret_cast<__m512i*>(s), sums);
  // s[4 * q + u] is query q against row j0 + u. Only NQ groups are copied, as the unused ones have
  // no output array here.
  for (int q = 0; q < NQ; ++q) std::memcpy(outs[q] + j0, s + 4 * q, 4 * sizeof(int32_t));
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) void Int16Products512(
    int dims, int num_queries, const int16_t* const* queries, int num_rows, const int16_t* rows,
    int32_t* const* outs) {
  const int full = num_rows / 4 * 4;
  // kRowChunk has to stay a multiple of 4, or a block would reach past its chunk. 133 rows give
  // full = 132, chunks 0..127 and 128..131, and row 132 for the scalar loop.
  for (int c0 = 0; c0 < full; c0 += kRowChunk) {
    const int c1 = std::min(full, c0 + kRowChunk);
    int q = 0;
    for (; q + 4 <= num_queries; q += 4) {
      for (int j = c0; j < c1; j += 4) Block512<4>(dims, queries + q, rows, j, outs + q);
    }
    const int left = num_queries - q;
    for (int j = c0; j < c1; j += 4) {
      if (left == 3) Block512<3>(dims, queries + q, rows, j, outs + q);
      if (left == 2) Block512<2>(dims, queries + q, rows, j, outs + q);
      if (left == 1) Block512<1>(dims, queries + q, rows, j, outs + q);
    }
  }
  for (int j = full; j < num_rows; ++j) {
    const int16_t* row = rows + static_cast<int64_t>(j) * dims;
    for (int q = 0; q < num_queries; ++q) outs[q][j] = ScalarDot(dims, queries[q], row);
  }
}

// ------------------------------------------------------------------- AVX2

__attribute__((target("avx2"))) inline __m256i Reduce4x256(__m256i a, __m256i b, __m256i c,
                                                           __m256i d) {
  const __m256i ab = _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
  const __m256i cd = _mm256_add_epi32(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
  return _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
}

// NQ queries (1..2) against rows j0 .. j0+3, over the first dims16 elements
// (a multiple of 16); the caller adds the rest.
template <int NQ>
__attribute__((target("avx2"), always_inline)) inline void Block256(int dims, int dims16,
                                                                    const int16_t* const* queries,
                                                                    const int16_t* rows, int j0,
                                                                    int32_t* const* outs) {
  __m256i acc[2][4];
  for (int q = 0; q < 2; ++q)
    for (int t = 0; t < 4; ++t) acc[q][t] = _mm256_setzero_si256();
  const int16_t* r0 = rows + static_cast<int64_t>(j0) * dims;
  for (int k = 0; k < dims16; k += 16) {
    __m256i t[4];
    for (int u = 0; u < 4; ++u)
      t[u] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + u * dims + k));
    for (int q = 0; q < NQ; ++q) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(queries[q] + k));
      // Two neighbouring products of -32768 squared add up to 2^31, which wraps to the same bits
      // as in ScalarDot.
      for (int u = 0; u < 4; ++u) acc[q][u] = _mm256_add_epi32(acc[q][u], _mm256_madd_epi16(x, t[u]));
    }
  }
  for (int q = 0; q < NQ; ++q) {
    const __m256i x = Reduce4x256(acc[q][0], acc[q][1], acc[q][2], acc[q][3]);
    const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[q] + j0), s);
    // AVX2 has no masked 16-bit load, so the tail is scalar: dims 130 leaves 2 elements after
    // dims16 = 128, while dims 15 gives dims16 = 0 and is summed here entirely.
    if (dims16 < dims) {
      for (int u = 0; u < 4; ++u) {
        outs[q][j0 + u] = static_cast<int32_t>(
            static_cast<uint32_t>(outs[q][j0 + u]) +
            static_cast<uint32_t>(ScalarDot(dims - dims16, queries[q] + dims16, r0 + u * dims + dims16)));
      }
    }
  }
}

__attribute__((target("avx2"))) void Int16Products256(int dims, int num_queries,
                                                       const int16_t* const* queries, int num_rows,
                                                       const int16_t* rows, int32_t* const* outs) {
  const int full = num_rows / 4 * 4;
  const int dims16 = dims / 16 * 16;
  for (int c0 = 0; c0 < full; c0 += kRowChunk) {
    const int c1 = std::min(full, c0 + kRowChunk);
    int q = 0;
    for (; q + 2 <= num_queries; q += 2) {
      for (int j = c0; j < c1; j += 4) Block256<2>(dims, dims16, queries + q, rows, j, outs + q);
    }
    if (q < num_queries) {
      for (int j = c0; j < c1; j += 4) Block256<1>(dims, dims16, queries + q, rows, j, outs + q);
    }
  }
  for (int j = full; j < num_rows; ++j) {
    const int16_t* row = rows + static_cast<int64_t>(j) * dims;
    for (int q = 0; q < num_queries; ++q) outs[q][j] = ScalarDot(dims, queries[q], row);
  }
}

// ------------------------------------------------------------------- scan

typedef float F8 __attribute__((vector_size(32)));
// Comparing two F8 yields an I8 with -1 in the lanes where it holds and 0 elsewhere; ?: then
// selects lane by lane.
typedef int32_t I8 __attribute__((vector_size(32)));

// Eight lanes each keep the best two of the scores at their positions; lane
// results combine exactly into those of a sequential pass because a lane's
// index is the first position of its best and ties keep the lower index.
template <bool kBackward>
__attribute__((always_inline)) inline void ScanImpl(int n, const float* scores, int32_t query_index,
                                                    float* bb, float* bs, int32_t* bi,
                                                    BestTwo* result) {
  // Starting from 0 with index -1 means that just scores above 0 become candidates. A NaN fails
  // both comparisons and is passed over as well.
  F8 best = {0, 0, 0, 0, 0, 0, 0, 0};
  F8 second = best;
  I8 index = {-1, -1, -1, -1, -1, -1, -1, -1};
  I8 position = {0, 1, 2, 3, 4, 5, 6, 7};
  const I8 step = {8, 8, 8, 8, 8, 8, 8, 8};
  I8 query;
  for (int l = 0; l < 8; ++l) query[l] = query_index;
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    F8 v;
    std::memcpy(&v, scores + j, sizeof(v));
    const I8 lead = v > best;
    const I8 runner = v > second;
    // second has to be set before best is overwritten. From best 5 and second 3, a score of 7
    // gives 7 and 5, 4 gives 5 and 4, and another 5 gives 5 and 5 with the index unchanged.
    second = lead ? best : (runner ? v : second);
    best = lead ? v : best;
    index = lead ? position : index;
    position += step;
    if (kBackward) {
      F8 b, s;
      I8 i;
      std::memcpy(&b, bb + j, sizeof(b));
      std::memcpy(&s, bs + j, sizeof(s));
      std::memcpy(&i, bi + j, sizeof(i));
      // The same update with the roles exchanged: position j is the feature and query_index the
      // candidate. The strict comparison keeps the earlier query on a tie.
      const I8 l2 = v > b;
      const I8 r2 = v > s;
      s = l2 ? b : (r2 ? v : s);
      b = l2 ? v : b;
      i = l2 ? query : i;
      std::memcpy(bb + j, &b, sizeof(b));
      std::memcpy(bs + j, &s, sizeof(s));
      std::memcpy(bi + j, &i, sizeof(i));
    }
  }
  BestTwo r;
  int lead_lane = -1;
  for (int l = 0; l < 8; ++l) {
    if (index[l] < 0) continue;
    // Lanes are not in position order, hence the index test: with equal bests at position 9 (lane
    // 1) and 2 (lane 2), lane 1 comes first but 2 must win.
    if (best[l] > r.best || (best[l] == r.best && index[l] < r.index)) {
      r.best = best[l];
      r.index = index[l];
      lead_lane = l;
    }
  }
  // The best of a losing lane can still be the overall runner-up; in that example the score at 9
  // becomes second_best.
  for (int l = 0; l < 8; ++l) {
    r.second_best = std::max(r.second_best, second[l]);
    if (l != lead_lane) r.second_best = std::max(r.second_best, best[l]);
  }
  // The remaining n % 8 scores follow the merge, since their higher positions must lose ties.
  for (; j < n; ++j) {
    UpdateBestTwo(scores[j], j, &r);
    if (kBackward) {
      BestTwo rec{bi[j], bb[j], bs[j]};
      UpdateBestTwo(scores[j], query_index, &rec);
      bi[j] = rec.index;
      bb[j] = rec.best;
      bs[j] = rec.second_best;
    }
  }
  *result = r;
}

// ScanImpl names no target and is force-inlined, so this copy is compiled for AVX2 and the one in
// ScanPortable for the baseline.
__attribute__((target("avx2"))) void ScanAvx2(int n, const float* scores, int32_t query_index,
                                              float* bb, float* bs, int32_t* bi, BestTwo* result) {
  if (bb != nullptr) {
    ScanImpl<true>(n, scores, query_index, bb, bs, bi, result);
  } else {
    ScanImpl<false>(n, scores, query_index, bb, bs, bi, result);
  }
}

void ScanPortable(int n, const float* scores, int32_t query_index, float* bb, float* bs,
                  int32_t* bi, BestTwo* result) {
  if (bb != nullptr) {
    ScanImpl<true>(n, scores, query_index, bb, bs, bi, result);
  } else {
    ScanImpl<false>(n, scores, query_index, bb, bs, bi, result);
  }
}

enum class Isa { kPortable, kAvx2, kAvx512Vnni };

Isa DetectIsa() {
  __builtin_cpu_init();
  // Without VNNI the 512-bit multiply-add gains too little over AVX2 to be
  // worth a third kernel.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vnni")) {
    return Isa::kAvx512Vnni;
  }
  if (__builtin_cpu_supports("avx2")) return Isa::kAvx2;
  return Isa::kPortable;
}

// The static local is initialised once, even if several threads make the first call together.
Isa GetIsa() {
  static const Isa isa = DetectIsa();
  return isa;
}

}  // namespace

// The queries may lie anywhere, but the rows must be contiguous with dims elements each.
// outs[q][j] receives query q against row j; with no queries or no rows nothing is written.
void Int16Products(int dims, int num_queries, const int16_t* const* queries, int num_rows,
                   const int16_t* rows, int32_t* const* outs) {
  if (num_queries <= 0 || num_rows <= 0) return;
  switch (GetIsa()) {
    case Isa::kAvx512Vnni:
      return Int16Products512(dims, num_queries, queries, num_rows, rows, outs);
    case Isa::kAvx2:
      return Int16Products256(dims, num_queries, queries, num_rows, rows, outs);
    case Isa::kPortable:
      break;
  }
  Int16ProductsScalar(dims, num_queries, queries, num_rows, rows, outs);
}

// Without factors the common factor is ignored too. Floats hold all integers only up to 2^24, so
// larger products may be rounded: 16777217 becomes 16777216.
void ProductsToFloat(int n, const int32_t* products, const float* factors, float factor,
                     float* out) {
  if (factors == nullptr) {
    for (int j = 0; j < n; ++j) out[j] = static_cast<float>(products[j]);
    return;
  }
  for (int j = 0; j < n; ++j) {
    const float scaled = static_cast<float>(products[j]) * factors[j];
    out[j] = scaled * factor;
  }
}

// Works in place and has no unscaled path, so factors must point to n values.
void ScaleScores(int n, const float* factors, float factor, float* scores) {
  for (int j = 0; j < n; ++j) {
    const float scaled = scores[j] * factors[j];
    scores[j] = scaled * factor;
  }
}

// result is overwritten, whereas the backward arrays carry over from call to call: set them up
// before the first query, and pass queries in ascending order if the lowest index is to win ties.
// A null backward_best skips them.
void ScanProducts(int n, const float* scores, int32_t query_index, float* backward_best,
                  float* backward_second, int32_t* backward_index, BestTwo* result) {
  if (GetIsa() != Isa::kPortable) {
    ScanAvx2(n, scores, query_index, backward_best, backward_second, backward_index, result);
  } else {
    ScanPortable(n, scores, query_index, backward_best, backward_second, backward_index, result);
  }
}

// Names the variant that Int16Products runs; ScanProducts uses its AVX2 form for avx512-vnni as
// well.
const char* KernelName() {
  switch (GetIsa()) {
    case Isa::kAvx512Vnni:
      return "avx512-vnni";
    case Isa::kAvx2:
      return "avx2";
    case Isa::kPortable:
      break;
  }
  return "portable";
}

}  // namespace match_kernels
}  // namespace sfm
}  // namespace vision
