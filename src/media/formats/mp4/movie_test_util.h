// Builds the boxes of a small movie (`moov` down to the sample entries) in
// tests and fuzz seeds. Each function returns one whole box.
#ifndef MEDIA_FORMATS_MP4_MOVIE_TEST_UTIL_H_
#define MEDIA_FORMATS_MP4_MOVIE_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "media/formats/mp4/box_test_util.h"

namespace media {
namespace mp4 {
namespace test {

inline Bytes Mvhd(uint8_t version, uint32_t timescale, uint64_t duration) {
  Writer w;
  if (version == 1) {
    w.U64(1).U64(2).U32(timescale).U64(duration);
  } else {
    w.U32(1).U32(2).U32(timescale).U32(static_cast<uint32_t>(duration));
  }
  w.U32(0x00010000).U16(0x0100).Append(Bytes(10 + 36 + 24, 0)).U32(3);
  return FullBox("mvhd", version, 0, w.bytes());
}

inline Bytes Tkhd(uint32_t track_id, uint32_t width_16_16, uint32_t height_16_16) {
  Writer w;
  w.U32(0).U32(0).U32(track_id).U32(0).U32(1000).Append(Bytes(8, 0)).U16(0).U16(0).U16(0x100)
      .U16(0).Append(Bytes(36, 0)).U32(width_16_16).U32(height_16_16);
  return FullBox("tkhd", 0, 3, w.bytes());
}

inline Bytes Mdhd(uint32_t timescale, uint64_t duration, uint16_t language) {
  return FullBox("mdhd", 0, 0,
                 Writer().U32(0).U32(0).U32(timescale).U32(static_cast<uint32_t>(duration))
                     .U16(language).U16(0).bytes());
}

inline Bytes Hdlr(const char* handler_type, const Bytes& name) {
  return FullBox("hdlr", 0, 0,
                 Writer().U32(0).Type(handler_type).Append(Bytes(12, 0)).Append(name).bytes());
}

inline Bytes Table(const char* type, uint8_t version, const std::vector<uint32_t>& words) {
  Writer w;
  for (uint32_t v : words) w.U32(v);
  return FullBox(type, version, 0, w.bytes());
}

// A visual sample entry of `format`, 320 × 240, with the given children.
inline Bytes VisualEntry(const char* format, const Bytes& children) {
  Writer w;
  w.Append(Bytes(6, 0)).U16(1).Append(Bytes(16, 0)).U16(320).U16(240).Append(Bytes(50, 0));
  return Box(format, w.Append(children).bytes());
}

// An audio sample entry of `format` (sound description version 0).
inline Bytes AudioEntry(const char* format, uint16_t channels, uint16_t sample_size,
                        uint32_t rate, const Bytes& children) {
  Writer w;
  w.Append(Bytes(6, 0)).U16(1).U16(0).Append(Bytes(6, 0)).U16(channels).U16(sample_size)
      .U32(0).U32(rate << 16);
  return Box(format, w.Append(children).bytes());
}

inline Bytes Avcc() {
  return Box("avcC", Writer().U8(1).U8(0x64).U8(0).U8(0x1F).U8(0xFF).U8(0xE1).U16(5)
                         .Append({0x67, 0x64, 0x00, 0x1F, 0xAC}).U8(1).U16(2)
                         .Append({0x68, 0xEE}).bytes());
}

// An `esds` for AAC LC, 44.1 kHz stereo.
inline Bytes Esds(uint8_t object_type) {
  return FullBox("esds", 0, 0,
                 Writer().U8(3).U8(25).U16(1).U8(0).U8(4).U8(17).U8(object_type).U8(0x15)
                     .Append(Bytes(11, 0)).U8(5).U8(2).U8(0x12).U8(0x10).U8(6).U8(1).U8(2)
                     .bytes());
}

// stbl with one sample entry and `count` samples of 100 bytes in one chunk.
inline Bytes Stbl(const Bytes& entry, uint32_t count) {
  return Box("stbl", Concat({FullBox("stsd", 0, 0, Concat({Writer().U32(1).bytes(), entry})),
                             Table("stts", 0, {1, count, 512}),
                             Table("stsc", 0, {1, 1, count, 1}), Table("stco", 0, {1, 48}),
                             Table("stsz", 0, {100, count})}));
}

inline Bytes Trak(uint32_t id, const char* handler, const Bytes& stbl, const Bytes& extra = {}) {
  return Box("trak",
             Concat({Tkhd(id, 320 << 16, 240 << 16),
                     Box("mdia", Concat({Mdhd(12800, 1000, 0x15C7), Hdlr(handler, {'n', 0}),
                                         Box("minf", stbl)})),
                     extra}));
}

}  // namespace test
}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_MOVIE_TEST_UTIL_H_
