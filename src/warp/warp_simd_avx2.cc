// The hand-written warp rows for AVX2 and FMA processors (8 lanes). This file
// alone is compiled with -mavx2 -mfma; its functions run only after the
// dispatcher has seen those features.
#include <immintrin.h>

#include <cstdint>

#include "warp/warp_simd.h"

namespace {

#include "warp/warp_simd_rows.h"

struct Avx2 {
  using F = __m256;
  using I = __m256i;
  using M = __m256i;  // all ones in the lanes where true
  static constexpr int kLanes = 8;
  // No fixed-point form: the rows keep the reference's arithmetic.
  static constexpr bool kPositionRows = false;

  static F Set(float v) { return _mm256_set1_ps(v); }
  static I SetI(int32_t v) { return _mm256_set1_epi32(v); }
  static I Iota() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
  static F Load(const float* p) { return _mm256_loadu_ps(p); }
  static void Store(float* p, F v) { _mm256_storeu_ps(p, v); }

  static F AddF(F a, F b) { return _mm256_add_ps(a, b); }
  static F Sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F MulF(F a, F b) { return _mm256_mul_ps(a, b); }
  static F Div(F a, F b) { return _mm256_div_ps(a, b); }
  static F Min(F a, F b) { return _mm256_min_ps(a, b); }
  static F Max(F a, F b) { return _mm256_max_ps(a, b); }

  static I Add(I a, I b) { return _mm256_add_epi32(a, b); }
  static I Sub(I a, I b) { return _mm256_sub_epi32(a, b); }
  static I MulLo(I a, I b) { return _mm256_mullo_epi32(a, b); }
  static I MinI(I a, I b) { return _mm256_min_epi32(a, b); }
  static I MaxI(I a, I b) { return _mm256_max_epi32(a, b); }
  static I And(I a, I b) { return _mm256_and_si256(a, b); }
  static I ShiftRight8(I a) { return _mm256_srli_epi32(a, 8); }

  static I Trunc(F v) { return _mm256_cvttps_epi32(v); }
  static F ToFloat(I v) { return _mm256_cvtepi32_ps(v); }

  static F GatherF(const float* base, I at) { return _mm256_i32gather_ps(base, at, 4); }
  // Floats p[index] for indices in [0, 16).
  static F Permute16(const float* p, I index) {
    const F low = _mm256_permutevar8x32_ps(_mm256_loadu_ps(p), index);
    const F high = _mm256_permutevar8x32_ps(_mm256_loadu_ps(p + 8), index);
    return _mm256_blendv_ps(low, high, _mm256_castsi256_ps(_mm256_cmpgt_epi32(index, SetI(7))));
  }

  static int32_t First(I v) { return _mm256_cvtsi256_si32(v); }
  static int32_t Last(I v) { return _mm256_extract_epi32(v, 7); }
  // Whether every lane, taken unsigned, is below n.
  static bool AllBelow(I v, int32_t n) {
    if (n <= 0) return false;  // nothing is below 0 (and n - 1 would wrap)
    const I inside = _mm256_cmpeq_epi32(_mm256_min_epu32(v, SetI(n - 1)), v);
    return _mm256_movemask_epi8(inside) == -1;
  }
  static I LoadI(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const I*>(p)); }
  static void StoreI(int32_t* p, I v) { _mm256_store_si256(reinterpret_cast<I*>(p), v); }

  // Byte windows of a plane row (16 bytes, in both halves of the register,
  // so that one in-lane byte shuffle reaches all of them), and the pairs of
  // adjacent bytes at each lane's offset into one (left byte low).
  using B = __m256i;
  static constexpr int kWindow = 16;
  static B LoadWindow(const uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static I Pairs(B window, I offset) {
    // Bytes offset and offset + 1 into the two low bytes of each lane; the
    // high bytes select nothing (bit 7 set).
    const I index = _mm256_or_si256(
        _mm256_or_si256(offset, _mm256_slli_epi32(_mm256_add_epi32(offset, SetI(1)), 8)),
        SetI(static_cast<int32_t>(0x80800000u)));
    return _mm256_shuffle_epi8(window, index);
  }

  static M Less(I a, I b) { return _mm256_cmpgt_epi32(b, a); }
  static M Not(M m) { return _mm256_xor_si256(m, _mm256_set1_epi32(-1)); }
  static M AndNot(M a, M b) { return _mm256_andnot_si256(a, b); }
  static M AndM(M a, M b) { return _mm256_and_si256(a, b); }
  static M All() { return _mm256_set1_epi32(-1); }
  static M None() { return _mm256_setzero_si256(); }
  static F Select(M m, F if_true, F if_false) {
    return _mm256_blendv_ps(if_false, if_true, _mm256_castsi256_ps(m));
  }
  static I SelectI(M m, I if_true, I if_false) { return _mm256_blendv_epi8(if_false, if_true, m); }
  static bool Any(M m) { return !_mm256_testz_si256(m, m); }
  static M Finite(F v) {
    const F magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
    return _mm256_castps_si256(
        _mm256_cmp_ps(magnitude, _mm256_set1_ps(__builtin_inff()), _CMP_LT_OQ));
  }

  // The low byte of each lane, in lane order.
  static void StoreLowBytes(uint8_t* p, I v) {
    const I low = _mm256_shuffle_epi8(
        v, _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8,
                            12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    const I packed = _mm256_permutevar8x32_epi32(low, _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
  }
};

}  // namespace

namespace warp {
namespace simd {

RowFunctions Avx2Functions(bool feathering) { return FunctionsOf<Avx2>(feathering); }

}  // namespace simd
}  // namespace warp
