// The multi-picture index (APP2 "MPF") of a phone photo comes from the user's
// file. Whatever its bytes, reading and rewriting the photo must not crash,
// and every index written must locate its images in the written file: its
// first entry the primary image from its start to its end-of-image marker,
// every other entry a start-of-image marker after that end, within the file;
// entries left out of a damaged index leave a table that still parses.
//
// The first input byte picks how the rest is used: as a whole JPEG file; as
// the index's TIFF table in a small photo with two images appended after the
// primary one; or as (position, xor) byte pairs that damage a well-formed
// index of that photo (three entries with dependencies and an image UID
// list), little- or big-endian (so the table parser, the relocation and the
// leaving out of single entries are reached without the fuzzer having to
// discover JPEG framing or TIFF tables first). The second byte sizes a
// section inserted in front of the index before writing, moving what it
// locates.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_assert.h"
#include "jpeg_segment.h"
#include "xmpmeta/jpeg_io.h"
#include "xmpmeta/multi_picture_index.h"
#include "xmpmeta/xmp_io.h"

namespace {

// `data` tells the images apart, so that an entry pointing at the wrong one
// is not taken for right.
std::string SmallJpeg(char data = '\x12') {
  return "\xFF\xD8" + Segment(0xC0, std::string("\x08\x00\x10\x00\x10\x01\x01\x11\x00", 9)) +
         std::string("\xFF\xDA\x00\x02", 4) + data + std::string("\x34\xFF\x00\x56\xFF\xD9", 6);
}

const std::string kAppended[2] = {SmallJpeg('\x21'), SmallJpeg('\x22') + "x"};

void Put(uint32_t value, int size, bool big_endian, std::string* out, size_t at) {
  for (int i = 0; i < size; ++i) {
    const int shift = big_endian ? 8 * (size - 1 - i) : 8 * i;
    (*out)[at + i] = static_cast<char>((value >> shift) & 0xFF);
  }
}

// "MPF\0", a TIFF header and an index IFD (version, image count, entries,
// image UIDs) whose three entries locate the primary image and the two
// images appended in the photo BuildJpeg makes; the primary image depends on
// the third, the third on the second.
std::string WellFormedIndex(bool big_endian) {
  std::string p = std::string("MPF\0", 4) + (big_endian ? std::string("MM\0*", 4)
                                                         : std::string("II*\0", 4));
  const size_t table = 8 + 2 + 48 + 4;
  const size_t uids = table + 48;
  p.resize(4 + uids + 99, 'u');
  std::fill(p.begin() + 8, p.begin() + 4 + uids, '\0');
  Put(8, 4, big_endian, &p, 8);
  Put(4, 2, big_endian, &p, 12);
  const uint32_t tags[4][4] = {{0xB000, 7, 4, 0x30303130},
                               {0xB001, 4, 1, 3},
                               {0xB002, 7, 48, static_cast<uint32_t>(table)},
                               {0xB003, 7, 99, static_cast<uint32_t>(uids)}};
  for (int t = 0; t < 4; ++t) {
    for (int f = 0; f < 4; ++f) {
      Put(tags[t][f], f < 2 ? 2 : 4, big_endian, &p, 14 + 12 * t + (f < 2 ? 2 * f : 4 * f - 4));
    }
  }
  const size_t segment = 4 + p.size();
  const size_t primary = 2 + segment + SmallJpeg().size() - 2;
  const size_t header = 2 + 4 + 4;
  const size_t entries = 4 + table;
  Put(static_cast<uint32_t>(primary), 4, big_endian, &p, entries + 4);
  Put(3, 2, big_endian, &p, entries + 12);
  Put(static_cast<uint32_t>(kAppended[0].size()), 4, big_endian, &p, entries + 20);
  Put(static_cast<uint32_t>(primary - header), 4, big_endian, &p, entries + 24);
  Put(static_cast<uint32_t>(kAppended[1].size()), 4, big_endian, &p, entries + 36);
  Put(static_cast<uint32_t>(primary + kAppended[0].size() - header), 4, big_endian, &p,
      entries + 40);
  Put(2, 2, big_endian, &p, entries + 44);
  return p;
}

std::string BuildJpeg(uint8_t mode, const std::string& rest) {
  if (mode % 3 == 0) return rest;
  std::string payload;
  if (mode % 3 == 1) {
    payload = std::string("MPF\0", 4) + rest.substr(0, 65000);
  } else {
    payload = WellFormedIndex(!rest.empty() && (rest[0] & 1));
    for (size_t i = 1; i + 1 < rest.size(); i += 2) {
      payload[static_cast<uint8_t>(rest[i]) % payload.size()] ^= rest[i + 1];
    }
  }
  return "\xFF\xD8" + Segment(0xE2, payload) + SmallJpeg().substr(2) + kAppended[0] +
         kAppended[1] + "trailing";
}

void CheckWrittenIndexes(const std::string& file) {
  std::istringstream in(file);
  const std::vector<xmpmeta::Section> sections = xmpmeta::Parse(xmpmeta::ParseOptions(), &in);
  const xmpmeta::Section* scan = nullptr;
  for (const xmpmeta::Section& s : sections) {
    if (s.marker == 0xDA) scan = &s;
  }
  for (const xmpmeta::Section& s : sections) {
    if (!xmpmeta::IsMultiPictureIndex(s.marker, s.data)) continue;
    xmpmeta::MultiPictureIndex index;
    std::string error;
    FUZZ_ASSERT(index.Parse(s.data, &error));
    FUZZ_ASSERT(scan != nullptr);
    const size_t end = xmpmeta::EndOfImage(scan->data);
    FUZZ_ASSERT(end != std::string::npos);
    const uint64_t primary_end = scan->origin + end;
    const std::vector<xmpmeta::MultiPictureEntry>& entries = index.entries();
    FUZZ_ASSERT(entries[0].offset == 0);
    FUZZ_ASSERT(entries[0].size == primary_end);
    for (size_t i = 1; i < entries.size(); ++i) {
      const uint64_t at = s.origin + 4 + uint64_t{entries[i].offset};
      FUZZ_ASSERT(at >= primary_end);
      FUZZ_ASSERT(at + entries[i].size <= file.size());
      FUZZ_ASSERT(file.compare(at, 2, "\xFF\xD8") == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string jpeg = BuildJpeg(data[0], rest);
  xmpmeta::EndOfImage(rest);
  xmpmeta::XmpIo io;
  std::istringstream in(jpeg);
  if (!io.ReadJpeg(&in, xmpmeta::XmpIo::ReadOptions())) return 0;
  std::ostringstream unchanged;
  if (io.WriteJpeg(&unchanged)) {
    CheckWrittenIndexes(unchanged.str());
    // An undamaged index is written as it was read, every entry kept.
    if (data[0] % 3 == 2 && rest.size() < 3) FUZZ_ASSERT(unchanged.str() == jpeg);
  }
  // A section in front of everything moves the index and the images alike.
  std::vector<xmpmeta::Section> moved = io.sections();
  xmpmeta::Section inserted;
  inserted.SetApp1Data(std::string(size_t{data[1]} * 97, 'x'));
  moved.insert(moved.begin(), inserted);
  std::vector<std::string> payloads;
  std::ostringstream written;
  if (xmpmeta::WriteSections(xmpmeta::RelocateMultiPictureIndexes(moved, &payloads), &written)) {
    CheckWrittenIndexes(written.str());
  }
  return 0;
}
