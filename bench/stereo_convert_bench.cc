// The product's main job against the ffmpeg command line, in one run: a
// 3840x1920, 150-frame side-by-side clip of two 180-degree half-equirect eyes
// converted to a 3840x3840 top-bottom pair of full equirect panoramas,
// encoded with x264's "ultrafast" preset at CRF 23, every tool on all cores.
//   engine  the conversion job addTranscodeJob queues (the reprojection
//           processor behind the transcoder), from the same request the
//           shell sends
//   v360    ffmpeg -i in.mp4 -vf v360=input=hequirect:output=e:in_stereo=sbs:
//           out_stereo=tb:w=3840:h=3840 -c:v libx264 -preset ultrafast -crf 23
//   floor   ffmpeg -i in.mp4 -vf scale=3840:3840:flags=bilinear (same codec
//           settings): decoding and encoding these sizes with the cheapest
//           resize in between, what a conversion cannot undercut by much
// The three alternate within each repetition (LATHE_BENCH_REPS, default 3),
// their order rotating, and the medians are compared. The engine's time is
// split by stage: what the conversion thread waits for the decoder, the
// coordinate-map build (the first frame's reprojection), the warp of the
// other frames, the processor's input conversion and what it waits for the
// encoder, whose own thread's busy time is shown beside (it overlaps the
// rest).
//
// Then the preview: getFramePreview's renderer at a key frame (2 s in), cold
// (a new renderer: open, build the processor and its map, seek, decode, warp,
// JPEG) and warm (the same renderer at another position: seek, decode, warp,
// JPEG), against `ffmpeg -ss 2 -i in.mp4 -frames:v 1 -vf v360=... out.jpg`
// at the same output size. The clip is made under /tmp and deleted.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "glog/logging.h"
#include "vr/pelton/editor/dioptra_frame_processor.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/util/dioptra_transcoder.h"
#include "vr/pelton/editor/util/frame_preview_renderer.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using vr_pelton::lathe::DioptraFrameProcessor;
using vr_pelton::lathe::DioptraTranscoder;

constexpr int kFrames = 150;
constexpr char kV360[] = "v360=input=hequirect:output=e:in_stereo=sbs:out_stereo=tb:interp=linear";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Sec(int64_t ns) { return static_cast<double>(ns) / 1e9; }

vr_pelton::lathe::FrameProcessorOptions Reprojection(int width, int height) {
  vr_pelton::lathe::FrameProcessorOptions options;
  options.set_processor_type(vr_pelton::lathe::FrameProcessorOptions::TYPE_DIOPTRA);
  vr_pelton::lathe::DioptraFrameProcessorOptions* dioptra =
      options.mutable_dioptra_frame_processor_options();
  vr_pelton::lathe::ProjectionParameters* projection = dioptra->mutable_projection_parameters();
  projection->mutable_equirect_fov()->set_fov_x(180);
  projection->mutable_equirect_fov()->set_fov_y(180);
  projection->set_stereo_mode(vr_pelton::lathe::STEREO_MODE_LEFT_RIGHT);
  dioptra->set_output_width(width);
  dioptra->set_output_height(height);
  dioptra->set_output_stereo_mode(vr_pelton::lathe::STEREO_MODE_TOP_BOTTOM);
  dioptra->set_output_projection_type(vr_pelton::lathe::PROJECTION_TYPE_EQUIRECT);
  dioptra->set_crop_mode(vr_pelton::lathe::CROP_MODE_360);
  return options;
}

// Seconds per stage of one engine run.
struct Split {
  double init = 0, decode = 0, map = 0, warp = 0, resample = 0, encode_wait = 0, rest = 0;
  double encoder_busy = 0;
};

bool Engine(const std::string& in, const std::string& out, double* seconds, Split* split) {
  vr_pelton::lathe::AddTranscodeJobRequest request;
  request.add_input_video_paths(in);
  request.set_output_video_path(out);
  *request.mutable_frame_processor_options() = Reprojection(3840, 3840);
  request.mutable_encoder_options()->set_video_encoder_codec(vr_pelton::lathe::VIDEO_CODEC_ID_H264);
  request.mutable_encoder_options()->set_video_quality_profile(
      vr_pelton::lathe::CODEC_QUALITY_PROFILE_STANDARD);  // crf=23
  request.set_user_flow(vr_pelton::lathe::USER_FLOW_VIDEO_CONVERT);
  const auto start = std::chrono::steady_clock::now();
  util::StatusOr<std::unique_ptr<DioptraTranscoder>> job =
      vr_pelton::lathe::MakeTranscodeJob(request);
  if (!job.ok()) {
    fprintf(stderr, "job refused: %s\n", job.status().ToString().c_str());
    return false;
  }
  auto result = (*job)->Process();
  *seconds = Seconds(start);
  if (!result.ok()) {
    fprintf(stderr, "conversion failed: %s\n", result.status().ToString().c_str());
    return false;
  }
  const vr_pelton::FfmpegTranscoder::StageTimes& t = (*job)->stage_times();
  const auto* processor = dynamic_cast<const DioptraFrameProcessor*>((*job)->processor());
  if (t.frames != kFrames || processor == nullptr) {
    fprintf(stderr, "unexpected run: %lld frames\n", static_cast<long long>(t.frames));
    return false;
  }
  const DioptraFrameProcessor::StageTimes& p = processor->stage_times();
  split->init = Sec(t.init_ns);
  split->decode = Sec(t.decode_ns);
  split->map = Sec(p.first_reproject_ns);
  split->warp = Sec(p.reproject_ns - p.first_reproject_ns);
  split->resample = Sec(p.resample_ns);
  split->encode_wait = Sec(t.encode_wait_ns);
  split->encoder_busy = Sec(t.encode_ns);
  split->rest = *seconds - split->init - split->decode - split->map - split->warp -
                split->resample - split->encode_wait;
  return true;
}

bool Command(const std::string& command) { return system(command.c_str()) == 0; }

bool Ffmpeg(const std::string& in, const std::string& filter, const std::string& out,
            double* seconds) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = Command("ffmpeg -nostdin -v error -y -i '" + in + "' -vf '" + filter +
                         "' -c:v libx264 -preset ultrafast -crf 23 '" + out + "'");
  *seconds = Seconds(start);
  return ok;
}

// One preview through the renderer getFramePreview uses; the JPEG's size.
bool Preview(vr_pelton::lathe::FramePreviewRenderer* renderer, const std::string& in,
             double position, int max_size, double* seconds, int* width, int* height) {
  vr_pelton::lathe::GetFramePreviewRequest request;
  request.set_session_id(-1);
  request.add_input_video_paths(in);
  *request.mutable_frame_processor_options() = Reprojection(0, 0);
  request.set_position(position);
  request.set_max_output_width(max_size);
  request.set_max_output_height(max_size);
  vr_pelton::lathe::JpegImage jpeg;
  const auto start = std::chrono::steady_clock::now();
  util::Status status = renderer->Render(request, &jpeg);
  *seconds = Seconds(start);
  if (!status.ok()) {
    fprintf(stderr, "preview failed: %s\n", status.ToString().c_str());
    return false;
  }
  *width = jpeg.width();
  *height = jpeg.height();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = 1;
  av_log_set_level(AV_LOG_ERROR);
  char tmpl[] = "/tmp/stereo_convert_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string in = dir + "/in.mp4";
  // Two 1920x1920 eyes side by side, the right one mirrored so the halves
  // differ; a key frame every second as cameras write them.
  if (!Command("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1920:rate=30 "
               "-filter_complex '[0:v]split[l][r];[r]hflip[rf];[l][rf]hstack' -frames:v " +
               std::to_string(kFrames) +
               " -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p '" + in + "'")) {
    return 1;
  }
  const char* env = getenv("LATHE_BENCH_REPS");
  const int reps = std::max(1, env != nullptr ? atoi(env) : 3);
  printf("%ld hardware threads; load average at start: ", sysconf(_SC_NPROCESSORS_ONLN));
  fflush(stdout);
  Command("cut -d' ' -f1-3 /proc/loadavg");

  std::vector<double> engine, v360, floor;
  std::vector<Split> splits;
  bool ok = true;
  const std::string v360_filter = std::string(kV360) + ":w=3840:h=3840";
  for (int i = 0; i < reps && ok; ++i) {
    double e = 0, v = 0, f = 0;
    Split split;
    for (int k = 0; k < 3 && ok; ++k) {
      switch ((i + k) % 3) {
        case 0:
          ok = Engine(in, dir + "/engine.mp4", &e, &split);
          break;
        case 1:
          ok = Ffmpeg(in, v360_filter, dir + "/v360.mp4", &v);
          break;
        default:
          ok = Ffmpeg(in, "scale=3840:3840:flags=bilinear", dir + "/floor.mp4", &f);
      }
    }
    if (!ok) break;
    engine.push_back(e);
    v360.push_back(v);
    floor.push_back(f);
    splits.push_back(split);
    printf("repetition %d: engine %.2f s (decode %.2f, map %.2f, warp %.2f, encoder wait %.2f; "
           "encoder busy %.2f), v360 %.2f s, floor %.2f s\n",
           i + 1, e, split.decode, split.map, split.warp, split.encode_wait, split.encoder_busy, v,
           f);
    fflush(stdout);
  }

  std::vector<double> cold, warm, peer;
  int width = 0, height = 0;
  const int preview_size = 1920;
  for (int i = 0; i < reps && ok; ++i) {
    double c = 0, w = 0, p = 0;
    vr_pelton::lathe::FramePreviewRenderer renderer;
    // 2 s of a 5 s clip: a key frame, so every side shows the same frame.
    ok = Preview(&renderer, in, 0.4, preview_size, &c, &width, &height) &&
         Preview(&renderer, in, 0.6, preview_size, &w, &width, &height);
    if (!ok) break;
    const auto start = std::chrono::steady_clock::now();
    ok = Command("ffmpeg -nostdin -v error -y -ss 2 -i '" + in + "' -frames:v 1 -vf '" + kV360 +
                 ":w=" + std::to_string(width) + ":h=" + std::to_string(height) + "' '" + dir +
                 "/peer.jpg'");
    p = Seconds(start);
    cold.push_back(c);
    warm.push_back(w);
    peer.push_back(p);
  }
  Command("rm -rf '" + dir + "'");
  if (!ok) return 1;

  auto median_of = [&](double Split::*field) {
    std::vector<double> v;
    for (const Split& s : splits) v.push_back(s.*field);
    return Median(v);
  };
  const double e = Median(engine), v = Median(v360), f = Median(floor);
  printf("\nstereo conversion 3840x1920 sbs half-equirect -> 3840x3840 tb equirect, %d frames, "
         "x264 ultrafast crf 23, medians of %d:\n", kFrames, reps);
  printf("  engine %.2f s, ffmpeg v360 %.2f s, ffmpeg scale floor %.2f s\n", e, v, f);
  printf("  engine / v360 %.3f (goal <= 0.8), engine / floor %.3f (goal <= 1.1)\n", e / v, e / f);
  printf("  engine stages on the conversion thread: init %.2f s, decode %.2f s, map build %.3f s, "
         "warp %.2f s (%.1f ms a frame), input conversion %.2f s, waiting for the encoder %.2f s, "
         "rest %.2f s; the encoder thread was busy %.2f s\n",
         median_of(&Split::init), median_of(&Split::decode), median_of(&Split::map),
         median_of(&Split::warp), 1000 * median_of(&Split::warp) / (kFrames - 1),
         median_of(&Split::resample), median_of(&Split::encode_wait), median_of(&Split::rest),
         median_of(&Split::encoder_busy));
  printf("preview %dx%d at 2 s: engine cold %.0f ms, warm %.0f ms; ffmpeg -ss v360 jpeg %.0f ms; "
         "cold / ffmpeg %.3f\n",
         width, height, 1000 * Median(cold), 1000 * Median(warm), 1000 * Median(peer),
         Median(cold) / Median(peer));
  printf("load average at end: ");
  fflush(stdout);
  Command("cut -d' ' -f1-3 /proc/loadavg");
  return 0;
}
