/*
 * Checks the size calculations from the inside out: density to size, coverage to size, mesh to
 * density, then whole metadata and file paths. Most cases are tables of inputs with sizes worked
 * out by hand, and errors are told apart by their messages. CentreMesh supplies a mesh with a
 * known density of 10 pixels per degree at a width of 1000, which both the mesh tests and the
 * metadata test rely on.
 */
#include "vr/pelton/editor/output_resolution.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "vr/tessaly/geometry/test_meshes.h"
#include "vr/tessaly/media/spherical_frame_layout.h"

namespace vr_pelton {
namespace lathe {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Widths are multiples of 4 because rounding is applied to a quarter of the width: 0.1 gives r = 9
// and so 36 x 18. A density of 0 is accepted and gives an empty size.
TEST(ComputeForPpdTest, RoundsTheQuarterWidthHalfAwayFromZero) {
  struct Case {
    double ppd;
    int width, height;
  } cases[] = {
      {10.0, 3600, 1800}, {10.01, 3604, 1802},  // 900.9 -> 901
      {0.0, 0, 0},         {0.1, 36, 18},
  };
  for (const Case& c : cases) {
    int w = -1, h = -1;
    ASSERT_TRUE(ComputeForPpd(c.ppd, &w, &h).ok()) << c.ppd;
    EXPECT_EQ(w, c.width) << c.ppd;
    EXPECT_EQ(h, c.height) << c.ppd;
  }
}

TEST(ComputeForPpdTest, RefusesNullOutputsAndDensitiesWithoutAnIntSize) {
  int w = 0;
  EXPECT_EQ(ComputeForPpd(10, &w, nullptr).message(),
            "output_mono_width and output_mono_height cannot be null");
  // Each value fails the range check: NaN and the negative ones are not at least 0, while infinity
  // and 1e9 (a width of 3.6e11) exceed 32 bits.
  for (double ppd : {kNaN, kInf, -kInf, -1.0, 1e9}) {
    // Starting from 7 shows that a refused density leaves the width as the caller had it.
    int width = 7, height = 7;
    util::Status s = ComputeForPpd(ppd, &width, &height);
    EXPECT_TRUE(util::IsInvalidArgument(s)) << ppd << " " << s;
    EXPECT_EQ(width, 7);
  }
}

// In "height dominates", 1000 / 180 = 5.56 pixels per degree beats 400 / 360 = 1.11, so the output
// is 2000 x 1000, wider than the input. The "sliver" crop passes the fraction check, since 1e-9 is
// above 0, and is refused later for its density of about 1e10.
TEST(OptimalResolutionTest, FromCoverage) {
  struct Case {
    const char* name;
    int width, height;
    tessaly::StereoMode mode;
    double x, y;
    int out_width, out_height;  // -1: an error
    const char* message;
  } cases[] = {
      {"full top-bottom", 3840, 1920, tessaly::TOP_BOTTOM, 1, 1, 3840, 1920, ""},
      {"half-width crop", 3840, 1920, tessaly::TOP_BOTTOM, 0.5, 1, 7680, 3840, ""},
      // 180x180 side by side: each eye 1920 wide over 180 degrees.
      {"side-by-side 180", 3840, 1920, tessaly::LEFT_RIGHT, 0.5, 1, 3840, 1920, ""},
      {"mono uses the whole frame", 1000, 500, tessaly::MONO, 1, 1, 1000, 500, ""},
      {"height dominates", 400, 1000, tessaly::MONO, 1, 1, 2000, 1000, ""},
      {"x zero", 3840, 1920, tessaly::MONO, 0, 1, -1, -1, "Input video contains invalid equirect crop"},
      {"y above one", 3840, 1920, tessaly::MONO, 1, 1.2, -1, -1, "Input video contains invalid equirect crop"},
      {"x NaN", 3840, 1920, tessaly::MONO, kNaN, 1, -1, -1, "Input video contains invalid equirect crop"},
      {"y NaN", 3840, 1920, tessaly::MONO, 1, kNaN, -1, -1, "Input video contains invalid equirect crop"},
      {"unknown mode", 3840, 1920, tessaly::UNSPECIFIED_STEREO_MODE, 1, 1, -1, -1,
       "Unsupported stereo mode: 0"},
      // A sliver of a crop would ask for a frame far beyond any int.
      {"sliver", 3840, 1920, tessaly::MONO, 1e-9, 1, -1, -1, ""},
  };
  for (const Case& c : cases) {
    int w = -5, h = -5;
    util::Status s =
        ComputeOptimalResolutionForFullEquirectOutput(c.width, c.height, c.mode, c.x, c.y, &w, &h);
    if (c.out_width < 0) {
      EXPECT_FALSE(s.ok()) << c.name;
      // An empty message means that the case checks for failure alone, without fixing the wording.
      if (*c.message) EXPECT_EQ(s.message(), c.message) << c.name;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.name << ": " << s;
    EXPECT_EQ(w, c.out_width) << c.name;
    EXPECT_EQ(h, c.out_height) << c.name;
  }
}

// Three vertices on the horizontal plane at -5, +5 and +6 degrees from the forward direction, with
// `u` at 0.45, 0.55 and 0.95. Changing a position or texture coordinate changes the densities
// expected in the tests below.
tessaly::Mesh CentreMesh() {
  tessaly::Mesh mesh;
  mesh.set_geometry_type(tessaly::Mesh::TRIANGLE_STRIP);
  const double a = 5.0 * M_PI / 180;
  // Two vertices 0.1 apart in u around the centre, 10 degrees apart.
  tessaly::testing::AddVertex(&mesh, -std::sin(a), 0, -std::cos(a), 0.45, 0.5);
  tessaly::testing::AddVertex(&mesh, std::sin(a), 0, -std::cos(a), 0.55, 0.5);
  // Far from the centre and denser (400 pixels over one degree): left out.
  const double b = a + M_PI / 180;
  tessaly::testing::AddVertex(&mesh, std::sin(b), 0, -std::cos(b), 0.95, 0.5);
  // The strip visits edges 0-1, 1-2, 2-1 and 1-1; the last one repeats a vertex and must be
  // skipped.
  tessaly::testing::AddIndices(&mesh, {0, 1, 2, 1, 1});
  return mesh;
}

TEST(MeshDensityTest, CountsOnlyCentralStripEdges) {
  EXPECT_NEAR(ComputeMaxPixelsPerDegreeForMesh(CentreMesh(), 1000, 1000, 0.15), 10.0, 1e-3);
  // With a wide radius the far edge counts and is much denser.
  EXPECT_GT(ComputeMaxPixelsPerDegreeForMesh(CentreMesh(), 1000, 1000, 1.0), 100.0);
  EXPECT_EQ(ComputeMaxPixelsPerDegreeForMesh(CentreMesh(), 1000, 1000, 0.01), 0.0);
}

TEST(MeshDensityTest, IndicesNamingNoVertexAreLeftOut) {
  tessaly::Mesh mesh = CentreMesh();
  mesh.clear_indices();
  // Of the four pairs, just 1-0 names two existing vertices, so the density stays 10. The -1
  // covers a negative index, which must not be taken as a valid position.
  tessaly::testing::AddIndices(&mesh, {0, 1000000, 1, 0, -1});
  EXPECT_NEAR(ComputeMaxPixelsPerDegreeForMesh(mesh, 1000, 1000, 0.15), 10.0, 1e-3);
  // Positions at the origin have no direction.
  tessaly::Mesh degenerate = CentreMesh();
  degenerate.mutable_vertices(0)->mutable_position()->Clear();
  // The edge 0-1 now has a zero-length end and the others reach outside the radius, so nothing is
  // left to measure.
  EXPECT_EQ(ComputeMaxPixelsPerDegreeForMesh(degenerate, 1000, 1000, 0.15), 0.0);
}

// Reuses one metadata object and changes it between checks, so the order matters: each block
// relies on the size or layout set before it.
TEST(OptimalResolutionTest, FromMetadata) {
  PeltonMetadata metadata;
  metadata.width = 3840;
  metadata.height = 1920;
  int w = 0, h = 0;
  EXPECT_EQ(ComputeOptimalResolutionForFullEquirectOutput(metadata, &w, &h).message(),
            "DIOPTRA metadata does not contain spherical frame layout");

  metadata.spherical_layout = std::make_unique<tessaly::SphericalFrameLayout>(
      tessaly::SphericalFrameLayout::CreateEquirectangular(
          glm::mat3(1.0f), tessaly::TOP_BOTTOM,
          tessaly::SphericalFrameLayout::EquirectCrop(0, 0, 0.25, 0.25)));
  ASSERT_TRUE(ComputeOptimalResolutionForFullEquirectOutput(metadata, &w, &h).ok());
  // Doubling the width of 3840 shows that the two 0.25 values crop horizontally: half of 360
  // degrees is covered, at 21.33 pixels per degree.
  EXPECT_EQ(w, 7680);
  EXPECT_EQ(h, 3840);

  // A width of 1 is refused with the same message as zero, because a side needs at least 2 pixels.
  metadata.width = 1;
  EXPECT_EQ(ComputeOptimalResolutionForFullEquirectOutput(metadata, &w, &h).message(),
            "Input video has width or height of zero");
  metadata.width = 2000;
  metadata.height = 1000;

  auto mesh = std::make_shared<const tessaly::Mesh>(CentreMesh());
  metadata.spherical_layout = std::make_unique<tessaly::SphericalFrameLayout>(
      tessaly::SphericalFrameLayout::CreateMesh(
          glm::mat3(1.0f), tessaly::MeshReference(tessaly::SingleMeshReference(mesh)),
          tessaly::LEFT_RIGHT));
  // Each eye 1000 x 1000: 10 pixels per degree.
  ASSERT_TRUE(ComputeOptimalResolutionForFullEquirectOutput(metadata, &w, &h).ok());
  EXPECT_EQ(w, 3600);
  EXPECT_EQ(h, 1800);

  // A flat layout has no angular coverage to measure, so it falls to the default branch, which
  // prints the projection's number.
  metadata.spherical_layout = std::make_unique<tessaly::SphericalFrameLayout>(
      tessaly::SphericalFrameLayout::Create2D(tessaly::MONO));
  EXPECT_EQ(ComputeOptimalResolutionForFullEquirectOutput(metadata, &w, &h).message(),
            "DIOPTRA metadata does not contain a mesh or equirect projection, but instead a "
            "projection of type: 1");
}

// The empty path is refused before parsing, while the nonexistent one yields null metadata; the
// two messages keep these apart.
TEST(OptimalResolutionTest, FromAFileWithoutMetadata) {
  int w = 0, h = 0;
  EXPECT_EQ(ComputeOptimalResolutionForFullEquirectOutput(std::string(), &w, &h).message(),
            "input_file_path must be specified");
  EXPECT_EQ(ComputeOptimalResolutionForFullEquirectOutput(std::string("/nonexistent.mp4"), &w, &h)
                .message(),
            "Couldn't parse valid DIOPTRA metadata from input file");
}

// Covers both directions. 3000 x 1000 top-bottom is wider than 1:1 and loses width, while 1000 x
// 3000 loses height. A frame already at 2:1 keeps its size, and 0 x 0 must pass through the
// division without an error.
TEST(NormalizeResolutionTest, ShrinksOneSideToTheFullEquirectAspect) {
  struct Case {
    StereoMode mode;
    int width, height, out_width, out_height;
  } cases[] = {
      {STEREO_MODE_LEFT_RIGHT, 3000, 1000, 3000, 752},  // 187.5 -> 188
      {STEREO_MODE_TOP_BOTTOM, 3000, 1000, 1000, 1000},
      {STEREO_MODE_MONO, 1000, 1000, 1000, 500},
      {STEREO_MODE_MONO, 2000, 1000, 2000, 1000},
      {STEREO_MODE_TOP_BOTTOM, 1000, 3000, 1000, 1000},
      {STEREO_MODE_LEFT_RIGHT, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int w = c.width, h = c.height;
    ASSERT_TRUE(NormalizeResolutionForFullEquirectOutput(c.mode, &w, &h).ok());
    EXPECT_EQ(w, c.out_width) << c.width << "x" << c.height;
    EXPECT_EQ(h, c.out_height) << c.width << "x" << c.height;
  }
  int w = 10, h = 10;
  EXPECT_EQ(NormalizeResolutionForFullEquirectOutput(STEREO_MODE_UNSPECIFIED, &w, &h).message(),
            "Unsupported stereo mode: STEREO_MODE_UNSPECIFIED");
  EXPECT_EQ(NormalizeResolutionForFullEquirectOutput(STEREO_MODE_MONO, nullptr, &h).message(),
            "output_width and output_height cannot be null");
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
