// Test support: clips made by ffmpeg's lavfi sources in a temporary folder,
// and ffprobe's reading of a file as key/value pairs.
#ifndef VR_PELTON_EDITOR_FFMPEG_TEST_CLIPS_H_
#define VR_PELTON_EDITOR_FFMPEG_TEST_CLIPS_H_

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "media/formats/mp4/ffmpeg_test_util.h"

namespace vr_pelton {
namespace test {

// A command's standard output.
inline std::string Run(const std::string& command) {
  return media::mp4::test::RunAndCapture(command);
}

// One folder per test suite, removed after its last test. The suite's
// records of files in making go to a cache folder inside it: a job the suite
// kills leaves a record, which must not outlive the folder in the user's own
// cache, where every later start would wait for that folder.
class ClipsFixture : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/lathe_ffmpeg_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    const char* cache = std::getenv("XDG_CACHE_HOME");
    cache_before_ = cache == nullptr ? nullptr : new std::string(cache);
    setenv("XDG_CACHE_HOME", (*dir_ + "/.cache").c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (cache_before_ != nullptr) {
      setenv("XDG_CACHE_HOME", cache_before_->c_str(), 1);
    } else {
      unsetenv("XDG_CACHE_HOME");
    }
    delete cache_before_;
    cache_before_ = nullptr;
    std::system(("rm -rf '" + *dir_ + "'").c_str());
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Path(const std::string& name) { return *dir_ + "/" + name; }

  // Runs `ffmpeg -nostdin -v error -y <args> <dir>/<name>` and returns the
  // path.
  static std::string Ffmpeg(const std::string& name, const std::string& args) {
    const std::string path = Path(name);
    const std::string command = "ffmpeg -nostdin -v error -y " + args + " '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  static inline std::string* dir_ = nullptr;
  static inline std::string* cache_before_ = nullptr;
};

// ffprobe's entries of one section as key -> value (`-show_entries` form,
// e.g. "stream=width,height" with "-select_streams v:0").
inline std::map<std::string, std::string> Probe(const std::string& path,
                                                const std::string& select,
                                                const std::string& entries) {
  std::istringstream lines(Run("ffprobe -v error " + select + " -show_entries " + entries +
                               " -of default=nw=1 '" + path + "'"));
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The number of video frames ffprobe decodes.
inline int CountFrames(const std::string& path) {
  return std::atoi(Run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                       "stream=nb_read_frames -of csv=p=0 '" + path + "'")
                       .c_str());
}

}  // namespace test
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_TEST_CLIPS_H_
