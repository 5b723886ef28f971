// The hand-written warp rows for AVX-512 processors (16 lanes). This file
// alone is compiled with AVX-512 F, BW, VL and VBMI (byte permutes); its
// functions run only after the dispatcher has seen those features.
#include <immintrin.h>

#include <cstdint>

#include "warp/warp_simd.h"

namespace {

#include "warp/warp_simd_rows.h"

struct Avx512 {
  using F = __m512;
  using I = __m512i;
  using M = __mmask16;
  static constexpr int kLanes = 16;

  static F Set(float v) { return _mm512_set1_ps(v); }
  static I SetI(int32_t v) { return _mm512_set1_epi32(v); }
  static I Iota() {
    return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  }
  static F Load(const float* p) { return _mm512_loadu_ps(p); }
  static void Store(float* p, F v) { _mm512_storeu_ps(p, v); }

  static F AddF(F a, F b) { return _mm512_add_ps(a, b); }
  static F Sub(F a, F b) { return _mm512_sub_ps(a, b); }
  static F MulF(F a, F b) { return _mm512_mul_ps(a, b); }
  static F Div(F a, F b) { return _mm512_div_ps(a, b); }
  static F Min(F a, F b) { return _mm512_min_ps(a, b); }
  static F Max(F a, F b) { return _mm512_max_ps(a, b); }

  static I Add(I a, I b) { return _mm512_add_epi32(a, b); }
  static I Sub(I a, I b) { return _mm512_sub_epi32(a, b); }
  static I MulLo(I a, I b) { return _mm512_mullo_epi32(a, b); }
  static I MinI(I a, I b) { return _mm512_min_epi32(a, b); }
  static I MaxI(I a, I b) { return _mm512_max_epi32(a, b); }
  static I And(I a, I b) { return _mm512_and_si512(a, b); }
  static I ShiftRight8(I a) { return _mm512_srli_epi32(a, 8); }

  static I Trunc(F v) { return _mm512_cvttps_epi32(v); }
  static F ToFloat(I v) { return _mm512_cvtepi32_ps(v); }

  static F GatherF(const float* base, I at) { return _mm512_i32gather_ps(at, base, 4); }
  // Floats p[index] for indices in [0, 16).
  static F Permute16(const float* p, I index) {
    return _mm512_permutexvar_ps(index, _mm512_loadu_ps(p));
  }

  static int32_t First(I v) { return _mm_cvtsi128_si32(_mm512_castsi512_si128(v)); }
  static int32_t Last(I v) {
    return _mm_extract_epi32(_mm512_extracti32x4_epi32(v, 3), 3);
  }
  // Whether every lane, taken unsigned, is below n.
  static bool AllBelow(I v, int32_t n) {
    return _mm512_cmp_epu32_mask(v, SetI(n), _MM_CMPINT_LT) == 0xFFFF;
  }
  static I LoadI(const int32_t* p) { return _mm512_load_si512(p); }
  static void StoreI(int32_t* p, I v) { _mm512_store_si512(p, v); }

  // Byte windows of a plane row, and the pairs of adjacent bytes at each
  // lane's offset into one (left byte low).
  using B = __m512i;
  static constexpr int kWindow = 64;
  static B LoadWindow(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static I Pairs(B window, I offset) {
    // Bytes offset and offset + 1 into the two low bytes of each lane; the
    // two high bytes are zeroed.
    const I index = _mm512_or_si512(offset, _mm512_slli_epi32(_mm512_add_epi32(offset, SetI(1)), 8));
    return _mm512_maskz_permutexvar_epi8(0x3333333333333333ull, index, window);
  }

  static M Less(I a, I b) { return _mm512_cmplt_epi32_mask(a, b); }
  static M Not(M m) { return static_cast<M>(~m); }
  static M AndNot(M a, M b) { return static_cast<M>(~a & b); }
  static M AndM(M a, M b) { return static_cast<M>(a & b); }
  static M All() { return 0xFFFF; }
  static M None() { return 0; }
  static F Select(M m, F if_true, F if_false) { return _mm512_mask_blend_ps(m, if_false, if_true); }
  static I SelectI(M m, I if_true, I if_false) {
    return _mm512_mask_blend_epi32(m, if_false, if_true);
  }
  static bool Any(M m) { return m != 0; }
  static M Finite(F v) {
    const F magnitude = _mm512_abs_ps(v);
    return _mm512_cmp_ps_mask(magnitude, _mm512_set1_ps(__builtin_inff()), _CMP_LT_OQ);
  }

  static void StoreLowBytes(uint8_t* p, I v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtepi32_epi8(v));
  }
};

}  // namespace

namespace warp {
namespace simd {

RowFunctions Avx512Functions(bool feathering) { return FunctionsOf<Avx512>(feathering); }

}  // namespace simd
}  // namespace warp
