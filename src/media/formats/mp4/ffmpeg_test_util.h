// Makes small media files with ffmpeg in a temporary folder for tests that
// check the parsers against ffmpeg's and ffprobe's own reading of them.
#ifndef MEDIA_FORMATS_MP4_FFMPEG_TEST_UTIL_H_
#define MEDIA_FORMATS_MP4_FFMPEG_TEST_UTIL_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace media {
namespace mp4 {
namespace test {

// A command's standard output.
inline std::string RunAndCapture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                              std::istreambuf_iterator<char>());
}

// A test suite with one temporary folder, removed after its last test.
class FfmpegFilesFixture : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/mp4_box_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
  }
  static void TearDownTestSuite() {
    std::system(("rm -rf '" + *dir_ + "'").c_str());
    delete dir_;
    dir_ = nullptr;
  }

  // Makes `name` in the folder from one second of test picture (input 0,
  // 160x120 at 10 fps) and tone (input 1) with the given output options.
  static std::string Make(const std::string& name, const std::string& options) {
    const std::string path = *dir_ + "/" + name;
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=1:size=160x120:rate=10 "
        "-f lavfi -i sine=duration=1 " + options + " '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  static inline std::string* dir_ = nullptr;
};

}  // namespace test
}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_FFMPEG_TEST_UTIL_H_
