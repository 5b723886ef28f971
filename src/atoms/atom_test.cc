/*
 * Tests the box layer from the bottom up: big-endian streams, size upkeep in the box tree, reading
 * and writing of whole boxes, the header-only structure check, top-level scanning and the type
 * registry. Inputs are mostly byte strings assembled with Box, U32 and U64, so the expected sizes
 * and offsets can be added up by hand. Tests of well-formed input compare the bytes written with
 * the bytes read, while tests of broken input expect a null box, an error status or a scan that
 * stops early.
 */
#include "atoms/atom.h"

#include <memory>
#include <string>

#include "atoms/atom_moov.h"
#include "atoms/atom_reader.h"
#include "atoms/atom_registry.h"
#include "atoms/atom_st3d.h"
#include "atoms/atom_test_util.h"
#include "atoms/atom_trak.h"
#include "atoms/binary_stream.h"
#include "gtest/gtest.h"

namespace dioptra {
namespace {

using testing::Box;
using testing::U32;
using testing::U64;

std::string MessageOf(const FormatStatus& status) { return status.message_text(); }

// Reads one box and writes it back.
std::string RoundTrip(const std::string& bytes) {
  // The reader stays in scope through WriteAtom, because raw payload nodes copy their bytes from
  // the source stream only then.
  MemoryBinaryReader reader(bytes);
  std::unique_ptr<Atom> atom = ReadAtom(&reader);
  // Failures come back as readable text instead of bytes, so a comparison in the caller fails and
  // prints the reason.
  if (atom == nullptr) return "<unreadable>";
  MemoryBinaryWriter writer;
  FormatStatus status = WriteAtom(*atom, &writer);
  if (!status.ok()) return "<write failed: " + MessageOf(status) + ">";
  return writer.GetContents();
}

TEST(BinaryStreamTest, ReadsBigEndianIntegersOfEveryWidth) {
  MemoryBinaryReader reader(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12) +
                            std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u24 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  ASSERT_TRUE(reader.ReadUInt8(&u8).ok());
  ASSERT_TRUE(reader.ReadUInt16(&u16).ok());
  ASSERT_TRUE(reader.ReadUInt24(&u24).ok());
  ASSERT_TRUE(reader.ReadUInt32(&u32).ok());
  // The four reads above consume 1 + 2 + 3 + 4 = 10 bytes. The seek skips two more to reach the
  // second string.
  ASSERT_TRUE(reader.Seek(12).ok());
  ASSERT_TRUE(reader.ReadUInt64(&u64).ok());
  EXPECT_EQ(u8, 1);
  EXPECT_EQ(u16, 0x0203);
  EXPECT_EQ(u24, 0x040506u);
  EXPECT_EQ(u32, 0x0708090au);
  EXPECT_EQ(u64, 0x0102030405060708ull);

  MemoryBinaryReader three(std::string("\x01\x02\x03", 3));
  ASSERT_TRUE(three.ReadUInt24(&u24).ok());
  // 66051 is 0x010203, the same check in decimal.
  EXPECT_EQ(u24, 66051u);
}

TEST(BinaryStreamTest, WriterRoundTripsThroughReader) {
  MemoryBinaryWriter writer;
  ASSERT_TRUE(writer.PutUInt8(0xab).ok());
  ASSERT_TRUE(writer.PutUInt16(0xbeef).ok());
  ASSERT_TRUE(writer.PutUInt24(0xff123456).ok());  // the top byte is dropped
  ASSERT_TRUE(writer.PutUInt32(0xdeadbeef).ok());
  ASSERT_TRUE(writer.PutUInt64(0x0123456789abcdefull).ok());
  ASSERT_TRUE(writer.PutString("moov").ok());
  EXPECT_EQ(writer.Tell(), 1 + 2 + 3 + 4 + 8 + 4);
  EXPECT_EQ(writer.GetContents(), std::string("\xab\xbe\xef\x12\x34\x56\xde\xad\xbe\xef", 10) +
                                      U64(0x0123456789abcdefull) + "moov");
}

TEST(BinaryStreamTest, ReadsPastTheEndFailWithReaderCode) {
  MemoryBinaryReader reader("abc");
  uint32_t value = 0;
  FormatStatus status = reader.ReadUInt32(&value);
  EXPECT_EQ(status.code(), FORMAT_FILE_UNEXPECTED_EOF);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(MessageOf(status).rfind("BinaryReaderImpl error in ReadUInt32: ", 0), 0u);

  // A huge length is refused before anything is allocated.
  std::string out;
  status = reader.ReadString(&out, uint64_t{1} << 60);
  EXPECT_EQ(status.code(), FORMAT_FILE_UNEXPECTED_EOF);
  EXPECT_TRUE(out.empty());
  // The stream holds 3 bytes, so position 4 lies beyond its end.
  EXPECT_EQ(reader.Seek(4).code(), FORMAT_FILE_UNEXPECTED_EOF);
}

TEST(BinaryStreamTest, ClonesReadIndependently) {
  MemoryBinaryReader reader("abcdefgh");
  ASSERT_TRUE(reader.Seek(2).ok());
  // The clone starts at the position its source had reached, 2, and from then on the two move
  // apart: 2 + 3 = 5 and 2 + 2 = 4.
  std::unique_ptr<BinaryReader> clone = reader.Clone();
  std::string a;
  std::string b;
  ASSERT_TRUE(reader.ReadString(&a, 3).ok());
  ASSERT_TRUE(clone->ReadString(&b, 2).ok());
  EXPECT_EQ(a, "cde");
  EXPECT_EQ(b, "cd");
  EXPECT_EQ(reader.Tell(), 5u);
  EXPECT_EQ(clone->Tell(), 4u);
  EXPECT_EQ(reader.Size(), 8u);
}

TEST(BinaryStreamTest, WriterWithoutStreamNamesTheOperation) {
  BinaryWriterImpl writer(nullptr);
  EXPECT_EQ(writer.Tell(), -1);
  struct Case {
    FormatStatus status;
    const char* message;
  };
  // Gives PutData a real source, so the null stream its message reports is the writer's own.
  MemoryBinaryReader reader("x");
  // The calls run while the array is being built; the loop afterwards only inspects the stored
  // statuses.
  Case cases[] = {
      {writer.Seek(0), "stream may not be null in Seek"},
      {writer.PutUInt8(0), "stream may not be null in PutUInt8"},
      {writer.PutUInt16(0), "stream may not be null in PutUInt16"},
      {writer.PutUInt24(0), "stream may not be null in PutUInt24"},
      {writer.PutUInt32(0), "stream may not be null in PutUInt32"},
      {writer.PutUInt64(0), "stream may not be null in PutUInt64"},
      {writer.PutString("x"), "stream may not be null in PutString"},
      {writer.PutData(&reader, 1), "stream may not be null in PutData"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.code(), FORMAT_UNEXPECTED_ERROR);
    EXPECT_EQ(MessageOf(c.status), c.message);
  }
}

TEST(BinaryStreamTest, UnopenableFilesFailOnFirstUse) {
  FileBinaryReader reader("/nonexistent/dir/file.mp4");
  uint8_t byte = 0;
  // Construction reports nothing when a file cannot be opened. The first read then fails with the
  // end-of-file code, while the first write fails with a write error carrying the system's reason.
  EXPECT_EQ(reader.ReadUInt8(&byte).code(), FORMAT_FILE_UNEXPECTED_EOF);
  FileBinaryWriter writer("/nonexistent/dir/file.mp4");
  FormatStatus status = writer.PutUInt8(1);
  EXPECT_EQ(status.code(), FORMAT_FILE_WRITE_ERROR);
  EXPECT_NE(MessageOf(status).find("No such file or directory"), std::string::npos);
  EXPECT_EQ(writer.Tell(), -1);
}

TEST(AtomTreeTest, SizesFollowEveryMutationUpTheTree) {
  AtomMOOV moov;
  EXPECT_EQ(moov.header_size(), 8u);
  EXPECT_EQ(moov.data_size(), 0u);
  auto trak = std::make_unique<AtomTRAK>();
  // Taken before the move, since the tree owns the box afterwards; the pointer stays valid because
  // the object itself is not relocated.
  AtomTRAK* trak_ptr = trak.get();
  moov.AddChild(std::move(trak));
  EXPECT_EQ(moov.data_size(), 8u);
  trak_ptr->AddChild(std::make_unique<AtomST3D>());  // 13 bytes
  EXPECT_EQ(trak_ptr->data_size(), 13u);
  // The track now totals 8 + 13 = 21 bytes, and the change has reached the movie box without a
  // call on it.
  EXPECT_EQ(moov.data_size(), 21u);
  trak_ptr->set_has_null_terminator(true);
  // The terminator is four zero bytes after the children, hence 21 + 4.
  EXPECT_EQ(moov.data_size(), 25u);

  std::unique_ptr<Atom> removed = trak_ptr->DeleteChild(0);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->parent(), nullptr);
  // The 8-byte track header and the 4-byte terminator remain.
  EXPECT_EQ(moov.data_size(), 12u);
}

TEST(AtomTreeTest, OutOfRangeIndexesChangeNothing) {
  AtomMOOV moov;
  moov.AddChild(std::make_unique<AtomTRAK>());
  // With one child, index 2 would leave a gap, so the box is not added and the sizes stay as they
  // were.
  moov.AddChildAt(std::make_unique<AtomTRAK>(), 2);
  moov.AddChildAt(std::make_unique<AtomTRAK>(), -1);
  EXPECT_EQ(moov.num_children(), 1);
  EXPECT_EQ(moov.data_size(), 8u);
  EXPECT_EQ(moov.DeleteChild(-1), nullptr);
  EXPECT_EQ(moov.DeleteChild(1), nullptr);
  // Index 0 is valid and inserts in front, moving the track to second place.
  moov.AddChildAt(std::make_unique<AtomST3D>(), 0);
  EXPECT_EQ(moov.child(0)->atom_type(), "st3d");
}

// A payload of any size, without the bytes.
class SizedAtom : public Atom {
 public:
  // Update() runs in this constructor's body, after payload_ is set. During the base constructor a
  // virtual call would not yet reach the override below.
  SizedAtom(uint64_t payload) : Atom(0, 0, "size"), payload_(payload) { Update(); }
  uint64_t GetDataSizeWithoutChildren() const override { return payload_; }

 private:
  uint64_t payload_;
};

TEST(AtomTreeTest, HeaderWidensWhenTheSizeNoLongerFits32Bits) {
  const uint64_t kFour = uint64_t{1} << 32;
  AtomMOOV moov;
  auto trak = std::make_unique<AtomTRAK>();
  AtomTRAK* trak_ptr = trak.get();
  moov.AddChild(std::move(trak));
  // The payload plus its own 8-byte header makes the track's data 2^32 - 9. With the track's
  // header the total is 2^32 - 1, the largest size that fits 32 bits.
  trak_ptr->AddChild(std::make_unique<SizedAtom>(kFour - 9 - 8));
  EXPECT_EQ(trak_ptr->data_size(), kFour - 9);
  EXPECT_EQ(trak_ptr->header_size(), 8u);
  EXPECT_EQ(moov.data_size(), kFour - 1);
  // An empty child pushes the track past the 32-bit limit: its header grows
  // and its parent grows by the child and the 8 more header bytes.
  trak_ptr->AddChild(std::make_unique<SizedAtom>(0));
  EXPECT_EQ(trak_ptr->header_size(), 16u);
  EXPECT_EQ(moov.data_size(), kFour - 1 + 8 + 8);
  // The movie box holds 2^32 + 15 bytes of data by now, so it needs the 64-bit header as well.
  EXPECT_EQ(moov.header_size(), 16u);
}

TEST(AtomTreeTest, FreshEmptyNodeCannotBeWritten) {
  // Built with a header size of 0 and no Update() call, unlike the default constructors of the
  // records, so the writer has no valid header size to use.
  Atom atom(0, 0, "abcd");
  MemoryBinaryWriter writer;
  FormatStatus status = WriteAtom(atom, &writer);
  EXPECT_EQ(status.code(), FORMAT_FILE_FORMAT_ERROR);
  EXPECT_EQ(MessageOf(status), "Incorrect header_size of atom (abcd) writing atom header");
}

TEST(AtomTreeTest, DeleteChildrenMatchesTheExactClassOnly) {
  AtomTRAK trak;
  trak.AddChild(std::make_unique<AtomST3D>());
  trak.AddChild(std::make_unique<AtomMOOV>());
  trak.AddChild(std::make_unique<AtomST3D>());
  trak.AddChild(std::make_unique<AtomTRAK>());
  // The movie box and the track between and after the two matches must survive in order, which
  // also shows that deleting one child does not skip another.
  DeleteChildren<AtomST3D>(&trak);
  ASSERT_EQ(trak.num_children(), 2);
  EXPECT_EQ(trak.child(0)->atom_type(), "moov");
  EXPECT_EQ(trak.child(1)->atom_type(), "trak");
  EXPECT_EQ(FindChild<AtomST3D>(trak), nullptr);
  EXPECT_NE(FindChild<AtomTRAK>(trak), nullptr);
}

TEST(AtomReaderTest, RoundTripsWellFormedBoxes) {
  // One byte more than 1 MiB.
  const std::string big_payload(1048577, 'x');
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"raw box", Box("abcd", "payload")},
      {"raw box with 64-bit size", U32(1) + "mdat" + U64(16 + 5) + "hello"},
      {"raw payload of 1 MiB + 1", Box("mdat", big_payload)},
      {"container with a null terminator", Box("moov", Box("trak", "") + U32(0))},
      {"nested containers", Box("moov", Box("trak", Box("edts", Box("xxxx", "1"))))},
      {"empty container", Box("moov", "")},
  };
  for (const Case& c : cases) {
    // The second case would fit a 32-bit size (21 bytes), yet its 64-bit header must come back as
    // stored.
    EXPECT_EQ(RoundTrip(c.bytes), c.bytes) << c.name;
  }
}

TEST(AtomReaderTest, SizeZeroRunsToTheEndOfTheStream) {
  const std::string bytes = U32(0) + "mdat" + "rest of file";
  MemoryBinaryReader reader(bytes);
  std::unique_ptr<Atom> atom = ReadAtom(&reader);
  ASSERT_NE(atom, nullptr);
  // The stored size of 0 is resolved to the real length: 8 header bytes plus 12 of payload.
  EXPECT_EQ(atom->total_size(), bytes.size());
  EXPECT_EQ(reader.Tell(), bytes.size());
}

TEST(AtomReaderTest, RefusesBrokenStructure) {
  // Four zero bytes after the children count as a terminator, but the leftovers of 1, 3, 5 and 7
  // bytes here are neither that nor a full 8-byte header.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"size below its header", U32(7) + "abcd"},
      {"64-bit size below its header", U32(1) + "abcd" + U64(15) + std::string(8, 'x')},
      {"size beyond the stream", Box("abcd", "xyz").substr(0, 10)},
      {"child beyond its parent", U32(16) + "moov" + U32(100) + "trak"},
      {"one byte left after the children", Box("moov", Box("trak", "") + "x")},
      {"three bytes left", Box("moov", Box("trak", "") + "xyz")},
      {"five bytes left", Box("moov", Box("trak", "") + "xyzvw")},
      {"seven bytes left", Box("moov", Box("trak", "") + "1234567")},
      {"truncated header", std::string("\0\0\0", 3)},
  };
  for (const Case& c : cases) {
    MemoryBinaryReader reader(c.bytes);
    EXPECT_EQ(ReadAtom(&reader), nullptr) << c.name;
  }
}

// A file of `size` bytes whose first ones are `written` and the rest a
// hole (read as zeros), counting the bytes read from it.
class SparseStream : public ByteStream {
 public:
  SparseStream(std::string written, uint64_t size) : written_(std::move(written)), size_(size) {}
  bool ReadAt(uint64_t offset, char* data, size_t n) override {
    // The first test keeps size_ - offset from wrapping, and subtracting instead of adding offset
    // + n avoids overflow there. Refused reads are not counted.
    if (offset > size_ || n > size_ - offset) return false;
    read_ += n;
    for (size_t i = 0; i < n; ++i) {
      data[i] = offset + i < written_.size() ? written_[offset + i] : '\0';
    }
    return true;
  }
  bool WriteAt(uint64_t, const char*, size_t) override { return false; }
  bool Size(uint64_t* size) override {
    *size = size_;
    return true;
  }
  bool Flush() override { return true; }
  uint64_t bytes_read() const { return read_; }

 private:
  std::string written_;
  uint64_t size_;
  uint64_t read_ = 0;
};

// A movie box is checked header by header before anything loads it: one
// that claims what the file never had written is refused at the first
// child made of zeros, naming the box, its claim and the file's size, after
// a few bytes read; a whole one passes.
TEST(AtomReaderTest, BoxStructureIsCheckedFromHeadersBeforeLoading) {
  // 2 GiB exists only as a number here, since SparseStream stores just the written prefix and
  // makes up the zeros.
  const uint64_t kFile = uint64_t{1} << 31;
  const std::string ftyp = testing::Ftyp();  // 24 bytes
  // The claim reaches exactly to the end of the file, so the movie box's own size is plausible and
  // only its contents can give it away.
  const uint64_t claim = kFile - ftyp.size();
  const std::string huge = U32(static_cast<uint32_t>(claim)) + "moov";
  // Takes 108 bytes with its header. After 24 bytes of ftyp and an 8-byte moov header, the next
  // child is therefore expected at offset 140, or at 148 when a track header comes first.
  const std::string mvhd = Box("mvhd", std::string(100, '\1'));
  const std::string trak = testing::VideoTrak({1000});
  struct Case {
    const char* name;
    std::string written;  // the rest up to `size` is a hole
    // A value of 0 stands for the length of `written`, meaning no hole.
    uint64_t size;
    const char* error;  // null: passes
  } cases[] = {
      {"a movie box of zeros", ftyp + huge, kFile, "what it holds at offset 32 is no box: 8 bytes of zeros"},
      {"zeros after a movie header", ftyp + huge + mvhd, kFile, "at offset 140 is no box: 8 bytes of zeros"},
      {"zeros inside a track", ftyp + huge + U32(static_cast<uint32_t>(claim - 8)) + "trak" + mvhd,
       kFile, "at offset 148 is no box: 8 bytes of zeros"},
      {"a 64-bit movie box of zeros", ftyp + U32(1) + "moov" + U64(claim), kFile,
       "The moov box at offset 24 claims 2147483624 bytes of the file's 2147483648, but what it holds at "
       "offset 40 is no box"},
      {"a child longer than its parent", ftyp + Box("moov", U32(9000) + "trak" + std::string(8, 'x')),
       0, "no box: a box (trak) of 9000 bytes, more than the 16 left in its parent (moov)"},
      {"a child shorter than its header", ftyp + Box("moov", mvhd + U32(3) + "udta"), 0,
       "no box: a box (udta) of 3 bytes, less than its header"},
      {"a track of size 0 holding zeros", ftyp + Box("moov", mvhd + U32(0) + "trak" + std::string(8, '\0')),
       0, "at offset 148 is no box: 8 bytes of zeros"},
      {"a named box of size 0 runs to its parent's end", ftyp + Box("moov", U32(0) + "free" + std::string(8, 'x')),
       0, nullptr},
      {"a 64-bit size cut short by its parent", ftyp + Box("moov", mvhd + U32(1) + "trak" + "xy") + Box("mdat", "samples"),
       0,
       "no box: a 64-bit size cut short by its parent's end"},
      {"a 64-bit header cut short by the file's end", ftyp + U32(4000) + "moov" + mvhd + U32(1) + "trak",
       0, nullptr},
      {"a whole movie box", ftyp + Box("moov", mvhd + trak + Box("udta", "") + U32(0)), 0, nullptr},
      {"a movie box cut short after its track", ftyp + U32(4000) + "moov" + mvhd + trak, 0, nullptr},
      {"the last box is no list of boxes", ftyp + U32(static_cast<uint32_t>(claim)) + "mdat", kFile,
       nullptr},
  };
  for (const Case& c : cases) {
    SparseStream stream(c.written, c.size == 0 ? c.written.size() : c.size);
    uint64_t size = 0;
    stream.Size(&size);
    // The check starts just past ftyp, at the box under test.
    const FormatStatus status = CheckBoxStructure(&stream, ftyp.size(), size);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << MessageOf(status);
      continue;
    }
    EXPECT_EQ(status.code(), FORMAT_FILE_FORMAT_ERROR) << c.name;
    EXPECT_NE(MessageOf(status).find(c.error), std::string::npos) << c.name << ": " << MessageOf(status);
    // Bounds the cost of a refusal: even where 2 GiB is claimed, fewer than 1024 bytes may be
    // read.
    EXPECT_LT(stream.bytes_read(), 1024u) << c.name;
  }
}

TEST(AtomReaderTest, CapsNesting) {
  std::string nested = Box("free", "");
  // Wraps the innermost box in one movie box more than kMaxAtomDepth, and the whole read must then
  // fail rather than return a trimmed tree.
  for (int i = 0; i < kMaxAtomDepth + 1; ++i) nested = Box("moov", nested);
  MemoryBinaryReader deep(nested);
  EXPECT_EQ(ReadAtom(&deep), nullptr);

  std::string shallow = Box("free", "");
  for (int i = 0; i < 20; ++i) shallow = Box("moov", shallow);
  EXPECT_EQ(RoundTrip(shallow), shallow);
}

TEST(AtomReaderTest, NarrowedContainerHeaderStillCountsItsStoredBytes) {
  // A track stored with a 64-bit size that fits 32 bits: its header narrows
  // once a child is added, but the movie box must still find its end.
  const std::string trak = U32(1) + "trak" + U64(16 + 8) + Box("free", "");
  // The track occupies 24 stored bytes but only 16 with a narrow header. Advancing by 16 would
  // land on the free box inside it instead of on udta.
  const std::string bytes = Box("moov", trak + Box("udta", "x"));
  MemoryBinaryReader reader(bytes);
  std::unique_ptr<Atom> moov = ReadAtom(&reader);
  ASSERT_NE(moov, nullptr);
  EXPECT_EQ(moov->num_children(), 2);
  EXPECT_EQ(reader.Tell(), bytes.size());
}

TEST(AtomReaderTest, TopLevelReadStopsAtTheFirstBoxItCannotRead) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> types;
    // Offset just past the last box that was read whole; whatever follows it is left unread.
    uint64_t end;
  };
  const std::string ftyp = Box("ftyp", "isom");
  const Case cases[] = {
      {"zero padding", ftyp + std::string(5, '\0'), {"ftyp"}, 12},
      {"a box smaller than its header, then a whole one",
       ftyp + U32(7) + "abcd" + Box("moov", ""), {"ftyp"}, 12},
      {"a box cut short", ftyp + Box("mdat", "abcdef").substr(0, 10), {"ftyp"}, 12},
      {"fewer than 8 bytes", ftyp + "mdat", {"ftyp"}, 12},
      {"no box at all", "Just text.", {}, 0},
      {"a 64-bit size that fits 32 bits",
       ftyp + U32(1) + "mdat" + U64(20) + "abcd" + Box("moov", ""), {"ftyp", "mdat", "moov"}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBinaryReader reader(c.bytes);
    TopLevelAtoms top;
    ReadTopLevelAtoms(&reader, &top);
    std::vector<std::string> types;
    for (const auto& atom : top.atoms) types.push_back(atom->atom_type());
    EXPECT_EQ(types, c.types);
    // In the last case 12 + 20 + 8 = 40. In the broken ones the scan stays at 12, even where a
    // whole movie box follows the bad one.
    EXPECT_EQ(top.end, c.end);
    EXPECT_EQ(top.stream_size, c.bytes.size());
    EXPECT_EQ(top.whole(), c.end == c.bytes.size());
  }
  MemoryBinaryReader listed_reader(ftyp + U32(1) + "mdat" + U64(20) + "abcd" + Box("moov", ""));
  TopLevelAtoms listed;
  ReadTopLevelAtoms(&listed_reader, &listed);
  ASSERT_EQ(listed.atoms.size(), 3u);
  // The third box starts after 12 bytes of ftyp and the 20 stored bytes of mdat, whose size counts
  // its 16-byte header.
  EXPECT_EQ(listed.positions[2], 32u);
  EXPECT_EQ(listed.stored_sizes[1], 20u);
}

TEST(AtomRegistryTest, UnknownTypesAreRawAndKnownTypesAreRecords) {
  EXPECT_TRUE(AtomRegistry::IsRegistered("moov"));
  EXPECT_TRUE(AtomRegistry::IsRegistered("co64"));
  EXPECT_TRUE(AtomRegistry::IsRegistered("hvc1"));
  EXPECT_FALSE(AtomRegistry::IsRegistered("encv"));
  std::unique_ptr<Atom> moov = AtomRegistry::CreateAtom(8, 0, "moov");
  EXPECT_NE(dynamic_cast<AtomMOOV*>(moov.get()), nullptr);
  std::unique_ptr<Atom> raw = AtomRegistry::CreateAtom(8, 10, "zzzz");
  // A raw node counts its whole payload as its own data, having no children parsed out of it.
  EXPECT_EQ(raw->GetDataSizeWithoutChildren(), 10u);
}

}  // namespace
}  // namespace dioptra
