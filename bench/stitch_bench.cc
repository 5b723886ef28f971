// The stereo stitcher against ffmpeg's v360 filter on the same reprojection:
// one 3840x1920 side-by-side frame of two 180-degree eyes (4:2:0) into a
// top-bottom frame of two whole equirectangular panoramas (3840x3840),
// bilinear, at equal thread counts.
//
// Both sides have two phases, timed separately:
//   map   the stitcher's coordinate-map rebuild after a rotation change
//         (StitchNewRotation minus StitchSameRotation); v360's filter-graph
//         set-up, which computes its per-pixel remap tables (V360Setup)
//   warp  reprojecting one frame with the map in place (StitchSameRotation,
//         V360Frame)
// The stitcher's map pool always has min(hardware threads, 32) workers; the
// thread count applies to the warp kernels and to v360's slice threads.
//
//   build/bench/stitch_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HalideRuntime.h"
#include "benchmark/benchmark.h"
#include "glog/logging.h"
#include "vr/pelton/stitch/stereo_camera_frame_stitcher.h"

extern "C" {
#include "libavfilter/avfilter.h"
#include "libavfilter/buffersink.h"
#include "libavfilter/buffersrc.h"
#include "libavutil/frame.h"
#include "libavutil/opt.h"
}

namespace {

using vr_pelton::Frame;
using vr_pelton::GeneralizedCamera;

constexpr int kEye = 1920;  // each input eye is kEye x kEye
constexpr int kInW = 2 * kEye, kInH = kEye;
constexpr int kOutW = 2 * kEye, kOutH = 2 * kEye;  // two kOutW x kEye panoramas

std::unique_ptr<GeneralizedCamera> Equirect(double full_w, double full_h, int w, int h, double yaw,
                                            double pitch) {
  vr_pelton::PanoCrop crop;
  crop.full_width = full_w;
  crop.full_height = full_h;
  crop.crop_width = w;
  crop.crop_height = h;
  crop.yaw_start = yaw;
  crop.pitch_start = pitch;
  return GeneralizedCamera::CreateCroppedEquirectCamera(crop);
}

struct Images {
  std::vector<uint8_t> input = std::vector<uint8_t>(kInW * kInH * 3 / 2);
  std::vector<uint8_t> output = std::vector<uint8_t>(kOutW * kOutH * 3 / 2);
  Images() {
    for (size_t i = 0; i < input.size(); ++i) {
      input[i] = static_cast<uint8_t>(128 + 100 * std::sin(i * 0.001) * std::cos(i * 0.37));
    }
  }
};

Images& GetImages() {
  static Images* images = new Images;
  return *images;
}

void SetThreads(int threads) {
  halide_shutdown_thread_pool();
  halide_set_num_threads(threads);
}

void BM_Stitch(benchmark::State& state, bool new_rotation) {
  SetThreads(static_cast<int>(state.range(0)));
  Images& images = GetImages();
  vr_pelton::FrameStitcherOptions options;  // the video path's values
  vr_pelton::StereoCameraFrameStitcher stitcher(
      options, Equirect(2 * kEye, kEye, kEye, kEye, -90, -90),
      Equirect(2 * kEye, kEye, kEye, kEye, -90, -90), Equirect(kOutW, kEye, kOutW, kEye, -180, -90),
      nullptr);
  auto out = vr_pelton::MapYUV420PBufferToYUVImages(kOutW, kOutH, images.output.data());
  auto in = vr_pelton::MapYUV420PBufferToYUVImages(kInW, kInH, images.input.data());
  CHECK(out.ok() && in.ok());
  CHECK(stitcher.SetOutputBuffer(Frame::FromYUV420PViews(*out)).ok());
  Frame first, second;
  CHECK(vr_pelton::SplitStereoFrame(Frame::FromYUV420PViews(*in), kEye, kEye, &first, &second));
  CHECK(stitcher.Stitch(0, first).ok() && stitcher.Stitch(1, second).ok());
  int64_t n = 0;
  for (auto _ : state) {
    if (new_rotation) stitcher.SetCameraRotation({0, (++n % 2) * 1e-3, 0});
    if (!stitcher.Stitch(0, first).ok() || !stitcher.Stitch(1, second).ok()) {
      state.SkipWithError("stitch failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.counters["threads"] = static_cast<double>(state.range(0));
}

// A v360 graph from a raw 4:2:0 buffer source to a sink.
struct V360Graph {
  AVFilterGraph* graph = nullptr;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;

  explicit V360Graph(int threads) {
    graph = avfilter_graph_alloc();
    graph->nb_threads = threads;
    graph->thread_type = AVFILTER_THREAD_SLICE;
    const std::string args = "video_size=" + std::to_string(kInW) + "x" + std::to_string(kInH) +
                             ":pix_fmt=yuv420p:time_base=1/30:pixel_aspect=1/1";
    CHECK_GE(avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in",
                                          args.c_str(), nullptr, graph),
             0);
    CHECK_GE(avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                          nullptr, graph),
             0);
    AVFilterContext* v360 = nullptr;
    // v360 takes one eye's size and stacks the two: kOutW x kOutH in all.
    const std::string v360_args =
        "input=hequirect:output=equirect:in_stereo=sbs:out_stereo=tb:"
        "interp=linear:w=" +
        std::to_string(kOutW) + ":h=" + std::to_string(kOutH / 2);
    CHECK_GE(avfilter_graph_create_filter(&v360, avfilter_get_by_name("v360"), "v360",
                                          v360_args.c_str(), nullptr, graph),
             0);
    CHECK_GE(avfilter_link(source, 0, v360, 0), 0);
    CHECK_GE(avfilter_link(v360, 0, sink, 0), 0);
    CHECK_GE(avfilter_graph_config(graph, nullptr), 0);  // v360 builds its tables here
  }
  ~V360Graph() { avfilter_graph_free(&graph); }
};

AVFrame* InputFrame(int64_t pts) {
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = kInW;
  frame->height = kInH;
  frame->pts = pts;
  CHECK_GE(av_frame_get_buffer(frame, 0), 0);
  const uint8_t* src = GetImages().input.data();
  const int widths[3] = {kInW, kInW / 2, kInW / 2}, heights[3] = {kInH, kInH / 2, kInH / 2};
  for (int p = 0; p < 3; ++p) {
    for (int r = 0; r < heights[p]; ++r) {
      std::memcpy(frame->data[p] + r * frame->linesize[p], src + r * widths[p], widths[p]);
    }
    src += widths[p] * heights[p];
  }
  return frame;
}

void BM_V360Setup(benchmark::State& state) {
  for (auto _ : state) {
    V360Graph graph(static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(graph.graph);
  }
  state.counters["threads"] = static_cast<double>(state.range(0));
}

void BM_V360Frame(benchmark::State& state) {
  V360Graph graph(static_cast<int>(state.range(0)));
  AVFrame* in = InputFrame(0);
  AVFrame* out = av_frame_alloc();
  int64_t pts = 0;
  for (auto _ : state) {
    in->pts = pts++;
    AVFrame* ref = av_frame_clone(in);
    if (av_buffersrc_add_frame_flags(graph.source, ref, AV_BUFFERSRC_FLAG_KEEP_REF) < 0 ||
        av_buffersink_get_frame(graph.sink, out) < 0) {
      state.SkipWithError("v360 failed");
      av_frame_free(&ref);
      break;
    }
    if (out->width != kOutW || out->height != kOutH) {
      state.SkipWithError("v360 wrote another frame size than the stitcher");
      av_frame_free(&ref);
      break;
    }
    av_frame_free(&ref);
    av_frame_unref(out);
  }
  av_frame_free(&out);
  av_frame_free(&in);
  state.counters["threads"] = static_cast<double>(state.range(0));
}

void ThreadArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_CAPTURE(BM_Stitch, NewRotation, true)->Apply(ThreadArgs);
BENCHMARK_CAPTURE(BM_Stitch, SameRotation, false)->Apply(ThreadArgs);
BENCHMARK(BM_V360Setup)->Apply(ThreadArgs);
BENCHMARK(BM_V360Frame)->Apply(ThreadArgs);

}  // namespace

BENCHMARK_MAIN();
