/*
 * Round-trip checks: a known camera or crop is turned into a textured mesh, the code under test
 * recovers a camera from that mesh, and the result is compared with the starting one. Comparison
 * goes through camera parameters for a fisheye lens and through projected pixels for panoramas,
 * where ExpectSameProjection serves both the equirectangular and the foveated fits. The sanitizer
 * tests feed such meshes, intact or damaged, through SanitizeMesh and check its return code,
 * reported type and log text. Mesh space looks along -z with y up and texture v growing upwards,
 * while camera space looks along +z with pixel rows growing downwards.
 */
#include "vr/pelton/sfm/camera_from_mesh.h"

#include <cmath>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/sfm/mesh_generation.h"
#include "vr/pelton/sfm/mesh_sanitizer.h"

namespace vr_pelton {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using vision::sfm::Camera;
using vision::sfm::ProjectionType;

// A square fisheye lens whose 180-degree circle fills the image.
Camera Fisheye(double roll = 0, double tilt = 0, double k1 = -0.02) {
  Camera camera(ProjectionType::FISHEYE);
  camera.SetImageSize(1920, 1920);
  camera.SetFocalLength(600);
  // The principal point sits 3.5 and 4.75 pixels off the image middle (960, 960), so a fit that
  // merely assumed the middle would miss the tests' 0.5 pixel tolerance.
  camera.SetPrincipalPoint(963.5, 955.25);
  camera.SetRadialDistortion(k1, 0.004, 0);
  // One angle-axis vector holds both turns, so tilt about x and roll about z are independent only
  // while one of them is zero, as in the calls below.
  const double aa[3] = {tilt, 0, roll};
  camera.SetOrientationFromAngleAxis(aa);
  return camera;
}

// The full size is that of the whole 360 by 180 degree panorama in pixels, the crop size is the
// window cut from it, and the start angles are the window's first column and row in degrees.
PanoCrop Crop(double full_width, double full_height, int crop_width, int crop_height,
              double yaw_start, double pitch_start) {
  PanoCrop crop;
  crop.full_width = full_width;
  crop.full_height = full_height;
  crop.crop_width = crop_width;
  crop.crop_height = crop_height;
  crop.yaw_start = yaw_start;
  crop.pitch_start = pitch_start;
  return crop;
}

// The vertex belongs to the mesh, so the returned pointer must not be freed and dies with the
// mesh. Positions need not have unit length or even be finite; several tests rely on passing NaN
// through here.
tessaly::Mesh::Vertex* AddVertex(tessaly::Mesh* mesh, float x, float y, float z, float u, float v) {
  tessaly::Mesh::Vertex* vertex = mesh->add_vertices();
  vertex->mutable_position()->set_x(x);
  vertex->mutable_position()->set_y(y);
  vertex->mutable_position()->set_z(z);
  vertex->mutable_texture_coordinate()->set_u(u);
  vertex->mutable_texture_coordinate()->set_v(v);
  return vertex;
}

// The directions of a grid over the front hemisphere, in camera frame.
std::vector<std::array<double, 4>> FrontDirections() {
  std::vector<std::array<double, 4>> out;
  // The grid reaches about 69 degrees each way, which stays clear of the poles, where yaw has no
  // meaning, and of the 90 degree limit of a front hemisphere. The fourth component is 0, making
  // each entry a point at infinity, so a camera's position has no influence on its pixel.
  for (double yaw = -1.2; yaw <= 1.2; yaw += 0.3) {
    for (double pitch = -1.2; pitch <= 1.2; pitch += 0.3) {
      out.push_back(
          {std::sin(yaw) * std::cos(pitch), std::sin(pitch), std::cos(yaw) * std::cos(pitch), 0});
    }
  }
  return out;
}

// Both cameras show every front direction within `tolerance` pixels.
void ExpectSameProjection(const GeneralizedCamera& want, const GeneralizedCamera& got,
                          double tolerance) {
  // Pixels are only comparable at equal image size, so a fit made at another size has to be
  // resized before it is passed in.
  ASSERT_EQ(want.ImageSizeX(), got.ImageSizeX());
  ASSERT_EQ(want.ImageSizeY(), got.ImageSizeY());
  for (const auto& d : FrontDirections()) {
    double a[2], b[2];
    // Directions the expected camera cannot see are skipped, but whatever it does see the fitted
    // camera must see too.
    if (!want.Project(d.data(), a)) continue;
    ASSERT_TRUE(got.Project(d.data(), b));
    // A 360-degree camera may put the seam's pixels one turn apart.
    double dx = a[0] - b[0];
    const double m = want.GetModulusX();
    // Whole turns are removed by rounding to the nearest one: with m = 4000, columns 3999 and 1
    // give dx = 3998, one turn is taken off, and -2 is left. A modulus of 0 marks a camera that
    // does not wrap, and dividing by it must be avoided.
    if (m > 0) dx -= m * std::round(dx / m);
    EXPECT_NEAR(dx, 0, tolerance) << d[0] << " " << d[1] << " " << d[2];
    EXPECT_NEAR(a[1], b[1], tolerance) << d[0] << " " << d[1] << " " << d[2];
  }
}

TEST(CameraFromMeshTest, FitsFisheyeLensesBack) {
  const struct {
    const char* name;
    Camera camera;
    // Zero turns subsampling off and fits every vertex.
    int max_vertices;
  } cases[] = {
      {"plain", Fisheye(), 200},
      {"rolled a quarter turn", Fisheye(M_PI / 2), 200},
      {"all vertices", Fisheye(0.1, 0, -0.05), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<tessaly::Mesh> mesh = CreateMeshForCamera(c.camera, 30, 30);
    ASSERT_NE(mesh, nullptr);
    // The metadata template supplies the image size, which the mesh cannot: its texture
    // coordinates only run from 0 to 1, so focal length in pixels is undefined without it.
    std::unique_ptr<Camera> fit = CameraFromMeshWithVertexSubsampling(
        *mesh, GetViewMetadataTemplateForCameraFromMesh(1920, 1920), c.max_vertices);
    ASSERT_NE(fit, nullptr);
    // Half a percent of 600 allows 3 pixels of error in the focal length.
    EXPECT_NEAR(fit->FocalLength(), c.camera.FocalLength(), 0.005 * c.camera.FocalLength());
    EXPECT_NEAR(fit->PrincipalPointX(), c.camera.PrincipalPointX(), 0.5);
    EXPECT_NEAR(fit->PrincipalPointY(), c.camera.PrincipalPointY(), 0.5);
    double want[3], got[3];
    c.camera.GetOrientationAsAngleAxis(want);
    fit->GetOrientationAsAngleAxis(got);
    // These cameras turn about z alone, so the third angle-axis component is the roll in radians:
    // 0, a quarter turn, or 0.1.
    EXPECT_NEAR(got[2], want[2], 1e-3);
    EXPECT_EQ(fit->ImageSizeX(), 1920);
  }
}

TEST(CameraFromMeshTest, DropsNonFiniteVerticesAndTheCentreVertex) {
  const Camera camera = Fisheye();
  std::unique_ptr<tessaly::Mesh> mesh = CreateMeshForCamera(camera, 20, 20);
  ASSERT_NE(mesh, nullptr);
  // A vertex at the principal point (no focal length to read off it), and
  // vertices with NaN or infinite parts, spread through the mesh.
  tessaly::Mesh dirty;
  const float nan = std::nanf(""), inf = INFINITY;
  // v is flipped against the pixel row, hence 1 - 955.25 / 1920. The direction (0, 0, -1) is
  // straight ahead in mesh space.
  AddVertex(&dirty, 0, 0, -1, 963.5f / 1920, 1 - 955.25f / 1920);
  for (int i = 0; i < mesh->vertices_size(); ++i) {
    *dirty.add_vertices() = mesh->vertices(i);
    // The differing strides scatter the bad vertices along the whole list, so a subsampled pass
    // can run into them as well as a full one. At i = 0 all three kinds are added in a row.
    if (i % 7 == 0) AddVertex(&dirty, nan, 0, -1, 0.5f, 0.5f);
    if (i % 11 == 0) AddVertex(&dirty, 0.2f, 0, -1, inf, 0.5f);
    if (i % 13 == 0) AddVertex(&dirty, 0.2f, 0, -1, 0.4f, nan);
  }
  // Both paths have to filter: 0 uses the full list, 100 picks from it.
  for (int max_vertices : {0, 100}) {
    SCOPED_TRACE(max_vertices);
    std::unique_ptr<Camera> fit = CameraFromMeshWithVertexSubsampling(
        dirty, GetViewMetadataTemplateForCameraFromMesh(1920, 1920), max_vertices);
    ASSERT_NE(fit, nullptr);
    EXPECT_NEAR(fit->FocalLength(), 600, 3);
    EXPECT_NEAR(fit->PrincipalPointX(), 963.5, 0.5);
    EXPECT_NEAR(fit->PrincipalPointY(), 955.25, 0.5);
  }
}

TEST(CameraFromMeshTest, NeedsSevenVerticesAndAnImageSize) {
  std::unique_ptr<tessaly::Mesh> mesh = CreateMeshForCamera(Fisheye(), 4, 4);
  ASSERT_NE(mesh, nullptr);
  tessaly::Mesh seven;
  // Taking every second vertex, indices 0 to 12, spans more of the small grid than the first seven
  // would.
  for (int i = 0; i < 7; ++i) *seven.add_vertices() = mesh->vertices(i * 2);
  tessaly::Mesh six = seven;
  // The two meshes differ by one vertex only, which pins the minimum at exactly seven.
  six.mutable_vertices()->RemoveLast();
  const auto meta = GetViewMetadataTemplateForCameraFromMesh(1920, 1920);
  EXPECT_NE(CameraFromMesh(seven, meta), nullptr);
  // Capture starts after the successful fit, so the messages checked below come from the two
  // refused calls.
  testing_util::LogCapture log;
  EXPECT_EQ(CameraFromMesh(six, meta), nullptr);
  // One zero dimension is enough for a refusal, even with enough vertices.
  EXPECT_EQ(CameraFromMesh(seven, GetViewMetadataTemplateForCameraFromMesh(0, 10)), nullptr);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("too few mesh vertices")));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("Metadata must contain valid image size")));
}

TEST(CameraFromMeshTest, SubsamplingIsRepeatable) {
  std::unique_ptr<tessaly::Mesh> mesh = CreateMeshForCamera(Fisheye(), 40, 40);
  const auto meta = GetViewMetadataTemplateForCameraFromMesh(1920, 1920);
  testing_util::LogCapture log;
  std::unique_ptr<Camera> a = CameraFromMeshWithVertexSubsampling(*mesh, meta, 100);
  std::unique_ptr<Camera> b = CameraFromMeshWithVertexSubsampling(*mesh, meta, 100);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Equality is exact on purpose: the same input must pick the same vertices in the same order, as
  // another choice would shift the last digits of the parameters.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(a->parameters()[i], b->parameters()[i]) << i;
  // Without this check the test would also pass if the limit of 100 were ignored and both runs
  // simply used the full mesh.
  EXPECT_THAT(log.lines(), Contains(HasSubstr("use subsampling factor of ")));
}

TEST(CroppedEquirectCameraFromMeshTest, ReadsTheCropOffTheMesh) {
  const struct {
    const char* name;
    PanoCrop crop;
    // A mesh holds no pixel count, so the fit describes a 1 × 1 image and its full size is counted
    // in crops: 3600 / 1200 = 3 across and 1800 / 900 = 2 down for the off-centre window.
    double yaw_start, pitch_start, full_width, full_height;  // of the 1 × 1 fit
  } cases[] = {
      {"180 by 180", Crop(4096, 2048, 2048, 2048, -90, -90), -90, -90, 2, 1},
      {"full sphere", Crop(4000, 2000, 4000, 2000, -180, -90), -180, -90, 1, 1},
      {"off-centre window", Crop(3600, 1800, 1200, 900, -70, -50), -70, -50, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<tessaly::Mesh> mesh = CreateMeshForCroppedEquirect(c.crop, 24, 24);
    ASSERT_NE(mesh, nullptr);
    std::unique_ptr<GeneralizedCamera> fit = CroppedEquirectCameraFromMesh(*mesh);
    ASSERT_NE(fit, nullptr);
    EXPECT_NEAR(fit->GetModulusX(), c.full_width, 1e-5);
    std::unique_ptr<GeneralizedCamera> want =
        GeneralizedCamera::CreateCroppedEquirectCamera(c.crop);
    // Resizing brings the unit image back to pixels: a modulus of 3 at width 1 becomes 3 * 1200 =
    // 3600, for a focal length of 3600 / 2π, about 573.
    std::unique_ptr<GeneralizedCamera> scaled =
        fit->CreateResizedCamera(c.crop.crop_width, c.crop.crop_height);
    EXPECT_NEAR(scaled->FocalLength(), want->FocalLength(), 0.005 * want->FocalLength());
    // The window's start angles are tested here, since a wrong yaw or pitch start shifts every
    // pixel. The expected camera also projects directions outside its window, so the whole grid of
    // directions counts.
    ExpectSameProjection(*want, *scaled, 0.5);
    // This compares the fit with the mesh itself, vertex by vertex, without going through the
    // expected camera.
    const std::vector<double> errors = ComputeReprojectionErrorsForMesh(*scaled, *mesh);
    EXPECT_LT(*std::max_element(errors.begin(), errors.end()), 0.5);
  }
}

TEST(CroppedEquirectCameraFromMeshTest, NeedsTwoSpreadVertices) {
  tessaly::Mesh mesh;
  EXPECT_EQ(CroppedEquirectCameraFromMesh(mesh), nullptr);
  AddVertex(&mesh, 0, 0, -1, 0.5f, 0.5f);
  // The usable pair differs by only 0.0001 in u, and the pole vertex cannot help because its yaw
  // is undefined, so the scale of the window cannot be found.
  AddVertex(&mesh, 0.0001f, 0, -1, 0.5001f, 0.5f);  // too close in texture
  AddVertex(&mesh, 0, 1, 0, 0.2f, 1);               // at the pole
  testing_util::LogCapture log;
  EXPECT_EQ(CroppedEquirectCameraFromMesh(mesh), nullptr);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("Could not find two vertices with enough distance")));
}

TEST(FoveatedCameraFromMeshTest, RecoversTheRatio) {
  // The centred crop looks the same whichever way the mesh's y and z point;
  // crops off the centre (and off the equator) tell a mesh read as (x, -y, -z)
  // from one read as (x, y, z).
  const PanoCrop crops[] = {
      Crop(4096, 2048, 2048, 2048, -90, -90),
      Crop(4096, 2048, 1024, 1024, -60, -30),
      Crop(4096, 2048, 1536, 1024, 20, -80),
  };
  for (const PanoCrop& crop : crops) {
    // The foveated camera makes its own copy of this base, so one base can serve all the ratios.
    std::unique_ptr<GeneralizedCamera> equirect =
        GeneralizedCamera::CreateCroppedEquirectCamera(crop);
    for (double ratio : {1.5, 2.0, 4.0}) {
      SCOPED_TRACE(testing::Message() << "crop from yaw " << crop.yaw_start << ", pitch "
                                      << crop.pitch_start << "; ratio " << ratio);
      std::unique_ptr<GeneralizedCamera> want =
          GeneralizedCamera::CreateFoveatedCamera(*equirect, ratio);
      std::unique_ptr<tessaly::Mesh> mesh = CreateFullImageMeshForGeneralizedCamera(*want, 21, 21);
      ASSERT_NE(mesh, nullptr);
      // The last two arguments bound the ratio that may be accepted; 1.5, 2 and 4 all lie inside 1
      // to 10.
      std::unique_ptr<GeneralizedCamera> fit = FoveatedCameraFromMesh(*mesh, 1.0, 10.0);
      ASSERT_NE(fit, nullptr);
      // Directions outside a crop are clamped to the image border by the expected camera, and the
      // fit has to put them there too.
      ExpectSameProjection(*want, *fit->CreateResizedCamera(crop.crop_width, crop.crop_height),
                           0.5);
      // With the upper bound just under the true ratio, for example 1.4 for 1.5, the fit must fail
      // instead of settling for the bound.
      EXPECT_EQ(FoveatedCameraFromMesh(*mesh, 1.0, ratio - 0.1), nullptr);
    }
  }
}

TEST(ComputeReprojectionErrorsForMeshTest, MeasuresAcrossTheSeamTheShortWay) {
  std::unique_ptr<GeneralizedCamera> camera =
      GeneralizedCamera::CreateCroppedEquirectCamera(Crop(4000, 2000, 4000, 2000, -180, -90));
  tessaly::Mesh mesh;
  // Straight behind (yaw ±180) is pixel x 0 or 4000; a texture at u = 0.9995
  // (x 3998) is 2 pixels off, not 3998.
  AddVertex(&mesh, 0, 0, 1, 0.9995f, 0.5f);
  AddVertex(&mesh, 0, 1, 0, 0.3f, 0.75f);  // pole: only the row counts
  AddVertex(&mesh, std::nanf(""), 0, -1, 0.5f, 0.5f);
  const std::vector<double> errors = ComputeReprojectionErrorsForMesh(*camera, mesh);
  // Every vertex keeps its slot, even one that cannot be measured, so errors[i] belongs to vertex
  // i.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NEAR(errors[0], 2, 0.01);
  // The mesh's up direction is row 0 and v = 0.75 is row (1 - 0.75) * 2000 = 500. The column
  // implied by u = 0.3 is ignored, since all columns meet at the pole.
  EXPECT_NEAR(errors[1], 500, 0.01);
  EXPECT_TRUE(std::isinf(errors[2]));
}

// Both meshes are copied, so the config stays valid after its sources are gone.
tessaly::StereoMeshConfig Pair(const tessaly::Mesh& left, const tessaly::Mesh& right) {
  tessaly::StereoMeshConfig config;
  *config.mutable_left_eye_mesh() = left;
  *config.mutable_right_eye_mesh() = right;
  return config;
}

TEST(SanitizeMeshTest, ClassifiesGeneratedMeshes) {
  std::unique_ptr<tessaly::Mesh> fisheye = CreateMeshForCamera(Fisheye(), 30, 30);
  std::unique_ptr<tessaly::Mesh> quarter = CreateMeshForCamera(Fisheye(M_PI / 2), 30, 30);
  // A tilt of 0.06 radians is about 3.4 degrees. Roll is tolerated, as the quarter turn shows, but
  // this tilt is more than the default options allow.
  std::unique_ptr<tessaly::Mesh> tilted = CreateMeshForCamera(Fisheye(0, 0.06), 30, 30);
  std::unique_ptr<tessaly::Mesh> equirect =
      CreateMeshForCroppedEquirect(Crop(4096, 2048, 2048, 2048, -90, -90), 20, 20);
  // The base camera is a temporary that dies at the end of this statement, which works because
  // CreateFoveatedCamera keeps a copy and no reference.
  std::unique_ptr<GeneralizedCamera> foveated_camera = GeneralizedCamera::CreateFoveatedCamera(
      *GeneralizedCamera::CreateCroppedEquirectCamera(Crop(4096, 2048, 2048, 2048, -90, -90)), 2);
  std::unique_ptr<tessaly::Mesh> foveated =
      CreateFullImageMeshForGeneralizedCamera(*foveated_camera, 20, 20);
  SanitizeMeshOptions strict_distortion;
  // The limit lies below the 0.02 magnitude of the lens's first coefficient, so an otherwise good
  // fisheye mesh is turned down for distortion alone.
  strict_distortion.max_radial_distortion = 0.01;
  // The answer is that of the last type tried: try only the lens.
  strict_distortion.accepted_mesh_types = {MESH_TYPE_FISHEYE};
  SanitizeMeshOptions lens_only;
  lens_only.accepted_mesh_types = {MESH_TYPE_FISHEYE};
  SanitizeMeshOptions no_rebuild_resolution;
  no_rebuild_resolution.output_mesh_rows = 201;
  const struct {
    const char* name;
    SanitizeMeshOptions options;
    tessaly::StereoMeshConfig input;
    // Codes met in these tests are 0 for success, 1 for bad options, 2 for orientation, 3 for
    // texture coordinates or no fit, 4 for eyes of different kinds and 5 for distortion.
    int code;
    SanitizedMeshType type;
    const char* log;
  } cases[] = {
      {"fisheye", {}, Pair(*fisheye, *fisheye), 0, MESH_TYPE_FISHEYE, "Acceptable mesh"},
      {"quarter turn roll", {}, Pair(*quarter, *quarter), 0, MESH_TYPE_FISHEYE, ""},
      {"tilted", lens_only, Pair(*tilted, *tilted), 2, MESH_TYPE_UNKNOWN,
       "Invalid camera orientation"},
      {"distorted", strict_distortion, Pair(*fisheye, *fisheye), 5, MESH_TYPE_UNKNOWN,
       "Invalid radial distortion"},
      {"equirect", {}, Pair(*equirect, *equirect), 0, MESH_TYPE_CROPPED_EQUIRECT, ""},
      {"foveated", {}, Pair(*foveated, *foveated), 0, MESH_TYPE_FOVEATED, ""},
      {"mixed",
       {},
       Pair(*fisheye, *equirect),
       4,
       MESH_TYPE_UNKNOWN,
       "Left and right mesh are of different geometry type"},
      // Options are checked before the type is reset.
      {"bad options", no_rebuild_resolution, Pair(*fisheye, *fisheye), 1, MESH_TYPE_FOVEATED,
       "Invalid output mesh resolution."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::LogCapture log;
    tessaly::StereoMeshConfig output;
    // Starting from a real type shows whether a failing call resets it: the later failures must
    // leave MESH_TYPE_UNKNOWN, while bad options leave this value alone.
    SanitizedMeshType type = MESH_TYPE_FOVEATED;
    EXPECT_EQ(SanitizeMesh(c.options, c.input, &output, &type), c.code) << log.text();
    EXPECT_EQ(type, c.type) << SanitizedMeshTypeToString(type);
    EXPECT_THAT(log.text(), HasSubstr(c.log));
    if (c.code == 0) {
      ASSERT_TRUE(output.has_left_eye_mesh());
      ASSERT_TRUE(output.has_right_eye_mesh());
      // The rebuilt mesh is of the same kind.
      SanitizedMeshType again;
      // A null output asks for the verdict without a rebuilt mesh.
      EXPECT_EQ(SanitizeMesh(c.options, output, nullptr, &again), 0);
      EXPECT_EQ(again, c.type);
    }
  }
}

TEST(SanitizeMeshTest, RejectsBadTextureCoordinatesAndOptions) {
  std::unique_ptr<tessaly::Mesh> equirect =
      CreateMeshForCroppedEquirect(Crop(4096, 2048, 2048, 2048, -90, -90), 10, 10);
  tessaly::Mesh outside = *equirect, nan = *equirect, narrow = *equirect, edge = *equirect;
  outside.mutable_vertices(3)->mutable_texture_coordinate()->set_u(1.0002f);
  nan.mutable_vertices(3)->mutable_texture_coordinate()->set_v(std::nanf(""));
  // The accepted range ends at 1.0001, so 1.0002 above fails on range while 1.00009 gets through
  // to the fitting step.
  edge.mutable_vertices(3)->mutable_texture_coordinate()->set_u(1.00009f);
  for (auto& v : *narrow.mutable_vertices()) {
    // This squeezes u from [0, 1] into [0.1, 0.8]: in range everywhere, yet leaving both sides of
    // the image uncovered.
    v.mutable_texture_coordinate()->set_u(0.1f + 0.7f * v.texture_coordinate().u());
  }
  SanitizeMeshOptions defaults;
  const struct {
    const char* name;
    tessaly::Mesh mesh;
    int code;
    const char* log;
  } cases[] = {
      {"beyond 1.0001", outside, 3, "texture coordinate should be within [0, 1]"},
      {"not a number", nan, 3, "texture coordinate should be within [0, 1]"},
      {"narrow", narrow, 3, "texture coordinates should cover [0, 1] x [0, 1]"},
      {"just inside", edge, 3, "mesh sanitization failed"},  // accepted range, but off the fit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::LogCapture log;
    // Only the left eye is set, so these failures cannot come from comparing the two eyes.
    tessaly::StereoMeshConfig input;
    *input.mutable_left_eye_mesh() = c.mesh;
    SanitizedMeshType type;
    EXPECT_EQ(SanitizeMesh(defaults, input, nullptr, &type), c.code);
    EXPECT_THAT(log.text(), HasSubstr(c.log));
  }

  // Each entry breaks exactly one default, so a refusal can be traced to that one option.
  auto with = [](auto change) {
    SanitizeMeshOptions o;
    change(&o);
    return o;
  };
  const SanitizeMeshOptions bad[] = {
      with([](SanitizeMeshOptions* o) { o->output_mesh_columns = 1; }),
      with([](SanitizeMeshOptions* o) { o->output_mesh_rows = 201; }),
      with([](SanitizeMeshOptions* o) { o->vertex_fit_tolerance = -1; }),
      with([](SanitizeMeshOptions* o) { o->orientation_tolerance = -0.1; }),
      with([](SanitizeMeshOptions* o) { o->accepted_mesh_types.clear(); }),
      with([](SanitizeMeshOptions* o) { o->accepted_mesh_types = {MESH_TYPE_UNKNOWN}; }),
  };
  for (const auto& o : bad) {
    tessaly::StereoMeshConfig input;
    *input.mutable_left_eye_mesh() = outside;  // never looked at
    SanitizedMeshType type;
    // This mesh alone would give code 3, as in the table above; getting 1 shows that the options
    // are judged first.
    EXPECT_EQ(SanitizeMesh(o, input, nullptr, &type), 1);
  }
  tessaly::StereoMeshConfig empty;
  SanitizedMeshType type = MESH_TYPE_FISHEYE;
  // A config without meshes succeeds, so code 0 does not promise a known type, and callers have to
  // look at the type too.
  EXPECT_EQ(SanitizeMesh(defaults, empty, nullptr, &type), 0);
  EXPECT_EQ(type, MESH_TYPE_UNKNOWN);
}

}  // namespace
}  // namespace vr_pelton
