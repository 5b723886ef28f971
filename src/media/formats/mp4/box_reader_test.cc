/*
 * Feeds hand-built byte buffers to the box reader and checks results, read positions, error flags
 * and log entries, moving from top-level headers to child boxes, concatenated boxes and single
 * field reads. Most child tests take one path: build a container, open it with TopLevel, index it
 * with ScanChildren, then take children out through small records that read one 32-bit value. A
 * reader points into the caller's bytes instead of holding its own, so each buffer here is a local
 * that must outlive the reader made from it.
 */
#include "media/formats/mp4/box_reader.h"

#include <sys/mman.h>

#include <climits>
#include <memory>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/formats/mp4/box_test_util.h"

namespace media {
namespace mp4 {
namespace {

using test::Box;
using test::Bytes;
using test::Concat;
using test::RecordingMediaLog;
using test::Writer;

const Bytes kOtherUuid = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// A box header with a 64-bit size.
Bytes LargeHeader(const char* type, uint64_t size) {
  // A 32-bit size of 1 says that the real size follows the type as 64 bits, which makes the header
  // 16 bytes long. The size passed in counts that header, so an 8-byte body needs 24.
  return Writer().U32(1).Type(type).U64(size).bytes();
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }

// ---------------------------------------------------------------------------
// Top-level headers.

struct TopLevelCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique in the table.
  const char* name;
  Bytes bytes;
  // ReadTopLevelBox
  bool read_ok;
  // When read_ok and read_err are both false, the buffer is merely too short and the caller should
  // come back with more bytes.
  bool read_err;
  // Compared only when a reader is returned; the failing rows carry zeros as filler.
  uint64_t read_size;
  uint64_t read_pos;
  // StartTopLevelBox
  bool start_ok;
  bool start_err;
  // Compared only when start_ok is true.
  uint64_t start_size;
  // Expected INFO text, empty for none.
  std::string log;
};

std::vector<TopLevelCase> TopLevelCases() {
  // An 8-byte header plus 8 bytes of body. Cutting it to 12 bytes leaves the header whole but the
  // body short, so only the start call succeeds; cutting it to 7 leaves too little for either
  // call.
  const Bytes moov16 = Concat({Writer().U32(16).Type("moov").bytes(), Zeros(8)});
  // The two calls differ where the header is good but the box can't be loaded: 0x80000000 is one
  // above INT_MAX, so reading fails with an error while starting still reports the size. A `uuid`
  // header takes 8 + 16 = 24 bytes, so a size of 20 is too small, while 28 leaves a 4-byte body
  // that starts at position 24.
  return {
      {"WholeBox", moov16, true, false, 16, 8, true, false, 16, ""},
      {"BodyShortNeedsMoreData", Bytes(moov16.begin(), moov16.begin() + 12), false, false, 0, 0,
       true, false, 16, ""},
      {"SevenBytesNeedMoreData", Bytes(moov16.begin(), moov16.begin() + 7), false, false, 0, 0,
       false, false, 0, ""},
      {"EmptyBufferNeedsMoreData", Bytes(), false, false, 0, 0, false, false, 0, ""},
      {"LargeSize", Concat({LargeHeader("moov", 24), Zeros(8)}), true, false, 24, 16, true,
       false, 24, ""},
      {"LargeSizeFieldShort", Bytes({0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0, 0}), false, false, 0,
       0, false, false, 0, ""},
      {"LargeSizeBeyond4GiB", LargeHeader("mdat", 0x100000008ull), false, true, 0, 0, true,
       false, 0x100000008ull, "ISO BMFF box of 4294967304 bytes is too large to be read into memory"},
      {"LargeSizeAboveInt32Max", LargeHeader("moov", 0x80000000ull), false, true, 0, 0, true,
       false, 0x80000000ull, "ISO BMFF box of 2147483648 bytes is too large to be read into memory"},
      {"LargeSizeZeroIsSmallerThanHeader", LargeHeader("moov", 0), false, true, 0, 0, false,
       true, 0, "ISO BMFF box's size is smaller than its header"},
      {"LargeSizeOneIsSmallerThanHeader", LargeHeader("moov", 1), false, true, 0, 0, false, true,
       0, "ISO BMFF box's size is smaller than its header"},
      {"SizeZeroRunsToEos", Concat({Writer().U32(0).Type("mdat").bytes(), Zeros(8)}), false,
       true, 0, 0, false, true, 0, "ISO BMFF boxes that run to EOS are not supported"},
      {"SizeSmallerThanHeader", Writer().U32(4).Type("moov").U32(0).bytes(), false, true, 0, 0,
       false, true, 0, "ISO BMFF box's size is smaller than its header"},
      {"UuidSizeSmallerThanItsHeader",
       Concat({Writer().U32(20).Type("uuid").Append(kOtherUuid).bytes(), Zeros(4)}), false, true,
       0, 0, false, true, 0, "ISO BMFF box's size is smaller than its header"},
      {"UuidWhole", Concat({Writer().U32(28).Type("uuid").Append(kOtherUuid).bytes(), Zeros(4)}),
       true, false, 28, 24, true, false, 28, ""},
      {"UuidExtendedTypeShort",
       Writer().U32(28).Type("uuid").U32(0).U32(0).U32(0).bytes(), false, false, 0, 0, false,
       false, 0, ""},
      {"UnknownType", Box("abcd", Zeros(4)), false, true, 0, 0, false, true, 0,
       "Unrecognized top-level box type abcd"},
      {"UnprintableType", Writer().U32(12).U32(0x61016364).U32(0).bytes(), false, true, 0, 0,
       false, true, 0, "Unrecognized top-level box type 0x61016364"},
      {"ChildTypeAtTopLevel", Box("trak", Zeros(4)), false, true, 0, 0, false, true, 0,
       "Unrecognized top-level box type trak"},
  };
}

class TopLevelTest : public testing::TestWithParam<TopLevelCase> {};

// Runs both entry points on the same bytes, since they share the header rules but not the need for
// a whole body.
TEST_P(TopLevelTest, ReadAndStartAgreeWithTheHeader) {
  const TopLevelCase& c = GetParam();
  auto log = std::make_shared<RecordingMediaLog>();
  // Starts as the opposite of the expected value, so a call that forgets to set the flag fails the
  // test.
  bool err = !c.read_err;
  std::unique_ptr<BoxReader> reader(BoxReader::ReadTopLevelBox(
      c.bytes.data(), static_cast<int>(c.bytes.size()), log, &err));
  EXPECT_EQ(reader != nullptr, c.read_ok);
  EXPECT_EQ(err, c.read_err);
  if (reader) {
    EXPECT_EQ(reader->size(), c.read_size);
    EXPECT_EQ(reader->box_size(), c.read_size);
    EXPECT_EQ(reader->pos(), c.read_pos);
  }
  // The log is checked before StartTopLevelBox runs, because that call gets the same log and could
  // add entries of its own.
  if (c.log.empty()) {
    EXPECT_TRUE(log->entries.empty());
  } else {
    ASSERT_EQ(log->entries.size(), 1u);
    EXPECT_EQ(log->entries[0].first, ErrorLogger::INFO);
    EXPECT_EQ(log->entries[0].second, c.log);
  }

  FourCC type = FOURCC_NULL;
  uint64_t size = 0;
  err = !c.start_err;
  EXPECT_EQ(BoxReader::StartTopLevelBox(c.bytes.data(), static_cast<int>(c.bytes.size()), log,
                                        &type, &size, &err),
            c.start_ok);
  EXPECT_EQ(err, c.start_err);
  if (c.start_ok) {
    // Rebuilds the type from bytes 4 to 7, highest byte first. The first byte is widened to
    // unsigned before the shift by 24, as a set top bit would not fit in a signed int.
    EXPECT_EQ(static_cast<uint32_t>(type), (uint32_t{c.bytes[4]} << 24) | (c.bytes[5] << 16) |
                                               (c.bytes[6] << 8) | c.bytes[7]);
    EXPECT_EQ(size, c.start_size);
  }
}

INSTANTIATE_TEST_SUITE_P(Headers, TopLevelTest, testing::ValuesIn(TopLevelCases()),
                         [](const testing::TestParamInfo<TopLevelCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(TopLevelTypes, AcceptsExactlyTheEighteenTopLevelTypes) {
  const std::set<std::string> accepted = {"bloc", "emsg", "free", "ftyp", "mdat", "meco",
                                          "meta", "mfra", "moof", "moov", "pdin", "prft",
                                          "sidx", "skip", "ssix", "styp", "uuid", "wide"};
  // Near misses as well as unknown codes: `MOOV` shows that case matters, `moo ` that all four
  // characters count, and `trak` and `mvhd` that known child types are refused at this level.
  const char* others[] = {"trak", "mvhd", "MOOV", "moo ", "junk", "abcd", "udta", "pssh"};
  auto log = std::make_shared<MediaLog>();
  for (const std::string& type : accepted) {
    // The body has to cover the 16 extended-type bytes that `uuid` counts as header; 24 zeros do
    // so and leave 8 over.
    const Bytes box = Box(type.c_str(), Zeros(24));
    bool err = true;
    std::unique_ptr<BoxReader> reader(
        BoxReader::ReadTopLevelBox(box.data(), static_cast<int>(box.size()), log, &err));
    EXPECT_TRUE(reader) << type;
    EXPECT_FALSE(err) << type;
  }
  for (const char* type : others) {
    const Bytes box = Box(type, Zeros(4));
    bool err = false;
    std::unique_ptr<BoxReader> reader(
        BoxReader::ReadTopLevelBox(box.data(), static_cast<int>(box.size()), log, &err));
    EXPECT_FALSE(reader) << type;
    EXPECT_TRUE(err) << type;
  }
}

TEST(FourCCToStringTest, PrintsCharactersOrHex) {
  // One byte outside 0x20 to 0x7e turns the whole code into hex. `~` (0x7e) and the space (0x20)
  // still print, 0x7f does not, and the hex has no leading zeros, so 1 gives 0x1.
  EXPECT_EQ(FourCCToString(FOURCC_MOOV), "moov");
  EXPECT_EQ(FourCCToString(static_cast<FourCC>(1)), "0x1");
  EXPECT_EQ(FourCCToString(static_cast<FourCC>(0x7e202020)), "~   ");
  EXPECT_EQ(FourCCToString(static_cast<FourCC>(0x7f616263)), "0x7f616263");
  EXPECT_EQ(FourCCToString(static_cast<FourCC>(0xA9746F6F)), "0xa9746f6f");
}

// ---------------------------------------------------------------------------
// Records used to exercise the child operations.

struct Value4 : mp4::Box {
  // One record serves for several box types, because the type is set per object and the body is
  // just a 32-bit value. The base is written mp4::Box since plain Box names the helper function
  // here.
  explicit Value4(FourCC type = FOURCC_TRAK) : type(type) {}
  bool Parse(BoxReader* reader) override { return reader->Read4(&value); }
  FourCC BoxType() const override { return type; }
  FourCC type;
  uint32_t value = 0;
};

// Its default constructor fixes the type to FOURCC_TRAK, which suits the list calls: they are
// given only a vector, so the type has to come from the element.
struct Trak : Value4 {};

struct UuidRecord : mp4::Box {
  // The vector must hold exactly 16 bytes, as the copy takes its length from the source and not
  // from the array it fills.
  explicit UuidRecord(const Bytes& uuid) { std::copy(uuid.begin(), uuid.end(), id.begin()); }
  bool Parse(BoxReader* reader) override { return reader->Read4(&value); }
  FourCC BoxType() const override { return FOURCC_UUID; }
  UUID BoxUUID() const override { return id; }
  UUID id{};
  uint32_t value = 0;
};

// The reader over `container` with its header already read.
std::unique_ptr<BoxReader> TopLevel(const Bytes& container) {
  // Only the returned pointer is judged, so the flag is ignored. The check is an EXPECT because
  // gtest's ASSERT macros can't be used in a function that returns a value.
  bool err;
  std::unique_ptr<BoxReader> reader(BoxReader::ReadTopLevelBox(
      container.data(), static_cast<int>(container.size()), std::make_shared<MediaLog>(), &err));
  EXPECT_TRUE(reader);
  return reader;
}

// Makes a 12-byte box: 8 bytes of header and the 4 that Value4 reads.
Bytes U32Box(const char* type, uint32_t v) { return Box(type, Writer().U32(v).bytes()); }

TEST(ScanChildren, IndexesChildrenAndReadsThemOnce) {
  const Bytes moov =
      Box("moov", Concat({U32Box("mvhd", 7), U32Box("trak", 1), U32Box("trak", 2)}));
  auto reader = TopLevel(moov);
  ASSERT_TRUE(reader->ScanChildren());
  EXPECT_TRUE(reader->scanned());
  // Scanning walks over the whole body, so the position ends at the end of the box even though no
  // child has been parsed yet.
  EXPECT_EQ(reader->pos(), reader->size());

  Value4 mvhd(FOURCC_MVHD);
  // Asking for a child leaves it in the index, while a successful read takes it out. That is why
  // the second HasChild and ReadChild fail, and why MaybeReadChild, which accepts absence, still
  // succeeds.
  EXPECT_TRUE(reader->HasChild(&mvhd));
  EXPECT_TRUE(reader->ReadChild(&mvhd));
  EXPECT_EQ(mvhd.value, 7u);
  EXPECT_FALSE(reader->HasChild(&mvhd));
  EXPECT_FALSE(reader->ReadChild(&mvhd));
  EXPECT_TRUE(reader->MaybeReadChild(&mvhd));

  std::vector<Trak> tracks;
  // Takes every remaining child of the element's type, in file order.
  ASSERT_TRUE(reader->MaybeReadChildren(&tracks));
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].value, 1u);
  EXPECT_EQ(tracks[1].value, 2u);
  Trak trak;
  EXPECT_FALSE(reader->HasChild(&trak));
  // With none left the call still succeeds, and it empties the vector, so earlier results don't
  // linger.
  ASSERT_TRUE(reader->MaybeReadChildren(&tracks));
  EXPECT_TRUE(tracks.empty());
}

TEST(ScanChildren, ChildPastTheEndRollsTheScanBack) {
  // The last child declares 4 more bytes than remain.
  const Bytes moov = Box(
      "moov", Concat({U32Box("mvhd", 7), Writer().U32(16).Type("trak").U32(1).bytes()}));
  auto reader = TopLevel(moov);
  const uint64_t first_child = reader->pos();
  // The `mvhd` child is well formed, but one bad sibling discards the whole index. The position
  // goes back to the first child, and the reader does not count as scanned.
  EXPECT_FALSE(reader->ScanChildren());
  EXPECT_EQ(reader->pos(), first_child);
  EXPECT_FALSE(reader->scanned());
  Value4 mvhd(FOURCC_MVHD);
  EXPECT_FALSE(reader->HasChild(&mvhd));
}

TEST(ScanChildren, ChildShorterThanItsHeaderFailsTheScan) {
  // A declared size of 4 can't even cover the 8 bytes of size and type.
  const Bytes moov = Box("moov", Concat({U32Box("mvhd", 7), Writer().U32(4).Type("trak").bytes()}));
  auto reader = TopLevel(moov);
  EXPECT_FALSE(reader->ScanChildren());
  EXPECT_FALSE(reader->scanned());
}

struct TerminatorCase {
  const char* name;
  // Bytes placed after one complete child, inside the container's declared size.
  Bytes tail;
  bool allow_terminator;
  bool want;
};

class TerminatorTest : public testing::TestWithParam<TerminatorCase> {};

TEST_P(TerminatorTest, OnlyAllowedZeroWordEndsTheChildren) {
  const TerminatorCase& c = GetParam();
  // The outer type only has to be one that is accepted at top level; the scan under test looks at
  // what lies inside it.
  const Bytes box = Box("moov", Concat({U32Box("avcC", 1), c.tail}));
  auto reader = TopLevel(box);
  EXPECT_EQ(reader->ScanChildren(c.allow_terminator), c.want);
  if (c.want) {
    Value4 avcc(FOURCC_AVCC);
    EXPECT_TRUE(reader->ReadChild(&avcc));
    EXPECT_EQ(avcc.value, 1u);
  }
}

// A zero word ends the list only when the caller allows it. Any other leftover is a broken child
// header, including three zeros, which are too few to make the word, while an empty tail is just
// the normal end.
INSTANTIATE_TEST_SUITE_P(
    Tails, TerminatorTest,
    testing::Values(TerminatorCase{"ZeroAllowed", {0, 0, 0, 0}, true, true},
                    TerminatorCase{"NonZeroAllowed", {0, 0, 0, 1}, true, false},
                    TerminatorCase{"ZeroNotAllowed", {0, 0, 0, 0}, false, false},
                    TerminatorCase{"NoTail", {}, true, true},
                    TerminatorCase{"ThreeBytes", {0, 0, 0}, true, false}),
    [](const testing::TestParamInfo<TerminatorCase>& info) {
      return std::string(info.param.name);
    });

TEST(ScanChildren, UuidChildMatchesOnlyItsExtendedType) {
  Bytes v1_uuid = {0xFF, 0xCC, 0x82, 0x63, 0xF8, 0x55, 0x4A, 0x93,
                   0x88, 0x14, 0x58, 0x7A, 0x02, 0x52, 0x1F, 0xDD};
  // Children whose codes sort above `uuid` must not be mistaken for it.
  const Bytes moov = Box("moov", Concat({test::UuidBox(kOtherUuid, Writer().U32(5).bytes()),
                                         U32Box("wide", 1), U32Box("zzzz", 2)}));
  auto reader = TopLevel(moov);
  ASSERT_TRUE(reader->ScanChildren());
  UuidRecord wanted(v1_uuid);
  // The container does hold a `uuid` box, but with another extended type, so the type code alone
  // is not enough for a match.
  EXPECT_FALSE(reader->HasChild(&wanted));
  EXPECT_TRUE(reader->MaybeReadChild(&wanted));
  // An absent optional child leaves the record at its initial value.
  EXPECT_EQ(wanted.value, 0u);
  EXPECT_FALSE(reader->ReadChild(&wanted));

  UuidRecord other(kOtherUuid);
  EXPECT_TRUE(reader->ReadChild(&other));
  EXPECT_EQ(other.value, 5u);
}

TEST(ScanChildren, FailedChildParseKeepsTheChild) {
  // The body has 2 bytes where the record needs 4. The scan passes, because it checks only headers
  // and sizes, and the failure shows up when the child is parsed.
  const Bytes moov = Box("moov", Box("mvhd", Bytes{1, 2}));
  auto reader = TopLevel(moov);
  ASSERT_TRUE(reader->ScanChildren());
  Value4 mvhd(FOURCC_MVHD);
  EXPECT_FALSE(reader->ReadChild(&mvhd));
  EXPECT_TRUE(reader->HasChild(&mvhd));
  // Optional means that the child may be absent, not that it may be malformed.
  EXPECT_FALSE(reader->MaybeReadChild(&mvhd));
}

TEST(ScanChildren, FailedChildInAListFailsTheList) {
  // The first `trak` parses and the second has a 1-byte body; one bad element makes the whole call
  // fail.
  const Bytes moov = Box("moov", Concat({U32Box("trak", 1), Box("trak", Bytes{1})}));
  auto reader = TopLevel(moov);
  ASSERT_TRUE(reader->ScanChildren());
  std::vector<Trak> tracks;
  EXPECT_FALSE(reader->MaybeReadChildren(&tracks));
}

TEST(ScanChildren, CopiedReaderOwnsItsOwnChildIndex) {
  const Bytes moov = Box("moov", U32Box("mvhd", 9));
  auto reader = TopLevel(moov);
  ASSERT_TRUE(reader->ScanChildren());
  // Copied after the scan, so both readers start with `mvhd` in their index. Taking it from the
  // original must not remove it from the copy.
  BoxReader copy(*reader);
  Value4 mvhd(FOURCC_MVHD);
  EXPECT_TRUE(reader->ReadChild(&mvhd));
  EXPECT_TRUE(copy.HasChild(&mvhd));
  EXPECT_TRUE(copy.ReadChild(&mvhd));
  EXPECT_EQ(mvhd.value, 9u);
}

// ---------------------------------------------------------------------------
// End-of-stream mode (concatenated boxes) against ordinary mode.

TEST(EndOfStream, SizeZeroChildRunsToTheEndOfTheBuffer) {
  // The last box has size 0 and so covers its header and both words. The record reads just the 4,
  // which shows that a parse need not use up its box. At top level the same size is an error.
  const Bytes boxes = Concat({U32Box("svhd", 3), Writer().U32(0).Type("proj").U32(4).U32(5).bytes()});
  std::unique_ptr<BoxReader> reader(
      BoxReader::ReadConcatentatedBoxes(boxes.data(), static_cast<int>(boxes.size())));
  ASSERT_TRUE(reader->ScanChildren());
  Value4 proj(FOURCC_PROJ);
  ASSERT_TRUE(reader->ReadChild(&proj));
  EXPECT_EQ(proj.value, 4u);
}

TEST(EndOfStream, StrayBytesFailTheScanButEndAnOrdinarySequentialRead) {
  // Five bytes that resemble the start of a box of size 9 but are too few for an 8-byte header.
  const Bytes tail = {0, 0, 0, 9, 'x'};
  const Bytes boxes = Concat({U32Box("trak", 1), U32Box("trak", 2), tail});
  std::unique_ptr<BoxReader> eos(
      BoxReader::ReadConcatentatedBoxes(boxes.data(), static_cast<int>(boxes.size())));
  EXPECT_FALSE(eos->ScanChildren());

  std::vector<Trak> tracks;
  // A new reader over the same bytes, so that the earlier failed scan has no influence on the
  // sequential read.
  std::unique_ptr<BoxReader> eos_again(
      BoxReader::ReadConcatentatedBoxes(boxes.data(), static_cast<int>(boxes.size())));
  EXPECT_FALSE(eos_again->ReadAllChildrenInternal(&tracks, false));

  const Bytes moov = Box("moov", boxes);
  auto ordinary = TopLevel(moov);
  tracks.clear();
  // Inside an ordinary box the same leftover bytes simply end the list: both tracks are kept, and
  // the reader counts as scanned.
  EXPECT_TRUE(ordinary->ReadAllChildrenInternal(&tracks, false));
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[1].value, 2u);
  EXPECT_TRUE(ordinary->scanned());
}

TEST(EndOfStream, BoxPastTheBufferIsAnError) {
  // Declares 64 bytes in a buffer of 12. A concatenated buffer is taken as complete, so this can't
  // be a request for more data.
  const Bytes boxes = Writer().U32(64).Type("svhd").U32(0).bytes();
  std::unique_ptr<BoxReader> reader(
      BoxReader::ReadConcatentatedBoxes(boxes.data(), static_cast<int>(boxes.size())));
  EXPECT_FALSE(reader->ScanChildren());
}

TEST(EndOfStream, EmptyBufferHasNoChildren) {
  // A null pointer is accepted here because the size is 0; with a positive size it ends the
  // process.
  std::unique_ptr<BoxReader> reader(BoxReader::ReadConcatentatedBoxes(nullptr, 0));
  EXPECT_TRUE(reader->ScanChildren());
  Value4 any(FOURCC_SVHD);
  EXPECT_FALSE(reader->HasChild(&any));
}

TEST(SequentialRead, ChecksTypesAndSizes) {
  std::vector<Trak> tracks;
  const Bytes mixed = Box("moov", Concat({U32Box("trak", 1), U32Box("mvhd", 2)}));
  // With the second argument false the child's type is not compared, so `mvhd` is parsed as a
  // second Trak. With true the same bytes are refused.
  EXPECT_TRUE(TopLevel(mixed)->ReadAllChildrenInternal(&tracks, false));
  EXPECT_EQ(tracks.size(), 2u);
  tracks.clear();
  EXPECT_FALSE(TopLevel(mixed)->ReadAllChildrenInternal(&tracks, true));

  // The second child has a complete header but claims 20 bytes where 12 remain. Unlike a few stray
  // bytes, that is an error in an ordinary box too.
  const Bytes overlong = Box("moov", Concat({U32Box("trak", 1), Writer().U32(20).Type("trak").U32(2).bytes()}));
  tracks.clear();
  EXPECT_FALSE(TopLevel(overlong)->ReadAllChildrenInternal(&tracks, false));
}

// ---------------------------------------------------------------------------
// Field reads.

TEST(BufferReaderTest, ReadsBigEndianAndStopsAtTheEnd) {
  // The first two bytes are 0x8001, which is 32769 - 65536 = -32767 as a signed value. The next
  // four are -2 and must keep their sign when widened to 64 bits.
  const Bytes b = {0x80, 0x01, 0xFF, 0xFF, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  BufferReader r(b.data(), static_cast<int>(b.size()));
  int16_t s16;
  ASSERT_TRUE(r.Read2s(&s16));
  EXPECT_EQ(s16, -32767);
  int64_t s64;
  ASSERT_TRUE(r.Read4sInto8s(&s64));
  EXPECT_EQ(s64, -2);
  uint64_t u64;
  // Only 7 bytes are left. A failed read must not move the position, so the 4-byte read that
  // follows still starts at 6.
  EXPECT_FALSE(r.Read8(&u64));
  EXPECT_EQ(r.pos(), 6u);
  uint32_t u32;
  ASSERT_TRUE(r.Read4(&u32));
  EXPECT_EQ(u32, 0x01020304u);
  EXPECT_FALSE(r.Read4(&u32));
  EXPECT_EQ(r.pos(), 10u);
  EXPECT_FALSE(r.SkipBytes(4));
  EXPECT_TRUE(r.SkipBytes(3));
  uint8_t u8;
  EXPECT_FALSE(r.Read1(&u8));
}

TEST(BufferReaderTest, Read8AssemblesAllBytes) {
  const Bytes b = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  BufferReader r(b.data(), 8);
  int64_t v;
  ASSERT_TRUE(r.Read8s(&v));
  EXPECT_EQ(v, -2);
}

TEST(BufferReaderTest, Utf8StringNeedsItsZeroByte) {
  // The first string ends at position 3, just past its zero byte. The lone `c` has no terminator,
  // so the second read fails and stays at 3.
  const Bytes with_zero = {'a', 'b', 0, 'c'};
  BufferReader r(with_zero.data(), 4);
  std::string s;
  ASSERT_TRUE(r.ReadUTF8String(&s));
  EXPECT_EQ(s, "ab");
  EXPECT_EQ(r.pos(), 3u);
  EXPECT_FALSE(r.ReadUTF8String(&s));
  EXPECT_EQ(r.pos(), 3u);

  const Bytes without = {'a', 'b'};
  BufferReader r2(without.data(), 2);
  EXPECT_FALSE(r2.ReadUTF8String(&s));
  EXPECT_EQ(r2.pos(), 0u);
}

TEST(BufferReaderTest, VectorsAndCopies) {
  const Bytes b = {1, 2, 3, 4, 5};
  BufferReader r(b.data(), 5);
  // Starts longer than the result, to show that ReadVec replaces the contents. The later request
  // for 4 bytes with 3 left must leave the vector as it was.
  std::vector<uint8_t> out = {9, 9, 9, 9, 9, 9};
  ASSERT_TRUE(r.ReadVec(&out, 2));
  EXPECT_EQ(out, Bytes({1, 2}));
  EXPECT_FALSE(r.ReadVec(&out, 4));
  EXPECT_EQ(out, Bytes({1, 2}));
  // The two copy calls leave the position at 2, whichever part of the buffer they return; only the
  // Read variant moves on to the end.
  ASSERT_TRUE(r.CopyRemainingBytesInBuffer(&out));
  EXPECT_EQ(out, Bytes({3, 4, 5}));
  ASSERT_TRUE(r.CopyWholeBuffer(&out));
  EXPECT_EQ(out, b);
  EXPECT_EQ(r.pos(), 2u);
  ASSERT_TRUE(r.ReadRemainingBytesInBuffer(&out));
  EXPECT_EQ(out, Bytes({3, 4, 5}));
  EXPECT_EQ(r.pos(), 5u);
}

TEST(BufferReaderTest, NegativeSizeReadsAsEmpty) {
  const Bytes b = {1};
  // The negative size is treated as 0, so the one real byte can't be reached.
  BufferReader r(b.data(), -5);
  EXPECT_EQ(r.size(), 0u);
  uint8_t v;
  EXPECT_FALSE(r.Read1(&v));
}

TEST(BufferReaderTest, RefusesHugeCountsEvenWhenTheBytesExist) {
  // Reserve (but never touch) INT_MAX bytes of address space.
  const size_t size = INT_MAX;
  // The mapping makes the buffer really as long as the count asked for, so a plain bounds check
  // would let the request through. The refusal has to come from the limit on the count itself.
  void* mem = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) GTEST_SKIP() << "no address space";
  BufferReader r(static_cast<const uint8_t*>(mem), INT_MAX);
  std::vector<uint8_t> out;
  EXPECT_FALSE(r.ReadVec(&out, 2147483647));
  EXPECT_FALSE(r.SkipBytes(2147483647));
  // INT_MAX - 1 is the largest count accepted, and the refused calls before it must not have moved
  // the position.
  EXPECT_TRUE(r.SkipBytes(2147483646));
  munmap(mem, size);
}

TEST(BufferReaderDeathTest, NullBufferWithBytesIsAProgrammingError) {
  // Runs in a child process, which must exit with status 255 and print text that matches the
  // pattern on stderr.
  EXPECT_EXIT(BufferReader(nullptr, 4), testing::ExitedWithCode(255), "'buf' failed ");
}

TEST(FullBoxHeader, SplitsVersionAndFlags) {
  // Written as the single word 0x01ABCDEF: the top byte is the version and the low 24 bits are the
  // flags. Those 4 bytes are the whole body, so a second header read finds nothing.
  const Bytes box = Box("meta", Writer().Full(1, 0xABCDEF).bytes());
  auto reader = TopLevel(box);
  ASSERT_TRUE(reader->ReadFullBoxHeader());
  EXPECT_EQ(reader->version(), 1);
  EXPECT_EQ(reader->flags(), 0xABCDEFu);
  EXPECT_FALSE(reader->ReadFullBoxHeader());
}

TEST(GenericBoxContentsTest, KeepsTheBodyAndItsUuid) {
  GenericBoxContents sv3d(FOURCC_SV3D);
  const Bytes moov = Box("moov", Box("sv3d", Bytes{1, 2, 3}));
  auto reader = TopLevel(moov);
  ASSERT_TRUE(reader->ScanChildren());
  ASSERT_TRUE(reader->ReadChild(&sv3d));
  EXPECT_EQ(sv3d.data(), Bytes({1, 2, 3}));
  const UUID base = sv3d.BoxUUID();
  // A box with a plain type still has a UUID: its four characters followed by the 12 fixed bytes
  // that ISO base media files use for this.
  EXPECT_EQ(Bytes(base.begin(), base.end()),
            Bytes({'s', 'v', '3', 'd', 0x00, 0x11, 0x00, 0x10, 0x80, 0x00, 0x00, 0xAA, 0x00,
                   0x38, 0x9B, 0x71}));
  UUID id;
  std::copy(kOtherUuid.begin(), kOtherUuid.end(), id.begin());
  // Built from a UUID, the record returns it unchanged and reports the type as `uuid`.
  EXPECT_EQ(GenericBoxContents(id).BoxUUID(), id);
  EXPECT_EQ(GenericBoxContents(id).BoxType(), FOURCC_UUID);
}

}  // namespace
}  // namespace mp4
}  // namespace media
