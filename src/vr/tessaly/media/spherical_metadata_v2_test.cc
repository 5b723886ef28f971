/*
 * Checks ParseSphericalMetadataV2 by building box bytes in memory and comparing the resulting
 * layout with what those bytes describe. Small builders produce the header, pose and projection
 * boxes, and Sv3dContent joins them into the content the parser takes. Tests that expect an
 * unchanged layout start from Sentinel(), and those that pin the error text put a LogCapture
 * around the call. The last two tests begin further back, at a sample entry or a track, go through
 * MP4DecoderConfig::ParseSphericalMetadata and feed its payload to the matching reader.
 */
#include "vr/tessaly/media/spherical_metadata_v2.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "media/formats/mp4/box_definitions.h"
#include "media/formats/mp4/box_test_util.h"
#include "media/formats/mp4/movie_test_util.h"
#include "media/formats/mp4/mp4_decoder_config.h"
#include "vr/tessaly/common/math_util.h"
#include "vr/tessaly/geometry/test_meshes.h"
#include "vr/tessaly/media/spherical_metadata.h"
#include "vr/tessaly/projection_codec/payload_test_util.h"
#include "vr/tessaly/projection_codec/projection_encoder.h"

namespace tessaly {
namespace {

using Bytes = std::vector<uint8_t>;
namespace box = media::mp4::test;

// One degree in the 16.16 fixed-point form of the pose fields: whole degrees in the upper 16 bits,
// the fraction in the lower 16. Half a degree is 32768, and 180 degrees is 11796480, well inside
// int32_t.
constexpr int32_t kDegree = 65536;

// The cast to unsigned keeps the two's complement bits, so -180 degrees is written as 0xFF4C0000
// and reads back as a negative angle.
Bytes Prhd(int32_t yaw, int32_t pitch, int32_t roll) {
  return box::FullBox("prhd", 0, 0,
                      box::Writer().U32(static_cast<uint32_t>(yaw))
                          .U32(static_cast<uint32_t>(pitch)).U32(static_cast<uint32_t>(roll))
                          .bytes());
}

// Each bound is the share of the frame cut away at that edge, as a 32-bit fraction in which
// 0xFFFFFFFF is the whole; four zeros mean no crop.
Bytes Equi(uint32_t top, uint32_t bottom, uint32_t left, uint32_t right) {
  return box::FullBox("equi", 0, 0,
                      box::Writer().U32(top).U32(bottom).U32(left).U32(right).bytes());
}

// `sv3d` content: a header and a projection of the given pose and box.
Bytes Sv3dContent(const Bytes& prhd, const Bytes& projection) {
  return box::Concat({box::FullBox("svhd", 0, 0, box::Writer().CString("test").bytes()),
                      box::Box("proj", box::Concat({prhd, projection}))});
}

// A mesh-projection box made by the encoder, under the given type.
Bytes EncodedMeshBox(const std::vector<const Mesh*>& meshes, const char* type) {
  std::vector<std::vector<const Mesh*>> boxes;
  // Each mesh gets a box of its own, so the number of meshes passed in is the number of mesh boxes
  // the parser counts, one per eye.
  for (const Mesh* mesh : meshes) boxes.push_back({mesh});
  auto encoded = ProjectionEncoder::EncodeMultiMeshProto(boxes, ProjectionEncoder::kRaw);
  EXPECT_TRUE(encoded.ok());
  Bytes out = **encoded;
  // Bytes 0 to 3 of a box are its size and bytes 4 to 7 its type, so this renames the box without
  // changing its length. Four characters are copied; the literal's terminator stays out.
  std::copy(type, type + 4, out.begin() + 4);
  return out;
}

// A mesh-projection box around hand-built contents (from the crc on).
Bytes MeshProjectionBox(const Bytes& contents) {
  return box::FullBox("mshp", 0, 0, contents);
}

// One mesh box of a triangle, as coordinate-table indices.
Bytes TriangleMeshBox(int lists) {
  // All lists share the same three indices. With 0 lists the box still has vertices but yields a
  // collection without meshes. In the vertex rows below, 1 selects the coordinate 0.5 and 2
  // selects 1.0.
  std::vector<testing::ListSpec> specs(lists);
  for (auto& spec : specs) spec.indices = {0, 1, 2};
  return testing::MeshBox({0.0f, 0.5f, 1.0f}, {{0, 0, 1, 0, 0}, {1, 0, 1, 2, 0}, {0, 1, 1, 0, 2}},
                          specs);
}

// The parser creates only mesh and equirectangular layouts, so a flat one that still compares
// equal afterwards shows that nothing was written.
SphericalFrameLayout Sentinel() { return SphericalFrameLayout::Create2D(TOP_BOTTOM); }

// Without a projection box the type matches no case of the parser's switch, and the default branch
// reports success without writing.
TEST(SphericalMetadataV2Test, HeaderWithoutProjectionLeavesTheLayout) {
  SphericalFrameLayout layout = Sentinel();
  EXPECT_TRUE(ParseSphericalMetadataV2(
      MONO, box::FullBox("svhd", 0, 0, box::Writer().CString("x").bytes()), &layout));
  EXPECT_EQ(layout, Sentinel());
  EXPECT_EQ(layout.projection(), RECTANGULAR);
}

// The limits themselves are accepted and a fraction beyond them is refused: 180 * 65536 + 32768 is
// 180.5 degrees, and -90 * 65536 - 16384 is -90.25. The last case puts yaw and pitch both out of
// range and expects the yaw message alone, which pins the order of the checks.
TEST(SphericalMetadataV2Test, PoseRange) {
  struct Case {
    const char* name;
    int32_t yaw, pitch, roll;
    bool ok;
    std::string message;
  } cases[] = {
      {"yaw -180", -180 * kDegree, 0, 0, true, ""},
      {"yaw 180, pitch 90, roll -180", 180 * kDegree, 90 * kDegree, -180 * kDegree, true, ""},
      {"yaw 180.5", 180 * kDegree + kDegree / 2, 0, 0, false, "Invalid yaw value : 180.5"},
      {"pitch -90.25", 0, -90 * kDegree - kDegree / 4, 0, false, "Invalid pitch value : -90.25"},
      {"roll 181", 0, 0, 181 * kDegree, false, "Invalid roll value : 181"},
      {"yaw checked first", 200 * kDegree, 100 * kDegree, 0, false, "Invalid yaw value : 200"},
  };
  for (const Case& c : cases) {
    // Made anew in each round and before the parse, so it holds the lines of this case only.
    testing_util::LogCapture capture(google::GLOG_ERROR);
    SphericalFrameLayout layout = Sentinel();
    EXPECT_EQ(ParseSphericalMetadataV2(LEFT_RIGHT,
                                       Sv3dContent(Prhd(c.yaw, c.pitch, c.roll), Equi(0, 0, 0, 0)),
                                       &layout),
              c.ok)
        << c.name;
    if (c.ok) {
      // Dividing by 65536.0, a power of two, is exact in a double, so the matrices can be compared
      // without a tolerance.
      EXPECT_EQ(layout.rotation(), EulerDegreesToMat3(c.yaw / 65536.0, c.pitch / 65536.0,
                                                      c.roll / 65536.0))
          << c.name;
      EXPECT_TRUE(capture.lines().empty()) << c.name;
    } else {
      EXPECT_EQ(layout, Sentinel()) << c.name;
      // The whole list is compared, so an extra error line fails the case just as a wrong one
      // does.
      EXPECT_EQ(capture.lines(), std::vector<std::string>{c.message}) << c.name;
    }
  }
}

TEST(SphericalMetadataV2Test, EquirectangularTakesCropAndStereoMode) {
  SphericalFrameLayout layout;
  ASSERT_TRUE(ParseSphericalMetadataV2(TOP_BOTTOM, Sv3dContent(Prhd(0, 0, 0), Equi(0, 0, 0, 0)),
                                       &layout));
  EXPECT_EQ(layout.projection(), EQUIRECTANGULAR);
  EXPECT_EQ(layout.stereo_mode(), TOP_BOTTOM);
  EXPECT_EQ(layout.rotation(), kMat3Identity);
  EXPECT_FALSE(layout.equirect_crop().is_cropped());

  // A 180-degree video: a quarter cut away left and right.
  ASSERT_TRUE(ParseSphericalMetadataV2(
      LEFT_RIGHT,
      Sv3dContent(Prhd(90 * kDegree, 0, 0), Equi(0, 0x20000000, 0x40000000, 0x40000000)),
      &layout));
  // The same layout object is parsed into twice, so the second parse has to replace the stereo
  // mode, crop and rotation left by the first.
  EXPECT_EQ(layout.stereo_mode(), LEFT_RIGHT);
  EXPECT_TRUE(layout.equirect_crop().is_cropped());
  // The divisor is 2^32 - 1, so 0x40000000 comes to just over 0.25 and 0x20000000 to just over
  // 0.125. Left and right together remove half of the 360 degrees.
  EXPECT_DOUBLE_EQ(layout.equirect_crop().left, 0x40000000 / 4294967295.0);
  EXPECT_DOUBLE_EQ(layout.equirect_crop().right, 0x40000000 / 4294967295.0);
  EXPECT_DOUBLE_EQ(layout.equirect_crop().bottom, 0x20000000 / 4294967295.0);
  EXPECT_EQ(layout.equirect_crop().top, 0.0);
  EXPECT_EQ(layout.rotation(), EulerDegreesToMat3(90, 0, 0));
}

TEST(SphericalMetadataV2Test, MeshesFromTheEncoder) {
  const Mesh grid = testing::MakeGridMesh(5, 4);
  const Mesh quad = testing::MakeQuad();
  // Both box types go through the parser's mesh branch, each with its own payload field, and must
  // give the same layout.
  for (const char* type : {"mshp", "ytmp"}) {
    SphericalFrameLayout layout;
    ASSERT_TRUE(ParseSphericalMetadataV2(
        LEFT_RIGHT, Sv3dContent(Prhd(0, 0, 0), EncodedMeshBox({&grid}, type)), &layout))
        << type;
    EXPECT_EQ(layout.projection(), MESH) << type;
    EXPECT_EQ(layout.stereo_mode(), LEFT_RIGHT) << type;
    ASSERT_FALSE(layout.mesh().left().empty());
    EXPECT_EQ(layout.mesh().left(), layout.mesh().right()) << type;
    EXPECT_EQ(layout.mesh().left().mesh()->vertices_size(), grid.vertices_size()) << type;
  }

  // Two boxes: the first for the left eye, also with a mono stereo mode.
  SphericalFrameLayout layout;
  // The vertex counts tell the eyes apart: 4 from the quad on the left, the grid's count on the
  // right.
  ASSERT_TRUE(ParseSphericalMetadataV2(
      MONO, Sv3dContent(Prhd(0, 0, 0), EncodedMeshBox({&quad, &grid}, "mshp")), &layout));
  EXPECT_EQ(layout.stereo_mode(), MONO);
  EXPECT_EQ(layout.mesh().left().mesh()->vertices_size(), 4);
  EXPECT_EQ(layout.mesh().right().mesh()->vertices_size(), grid.vertices_size());
}

TEST(SphericalMetadataV2Test, MeshCountRules) {
  const Bytes one = TriangleMeshBox(1);
  Bytes cut = TriangleMeshBox(1);
  cut.resize(cut.size() - 3);
  // The cut box still claims its full size.
  cut[3] = static_cast<uint8_t>(cut[3] + 3);
  // An empty message means that the log is not checked, so a case that fails without a fixed text
  // only has to fail and leave the layout alone.
  struct Case {
    const char* name;
    Bytes contents;
    bool ok;
    std::string message;
  } cases[] = {
      {"three mesh boxes", testing::Contents(testing::Concat({one, one, one})), false,
       "Video contains more than 2 mesh boxes"},
      {"two vertex lists", testing::Contents(TriangleMeshBox(2)), false,
       "Mesh collection contains more than 1 vertex list, which is unsupported"},
      {"two vertex lists in the second box",
       testing::Contents(testing::Concat({one, TriangleMeshBox(2)})), false,
       "Mesh collection contains more than 1 vertex list, which is unsupported"},
      {"no vertex list", testing::Contents(TriangleMeshBox(0)), false, ""},
      {"second box without vertex list",
       testing::Contents(testing::Concat({one, TriangleMeshBox(0)})), false, ""},
      {"second box cut short", testing::Contents(testing::Concat({one, cut})), true, ""},
      {"unknown compression", testing::Contents(one, "lzma"), false, ""},
      {"no mesh box", testing::Contents({}), false, ""},
  };
  for (const Case& c : cases) {
    testing_util::LogCapture capture(google::GLOG_ERROR);
    SphericalFrameLayout layout = Sentinel();
    const bool ok = ParseSphericalMetadataV2(
        MONO, Sv3dContent(Prhd(0, 0, 0), MeshProjectionBox(c.contents)), &layout);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (ok) {
      EXPECT_EQ(layout.projection(), MESH) << c.name;
      // Only the case with the cut second box gets here. Its first collection was complete before
      // the fault, so that one mesh serves both eyes.
      EXPECT_EQ(layout.mesh().left(), layout.mesh().right()) << c.name;
    } else {
      EXPECT_EQ(layout, Sentinel()) << c.name;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(capture.lines(), std::vector<std::string>{c.message}) << c.name;
    }
  }
}

// Neither the equirectangular branch nor the default branch of the parser can fail, so these
// inputs have to be stopped while the boxes are read. In the third, 0x80000000 twice is 2^32,
// which wraps to 0 in 32 bits and would then look like no crop. The last claims 9 bytes but has 6,
// too few even for its type.
TEST(SphericalMetadataV2Test, MalformedBoxesFail) {
  const Bytes cases[] = {
      box::Box("proj", Equi(0, 0, 0, 0)),                               // no prhd
      box::Box("proj", Prhd(0, 0, 0)),                                  // no projection
      Sv3dContent(Prhd(0, 0, 0), Equi(0x80000000, 0x80000000, 0, 0)),  // bounds add up to 1
      Bytes{0, 0, 0, 9, 's', 'v'},                                      // cut header
  };
  for (const Bytes& content : cases) {
    SphericalFrameLayout layout = Sentinel();
    EXPECT_FALSE(ParseSphericalMetadataV2(MONO, content, &layout));
    EXPECT_EQ(layout, Sentinel());
  }
}

// The road from a sample entry: st3d and sv3d are read by the movie records,
// handed on by the decoder configuration, and read here.
TEST(SphericalMetadataV2Test, FromTheVisualSampleEntry) {
  const Mesh grid = testing::MakeGridMesh(4, 4);
  struct Case {
    const char* name;
    Bytes st3d;
    Bytes projection;
    bool ok;
    StereoMode stereo_mode;
    Projection projection_type;
  } cases[] = {
      {"st3d 0", box::FullBox("st3d", 0, 0, {0}), Equi(0, 0, 0, 0), true, MONO, EQUIRECTANGULAR},
      {"st3d 1", box::FullBox("st3d", 0, 0, {1}), Equi(0, 0, 0, 0), true, TOP_BOTTOM,
       EQUIRECTANGULAR},
      {"st3d 2", box::FullBox("st3d", 0, 0, {2}), EncodedMeshBox({&grid}, "mshp"), true,
       LEFT_RIGHT, MESH},
      {"no st3d", {}, Equi(0, 0, 0x40000000, 0x40000000), true, MONO, EQUIRECTANGULAR},
      {"st3d 3", box::FullBox("st3d", 0, 0, {3}), Equi(0, 0, 0, 0), false, MONO, RECTANGULAR},
  };
  for (const Case& c : cases) {
    const Bytes sv3d = box::Box("sv3d", Sv3dContent(Prhd(0, 0, 0), c.projection));
    media::mp4::SampleDescription description;
    // Set before the parse, because the entries of `stsd` are read according to the kind of track.
    description.type = media::mp4::kVideo;
    ASSERT_TRUE(box::ParseBox(
        box::FullBox("stsd", 0, 0,
                     box::Concat({box::Writer().U32(1).bytes(),
                                  box::VisualEntry("avc1", box::Concat({box::Avcc(), c.st3d,
                                                                         sv3d}))})),
        &description))
        << c.name;
    media::VideoDecoderConfig::SphericalMetadata metadata;
    // The default Track carries no version-1 metadata, so the result comes from the sample entry
    // alone.
    const bool ok = media::mp4::MP4DecoderConfig::ParseSphericalMetadata(
        description.video_entries[0], media::mp4::Track(), &metadata);
    ASSERT_EQ(ok, c.ok) << c.name;
    // A refused `st3d` leaves no metadata to read, so the stereo mode and projection in that row
    // are never compared.
    if (!ok) continue;
    ASSERT_EQ(metadata.type, media::VideoDecoderConfig::SphericalMetadata::V2_BOX);
    // The configuration numbers the modes one higher than `st3d` does: 1 in the box arrives here
    // as 2 for top-bottom, and 2 arrives as 3 for left-right.
    const StereoMode mode = metadata.stereo_mode == 2   ? TOP_BOTTOM
                            : metadata.stereo_mode == 3 ? LEFT_RIGHT
                                                        : MONO;
    SphericalFrameLayout layout;
    ASSERT_TRUE(ParseSphericalMetadataV2(mode, metadata.payload, &layout)) << c.name;
    EXPECT_EQ(layout.stereo_mode(), c.stereo_mode) << c.name;
    EXPECT_EQ(layout.projection(), c.projection_type) << c.name;
  }
}

TEST(SphericalMetadataV2Test, VersionOneBoxGoesToTheXmlReader) {
  const std::string xml =
      "<?xml version=\"1.0\"?><rdf:SphericalVideo "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
      "xmlns:GSpherical=\"http://ns.google.com/videos/1.0/spherical/\">"
      "<GSpherical:Spherical>true</GSpherical:Spherical>"
      "<GSpherical:Stitched>true</GSpherical:Stitched>"
      "<GSpherical:ProjectionType>equirectangular</GSpherical:ProjectionType>"
      "<GSpherical:StereoMode>top-bottom</GSpherical:StereoMode>"
      "</rdf:SphericalVideo>";
  media::mp4::Track track;
  const Bytes uuid = {0xff, 0xcc, 0x82, 0x63, 0xf8, 0x55, 0x4a, 0x93,
                      0x88, 0x14, 0x58, 0x7a, 0x02, 0x52, 0x1f, 0xdd};
  ASSERT_TRUE(box::ParseBox(box::UuidBox(uuid, Bytes(xml.begin(), xml.end())),
                            &track.spherical_metadata_v1));
  media::VideoDecoderConfig::SphericalMetadata metadata;
  // The sample entry is empty here, so the XML kept with the track is the only source, and the
  // type must say so.
  ASSERT_TRUE(media::mp4::MP4DecoderConfig::ParseSphericalMetadata(
      media::mp4::VideoSampleEntry(), track, &metadata));
  ASSERT_EQ(metadata.type, media::VideoDecoderConfig::SphericalMetadata::V1_XML);
  SphericalFrameLayout layout;
  ASSERT_TRUE(ParseSphericalMetadataXml(std::string(metadata.payload.begin(),
                                                    metadata.payload.end()),
                                        &layout));
  EXPECT_EQ(layout.projection(), EQUIRECTANGULAR);
  EXPECT_EQ(layout.stereo_mode(), TOP_BOTTOM);
}

}  // namespace
}  // namespace tessaly
