// Warp kernels against OpenCV's cv::remap on one 7680x3840 frame in 4:2:0:
// the luma plane and its two 3840x1920 chroma planes, at equal thread counts.
//
// Both sides get the same coordinate map. The kernels read it subsampled, as
// the camera frame stitcher builds it (one texel per min(W, H) / 80 output
// pixels) and interpolate it per pixel; OpenCV gets it expanded to one float
// per output pixel beforehand (outside the timing), then remaps bilinearly
// and fades toward the background with cv::blendLinear. The floor beside
// them: a plain copy of the same bytes (input planes to output planes) in
// bands of rows on OpenCV's pool, at the same thread counts; the kernels'
// time over it is their ratio to the memory-copy floor.
//
//   build/bench/warp_bench --benchmark_counters_tabular=true

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "HalideBuffer.h"
#include "HalideRuntime.h"
#include "benchmark/benchmark.h"
#include "opencv2/core.hpp"
#include "opencv2/core/utility.hpp"
#include "opencv2/imgproc.hpp"
#include "warp/warp.h"

namespace {

using Halide::Runtime::Buffer;

constexpr int kWidth = 7680;
constexpr int kHeight = 3840;
constexpr int kStep = 3840 / 80;  // the stitcher's map step for this size

struct Plane {
  Buffer<uint8_t> input;
  Buffer<uint8_t> output;
  float xy_scale;
  float uv_scale;
  int background;
  // OpenCV's form of the same warp, one entry per output pixel.
  cv::Mat map_x, map_y;         // CV_32FC1 source positions
  cv::Mat map_fixed, map_frac;  // the same, prepacked by cv::convertMaps
  cv::Mat keep, fade;           // CV_32FC1 weights 1 - W^2 and W^2
  cv::Mat background_image;     // CV_8UC1 filled with the background
  cv::Mat remapped, blended;
};

struct Frame {
  Buffer<float> uv;  // (x, y, weight) texels in luma input pixels
  Plane planes[3];
};

// A smooth reprojection with a seam-like fade near the input's edges and an
// uncovered band on the left, like an input camera that sees most of the
// output.
Buffer<float> MakeMap() {
  const int wm = (kWidth - 2) / kStep + 2, hm = (kHeight - 2) / kStep + 2;
  Buffer<float> uv = Buffer<float>::make_interleaved(wm, hm, 3);
  const float inf = std::numeric_limits<float>::infinity();
  for (int j = 0; j < hm; ++j) {
    for (int i = 0; i < wm; ++i) {
      const float x = i * kStep, y = j * kStep;
      float u = 0.97f * x + 60.0f + 40.0f * std::sin(y * 0.002f) - 300.0f;
      float v = 0.95f * y + 80.0f + 30.0f * std::cos(x * 0.0015f);
      const float edge = std::min({u, v, kWidth - 1 - u, kHeight - 1 - v});
      if (u < -2.0f) {
        uv(i, j, 0) = uv(i, j, 1) = inf;
        uv(i, j, 2) = 1.0f;
      } else {
        uv(i, j, 0) = u;
        uv(i, j, 1) = v;
        uv(i, j, 2) = std::sqrt(1.0f - std::clamp(edge / 200.0f, 0.0f, 1.0f));
      }
    }
  }
  return uv;
}

// Expands the map for OpenCV with the kernels' own interpolation.
void ExpandMap(const Buffer<float>& uv, Plane* p) {
  const int w = p->output.width(), h = p->output.height();
  p->map_x.create(h, w, CV_32FC1);
  p->map_y.create(h, w, CV_32FC1);
  p->keep.create(h, w, CV_32FC1);
  p->fade.create(h, w, CV_32FC1);
  for (int y = 0; y < h; ++y) {
    const float my = y / p->xy_scale;
    const int iy = std::min(static_cast<int>(my), uv.dim(1).max());
    const int iy1 = std::min(iy + 1, uv.dim(1).max());
    const float fy = std::min(my - static_cast<int>(my), 1.0f);
    for (int x = 0; x < w; ++x) {
      const float mx = x / p->xy_scale;
      const int ix = std::min(static_cast<int>(mx), uv.dim(0).max());
      const int ix1 = std::min(ix + 1, uv.dim(0).max());
      const float fx = std::min(mx - static_cast<int>(mx), 1.0f);
      float m[3];
      for (int k = 0; k < 3; ++k) {
        m[k] = (uv(ix1, iy1, k) * fx + uv(ix, iy1, k) * (1 - fx)) * fy +
               (uv(ix1, iy, k) * fx + uv(ix, iy, k) * (1 - fx)) * (1 - fy);
      }
      const bool seen = std::isfinite(m[0]) && std::isfinite(m[1]);
      p->map_x.at<float>(y, x) = seen ? (m[0] + 0.5f) * p->uv_scale - 0.5f : -100.0f;
      p->map_y.at<float>(y, x) = seen ? (m[1] + 0.5f) * p->uv_scale - 0.5f : -100.0f;
      const float w2 = seen ? m[2] * m[2] : 1.0f;
      p->keep.at<float>(y, x) = 1.0f - w2;
      p->fade.at<float>(y, x) = w2;
    }
  }
  cv::convertMaps(p->map_x, p->map_y, p->map_fixed, p->map_frac, CV_16SC2);
  p->background_image = cv::Mat(h, w, CV_8UC1, cv::Scalar(p->background));
}

Frame& GetFrame() {
  static Frame* frame = [] {
    auto* f = new Frame;
    f->uv = MakeMap();
    std::mt19937 rng(1);
    for (int i = 0; i < 3; ++i) {
      Plane& p = f->planes[i];
      const int w = i == 0 ? kWidth : kWidth / 2, h = i == 0 ? kHeight : kHeight / 2;
      p.input = Buffer<uint8_t>(w, h, 1);
      // Smooth content with some noise, like a video frame.
      p.input.for_each_element([&](int x, int y, int c) {
        p.input(x, y, c) = static_cast<uint8_t>((x / 7 + y / 5 + (rng() & 15)) & 255);
      });
      p.output = Buffer<uint8_t>(w, h, 1);
      p.xy_scale = i == 0 ? kStep : kStep * 0.5f;
      p.uv_scale = i == 0 ? 1.0f : 0.5f;
      p.background = i == 0 ? 16 : 128;
      ExpandMap(f->uv, &p);
    }
    return f;
  }();
  return *frame;
}

cv::Mat AsMat(Buffer<uint8_t>& b) {
  return cv::Mat(b.height(), b.width(), CV_8UC1, b.data(), b.dim(1).stride());
}

void SetThreads(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  cv::setNumThreads(threads);
  // The runtime sizes its pool when it starts; restart it at the new size.
  halide_shutdown_thread_pool();
  halide_set_num_threads(threads);
}

void CountPixels(benchmark::State& state) {
  const int64_t pixels = int64_t{kWidth} * kHeight * 3 / 2;
  state.SetItemsProcessed(state.iterations() * pixels);
  state.counters["threads"] = static_cast<double>(state.range(0));
}

void BM_WarpKernels(benchmark::State& state, warp::IsaLevel level) {
  if (!warp::ProcessorSupports(level)) {
    state.SkipWithError("processor lacks this level");
    return;
  }
  Frame& f = GetFrame();
  SetThreads(state);
  const warp::WarpFunction luma =
      warp::VariantFunction(warp::WarpKernel::kYStudioSwingFeathering, level);
  const warp::WarpFunction chroma = warp::VariantFunction(warp::WarpKernel::kUvFeathering, level);
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      Plane& p = f.planes[i];
      const int err = (i == 0 ? luma : chroma)(p.input.raw_buffer(), f.uv.raw_buffer(), p.xy_scale,
                                               p.uv_scale, 1.0f, p.output.raw_buffer());
      if (err != 0) state.SkipWithError("warp failed");
    }
    benchmark::ClobberMemory();
  }
  CountPixels(state);
}

// cv::remap, then the fade toward the background. With `fixed_maps` the maps
// are prepacked to OpenCV's fixed-point form (a step the kernels never need)
// to show OpenCV at its fastest.
void BM_OpenCvRemapAndFade(benchmark::State& state, bool fixed_maps) {
  Frame& f = GetFrame();
  SetThreads(state);
  for (auto _ : state) {
    for (Plane& p : f.planes) {
      cv::remap(AsMat(p.input), p.remapped, fixed_maps ? p.map_fixed : p.map_x,
                fixed_maps ? p.map_frac : p.map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                cv::Scalar(p.background));
      cv::blendLinear(p.remapped, p.background_image, p.keep, p.fade, p.blended);
    }
    benchmark::ClobberMemory();
  }
  CountPixels(state);
}

// The memory-copy floor: every plane's bytes copied input to output in
// bands of 8 rows, as many bands in flight as threads.
void BM_MemcpyFloor(benchmark::State& state) {
  Frame& f = GetFrame();
  SetThreads(state);
  for (auto _ : state) {
    for (Plane& p : f.planes) {
      const int rows = p.input.height(), bytes = p.input.width();
      const uint8_t* src = p.input.data();
      uint8_t* dst = p.output.data();
      const int64_t in_stride = p.input.dim(1).stride(), out_stride = p.output.dim(1).stride();
      cv::parallel_for_(cv::Range(0, (rows + 7) / 8), [&](const cv::Range& bands) {
        for (int b = bands.start; b < bands.end; ++b) {
          for (int r = 8 * b; r < std::min(rows, 8 * b + 8); ++r) {
            std::memcpy(dst + r * out_stride, src + r * in_stride, bytes);
          }
        }
      });
    }
    benchmark::ClobberMemory();
  }
  CountPixels(state);
}

void ThreadArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_CAPTURE(BM_WarpKernels, avx512, warp::IsaLevel::kAvx512)->Apply(ThreadArgs);
BENCHMARK_CAPTURE(BM_WarpKernels, avx2_fma, warp::IsaLevel::kAvx2Fma)->Apply(ThreadArgs);
BENCHMARK_CAPTURE(BM_WarpKernels, avx, warp::IsaLevel::kAvx)->Apply(ThreadArgs);
BENCHMARK_CAPTURE(BM_WarpKernels, sse41, warp::IsaLevel::kSse41)->Apply(ThreadArgs);
BENCHMARK_CAPTURE(BM_WarpKernels, generic, warp::IsaLevel::kGeneric)->Apply(ThreadArgs);
BENCHMARK(BM_MemcpyFloor)->Apply(ThreadArgs);
BENCHMARK_CAPTURE(BM_OpenCvRemapAndFade, float_maps, false)->Apply(ThreadArgs);
BENCHMARK_CAPTURE(BM_OpenCvRemapAndFade, fixed_maps, true)->Apply(ThreadArgs);

}  // namespace

BENCHMARK_MAIN();
