/*
 * Checks the generated mesh and projection messages in two ways: some tests parse wire bytes,
 * spelled out as literals or assembled by the helpers below, and others set fields and read back
 * defaults, oneof state and enum ranges. The helpers nest from the inside out, so a mesh is built
 * as position bytes, then vertex bytes, then mesh bytes.
 */
#include <string>

#include "gtest/gtest.h"
#include "vr/tessaly/proto/mesh.pb.h"
#include "vr/tessaly/proto/projection.pb.h"

namespace tessaly {
namespace {

// Hand-written wire bytes keep these tests independent of the generated
// serializer they check.
std::string Varint(uint64_t v) {
  // Emits seven bits per byte, lowest group first, with the top bit set on all bytes but the last:
  // 300 becomes 0xAC 0x02. Zero still yields one byte.
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::string Fixed32Field(int field, float f) {
  // Wire type 5 marks a four-byte value, so field 1 gets the tag 0x0D.
  std::string out = Varint(field << 3 | 5);
  uint32_t bits;
  memcpy(&bits, &f, 4);
  // Shifting the low byte out first gives the wire's little-endian order whatever the host's own
  // order is.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
  return out;
}

std::string Delimited(int field, const std::string& body) {
  // Wire type 2 carries a length in bytes, so the body must be complete before it is wrapped.
  return Varint(field << 3 | 2) + Varint(body.size()) + body;
}

TEST(MeshProtoTest, GeometryTypeDefaultsToTriangles) {
  Mesh mesh;
  EXPECT_FALSE(mesh.has_geometry_type());
  EXPECT_EQ(mesh.geometry_type(), Mesh::TRIANGLES);
  // Both fields leave their defaults here, so the checks after Clear would catch a value that
  // survived it.
  mesh.set_geometry_type(Mesh::TRIANGLE_FAN);
  mesh.set_texture_id(9);
  mesh.Clear();
  EXPECT_EQ(mesh.geometry_type(), Mesh::TRIANGLES);
  EXPECT_EQ(mesh.texture_id(), 0u);
  EXPECT_EQ(mesh.GetTypeName(), "tessaly.Mesh");
  EXPECT_EQ(Mesh::Vertex::Position().GetTypeName(), "tessaly.Mesh.Vertex.Position");
}

TEST(MeshProtoTest, IndicesAreWrittenUnpackedAndReadInBothForms) {
  // Packed: tag 26, one run of varints 1, 2, 300.
  const std::string packed = "\x1a\x04\x01\x02\xac\x02";
  Mesh mesh;
  ASSERT_TRUE(mesh.ParseFromString(packed));
  ASSERT_EQ(mesh.indices_size(), 3);
  EXPECT_EQ(mesh.indices(2), 300);
  // The tag 0x18 is 3 << 3 | 0, repeated per element, where the packed input had 3 << 3 | 2 once.
  EXPECT_EQ(mesh.SerializeAsString(), std::string("\x18\x01\x18\x02\x18\xac\x02"));
}

TEST(MeshProtoTest, UnknownGeometryTypeIsKeptAsUnknownBytes) {
  // Field 2 holds 7, above the highest geometry type, 3.
  const std::string bytes = std::string("\x10\x07") + "\x18\x05";
  Mesh mesh;
  ASSERT_TRUE(mesh.ParseFromString(bytes));
  EXPECT_FALSE(mesh.has_geometry_type());
  EXPECT_EQ(mesh.geometry_type(), Mesh::TRIANGLES);
  ASSERT_EQ(mesh.indices_size(), 1);
  // Known fields first, then the preserved record.
  EXPECT_EQ(mesh.SerializeAsString(), std::string("\x18\x05\x10\x07"));
}

TEST(MeshProtoTest, PositionWithoutZFailsTheEnclosingParse) {
  const std::string position = Fixed32Field(1, 1.0f) + Fixed32Field(2, 2.0f);
  const std::string vertex = Delimited(1, position);
  const std::string mesh_bytes = Delimited(1, vertex);
  Mesh mesh;
  EXPECT_FALSE(mesh.ParseFromString(mesh_bytes));
  StereoMeshConfig config;
  // The missing required z is found one message deeper as well.
  EXPECT_FALSE(config.ParseFromString(Delimited(1, mesh_bytes)));

  const std::string full = Delimited(1, Delimited(1, position + Fixed32Field(3, 3.0f)));
  // ParseFromString clears the mesh first, so vertex 0 cannot be left over from the failed parse.
  ASSERT_TRUE(mesh.ParseFromString(full));
  EXPECT_EQ(mesh.vertices(0).position().z(), 3.0f);
  // An absent texture coordinate reads as zeros.
  EXPECT_EQ(mesh.vertices(0).texture_coordinate().u(), 0.0f);
}

TEST(ProjectionProtoTest, Defaults) {
  ProjectionConfig config;
  EXPECT_EQ(config.projection(), EQUIRECTANGULAR);
  EXPECT_EQ(config.stereo_mode(), MONO);
  EXPECT_EQ(config.subsampling_mode(), ProjectionConfig::NO_SUBSAMPLING);
  EXPECT_EQ(config.ByteSizeLong(), 0u);
  CubeMapConfig cube;
  EXPECT_EQ(cube.type(), CubeMapConfig::EQUIANGULAR);
  EXPECT_EQ(cube.layout(), CubeMapConfig::THREE_BY_TWO);
}

TEST(ProjectionProtoTest, OneofKeepsOnlyTheLastMember) {
  ProjectionConfig config;
  config.mutable_mesh_config()->set_padding_pixels(3);
  config.mutable_stereo_mesh_config()->mutable_left_eye_mesh()->add_indices(1);
  EXPECT_FALSE(config.has_mesh_config());
  EXPECT_EQ(config.config_case(), ProjectionConfig::kStereoMeshConfig);
  config.clear_config();
  EXPECT_EQ(config.config_case(), ProjectionConfig::CONFIG_NOT_SET);
}

TEST(ProjectionProtoTest, EnumValidity) {
  // The numbering has a gap at 4, so a plain range check would not do.
  EXPECT_FALSE(Projection_IsValid(4));
  EXPECT_TRUE(Projection_IsValid(5));
  EXPECT_TRUE(StereoMode_IsValid(3));
  EXPECT_FALSE(StereoMode_IsValid(4));
  EXPECT_TRUE(ReprojectorQuality_IsValid(5));
  EXPECT_FALSE(ProjectionCoverage_IsValid(4));
  EXPECT_EQ(Mesh::GeometryType_MAX, 3);
  EXPECT_EQ(Mesh::GeometryType_ARRAYSIZE, 4);
  EXPECT_EQ(ProjectionConfig::SubsamplingMode_MAX, 2);
}

}  // namespace
}  // namespace tessaly
