// Hand-written vector forms of the warp kernels for processors with AVX2 and
// FMA, or AVX-512. Where a map is smooth, the taps of a vector of pixels lie
// in a few adjacent columns of at most three input rows: they load those
// row windows and pick each pixel's 2x2 block out with a byte shuffle
// (the generated kernels, and gather instructions, fetch every tap on its
// own), and read blocks one by one elsewhere. Rows run on the Halide
// runtime's pool in chunks of whole map cells taken by whichever thread is
// free, each chunk interpolating the map rows it needs into a per-thread
// scratch that stays in the core's cache. The AVX2 rows' arithmetic is the
// reference's, operation by operation and without fused multiply-adds, so
// their bytes equal those of warp_reference.cc and of the strict generated
// levels. The AVX-512 rows take 32 pixels at a time in fixed point where
// all their taps lie inside the plane close together, or where none is seen
// (each byte the reference's or one off), and the reference's arithmetic
// elsewhere.
//
// They serve the planar 8-bit layouts the stitcher passes (columns adjacent,
// rows forward) and leave every other call, every invalid one and every
// bounds query to the generated kernel of the same level, which validates,
// reports and computes exactly as before. warp.h declares the entries
// (SimdFunction); this header is the interface between the per-call driver
// (warp_simd.cc) and the per-instruction-set row loops.
#ifndef WARP_WARP_SIMD_H_
#define WARP_WARP_SIMD_H_

#include <cstdint>

#include "HalideRuntime.h"
#include "warp/warp.h"

namespace warp {

namespace simd {

// What the vector code needs of one call, in plain integers. Coordinates are
// absolute, as in the buffers.
struct Geometry {
  bool feathering;
  float background;
  int channels;  // floats per map texel

  float xy_scale, uv_scale, pixel_aspect_ratio;

  int32_t out_x0;  // first output column
  int32_t width;   // output columns, at least 16
  int32_t padded_width;  // floats per channel in a scratch map row

  // The map: texel (i, j) channel k lies at
  // uv + (j - uv_y0) * uv_row_stride + (i - uv_x0) * channels + k.
  const float* uv;
  int64_t uv_row_stride;
  int32_t uv_x0, uv_x1, uv_y0, uv_y1;
};

// One input channel as the taps see it: bytes of a row adjacent, rows
// `row_stride` apart, the pixel (x0, y0) at `plane`.
struct Plane {
  const uint8_t* plane;
  int32_t x0, x1, y0, y1;  // x1 > x0
  int32_t row_stride;      // 0 when the plane has one row
  // Element index of the plane's last byte: nothing beyond it is read.
  int32_t last_byte;
  // False when the output channel lies outside the input's channels: every
  // feathering tap is then the background.
  bool channel_inside;
};

// Writes the map row `j` (already clamped into the map) interpolated along x
// for every output column, channel k at `dst + k * padded_width`; rows that
// also carry input positions (`position_rows`) follow with the column and the
// row position, in 1/65536 of an input pixel, as channels `channels` and
// `channels + 1`.
using MapRowFunction = void (*)(const Geometry& g, int32_t j, float* dst);

// Writes one output row from the map rows iy0 and iy1 (as MapRowFunction
// wrote them at `row0` and `row1`) blended by the row weight `fy`.
using PixelRowFunction = void (*)(const Geometry& g, const Plane& p, const float* row0,
                                  const float* row1, float fy, uint8_t* out);

struct RowFunctions {
  MapRowFunction map_row;
  PixelRowFunction pixels;
  bool position_rows;
};

RowFunctions Avx2Functions(bool feathering);
RowFunctions Avx512Functions(bool feathering);

}  // namespace simd
}  // namespace warp

#endif  // WARP_WARP_SIMD_H_
