// A scale conversion of a 3840x1920, 150-frame H.264 clip to 3840x3840
// (bilinear, 4:2:0) re-encoded with x264's "ultrafast" preset at CRF 23,
// through the engine's transcoder against the same work by the ffmpeg
// command line:
//   ffmpeg -i in.mp4 -vf scale=3840:3840:flags=bilinear -c:v libx264 -preset ultrafast -crf 23
// Both call the same libraries; the difference is threading and copies.
// The repetitions alternate between the two (LATHE_BENCH_REPS, default 3)
// and the medians are compared. The clip is made under /tmp and deleted.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "glog/logging.h"
#include "vr/pelton/editor/ffmpeg/ffmpeg_transcoder.h"

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool Ours(const std::string& in, const std::string& out) {
  vr_pelton::ScaleFrameProcessor::Options scale;
  scale.width = 3840;
  scale.height = 3840;
  scale.pix_fmt = AV_PIX_FMT_YUV420P;
  scale.sws_flags = SWS_BILINEAR;
  vr_pelton::ScaleFrameProcessor processor(scale);
  vr_pelton::FfmpegTranscoder transcoder;
  vr_pelton::FfmpegDecoder::Options decoder;
  decoder.input_filename = in;
  decoder.types_to_decode = {AVMEDIA_TYPE_VIDEO};
  vr_pelton::FfmpegEncoder::Options encoder;
  encoder.output_filename = out;
  encoder.types_to_encode = {AVMEDIA_TYPE_VIDEO};
  encoder.codec_id = AV_CODEC_ID_H264;
  encoder.quality = 2;  // crf=23
  encoder.color_range = AVCOL_RANGE_MPEG;
  util::Status status = transcoder.AddDecoder(decoder);
  if (status.ok()) status = transcoder.AddProcessor(&processor);
  if (status.ok()) status = transcoder.InitEncoder(encoder);
  if (status.ok()) status = transcoder.Process(nullptr);
  if (!status.ok()) {
    fprintf(stderr, "transcode failed: %s\n", status.ToString().c_str());
    return false;
  }
  const vr_pelton::FfmpegTranscoder::StageTimes& t = transcoder.stage_times();
  printf("  engine stages: init %.2f s, decode %.2f s, scale %.2f s, waiting for the encoder "
         "%.2f s (its thread busy %.2f s)\n",
         t.init_ns / 1e9, t.decode_ns / 1e9, t.process_ns / 1e9, t.encode_wait_ns / 1e9,
         t.encode_ns / 1e9);
  return true;
}

bool Peer(const std::string& in, const std::string& out) {
  const std::string command = "ffmpeg -nostdin -v error -y -i '" + in +
                              "' -vf scale=3840:3840:flags=bilinear -c:v libx264 -preset "
                              "ultrafast -crf 23 '" + out + "'";
  return system(command.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = 1;
  av_log_set_level(AV_LOG_ERROR);
  char tmpl[] = "/tmp/scale_transcode_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string in = dir + "/in.mp4";
  if (system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=3840x1920:rate=30 "
              "-frames:v 150 -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + in + "'")
                 .c_str()) != 0) {
    return 1;
  }
  const char* env = getenv("LATHE_BENCH_REPS");
  const int reps = std::max(1, env != nullptr ? atoi(env) : 3);
  std::vector<double> ours, peer;
  bool ok = true;
  for (int i = 0; i < reps && ok; ++i) {
    auto start = std::chrono::steady_clock::now();
    ok = Ours(in, dir + "/ours.mp4");
    ours.push_back(Seconds(start));
    start = std::chrono::steady_clock::now();
    ok = ok && Peer(in, dir + "/peer.mp4");
    peer.push_back(Seconds(start));
    printf("repetition %d: engine %.2f s, ffmpeg %.2f s\n", i + 1, ours.back(), peer.back());
    fflush(stdout);
  }
  system(("rm -rf '" + dir + "'").c_str());
  if (!ok) return 1;
  const double a = Median(ours), b = Median(peer);
  printf("scale transcode 3840x1920 -> 3840x3840, 150 frames: engine %.2f s, ffmpeg %.2f s, "
         "ratio %.3f\n", a, b, a / b);
  return 0;
}
