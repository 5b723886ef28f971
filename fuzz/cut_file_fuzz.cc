// Reads arbitrary bytes as the boxes of a file that may have been cut short.
// Whatever they hold, the answer is empty or names the file's end, a cut
// through the movie box is a cut, whole tracks are only ever found in a cut
// movie box, a box's end is never named at or before the file's end (a
// wrapped 64-bit size included), and nothing is read past the bytes given.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "absl/strings/numbers.h"
#include "fuzz_assert.h"
#include "vr/pelton/editor/ffmpeg/cut_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes);
  const vr_pelton::CutBoxes cut =
      vr_pelton::DescribeCutBoxes(&in, static_cast<int64_t>(bytes.size()));
  const std::string& text = cut.description;
  if (cut.in_moov) FUZZ_ASSERT(!text.empty());
  if (cut.tracks_whole) FUZZ_ASSERT(cut.in_moov);
  if (!text.empty()) {
    FUZZ_ASSERT(text.find("ends at byte " + std::to_string(bytes.size())) != std::string::npos);
  }
  const std::string reaches = "which reaches byte ";
  const size_t at = text.find(reaches);
  if (at != std::string::npos) {
    const size_t from = at + reaches.size();
    const size_t to = text.find_first_not_of("0123456789", from);
    uint64_t end = 0;
    FUZZ_ASSERT(absl::SimpleAtoi(text.substr(from, to == std::string::npos ? to : to - from), &end));
    FUZZ_ASSERT(end > bytes.size());
  }
  return 0;
}
