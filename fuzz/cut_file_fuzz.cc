// Reads arbitrary bytes as the top-level boxes of a file that may have been
// cut short. Whatever they hold, the answer is empty or names the file's
// end, a cut through the movie box is a cut, and nothing is read past the
// bytes given.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_assert.h"
#include "vr/pelton/editor/ffmpeg/cut_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes);
  bool in_moov = true;
  const std::string cut =
      vr_pelton::DescribeCutBoxes(&in, static_cast<int64_t>(bytes.size()), &in_moov);
  if (in_moov) FUZZ_ASSERT(!cut.empty());
  if (!cut.empty()) {
    FUZZ_ASSERT(cut.find("ends at byte " + std::to_string(bytes.size())) != std::string::npos);
  }
  return 0;
}
