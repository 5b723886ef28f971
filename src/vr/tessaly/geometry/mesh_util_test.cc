/*
 * Tests the mesh helpers on small meshes built in code, mostly the four-vertex quad and an
 * octahedron around the origin. Expected indices and counts are written out by hand, and
 * MeshesEquivalent doubles as the check that strip conversion keeps the triangles. The death tests
 * cover arguments that abort the process instead of returning an error.
 */
#include "vr/tessaly/geometry/mesh_util.h"

#include <cmath>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/tessaly/geometry/test_meshes.h"

namespace tessaly {
namespace {

using ::testing::ElementsAre;
using testing::AddIndices;
using testing::AddVertex;
using testing::MakeQuad;

TEST(ValidateMeshIndicesTest, EveryIndexMustNameAVertex) {
  const Mesh quad = MakeQuad();
  EXPECT_TRUE(ValidateMeshIndices(quad).ok());
  EXPECT_TRUE(ValidateMeshIndices(Mesh()).ok());
  // With four vertices, 4 is the first index past the end, -1 tests the lower bound and 1 << 30 a
  // value far outside.
  for (int bad : {4, -1, 1 << 30}) {
    Mesh mesh = quad;
    mesh.set_indices(3, bad);
    const util::Status status = ValidateMeshIndices(mesh);
    EXPECT_TRUE(util::IsInvalidArgument(status)) << bad;
    EXPECT_THAT(std::string(status.message()),
                ::testing::HasSubstr("index " + std::to_string(bad) + " at position 3"));
  }
}

TEST(MeshUtilTest, FlipTextureCoordinatesInV) {
  Mesh mesh = MakeQuad();
  // This fifth vertex reads as (0, 0) while its coordinate is missing, so the flip must leave it
  // at (0, 1).
  mesh.add_vertices()->mutable_position();  // no texture coordinate
  FlipTextureCoordinatesInV(&mesh);
  EXPECT_EQ(mesh.vertices(0).texture_coordinate().v(), 1.0f);
  EXPECT_EQ(mesh.vertices(2).texture_coordinate().v(), 0.0f);
  EXPECT_EQ(mesh.vertices(4).texture_coordinate().u(), 0.0f);
  EXPECT_EQ(mesh.vertices(4).texture_coordinate().v(), 1.0f);
  // The new coordinate is complete: both required fields are present.
  EXPECT_TRUE(mesh.vertices(4).texture_coordinate().IsInitialized());
}

// An octahedron around the origin wound so that every face looks inward.
Mesh InwardOctahedron() {
  // The geometry type is never set, so the tests rely on an unset field reading as TRIANGLES. For
  // the first face, 4, 2, 0, the normal is (-1,-1,-1) and its dot product with vertex 0 is -1,
  // which counts as towards.
  Mesh mesh;
  const float p[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (const auto& v : p) AddVertex(&mesh, v[0], v[1], v[2], 0, 0);
  // Outward faces are (x, y, z) counter-clockwise seen from outside; each
  // is listed reversed.
  AddIndices(&mesh, {4, 2, 0, 0, 2, 5, 5, 2, 1, 1, 2, 4, 0, 3, 4, 5, 3, 0, 1, 3, 5, 4, 3, 1});
  return mesh;
}

TEST(MeshUtilTest, NormalDirections) {
  Mesh mesh = InwardOctahedron();
  size_t towards = 0, away = 0;
  CountNormalDirections(mesh, glm::vec3(0, 0, 0), &towards, &away);
  EXPECT_EQ(towards, 8u);
  EXPECT_EQ(away, 0u);
  EXPECT_TRUE(NormalsAllPointTowardsOrigin(mesh));
  // Swapping two corners reverses the winding of the first face only, which moves one of the eight
  // triangles from towards to away.
  std::swap(*mesh.mutable_indices()->Mutable(0), *mesh.mutable_indices()->Mutable(1));
  CountNormalDirections(mesh, glm::vec3(0, 0, 0), &towards, &away);
  EXPECT_EQ(towards, 7u);
  EXPECT_EQ(away, 1u);
  EXPECT_FALSE(NormalsAllPointTowardsOrigin(mesh));
}

TEST(MeshUtilDeathTest, NormalDirectionsNeedTriangles) {
  Mesh mesh = InwardOctahedron();
  mesh.set_geometry_type(Mesh::TRIANGLE_STRIP);
  size_t towards, away;
  EXPECT_DEATH(CountNormalDirections(mesh, glm::vec3(), &towards, &away),
               "Only TRIANGLES geometry supported for now");
}

TEST(MeshUtilTest, CloneWithTriangleStripGeometry) {
  Mesh quad = MakeQuad();
  quad.set_texture_id(7);
  const std::unique_ptr<Mesh> strip = CloneWithTriangleStripGeometry(quad);
  EXPECT_EQ(strip->geometry_type(), Mesh::TRIANGLE_STRIP);
  // The triangles (0,1,2) and (0,2,3) share the edge between 2 and 0. The strip starts at vertex
  // 1, opposite that edge, then lists 2, 0 and finally 3. It expands to (1,2,0) and (0,2,3), the
  // first being only rolled.
  EXPECT_THAT(strip->indices(), ElementsAre(1, 2, 0, 3));
  EXPECT_EQ(strip->texture_id(), 7u);
  EXPECT_EQ(strip->vertices_size(), 4);
  EXPECT_TRUE(MeshesEquivalent(quad, *strip, 0));

  // A strip is copied as is.
  EXPECT_EQ(CloneWithTriangleStripGeometry(*strip)->SerializeAsString(),
            strip->SerializeAsString());
  // A fan has no triangles to rebuild.
  quad.set_geometry_type(Mesh::TRIANGLE_FAN);
  const std::unique_ptr<Mesh> from_fan = CloneWithTriangleStripGeometry(quad);
  EXPECT_EQ(from_fan->geometry_type(), Mesh::TRIANGLE_STRIP);
  EXPECT_EQ(from_fan->indices_size(), 0);
}

TEST(MeshUtilTest, DuplicateVerticesAreMergedIntoTheFirst) {
  // A quad stored as two triangles with six vertices.
  Mesh mesh;
  AddVertex(&mesh, 0, 0, 0, 0, 0);
  AddVertex(&mesh, 1, 0, 0, 1, 0);
  AddVertex(&mesh, 1, 1, 0, 1, 1);
  AddVertex(&mesh, 0, 0, 0, 0, 0);
  AddVertex(&mesh, 1, 1, 0, 1, 1);
  AddVertex(&mesh, 0, 1, 0, 0, 1);
  // Vertices 3 and 4 repeat 0 and 2, so old indices 0 to 5 map to 0, 1, 2, 0, 2, 3. Index 9 names
  // no vertex and becomes 0.
  AddIndices(&mesh, {0, 1, 2, 3, 4, 5, 9});
  mesh.set_texture_id(2);
  std::unique_ptr<Mesh> merged = CloneWithDuplicateVerticesRemoved(mesh, 0);
  EXPECT_EQ(merged->vertices_size(), 4);
  EXPECT_THAT(merged->indices(), ElementsAre(0, 1, 2, 0, 2, 3, 0));
  EXPECT_TRUE(merged->has_geometry_type());
  EXPECT_EQ(merged->texture_id(), 2u);

  // Within tolerance only when every component agrees.
  mesh.mutable_vertices(3)->mutable_position()->set_x(1e-4f);
  // Vertex 3 now differs from vertex 0 by 0.0001 in x. That keeps it separate at tolerance 0 but
  // merges it at 0.001, where the first vertex's x of 0 is the one kept.
  EXPECT_EQ(CloneWithDuplicateVerticesRemoved(mesh, 0)->vertices_size(), 5);
  merged = CloneWithDuplicateVerticesRemoved(mesh, 1e-3f);
  EXPECT_EQ(merged->vertices_size(), 4);
  EXPECT_EQ(merged->vertices(0).position().x(), 0.0f);
}

TEST(MeshUtilDeathTest, NegativeToleranceIsAProgrammingError) {
  // The expected text, with its trailing underscore, comes from the message streamed into the
  // CHECK, not from the checked expression.
  EXPECT_DEATH(CloneWithDuplicateVerticesRemoved(MakeQuad(), -1), "tolerance_ >= 0");
}

TEST(MeshUtilTest, MeshesEquivalent) {
  const Mesh quad = MakeQuad();
  Mesh rolled = quad;
  rolled.clear_indices();
  // Both triangles start at another corner but keep their winding: (0,1,2) becomes (1,2,0) and
  // (0,2,3) becomes (3,0,2). The reversed mesh below lists the second one backwards instead.
  AddIndices(&rolled, {1, 2, 0, 3, 0, 2});
  EXPECT_TRUE(MeshesEquivalent(quad, rolled, 0));
  Mesh reversed = quad;
  reversed.clear_indices();
  AddIndices(&reversed, {0, 1, 2, 3, 2, 0});
  EXPECT_FALSE(MeshesEquivalent(quad, reversed, 0));
  Mesh moved = quad;
  // The quad has u = 1 here, so the difference of about 0.01 lies between the two tolerances
  // tried.
  moved.mutable_vertices(1)->mutable_texture_coordinate()->set_u(1.01f);
  EXPECT_FALSE(MeshesEquivalent(quad, moved, 0.001f));
  EXPECT_TRUE(MeshesEquivalent(quad, moved, 0.02f));
  moved.mutable_vertices(1)->mutable_texture_coordinate()->set_u(std::nanf(""));
  EXPECT_FALSE(MeshesEquivalent(quad, moved, 1e9f));
  Mesh fewer = quad;
  fewer.mutable_vertices()->RemoveLast();
  EXPECT_FALSE(MeshesEquivalent(quad, fewer, 1));
}

}  // namespace
}  // namespace tessaly
