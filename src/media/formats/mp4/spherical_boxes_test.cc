/*
 * Builds boxes byte by byte and checks what the spherical records accept, keep and refuse. Small
 * helpers assemble each box, and the tests feed the bytes either through a concatenated-box
 * reader, as for a bare `sv3d` body, or through ParseBox for a single complete box. The version-1
 * test reads its record as a child of a local `trak` type, and the logging test goes through a
 * parent reader that carries a recording log.
 */
#include "media/formats/mp4/spherical_boxes.h"

#include <memory>

#include <gtest/gtest.h>

#include "media/formats/mp4/box_test_util.h"

namespace media {
namespace mp4 {
namespace {

using test::Box;
using test::ParseBox;
using test::Bytes;
using test::Concat;
using test::FullBox;
using test::RecordingMediaLog;
using test::Writer;

Bytes Svhd(const std::string& source) {
  return FullBox("svhd", 0, 0, Writer().CString(source).bytes());
}
// Signed angles pass through the unsigned writer as two's complement: -45 * 65536 is written as
// 0xFFD30000.
Bytes Prhd(int32_t yaw, int32_t pitch, int32_t roll) {
  return FullBox("prhd", 0, 0, Writer().U32(yaw).U32(pitch).U32(roll).bytes());
}
Bytes Equi(uint32_t top, uint32_t bottom, uint32_t left, uint32_t right) {
  return FullBox("equi", 0, 0, Writer().U32(top).U32(bottom).U32(left).U32(right).bytes());
}
Bytes Mesh(const char* type, uint8_t version, uint32_t flags, const Bytes& payload) {
  return FullBox(type, version, flags, payload);
}

// Parses `record` from the children of a concatenated-box buffer, the way the
// kept `sv3d` body is read.
template <typename Record>
bool ParseFromConcatenated(const Bytes& boxes, Record* record) {
  // The reader covers sibling boxes with no parent header around them, so the record's Parse is
  // called directly on it.
  std::unique_ptr<BoxReader> reader(
      BoxReader::ReadConcatentatedBoxes(boxes.data(), static_cast<int>(boxes.size())));
  return record->Parse(reader.get());
}

TEST(SphericalVideoTest, ParsesEquirectangularV2Metadata) {
  // Left and right are each about a quarter of the frame, so together they crop about half and
  // pass the below-1 check.
  const Bytes sv3d_body =
      Concat({Svhd("Spherical Metadata Tooling"),
              Box("proj", Concat({Prhd(90 * 65536, -45 * 65536, 180 * 65536),
                                  Equi(0, 0, 0x40000000, 0x40000000)}))});
  SphericalVideo sv3d;
  ASSERT_TRUE(ParseFromConcatenated(sv3d_body, &sv3d));
  EXPECT_EQ(sv3d.header.metadata_source, "Spherical Metadata Tooling");
  EXPECT_EQ(sv3d.projection.projection_type, FOURCC_EQUI);
  EXPECT_EQ(sv3d.projection.header.yaw.ToDegreesD(), 90.0);
  EXPECT_EQ(sv3d.projection.header.pitch.ToDegreesD(), -45.0);
  EXPECT_EQ(sv3d.projection.header.roll.ToDegreesD(), 180.0);
  EXPECT_DOUBLE_EQ(sv3d.projection.equirectangular.projection_bounds_left, 0x40000000 / 4294967295.0);
  EXPECT_EQ(sv3d.projection.equirectangular.projection_bounds_top, 0.0);
  // Only the chosen projection is filled; the other members keep their defaults.
  EXPECT_TRUE(sv3d.projection.mesh.payload.empty());
}

TEST(SphericalVideoTest, ChildrenMayComeInAnyOrderAmongOthers) {
  // `proj` comes before `svhd`, the mesh before `prhd`, and both levels hold a box the records do
  // not read. Children are found by type, so neither order nor extra boxes matter.
  const Bytes sv3d_body = Concat({Box("free", Bytes{}),
                                  Box("proj", Concat({Mesh("mshp", 0, 0, {1, 2, 3}), Prhd(0, 0, 0),
                                                      Box("abcd", Bytes{9})})),
                                  Svhd("")});
  SphericalVideo sv3d;
  ASSERT_TRUE(ParseFromConcatenated(sv3d_body, &sv3d));
  EXPECT_EQ(sv3d.header.metadata_source, "");
  EXPECT_EQ(sv3d.projection.projection_type, FOURCC_MSHP);
  EXPECT_EQ(sv3d.projection.mesh.payload, Bytes({1, 2, 3}));
}

TEST(SphericalVideoTest, ProjectionIsOptional) {
  SphericalVideo only_header;
  ASSERT_TRUE(ParseFromConcatenated(Svhd("x"), &only_header));
  EXPECT_EQ(only_header.projection.projection_type, FOURCC_NULL);

  // An empty buffer scans as no children, and both children of `sv3d` are optional.
  SphericalVideo empty;
  EXPECT_TRUE(ParseFromConcatenated(Bytes{}, &empty));
}

TEST(SphericalVideoTest, BadChildOrBadTilingFailsTheWhole) {
  // Each body breaks one rule. In BadEqui, 0x80000000 is just over half, so top + bottom exceeds
  // 1. In TrailingBytes, three bytes are too few for a box header. In ChildPastTheEnd, the child
  // claims 200 bytes but only 13 are there.
  struct Case {
    const char* name;
    Bytes body;
  } cases[] = {
      {"SvhdWithoutZero", FullBox("svhd", 0, 0, Bytes{'a', 'b'})},
      {"SvhdWithNothingAfterFlags", FullBox("svhd", 0, 0, Bytes{})},
      {"ProjWithoutPrhd", Concat({Svhd(""), Box("proj", Equi(0, 0, 0, 0))})},
      {"BadEqui", Concat({Svhd(""), Box("proj", Concat({Prhd(0, 0, 0), Equi(0x80000000, 0x80000000, 0, 0)}))})},
      {"TrailingBytes", Concat({Svhd(""), Bytes{0, 0, 0}})},
      {"ChildPastTheEnd", Writer().U32(200).Type("svhd").U32(0).U8(0).bytes()},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps fields from one failed parse out of the next.
    SphericalVideo sv3d;
    EXPECT_FALSE(ParseFromConcatenated(c.body, &sv3d)) << c.name;
  }
}

TEST(ProjectionTest, PicksEquiThenMshpThenYtmp) {
  // The first two cases store the losing mesh ahead of the winner, so a parser that took the first
  // projection in the box would fail them.
  struct Case {
    const char* name;
    Bytes children;
    FourCC want;
  } cases[] = {
      {"EquiBeatsMshp", Concat({Prhd(0, 0, 0), Mesh("mshp", 0, 0, {7}), Equi(0, 0, 0, 0)}),
       FOURCC_EQUI},
      {"MshpBeatsYtmp", Concat({Prhd(0, 0, 0), Mesh("ytmp", 0, 0, {8}), Mesh("mshp", 0, 0, {7})}),
       FOURCC_MSHP},
      {"YtmpAlone", Concat({Prhd(0, 0, 0), Mesh("ytmp", 1, 2, {8, 9})}), FOURCC_YTMP},
  };
  for (const Case& c : cases) {
    Projection proj;
    ASSERT_TRUE(ParseBox(Box("proj", c.children), &proj)) << c.name;
    EXPECT_EQ(proj.projection_type, c.want) << c.name;
  }

  // The third case has version 1 and flags 2, which shows that the full-box word is copied into
  // the record and not just skipped.
  Projection ytmp;
  ASSERT_TRUE(ParseBox(Box("proj", cases[2].children), &ytmp));
  EXPECT_EQ(ytmp.alternate_mesh.payload, Bytes({8, 9}));
  EXPECT_EQ(ytmp.alternate_mesh.version, 1);
  EXPECT_EQ(ytmp.alternate_mesh.flags, 2u);
  EXPECT_TRUE(ytmp.mesh.payload.empty());
}

TEST(ProjectionTest, NoSupportedProjectionLogsAnError) {
  // The pose header is present, so parsing gets past it and fails at the choice of projection.
  const Bytes box = Box("proj", Prhd(0, 0, 0));
  auto log = std::make_shared<RecordingMediaLog>();
  // Read through a parent that shares the recording log.
  BoxReader logged_parent(box.data(), static_cast<int>(box.size()), log, true);
  Projection proj;
  ASSERT_TRUE(logged_parent.ScanChildren());
  EXPECT_FALSE(logged_parent.ReadChild(&proj));
  // Exactly one entry: the parent's failed ReadChild adds no message of its own.
  ASSERT_EQ(log->entries.size(), 1u);
  EXPECT_EQ(log->entries[0].first, ErrorLogger::ERROR);
  EXPECT_EQ(log->entries[0].second, "Failed to find supported projection in proj box.");
  EXPECT_EQ(proj.projection_type, FOURCC_NULL);
}

TEST(EquirectangularTest, BoundsMustLeaveSomeFrame) {
  // 0x7FFFFFFF is just under half, so two of them still leave a sliver of frame, while two of
  // 0x80000000 pass 1. A single bound of 4294967295 is exactly 1.0 and fails too, because the sum
  // must be strictly below 1.
  struct Case {
    uint32_t top, bottom, left, right;
    bool valid;
  } cases[] = {
      {0x7FFFFFFF, 0x7FFFFFFF, 0, 0, true},
      {0x80000000, 0x80000000, 0, 0, false},
      {0, 0, 4294967295u, 0, false},
      {0, 0, 0, 0, true},
      {0, 0, 0x7FFFFFFF, 0x7FFFFFFF, true},
  };
  for (const Case& c : cases) {
    EquirectangularProjection equi;
    EXPECT_EQ(ParseBox(Equi(c.top, c.bottom, c.left, c.right), &equi), c.valid)
        << c.top << " " << c.bottom << " " << c.left << " " << c.right;
  }
  EquirectangularProjection half;
  ASSERT_TRUE(ParseBox(Equi(0x7FFFFFFF, 0x7FFFFFFF, 0, 0), &half));
  // 2147483647 / 4294967295; dividing by 2^32 would give a slightly smaller number.
  EXPECT_DOUBLE_EQ(half.projection_bounds_top, 0.4999999998835847);

  // Three of the four bounds are there, so the read of the right bound fails.
  EquirectangularProjection short_box;
  EXPECT_FALSE(ParseBox(FullBox("equi", 0, 0, Writer().U32(0).U32(0).U32(0).bytes()), &short_box));
}

TEST(ProjectionHeaderTest, KeepsRawPoseWithoutRangeChecks) {
  ProjectionHeader prhd;
  // INT32_MAX is nearly 32768 degrees and still comes through unchanged, and a roll of 1 is the
  // smallest step, 1/65536 degree.
  ASSERT_TRUE(ParseBox(Prhd(-180 * 65536, INT32_MAX, 1), &prhd));
  EXPECT_EQ(prhd.yaw.ToDegreesD(), -180.0);
  EXPECT_EQ(prhd.pitch.value(), INT32_MAX);
  EXPECT_EQ(prhd.roll.value(), 1);

  // Yaw and pitch are there but roll is missing.
  ProjectionHeader short_prhd;
  EXPECT_FALSE(ParseBox(FullBox("prhd", 0, 0, Writer().U32(0).U32(0).bytes()), &short_prhd));
}

TEST(Stereoscopic3dTest, KeepsTheRawModeByte) {
  // Mode 7 is outside the listed values yet is stored as it is. The extra 0xEE byte shows that
  // data after the mode does not fail the parse.
  for (uint8_t mode : {0, 1, 2, 7}) {
    Stereoscopic3d st3d;
    ASSERT_TRUE(ParseBox(FullBox("st3d", 0, 0, Bytes{mode, 0xEE}), &st3d));
    EXPECT_EQ(st3d.stereo_mode, mode);
  }
  Stereoscopic3d truncated;
  EXPECT_FALSE(ParseBox(FullBox("st3d", 0, 0, Bytes{}), &truncated));
}

TEST(SphericalMetadataV1Test, FindsOnlyTheVersionOneUuid) {
  const std::string xml = "<?xml version=\"1.0\"?><rdf:SphericalVideo/>";
  // The raw UUID bytes are taken from the constant itself, so the box and the record cannot
  // disagree.
  const Bytes v1_uuid(kSphericalV1UiidId.begin(), kSphericalV1UiidId.end());
  const Bytes other_uuid(16, 0x42);
  const Bytes xml_bytes(xml.begin(), xml.end());

  // A foreign `uuid` comes first and a second version-1 box last, so the record must match on the
  // UUID and not just on the box type, and must settle on one of two matches.
  const Bytes trak = Box("trak", Concat({test::UuidBox(other_uuid, Bytes{'n', 'o'}),
                                         Box("tkhd", Bytes(4, 0)),
                                         test::UuidBox(v1_uuid, xml_bytes),
                                         test::UuidBox(v1_uuid, Bytes{'2'})}));
  bool err;
  std::unique_ptr<BoxReader> reader(BoxReader::ReadTopLevelBox(
      trak.data(), static_cast<int>(trak.size()), std::make_shared<MediaLog>(), &err));
  ASSERT_EQ(reader, nullptr);  // `trak` is no top-level box: read it as a child instead.

  std::unique_ptr<BoxReader> parent(
      BoxReader::ReadConcatentatedBoxes(trak.data(), static_cast<int>(trak.size())));
  ASSERT_TRUE(parent->ScanChildren());
  // Stands in for a track that may hold the version-1 box: MaybeReadChild lets it parse with or
  // without one.
  struct Trak : mp4::Box {
    bool Parse(BoxReader* r) override { return r->ScanChildren() && r->MaybeReadChild(&v1); }
    FourCC BoxType() const override { return FOURCC_TRAK; }
    SphericalMetadataV1 v1;
  } track;
  ASSERT_TRUE(parent->ReadChild(&track));
  // Of the two matching boxes the first is kept; the one holding '2' is passed over.
  EXPECT_EQ(track.v1.data(), xml_bytes);

  // With only the foreign UUID inside, the track still parses and the record stays empty.
  const Bytes plain_trak = Box("trak", test::UuidBox(other_uuid, Bytes{'n', 'o'}));
  std::unique_ptr<BoxReader> plain(
      BoxReader::ReadConcatentatedBoxes(plain_trak.data(), static_cast<int>(plain_trak.size())));
  ASSERT_TRUE(plain->ScanChildren());
  Trak without;
  ASSERT_TRUE(plain->ReadChild(&without));
  EXPECT_TRUE(without.v1.data().empty());
}

}  // namespace
}  // namespace mp4
}  // namespace media
