// Parsing the movie box of a long recording (about 290,000 samples: 2,000
// seconds of 100 fps video and AAC audio, made by ffmpeg at start-up) with
// Movie::Parse, against ffprobe reading the same file's header.
//
// Time: BM_MoovParse times the parse of the in-memory `moov` alone;
// BM_MoovProcess and BM_FfprobeProcess time a whole process each (this
// program re-run with --parse-once, and ffprobe), so start-up costs compare
// alike. Peak memory: the `peak_rss_kb` counter of the two process benchmarks
// is the child's maximum resident set size.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "media/formats/mp4/box_definitions.h"
#include "media/formats/mp4/box_reader.h"

namespace {

using media::mp4::BoxReader;
using media::mp4::Movie;

std::string g_self;

// The `moov` box of a file, read without the media data.
std::vector<uint8_t> ReadMoov(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint8_t header[16];
  while (in.read(reinterpret_cast<char*>(header), 8)) {
    uint64_t size = (uint64_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    const bool moov = memcmp(header + 4, "moov", 4) == 0;
    uint64_t header_size = 8;
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(header + 8), 8)) break;
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
      header_size = 16;
    }
    if (size < header_size) break;
    if (moov) {
      std::vector<uint8_t> box(size);
      memcpy(box.data(), header, header_size);
      in.read(reinterpret_cast<char*>(box.data() + header_size), size - header_size);
      return box;
    }
    in.seekg(size - header_size, std::ios::cur);
  }
  return {};
}

bool ParseMoov(const std::vector<uint8_t>& moov, Movie* movie) {
  bool err = false;
  std::unique_ptr<BoxReader> reader(BoxReader::ReadTopLevelBox(
      moov.data(), static_cast<int>(moov.size()), std::make_shared<media::MediaLog>(), &err));
  return reader && movie->Parse(reader.get());
}

const std::string& LongRecording() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/mp4_moov_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return std::string();
    const std::string dir = tmpl;
    const std::string clip = dir + "/clip.mp4";
    const std::string long_file = dir + "/long.mp4";
    const std::string make_clip =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=1:size=32x32:rate=100 "
        "-f lavfi -i sine=duration=1 -c:v libx264 -g 100 -pix_fmt yuv420p -c:a aac -b:a 16k '" +
        clip + "'";
    const std::string loop =
        "ffmpeg -nostdin -v error -y -stream_loop 1999 -i '" + clip + "' -c copy '" + long_file +
        "'";
    if (std::system(make_clip.c_str()) != 0 || std::system(loop.c_str()) != 0) return std::string();
    return long_file;
  }();
  return path;
}

// Runs a command line to its end; returns the child's peak RSS in kB.
long RunChild(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

void BM_MoovParse(benchmark::State& state) {
  const std::vector<uint8_t> moov = ReadMoov(LongRecording());
  size_t samples = 0;
  for (auto _ : state) {
    Movie movie;
    if (!ParseMoov(moov, &movie)) {
      state.SkipWithError("moov did not parse");
      return;
    }
    samples = 0;
    for (const auto& track : movie.tracks) {
      samples += track.media.information.sample_table.sample_size.count();
    }
    benchmark::DoNotOptimize(movie);
  }
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["moov_bytes"] = static_cast<double>(moov.size());
}
BENCHMARK(BM_MoovParse)->Unit(benchmark::kMillisecond);

void BM_MoovProcess(benchmark::State& state) {
  const std::string& file = LongRecording();
  long peak = 0;
  for (auto _ : state) peak = RunChild({g_self, "--parse-once", file});
  if (peak < 0) state.SkipWithError("parse failed");
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}
BENCHMARK(BM_MoovProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfprobeProcess(benchmark::State& state) {
  const std::string& file = LongRecording();
  long peak = 0;
  for (auto _ : state) {
    peak = RunChild({"ffprobe", "-v", "error", "-show_entries", "format=duration", file});
  }
  if (peak < 0) state.SkipWithError("ffprobe failed");
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}
BENCHMARK(BM_FfprobeProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--parse-once") == 0) {
    Movie movie;
    return ParseMoov(ReadMoov(argv[2]), &movie) ? 0 : 1;
  }
  g_self = "/proc/self/exe";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) g_self.assign(self, n);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const std::string& file = LongRecording();
  if (!file.empty()) {
    std::system(("rm -rf \"$(dirname '" + file + "')\"").c_str());
  }
  return 0;
}
