/*
 * Tests the layout value type together with the mesh references and rendering configs it is built
 * from. Small quads made on the fly stand for eye meshes, and shifting a quad sideways gives a
 * mesh of the same size but different content. The cases cover crop validity and degrees, which
 * members take part in equality, how mesh content is hashed, and the texture area of each eye.
 * Death tests pin the checks that abort on invalid arguments.
 */
#include "vr/tessaly/media/spherical_frame_layout.h"

#include <cmath>
#include <limits>
#include <memory>

#include "gtest/gtest.h"
#include "vr/tessaly/common/math_util.h"

namespace tessaly {
namespace {

// Makes a unit square at z = -1 from two triangles sharing the corners 0 and 2. The offset moves
// the positions but not the texture coordinates. Each call allocates a new mesh, so two equal
// results show that content is compared, not pointers.
std::shared_ptr<const Mesh> Quad(float x_offset = 0) {
  auto mesh = std::make_shared<Mesh>();
  const float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (const auto& c : corners) {
    Mesh::Vertex* v = mesh->add_vertices();
    v->mutable_position()->set_x(c[0] + x_offset);
    v->mutable_position()->set_y(c[1]);
    v->mutable_position()->set_z(-1);
    v->mutable_texture_coordinate()->set_u(c[0]);
    v->mutable_texture_coordinate()->set_v(c[1]);
  }
  for (int i : {0, 1, 2, 0, 2, 3}) mesh->add_indices(i);
  return mesh;
}

using EquirectCrop = SphericalFrameLayout::EquirectCrop;

// The rows 0.5 + 0.5 and 0.7 + 0.3 both sum to exactly 1 in double arithmetic and so sit on the
// excluded boundary. The NaN and negative rows are invalid yet still count as cropped, because
// is_cropped() only asks whether a field differs from zero.
TEST(EquirectCropTest, Validity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    EquirectCrop crop;
    bool valid, cropped;
  } kCases[] = {
      {EquirectCrop(), true, false},
      {EquirectCrop(0.25, 0.25, 0.25, 0.25), true, true},
      {EquirectCrop(0.5, 0.5, 0, 0), false, true},
      {EquirectCrop(0, 0, 0.7, 0.3), false, true},
      {EquirectCrop(-0.1, 0, 0, 0), false, true},
      {EquirectCrop(nan, 0, 0, 0), false, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.crop.is_valid(), c.valid) << c.crop.top << " " << c.crop.left;
    EXPECT_EQ(c.crop.is_cropped(), c.cropped) << c.crop.top << " " << c.crop.left;
  }
}

TEST(EquirectCropTest, Degrees) {
  // Cutting a quarter from each edge leaves the central 180 by 90 degrees.
  const EquirectCrop crop(0.25, 0.25, 0.25, 0.25);
  EXPECT_DOUBLE_EQ(crop.GetLeftInDegrees(), -90);
  EXPECT_DOUBLE_EQ(crop.GetRightInDegrees(), 90);
  EXPECT_DOUBLE_EQ(crop.GetBottomInDegrees(), -45);
  EXPECT_DOUBLE_EQ(crop.GetTopInDegrees(), 45);
  const EquirectCrop full;
  EXPECT_DOUBLE_EQ(full.GetLeftInDegrees(), -180);
  EXPECT_DOUBLE_EQ(full.GetTopInDegrees(), 90);
}

TEST(SphericalFrameLayoutDeathTest, InvalidCropIsAProgrammingError) {
  // EXPECT_DEATH runs the statement in a child process, so the abort does not end the test run.
  // The pattern is a regular expression, hence the escaped parentheses. This crop dies in the
  // constructor.
  EXPECT_DEATH(SphericalFrameLayout::CreateEquirectangular(kMat3Identity, MONO,
                                                           EquirectCrop(0.5, 0.5, 0, 0)),
               "equirect_crop_.is_valid\\(\\)");
  // Here the crop itself can be built; the accessor is what refuses it, as a top cut of 1 leaves
  // no height.
  EXPECT_DEATH(EquirectCrop(1, 0, 0, 0).GetTopInDegrees(), "is_valid\\(\\)");
}

TEST(SphericalFrameLayoutTest, DefaultIsMonoFlat) {
  const SphericalFrameLayout layout;
  EXPECT_EQ(layout, SphericalFrameLayout::Create2D(MONO));
  EXPECT_EQ(layout.projection(), RECTANGULAR);
  EXPECT_EQ(layout.rotation(), kMat3Identity);
  EXPECT_FALSE(layout.rendering_configs().has_value());
  // The stereo mode alone is enough to make two flat layouts differ.
  EXPECT_NE(layout, SphericalFrameLayout::Create2D(LEFT_RIGHT));
}

TEST(SphericalFrameLayoutTest, Equality) {
  const glm::mat3 yaw = EulerDegreesToMat3(30, 0, 0);
  const MeshReference a{SingleMeshReference(Quad())};
  const MeshReference b{SingleMeshReference(Quad(0.5f))};
  const auto equi = SphericalFrameLayout::CreateEquirectangular(yaw, TOP_BOTTOM);
  // The crop takes no part.
  EXPECT_EQ(equi, SphericalFrameLayout::CreateEquirectangular(
                      yaw, TOP_BOTTOM, EquirectCrop(0.1, 0.1, 0.2, 0.2)));
  // Same projection and stereo mode, so the rotation decides.
  EXPECT_NE(equi, SphericalFrameLayout::CreateEquirectangular(kMat3Identity, TOP_BOTTOM));
  // Meshes count only for mesh projections.
  EXPECT_EQ(SphericalFrameLayout(EQUIRECTANGULAR, yaw, EquirectCrop(), MONO),
            SphericalFrameLayout(EQUIRECTANGULAR, yaw, EquirectCrop(), MONO));
  // The second quad is a separate allocation with the same content as a.
  EXPECT_EQ(SphericalFrameLayout::CreateMesh(yaw, a, MONO),
            SphericalFrameLayout::CreateMesh(yaw, MeshReference{SingleMeshReference(Quad())},
                                             MONO));
  EXPECT_NE(SphericalFrameLayout::CreateMesh(yaw, a, MONO),
            SphericalFrameLayout::CreateMesh(yaw, b, MONO));
  // A NaN rotation never equals itself.
  glm::mat3 nan_rotation = kMat3Identity;
  // One NaN on the diagonal is enough, since each of the nine entries is compared.
  nan_rotation[1][1] = std::nanf("");
  const auto nan_layout = SphericalFrameLayout::CreateEquirectangular(nan_rotation, MONO);
  // The same object stands on both sides: equality has no shortcut for identity.
  EXPECT_NE(nan_layout, nan_layout);
}

TEST(SphericalFrameLayoutTest, CompositeComparesItsConfigs) {
  const MeshReference a{SingleMeshReference(Quad())};
  const MeshReference b{SingleMeshReference(Quad(0.5f))};
  const auto one = SphericalFrameLayout::CreateComposite(kMat3Identity, {RenderingConfig(MONO, a)});
  EXPECT_EQ(one.projection(), UNSPECIFIED_PROJECTION);
  EXPECT_EQ(one.stereo_mode(), UNSPECIFIED_STEREO_MODE);
  EXPECT_EQ(one, SphericalFrameLayout::CreateComposite(kMat3Identity, {RenderingConfig(MONO, a)}));
  EXPECT_NE(one, SphericalFrameLayout::CreateComposite(kMat3Identity, {RenderingConfig(MONO, b)}));
  // The first configs match, so the list length makes the difference.
  EXPECT_NE(one, SphericalFrameLayout::CreateComposite(
                     kMat3Identity, {RenderingConfig(MONO, a), RenderingConfig(MONO, a)}));
  // Absent configs differ from an empty list.
  EXPECT_NE(SphericalFrameLayout::CreateComposite(kMat3Identity, {}),
            SphericalFrameLayout(UNSPECIFIED_PROJECTION, kMat3Identity, EquirectCrop(),
                                 UNSPECIFIED_STEREO_MODE));
}

TEST(MeshReferenceTest, EqualityByCountsAndHash) {
  const auto mesh = Quad();
  const SingleMeshReference ref(mesh);
  EXPECT_EQ(ref, SingleMeshReference(mesh));
  // A deep copy has another address but equal content.
  EXPECT_EQ(ref, SingleMeshReference(std::make_shared<const Mesh>(*mesh)));
  EXPECT_EQ(SingleMeshReference(), SingleMeshReference());
  EXPECT_NE(ref, SingleMeshReference());
  EXPECT_NE(SingleMeshReference(), ref);
  EXPECT_NE(ref, SingleMeshReference(Quad(0.5f)));
  // The empty reference has the fixed hash 0.
  EXPECT_EQ(SingleMeshReference().hash(), 0u);

  // Both zeros hash alike.
  auto negative_zero = std::make_shared<Mesh>(*mesh);
  // -0.0f equals 0.0f but has a different sign bit, so hashing the raw bits would tell the two
  // meshes apart.
  negative_zero->mutable_vertices(0)->mutable_position()->set_x(-0.0f);
  EXPECT_EQ(ref.hash(), SingleMeshReference(negative_zero).hash());

  auto other_texture = std::make_shared<Mesh>(*mesh);
  other_texture->set_texture_id(3);
  EXPECT_NE(ref, SingleMeshReference(other_texture));

  // The one-argument form uses the same mesh for both eyes.
  EXPECT_EQ(MeshReference(ref), MeshReference(ref, ref));
  EXPECT_NE(MeshReference(ref), MeshReference(ref, SingleMeshReference()));
}

TEST(MeshReferenceTest, HashFoldsEveryField) {
  // Fold of the values 0x3f800000 (1.0f), then 0 four times, index 5,
  // geometry 1 and texture 0, worked out by hand with 64-bit wrap-around.
  Mesh mesh;
  // Only x is set. The unset y, z, u and v read as 0 and supply the four zero folds below.
  Mesh::Vertex* v = mesh.add_vertices();
  v->mutable_position()->set_x(1.0f);
  // A negative index shows how the value is widened: zero extension would fold 0xFFFFFFFF and give
  // another hash.
  mesh.add_indices(-1);
  uint64_t seed = 0;
  // Folding into a seed of 0 leaves just the sum, so the first step gives 0x3f800000 +
  // 0x9e3779b97f4a7c15 = 0x9e3779b9beca7c15. The added constant makes a zero value change the seed
  // too, and the shifts make the order of folds matter.
  auto fold = [&seed](uint64_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  fold(0x3f800000u);
  for (int i = 0; i < 4; ++i) fold(0);
  fold(0xFFFFFFFFFFFFFFFFULL);  // -1 sign-extended
  fold(1);
  fold(0);
  EXPECT_EQ(HashMeshContent(mesh), seed);
}

TEST(RenderingConfigTest, EyeScaleAndOffset) {
  const MeshReference mesh{SingleMeshReference(Quad())};
  const RenderingConfig lr(LEFT_RIGHT, mesh), tb(TOP_BOTTOM, mesh), mono(MONO, mesh);
  // Side by side, the right eye starts at u = 0.5; in the top-bottom mode it is the left eye that
  // starts at v = 0.5. Mono has no offset, and both eyes use the full frame.
  EXPECT_EQ(lr.GetEyeUvOffset(RIGHT_EYE), glm::vec2(0.5f, 0));
  EXPECT_EQ(lr.GetEyeUvOffset(LEFT_EYE), glm::vec2(0, 0));
  EXPECT_EQ(tb.GetEyeUvOffset(LEFT_EYE), glm::vec2(0, 0.5f));
  EXPECT_EQ(tb.GetEyeUvOffset(RIGHT_EYE), glm::vec2(0, 0));
  EXPECT_EQ(mono.GetEyeUvOffset(RIGHT_EYE), glm::vec2(0, 0));
  EXPECT_EQ(lr.GetEyeUvScale(), glm::vec2(0.5f, 1));
  EXPECT_EQ(tb.GetEyeUvScale(), glm::vec2(1, 0.5f));
  EXPECT_EQ(mono.GetEyeUvScale(), glm::vec2(1, 1));
  // Comparing addresses shows that the config hands out its stored mesh, not a copy.
  EXPECT_EQ(&lr.GetEyeMesh(RIGHT_EYE), &lr.mesh().right());
}

TEST(RenderingConfigDeathTest, NeedsBothMeshesAndAStereoMode) {
  const SingleMeshReference ref(Quad());
  // A mesh for one eye only is refused, and so, below, is a complete pair without a stereo mode.
  EXPECT_DEATH(RenderingConfig(MONO, MeshReference(ref, SingleMeshReference())),
               "IsValid\\(\\)");
  EXPECT_DEATH(RenderingConfig(UNSPECIFIED_STEREO_MODE, MeshReference(ref)), "IsValid\\(\\)");
}

}  // namespace
}  // namespace tessaly
