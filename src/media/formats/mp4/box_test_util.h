// Builds small MP4 boxes in tests and fuzz seeds, and records media-log entries.
#ifndef MEDIA_FORMATS_MP4_BOX_TEST_UTIL_H_
#define MEDIA_FORMATS_MP4_BOX_TEST_UTIL_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <memory>

#include "media/base/media_log.h"
#include "media/formats/mp4/box_reader.h"

namespace media {
namespace mp4 {
namespace test {

using Bytes = std::vector<uint8_t>;

// Appends big-endian fields to a byte string.
class Writer {
 public:
  Writer& U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Writer& U16(uint16_t v) { return Big(v, 2); }
  Writer& U32(uint32_t v) { return Big(v, 4); }
  Writer& U64(uint64_t v) { return Big(v, 8); }
  Writer& Type(const char* fourcc) {
    bytes_.insert(bytes_.end(), fourcc, fourcc + 4);
    return *this;
  }
  // Text plus its terminating zero byte.
  Writer& CString(const std::string& s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    bytes_.push_back(0);
    return *this;
  }
  Writer& Append(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  // A full-box version-and-flags word.
  Writer& Full(uint8_t version, uint32_t flags) { return U32((uint32_t{version} << 24) | flags); }
  Bytes bytes() const { return bytes_; }

 private:
  Writer& Big(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes bytes_;
};

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A box with a 32-bit size header.
inline Bytes Box(const char* type, const Bytes& body) {
  return Writer().U32(static_cast<uint32_t>(8 + body.size())).Type(type).Append(body).bytes();
}

inline Bytes FullBox(const char* type, uint8_t version, uint32_t flags, const Bytes& body) {
  return Box(type, Writer().Full(version, flags).Append(body).bytes());
}

// A `uuid` box with the given extended type.
inline Bytes UuidBox(const Bytes& uuid, const Bytes& body) {
  return Writer()
      .U32(static_cast<uint32_t>(24 + body.size()))
      .Type("uuid")
      .Append(uuid)
      .Append(body)
      .bytes();
}

// Parses `record` from the box in `box` (read as one child of a
// concatenated-box buffer).
template <typename Record>
bool ParseBox(const Bytes& box, Record* record) {
  std::unique_ptr<BoxReader> reader(
      BoxReader::ReadConcatentatedBoxes(box.data(), static_cast<int>(box.size())));
  return reader->ScanChildren() && reader->ReadChild(record);
}

// Keeps every entry instead of dropping all but FATAL.
class RecordingMediaLog : public MediaLog {
 public:
  void DoAddEventLogString(const std::string& event, ErrorLogger::Level level) override {
    entries.emplace_back(level, event);
  }
  std::vector<std::pair<ErrorLogger::Level, std::string>> entries;
};

}  // namespace test
}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_BOX_TEST_UTIL_H_
