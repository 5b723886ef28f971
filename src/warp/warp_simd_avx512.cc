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

  // The fixed-point form of two vectors (32 pixels in 16-bit lanes). The
  // map rows carry each column's input position in 1/65536 of a pixel, so a
  // rounded conversion gives the tap column in the high half and the weight
  // in the low half; samples are kept in 1/64 of a level and blended with
  // rounding 15-bit multiplies. A pixel lies within 0.05 of a level of the
  // reference's float sample, so its byte is the reference's, or one off
  // where that sample lies that close to a whole level. It serves pixels
  // whose taps all lie inside the plane, with weights (feathering) within
  // [-1, 1]: there the float path's clamping and background play no part.
  static constexpr bool kPositionRows = true;
  struct PositionRows {
    const float *x0, *x1, *y0, *y1;  // positions on the two map rows
    const float *w0, *w1;            // feathering weights on them
    F wy0, wy1;
    const uint8_t* plane;
    int64_t row_stride, last_byte;
    int32_t plane_x0, plane_y0;
    I x_min, y_min, x_span, y_span;  // 16-bit lanes
    I background;                    // 16-bit lanes, in 1/64 of a level
  };

  // Blocks start at column and row 0 or later: there rounding a position
  // to the nearest step, and taking the whole part below it, agrees with
  // the reference's truncation toward zero. Tap columns and rows must fit
  // in 16 bits.
  static bool StartPositionRows(const warp::simd::Geometry& g, const warp::simd::Plane& p,
                                const float* row0, const float* row1, float fy,
                                PositionRows* rows) {
    const int32_t x_min = p.x0 > 0 ? p.x0 : 0, y_min = p.y0 > 0 ? p.y0 : 0;
    if (!p.channel_inside || p.x1 <= x_min || p.y1 <= y_min || p.x1 >= 32000 ||
        p.y1 >= 32000) {
      return false;
    }
    const int32_t pw = g.padded_width;
    rows->x0 = row0 + g.channels * pw;
    rows->x1 = row1 + g.channels * pw;
    rows->y0 = row0 + (g.channels + 1) * pw;
    rows->y1 = row1 + (g.channels + 1) * pw;
    rows->w0 = row0 + 2 * pw;  // read by the feathering kernels only
    rows->w1 = row1 + 2 * pw;
    rows->wy0 = Set(1.0f - fy);
    rows->wy1 = Set(fy);
    rows->plane = p.plane;
    rows->row_stride = p.row_stride;
    rows->last_byte = p.last_byte;
    rows->plane_x0 = p.x0;
    rows->plane_y0 = p.y0;
    rows->x_min = _mm512_set1_epi16(static_cast<int16_t>(x_min));
    rows->y_min = _mm512_set1_epi16(static_cast<int16_t>(y_min));
    rows->x_span = _mm512_set1_epi16(static_cast<int16_t>(p.x1 - x_min));
    rows->y_span = _mm512_set1_epi16(static_cast<int16_t>(p.y1 - y_min));
    rows->background = _mm512_set1_epi16(static_cast<int16_t>(g.background * 64.0f));
    return true;
  }

  // Writes the 32 pixels from column i and returns true, or returns false
  // without writing when one of them is not one this form serves.
  template <bool kFeathering>
  __attribute__((always_inline)) static bool TwoVectors(const PositionRows& r, int32_t i,
                                                        uint8_t* out) {
    // Blended as the reference blends its map values, without fused
    // multiply-adds: at a map scale of 1 the half-pixel shifts and the scale
    // lose nothing, so the positions are the reference's, and a position on
    // a whole pixel stays whole (its sample exact).
    auto blend_rows = [&](const float* a, const float* b) __attribute__((always_inline)) {
      return AddF(MulF(Load(b), r.wy1), MulF(Load(a), r.wy0));
    };
    auto fixed = [&](const float* a, const float* b) __attribute__((always_inline)) {
      return _mm512_cvtps_epi32(blend_rows(a, b));
    };
    // 16-bit halves of the two vectors' 32-bit lanes, in pixel order.
    const I low_halves = _mm512_setr_epi32(
        0x00020000, 0x00060004, 0x000A0008, 0x000E000C, 0x00120010, 0x00160014, 0x001A0018,
        0x001E001C, 0x00220020, 0x00260024, 0x002A0028, 0x002E002C, 0x00320030, 0x00360034,
        0x003A0038, 0x003E003C);
    const I high_halves = _mm512_add_epi16(low_halves, _mm512_set1_epi16(1));
    const I qx0 = fixed(r.x0 + i, r.x1 + i), qx1 = fixed(r.x0 + i + 16, r.x1 + i + 16);
    const I qy0 = fixed(r.y0 + i, r.y1 + i), qy1 = fixed(r.y0 + i + 16, r.y1 + i + 16);
    const I jx = _mm512_permutex2var_epi16(qx0, high_halves, qx1);
    const I jy = _mm512_permutex2var_epi16(qy0, high_halves, qy1);
    // Every block inside the plane (positions that did not convert give
    // -32768, below it).
    if ((_mm512_cmplt_epu16_mask(_mm512_sub_epi16(jx, r.x_min), r.x_span) &
         _mm512_cmplt_epu16_mask(_mm512_sub_epi16(jy, r.y_min), r.y_span)) != 0xFFFFFFFFu) {
      if constexpr (kFeathering) {
        // Where the map leaves the pixels unseen (or sends them far
        // outside the plane) every tap is the background, and so is the
        // pixel.
        const I outside = _mm512_set1_epi16(INT16_MIN);
        if ((_mm512_cmpeq_epi16_mask(jx, outside) | _mm512_cmpeq_epi16_mask(jy, outside)) ==
            0xFFFFFFFFu) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                              _mm512_cvtepi16_epi8(_mm512_srli_epi16(r.background, 6)));
          return true;
        }
      }
      return false;
    }
    // ...and within one window of four rows.
    const int32_t first_x = static_cast<int16_t>(_mm_extract_epi16(_mm512_castsi512_si128(jx), 0));
    const int32_t last_x =
        static_cast<int16_t>(_mm_extract_epi16(_mm512_extracti32x4_epi32(jx, 3), 7));
    const int32_t first_y = static_cast<int16_t>(_mm_extract_epi16(_mm512_castsi512_si128(jy), 0));
    const int32_t last_y =
        static_cast<int16_t>(_mm_extract_epi16(_mm512_extracti32x4_epi32(jy, 3), 7));
    const int32_t bx = first_x < last_x ? first_x : last_x;
    const int32_t by = first_y < last_y ? first_y : last_y;
    const I dx = _mm512_sub_epi16(jx, _mm512_set1_epi16(static_cast<int16_t>(bx)));
    const I dy = _mm512_sub_epi16(jy, _mm512_set1_epi16(static_cast<int16_t>(by)));
    if ((_mm512_cmplt_epu16_mask(dx, _mm512_set1_epi16(kWindow - 1)) &
         _mm512_cmplt_epu16_mask(dy, _mm512_set1_epi16(3))) != 0xFFFFFFFFu) {
      return false;
    }
    const int64_t at0 = (by - r.plane_y0) * r.row_stride + (bx - r.plane_x0);
    const int64_t at1 = at0 + r.row_stride, at2 = at1 + r.row_stride, at3 = at2 + r.row_stride;
    if (at2 + kWindow - 1 > r.last_byte) return false;

    I fade0, fade1;
    if constexpr (kFeathering) {
      // The pixel moves toward the background by w^2, which lies in [0, 1]
      // exactly where |w| <= 1 (not where w is NaN). Taking the fade from
      // the sample, rather than scaling the sample by 1 - w^2, leaves a
      // sample that does not fade (w = 0) exact, and a whole fade (w = 1)
      // the background.
      const F w0 = blend_rows(r.w0 + i, r.w1 + i), w1 = blend_rows(r.w0 + i + 16, r.w1 + i + 16);
      const F square0 = _mm512_mul_ps(w0, w0), square1 = _mm512_mul_ps(w1, w1);
      const F one = Set(1.0f);
      if ((_mm512_cmp_ps_mask(square0, one, _CMP_LE_OQ) &
           _mm512_cmp_ps_mask(square1, one, _CMP_LE_OQ)) != 0xFFFF) {
        return false;
      }
      // In 1/32768, the top step held as 32767.
      const F q15 = Set(32768.0f);
      const I most = SetI(32767);
      fade0 = _mm512_min_epi32(_mm512_cvtps_epi32(_mm512_mul_ps(square0, q15)), most);
      fade1 = _mm512_min_epi32(_mm512_cvtps_epi32(_mm512_mul_ps(square1, q15)), most);
    }

    // Each pixel's byte pair (left low) on its block's top and bottom row.
    const I index = _mm512_or_si512(
        dx, _mm512_slli_epi16(_mm512_add_epi16(dx, _mm512_set1_epi16(1)), 8));
    const I p0 = _mm512_permutexvar_epi8(index, LoadWindow(r.plane + at0));
    const I p1 = _mm512_permutexvar_epi8(index, LoadWindow(r.plane + at1));
    const I p2 = _mm512_permutexvar_epi8(index, LoadWindow(r.plane + at2));
    __builtin_prefetch(r.plane + at3 + r.row_stride);
    __builtin_prefetch(r.plane + at3 + 2 * r.row_stride);
    __builtin_prefetch(r.plane + at3 + 3 * r.row_stride);
    const __mmask32 below_first = _mm512_test_epi16_mask(dy, dy);
    const __mmask32 below_second = _mm512_cmpgt_epi16_mask(dy, _mm512_set1_epi16(1));
    I top = _mm512_mask_blend_epi16(below_first, p0, p1);
    I bottom = _mm512_mask_blend_epi16(below_first, p1, p2);
    if (below_second != 0) {
      // Rows tilted by two or more across the 32 pixels: a fourth row.
      if (at3 + kWindow - 1 > r.last_byte) return false;
      const I p3 = _mm512_permutexvar_epi8(index, LoadWindow(r.plane + at3));
      top = _mm512_mask_blend_epi16(below_second, top, p2);
      bottom = _mm512_mask_blend_epi16(below_second, bottom, p3);
    }

    // Weights in 1/32768 (the low halves hold them in 1/65536).
    const I gx = _mm512_srli_epi16(_mm512_permutex2var_epi16(qx0, low_halves, qx1), 1);
    const I gy = _mm512_srli_epi16(_mm512_permutex2var_epi16(qy0, low_halves, qy1), 1);
    // Samples in 1/64 of a level: each pair's left byte and the step to its
    // right one, scaled, in one multiply-add of its bytes each.
    auto along_x = [&](I pairs) __attribute__((always_inline)) {
      const I left = _mm512_maddubs_epi16(pairs, _mm512_set1_epi16(64));
      const I step = _mm512_maddubs_epi16(pairs, _mm512_set1_epi16(0x40C0));
      return _mm512_add_epi16(left, _mm512_mulhrs_epi16(step, gx));
    };
    const I upper = along_x(top), lower = along_x(bottom);
    I sample = _mm512_add_epi16(upper, _mm512_mulhrs_epi16(_mm512_sub_epi16(lower, upper), gy));
    if constexpr (kFeathering) {
      const I fade = _mm512_permutex2var_epi16(fade0, low_halves, fade1);
      sample = _mm512_sub_epi16(
          sample, _mm512_mulhrs_epi16(_mm512_sub_epi16(sample, r.background), fade));
    }
    // Whole levels, truncated as the reference truncates.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm512_cvtepi16_epi8(_mm512_srli_epi16(sample, 6)));
    return true;
  }

  // Writes runs of 32 pixels from column i as long as this form serves
  // them, and returns the column where it stopped: the start of 32 pixels
  // it does not serve, or the first column with fewer than 32 left before
  // `end`. Out of line, so that its loop keeps its values in registers.
  template <bool kFeathering>
  __attribute__((noinline)) static int32_t TwoVectorsFrom(const PositionRows& r, int32_t i,
                                                          int32_t end, uint8_t* out) {
    // A local copy: byte stores may alias anything, and the fields would be
    // reloaded on every step.
    const PositionRows rows = r;
    for (; i + 32 <= end; i += 32) {
      if (!TwoVectors<kFeathering>(rows, i, out)) break;
    }
    return i;
  }
};

}  // namespace

namespace warp {
namespace simd {

RowFunctions Avx512Functions(bool feathering) { return FunctionsOf<Avx512>(feathering); }

}  // namespace simd
}  // namespace warp
