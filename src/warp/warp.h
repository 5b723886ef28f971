// Warp kernels: resample one 8-bit image plane (or interleaved image) through
// a per-pixel coordinate map with bilinear filtering, fading each sample
// toward a background level by the map's feather weight. The camera frame
// stitcher reprojects every plane of every output frame with them.
//
//   halide_buffer_t in = ..., map = ..., out = ...;   // x, y, c dimensions
//   int err = warp_image_halide_with_feathering(&in, &map, 4.0f, 1.0f, 1.0f, &out);
//   // err == 0, or a negative halide_error_code_t; on error `out` is untouched.
//
// Buffers are Halide runtime descriptors with absolute coordinates: a buffer
// that shows a window of a larger image keeps that image's mins. `input` and
// `result` hold uint8 (planar, interleaved or any strides); `uv` holds float
// texels of adjacent channels (x, y, weight; x, y for `warp_image_halide`),
// one texel per `xy_scale` output columns and per `xy_scale` *
// `pixel_aspect_ratio` output rows. Map x and y are in units of 1/`uv_scale`
// input pixels. `result` must be at least 16 x 8. A `result`, `input` or `uv`
// with null host and device is a bounds query: the call fills in the region it
// would touch and returns 0.
//
// Each kernel is compiled for several instruction-set levels; the first call
// picks the best level the processor supports and keeps it for the process.
// On processors with AVX2 and FMA (or AVX-512) the dispatcher runs a
// hand-written form that reads a vector's taps from windows of the input's
// rows; it serves planar inputs and outputs (the stitcher's planes) and
// hands every other call to the generated kernel of the same level. With
// AVX2 it gives the bytes of the reference arithmetic; with AVX-512 it
// blends pixels whose taps all lie inside the input in fixed point, each
// byte the reference's or one off (as the fused generated levels). It keeps
// a scratch row pair per thread (output width x 2 x channels floats, and
// two more with AVX-512). A generated call
// whose map has few rows allocates a scratch buffer of output width x map
// rows x channels floats, at most 24 MiB; all pixel memory belongs to the
// caller.
// Errors never stop the process: the message is logged at ERROR and the code
// returned (unless the caller installed a Halide error handler of its own).
// Calls may run concurrently on different outputs; each call runs its chunks
// of rows on the Halide runtime's thread pool (taken one at a time by
// whichever thread is free) and returns when all are written.
#ifndef WARP_WARP_H_
#define WARP_WARP_H_

#include <string>

#include "HalideRuntime.h"

// Background 0: luma with full-range black, and interleaved RGB.
int warp_image_halide_with_feathering(halide_buffer_t* input, halide_buffer_t* uv, float xy_scale,
                                      float uv_scale, float pixel_aspect_ratio,
                                      halide_buffer_t* result);
// Background 128: neutral chroma.
int warp_image_halide_with_uv_feathering(halide_buffer_t* input, halide_buffer_t* uv,
                                         float xy_scale, float uv_scale, float pixel_aspect_ratio,
                                         halide_buffer_t* result);
// Background 16: studio-swing luma black.
int warp_image_halide_with_y_studio_swing_feathering(halide_buffer_t* input, halide_buffer_t* uv,
                                                     float xy_scale, float uv_scale,
                                                     float pixel_aspect_ratio,
                                                     halide_buffer_t* result);
// No feathering: a two-channel map, and taps outside the input clamp to its
// nearest edge pixel.
int warp_image_halide(halide_buffer_t* input, halide_buffer_t* uv, float xy_scale, float uv_scale,
                      float pixel_aspect_ratio, halide_buffer_t* result);

// The same calls with the six arguments as an array of pointers, in order
// (the buffer descriptors themselves, pointers to the floats), and the
// argument descriptions of the kernels.
int warp_image_halide_with_feathering_argv(void** args);
int warp_image_halide_with_uv_feathering_argv(void** args);
int warp_image_halide_with_y_studio_swing_feathering_argv(void** args);
int warp_image_halide_argv(void** args);
const halide_filter_metadata_t* warp_image_halide_with_feathering_metadata();
const halide_filter_metadata_t* warp_image_halide_with_uv_feathering_metadata();
const halide_filter_metadata_t* warp_image_halide_with_y_studio_swing_feathering_metadata();
const halide_filter_metadata_t* warp_image_halide_metadata();

namespace warp {

using WarpFunction = int (*)(halide_buffer_t* input, halide_buffer_t* uv, float xy_scale,
                             float uv_scale, float pixel_aspect_ratio, halide_buffer_t* result);

enum class WarpKernel {
  kFeathering = 0,              // background 0
  kUvFeathering = 1,            // background 128
  kYStudioSwingFeathering = 2,  // background 16
  kPlain = 3,                   // no feathering, clamped taps
};
inline constexpr int kNumWarpKernels = 4;

// Instruction-set levels, best first.
enum class IsaLevel {
  kAvx512 = 0,   // the AVX2 level's, F16C and AVX-512 F, CD, BW, DQ, VL, IFMA, VBMI
  kAvx2Fma = 1,  // SSE4.1, AVX, AVX2 and FMA
  kAvx = 2,      // SSE4.1 and AVX
  kSse41 = 3,    // SSE4.1
  kGeneric = 4,  // baseline x86-64 (SSE2)
};
inline constexpr int kNumIsaLevels = 5;

const char* IsaLevelName(IsaLevel level);

// Whether the running processor can execute code of `level`.
bool ProcessorSupports(IsaLevel level);

// The level the dispatchers use: the best one the processor supports.
IsaLevel BestIsaLevel();

// Each variant exists in two forms with the same results: reading the map's
// texels per output pixel, or interpolating all map rows along x first into
// a scratch buffer (output width x map rows x channels floats), which is far
// faster when the map has few rows. kAuto picks per call; bounds queries and
// maps with more rows than the output read texels.
enum class MapForm { kAuto = 0, kTexels = 1, kRows = 2 };

// The compiled variant of `kernel` for `level`; calling it on a processor
// that lacks the level's features is undefined.
WarpFunction VariantFunction(WarpKernel kernel, IsaLevel level, MapForm form = MapForm::kAuto);

// The hand-written form of `kernel` for `level`, or nullptr for levels that
// have none (below AVX2 and FMA). Its bytes are the reference's (no fused
// multiply-adds); calls it does not serve (layouts other than planar rows,
// bounds queries, invalid arguments) run VariantFunction(kernel, level).
// Calling it on a processor that lacks the level's features is undefined.
WarpFunction SimdFunction(WarpKernel kernel, IsaLevel level);

// What the dispatcher of `kernel` runs on a processor whose best level is
// `level`: the hand-written form where there is one, else the generated
// variant.
WarpFunction DispatchedFunction(WarpKernel kernel, IsaLevel level);

// The dispatcher of `kernel` (one of the four functions above).
WarpFunction KernelFunction(WarpKernel kernel);

// The background level of a feathering kernel (0 for kPlain, which has none),
// and whether the kernel feathers.
int BackgroundLevel(WarpKernel kernel);
bool Feathers(WarpKernel kernel);

// The message of the last kernel error on this thread (empty when none).
std::string LastErrorMessage();

}  // namespace warp

#endif  // WARP_WARP_H_
