/*
 * Builds synthetic JPEG photos with an APP2 index of appended images, runs them through the
 * relocating and writing code, and checks the result by byte arithmetic. MakePhoto lays out the
 * file and fills in the index; tests then damage the index bytes or edit the sections read from
 * the file, and write them again. ExpectIndexLocatesImages is the shared check for indexes that
 * should survive, while the tests that expect a loss also search the captured stderr for the
 * reason. The payload layout is fixed by the constants below, so IndexPayload, the damage
 * functions and the checks must all agree with them.
 */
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

// The two length bytes count themselves but not the marker: a 5-byte payload gets 00 07. A payload
// may hold at most 65533 bytes, because higher bits of the length are dropped.
std::string Segment(int marker, const std::string& payload) {
  std::string s = {'\xFF', static_cast<char>(marker)};
  s += static_cast<char>((payload.size() + 2) >> 8);
  s += static_cast<char>((payload.size() + 2) & 0xFF);
  return s + payload;
}

// Overwrites bytes in place, so the string must already reach at + size. Bits of the value above
// `size` bytes are dropped. With size 2, the value 3 becomes 00 03 in big-endian order and 03 00
// in little-endian order.
void Put(uint32_t value, int size, bool big_endian, std::string* out, size_t at) {
  for (int i = 0; i < size; ++i) {
    const int shift = big_endian ? 8 * (size - 1 - i) : 8 * i;
    (*out)[at + i] = static_cast<char>((value >> shift) & 0xFF);
  }
}

// Where the pieces of the index payload below lie.
constexpr size_t kTiff = 4;
// The count sits at 4 + 8 = 12, after the signature and the 8-byte TIFF header. The 12-byte IFD
// entries start two bytes later, at 14.
constexpr size_t kIfdCount = kTiff + 8;
// The value field lies 8 bytes into a 12-byte IFD entry, after tag, type and count. The image
// count is the second entry, so its value is at 12 + 2 + 12 + 8 = 34.
constexpr size_t kImageCountValue = kIfdCount + 2 + 12 + 8;
constexpr size_t kTableTag = kIfdCount + 2 + 24;
constexpr size_t kTableCount = kTableTag + 4;
constexpr size_t kTableOffset = kTableTag + 8;
// Adds up to 54: signature 4, TIFF header 8, entry count 2, three IFD entries 36, next-IFD offset
// 4. These positions count from the start of the payload, while the offsets stored in the index
// count from the TIFF header, 4 bytes later.
constexpr size_t kTable = kTiff + 8 + 2 + 36 + 4;
// Entries take 16 bytes each and are numbered from 0 for the primary image, so image 2 is entry 1
// and its size is at 54 + 16 + 4 = 74.
size_t EntrySize(size_t i) { return kTable + 16 * i + 4; }
size_t EntryOffset(size_t i) { return kTable + 16 * i + 8; }

// Two 16-bit image numbers share these four bytes, the second one 2 bytes further on. They count
// images from 1, and 0 means no dependency.
size_t EntryDependents(size_t i) { return kTable + 16 * i + 12; }
// With an image UID list, it takes the version's place in the IFD and lies
// after the entry table.
constexpr size_t kUidTag = kIfdCount + 2;
// The list starts behind all `images` places of the table, so the same `images` value must be
// passed as when the payload was built. For three images it starts at 54 + 48 = 102.
size_t Uid(size_t images, size_t i) { return kTable + 16 * images + 33 * i; }

// An APP2 index payload as phones write one: version (or an image UID list
// of one UID per image, each 33 bytes of `'A' + i`), image count, entry
// table; sizes and offsets filled in later.
std::string IndexPayload(size_t images, bool big_endian, bool uids = false) {
  // The explicit lengths keep the zero bytes, at which a string built from the plain literal would
  // end.
  std::string p = std::string("MPF\0", 4) + (big_endian ? std::string("MM\0*", 4)
                                                         : std::string("II*\0", 4));
  // Everything up to the end of the table must exist before the Put calls, which only overwrite.
  // The zeros also serve as the next-IFD offset and as empty dependencies.
  p.resize(kTable + 16 * images, '\0');
  for (size_t i = 0; uids && i < images; ++i) p += std::string(33, static_cast<char>('A' + i));
  Put(8, 4, big_endian, &p, kTiff + 4);
  Put(3, 2, big_endian, &p, kIfdCount);
  const uint32_t version[4] = {0xB000, 7, 4, 0x30303130};
  // A UID list is too long for the 4-byte value field, so the field holds its offset from the TIFF
  // header instead: 102 - 4 = 98 for three images.
  const uint32_t uid_list[4] = {0xB003, 7, static_cast<uint32_t>(33 * images),
                                static_cast<uint32_t>(Uid(images, 0) - kTiff)};
  // The first row is a placeholder; the loop takes `uid_list` or `version` in its place, so that
  // either way the IFD has three entries and the table stays at kTable.
  const uint32_t tags[3][4] = {{0, 0, 0, 0},
                               {0xB001, 4, 1, static_cast<uint32_t>(images)},
                               {0xB002, 7, static_cast<uint32_t>(16 * images),
                                static_cast<uint32_t>(kTable - kTiff)}};
  for (int t = 0; t < 3; ++t) {
    const size_t at = kIfdCount + 2 + 12 * t;
    const uint32_t* tag = t > 0 ? tags[t] : uids ? uid_list : version;
    Put(tag[0], 2, big_endian, &p, at);
    Put(tag[1], 2, big_endian, &p, at + 2);
    Put(tag[2], 4, big_endian, &p, at + 4);
    Put(tag[3], 4, big_endian, &p, at + 8);
  }
  Put(0x20030000, 4, big_endian, &p, kTable);
  return p;
}

// An EXIF payload with an empty IFD, padded to take more room.
std::string Exif(size_t padding) {
  // After the 6-byte signature come an 8-byte TIFF header pointing at offset 8, an entry count of
  // 0 and a next-IFD offset of 0, 20 bytes in all.
  return std::string("Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20) + std::string(padding, '\0');
}

// A phone-style photo: APP0 and EXIF, the index, a packet after it, the
// primary image, then `appended` JPEGs, with an index that locates them.
struct Photo {
  std::string bytes;
  std::vector<std::string> appended;
  bool big_endian = false;
};

// Sections read back from this photo come in a fixed order that the tests index by number: 0 is
// JFIF, 1 EXIF, 2 the index, 3 the packet after it, then the primary's own segments, with the
// image data last.
Photo MakePhoto(bool big_endian, int appended, bool uids = false) {
  Photo photo;
  photo.big_endian = big_endian;
  // Each appended image gets its own width, 24, 32 and so on, so an index that swapped two of them
  // would not pass the comparison.
  for (int i = 0; i < appended; ++i) photo.appended.push_back(MakeJpeg(24 + 8 * i, 16));
  const std::string primary = MakeJpeg(96, 48);
  const std::string before = Segment(0xE0, std::string("JFIF\0", 5)) + Segment(0xE1, Exif(0));
  const std::string after = Segment(0xE1, "a packet after the index");
  std::string payload = IndexPayload(1 + appended, big_endian, uids);
  // File position of the index's TIFF header, from which image offsets are measured:
  // start-of-image 2, the 33 bytes of `before`, marker and length 4, signature 4, which makes 43.
  const size_t header = 2 + before.size() + 4 + kTiff;
  // The payload already has its final length, so the sizes can be computed before they are stored
  // in it. The last 2 is taken off because the primary's start-of-image marker is dropped when the
  // file is put together; the leading 2 counts the photo's own.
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
  // Segment copies the payload, so every size and offset must be in it by now.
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

// Stderr is captured even when no log is wanted, and GetCapturedStderr must follow each
// CaptureStderr, since googletest allows one capture at a time. Callers therefore must not be
// capturing themselves.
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
  // Walks from segment to segment and stops at the start of scan, beyond which lengths no longer
  // lead from one marker to the next. It expects segments back to back, without fill bytes between
  // them.
  while (at + 4 <= file.size() && static_cast<unsigned char>(file[at + 1]) != 0xDA) {
    const size_t length = (static_cast<unsigned char>(file[at + 2]) << 8) |
                          static_cast<unsigned char>(file[at + 3]);
    if (static_cast<unsigned char>(file[at + 1]) == 0xE2 && file.compare(at + 4, 4, "MPF\0", 4) == 0) {
      found.push_back(at + 4);
    }
    // The length counts its own two bytes but not the marker, hence the added 2: a stored length
    // of 7 moves on by 9 bytes.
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

uint32_t Get16(const std::string& bytes, size_t at, bool big_endian) {
  const uint32_t a = static_cast<unsigned char>(bytes[at]);
  const uint32_t b = static_cast<unsigned char>(bytes[at + 1]);
  return big_endian ? a << 8 | b : b << 8 | a;
}

// Checks, by plain arithmetic on the written bytes, that the file's one index
// gives the primary image's length (all of `photo.appended` still follow it)
// and finds `images` (by default every appended image) where they now are,
// with an image count and a table of just these; exiftool, the independent
// reader, must extract the same images.
void ExpectIndexLocatesImages(const std::string& file, const Photo& photo,
                              const std::string& name,
                              std::vector<std::string> images = {}) {
  // An empty list stands for all appended images, so this check cannot be used to expect an index
  // that has none.
  if (images.empty()) images = photo.appended;
  const std::vector<size_t> indexes = IndexPayloads(file);
  // An ASSERT, because the lines below read at indexes[0]. It leaves only this function; the
  // calling test goes on.
  ASSERT_EQ(indexes.size(), 1u) << name;
  const size_t payload = indexes[0];
  size_t appended_bytes = 0;
  for (const std::string& image : photo.appended) appended_bytes += image.size();
  // The appended images are subtracted in full even when the index no longer lists some of them,
  // since their bytes stay in the file.
  EXPECT_EQ(Get(file, payload + EntrySize(0), photo.big_endian), file.size() - appended_bytes)
      << name << ": the primary image runs to its end-of-image marker";
  EXPECT_EQ(Get(file, payload + EntryOffset(0), photo.big_endian), 0u) << name;
  const uint32_t count = static_cast<uint32_t>(1 + images.size());
  EXPECT_EQ(Get(file, payload + kImageCountValue, photo.big_endian), count) << name;
  EXPECT_EQ(Get(file, payload + kTableCount, photo.big_endian), 16 * count) << name;
  for (size_t i = 0; i < images.size(); ++i) {
    const uint32_t size = Get(file, payload + EntrySize(i + 1), photo.big_endian);
    const uint64_t at = payload + kTiff + Get(file, payload + EntryOffset(i + 1), photo.big_endian);
    // Must hold before substr, which throws when the start lies beyond the end. The 64-bit `at`
    // keeps a huge stored offset from wrapping round to a small one.
    ASSERT_LE(at + size, file.size()) << name << " image " << i + 2;
    EXPECT_TRUE(file.substr(at, size) == images[i]) << name << " image " << i + 2;
  }
  // The places of the entries left out hold nothing.
  for (size_t at = EntrySize(count) - 4; at < EntrySize(1 + photo.appended.size()) - 4; ++at) {
    EXPECT_EQ(file[payload + at], '\0') << name << ": byte " << at << " of the index";
  }
  // Without exiftool the test still passes on the byte arithmetic alone.
  if (!testing_jpeg::HaveExiftool()) return;
  const std::string path = testing_jpeg::TempPath("mpf.jpg");
  testing_jpeg::WriteFile(path, file);
  for (size_t i = 0; i < images.size(); ++i) {
    // Exiftool numbers images from 1 with the primary first, so images[0] is MPImage2. Its error
    // output is merged into the result, so a warning also makes the comparison fail.
    EXPECT_TRUE(testing_jpeg::RunCommand("exiftool -b -MPImage" + std::to_string(i + 2) + " '" +
                                         path + "' 2>&1") == images[i])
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
  // A section before the index moves the TIFF header and the images alike, so only the primary's
  // size has to change. One after the index also widens the gap to the images, so their offsets
  // change too. Moving the index behind the tables shortens that gap.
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
    // The relocated sections are views, so `sections` and `payloads` both stay in scope until the
    // writing is done.
    ASSERT_TRUE(WriteSections(RelocateMultiPictureIndexes(sections, &payloads), &written)) << c.name;
    ExpectIndexLocatesImages(written.str(), photo, c.name);
    // When nothing moved, the rewritten index must match the old one byte for byte, not merely
    // locate the same images.
    if (c.name == "unchanged") EXPECT_TRUE(written.str() == photo.bytes) << c.name;
  }
}

TEST(MultiPictureIndexTest, FillBytesBeforeTheIndexDoNotMisplaceTheImages) {
  const Photo photo = MakePhoto(false, 1);
  // Five fill bytes before the index and three between it and the image
  // data: the images lie 8 bytes further into the file, 3 further from the
  // index. The writer drops fill bytes, so the index must move back.
  const size_t index = IndexPayloads(photo.bytes)[0] - 4;
  // Marker and length 4, then the 54 bytes before the table, then two 16-byte entries.
  const size_t after_index = index + 4 + kTable + 32;
  std::string bytes = photo.bytes.substr(0, index) + std::string(5, '\xFF') +
                      photo.bytes.substr(index, after_index - index) + std::string(3, '\xFF') +
                      photo.bytes.substr(after_index);
  // Worked out by hand, since IndexPayloads does not step over fill bytes.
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
  // A negative delta also works: the sum is taken in 64 bits and then cut to the 32 bits of the
  // field.
  auto add_to = [](size_t at, int64_t delta) {
    return [at, delta](std::string* p) {
      Put(static_cast<uint32_t>(Get(*p, at, false) + delta), 4, false, p, at);
    };
  };
  // Each case breaks one rule for the whole index of three images. An IFD of 40 entries would need
  // 480 bytes where the payload has 102. The table moved to offset 22 starts on the second IFD
  // entry; at offset 48 it starts at payload byte 52, inside the next-IFD offset at bytes 50 to
  // 53. A table of 20 bytes is no multiple of 16.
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
      {"neither image where it says",
       [&](std::string* p) { add_to(EntryOffset(1), 1)(p); add_to(EntryOffset(2), 200000)(p); },
       "locates none of its images (image 3 ("},
      {"primary image with an offset", put(EntryOffset(0), 4), "first entry"},
  };
  for (const Case& c : cases) {
    const Photo photo = MakePhoto(false, 2);
    XmpIo io = Read(photo.bytes);
    std::vector<Section> sections = io.sections();
    ASSERT_TRUE(IsMultiPictureIndex(sections[2].marker, sections[2].data));
    // The expected output comes from a copy without the index, so the damage done below cannot
    // reach it.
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

TEST(MultiPictureIndexTest, LeavesOutOnlyTheEntriesThatDoNotLocateTheirImages) {
  struct Case {
    std::string name;
    // Also the index of the entry in the table, as entry 0 is the primary: 1 spoils image 2 and 2
    // spoils image 3.
    size_t broken;  // the entry spoiled, from 1
    std::function<void(size_t entry, bool big_endian, std::string*)> damage;
    std::string warning;
  };
  // `field` is EntrySize or EntryOffset, so one helper can spoil either value of whichever entry
  // the case names.
  auto set = [](size_t (*field)(size_t), uint32_t value) {
    return [field, value](size_t entry, bool be, std::string* p) {
      Put(value, 4, be, p, field(entry));
    };
  };
  auto add = [](size_t (*field)(size_t), int64_t delta) {
    return [field, delta](size_t entry, bool be, std::string* p) {
      Put(static_cast<uint32_t>(Get(*p, field(entry), be) + delta), 4, be, p, field(entry));
    };
  };
  // Offset 100 lands at file position 43 + 100 = 143, within the primary. Offset 0xFFFFFFF0 plus
  // 43 would wrap to 27 in 32-bit arithmetic and seem to lie inside the file. Image 3 ends the
  // file, so a single extra byte overruns it.
  const Case cases[] = {
      {"image 2 past the end of the file", 1, add(EntryOffset, 200000), "image 2 ("},
      {"image 3 past the end of the file", 2, add(EntryOffset, 200000), "image 3 ("},
      {"image 2 inside the primary image", 1, set(EntryOffset, 100), "image 2 ("},
      {"image 3 overruns the file", 2, add(EntrySize, 1), "image 3 ("},
      {"image 2 offset near 4 GiB", 1, set(EntryOffset, 0xFFFFFFF0), "image 2 ("},
      {"image 2 one byte off its start", 1, add(EntryOffset, 1),
       "image 2 does not begin with a start-of-image"},
      {"image 2 at offset 0", 1, set(EntryOffset, 0), "image 2 ("},
  };
  for (const Case& c : cases) {
    for (const bool big_endian : {false, true}) {
      for (const bool uids : {false, true}) {
        const std::string name = c.name + (big_endian ? ", big-endian" : "") +
                                 (uids ? ", with image UIDs" : "");
        Photo photo = MakePhoto(big_endian, 2, uids);
        const size_t payload = IndexPayloads(photo.bytes)[0];
        // Takes the payload up to the end of the table, 102 bytes, or up to the end of the UID
        // list, 102 + 99 = 201 bytes.
        std::string index = photo.bytes.substr(payload, Uid(3, uids ? 3 : 0));
        c.damage(c.broken, big_endian, &index);
        // The primary image depends on image 3, image 3 on images 2 and 1.
        Put(3, 2, big_endian, &index, EntryDependents(0));
        Put(2, 2, big_endian, &index, EntryDependents(2));
        Put(1, 2, big_endian, &index, EntryDependents(2) + 2);
        photo.bytes.replace(payload, index.size(), index);
        std::string log;
        const std::string written = Write(Read(photo.bytes), &log);
        EXPECT_NE(log.find("Multi-picture index entry left out: " + c.warning), std::string::npos)
            << name << ": " << log;
        EXPECT_EQ(log.find("Multi-picture index left out"), std::string::npos) << name;
        // The image that survives: with entry 1 broken it is appended[1], image 3; with entry 2
        // broken it is appended[0], image 2.
        const std::string& kept = photo.appended[2 - c.broken];
        ExpectIndexLocatesImages(written, photo, name, {kept});
        const size_t out = IndexPayloads(written)[0];
        // Dependencies follow the renumbering; one on the entry left out is gone.
        auto dependent = [&](size_t entry, int which) {
          return Get16(written, out + EntryDependents(entry) + 2 * which, big_endian);
        };
        // With image 2 gone, image 3 becomes image 2: the primary's dependency turns from 3 into
        // 2, and the kept entry loses its first dependency but keeps the second, on image 1, in
        // its slot. With image 3 gone, the primary's dependency is cleared and image 2 had none.
        EXPECT_EQ(dependent(0, 0), c.broken == 1 ? 2 : 0) << name;
        EXPECT_EQ(dependent(1, 0), 0) << name;
        EXPECT_EQ(dependent(1, 1), c.broken == 1 ? 1 : 0) << name;
        if (uids) {
          // Two UIDs of 33 bytes remain. The list itself stays where it was, behind a table with
          // room for three entries, so it is still read at Uid(3, 0).
          EXPECT_EQ(Get(written, out + kUidTag + 4, big_endian), 66u) << name;
          // The kept UIDs close up: A and C when entry 1 was broken, A and B when entry 2 was. The
          // third place is zeroed.
          EXPECT_EQ(written.substr(out + Uid(3, 0), 99),
                    std::string(33, 'A') + std::string(33, static_cast<char>('A' + 3 - c.broken)) +
                        std::string(33, '\0'))
              << name;
        }
      }
    }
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
         // Removes the first FF D9 only, which is the primary's own end.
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
    // One section fewer: just the index is dropped, and the rest is still returned.
    EXPECT_EQ(out.size(), sections.size() - 1) << c.name;
    for (const SectionView& s : out) EXPECT_FALSE(IsMultiPictureIndex(s.marker, s.data)) << c.name;
    EXPECT_NE(log.find(c.warning), std::string::npos) << c.name << ": " << log;
  }
}

TEST(MultiPictureIndexTest, XmpIoWritesTheIndexFollowingItsImages) {
  const Photo photo = MakePhoto(false, 2);
  XmpIo io = Read(photo.bytes);
  io.RemoveExifData();
  // Makes the EXIF section 50000 bytes longer than the one removed, so everything behind it moves.
  ASSERT_TRUE(io.SetExifData(Exif(50000)));
  ExpectIndexLocatesImages(Write(io), photo, "new EXIF before the index");
  const std::string path = testing_jpeg::TempPath("mpf_io.jpg");
  ASSERT_TRUE(io.WriteJpeg(path));
  ExpectIndexLocatesImages(testing_jpeg::ReadFile(path), photo, "written to a file");
  std::remove(path.c_str());
}

// The text given to EndOfImage starts with the scan header's length, right after the start-of-scan
// marker. The result is the position just past the end-of-image marker, or npos.
TEST(MultiPictureIndexTest, EndOfImageFollowsScansAndTables) {
  const std::string header = std::string("\x00\x08\x01\x01\x00\x00\x3F\x00", 8);
  const std::string eoi = "\xFF\xD9";
  struct Case {
    std::string name;
    std::string scan;
    size_t end;
  };
  const std::string baseline = header + "\x12\xFF\x00\x34\xFF\xD3\x56" + eoi;
  // The table's payload is itself FF D9, at byte 14. It must be stepped over by the segment's
  // length, as a plain search for the marker would end the image there.
  const std::string progressive = header + "\x01\x02" + Segment(0xC4, std::string("\xFF\xD9", 2)) +
                                  "\xFF\xDA" + header + "\x03\xFF\x00" + eoi;
  // For the fill bytes, the end is 8 + 6: one data byte, three fill bytes and the marker. A new
  // start-of-image means the current image has no end of its own. A scan header length of 256
  // exceeds the data, and a length of 1 is too small to cover its own two bytes.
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
