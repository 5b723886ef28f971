#include "vr/pelton/editor/ffmpeg/cut_file.h"

#include <cstdint>

#include "absl/strings/str_cat.h"

namespace vr_pelton {

std::string DescribeCutBoxes(std::istream* file, int64_t file_size, bool* in_moov) {
  *in_moov = false;
  std::istream& in = *file;
  bool seen_moov = false;
  std::string last_type;
  int64_t at = 0;
  while (in && at + 8 <= file_size) {
    unsigned char header[16];
    in.seekg(at);
    if (!in.read(reinterpret_cast<char*>(header), 8)) return "";
    const std::string type(reinterpret_cast<const char*>(header) + 4, 4);
    // Anything else does not open like these files do (a text file's first
    // bytes read as a box, say).
    if (at == 0 && type != "ftyp" && type != "moov" && type != "mdat" && type != "free" &&
        type != "skip" && type != "wide") {
      return "";
    }
    for (char c : type) {
      if (c < 0x20 || c > 0x7e) return "";
    }
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | header[i];
    uint64_t header_size = 8;
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(header) + 8, 8)) return "";
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | header[i];
      header_size = 16;
    }
    // Size 0 runs to the end of the file, whatever its length.
    if (size == 0) return "";
    if (size < header_size) return "";
    if (size > static_cast<uint64_t>(file_size - at)) {
      *in_moov = type == "moov";
      std::string text = absl::StrCat("the file ends at byte ", file_size, " inside its '", type,
                                      "' box, which reaches byte ", static_cast<uint64_t>(at) + size);
      if (!seen_moov && !*in_moov) text += ", and it has no 'moov' box";
      return text;
    }
    seen_moov |= type == "moov";
    last_type = type;
    at += static_cast<int64_t>(size);
  }
  if (at != file_size || seen_moov || last_type.empty()) return "";
  return absl::StrCat("the file has no 'moov' box: it ends at byte ", file_size, ", after its '",
                      last_type, "' box");
}

}  // namespace vr_pelton
