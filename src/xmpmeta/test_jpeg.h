// Test fixtures: small real JPEG files made with libjpeg-turbo, and a way to
// ask exiftool (the independent reader) about them.
#ifndef XMPMETA_TEST_JPEG_H_
#define XMPMETA_TEST_JPEG_H_

#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace xmpmeta {
namespace testing_jpeg {

// A width x height JPEG; `noise` fills it with pseudo-random pixels, which
// compress badly and so make big files.
inline std::string MakeJpeg(int width, int height, bool noise = false, int quality = 90) {
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  unsigned state = 12345;
  for (size_t i = 0; i < rgb.size(); ++i) {
    state = state * 1103515245u + 12345u;
    rgb[i] = noise ? static_cast<unsigned char>(state >> 16)
                   : static_cast<unsigned char>((i / 3 % width) * 255 / width);
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, quality, 0);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TEST_TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/xmpmeta_" + std::to_string(::getpid()) + "_" + name;
}

// Standard output of a shell command.
inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

inline bool HaveExiftool() { return std::system("exiftool -ver >/dev/null 2>&1") == 0; }

}  // namespace testing_jpeg
}  // namespace xmpmeta

#endif  // XMPMETA_TEST_JPEG_H_
