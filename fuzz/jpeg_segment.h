// JPEG framing for the photo fuzz targets, which wrap fuzzer bytes in marker
// segments so that the parsers behind the framing are reached directly.
#ifndef FUZZ_JPEG_SEGMENT_H_
#define FUZZ_JPEG_SEGMENT_H_

#include <cstddef>
#include <string>

// The marker, the 16-bit length (counting itself) and the payload.
inline std::string Segment(int marker, const std::string& payload) {
  std::string s = {'\xFF', static_cast<char>(marker)};
  const size_t length = payload.size() + 2;
  s += static_cast<char>((length >> 8) & 0xFF);
  s += static_cast<char>(length & 0xFF);
  return s + payload;
}

#endif  // FUZZ_JPEG_SEGMENT_H_
