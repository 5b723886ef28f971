#include "vr/pelton/editor/ffmpeg/cut_file.h"

#include <cstdint>
#include <limits>

#include "absl/strings/str_cat.h"
#include "vr/pelton/video/mp4/camera_motion_track_copy.h"

namespace vr_pelton {
namespace {

struct BoxHeader {
  std::string type;
  // The declared size, header included; 0 runs to the end of the file.
  uint64_t size = 0;
  uint64_t header_size = 8;
};

// The header of the box at `at`, when all of it lies before `end` and its
// type is printable.
bool ReadBoxHeader(std::istream& in, int64_t at, int64_t end, BoxHeader* box) {
  if (at + 8 > end) return false;
  unsigned char header[16];
  in.clear();
  in.seekg(at);
  if (!in.read(reinterpret_cast<char*>(header), 8)) return false;
  box->type.assign(reinterpret_cast<const char*>(header) + 4, 4);
  for (char c : box->type) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  uint64_t size = 0;
  for (int i = 0; i < 4; ++i) size = size << 8 | header[i];
  box->header_size = 8;
  if (size == 1) {
    if (at + 16 > end || !in.read(reinterpret_cast<char*>(header) + 8, 8)) return false;
    size = 0;
    for (int i = 8; i < 16; ++i) size = size << 8 | header[i];
    box->header_size = 16;
  }
  box->size = size;
  return true;
}

// Whether a movie box whose children start at `payload_at` and which ends
// at `moov_end`, cut at `file_size`, has every track whole: the boxes before
// the cut are whole, at least one of them a track, and the box the cut goes
// through only describes the movie and is the last one (it runs to the movie
// box's end, so nothing after it is missing).
bool TracksWhole(std::istream& in, int64_t payload_at, uint64_t moov_end, int64_t file_size) {
  bool seen_track = false;
  int64_t at = payload_at;
  while (at < file_size) {
    BoxHeader box;
    if (!ReadBoxHeader(in, at, file_size, &box)) return false;
    if (box.size < box.header_size) return false;
    const uint64_t room = moov_end - static_cast<uint64_t>(at);
    if (box.size > room) return false;
    const uint64_t end = static_cast<uint64_t>(at) + box.size;
    if (end > static_cast<uint64_t>(file_size)) {
      return seen_track && IsDescriptiveMovieBox(box.type) && end == moov_end;
    }
    seen_track |= box.type == "trak";
    at = static_cast<int64_t>(end);
  }
  // Cut between two boxes: what followed is unknown.
  return false;
}

}  // namespace

CutBoxes DescribeCutBoxes(std::istream* file, int64_t file_size) {
  CutBoxes cut;
  std::istream& in = *file;
  bool seen_moov = false;
  std::string last_type;
  int64_t at = 0;
  while (at + 8 <= file_size) {
    BoxHeader box;
    if (!ReadBoxHeader(in, at, file_size, &box)) return CutBoxes();
    // Anything else does not open like these files do (a text file's first
    // bytes read as a box, say).
    if (at == 0 && box.type != "ftyp" && box.type != "moov" && box.type != "mdat" &&
        box.type != "free" && box.type != "skip" && box.type != "wide") {
      return CutBoxes();
    }
    // Size 0 runs to the end of the file, whatever its length.
    if (box.size == 0) return CutBoxes();
    if (box.size < box.header_size) return CutBoxes();
    const uint64_t room = static_cast<uint64_t>(file_size - at);
    if (box.size > room) {
      cut.in_moov = box.type == "moov";
      // A 64-bit size can name an end past any offset a file can have (and
      // wrap around when added): no byte number means anything then.
      const uint64_t max_end = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      const bool reachable = box.size <= max_end - static_cast<uint64_t>(at);
      const uint64_t end = static_cast<uint64_t>(at) + box.size;
      cut.description =
          absl::StrCat("the file ends at byte ", file_size, " inside its '", box.type, "' box, ",
                       reachable ? absl::StrCat("which reaches byte ", end)
                                 : std::string("which reaches beyond the end of the file"));
      if (!seen_moov && !cut.in_moov) cut.description += ", and it has no 'moov' box";
      if (cut.in_moov && reachable) {
        cut.tracks_whole =
            TracksWhole(in, at + static_cast<int64_t>(box.header_size), end, file_size);
      }
      return cut;
    }
    seen_moov |= box.type == "moov";
    last_type = box.type;
    at += static_cast<int64_t>(box.size);
  }
  if (at != file_size || seen_moov || last_type.empty()) return CutBoxes();
  cut.description = absl::StrCat("the file has no 'moov' box: it ends at byte ", file_size,
                                 ", after its '", last_type, "' box");
  return cut;
}

}  // namespace vr_pelton
