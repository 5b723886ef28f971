// Walking the boxes of an MP4 movie box held in memory as bytes, for the
// code that checks or rewrites a few tables without parsing the whole tree.
//
//   std::vector<box_bytes::Box> in_moov;
//   box_bytes::Children(bytes, moov.payload, moov.end, &in_moov);
//   const box_bytes::Box* mvhd = box_bytes::Find(in_moov, "mvhd");
//
// Every offset is an index into the same byte string; callers keep reads
// inside [payload, end) of the box they read.
#ifndef VR_PELTON_VIDEO_MP4_BOX_BYTES_H_
#define VR_PELTON_VIDEO_MP4_BOX_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vr_pelton {
namespace box_bytes {

inline uint32_t Get32(const std::string& b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(b[at + 3])};
}

inline uint64_t Get64(const std::string& b, size_t at) {
  return (uint64_t{Get32(b, at)} << 32) | Get32(b, at + 4);
}

// One box inside a byte range: where its payload lies.
struct Box {
  std::string type;
  size_t start = 0;    // of the header
  size_t payload = 0;  // first payload byte
  size_t end = 0;      // one past the box
};

// The boxes of bytes[begin, end); false when they do not tile the range,
// with `out` holding the boxes before the first that does not fit.
inline bool Children(const std::string& bytes, size_t begin, size_t end, std::vector<Box>* out) {
  out->clear();
  size_t at = begin;
  while (at < end) {
    if (end - at < 8) return false;
    uint64_t size = Get32(bytes, at);
    size_t header = 8;
    if (size == 1) {
      if (end - at < 16) return false;
      size = Get64(bytes, at + 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at) return false;
    out->push_back({bytes.substr(at + 4, 4), at, at + header, at + static_cast<size_t>(size)});
    at += size;
  }
  return true;
}

inline const Box* Find(const std::vector<Box>& boxes, const char* type) {
  for (const Box& b : boxes) {
    if (b.type == type) return &b;
  }
  return nullptr;
}
// The answer points into `boxes`: a temporary list would leave it dangling.
const Box* Find(std::vector<Box>&& boxes, const char* type) = delete;

}  // namespace box_bytes
}  // namespace vr_pelton

#endif  // VR_PELTON_VIDEO_MP4_BOX_BYTES_H_
