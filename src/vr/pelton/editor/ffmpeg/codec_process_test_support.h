// Test support for the codec process ("dioptra_lathe_encoder"): every test
// program that includes this runs its codecs in the process built beside
// the module, as the engine does; a test that wants them in its own process
// points the path elsewhere for a while. Also lists the codec processes the
// test program started, to prove one ran or that none is left.
#ifndef VR_PELTON_EDITOR_FFMPEG_CODEC_PROCESS_TEST_SUPPORT_H_
#define VR_PELTON_EDITOR_FFMPEG_CODEC_PROCESS_TEST_SUPPORT_H_

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "vr/pelton/editor/ffmpeg/encoder_process_protocol.h"
#include "vr/pelton/editor/ffmpeg/helper_process.h"

namespace vr_pelton {
namespace test {

inline std::string BuiltHelper() {
  const char* dir = std::getenv("LATHE_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + encoder_ipc::kHelperFileName;
}

class UseBuiltHelper : public testing::Environment {
 public:
  void SetUp() override { SetEncoderProcessPathForTesting(BuiltHelper()); }
};
inline const testing::Environment* const kUseBuiltHelper =
    testing::AddGlobalTestEnvironment(new UseBuiltHelper);

// Restores the built helper when a test that changed the path ends.
struct HelperPath {
  explicit HelperPath(const std::string& path) { SetEncoderProcessPathForTesting(path); }
  ~HelperPath() { SetEncoderProcessPathForTesting(BuiltHelper()); }
};

inline std::string FileContents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The codec processes this test program started that still run.
inline std::vector<pid_t> CodecProcesses() {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t open = all.find('(');
    const size_t close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(all.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == getpid() && state != 'Z' &&
        all.compare(open + 1, close - open - 1, "dioptra_lathe_e") == 0) {
      found.push_back(pid);
    }
  }
  closedir(proc);
  return found;
}

}  // namespace test
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_CODEC_PROCESS_TEST_SUPPORT_H_
