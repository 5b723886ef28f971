#include "xmpmeta/multi_picture_index.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "xmpmeta/test_jpeg.h"
#include "xmpmeta/xmp_io.h"

namespace xmpmeta {
namespace {

using testing_jpeg::MakeJpeg;

std::string Segment(int marker, const std::string& payload) {
  std::string s = {'\xFF', static_cast<char>(marker)};
  s += static_cast<char>((payload.size() + 2) >> 8);
  s += static_cast<char>((payload.size() + 2) & 0xFF);
  return s + payload;
}

void Put(uint32_t value, int size, bool big_endian, std::string* out, size_t at) {
  for (int i = 0; i < size; ++i) {
    const int shift = big_endian ? 8 * (size - 1 - i) : 8 * i;
    (*out)[at + i] = static_cast<char>((value >> shift) & 0xFF);
  }
}

// Where the pieces of the index payload below lie.
constexpr size_t kTiff = 4;
constexpr size_t kIfdCount = kTiff + 8;
constexpr size_t kImageCountValue = kIfdCount + 2 + 12 + 8;
constexpr size_t kTableTag = kIfdCount + 2 + 24;
constexpr size_t kTableCount = kTableTag + 4;
constexpr size_t kTableOffset = kTableTag + 8;
constexpr size_t kTable = kTiff + 8 + 2 + 36 + 4;
size_t EntrySize(size_t i) { return kTable + 16 * i + 4; }
size_t EntryOffset(size_t i) { return kTable + 16 * i + 8; }

// An APP2 index payload as phones write one: version, image count, entry
// table; sizes and offsets filled in later.
std::string IndexPayload(size_t images, bool big_endian) {
  std::string p = std::string("MPF\0", 4) + (big_endian ? std::string("MM\0*", 4)
                                                         : std::string("II*\0", 4));
  p.resize(kTable + 16 * images, '\0');
  Put(8, 4, big_endian, &p, kTiff + 4);
  Put(3, 2, big_endian, &p, kIfdCount);
  const uint32_t tags[3][4] = {{0xB000, 7, 4, 0x30303130},
                               {0xB001, 4, 1, static_cast<uint32_t>(images)},
                               {0xB002, 7, static_cast<uint32_t>(16 * images),
                                static_cast<uint32_t>(kTable - kTiff)}};
  for (int t = 0; t < 3; ++t) {
    const size_t at = kIfdCount + 2 + 12 * t;
    Put(tags[t][0], 2, big_endian, &p, at);
    Put(tags[t][1], 2, big_endian, &p, at + 2);
    Put(tags[t][2], 4, big_endian, &p, at + 4);
    Put(tags[t][3], 4, big_endian, &p, at + 8);
  }
  Put(0x20030000, 4, big_endian, &p, kTable);
  return p;
}

// An EXIF payload with an empty IFD, padded to take more room.
std::string Exif(size_t padding) {
  return std::string("Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20) + std::string(padding, '\0');
}

// A phone-style photo: APP0 and EXIF, the index, a packet after it, the
// primary image, then `appended` JPEGs, with an index that locates them.
struct Photo {
  std::string bytes;
  std::vector<std::string> appended;
  bool big_endian = false;
};

Photo MakePhoto(bool big_endian, int appended) {
  Photo photo;
  photo.big_endian = big_endian;
  for (int i = 0; i < appended; ++i) photo.appended.push_back(MakeJpeg(24 + 8 * i, 16));
  const std::string primary = MakeJpeg(96, 48);
  const std::string before = Segment(0xE0, std::string("JFIF\0", 5)) + Segment(0xE1, Exif(0));
  const std::string after = Segment(0xE1, "a packet after the index");
  std::string payload = IndexPayload(1 + appended, big_endian);
  const size_t header = 2 + before.size() + 4 + kTiff;
  const size_t primary_size = 2 + before.size() + 4 + payload.size() + after.size() +
                              primary.size() - 2;
  Put(static_cast<uint32_t>(primary_size), 4, big_endian, &payload, EntrySize(0));
  size_t at = primary_size;
  for (int i = 0; i < appended; ++i) {
    Put(static_cast<uint32_t>(photo.appended[i].size()), 4, big_endian, &payload,
        EntrySize(i + 1));
    Put(static_cast<uint32_t>(at - header), 4, big_endian, &payload, EntryOffset(i + 1));
    at += photo.appended[i].size();
  }
  photo.bytes = "\xFF\xD8" + before + Segment(0xE2, payload) + after + primary.substr(2);
  for (const std::string& image : photo.appended) photo.bytes += image;
  return photo;
}

XmpIo Read(const std::string& bytes) {
  XmpIo io;
  std::istringstream in(bytes);
  EXPECT_TRUE(io.ReadJpeg(&in, XmpIo::ReadOptions()));
  return io;
}

std::string Write(const XmpIo& io, std::string* log = nullptr) {
  std::ostringstream out;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(io.WriteJpeg(&out));
  const std::string captured = testing::internal::GetCapturedStderr();
  if (log != nullptr) *log = captured;
  return out.str();
}

// The APP2 index segments of a file: where each payload starts.
std::vector<size_t> IndexPayloads(const std::string& file) {
  std::vector<size_t> found;
  size_t at = 2;
  while (at + 4 <= file.size() && static_cast<unsigned char>(file[at + 1]) != 0xDA) {
    const size_t length = (static_cast<unsigned char>(file[at + 2]) << 8) |
                          static_cast<unsigned char>(file[at + 3]);
    if (static_cast<unsigned char>(file[at + 1]) == 0xE2 && file.compare(at + 4, 4, "MPF\0", 4) == 0) {
      found.push_back(at + 4);
    }
    at += 2 + length;
  }
  return found;
}

uint32_t Get(const std::string& bytes, size_t at, bool big_endian) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const uint32_t byte = static_cast<unsigned char>(bytes[at + i]);
    v |= big_endian ? byte << (8 * (3 - i)) : byte << (8 * i);
  }
  return v;
}

// Checks, by plain arithmetic on the written bytes, that the file's one index
// gives the primary image's length and finds every appended image where it
// now is; exiftool, the independent reader, must extract the same images.
void ExpectIndexLocatesImages(const std::string& file, const Photo& photo,
                              const std::string& name) {
  const std::vector<size_t> indexes = IndexPayloads(file);
  ASSERT_EQ(indexes.size(), 1u) << name;
  const size_t payload = indexes[0];
  size_t appended_bytes = 0;
  for (const std::string& image : photo.appended) appended_bytes += image.size();
  EXPECT_EQ(Get(file, payload + EntrySize(0), photo.big_endian), file.size() - appended_bytes)
      << name << ": the primary image runs to its end-of-image marker";
  EXPECT_EQ(Get(file, payload + EntryOffset(0), photo.big_endian), 0u) << name;
  for (size_t i = 0; i < photo.appended.size(); ++i) {
    const uint32_t size = Get(file, payload + EntrySize(i + 1), photo.big_endian);
    const uint64_t at = payload + kTiff + Get(file, payload + EntryOffset(i + 1), photo.big_endian);
    ASSERT_LE(at + size, file.size()) << name << " image " << i + 2;
    EXPECT_TRUE(file.substr(at, size) == photo.appended[i]) << name << " image " << i + 2;
  }
  if (!testing_jpeg::HaveExiftool()) return;
  const std::string path = testing_jpeg::TempPath("mpf.jpg");
  testing_jpeg::WriteFile(path, file);
  for (size_t i = 0; i < photo.appended.size(); ++i) {
    EXPECT_TRUE(testing_jpeg::RunCommand("exiftool -b -MPImage" + std::to_string(i + 2) + " '" +
                                         path + "' 2>&1") == photo.appended[i])
        << name << ": exiftool's image " << i + 2;
  }
  std::remove(path.c_str());
}

TEST(MultiPictureIndexTest, FollowsTheImagesWhenTheSectionsBeforeThemChange) {
  Section big;
  big.SetApp1Data(std::string(40000, 'x'));
  struct Case {
    std::string name;
    bool big_endian;
    int appended;
    std::function<void(std::vector<Section>*)> edit;
  };
  auto insert_at = [&](size_t index) {
    return [&big, index](std::vector<Section>* s) { s->insert(s->begin() + index, big); };
  };
  const Case cases[] = {
      {"unchanged", false, 1, [](std::vector<Section>*) {}},
      {"a section added before the index", false, 1, insert_at(0)},
      {"a section added before the index, big-endian", true, 2, insert_at(1)},
      {"a section added after the index", false, 2, insert_at(3)},
      {"a section added after the index, big-endian", true, 1, insert_at(4)},
      {"the sections around the index removed", false, 2,
       [](std::vector<Section>* s) { s->erase(s->begin() + 3); s->erase(s->begin(), s->begin() + 2); }},
      {"the index moved behind the tables", true, 1,
       [](std::vector<Section>* s) {
         const Section index = (*s)[2];
         s->erase(s->begin() + 2);
         s->insert(s->end() - 1, index);
       }},
  };
  for (const Case& c : cases) {
    const Photo photo = MakePhoto(c.big_endian, c.appended);
    XmpIo io = Read(photo.bytes);
    std::vector<Section> sections = io.sections();
    c.edit(&sections);
    std::ostringstream written;
    std::vector<std::string> payloads;
    ASSERT_TRUE(WriteSections(RelocateMultiPictureIndexes(sections, &payloads), &written)) << c.name;
    ExpectIndexLocatesImages(written.str(), photo, c.name);
    if (c.name == "unchanged") EXPECT_TRUE(written.str() == photo.bytes) << c.name;
  }
}

TEST(MultiPictureIndexTest, FillBytesBeforeTheIndexDoNotMisplaceTheImages) {
  const Photo photo = MakePhoto(false, 1);
  // Five fill bytes before the index and three between it and the image
  // data: the images lie 8 bytes further into the file, 3 further from the
  // index. The writer drops fill bytes, so the index must move back.
  const size_t index = IndexPayloads(photo.bytes)[0] - 4;
  const size_t after_index = index + 4 + kTable + 32;
  std::string bytes = photo.bytes.substr(0, index) + std::string(5, '\xFF') +
                      photo.bytes.substr(index, after_index - index) + std::string(3, '\xFF') +
                      photo.bytes.substr(after_index);
  const size_t payload = index + 5 + 4;
  Put(Get(bytes, payload + EntrySize(0), false) + 8, 4, false, &bytes, payload + EntrySize(0));
  Put(Get(bytes, payload + EntryOffset(1), false) + 3, 4, false, &bytes, payload + EntryOffset(1));
  ExpectIndexLocatesImages(Write(Read(bytes)), photo, "fill bytes");
}

TEST(MultiPictureIndexTest, LeavesOutAnIndexThatDoesNotLocateItsImages) {
  struct Case {
    std::string name;
    std::function<void(std::string*)> damage;  // the index payload
    std::string warning;
  };
  auto put = [](size_t at, uint32_t value, int size = 4) {
    return [at, value, size](std::string* p) { Put(value, size, false, p, at); };
  };
  auto add_to = [](size_t at, int64_t delta) {
    return [at, delta](std::string* p) {
      Put(static_cast<uint32_t>(Get(*p, at, false) + delta), 4, false, p, at);
    };
  };
  const Case cases[] = {
      {"unknown byte order", [](std::string* p) { (*p)[kTiff] = 'X'; }, "unknown byte order"},
      {"TIFF header cut short", [](std::string* p) { p->resize(kTiff + 6); }, "truncated TIFF header"},
      {"index IFD beyond the segment", put(kTiff + 4, 0xFFFFFFF0), "index IFD outside the segment"},
      {"index IFD cut short", put(kIfdCount, 40, 2), "truncated index IFD"},
      {"entry table beyond the segment", put(kTableOffset, 0xFFFFFFF8), "entry table outside"},
      {"entry table inside the index IFD", put(kTableOffset, kIfdCount - kTiff + 14),
       "entry table overlaps the index IFD"},
      {"entry table over the next-IFD offset", put(kTableOffset, kTable - kTiff - 2),
       "entry table overlaps the index IFD"},
      {"entry table of 20 bytes", put(kTableCount, 20), "bad entry table size"},
      {"no entry table", put(kTableTag, 0xB00F, 2), "no entry table"},
      {"image count disagrees", put(kImageCountValue, 5), "image count 5 disagrees with 3 entries"},
      {"image 2 past the end of the file", add_to(EntryOffset(1), 200000), "image 2"},
      {"image 2 inside the primary image", put(EntryOffset(1), 100), "image 2"},
      {"image 3 overruns the file", add_to(EntrySize(2), 1), "image 3"},
      {"image 2 offset near 4 GiB", put(EntryOffset(1), 0xFFFFFFF0), "image 2"},
      {"image 2 one byte off its start", add_to(EntryOffset(1), 1), "start-of-image"},
      {"image 2 at offset 0", put(EntryOffset(1), 0), "image 2"},
      {"primary image with an offset", put(EntryOffset(0), 4), "first entry"},
  };
  for (const Case& c : cases) {
    const Photo photo = MakePhoto(false, 2);
    XmpIo io = Read(photo.bytes);
    std::vector<Section> sections = io.sections();
    ASSERT_TRUE(IsMultiPictureIndex(sections[2].marker, sections[2].data));
    std::vector<Section> without = sections;
    without.erase(without.begin() + 2);
    c.damage(&sections[2].data);
    std::ostringstream written;
    std::vector<std::string> payloads;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(WriteSections(RelocateMultiPictureIndexes(sections, &payloads), &written));
    const std::string log = testing::internal::GetCapturedStderr();
    std::ostringstream expected;
    ASSERT_TRUE(WriteSections(without, &expected));
    // Everything else, the appended image included, is written as it was.
    EXPECT_TRUE(written.str() == expected.str()) << c.name;
    EXPECT_NE(log.find("Multi-picture index left out"), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find(c.warning), std::string::npos) << c.name << ": " << log;
  }
}

TEST(MultiPictureIndexTest, LeavesOutAnIndexWhoseImagesItCannotPlace) {
  struct Case {
    std::string name;
    std::function<void(std::vector<Section>*)> change;
    std::string warning;
  };
  const Case cases[] = {
      {"index made in memory",
       [](std::vector<Section>* s) { (*s)[2].origin = kNoOrigin; }, "not read from a file"},
      {"primary image without its end",
       [](std::vector<Section>* s) {
         std::string& scan = s->back().data;
         scan.erase(scan.find("\xFF\xD9"), 2);
       },
       "no end-of-image"},
      {"no image data", [](std::vector<Section>* s) { s->pop_back(); }, "no image data"},
  };
  for (const Case& c : cases) {
    const Photo photo = MakePhoto(true, 1);
    std::vector<Section> sections = Read(photo.bytes).sections();
    c.change(&sections);
    std::vector<std::string> payloads;
    testing::internal::CaptureStderr();
    const std::vector<SectionView> out = RelocateMultiPictureIndexes(sections, &payloads);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.size(), sections.size() - 1) << c.name;
    for (const SectionView& s : out) EXPECT_FALSE(IsMultiPictureIndex(s.marker, s.data)) << c.name;
    EXPECT_NE(log.find(c.warning), std::string::npos) << c.name << ": " << log;
  }
}

TEST(MultiPictureIndexTest, XmpIoWritesTheIndexFollowingItsImages) {
  const Photo photo = MakePhoto(false, 2);
  XmpIo io = Read(photo.bytes);
  io.RemoveExifData();
  ASSERT_TRUE(io.SetExifData(Exif(50000)));
  ExpectIndexLocatesImages(Write(io), photo, "new EXIF before the index");
  const std::string path = testing_jpeg::TempPath("mpf_io.jpg");
  ASSERT_TRUE(io.WriteJpeg(path));
  ExpectIndexLocatesImages(testing_jpeg::ReadFile(path), photo, "written to a file");
  std::remove(path.c_str());
}

TEST(MultiPictureIndexTest, EndOfImageFollowsScansAndTables) {
  const std::string header = std::string("\x00\x08\x01\x01\x00\x00\x3F\x00", 8);
  const std::string eoi = "\xFF\xD9";
  struct Case {
    std::string name;
    std::string scan;
    size_t end;
  };
  const std::string baseline = header + "\x12\xFF\x00\x34\xFF\xD3\x56" + eoi;
  const std::string progressive = header + "\x01\x02" + Segment(0xC4, std::string("\xFF\xD9", 2)) +
                                  "\xFF\xDA" + header + "\x03\xFF\x00" + eoi;
  const Case cases[] = {
      {"stuffed byte and restart marker", baseline + "trailing", baseline.size()},
      {"second scan after a table holding FF D9", progressive + "x", progressive.size()},
      {"fill bytes before the end", header + "\x01\xFF\xFF\xFF" + eoi, header.size() + 6},
      {"no end", header + "\x01\x02\x03", std::string::npos},
      {"ends in 0xFF", header + "\x01\xFF", std::string::npos},
      {"next image before the end", header + "\x01\xFF\xD8\xFF\xD9", std::string::npos},
      {"scan header longer than the data", std::string("\x01\x00", 2) + eoi, std::string::npos},
      {"scan header length 1", std::string("\x00\x01", 2) + eoi, std::string::npos},
      {"empty", "", std::string::npos},
  };
  for (const Case& c : cases) EXPECT_EQ(EndOfImage(c.scan), c.end) << c.name;
}

}  // namespace
}  // namespace xmpmeta
