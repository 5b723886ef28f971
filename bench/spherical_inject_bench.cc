// Spherical metadata injection on a large file (1 GiB by default; set
// LATHE_BENCH_FILE_MB to change it), made on the fly under /tmp and deleted
// at exit:
//   - copy mode (movie box moved before the media data, chunk offsets
//     shifted) against `cp` and against `ffmpeg -c copy -movflags +faststart`,
//     which do the same amount of copying;
//   - in-place mode on the large file and on a small one: its time must not
//     depend on the size of the media data.
// The input has real samples: a short lossless clip of noise looped by
// ffmpeg until the file reaches the size.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "benchmark/benchmark.h"
#include "glog/logging.h"
#include "vr/pelton/video/mp4/spherical_inject.h"

namespace {

std::string& WorkDir() {
  static std::string dir;
  return dir;
}

std::string Path(const std::string& name) { return WorkDir() + "/" + name; }

bool RunQuiet(const std::string& command) { return system(command.c_str()) == 0; }

// Makes the clips once: "large.mp4" (media data first) and "small.mp4".
bool MakeInputs() {
  char tmpl[] = "/tmp/spherical_inject_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  WorkDir() = tmpl;
  const char* env = getenv("LATHE_BENCH_FILE_MB");
  const long long megabytes = env != nullptr ? atoll(env) : 1024;
  const std::string ffmpeg = "ffmpeg -nostdin -v error -y ";
  return RunQuiet(ffmpeg +
                  "-f lavfi -i \"nullsrc=s=1280x720:r=30,geq=lum='random(1)*255':cb=128:cr=128\" "
                  "-t 1 -c:v libx264 -preset ultrafast -qp 0 '" +
                  Path("noise.mp4") + "'") &&
         RunQuiet(ffmpeg + "-stream_loop -1 -i '" + Path("noise.mp4") + "' -c copy -fs " +
                  std::to_string(megabytes * 1024 * 1024) + " '" + Path("large.mp4") + "'") &&
         RunQuiet(ffmpeg + "-i '" + Path("noise.mp4") + "' -c copy -frames:v 2 '" +
                  Path("small.mp4") + "'");
}

vr_pelton::InjectSphericalMetadataOptions Options(const std::string& in, const std::string& out) {
  vr_pelton::InjectSphericalMetadataOptions options;
  options.input_path = in;
  options.output_path = out;
  options.stereo_mode = dioptra::kLeftRight;
  options.fov_x = 180;
  options.fov_y = 180;
  options.inject_v1 = true;
  options.width = 1280;
  options.height = 720;
  return options;
}

void SetBytes(benchmark::State& state, const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * st.st_size);
  }
}

void BM_InjectCopyMode(benchmark::State& state) {
  for (auto _ : state) {
    util::Status status =
        vr_pelton::InjectSphericalMetadata(Options(Path("large.mp4"), Path("out.mp4")));
    if (!status.ok()) state.SkipWithError(status.ToString().c_str());
    state.PauseTiming();
    unlink(Path("out.mp4").c_str());
    state.ResumeTiming();
  }
  SetBytes(state, Path("large.mp4"));
}
BENCHMARK(BM_InjectCopyMode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Cp(benchmark::State& state) {
  for (auto _ : state) {
    if (!RunQuiet("cp '" + Path("large.mp4") + "' '" + Path("out.mp4") + "'")) {
      state.SkipWithError("cp failed");
    }
    state.PauseTiming();
    unlink(Path("out.mp4").c_str());
    state.ResumeTiming();
  }
  SetBytes(state, Path("large.mp4"));
}
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FfmpegFaststartCopy(benchmark::State& state) {
  for (auto _ : state) {
    if (!RunQuiet("ffmpeg -nostdin -v error -y -i '" + Path("large.mp4") +
                  "' -c copy -movflags +faststart '" + Path("out.mp4") + "'")) {
      state.SkipWithError("ffmpeg failed");
    }
    state.PauseTiming();
    unlink(Path("out.mp4").c_str());
    state.ResumeTiming();
  }
  SetBytes(state, Path("large.mp4"));
}
BENCHMARK(BM_FfmpegFaststartCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Repeated injections replace the boxes of the previous one, so every
// iteration after the first rewrites a movie box of the same size.
void InjectInPlace(benchmark::State& state, const std::string& name) {
  const std::string path = Path("in_place_" + name);
  if (!RunQuiet("cp '" + Path(name) + "' '" + path + "'")) state.SkipWithError("cp failed");
  for (auto _ : state) {
    util::Status status = vr_pelton::InjectSphericalMetadata(Options(path, path));
    if (!status.ok()) state.SkipWithError(status.ToString().c_str());
  }
  unlink(path.c_str());
}

void BM_InjectInPlaceLarge(benchmark::State& state) { InjectInPlace(state, "large.mp4"); }
BENCHMARK(BM_InjectInPlaceLarge)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InjectInPlaceSmall(benchmark::State& state) { InjectInPlace(state, "small.mp4"); }
BENCHMARK(BM_InjectInPlaceSmall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  FLAGS_minloglevel = 1;
  benchmark::Initialize(&argc, argv);
  if (!MakeInputs()) {
    fprintf(stderr, "could not make the input files with ffmpeg\n");
    RunQuiet("rm -rf '" + WorkDir() + "'");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RunQuiet("rm -rf '" + WorkDir() + "'");
  return 0;
}
