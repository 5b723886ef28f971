// Plain C++ form of the warp kernels' per-pixel formula, one pixel at a time.
// It is the oracle the generated kernels are tested against, so it is written
// for clarity and follows the kernels' float operations in the same order.
//
//   warp::WarpReference(warp::WarpKernel::kFeathering, in, map, 4, 1, 1, &out);
#ifndef WARP_WARP_REFERENCE_H_
#define WARP_WARP_REFERENCE_H_

#include "HalideRuntime.h"
#include "warp/warp.h"

namespace warp {

// Writes every pixel of `result` as `kernel` would. Performs no validation:
// all three buffers must be 3-dimensional, hold memory, have the kernels'
// element types, and `input`, `uv` must have extents of at least 1.
void WarpReference(WarpKernel kernel, const halide_buffer_t& input, const halide_buffer_t& uv,
                   float xy_scale, float uv_scale, float pixel_aspect_ratio,
                   halide_buffer_t* result);

}  // namespace warp

#endif  // WARP_WARP_REFERENCE_H_
