/*
 * Resamples the input image one output byte at a time. Each output pixel's position is divided
 * down to a map position, the map is interpolated there, and the result is scaled to an input
 * position where four taps are blended. Feathering kernels then fade the blend toward the
 * background level. Map reads clamp to the map's edge in every kernel, while input taps outside
 * the image clamp only without feathering. The nested loops share no state between pixels, so
 * their order does not affect the result.
 */
#include "warp/warp_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace warp {
namespace {

// Truncation toward zero; NaN, infinities and values outside the 32-bit
// range give INT32_MIN.
int32_t TruncOrOutside(float v) {
  // The range test must come before the cast, since converting an out-of-range float to an integer
  // is undefined in C++.
  if (std::isfinite(v) && std::fabs(v) < 2147483648.0f) return static_cast<int32_t>(v);
  return std::numeric_limits<int32_t>::min();
}

float Weight01(float d) {
  // Without this test a NaN would pass through both std::min and std::max below, as their
  // comparisons with it are false.
  if (std::isnan(d)) return 1.0f;
  return std::max(std::min(d, 1.0f), 0.0f);
}

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return std::max(std::min(v, hi), lo); }

int32_t Min(const halide_buffer_t& b, int d) { return b.dim[d].min; }
// Inclusive; an extent of 0 gives min - 1, so a loop over an empty output dimension runs zero
// times.
int32_t Max(const halide_buffer_t& b, int d) { return b.dim[d].min + b.dim[d].extent - 1; }

template <typename T>
T* At(const halide_buffer_t& b, int32_t x, int32_t y, int32_t c) {
  int64_t offset = 0;
  const int32_t pos[3] = {x, y, c};
  for (int d = 0; d < 3; ++d) {
    // Strides count elements, not bytes, because the sum is added to a T pointer.
    offset += static_cast<int64_t>(pos[d] - b.dim[d].min) * b.dim[d].stride;
  }
  return reinterpret_cast<T*>(b.host) + offset;
}

}  // namespace

void WarpReference(WarpKernel kernel, const halide_buffer_t& input, const halide_buffer_t& uv,
                   float xy_scale, float uv_scale, float pixel_aspect_ratio,
                   halide_buffer_t* result) {
  const bool feathering = Feathers(kernel);
  const float b = static_cast<float>(BackgroundLevel(kernel));
  const halide_buffer_t& out = *result;

  for (int32_t c = Min(out, 2); c <= Max(out, 2); ++c) {
    for (int32_t y = Min(out, 1); y <= Max(out, 1); ++y) {
      const float my = (static_cast<float>(y) / xy_scale) / pixel_aspect_ratio;
      const int32_t iy = TruncOrOutside(my);
      const int32_t iy0 = Clamp(iy, Min(uv, 1), Max(uv, 1));
      const int32_t iy1 = Clamp(iy + 1, Min(uv, 1), Max(uv, 1));
      // With y = 6, xy_scale = 4 and an aspect ratio of 1, my is 1.5: rows 1 and 2, each weighing
      // 0.5.
      const float fy = Weight01(my - static_cast<float>(iy));

      for (int32_t x = Min(out, 0); x <= Max(out, 0); ++x) {
        const float mx = static_cast<float>(x) / xy_scale;
        const int32_t ix = TruncOrOutside(mx);
        const int32_t ix0 = Clamp(ix, Min(uv, 0), Max(uv, 0));
        const int32_t ix1 = Clamp(ix + 1, Min(uv, 0), Max(uv, 0));
        const float fx = Weight01(mx - static_cast<float>(ix));

        auto map_value = [&](int32_t k) {
          const int32_t kk = Clamp(k, Min(uv, 2), Max(uv, 2));
          auto m = [&](int32_t i, int32_t j) { return *At<const float>(uv, i, j, kk); };
          return (m(ix1, iy1) * fx + m(ix0, iy1) * (1.0f - fx)) * fy +
                 (m(ix1, iy0) * fx + m(ix0, iy0) * (1.0f - fx)) * (1.0f - fy);
        };
        const float u = map_value(0);
        const float v = map_value(1);

        // The half-pixel shifts keep pixel centres aligned: u = 10 at uv_scale 2 gives 20.5.
        const float sx = (u + 0.5f) * uv_scale - 0.5f;
        const float sy = ((v + 0.5f) * uv_scale) * pixel_aspect_ratio - 0.5f;
        const int32_t jx = TruncOrOutside(sx);
        const int32_t jy = TruncOrOutside(sy);
        const float gx = Weight01(sx - static_cast<float>(jx));
        const float gy = Weight01(sy - static_cast<float>(jy));

        auto tap = [&](int32_t px, int32_t py) {
          const bool inside = px >= Min(input, 0) && px <= Max(input, 0) && py >= Min(input, 1) &&
                              py <= Max(input, 1) && c >= Min(input, 2) && c <= Max(input, 2);
          // If the last column is 9, sx = 9.25 blends 0.75 of column 9 with 0.25 of b.
          if (feathering && !inside) return b;
          return static_cast<float>(*At<const uint8_t>(
              input, Clamp(px, Min(input, 0), Max(input, 0)),
              Clamp(py, Min(input, 1), Max(input, 1)), Clamp(c, Min(input, 2), Max(input, 2))));
        };
        const float sample = (tap(jx + 1, jy + 1) * gx + tap(jx, jy + 1) * (1.0f - gx)) * gy +
                             (tap(jx + 1, jy) * gx + tap(jx, jy) * (1.0f - gx)) * (1.0f - gy);

        float r = sample;
        if (feathering) {
          const float w = map_value(2);
          const bool finite = std::isfinite(sx) && std::isfinite(sy) && std::isfinite(w);
          // A weight of 0 keeps the sample and 1 gives b; w = 0.5 turns 200 over b = 0 into 150.
          r = finite ? (1.0f - w * w) * (sample - b) + b : b;
        }
        *At<uint8_t>(out, x, y, c) = static_cast<uint8_t>(TruncOrOutside(r));
      }
    }
  }
}

}  // namespace warp
