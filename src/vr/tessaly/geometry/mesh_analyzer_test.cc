/*
 * Exercises the inset on small hand-built meshes whose pixel results can be worked out on paper.
 * Most cases start from two quads that split the texture in half, which gives two regions with
 * different offsets. Further cases cover grouping, the covers flag, the inverse mapping, the
 * rejected frames with their logged messages, and the text format.
 */
#include "vr/tessaly/geometry/mesh_analyzer.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "base/testing/log_capture.h"
#include "vr/tessaly/geometry/test_meshes.h"

namespace tessaly {
namespace mesh_analyzer {
namespace {

using testing::AddIndices;
using testing::AddVertex;

// Two disjoint quads, each covering one half of the texture.
Mesh TwoHalves() {
  Mesh mesh;
  for (float u0 : {0.0f, 0.5f}) {
    // Each quad gets its own four vertices, so the two do not share an index even where they meet
    // at u = 0.5. Within a quad, both triangles use the diagonal from base to base + 2, which
    // makes them one group.
    const int base = mesh.vertices_size();
    AddVertex(&mesh, u0, 0, -1, u0, 0);
    AddVertex(&mesh, u0 + 0.5f, 0, -1, u0 + 0.5f, 0);
    AddVertex(&mesh, u0 + 0.5f, 1, -1, u0 + 0.5f, 1);
    AddVertex(&mesh, u0, 1, -1, u0, 1);
    AddIndices(&mesh, {base, base + 1, base + 2, base, base + 2, base + 3});
  }
  return mesh;
}

TEST(MeshAnalyzerTest, InsetsEachRegion) {
  Mesh mesh = TwoHalves();
  // The left quad covers pixels 0 to 50 both ways, and an inset of 2 leaves 2 to 48, hence the
  // size 46. Vertex 0 moves to 2 / 100 and 2 / 50; vertex 6, the far corner of the right quad,
  // moves to 98 / 100 and 48 / 50.
  const std::vector<InsetRegionInfo> regions = InsetMesh(100, 50, 2, &mesh);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].orig.x, 0);
  EXPECT_EQ(regions[0].orig.w, 50);
  EXPECT_EQ(regions[0].inset.x, 2);
  EXPECT_EQ(regions[0].inset.w, 46);
  EXPECT_EQ(regions[0].inset.h, 46);
  EXPECT_EQ(regions[1].orig.x, 50);
  EXPECT_EQ(regions[1].inset.x, 52);
  EXPECT_TRUE(regions[0].covers);
  EXPECT_TRUE(regions[1].covers);
  EXPECT_FLOAT_EQ(regions[0].sx, 0.46f / 0.5f);
  EXPECT_FLOAT_EQ(mesh.vertices(0).texture_coordinate().u(), 0.02f);
  EXPECT_FLOAT_EQ(mesh.vertices(0).texture_coordinate().v(), 0.04f);
  EXPECT_FLOAT_EQ(mesh.vertices(6).texture_coordinate().u(), 0.98f);
  EXPECT_FLOAT_EQ(mesh.vertices(6).texture_coordinate().v(), 0.96f);
}

TEST(MeshAnalyzerTest, OneTriangleDoesNotCoverItsRectangle) {
  Mesh mesh;
  AddVertex(&mesh, 0, 0, 0, 0, 0);
  AddVertex(&mesh, 1, 0, 0, 1, 0);
  AddVertex(&mesh, 1, 1, 0, 1, 1);
  AddIndices(&mesh, {0, 1, 2});
  const std::vector<InsetRegionInfo> regions = InsetMesh(10, 10, 1, &mesh);
  ASSERT_EQ(regions.size(), 1u);
  // The triangle's area is 0.5 and its rectangle's is 1, far beyond the 0.1 percent tolerance.
  EXPECT_FALSE(regions[0].covers);
}

TEST(MeshAnalyzerTest, TrianglesSharingOnlyAVertexAreTwoRegions) {
  Mesh mesh;
  AddVertex(&mesh, 0, 0, 0, 0, 0);
  AddVertex(&mesh, 0, 0, 0, 0.5f, 0);
  AddVertex(&mesh, 0, 0, 0, 0.5f, 0.5f);
  AddVertex(&mesh, 0, 0, 0, 1, 0.5f);
  AddVertex(&mesh, 0, 0, 0, 1, 1);
  // Vertex 2 is the only index in common, and grouping goes by edges.
  AddIndices(&mesh, {0, 1, 2, 2, 3, 4});
  EXPECT_EQ(InsetMesh(64, 64, 1, &mesh).size(), 2u);
}

TEST(MeshAnalyzerTest, InsetAndUnInsetAreInverse) {
  Mesh mesh = TwoHalves();
  // The right half is used because its left bound is 0.5, so a mistake in the offsets would show
  // as well as one in the scale. Here u = 0.7 maps to 0.2 * 0.92 + 0.52 = 0.704 and back.
  const InsetRegionInfo info = InsetMesh(100, 50, 2, &mesh)[1];
  const glm::vec2 uv(0.7f, 0.3f);
  const glm::vec2 back = UnInsetTexCoord(InsetTexCoord(uv, info), info);
  EXPECT_NEAR(back.x, uv.x, 1e-6);
  EXPECT_NEAR(back.y, uv.y, 1e-6);
}

TEST(MeshAnalyzerTest, SimpleInsetChecksTheFrame) {
  const struct {
    int width, height;
    StereoMode mode;
    const char* message;  // empty: success
  } kCases[] = {
      {100, 50, MONO, ""},
      {200, 50, LEFT_RIGHT, ""},
      {100, 100, TOP_BOTTOM, ""},
      {101, 50, LEFT_RIGHT, "Stereo L/R videos must have even width"},
      {100, 51, TOP_BOTTOM, "Stereo T/B videos must have even height"},
      {0, 50, MONO, "output dimensions must be positive"},
      {100, -1, MONO, "output dimensions must be positive"},
  };
  const Mesh original = TwoHalves();
  for (const auto& c : kCases) {
    Mesh mesh = original;
    // A new capture for each case keeps an earlier case's message from satisfying this one.
    testing_util::LogCapture log(google::GLOG_ERROR);
    const bool ok = SimpleInsetMesh(c.width, c.height, c.mode, 2, &mesh);
    EXPECT_EQ(ok, c.message[0] == '\0') << c.width << "x" << c.height;
    if (ok) {
      // Each eye frame is 100 x 50, so the results match the mono case.
      EXPECT_FLOAT_EQ(mesh.vertices(0).texture_coordinate().u(), 0.02f);
    } else {
      EXPECT_THAT(log.text(), ::testing::HasSubstr(c.message));
      // Comparing the serialized bytes shows that a rejected frame leaves the whole mesh
      // unchanged, not just its texture coordinates.
      EXPECT_EQ(mesh.SerializeAsString(), original.SerializeAsString());
    }
    // The copying form must accept and reject the same frames as the in-place one.
    EXPECT_EQ(SimpleInsetMesh(c.width, c.height, c.mode, 2, original) != nullptr, ok);
  }
  Mesh fan = original;
  // The frame is valid here; the call fails because a fan expands to no triangles and so yields no
  // regions.
  fan.set_geometry_type(Mesh::TRIANGLE_FAN);
  EXPECT_FALSE(SimpleInsetMesh(100, 50, MONO, 2, &fan));
}

TEST(MeshAnalyzerDeathTest, UnexpectedStereoModeIsAProgrammingError) {
  Mesh mesh = TwoHalves();
  // The fatal log aborts the process, so the call runs in a child process and its error output is
  // matched.
  EXPECT_DEATH(SimpleInsetMesh(100, 50, UNSPECIFIED_STEREO_MODE, 2, &mesh),
               "Unexpected stereo mode");
}

TEST(MeshAnalyzerTest, Texts) {
  InsetRegionInfo info;
  // The values follow the field order: four bounds, two extents, then the pixel rectangle. The
  // extents are not printed.
  info.orig = {0, 0, 0.5f, 0.25f, 0.5f, 0.25f, 1, 2, 3, 4};
  EXPECT_EQ(ImageRegionToString(info.orig),
            "{x:1, y:2, w:3, h:4, umin:0.000000, vmin:0.000000, umax:0.500000, vmax:0.250000}");
  info.sx = 0.5f;
  info.sy = 2;
  info.covers = true;
  // The inset region was left at its defaults, so it prints as zeros.
  EXPECT_EQ(ImageRegionInfoToString(info),
            "orig:{{x:1, y:2, w:3, h:4, umin:0.000000, vmin:0.000000, umax:0.500000, "
            "vmax:0.250000}}, inset:{{x:0, y:0, w:0, h:0, umin:0.000000, vmin:0.000000, "
            "umax:0.000000, vmax:0.000000}}, sx:0.500000, sy:2.000000, covers:true");
}

}  // namespace
}  // namespace mesh_analyzer
}  // namespace tessaly
