// The rendering step of convertStereoPhoto at 8000x4000 per eye (two full
// equirectangular eyes, heading turned by 90 degrees, bilinear sampling)
// against ffmpeg's v360 filter doing the same on the same decoded pixels:
// one over-under RGB frame, equirectangular in and out, yaw -90 (v360
// turns the view, not the picture: the same turn as ours), linear
// interpolation, slice threads on all cores. Both sides start from decoded
// eyes in memory and end with the rendered frame in memory.
//
// A photo is converted once, so each v360 iteration builds its filter graph
// (v360 computes its remap tables there), as each Lathe iteration builds its
// coordinate map.
//
// The whole call as the desktop shell makes it (read, decode, render,
// encode, write, through Node) is measured by photo_convert_node_bench.js
// beside this file.
//
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=5 to get interleaved repetitions and medians.
#include <cmath>
#include <cstring>
#include <thread>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "benchmark/benchmark.h"
#include "glog/logging.h"
#include "image/wimage/wimage.h"
#include "vr/pelton/editor/photos/convert_stereo_photo.h"

namespace {

constexpr int kWidth = 8000;
constexpr int kHeight = 4000;

void Fill(WImageC<uint8_t, 3>* image, int seed) {
  for (int y = 0; y < image->Height(); ++y) {
    uint8_t* row = image->Row(y);
    for (int x = 0; x < image->Width(); ++x) {
      row[3 * x] = static_cast<uint8_t>(x * 7 + seed);
      row[3 * x + 1] = static_cast<uint8_t>(y * 3 + (x >> 4));
      row[3 * x + 2] = static_cast<uint8_t>((x ^ y) + seed);
    }
  }
}

struct Eyes {
  Eyes() : left(kWidth, kHeight), right(kWidth, kHeight), out(kWidth, 2 * kHeight) {
    Fill(&left, 1);
    Fill(&right, 99);
  }
  WImageBufferC<uint8_t, 3> left;
  WImageBufferC<uint8_t, 3> right;
  WImageBufferC<uint8_t, 3> out;
};

Eyes& SharedEyes() {
  static Eyes* eyes = new Eyes();
  return *eyes;
}

void BM_LatheRenderOverUnder(benchmark::State& state) {
  Eyes& eyes = SharedEyes();
  xmpmeta::PanoMetaData pano;
  pano.full_width = pano.cropped_width = kWidth;
  pano.full_height = pano.cropped_height = kHeight;
  for (auto _ : state) {
    util::Status status = vr_pelton::lathe::RenderOverUnder(eyes.left, eyes.right, pano,
                                                            M_PI / 2, 0, 0, &eyes.out);
    CHECK(status.ok()) << status;
    benchmark::DoNotOptimize(eyes.out.ImageData());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * 2 * kHeight);
}

// The over-under frame of the two eyes, made once.
AVFrame* InputFrame() {
  static AVFrame* in = [] {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = kWidth;
    frame->height = 2 * kHeight;
    CHECK_GE(av_frame_get_buffer(frame, 64), 0);
    Eyes& eyes = SharedEyes();
    for (int y = 0; y < 2 * kHeight; ++y) {
      const uint8_t* src = y < kHeight ? eyes.left.Row(y) : eyes.right.Row(y - kHeight);
      std::memcpy(frame->data[0] + int64_t{y} * frame->linesize[0], src, kWidth * 3);
    }
    return frame;
  }();
  return in;
}

// One v360 graph: built, fed the frame once, freed.
class V360 {
 public:
  V360() {
    graph_ = avfilter_graph_alloc();
    graph_->nb_threads = static_cast<int>(std::thread::hardware_concurrency());
    char args[256];
    std::snprintf(args, sizeof(args),
                  "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", kWidth,
                  2 * kHeight, AV_PIX_FMT_RGB24);
    CHECK_GE(avfilter_graph_create_filter(&source_, avfilter_get_by_name("buffer"), "in", args,
                                          nullptr, graph_), 0);
    CHECK_GE(avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out",
                                          nullptr, nullptr, graph_), 0);
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source_;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink_;
    CHECK_GE(avfilter_graph_parse_ptr(graph_,
                                      "v360=input=e:output=e:in_stereo=tb:out_stereo=tb:"
                                      "yaw=-90:interp=linear",
                                      &inputs, &outputs, nullptr), 0);
    CHECK_GE(avfilter_graph_config(graph_, nullptr), 0);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    in_ = InputFrame();
    out_ = av_frame_alloc();
  }
  ~V360() {
    av_frame_free(&out_);
    avfilter_graph_free(&graph_);
  }
  void Run(int64_t pts) {
    in_->pts = pts;
    CHECK_GE(av_buffersrc_add_frame_flags(source_, in_, AV_BUFFERSRC_FLAG_KEEP_REF), 0);
    CHECK_GE(av_buffersink_get_frame(sink_, out_), 0);
    benchmark::DoNotOptimize(out_->data[0]);
    av_frame_unref(out_);
  }

 private:
  AVFilterGraph* graph_ = nullptr;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  AVFrame* in_ = nullptr;
  AVFrame* out_ = nullptr;
};

void BM_FfmpegV360(benchmark::State& state) {
  InputFrame();
  for (auto _ : state) {
    V360 v360;
    v360.Run(0);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * 2 * kHeight);
}

BENCHMARK(BM_LatheRenderOverUnder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegV360)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
