#include "warp/warp_simd.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

namespace warp {
namespace {

using simd::Geometry;
using simd::Plane;
using simd::RowFunctions;

// Returned by Run when the call is not one the vector rows serve.
constexpr int kNotServed = 1;

// Output pixels per task: small enough that a slow or busy core holds up the
// end of a call by a fraction of a millisecond at most, large enough that
// the two map rows a task interpolates along x are reused across its rows.
constexpr int64_t kPixelsPerTask = int64_t{1} << 17;
// Tasks per output channel at least, so that smaller planes (chroma) still
// spread evenly over every thread of the pool.
constexpr int64_t kMinTasksPerChannel = 64;

// Coordinates stay this far inside the 32-bit range, so that the taps'
// neighbours (x - 1, x + 1) and vector column positions never overflow.
constexpr int64_t kCoordinateLimit = int64_t{1} << 30;

bool Within(int64_t v) { return v >= -kCoordinateLimit && v <= kCoordinateLimit; }

bool Is(const halide_buffer_t* b, halide_type_code_t code, int bits) {
  return b->dimensions == 3 && b->host != nullptr && b->type.code == code &&
         b->type.bits == bits && b->type.lanes == 1;
}

// The generated kernels' size limits (each dimension's span and the
// element count within 32 bits), and mins and maxes well inside the range.
bool Fits(const halide_buffer_t* b) {
  int64_t count = 1;
  for (int d = 0; d < 3; ++d) {
    const halide_dimension_t& dim = b->dim[d];
    const int64_t span = static_cast<int64_t>(dim.extent) * dim.stride;
    count *= dim.extent;
    if (span > INT32_MAX || span < -int64_t{INT32_MAX} || count > INT32_MAX) return false;
    if (!Within(dim.min) || !Within(static_cast<int64_t>(dim.min) + dim.extent)) return false;
  }
  return true;
}

// Truncation toward zero; NaN, infinities and values outside the 32-bit
// range give INT32_MIN (as the vector conversion does).
int32_t TruncOrOutside(float v) {
  if (v > -2147483648.0f && v < 2147483648.0f) return static_cast<int32_t>(v);
  return INT32_MIN;
}

// clamp01, a NaN giving 1.
float Weight01(float d) {
  if (!(d == d)) return 1.0f;
  return d < 0.0f ? 0.0f : (d > 1.0f ? 1.0f : d);
}

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

struct Job {
  Geometry g;
  RowFunctions fns;
  const halide_buffer_t* input;
  const halide_buffer_t* result;
  int32_t rows_per_task;
  int32_t tasks_per_channel;
};

// A task's map rows interpolated along x: two slots, each holding one map
// row for every output column. Kept per thread across calls, so that a
// frame's calls fault no fresh pages in.
struct Scratch {
  std::unique_ptr<float[]> floats;
  size_t size = 0;
};

float* ScratchFloats(size_t size) {
  thread_local Scratch scratch;
  if (scratch.size < size) {
    scratch.floats.reset(static_cast<float*>(nullptr));
    scratch.size = 0;
    float* fresh = new (std::nothrow) float[size];
    if (fresh == nullptr) return nullptr;
    scratch.floats.reset(fresh);
    scratch.size = size;
  }
  return scratch.floats.get();
}

Plane PlaneOf(const halide_buffer_t& in, int32_t c) {
  Plane p;
  const int32_t c_lo = in.dim[2].min, c_hi = in.dim[2].min + in.dim[2].extent - 1;
  p.channel_inside = c >= c_lo && c <= c_hi;
  p.plane = in.host + static_cast<int64_t>(Clamp(c, c_lo, c_hi) - c_lo) * in.dim[2].stride;
  p.x0 = in.dim[0].min;
  p.x1 = in.dim[0].min + in.dim[0].extent - 1;
  p.y0 = in.dim[1].min;
  p.y1 = in.dim[1].min + in.dim[1].extent - 1;
  p.row_stride = in.dim[1].extent > 1 ? in.dim[1].stride : 0;
  const int64_t last_byte = static_cast<int64_t>(in.dim[1].extent - 1) * p.row_stride +
                            in.dim[0].extent - 1;
  p.last_byte = static_cast<int32_t>(last_byte);
  return p;
}

int Task(void*, int task, uint8_t* closure) {
  const Job& job = *reinterpret_cast<const Job*>(closure);
  const Geometry& g = job.g;
  const halide_buffer_t& out = *job.result;
  const int32_t c = out.dim[2].min + task / job.tasks_per_channel;
  const int32_t first = out.dim[1].min + (task % job.tasks_per_channel) * job.rows_per_task;
  const int32_t end = first + job.rows_per_task < out.dim[1].min + out.dim[1].extent
                          ? first + job.rows_per_task
                          : out.dim[1].min + out.dim[1].extent;
  const Plane plane = PlaneOf(*job.input, c);

  const size_t slot_floats =
      static_cast<size_t>(g.channels + (job.fns.position_rows ? 2 : 0)) * g.padded_width;
  float* slots = ScratchFloats(2 * slot_floats);
  if (slots == nullptr) return halide_error_code_out_of_memory;
  // Which map row each slot holds; a new task starts with none.
  int32_t held[2] = {0, 0};
  bool holds[2] = {false, false};
  auto slot_for = [&](int32_t j, int32_t keep) -> const float* {
    for (int s = 0; s < 2; ++s) {
      if (holds[s] && held[s] == j) return slots + s * slot_floats;
    }
    const int s = holds[0] && held[0] == keep ? 1 : 0;
    job.fns.map_row(g, j, slots + s * slot_floats);
    held[s] = j;
    holds[s] = true;
    return slots + s * slot_floats;
  };

  uint8_t* channel_row0 =
      out.host + static_cast<int64_t>(c - out.dim[2].min) * out.dim[2].stride;
  for (int32_t y = first; y < end; ++y) {
    const float my = (static_cast<float>(y) / g.xy_scale) / g.pixel_aspect_ratio;
    const int32_t iy = TruncOrOutside(my);
    const int32_t iy0 = Clamp(iy, g.uv_y0, g.uv_y1);
    const int32_t iy1 = Clamp(iy + 1, g.uv_y0, g.uv_y1);
    const float fy = Weight01(my - static_cast<float>(iy));
    const float* row0 = slot_for(iy0, iy1);
    const float* row1 = slot_for(iy1, iy0);
    job.fns.pixels(g, plane, row0, row1, fy,
                   channel_row0 + static_cast<int64_t>(y - out.dim[1].min) * out.dim[1].stride);
  }
  return 0;
}

// Runs the call on the vector rows, or returns kNotServed without touching
// anything when it is not a planar, valid, non-query call they serve.
int Run(WarpKernel kernel, const RowFunctions& fns, halide_buffer_t* input, halide_buffer_t* uv,
        float xy_scale, float uv_scale, float pixel_aspect_ratio, halide_buffer_t* result) {
  const int channels = Feathers(kernel) ? 3 : 2;
  if (input == nullptr || uv == nullptr || result == nullptr) return kNotServed;
  if (!Is(input, halide_type_uint, 8) || !Is(result, halide_type_uint, 8) ||
      !Is(uv, halide_type_float, 32)) {
    return kNotServed;
  }
  if (!Fits(input) || !Fits(result) || !Fits(uv)) return kNotServed;
  for (int d = 0; d < 3; ++d) {
    if (input->dim[d].extent < 1 || uv->dim[d].extent < 1) return kNotServed;
  }
  if (result->dim[0].extent < 16 || result->dim[1].extent < 8 || result->dim[2].extent < 1) {
    return kNotServed;
  }
  if (uv->dim[0].stride != channels || uv->dim[2].extent != channels || uv->dim[2].min != 0 ||
      uv->dim[2].stride != 1) {
    return kNotServed;
  }
  // Planar rows: each pixel's two taps of a row are adjacent bytes and rows
  // follow one another.
  const halide_dimension_t* in = input->dim;
  if (in[0].stride != 1 || in[0].extent < 2 || result->dim[0].stride != 1) return kNotServed;
  if (in[1].extent > 1 && in[1].stride < in[0].extent) return kNotServed;
  const int64_t last_byte =
      static_cast<int64_t>(in[1].extent - 1) * (in[1].extent > 1 ? in[1].stride : 0) +
      in[0].extent - 1;
  if (last_byte > INT32_MAX - 64) return kNotServed;

  Job job;
  Geometry& g = job.g;
  g.feathering = Feathers(kernel);
  g.background = static_cast<float>(BackgroundLevel(kernel));
  g.channels = channels;
  g.xy_scale = xy_scale;
  g.uv_scale = uv_scale;
  g.pixel_aspect_ratio = pixel_aspect_ratio;
  g.out_x0 = result->dim[0].min;
  g.width = result->dim[0].extent;
  g.padded_width = (g.width + 15) & ~15;
  g.uv = reinterpret_cast<const float*>(uv->host);
  g.uv_row_stride = uv->dim[1].stride;
  g.uv_x0 = uv->dim[0].min;
  g.uv_x1 = uv->dim[0].min + uv->dim[0].extent - 1;
  g.uv_y0 = uv->dim[1].min;
  g.uv_y1 = uv->dim[1].min + uv->dim[1].extent - 1;
  job.fns = fns;
  job.input = input;
  job.result = result;
  const int64_t height = result->dim[1].extent;
  int64_t rows = kPixelsPerTask / g.width;
  const int64_t even_rows = (height + kMinTasksPerChannel - 1) / kMinTasksPerChannel;
  rows = rows > even_rows ? even_rows : rows;
  rows = rows < 4 ? 4 : rows;
  // Output rows between two map rows share those rows' interpolation along
  // x, which a task computes once. Tasks of whole map cells (the output rows
  // per map row) compute it once a cell instead of once a task, a tenth of
  // the warp's time at the stitcher's map step.
  const double cell = static_cast<double>(xy_scale) * pixel_aspect_ratio;
  if (cell >= 4.0 && cell <= 256.0) {
    rows = static_cast<int64_t>(std::ceil(std::ceil(rows / cell) * cell));
  }
  rows = rows > height ? height : rows;
  job.rows_per_task = static_cast<int32_t>(rows);
  job.tasks_per_channel = static_cast<int32_t>((height + rows - 1) / rows);
  const int64_t tasks = static_cast<int64_t>(job.tasks_per_channel) * result->dim[2].extent;
  if (tasks > INT32_MAX) return kNotServed;
  return halide_do_par_for(nullptr, Task, 0, static_cast<int>(tasks),
                           reinterpret_cast<uint8_t*>(&job));
}

RowFunctions FunctionsFor(WarpKernel kernel, IsaLevel level) {
  return level == IsaLevel::kAvx512 ? simd::Avx512Functions(Feathers(kernel))
                                    : simd::Avx2Functions(Feathers(kernel));
}

template <WarpKernel kKernel, IsaLevel kLevel>
int Entry(halide_buffer_t* input, halide_buffer_t* uv, float xy_scale, float uv_scale,
          float pixel_aspect_ratio, halide_buffer_t* result) {
  static const RowFunctions fns = FunctionsFor(kKernel, kLevel);
  const int err = Run(kKernel, fns, input, uv, xy_scale, uv_scale, pixel_aspect_ratio, result);
  // Anything the rows do not serve, and a task that found no scratch memory
  // (the generated kernel rewrites every pixel without any), goes to the
  // generated kernel of the same level.
  if (err == kNotServed || err == halide_error_code_out_of_memory) {
    return VariantFunction(kKernel, kLevel)(input, uv, xy_scale, uv_scale, pixel_aspect_ratio,
                                            result);
  }
  return err;
}

template <IsaLevel kLevel>
WarpFunction EntryFor(WarpKernel kernel) {
  switch (kernel) {
    case WarpKernel::kFeathering:
      return Entry<WarpKernel::kFeathering, kLevel>;
    case WarpKernel::kUvFeathering:
      return Entry<WarpKernel::kUvFeathering, kLevel>;
    case WarpKernel::kYStudioSwingFeathering:
      return Entry<WarpKernel::kYStudioSwingFeathering, kLevel>;
    case WarpKernel::kPlain:
      return Entry<WarpKernel::kPlain, kLevel>;
  }
  return nullptr;
}

}  // namespace

WarpFunction SimdFunction(WarpKernel kernel, IsaLevel level) {
  switch (level) {
    case IsaLevel::kAvx512:
      return EntryFor<IsaLevel::kAvx512>(kernel);
    case IsaLevel::kAvx2Fma:
      return EntryFor<IsaLevel::kAvx2Fma>(kernel);
    default:
      return nullptr;
  }
}

}  // namespace warp
