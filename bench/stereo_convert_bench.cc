// The product's main job against the ffmpeg command line, in one run: a
// 3840x1920, 150-frame side-by-side clip of two 180-degree half-equirect eyes
// converted to a 3840x3840 top-bottom pair of full equirect panoramas,
// encoded with x264's "ultrafast" preset at CRF 23, every tool on all cores.
//   node    the conversion through the Node module as the shell calls it
//           (addTranscodeJob, then getJobStatus until it ends; module
//           loaded), by bench/stereo_convert_node.js
//   engine  the same job in this process (the reprojection processor behind
//           the transcoder), with its time split by stage
//   fresh   the same job in a new process of this program: the Node script
//           starts a new process every time, and a process's first job
//           first-touches its memory (about 4x the page faults and twice the
//           system time of a later job), so node / fresh is the like-for-like
//           figure for the cost of the Node path itself
//   v360    ffmpeg -i in.mp4 -vf v360=input=hequirect:output=e:in_stereo=sbs:
//           out_stereo=tb:w=3840:h=1920 -c:v libx264 -preset ultrafast -crf 23
//           (v360 takes the size of one eye: this is a 3840x3840 frame)
//   x264    the limit: x264 alone encoding the engine's own 150 output frames
//           with the same settings, read as raw frames from memory (tmpfs)
// Every output's frame size is checked with ffprobe before any figure is
// reported. The five alternate within each repetition (LATHE_BENCH_REPS,
// default 3), and the medians are compared; the order rotates, and so does
// its stride, so that over four repetitions each run follows each of the
// others once (a run's aftermath can slow the next: the in-process engine
// frees its gigabyte of frames just before it). The load average is printed
// beside each repetition. LATHE_BENCH_BUSY_CORES=N keeps
// N cores busy with spinning child processes for the whole run, to show how
// the engine copes with a machine that is not its own.
//
// Then the preview: getFramePreview's renderer at a key frame (2 s in), cold
// (a new renderer: open, build the processor and its map, seek, decode, warp,
// JPEG) and warm (the same renderer at another position: seek, decode, warp,
// JPEG), against `ffmpeg -ss 2 -i in.mp4 -frames:v 1 -vf v360=... out.jpg`
// at the same output size (also checked). The clip is made under /tmp and
// deleted.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "glog/logging.h"
#include "thread/task_pool.h"
#include "vr/pelton/editor/ffmpeg/codec_threads.h"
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

// What one conversion cost its process: CPU seconds (all threads) and minor
// page faults, the two paths' figures side by side.
struct Usage {
  double cpu = 0, system = 0;
  long faults = 0;
};

Usage UsageNow() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {sec(r.ru_utime) + sec(r.ru_stime), sec(r.ru_stime), r.ru_minflt};
}

// Seconds per stage of one engine run.
struct Split {
  double init = 0, decode = 0, map = 0, warp = 0, resample = 0, encode_wait = 0, rest = 0;
  double encoder_busy = 0, reader_busy = 0;
  // Milliseconds a frame over the first 16% of the frames and over the rest:
  // a job's first frames pay for starting the codecs' threads and touching
  // their fresh memory.
  double first_ms = 0, steady_ms = 0;
};

// The pace of the first 16% of the frames and of the rest, from the times
// frames were handed to the encoder (every `stride`-th frame's).
void Pace(const vr_pelton::FfmpegTranscoder::StageTimes& t, Split* split) {
  const std::vector<int64_t>& done_ns = t.frame_done_ns;
  const int64_t stride = t.frame_done_stride;
  const size_t n = done_ns.size();
  const size_t k = n * 16 / 100;
  if (k < 1 || n < k + 2) return;
  const double first = static_cast<double>(k * stride);
  const double last = static_cast<double>((n - 1) * stride);
  split->first_ms = Sec(done_ns[k] - t.init_ns) * 1000 / (first + 1);
  split->steady_ms = Sec(done_ns[n - 1] - done_ns[k]) * 1000 / (last - first);
}

// The output's width and height, 3840 x 3840 unless --engine-once names others
// (to run the job on a small clip under a memory checker, any length).
int output_width = 3840, output_height = 3840;
int64_t expected_frames = kFrames;

bool Engine(const std::string& in, const std::string& out, double* seconds, Split* split,
            Usage* usage) {
  vr_pelton::lathe::AddTranscodeJobRequest request;
  request.add_input_video_paths(in);
  request.set_output_video_path(out);
  *request.mutable_frame_processor_options() = Reprojection(output_width, output_height);
  request.mutable_encoder_options()->set_video_encoder_codec(vr_pelton::lathe::VIDEO_CODEC_ID_H264);
  request.mutable_encoder_options()->set_video_quality_profile(
      vr_pelton::lathe::CODEC_QUALITY_PROFILE_STANDARD);  // crf=23
  request.set_user_flow(vr_pelton::lathe::USER_FLOW_VIDEO_CONVERT);
  // The warp's share of the cores, as in the job process the Node path runs;
  // the preview below runs with every core, as in the host.
  TaskPool& tasks = TaskPool::Get();
  const int all_threads = tasks.threads();
  if (getenv("HL_NUM_THREADS") == nullptr) tasks.SetThreads(vr_pelton::WarpThreads());
  const Usage before = UsageNow();
  const auto start = std::chrono::steady_clock::now();
  util::StatusOr<std::unique_ptr<DioptraTranscoder>> job =
      vr_pelton::lathe::MakeTranscodeJob(request);
  if (!job.ok()) {
    fprintf(stderr, "job refused: %s\n", job.status().ToString().c_str());
    return false;
  }
  auto result = (*job)->Process();
  *seconds = Seconds(start);
  const Usage after = UsageNow();
  tasks.SetThreads(all_threads);
  *usage = {after.cpu - before.cpu, after.system - before.system, after.faults - before.faults};
  if (!result.ok()) {
    fprintf(stderr, "conversion failed: %s\n", result.status().ToString().c_str());
    return false;
  }
  const vr_pelton::FfmpegTranscoder::StageTimes& t = (*job)->stage_times();
  const auto* processor = dynamic_cast<const DioptraFrameProcessor*>((*job)->processor());
  if ((expected_frames > 0 && t.frames != expected_frames) || processor == nullptr) {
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
  split->reader_busy = Sec(t.read_ns);
  Pace(t, split);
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

// A command's standard output, or "" when it fails.
std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
  if (pclose(pipe) != 0) return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string LoadAverage() { return Output("cut -d' ' -f1-3 /proc/loadavg"); }

// The first video stream's frame size as ffprobe reports it, "WxH".
std::string ProbedSize(const std::string& path) {
  const std::string lines = Output(
      "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of "
      "default=noprint_wrappers=1:nokey=1 '" +
      path + "'");
  int width = 0, height = 0;
  if (sscanf(lines.c_str(), "%d %d", &width, &height) != 2) return lines;
  return std::to_string(width) + "x" + std::to_string(height);
}

bool CheckSize(const char* who, const std::string& path, const std::string& expected) {
  const std::string size = ProbedSize(path);
  if (size == expected) return true;
  fprintf(stderr, "%s wrote a %s frame, not %s: not the same work\n", who, size.c_str(),
          expected.c_str());
  return false;
}

// The conversion through the Node module; the seconds the script measured
// from its call to the finished job.
// Reads the line a conversion in another process printed.
// With `pace`, also the pace of its first frames and of the rest.
bool ParseRun(const char* who, const std::string& answer, double* seconds, Usage* usage,
              Split* pace = nullptr) {
  if (sscanf(answer.c_str(), "{\"seconds\":%lf,\"cpu\":%lf,\"system\":%lf,\"faults\":%ld", seconds,
             &usage->cpu, &usage->system, &usage->faults) != 4) {
    fprintf(stderr, "%s failed: %s\n", who, answer.c_str());
    return false;
  }
  const size_t at = answer.find("\"first_ms\":");
  if (pace != nullptr &&
      (at == std::string::npos || sscanf(answer.c_str() + at, "\"first_ms\":%lf,\"steady_ms\":%lf",
                                         &pace->first_ms, &pace->steady_ms) != 2)) {
    fprintf(stderr, "%s did not report its pace: %s\n", who, answer.c_str());
    return false;
  }
  return true;
}

bool Node(const std::string& dir, const std::string& in, const std::string& out,
          double* seconds, Usage* usage) {
  const std::string answer =
      Output("HOME='" + dir + "' LATHE_SOURCE_DIR='" LATHE_SOURCE_DIR
             "' LATHE_BINARY_DIR='" LATHE_BINARY_DIR "' node '" LATHE_SOURCE_DIR
             "/bench/stereo_convert_node.js' '" +
             in + "' '" + out + "' 3840 3840");
  return ParseRun("the Node conversion", answer, seconds, usage);
}

// The in-process job in a fresh process, as the Node script always runs:
// the first job of a process pays for first-touching its memory, which a
// repeated in-process run has already done.
bool EngineFresh(const std::string& self, const std::string& in, const std::string& out,
                 double* seconds, Usage* usage, Split* pace) {
  const std::string answer =
      Output("'" + self + "' --engine-once '" + in + "' '" + out + "'");
  return ParseRun("the fresh in-process conversion", answer, seconds, usage, pace);
}

// x264 alone on the given raw 4:2:0 frames, the engine's codec settings.
bool X264Alone(const std::string& raw, const std::string& size, const std::string& out,
               double* seconds) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = Command("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s " + size +
                          " -framerate 30 -i '" + raw +
                          "' -c:v libx264 -preset ultrafast -crf 23 '" + out + "'");
  *seconds = Seconds(start);
  return ok;
}

// Child processes that spin until killed, each keeping one core busy.
class BusyCores {
 public:
  explicit BusyCores(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (volatile uint64_t k = 0;; k = k + 1) {
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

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
  if ((argc == 4 || argc == 6) && std::string(argv[1]) == "--engine-once") {
    if (argc == 6) {
      output_width = atoi(argv[4]);
      output_height = atoi(argv[5]);
      expected_frames = 0;
    }
    double seconds = 0;
    Split split;
    Usage usage;
    if (!Engine(argv[2], argv[3], &seconds, &split, &usage)) return 1;
    printf("{\"seconds\":%.6f,\"cpu\":%.6f,\"system\":%.6f,\"faults\":%ld,\"first_ms\":%.3f,"
           "\"steady_ms\":%.3f}\n",
           seconds, usage.cpu, usage.system, usage.faults, split.first_ms, split.steady_ms);
    return 0;
  }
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
  const char* busy_env = getenv("LATHE_BENCH_BUSY_CORES");
  const int busy = std::max(0, busy_env != nullptr ? atoi(busy_env) : 0);
  BusyCores busy_cores(busy);
  printf("%ld hardware threads, %d kept busy by other processes; load average at start: %s\n",
         sysconf(_SC_NPROCESSORS_ONLN), busy, LoadAverage().c_str());
  fflush(stdout);

  const std::string size = "3840x3840";
  // The conversion's own frames, as raw video in memory, for x264 alone.
  const std::string raw = "/dev/shm/stereo_convert_bench." + std::to_string(getpid()) + ".yuv";
  std::vector<double> node, engine, fresh, v360, x264;
  std::vector<Split> splits, fresh_paces;
  bool ok = true;
  // One eye's size: ffmpeg 5.1's v360 stacks the two eyes of its w x h.
  const std::string v360_filter = std::string(kV360) + ":w=3840:h=1920";
  for (int i = 0; i < reps && ok; ++i) {
    double n = 0, e = 0, f = 0, v = 0, x = 0;
    Split split, fresh_pace;
    Usage node_usage, engine_usage, fresh_usage;
    const int stride = 1 + i % 4;
    for (int k = 0; k < 5 && ok; ++k) {
      switch ((i + stride * k) % 5) {
        case 0:
          ok = Engine(in, dir + "/engine.mp4", &e, &split, &engine_usage) &&
               CheckSize("the engine", dir + "/engine.mp4", size);
          break;
        case 1:
          ok = Node(dir, in, dir + "/node.mp4", &n, &node_usage) &&
               CheckSize("the Node conversion", dir + "/node.mp4", size);
          break;
        case 4:
          ok = EngineFresh(argv[0], in, dir + "/fresh.mp4", &f, &fresh_usage, &fresh_pace) &&
               CheckSize("the fresh engine", dir + "/fresh.mp4", size);
          break;
        case 2:
          ok = Ffmpeg(in, v360_filter, dir + "/v360.mp4", &v) &&
               CheckSize("v360", dir + "/v360.mp4", size);
          break;
        default:
          // The frames of the first conversion of any kind, decoded once
          // before the timing.
          if (access(raw.c_str(), F_OK) != 0) {
            const std::string source = access((dir + "/node.mp4").c_str(), F_OK) == 0
                                           ? dir + "/node.mp4"
                                           : dir + "/engine.mp4";
            ok = (access(source.c_str(), F_OK) == 0 ||
                  (Engine(in, source, &e, &split, &engine_usage) && CheckSize("the engine", source, size))) &&
                 Command("ffmpeg -nostdin -v error -y -i '" + source +
                         "' -f rawvideo -pix_fmt yuv420p '" + raw + "'");
          }
          ok = ok && X264Alone(raw, size, dir + "/x264.mp4", &x) &&
               CheckSize("x264 alone", dir + "/x264.mp4", size);
      }
    }
    if (!ok) break;
    node.push_back(n);
    engine.push_back(e);
    fresh.push_back(f);
    v360.push_back(v);
    x264.push_back(x);
    splits.push_back(split);
    fresh_paces.push_back(fresh_pace);
    printf("repetition %d (load %s): node %.2f s, engine in a fresh process %.2f s, engine %.2f s (decode %.2f, map %.2f, warp %.2f, "
           "encoder wait %.2f; encoder busy %.2f), v360 %.2f s, x264 alone %.2f s; node / v360 "
           "%.3f, node / x264 %.3f\n",
           i + 1, LoadAverage().c_str(), n, f, e, split.decode, split.map, split.warp,
           split.encode_wait, split.encoder_busy, v, x, n / v, n / x);
    printf("  cpu seconds (system) and minor page faults: node %.1f (%.1f), %ld; engine in a fresh "
           "process %.1f (%.1f), %ld; engine %.1f (%.1f), %ld\n",
           node_usage.cpu, node_usage.system, node_usage.faults, fresh_usage.cpu,
           fresh_usage.system, fresh_usage.faults, engine_usage.cpu, engine_usage.system,
           engine_usage.faults);
    printf("  ms a frame over the first 16%% of the frames / the rest: engine in a fresh process "
           "%.1f / %.1f, engine %.1f / %.1f\n",
           fresh_pace.first_ms, fresh_pace.steady_ms, split.first_ms, split.steady_ms);
    fflush(stdout);
  }
  unlink(raw.c_str());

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
    // One eye's size, as for the conversion.
    ok = Command("ffmpeg -nostdin -v error -y -ss 2 -i '" + in + "' -frames:v 1 -vf '" + kV360 +
                 ":w=" + std::to_string(width) + ":h=" + std::to_string(height / 2) + "' '" +
                 dir + "/peer.jpg'");
    p = Seconds(start);
    ok = ok && CheckSize("the v360 preview", dir + "/peer.jpg",
                         std::to_string(width) + "x" + std::to_string(height));
    cold.push_back(c);
    warm.push_back(w);
    peer.push_back(p);
  }
  Command("rm -rf '" + dir + "'");
  if (!ok) return 1;

  auto median_in = [&](const std::vector<Split>& runs, double Split::*field) {
    std::vector<double> v;
    for (const Split& s : runs) v.push_back(s.*field);
    return Median(v);
  };
  auto median_of = [&](double Split::*field) { return median_in(splits, field); };
  const double n = Median(node), e = Median(engine), fr = Median(fresh), v = Median(v360), x = Median(x264);
  printf("\nstereo conversion 3840x1920 sbs half-equirect -> 3840x3840 tb equirect (every output "
         "%s by ffprobe), %d frames, x264 ultrafast crf 23, medians of %d, %d cores kept busy:\n",
         size.c_str(), kFrames, reps, busy);
  printf("  through Node %.2f s, in-process %.2f s (in a fresh process %.2f s: node / fresh %.3f, "
         "like for like), ffmpeg v360 %.2f s, x264 alone on the same frames %.2f s\n",
         n, e, fr, n / fr, v, x);
  printf("  node / v360 %.3f (goal <= 0.4), node / x264 alone %.3f (goal <= 1.15); in-process: "
         "engine / v360 %.3f, engine / x264 alone %.3f\n",
         n / v, n / x, e / v, e / x);
  printf("  engine stages on the conversion thread: init %.2f s, waiting for decoded frames %.2f s, "
         "map build %.3f s, warp %.2f s (%.1f ms a frame), input conversion %.2f s, waiting for the "
         "encoder %.2f s, rest %.2f s; the reading thread was busy %.2f s, the encoder thread %.2f "
         "s\n",
         median_of(&Split::init), median_of(&Split::decode), median_of(&Split::map),
         median_of(&Split::warp), 1000 * median_of(&Split::warp) / (kFrames - 1),
         median_of(&Split::resample), median_of(&Split::encode_wait), median_of(&Split::rest),
         median_of(&Split::reader_busy), median_of(&Split::encoder_busy));
  printf("  ms a frame over the first 16%% of the frames / the rest: engine in a fresh process "
         "%.1f / %.1f, engine %.1f / %.1f\n",
         median_in(fresh_paces, &Split::first_ms), median_in(fresh_paces, &Split::steady_ms),
         median_of(&Split::first_ms), median_of(&Split::steady_ms));
  printf("preview %dx%d at 2 s: engine cold %.0f ms, warm %.0f ms; ffmpeg -ss v360 jpeg %.0f ms; "
         "cold / ffmpeg %.3f\n",
         width, height, 1000 * Median(cold), 1000 * Median(warm), 1000 * Median(peer),
         Median(cold) / Median(peer));
  printf("load average at end: ");
  fflush(stdout);
  Command("cut -d' ' -f1-3 /proc/loadavg");
  return 0;
}
