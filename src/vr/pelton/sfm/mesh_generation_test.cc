#include "vr/pelton/sfm/mesh_generation.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "Eigen/Core"
#include "Eigen/Geometry"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/tessaly/geometry/mesh_util.h"
#include "vr/tessaly/projection_codec/mesh_decoder_sink.h"
#include "vr/tessaly/projection_codec/projection_encoder.h"

namespace vr_pelton {
namespace {

using testing::ElementsAre;
using vision::sfm::Camera;
using vision::sfm::ProjectionType;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDeg = M_PI / 180;

Eigen::Vector3d Position(const tessaly::Mesh::Vertex& vertex) {
  return {vertex.position().x(), vertex.position().y(), vertex.position().z()};
}

// The non-degenerate triangles of a strip, every other one turned so that
// all keep the winding of the first.
std::vector<std::array<int, 3>> StripTriangles(const tessaly::Mesh& mesh) {
  std::vector<std::array<int, 3>> triangles;
  for (int k = 0; k + 2 < mesh.indices_size(); ++k) {
    std::array<int, 3> t = {mesh.indices(k), mesh.indices(k + 1), mesh.indices(k + 2)};
    if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
    if (k % 2 == 1) std::swap(t[0], t[1]);
    triangles.push_back(t);
  }
  return triangles;
}

// The crop the metadata injection makes for a centred 180 × 180 degree video:
// 100 units per degree.
const PanoCrop kFront180{36000, 18000, 18000, 18000, -90, -90};

TEST(MeshGenerationTest, CroppedEquirect180x180Centred) {
  constexpr int kColumns = 40, kRows = 40;
  std::unique_ptr<tessaly::Mesh> mesh = CreateMeshForCroppedEquirect(kFront180, kColumns, kRows);
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->geometry_type(), tessaly::Mesh::TRIANGLE_STRIP);
  ASSERT_EQ(mesh->vertices_size(), kColumns * kRows);

  // Column j, row i is vertex j·rows + i; it shows longitude -90 + 180·j/39
  // (right positive) and elevation 90 - 180·i/39 (up positive), and the mesh
  // frame has y up and looks along -z.
  for (int j = 0; j < kColumns; ++j) {
    for (int i = 0; i < kRows; ++i) {
      const tessaly::Mesh::Vertex& vertex = mesh->vertices(j * kRows + i);
      const double longitude = (-90 + 180.0 * j / (kColumns - 1)) * kDeg;
      const double elevation = (90 - 180.0 * i / (kRows - 1)) * kDeg;
      const Eigen::Vector3d want(std::sin(longitude) * std::cos(elevation), std::sin(elevation),
                                 -std::cos(longitude) * std::cos(elevation));
      EXPECT_NEAR((Position(vertex) - want).norm(), 0, 1e-6) << j << "," << i;
      EXPECT_NEAR(Position(vertex).norm(), 1, 1e-6);
      EXPECT_FLOAT_EQ(vertex.texture_coordinate().u(), static_cast<float>(j / 39.0));
      EXPECT_FLOAT_EQ(vertex.texture_coordinate().v(), static_cast<float>(1 - i / 39.0));
    }
  }
  // The first column's top and bottom vertices sit on the poles.
  EXPECT_NEAR((Position(mesh->vertices(0)) - Eigen::Vector3d(0, 1, 0)).norm(), 0, 1e-6);
  EXPECT_GT(Position(mesh->vertices(kRows - 1)).y(), -1.0001);
  EXPECT_LT(Position(mesh->vertices(kRows - 1)).y(), -0.9999);

  // 39 strips of 2·40 indices, each followed by a degenerate pair.
  ASSERT_EQ(mesh->indices_size(), 39 * (2 * 40 + 2));
  EXPECT_THAT(std::vector<int>(mesh->indices().begin(), mesh->indices().begin() + 6),
              ElementsAre(0, 1, 40, 41, 80, 81));
  // End of the first strip: the last column's pair, then (39·40 + 1, 1).
  EXPECT_EQ(mesh->indices(78), 39 * 40);
  EXPECT_EQ(mesh->indices(79), 39 * 40 + 1);
  EXPECT_EQ(mesh->indices(80), 39 * 40 + 1);
  EXPECT_EQ(mesh->indices(81), 1);
  EXPECT_EQ(mesh->indices(82), 1);  // second strip starts at row 1
  EXPECT_EQ(mesh->indices(83), 2);
  for (int index : mesh->indices()) {
    ASSERT_GE(index, 0);
    ASSERT_LT(index, kColumns * kRows);
  }

  // Geometry the indices make: 39 × 39 cells of two triangles each, all
  // wound one way (front faces towards the viewer at the centre), together
  // covering the front hemisphere (2π steradians, less the flat-facet deficit).
  const std::vector<std::array<int, 3>> triangles = StripTriangles(*mesh);
  EXPECT_EQ(triangles.size(), 2u * 39 * 39);
  double area = 0;
  int towards_centre = 0;
  int on_pole = 0;
  for (const auto& t : triangles) {
    const Eigen::Vector3d a = Position(mesh->vertices(t[0]));
    const Eigen::Vector3d b = Position(mesh->vertices(t[1]));
    const Eigen::Vector3d c = Position(mesh->vertices(t[2]));
    const Eigen::Vector3d normal = (b - a).cross(c - a);
    area += normal.norm() / 2;
    // Triangles with two corners on a pole have no area and no facing.
    if (normal.norm() < 1e-9) {
      ++on_pole;
    } else if (normal.dot(a + b + c) < 0) {
      ++towards_centre;
    }
  }
  EXPECT_EQ(on_pole, 2 * 39);  // one per pole per column pair
  EXPECT_EQ(towards_centre + on_pole, static_cast<int>(triangles.size()));
  EXPECT_NEAR(area, 2 * M_PI, 2 * M_PI * 0.005);
  EXPECT_LT(area, 2 * M_PI);
}

TEST(MeshGenerationTest, StripIndicesForTwoOuterSamplesOfThreeVertices) {
  auto camera = GeneralizedCamera::CreateCroppedEquirectCamera({4, 2, 4, 2, -180, -90});
  std::unique_ptr<tessaly::Mesh> mesh = CreateFullImageMeshForGeneralizedCamera(*camera, 2, 3);
  ASSERT_NE(mesh, nullptr);
  EXPECT_THAT(std::vector<int>(mesh->indices().begin(), mesh->indices().end()),
              ElementsAre(0, 1, 3, 4, 4, 1, 1, 2, 4, 5, 5, 2));
}

TEST(MeshGenerationTest, TwoByTwoFullPanoramaMesh) {
  auto camera = GeneralizedCamera::CreateCroppedEquirectCamera({400, 200, 400, 200, -180, -90});
  std::unique_ptr<tessaly::Mesh> mesh = CreateFullImageMeshForGeneralizedCamera(*camera, 2, 2);
  ASSERT_NE(mesh, nullptr);
  ASSERT_EQ(mesh->vertices_size(), 4);
  const float want_uv[4][2] = {{0, 1}, {0, 0}, {1, 1}, {1, 0}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(mesh->vertices(k).texture_coordinate().u(), want_uv[k][0]) << k;
    EXPECT_EQ(mesh->vertices(k).texture_coordinate().v(), want_uv[k][1]) << k;
  }
  // Top corners at the zenith (mesh y up), bottom corners at the nadir.
  EXPECT_NEAR(mesh->vertices(0).position().y(), 1, 1e-6);
  EXPECT_NEAR(mesh->vertices(1).position().y(), -1, 1e-6);
  EXPECT_EQ(mesh->indices_size(), 6);
}

TEST(MeshGenerationTest, SingleSampleAxisHasNoIndices) {
  auto camera = GeneralizedCamera::CreateCroppedEquirectCamera({400, 200, 400, 200, -180, -90});
  std::unique_ptr<tessaly::Mesh> mesh = CreateFullImageMeshForGeneralizedCamera(*camera, 3, 1);
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->vertices_size(), 3);
  EXPECT_EQ(mesh->indices_size(), 0);
  EXPECT_EQ(mesh->geometry_type(), tessaly::Mesh::TRIANGLE_STRIP);
}

TEST(MeshGenerationTest, MeshFromFieldOfViewUsesTheUnitCrop) {
  const double yaw[2] = {-90, 90};
  const double pitch[2] = {-60, 60};
  std::unique_ptr<tessaly::Mesh> from_fov = CreateCroppedEquirectMeshFromFOV(yaw, pitch, 9, 7);
  std::unique_ptr<tessaly::Mesh> from_crop =
      CreateMeshForCroppedEquirect({2, 1.5, 1, 1, -90, -60}, 9, 7);
  ASSERT_NE(from_fov, nullptr);
  ASSERT_NE(from_crop, nullptr);
  EXPECT_EQ(from_fov->SerializeAsString(), from_crop->SerializeAsString());
  // The first row is the window's pitch start: 60 degrees up.
  EXPECT_NEAR(from_fov->vertices(0).position().y(), std::sin(60 * kDeg), 1e-6);
}

TEST(MeshGenerationTest, RefusesNonFiniteAndEmptyInput) {
  EXPECT_EQ(CreateMeshForCroppedEquirect({36000, 18000, 18000, 18000, kNaN, -90}, 40, 40), nullptr);
  EXPECT_EQ(CreateMeshForCroppedEquirect({kNaN, 18000, 18000, 18000, -90, -90}, 40, 40), nullptr);
  EXPECT_EQ(CreateMeshForCroppedEquirect(kFront180, 0, 40), nullptr);
  EXPECT_EQ(CreateMeshForCroppedEquirect(kFront180, 40, -1), nullptr);
  const double nan_range[2] = {kNaN, 90};
  const double pitch[2] = {-60, 60};
  const double inverted[2] = {90, -90};
  const double empty[2] = {10, 10};
  EXPECT_EQ(CreateCroppedEquirectMeshFromFOV(nan_range, pitch, 4, 4), nullptr);
  EXPECT_EQ(CreateCroppedEquirectMeshFromFOV(pitch, nan_range, 4, 4), nullptr);
  EXPECT_EQ(CreateCroppedEquirectMeshFromFOV(inverted, pitch, 4, 4), nullptr);
  EXPECT_EQ(CreateCroppedEquirectMeshFromFOV(empty, pitch, 4, 4), nullptr);
}

tessaly::Mesh OneVertexMesh(float x, float y, float z) {
  tessaly::Mesh mesh;
  tessaly::Mesh::Vertex* vertex = mesh.add_vertices();
  vertex->mutable_position()->set_x(x);
  vertex->mutable_position()->set_y(y);
  vertex->mutable_position()->set_z(z);
  vertex->mutable_texture_coordinate()->set_u(0.25f);
  vertex->mutable_texture_coordinate()->set_v(0.75f);
  mesh.add_indices(0);
  return mesh;
}

TEST(MeshGenerationTest, ReprojectionMovesVerticesOntoTheImagePlane) {
  auto camera = GeneralizedCamera::CreateCroppedEquirectCamera({4000, 2000, 4000, 2000, -180, -90});
  struct Case {
    std::array<float, 3> position;
    std::array<float, 3> want;
  };
  const Case cases[] = {
      {{0, 0, -1}, {0, 0, -1}},       // forward: the image centre
      {{1, 0, 0}, {0.5f, 0, -1}},     // right: three quarters across
      {{0, 0.5f, -0.5f}, {0, 0.5f, -1}},  // 45 degrees up: a quarter from the top
  };
  for (const Case& c : cases) {
    const tessaly::Mesh mesh = OneVertexMesh(c.position[0], c.position[1], c.position[2]);
    std::unique_ptr<tessaly::Mesh> moved = CreateMeshForReprojection(*camera, mesh);
    ASSERT_NE(moved, nullptr);
    const tessaly::Mesh::Vertex& v = moved->vertices(0);
    EXPECT_NEAR(v.position().x(), c.want[0], 1e-6);
    EXPECT_NEAR(v.position().y(), c.want[1], 1e-6);
    EXPECT_EQ(v.position().z(), -1);
    EXPECT_EQ(v.texture_coordinate().u(), 0.25f);
    EXPECT_EQ(v.texture_coordinate().v(), 0.75f);
    EXPECT_EQ(moved->indices_size(), 1);
  }
  // A vertex without a direction, or with a NaN one, is refused.
  EXPECT_EQ(CreateMeshForReprojection(*camera, OneVertexMesh(0, 0, 0)), nullptr);
  EXPECT_EQ(CreateMeshForReprojection(*camera, OneVertexMesh(std::nanf(""), 0, -1)), nullptr);
}

Camera Lens(ProjectionType type, double focal_length) {
  Camera camera(type);
  camera.SetImageSize(1920, 1080);
  camera.SetFocalLength(focal_length);
  camera.SetPrincipalPoint(965, 530);
  camera.SetRadialDistortion(-0.02, 0.004, 0);
  return camera;
}

// Every vertex shows, at its texture coordinate, the direction it holds.
void ExpectVerticesWhereTheCameraSeesThem(const Camera& camera, const tessaly::Mesh& mesh) {
  const double width = camera.ImageSizeX(), height = camera.ImageSizeY();
  for (const tessaly::Mesh::Vertex& vertex : mesh.vertices()) {
    const double u = vertex.texture_coordinate().u(), v = vertex.texture_coordinate().v();
    ASSERT_GE(u, 0);
    ASSERT_LE(u, 1);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 1);
    const double pixel[2] = {u * width, (1 - v) * height};
    double ray[3];
    camera.PixelToRay(pixel, ray);
    const Eigen::Vector3d want(ray[0], -ray[1], -ray[2]);
    EXPECT_NEAR((Position(vertex) - want).norm(), 0, 1e-5) << pixel[0] << "," << pixel[1];
  }
}

TEST(MeshGenerationTest, FisheyeMeshFollowsTheImageCircle) {
  // f = 300: the 180-degree circle (radius ≈ 300·π/2) lies inside the image.
  const Camera camera = Lens(ProjectionType::FISHEYE, 300);
  std::unique_ptr<tessaly::Mesh> mesh = CreateMeshForCamera(camera, 9, 11);
  ASSERT_NE(mesh, nullptr);
  ASSERT_EQ(mesh->vertices_size(), 99);
  EXPECT_EQ(mesh->indices_size(), 8 * (2 * 11 + 2));
  ExpectVerticesWhereTheCameraSeesThem(camera, *mesh);
  // Rows run from the bottom of the circle up; the outermost rows collapse
  // to (nearly) one point and the middle row spans the circle's diameter.
  const auto& first_row_left = mesh->vertices(0).texture_coordinate();
  const auto& first_row_right = mesh->vertices(8).texture_coordinate();
  EXPECT_LT(first_row_left.v(), 0.5);
  EXPECT_NEAR(first_row_left.u(), first_row_right.u(), 0.02);
  const auto& middle_left = mesh->vertices(5 * 9).texture_coordinate();
  const auto& middle_right = mesh->vertices(5 * 9 + 8).texture_coordinate();
  EXPECT_GT((middle_right.u() - middle_left.u()) * 1920, 800);
  // The middle row's ends are about 90 degrees off the axis.
  EXPECT_NEAR(mesh->vertices(5 * 9).position().z(), 0, 0.05);
}

TEST(MeshGenerationTest, FisheyeCircleLargerThanTheImageIsClampedToIt) {
  const Camera camera = Lens(ProjectionType::FISHEYE, 700);
  std::unique_ptr<tessaly::Mesh> mesh = CreateMeshForCamera(camera, 8, 8);
  ASSERT_NE(mesh, nullptr);
  ExpectVerticesWhereTheCameraSeesThem(camera, *mesh);
  // First row on the bottom image edge, last on the top, each row spanning
  // the whole width where the circle leaves the image.
  EXPECT_EQ(mesh->vertices(0).texture_coordinate().v(), 0);
  EXPECT_EQ(mesh->vertices(63).texture_coordinate().v(), 1);
  EXPECT_EQ(mesh->vertices(3 * 8).texture_coordinate().u(), 0);
  EXPECT_EQ(mesh->vertices(3 * 8 + 7).texture_coordinate().u(), 1);
}

TEST(MeshGenerationTest, PerspectiveMeshCoversTheWholeImage) {
  const Camera camera = Lens(ProjectionType::PERSPECTIVE, 1000);
  std::unique_ptr<tessaly::Mesh> mesh = CreateMeshForCamera(camera, 5, 4);
  ASSERT_NE(mesh, nullptr);
  ExpectVerticesWhereTheCameraSeesThem(camera, *mesh);
  const auto& bottom_left = mesh->vertices(0).texture_coordinate();
  const auto& top_right = mesh->vertices(19).texture_coordinate();
  EXPECT_EQ(bottom_left.u(), 0);
  EXPECT_EQ(bottom_left.v(), 0);
  EXPECT_EQ(top_right.u(), 1);
  EXPECT_EQ(top_right.v(), 1);
}

TEST(MeshGenerationTest, CameraMeshFailures) {
  // Turned around: every ray of the image points backward in the world, so
  // snapping finds nothing and the grid keeps backward rays.
  Camera backward = Lens(ProjectionType::PERSPECTIVE, 1000);
  const double half_turn[3] = {0, M_PI, 0};
  backward.SetOrientationFromAngleAxis(half_turn);
  EXPECT_EQ(CreateMeshForCamera(backward, 4, 4), nullptr);

  // Calibrations from outside never reach the snapping's checks.
  Camera off_image = Lens(ProjectionType::FISHEYE, 300);
  off_image.SetPrincipalPoint(-5, 530);
  EXPECT_EQ(CreateMeshForCamera(off_image, 4, 4), nullptr);
  Camera nan = Lens(ProjectionType::FISHEYE, 300);
  nan.SetFocalLength(kNaN);
  EXPECT_EQ(CreateMeshForCamera(nan, 4, 4), nullptr);
  Camera flat = Lens(ProjectionType::PERSPECTIVE, 1000);
  flat.SetPixelAspectRatio(0);
  EXPECT_EQ(CreateMeshForCamera(flat, 4, 4), nullptr);
  EXPECT_EQ(CreateMeshForCamera(Lens(ProjectionType::FISHEYE, 300), 1, 4), nullptr);
}

TEST(MeshGenerationTest, GeneratedMeshSurvivesTheProjectionBoxCodec) {
  std::unique_ptr<tessaly::Mesh> mesh = CreateMeshForCroppedEquirect(kFront180, 40, 40);
  ASSERT_NE(mesh, nullptr);
  for (auto type : {tessaly::ProjectionEncoder::kRaw, tessaly::ProjectionEncoder::kDeflate}) {
    util::StatusOr<tessaly::ProjectionEncoder::EncodedBox> box =
        tessaly::ProjectionEncoder::EncodeSingleMeshProto(*mesh, type);
    ASSERT_TRUE(box.ok()) << box.status();
    std::vector<tessaly::MeshCollection> collections;
    tessaly::MeshDecoderSink::Decode((*box)->data(), (*box)->size(), &collections);
    ASSERT_EQ(collections.size(), 1u);
    ASSERT_EQ(collections[0].meshes.size(), 1u);
    const tessaly::Mesh& decoded = *collections[0].meshes[0];
    EXPECT_EQ(decoded.geometry_type(), tessaly::Mesh::TRIANGLE_STRIP);
    // The payload shares coordinates that agree within 1e-6 (the first of
    // them stands for all), so the mesh comes back within that.
    EXPECT_TRUE(tessaly::MeshesEquivalent(*mesh, decoded, 1e-6f)) << type;
    EXPECT_FALSE(tessaly::MeshesEquivalent(*mesh, decoded, 0.0f)) << "the check is not vacuous";
    EXPECT_EQ(std::vector<int>(decoded.indices().begin(), decoded.indices().end()),
              std::vector<int>(mesh->indices().begin(), mesh->indices().end()));
  }
}

}  // namespace
}  // namespace vr_pelton
