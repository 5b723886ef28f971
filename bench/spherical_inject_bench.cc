// Spherical metadata injection on a large file (1 GiB by default; set
// LATHE_BENCH_FILE_MB to change it), made on the fly under /tmp and deleted
// at exit:
//   - copy mode (movie box moved before the media data, chunk offsets
//     shifted, the copy forced to the device before its rename) against `cp`,
//     against `cp` followed by `sync` of the copy (as durable as ours) and
//     against `ffmpeg -c copy -movflags +faststart`, which do the same amount
//     of copying; also copy mode with the kernel copy switched off (the
//     buffered loop file systems without it get). Interleaved rounds
//     (LATHE_BENCH_ROUNDS, 5 by default), medians and ratios;
//   - in-place mode on the large file and on a small one: its time must not
//     depend on the size of the media data.
// The input has real samples: a short lossless clip of noise looped by
// ffmpeg until the file reaches the size.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "atoms/byte_stream.h"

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

struct Contender {
  const char* name;
  std::function<bool()> run;
  std::vector<double> ms;
  double median = 0;
};

bool InjectCopy(dioptra::FileCopyMethod method) {
  dioptra::SetFirstFileCopyMethod(method);
  const bool ok =
      vr_pelton::InjectSphericalMetadata(Options(Path("large.mp4"), Path("out.mp4"))).ok();
  dioptra::SetFirstFileCopyMethod(dioptra::FileCopyMethod::kCopyFileRange);
  return ok;
}

// Every round runs each contender once, in turn, so that drifts of the
// machine (page cache, other load) fall on all of them alike.
bool CompareCopies() {
  const std::string in = "'" + Path("large.mp4") + "'";
  const std::string out = "'" + Path("out.mp4") + "'";
  std::vector<Contender> contenders = {
      {"inject, copy mode", [] { return InjectCopy(dioptra::FileCopyMethod::kCopyFileRange); }},
      {"cp", [&] { return RunQuiet("cp " + in + " " + out); }},
      {"cp + sync", [&] { return RunQuiet("cp " + in + " " + out + " && sync " + out); }},
      {"ffmpeg -c copy +faststart",
       [&] {
         return RunQuiet("ffmpeg -nostdin -v error -y -i " + in +
                         " -c copy -movflags +faststart " + out);
       }},
      {"inject, copy mode, buffered loop",
       [] { return InjectCopy(dioptra::FileCopyMethod::kBuffered); }},
  };
  const char* env = getenv("LATHE_BENCH_ROUNDS");
  const int rounds = env != nullptr ? std::max(1, atoi(env)) : 5;
  for (int round = 0; round < rounds; ++round) {
    for (Contender& c : contenders) {
      const auto start = std::chrono::steady_clock::now();
      const bool ok = c.run();
      const auto end = std::chrono::steady_clock::now();
      unlink(Path("out.mp4").c_str());
      if (!ok) {
        fprintf(stderr, "%s failed\n", c.name);
        return false;
      }
      c.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
  }
  struct stat st;
  stat(Path("large.mp4").c_str(), &st);
  printf("Copying %.0f MiB, %d interleaved rounds, medians:\n",
         static_cast<double>(st.st_size) / (1 << 20), rounds);
  for (Contender& c : contenders) {
    std::sort(c.ms.begin(), c.ms.end());
    const size_t n = c.ms.size();
    c.median = n % 2 == 1 ? c.ms[n / 2] : (c.ms[n / 2 - 1] + c.ms[n / 2]) / 2;
    printf("  %-34s %9.1f ms\n", c.name, c.median);
  }
  const double ours = contenders[0].median;
  printf("Copy mode / cp:        %.2fx (goal <= 1.5)\n", ours / contenders[1].median);
  printf("Copy mode / cp + sync: %.2fx (goal <= 1.2)\n", ours / contenders[2].median);
  printf("Copy mode / ffmpeg:    %.2fx\n", ours / contenders[3].median);
  printf("Buffered loop / copy mode: %.2fx\n\n", contenders[4].median / ours);
  return true;
}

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
  if (!CompareCopies()) {
    RunQuiet("rm -rf '" + WorkDir() + "'");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RunQuiet("rm -rf '" + WorkDir() + "'");
  return 0;
}
