// Halide generator of the warp kernels: resamples one 8-bit image through a
// subsampled float coordinate map with bilinear filtering, optionally fading
// each sample toward a fixed background level by a per-texel feather weight.
//
// One generator serves all four kernels; the build runs it once per kernel
// and instruction-set level:
//   feathering=true  background=0|16|128   map of (x, y, weight) texels
//   feathering=false                       map of (x, y) texels, taps clamped
//
// The arithmetic mirrors warp_reference.cc operation by operation; the build
// asks for strict floating point so that both give the same bytes.

#include <cstdint>
#include <functional>
#include <limits>

#include "Halide.h"

namespace {

using Halide::Expr;
using Halide::Func;
using Halide::TailStrategy;
using Halide::Var;

// Truncation toward zero; NaN, infinities and values outside the 32-bit
// range give INT32_MIN, which lies outside every image, so such a position
// reads the background (or the first column or row when taps are clamped).
// (Strict floating point keeps the comparison false for NaN.)
Expr TruncOrOutside(Expr v) {
  return Halide::select(Halide::abs(v) < 2147483648.0f, Halide::cast<int32_t>(v),
                        Halide::Int(32).min());
}

// Bilinear weight of the far tap: the distance from the near tap limited to
// [0, 1]; NaN gives 1.
Expr Weight01(Expr d) { return Halide::select(d < 1.0f, Halide::max(d, 0.0f), 1.0f); }

class WarpImage : public Halide::Generator<WarpImage> {
 public:
  GeneratorParam<bool> feathering{"feathering", true};
  GeneratorParam<int> background{"background", 0};
  // Interpolate every map row along x once per call, then each output row
  // from two of them: far fewer map reads when the map has few rows, at the
  // cost of a scratch buffer of output width x map rows x channels floats.
  GeneratorParam<bool> from_map_rows{"from_map_rows", false};

  Input<Halide::Buffer<uint8_t>> input{"input", 3};
  Input<Halide::Buffer<float>> uv{"uv", 3};
  Input<float> xy_scale{"xy_scale", 0.0f};
  Input<float> uv_scale{"uv_scale", 0.0f};
  Input<float> pixel_aspect_ratio{"pixel_aspect_ratio", 0.0f};
  Output<Halide::Buffer<uint8_t>> result{"result", 3};

  void generate() {
    const int map_channels = feathering ? 3 : 2;
    Var x("x"), y("y"), c("c"), j("j"), k("k");

    // Map position, taps and weights depend on the column or the row only.
    Func col("col"), row("row");
    {
      Expr mx = Halide::cast<float>(x) / xy_scale;
      Expr ix = TruncOrOutside(mx);
      col(x) = {Halide::clamp(ix, uv.dim(0).min(), uv.dim(0).max()),
                Halide::clamp(ix + 1, uv.dim(0).min(), uv.dim(0).max()),
                Weight01(mx - Halide::cast<float>(ix))};
      Expr my = (Halide::cast<float>(y) / xy_scale) / pixel_aspect_ratio;
      Expr iy = TruncOrOutside(my);
      row(y) = {Halide::clamp(iy, uv.dim(1).min(), uv.dim(1).max()),
                Halide::clamp(iy + 1, uv.dim(1).min(), uv.dim(1).max()),
                Weight01(my - Halide::cast<float>(iy))};
    }
    Expr ix0 = col(x)[0], ix1 = col(x)[1], fx = col(x)[2];
    Expr iy0 = row(y)[0], iy1 = row(y)[1], fy = row(y)[2];

    // The map interpolated along x at map row `jj`, for output column x.
    auto along_x = [&](Expr jj, Expr kk) {
      kk = Halide::clamp(kk, uv.dim(2).min(), uv.dim(2).max());
      return uv(ix1, jj, kk) * fx + uv(ix0, jj, kk) * (1.0f - fx);
    };
    Func map_rows("map_rows");
    if (from_map_rows) {
      map_rows(x, j, k) = along_x(j, k);
      result(x, y, c) = Warped(
          [&](int kk) { return map_rows(x, iy1, kk) * fy + map_rows(x, iy0, kk) * (1.0f - fy); },
          c);
    } else {
      result(x, y, c) =
          Warped([&](int kk) { return along_x(iy1, kk) * fy + along_x(iy0, kk) * (1.0f - fy); }, c);
    }

    // Buffer constraints: any layout for the images, adjacent channels in
    // the map.
    input.dim(0).set_stride(Expr());
    result.dim(0).set_stride(Expr());
    uv.dim(0).set_stride(map_channels);
    uv.dim(2).set_extent(map_channels);

    // Tiles of 8 rows run in parallel, rows in vectors of 16 pixels; the
    // last tile and the last vector shift inward, hence a minimum output of
    // 16 x 8.
    Var yo("yo"), yi("yi");
    Expr planar = input.dim(0).stride() == 1 && result.dim(0).stride() == 1;
    Expr interleaved = input.dim(0).stride() == 3 && input.dim(2).stride() == 1 &&
                       input.dim(2).extent() == 3 && result.dim(0).stride() == 3 &&
                       result.dim(2).stride() == 1 && result.dim(2).extent() == 3;
    result.split(y, yo, yi, 8, TailStrategy::ShiftInwards)
        .vectorize(x, 16, TailStrategy::ShiftInwards)
        .reorder(x, yi, yo, c)
        .parallel(yo);
    result.specialize(planar);
    result.specialize(interleaved).reorder(c, x, yi, yo).unroll(c);

    if (from_map_rows) {
      map_rows.compute_root()
          .reorder(k, x, j)
          .bound(k, 0, map_channels)
          .unroll(k)
          .vectorize(x, 16, TailStrategy::GuardWithIf)
          .parallel(j);
    }
  }

 private:
  // The output byte at (x, y, c) given the map's value in channel k there.
  Expr Warped(const std::function<Expr(int)>& map_value, Var c) {
    const float b = static_cast<float>(static_cast<int>(background));
    Expr u = map_value(0);
    Expr v = map_value(1);
    Expr sx = (u + 0.5f) * uv_scale - 0.5f;
    Expr sy = ((v + 0.5f) * uv_scale) * pixel_aspect_ratio - 0.5f;
    Expr jx = TruncOrOutside(sx);
    Expr jy = TruncOrOutside(sy);
    Expr gx = Weight01(sx - Halide::cast<float>(jx));
    Expr gy = Weight01(sy - Halide::cast<float>(jy));

    auto clamped = [&](Expr px, Expr py) {
      return Halide::cast<float>(input(Halide::clamp(px, input.dim(0).min(), input.dim(0).max()),
                                       Halide::clamp(py, input.dim(1).min(), input.dim(1).max()),
                                       Halide::clamp(c, input.dim(2).min(), input.dim(2).max())));
    };
    // The inside tests are 32-bit lane masks combined bitwise: boolean
    // vectors of 16 lanes would be packed to bytes and widened again.
    auto lane_mask = [](Expr cond) { return Halide::select(cond, -1, 0); };
    Expr x0 = input.dim(0).min(), x1 = input.dim(0).max();
    Expr y0 = input.dim(1).min(), y1 = input.dim(1).max();
    Expr channel_inside = c >= input.dim(2).min() && c <= input.dim(2).max();
    Expr in_x0 = lane_mask(jx >= x0) & lane_mask(jx <= x1);
    Expr in_x1 = lane_mask(jx >= x0 - 1) & lane_mask(jx < x1);
    Expr in_y0 = Halide::select(channel_inside, lane_mask(jy >= y0) & lane_mask(jy <= y1), 0);
    Expr in_y1 = Halide::select(channel_inside, lane_mask(jy >= y0 - 1) & lane_mask(jy < y1), 0);
    auto tap = [&](Expr px, Expr py, Expr in_x, Expr in_y) {
      if (!feathering) return clamped(px, py);
      return Halide::select((in_x & in_y) < 0, clamped(px, py), b);
    };
    Expr sample = (tap(jx + 1, jy + 1, in_x1, in_y1) * gx + tap(jx, jy + 1, in_x0, in_y1) * (1.0f - gx)) * gy +
                  (tap(jx + 1, jy, in_x1, in_y0) * gx + tap(jx, jy, in_x0, in_y0) * (1.0f - gx)) * (1.0f - gy);

    Expr out = sample;
    if (feathering) {
      Expr w = map_value(2);
      Expr faded = (1.0f - w * w) * (sample - b) + b;
      // A non-finite map value (a texel the input camera does not see, or a
      // corrupt one) shows the background rather than arithmetic on NaN. A
      // non-finite position already samples exactly b (all four taps lie
      // outside the input), so only the weight needs the test.
      out = Halide::select(Halide::abs(w) < std::numeric_limits<float>::infinity(), faded, b);
    }
    // The low 8 bits of the truncated value: nothing saturates or rounds.
    return Halide::cast<uint8_t>(TruncOrOutside(out));
  }
};

}  // namespace

HALIDE_REGISTER_GENERATOR(WarpImage, warp_image)
