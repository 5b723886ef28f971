// Warp kernels on one 7680x3840 frame in 4:2:0 (the luma plane and its two
// 3840x1920 chroma planes, as the camera frame stitcher warps them), against
// the memory-copy floor and OpenCV's cv::remap, at equal thread counts.
//
// Side by side in one run, interleaved round by round (the order rotates),
// medians of the rounds:
//   memcpy    a plain copy of the same bytes (input planes to output planes)
//             in bands of 8 rows on the same thread pool as the kernels: the
//             floor every ratio is taken against
//   generated the generated kernel the dispatcher ran before the hand-written
//             one existed (the best instruction-set level of this processor)
//   dispatch  what the dispatcher runs now (the hand-written kernel where the
//             processor has AVX2 and FMA)
//   opencv    cv::remap with the map expanded to one float per output pixel
//             beforehand (outside the timing), then the fade toward the
//             background with cv::blendLinear
// The load average is read before and after each thread count; beside each
// wall time the bench prints the processor time a frame took over all
// threads and its page faults.
//
//   taskset -c 2-7 build-bench/bench/warp_bench --threads=1,4,6 --rounds=15
//   build-bench/bench/warp_bench --threads=8      # all cores: say so beside it

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "HalideBuffer.h"
#include "HalideRuntime.h"
#include "opencv2/core.hpp"
#include "opencv2/core/utility.hpp"
#include "opencv2/imgproc.hpp"
#include "thread/task_pool.h"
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
  warp::WarpKernel kernel;
  int background;
  // OpenCV's form of the same warp, one entry per output pixel.
  cv::Mat map_x, map_y;      // CV_32FC1 source positions
  cv::Mat keep, fade;        // CV_32FC1 weights 1 - W^2 and W^2
  cv::Mat background_image;  // CV_8UC1 filled with the background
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
  p->background_image = cv::Mat(h, w, CV_8UC1, cv::Scalar(p->background));
}

Frame* MakeFrame() {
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
    p.output.fill(0);
    p.xy_scale = i == 0 ? kStep : kStep * 0.5f;
    p.uv_scale = i == 0 ? 1.0f : 0.5f;
    p.kernel = i == 0 ? warp::WarpKernel::kYStudioSwingFeathering : warp::WarpKernel::kUvFeathering;
    p.background = warp::BackgroundLevel(p.kernel);
    ExpandMap(f->uv, &p);
  }
  return f;
}

cv::Mat AsMat(Buffer<uint8_t>& b) {
  return cv::Mat(b.height(), b.width(), CV_8UC1, b.data(), b.dim(1).stride());
}

// The kernels' loops run on the engine's task pool, as in the stitchers.
int TaskPoolParallelFor(void* context, halide_task_t task, int min, int size, uint8_t* closure) {
  return TaskPool::Get().Run(context, task, min, size, closure);
}

// Sizes the pool for the most threads asked for; SetThreads then limits it.
void UseTaskPool(const std::vector<int>& thread_counts) {
  int most = 1;
  for (const int threads : thread_counts) most = std::max(most, threads);
  TaskPool::Get(most);
  halide_set_custom_do_par_for(TaskPoolParallelFor);
}

void SetThreads(int threads) {
  cv::setNumThreads(threads);
  TaskPool::Get().SetThreads(threads);
}

// Warps the three planes with the functions `pick` gives per kernel.
int WarpFrame(Frame& f, const std::function<warp::WarpFunction(warp::WarpKernel)>& pick) {
  for (Plane& p : f.planes) {
    const int err = pick(p.kernel)(p.input.raw_buffer(), f.uv.raw_buffer(), p.xy_scale,
                                   p.uv_scale, 1.0f, p.output.raw_buffer());
    if (err != 0) return err;
  }
  return 0;
}

struct CopyJob {
  const uint8_t* src;
  uint8_t* dst;
  int64_t in_stride, out_stride;
  int rows, bytes;
};

int CopyBand(void*, int band, uint8_t* closure) {
  const CopyJob& job = *reinterpret_cast<const CopyJob*>(closure);
  for (int r = 8 * band; r < std::min(job.rows, 8 * band + 8); ++r) {
    std::memcpy(job.dst + r * job.out_stride, job.src + r * job.in_stride, job.bytes);
  }
  return 0;
}

// The memory-copy floor: every plane's bytes copied input to output in
// bands of 8 rows on the kernels' thread pool.
void CopyFrame(Frame& f) {
  for (Plane& p : f.planes) {
    CopyJob job{p.input.data(), p.output.data(), p.input.dim(1).stride(),
                p.output.dim(1).stride(), p.input.height(), p.input.width()};
    halide_do_par_for(nullptr, CopyBand, 0, (job.rows + 7) / 8, reinterpret_cast<uint8_t*>(&job));
  }
}

void OpenCvFrame(Frame& f) {
  for (Plane& p : f.planes) {
    cv::remap(AsMat(p.input), p.remapped, p.map_x, p.map_y, cv::INTER_LINEAR,
              cv::BORDER_CONSTANT, cv::Scalar(p.background));
    cv::blendLinear(p.remapped, p.background_image, p.keep, p.fade, p.blended);
  }
}

std::string LoadAverage() {
  double one = 0, five = 0, fifteen = 0;
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf %lf %lf", &one, &five, &fifteen) != 3) one = -1;
    std::fclose(file);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
  return text;
}

struct Usage {
  long faults;
  double cpu_ms;  // user and system time of every thread
};

Usage ProcessUsage() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {usage.ru_minflt, ms(usage.ru_utime) + ms(usage.ru_stime)};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::vector<Buffer<uint8_t>> Outputs(Frame& f) {
  std::vector<Buffer<uint8_t>> out;
  for (Plane& p : f.planes) out.push_back(p.output.copy());
  return out;
}

// Compares the dispatcher's bytes with the strict generated level's (the
// reference arithmetic) and with the generated kernel it replaced.
void CheckOutputs(Frame& f, warp::IsaLevel best) {
  WarpFrame(f, [](warp::WarpKernel k) { return warp::KernelFunction(k); });
  const auto dispatched = Outputs(f);
  WarpFrame(f, [](warp::WarpKernel k) { return warp::VariantFunction(k, warp::IsaLevel::kAvx); });
  const auto strict = Outputs(f);
  WarpFrame(f, [&](warp::WarpKernel k) { return warp::VariantFunction(k, best); });
  const auto generated = Outputs(f);
  int64_t strict_diff = 0, generated_diff = 0, bytes = 0;
  int strict_max = 0, generated_max = 0;
  for (int i = 0; i < 3; ++i) {
    const uint8_t* d = dispatched[i].data();
    const uint8_t* s = strict[i].data();
    const uint8_t* g = generated[i].data();
    for (size_t b = 0; b < dispatched[i].size_in_bytes(); ++b, ++bytes) {
      strict_diff += d[b] != s[b];
      strict_max = std::max(strict_max, std::abs(d[b] - s[b]));
      generated_diff += d[b] != g[b];
      generated_max = std::max(generated_max, std::abs(d[b] - g[b]));
    }
  }
  std::printf(
      "bytes: %lld; dispatch vs strict generated (avx, reference arithmetic): %lld differ, by at "
      "most %d\n",
      static_cast<long long>(bytes), static_cast<long long>(strict_diff), strict_max);
  std::printf("       dispatch vs generated %s (relaxed, fused): %lld differ, by at most %d\n",
              warp::IsaLevelName(best), static_cast<long long>(generated_diff), generated_max);
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> v;
  for (const char* p = text; *p;) {
    v.push_back(std::atoi(p));
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> thread_counts = {1, 4, 6};
  int rounds = 15;
  bool with_opencv = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--threads=", 10) == 0) thread_counts = ParseList(argv[i] + 10);
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    if (std::strcmp(argv[i], "--no-opencv") == 0) with_opencv = false;
  }
  Frame& f = *MakeFrame();
  const warp::IsaLevel best = warp::BestIsaLevel();
  std::printf("7680x3840 4:2:0 frame, map step %d; best level %s; %d rounds, medians\n", kStep,
              warp::IsaLevelName(best), rounds);
  UseTaskPool(thread_counts);
  SetThreads(thread_counts.empty() ? 1 : thread_counts[0]);
  CheckOutputs(f, best);

  struct Column {
    const char* name;
    std::function<void()> run;
  };
  std::vector<Column> columns = {
      {"memcpy", [&] { CopyFrame(f); }},
      {"generated",
       [&] { WarpFrame(f, [&](warp::WarpKernel k) { return warp::VariantFunction(k, best); }); }},
      {"dispatch", [&] { WarpFrame(f, [](warp::WarpKernel k) { return warp::KernelFunction(k); }); }},
  };
  if (best == warp::IsaLevel::kAvx512) {
    // What a processor with AVX2 but without AVX-512 runs, before and now.
    columns.push_back({"avx2 generated", [&] {
                         WarpFrame(f, [](warp::WarpKernel k) {
                           return warp::VariantFunction(k, warp::IsaLevel::kAvx2Fma);
                         });
                       }});
    columns.push_back({"avx2 hand", [&] {
                         WarpFrame(f, [](warp::WarpKernel k) {
                           return warp::SimdFunction(k, warp::IsaLevel::kAvx2Fma);
                         });
                       }});
  }
  if (with_opencv) columns.push_back({"opencv", [&] { OpenCvFrame(f); }});

  std::printf("\n%7s %9s", "threads", "memcpy");
  for (size_t c = 1; c < columns.size(); ++c) std::printf(" %18s", columns[c].name);
  std::printf("  %s\n", "load before / after");
  for (const int threads : thread_counts) {
    SetThreads(threads);
    const std::string load_before = LoadAverage();
    for (Column& c : columns) c.run();  // warm the pool, the pages and the scratch
    std::vector<std::vector<double>> ms(columns.size());
    std::vector<long> faults(columns.size(), 0);
    std::vector<double> cpu_ms(columns.size(), 0.0);
    for (int r = 0; r < rounds; ++r) {
      for (size_t k = 0; k < columns.size(); ++k) {
        const size_t c = (k + r) % columns.size();
        const Usage before = ProcessUsage();
        const auto start = std::chrono::steady_clock::now();
        columns[c].run();
        const auto end = std::chrono::steady_clock::now();
        const Usage after = ProcessUsage();
        faults[c] += after.faults - before.faults;
        cpu_ms[c] += after.cpu_ms - before.cpu_ms;
        ms[c].push_back(std::chrono::duration<double, std::milli>(end - start).count());
      }
    }
    const double floor = Median(ms[0]);
    std::printf("%7d %7.2fms", threads, floor);
    for (size_t c = 1; c < columns.size(); ++c) {
      const double m = Median(ms[c]);
      std::printf(" %8.2fms (%5.2fx)", m, m / floor);
    }
    std::printf("  %s / %s\n", load_before.c_str(), LoadAverage().c_str());
    // Processor time a frame takes over all threads (the mean: getrusage
    // counts in coarse ticks), which the load inflates far less than the
    // wall time; and the page faults of a frame (fresh scratch memory every
    // call would show here).
    std::printf("%7s %7.2fms", "cpu", cpu_ms[0] / rounds);
    for (size_t c = 1; c < columns.size(); ++c) std::printf(" %16.2fms", cpu_ms[c] / rounds);
    std::printf("\n%7s %9s", "faults", "");
    for (size_t c = 1; c < columns.size(); ++c) std::printf(" %18ld", faults[c] / rounds);
    std::printf("\n");
  }
  return 0;
}
