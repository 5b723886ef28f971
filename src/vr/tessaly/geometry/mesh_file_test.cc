/*
 * Checks reading and parsing of stereo mesh files by building configurations in memory and
 * serializing them. Some go straight to the parser, others through a file in the test's temporary
 * directory, which also exercises the path added to errors.
 */
#include "vr/tessaly/geometry/mesh_file.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/common/file_util.h"
#include "vr/tessaly/geometry/test_meshes.h"

namespace tessaly {
namespace {

using ::testing::HasSubstr;

TEST(MeshFileTest, ReadsAStereoConfiguration) {
  StereoMeshConfig config;
  *config.mutable_left_eye_mesh() = testing::MakeQuad();
  *config.mutable_right_eye_mesh() = testing::MakeGridMesh(3, 3);
  const std::string path = ::testing::TempDir() + "/stereo.mesh";
  ASSERT_TRUE(vr_pelton::SetFileContents(path, config.SerializeAsString()));
  const util::StatusOr<StereoMeshConfig> read = ReadMeshFile(path);
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(read->SerializeAsString(), config.SerializeAsString());
}

TEST(MeshFileTest, RefusesIndicesOutsideTheVertexTable) {
  StereoMeshConfig config;
  *config.mutable_left_eye_mesh() = testing::MakeQuad();
  *config.mutable_right_eye_mesh() = testing::MakeQuad();
  // The quad has vertices 0 to 3, so 4 is the first index out of range. The left mesh is still
  // valid here.
  config.mutable_right_eye_mesh()->set_indices(5, 4);
  const util::StatusOr<StereoMeshConfig> parsed = ParseMeshFile(config.SerializeAsString());
  ASSERT_TRUE(util::IsInvalidArgument(parsed.status()));
  EXPECT_THAT(std::string(parsed.status().message()), HasSubstr("right eye mesh"));

  // Restores the quad's own value, so only the -7 in the left mesh can cause the next error.
  config.mutable_right_eye_mesh()->set_indices(5, 3);
  config.mutable_left_eye_mesh()->set_indices(0, -7);
  const std::string path = ::testing::TempDir() + "/bad.mesh";
  ASSERT_TRUE(vr_pelton::SetFileContents(path, config.SerializeAsString()));
  const util::StatusOr<StereoMeshConfig> read = ReadMeshFile(path);
  ASSERT_TRUE(util::IsInvalidArgument(read.status()));
  EXPECT_THAT(std::string(read.status().message()), HasSubstr("left eye mesh"));
  EXPECT_THAT(std::string(read.status().message()), HasSubstr(path));
}

TEST(MeshFileTest, RefusesBytesThatAreNotAConfiguration) {
  // Each of these bytes has the varint continuation bit set, so the first field tag never ends and
  // protobuf parsing fails.
  EXPECT_TRUE(util::IsInvalidArgument(ParseMeshFile("\xff\xff\xff").status()));
  EXPECT_FALSE(ReadMeshFile(::testing::TempDir() + "/missing.mesh").ok());
}

}  // namespace
}  // namespace tessaly
