/*
 * Reads three nested descriptors in a fixed order, each function checking its tag and then handing
 * the same bit reader to the next. The first wrong tag or short read ends the parse with false.
 * The object type is stored before the innermost descriptor is read, so it may already be set when
 * the parse fails.
 */
#include "media/formats/mp4/es_descriptor.h"

#include <algorithm>

#include "media/base/bit_reader.h"

namespace media {
namespace mp4 {
namespace {

enum Tag { kESDescrTag = 3, kDecoderConfigDescrTag = 4, kDecoderSpecificInfoTag = 5 };

constexpr uint8_t kISO_14496_3 = 0x40;
constexpr uint8_t kISO_13818_7_AAC_LC = 0x67;

// Descriptor sizes take up to four bytes of seven bits each.
bool ReadESSize(BitReader* reader, uint32_t* size) {
  *size = 0;
  // The top bit of each byte says whether another follows: 0x81 0x05 gives (1 << 7) + 5 = 133.
  // Four bytes make at most 28 bits, so the sum can't overflow.
  for (int i = 0; i < 4; ++i) {
    uint8_t more;
    uint8_t byte;
    if (!reader->ReadBits(1, &more) || !reader->ReadBits(7, &byte)) return false;
    *size = (*size << 7) + byte;
    if (more == 0) break;
  }
  return true;
}

}  // namespace

bool ESDescriptor::IsAAC(uint8_t object_type) {
  return object_type == kISO_14496_3 || object_type == kISO_13818_7_AAC_LC;
}

ESDescriptor::ESDescriptor() = default;
ESDescriptor::~ESDescriptor() = default;

bool ESDescriptor::Parse(const std::vector<uint8_t>& data) {
  // The cap keeps the length within int.
  BitReader reader(data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 28)));
  uint8_t tag;
  uint32_t size;
  uint8_t stream_dependency_flag;
  uint8_t url_flag;
  uint8_t ocr_stream_flag;
  uint16_t dummy;

  if (!reader.ReadBits(8, &tag) || tag != kESDescrTag) return false;
  if (!ReadESSize(&reader, &size)) return false;
  if (!reader.ReadBits(16, &dummy)) return false;  // ES_ID
  if (!reader.ReadBits(1, &stream_dependency_flag) || !reader.ReadBits(1, &url_flag)) return false;
  // A URL would add a string here, which this parser doesn't read.
  if (url_flag) return false;
  if (!reader.ReadBits(1, &ocr_stream_flag) || !reader.ReadBits(5, &dummy)) return false;
  // These fields exist only when their flag is set.
  if (stream_dependency_flag && !reader.ReadBits(16, &dummy)) return false;
  if (ocr_stream_flag && !reader.ReadBits(16, &dummy)) return false;
  return ParseDecoderConfigDescriptor(&reader);
}

bool ESDescriptor::ParseDecoderConfigDescriptor(BitReader* reader) {
  uint8_t tag;
  uint32_t size;
  uint64_t dummy;
  if (!reader->ReadBits(8, &tag) || tag != kDecoderConfigDescrTag) return false;
  if (!ReadESSize(reader, &size)) return false;
  if (!reader->ReadBits(8, &object_type_)) return false;
  // Skips the 12 bytes between the object type and the next tag.
  if (!reader->ReadBits(64, &dummy) || !reader->ReadBits(32, &dummy)) return false;
  return ParseDecoderSpecificInfo(reader);
}

bool ESDescriptor::ParseDecoderSpecificInfo(BitReader* reader) {
  uint8_t tag;
  uint32_t size;
  if (!reader->ReadBits(8, &tag) || tag != kDecoderSpecificInfoTag) return false;
  if (!ReadESSize(reader, &size)) return false;
  // The size comes from the file: never allocate more than the bytes left.
  if (size > static_cast<uint32_t>(reader->bits_available() / 8)) return false;
  // A size of 0 is valid and leaves the vector empty.
  decoder_specific_info_.resize(size);
  for (uint32_t i = 0; i < size; ++i) {
    if (!reader->ReadBits(8, &decoder_specific_info_[i])) return false;
  }
  return true;
}

}  // namespace mp4
}  // namespace media
