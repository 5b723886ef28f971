// Box records of the movie structure and of the spherical-video metadata.
#include <memory>
#include <string>

#include "atoms/atom_elst.h"
#include "atoms/atom_equi.h"
#include "atoms/atom_hdlr.h"
#include "atoms/atom_moov.h"
#include "atoms/atom_mshp.h"
#include "atoms/atom_prhd.h"
#include "atoms/atom_proj.h"
#include "atoms/atom_reader.h"
#include "atoms/atom_st3d.h"
#include "atoms/atom_stco.h"
#include "atoms/atom_stsd.h"
#include "atoms/atom_sv3d.h"
#include "atoms/atom_svhd.h"
#include "atoms/atom_test_util.h"
#include "atoms/atom_tkhd.h"
#include "atoms/atom_trak.h"
#include "atoms/atom_uuid.h"
#include "atoms/visual_sample_entry.h"
#include "gtest/gtest.h"

namespace dioptra {
namespace {

using testing::Box;
using testing::FullBox;
using testing::Hdlr;
using testing::Stco;
using testing::Trak;
using testing::U16;
using testing::U32;
using testing::U64;
using testing::U8;
using testing::VideoTrak;
using testing::VisualEntryFields;

// Reads the first box in bytes, or gives null if it is refused. Bytes after that box go unnoticed
// here.
std::unique_ptr<Atom> Read(const std::string& bytes) {
  MemoryBinaryReader reader(bytes);
  return ReadAtom(&reader);
}

// A failure comes back as text in place of the bytes, so a comparison with the expected box fails
// and shows the message.
std::string Write(const Atom& atom) {
  MemoryBinaryWriter writer;
  FormatStatus status = WriteAtom(atom, &writer);
  if (!status.ok()) return "<failed: " + status.message_text() + ">";
  return writer.GetContents();
}

// Null if the atom is missing or is another record type, so a check on the result also tells which
// class the registry chose. The unique_ptr keeps ownership.
template <typename T>
T* As(const std::unique_ptr<Atom>& atom) {
  return dynamic_cast<T*>(atom.get());
}

// A track header with track ID 7, flags 3 and a height of 160. Version 1 stores the two times and
// the duration in 64 bits instead of 32, which makes the data 96 bytes instead of 84. width_fixed
// is 16.16 fixed point, so 320 << 16 means 320 pixels.
std::string Tkhd(uint8_t version, uint32_t width_fixed) {
  std::string times = version == 1 ? U64(1) + U64(2) : U32(1) + U32(2);
  std::string duration = version == 1 ? U64(5000000000ull) : U32(3000);
  std::string matrix;
  // The identity matrix: 65536 is 1.0 in 16.16 fixed point, and the last word, 1073741824, is 1.0
  // in 2.30.
  for (uint32_t w : {65536u, 0u, 0u, 0u, 65536u, 0u, 0u, 0u, 1073741824u}) matrix += U32(w);
  return FullBox("tkhd", version, 3,
                 times + U32(7) + U32(0) + duration + U32(0) + U32(0) + U16(0) + U16(0) +
                     U16(0x100) + U16(0) + matrix + U32(width_fixed) + U32(160 << 16));
}

// Reading a box and writing it again must give the same bytes, odd counts included, so that
// copying a file does not alter boxes nobody touched.
TEST(AtomRecordsTest, UnchangedRecordsWriteBackByteForByte) {
  // Two version 0 entries of 12 bytes each. The media time 0xffffffff of the first is -1, which
  // marks an empty edit.
  std::string elst_entries = U32(2) + U32(1000) + U32(0xffffffffu) + U16(1) + U16(0) +
                             U32(2000) + U32(0) + U16(1) + U16(0);
  // Several values would change if a record lost bits: 4000000000 is above the signed 32-bit
  // range, while 2^40 in co64 and 2^33 in elst v1 need 64 bits. The prhd words 1, 2 and 3 differ,
  // so a read order that disagrees with the write order would show.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"tkhd v0", Tkhd(0, 320 << 16)},
      {"tkhd v1", Tkhd(1, 320 << 16)},
      {"hdlr with a 13-byte name", Hdlr("vide")},
      {"stco", Stco({100, 200, 4000000000u})},
      {"co64", FullBox("co64", 0, 0, U32(2) + U64(1) + U64(uint64_t{1} << 40))},
      {"elst v0 with an empty edit", FullBox("elst", 0, 0, elst_entries)},
      {"elst v1", FullBox("elst", 1, 0, U32(1) + U64(uint64_t{1} << 33) + U64(5) + U16(1) +
                                             U16(0))},
      {"uuid", Box("uuid", std::string(16, 'u') + "payload")},
      {"video track", VideoTrak({48, 1048})},
      // ffmpeg's description of a data track whose codec it does not know:
      // one entry counted, none written. A count of 0 would not open.
      {"stsd counting an entry it lacks", FullBox("stsd", 0, 0, U32(1))},
      {"stsd counting fewer entries than it holds",
       FullBox("stsd", 0, 0, U32(1) + Box("fdsc", std::string(8, 'f')) + Box("djmd", "d"))},
      {"track of such a description",
       Trak("meta", "", Stco({4096}))},
      {"st3d", FullBox("st3d", 0, 0, U8(2))},
      {"prhd", FullBox("prhd", 0, 0, U32(1) + U32(2) + U32(3))},
      {"equi", FullBox("equi", 0, 0, U32(0) + U32(1) + U32(1u << 30) + U32(0xffffffffu))},
      {"mshp", FullBox("mshp", 0, 0, U32(0x12345678) + "raw " + "meshes")},
      {"sv3d tree", Box("sv3d", FullBox("svhd", 0, 0, std::string("tool") + '\0') +
                                    Box("proj", FullBox("prhd", 0, 0, std::string(12, '\0')) +
                                                    FullBox("equi", 0, 0, std::string(16, 'e'))))},
  };
  // ASSERT_NE leaves the whole test at the first box that cannot be read, since there is nothing
  // to write back. A byte mismatch is recorded and the loop goes on.
  for (const Case& c : cases) {
    std::unique_ptr<Atom> atom = Read(c.bytes);
    ASSERT_NE(atom, nullptr) << c.name;
    EXPECT_EQ(Write(*atom), c.bytes) << c.name;
  }
}

// A description built in code takes its count from its children, unlike one that was read, which
// keeps the count it came with. The size is 8 for the header, 8 for version, flags and count, and
// 86 for each entry (8 + 78), 188 in all.
TEST(AtomRecordsTest, BuiltSampleDescriptionCountsItsEntries) {
  AtomSTSD stsd;
  stsd.AddChild(std::make_unique<VisualSampleEntry>("avc1"));
  stsd.AddChild(std::make_unique<VisualSampleEntry>("hvc1"));
  EXPECT_EQ(Write(stsd).substr(0, 16), U32(8 + 8 + 2 * 86) + "stsd" + U32(0) + U32(2));
}

// The record holds whole pixels, so the half pixel of 1920.5 is dropped on reading and the box is
// written back with exactly 1920.
TEST(AtomRecordsTest, TrackHeaderKeepsWholePixels) {
  std::unique_ptr<Atom> atom = Read(Tkhd(0, (1920 << 16) | 0x8000));  // 1920.5
  AtomTKHD* tkhd = As<AtomTKHD>(atom);
  ASSERT_NE(tkhd, nullptr);
  EXPECT_EQ(tkhd->width, 1920u);
  EXPECT_EQ(tkhd->height, 160u);
  EXPECT_EQ(tkhd->track_id, 7u);
  EXPECT_EQ(Write(*tkhd), Tkhd(0, 1920 << 16));

  // 5000000000 is above 2^32, so it survives only if version 1 reads the duration as 64 bits.
  std::unique_ptr<Atom> wide = Read(Tkhd(1, 0));
  ASSERT_NE(As<AtomTKHD>(wide), nullptr);
  EXPECT_EQ(As<AtomTKHD>(wide)->duration, 5000000000ull);
  EXPECT_EQ(wide->data_size(), 96u);
}

// Subtypes are matched with case, so VIDE maps to 0, the value a track without a handler also
// reports.
TEST(AtomRecordsTest, HandlerMapsSubtypesAndRefusesShortPayloads) {
  struct Case {
    const char* subtype;
    uint32_t type;
  } cases[] = {{"vide", 1}, {"soun", 2}, {"meta", 19}, {"tmcd", 16}, {"qzr ", 12}, {"VIDE", 0}};
  for (const Case& c : cases) {
    std::unique_ptr<Atom> atom = Read(Hdlr(c.subtype));
    ASSERT_NE(As<AtomHDLR>(atom), nullptr);
    EXPECT_EQ(As<AtomHDLR>(atom)->GetTrackMediaType(), c.type) << c.subtype;
  }
  // 19 bytes after version and flags make 23 data bytes, too few for a handler. The uuid box below
  // has 15, one short of its user type.
  EXPECT_EQ(Read(FullBox("hdlr", 0, 0, std::string(19, 'x'))), nullptr);
  EXPECT_EQ(Read(Box("uuid", std::string(15, 'x'))), nullptr);

  AtomHDLR fresh;
  EXPECT_EQ(fresh.data_size(), 25u);
  // A cap longer than the text changes nothing, and a negative one means no cap.
  EXPECT_EQ(CapSize("abcdef", 4), "abcd");
  EXPECT_EQ(CapSize("ab", 4), "ab");
  EXPECT_EQ(CapSize("abcdef", -1), "abcdef");
}

// Covers both sides of the 32-bit limit. kNear is 4294966296: adding 999 gives 4294967295, the
// largest offset stco can hold, while adding 2000 gives 2^32 + 1000 and turns the whole table into
// co64.
TEST(AtomRecordsTest, ChunkOffsetsSwitchTo64BitWhenShiftedPast4GiB) {
  const uint32_t kNear = 4294967296u - 1000u;
  struct Case {
    const char* name;
    std::string bytes;
    int64_t delta;
    const char* type;
    std::string offsets;
  } cases[] = {
      {"shift past 2^32", Stco({16, kNear}), 2000, "co64", U64(2016) + U64(4294967296ull + 1000)},
      {"shift that still fits", Stco({16, kNear}), 999, "stco", U32(1015) + U32(kNear + 999)},
      {"negative shift", Stco({1016, kNear}), -1000, "stco", U32(16) + U32(kNear - 1000)},
      {"co64 stays co64", FullBox("co64", 0, 0, U32(1) + U64(100)), 10, "co64", U64(110)},
  };
  for (const Case& c : cases) {
    // The table gets a parent so that the test can see its change of size reach the box around it.
    AtomTRAK parent;
    std::unique_ptr<Atom> atom = Read(c.bytes);
    ASSERT_NE(As<AtomSTCO>(atom), nullptr) << c.name;
    AtomSTCO* stco = As<AtomSTCO>(atom);
    // The move hands over ownership but leaves the atom where it is, so stco stays valid for as
    // long as parent lives.
    parent.AddChild(std::move(atom));
    const uint64_t before = parent.data_size();
    stco->AdjustChunkOffsets(c.delta);
    EXPECT_EQ(stco->atom_type(), c.type) << c.name;
    EXPECT_EQ(Write(*stco), FullBox(c.type, 0, 0, U32(stco->chunk_offsets().size()) + c.offsets))
        << c.name;
    // With two offsets the switch to co64 takes the box from 24 to 32 bytes, so the parent must
    // grow by 8. In the other cases both sides are 0.
    EXPECT_EQ(parent.data_size() - before, stco->total_size() - c.bytes.size()) << c.name;
  }
  // A count of 3 with just two offsets behind it must be refused.
  EXPECT_EQ(Read(FullBox("stco", 0, 0, U32(3) + U32(1) + U32(2))), nullptr);
}

// A version 0 media time of 0xffffffff has to be sign-extended to -1, not kept as 4294967295.
TEST(AtomRecordsTest, EditListWidensAndChecksItsCount) {
  std::unique_ptr<Atom> atom =
      Read(FullBox("elst", 0, 0, U32(1) + U32(100) + U32(0xffffffffu) + U16(1) + U16(0)));
  AtomELST* elst = As<AtomELST>(atom);
  ASSERT_NE(elst, nullptr);
  EXPECT_EQ(elst->entries()[0].media_time, -1);
  AtomELST::Entry entry;
  // 2^32 is the first duration that 32 bits cannot hold, so adding this entry moves the list to
  // version 1. The older entry widens with it: 8 bytes plus two entries of 20 give 48.
  entry.segment_duration = 4294967296ull;
  elst->AddEntry(entry);
  EXPECT_EQ(elst->version(), 1);
  EXPECT_EQ(elst->data_size(), 8u + 20u * 2);

  // Count 3 in a box of 43 data bytes.
  EXPECT_EQ(Read(FullBox("elst", 0, 0, U32(3) + std::string(31, '\0'))), nullptr);
}

// Calls WriteAtom itself, not the Write helper, to check the status code as well as the message.
TEST(AtomRecordsTest, UserTypeMustBe16BytesToWrite) {
  AtomUUID uuid;
  uuid.user_type = std::string(15, 'u');
  // Setting the field directly leaves the stored sizes as they were, so they are refreshed before
  // writing.
  uuid.Update();
  MemoryBinaryWriter writer;
  FormatStatus status = WriteAtom(uuid, &writer);
  EXPECT_EQ(status.code(), FORMAT_FILE_FORMAT_ERROR);
  EXPECT_EQ(status.message_text(), "UUID must be 16 bytes in UUID atom, but was: 15");
}

// The defaults of boxes built in code are pinned down byte for byte, since files made from them
// depend on these values.
TEST(AtomRecordsTest, FreshSphericalBoxesHaveTheirPublishedSizes) {
  VisualSampleEntry entry("avc1");
  EXPECT_EQ(entry.data_size(), 78u);
  EXPECT_EQ(Write(entry), Box("avc1", std::string(6, '\0') + U16(1) + std::string(16, '\0') +
                                          U32(0) + U32(72 << 16) + U32(72 << 16) + U32(0) +
                                          U16(1) + U8(31) + std::string(31, '\0') + U16(24) +
                                          U16(0xffff)));
  AtomST3D st3d;
  st3d.stereo_mode = kTopBottom;
  EXPECT_EQ(Write(st3d), FullBox("st3d", 0, 0, U8(1)));
  vr_pelton::AtomSVHD svhd;
  EXPECT_EQ(Write(svhd), FullBox("svhd", 0, 0, U8(0)));
  vr_pelton::AtomPRHD prhd;
  EXPECT_EQ(prhd.total_size(), 24u);
  vr_pelton::AtomEQUI equi;
  EXPECT_EQ(equi.total_size(), 28u);

  // The sizes add up from the inside: prhd 24 and equi 28 make proj 8 + 24 + 28 = 60, and with
  // svhd at 13 the sv3d box is 8 + 13 + 60 = 81. No Update() is called here, so AddChild has to
  // keep the parent's size current.
  AtomSV3D sv3d;
  sv3d.AddChild(std::make_unique<vr_pelton::AtomSVHD>());
  auto proj = std::make_unique<vr_pelton::AtomPROJ>();
  proj->AddChild(std::make_unique<vr_pelton::AtomPRHD>());
  proj->AddChild(std::make_unique<vr_pelton::AtomEQUI>());
  sv3d.AddChild(std::move(proj));
  EXPECT_EQ(sv3d.total_size(), 81u);
}

// A bound is scaled by 2^32, so 0.25 becomes 1073741824. 1.0 would need 2^32 itself and is held at
// the largest word, and values outside 0 to 1 become 0.
TEST(AtomRecordsTest, EquirectangularBoundsUseUnsigned032FixedPoint) {
  struct Case {
    double bound;
    uint32_t word;
  } cases[] = {{0.0, 0},          {0.25, 1073741824u}, {0.5, 2147483648u},
               {1.0, 4294967295u}, {1.5, 0},           {-0.25, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(vr_pelton::AtomEQUI::EncodeBound(c.bound), c.word) << c.bound;
  }
  // The bottom bound is the second word after version and flags. 2147483648 / 2^32 is exactly 0.5,
  // so comparing for equality is sound.
  std::unique_ptr<Atom> atom =
      Read(FullBox("equi", 0, 0, U32(0) + U32(2147483648u) + U32(0) + U32(0)));
  ASSERT_NE(As<vr_pelton::AtomEQUI>(atom), nullptr);
  EXPECT_EQ(As<vr_pelton::AtomEQUI>(atom)->bounds_bottom, 0.5);
}

TEST(AtomRecordsTest, SphericalHeaderAndMeshPayloadSizesAreChecked) {
  std::unique_ptr<Atom> empty = Read(FullBox("svhd", 0, 0, U8(0)));
  ASSERT_NE(As<vr_pelton::AtomSVHD>(empty), nullptr);
  EXPECT_EQ(As<vr_pelton::AtomSVHD>(empty)->metadata_source(), "");
  // A source without its terminator byte reads the last byte as one and
  // writes a 0 in its place.
  std::unique_ptr<Atom> unterminated = Read(FullBox("svhd", 0, 0, "toolX"));
  ASSERT_NE(unterminated, nullptr);
  EXPECT_EQ(Write(*unterminated), FullBox("svhd", 0, 0, std::string("tool") + '\0'));
  // These 4 bytes are used up by version and flags, which leaves no byte for the source's
  // terminator.
  EXPECT_EQ(Read(Box("svhd", "1234")), nullptr);
  // A mesh box needs at least one payload byte, as the next case shows by being accepted with just
  // one.
  EXPECT_EQ(Read(FullBox("mshp", 0, 0, "")), nullptr);
  std::unique_ptr<Atom> one = Read(FullBox("mshp", 0, 0, "x"));
  ASSERT_NE(As<vr_pelton::AtomMSHP>(one), nullptr);
  EXPECT_EQ(As<vr_pelton::AtomMSHP>(one)->payload(), "x");
}

// The video track sits between an audio track and a second track with a video handler, so the
// lookup has to skip the first and stop before the last.
TEST(AtomRecordsTest, TrackLookupsFindTheFirstVideoTrack) {
  const std::string audio =
      Trak("soun", Box("mp4a", std::string(28, '\0')), Stco({1}));
  const std::string encrypted =
      Trak("vide", Box("encv", VisualEntryFields(1, 1)), Stco({1}));
  std::unique_ptr<Atom> moov_atom = Read(Box("moov", audio + VideoTrak({2}) + encrypted));
  AtomMOOV* moov = As<AtomMOOV>(moov_atom);
  ASSERT_NE(moov, nullptr);
  ASSERT_EQ(moov->tracks().size(), 3u);
  AtomTRAK* video = moov->GetFirstVideoTrack();
  EXPECT_EQ(video, moov->tracks()[1]);
  ASSERT_NE(video->visual_sample_entry(), nullptr);
  EXPECT_EQ(video->visual_sample_entry()->width, 320);
  EXPECT_NE(video->atom_stbl(), nullptr);
  // An unregistered sample entry is not a visual sample entry.
  EXPECT_EQ(moov->tracks()[2]->visual_sample_entry(), nullptr);
  // The track type comes from the handler, so it is still video here although the sample entry is
  // not recognised.
  EXPECT_EQ(moov->tracks()[2]->track_type(), 1u);

  std::unique_ptr<Atom> audio_only = Read(Box("moov", audio));
  EXPECT_EQ(As<AtomMOOV>(audio_only)->GetFirstVideoTrack(), nullptr);

  // A track with no children must answer each lookup with 0 or null instead of following a missing
  // box.
  AtomTRAK bare;
  EXPECT_EQ(bare.track_type(), 0u);
  EXPECT_EQ(bare.visual_sample_entry(), nullptr);
  EXPECT_EQ(bare.atom_stbl(), nullptr);
}

}  // namespace
}  // namespace dioptra
