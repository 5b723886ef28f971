/*
 * Drives InjectMesh and ExtractMesh on real MP4 clips and reads the results back through the
 * metadata parsers, so the checks look at the written files. One clip is encoded for the suite,
 * and tests work on copies of it. Mesh sources are small protos saved to disk, with a different
 * vertex count for each eye so that a swapped or lost eye shows. Several tests feed their own
 * earlier output onward: an injected video becomes the input, projection source or extraction
 * source of a later call. The last test covers the proto file helpers without the fixture.
 */
#include "vr/pelton/editor/inject_mesh.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "media/formats/mp4/ffmpeg_test_util.h"
#include "vr/pelton/common/file_util.h"
#include "vr/pelton/video/mp4/parse_pelton_video_metadata.h"
#include "vr/pelton/video/mp4/proto_file.h"
#include "vr/tessaly/geometry/test_meshes.h"

namespace vr_pelton {
namespace lathe {
namespace {

// Shares one encoded clip through `source_`; tests inject into copies, so none depends on metadata
// another has written.
class InjectMeshTest : public media::mp4::test::FfmpegFilesFixture {
 protected:
  static void SetUpTestSuite() {
    FfmpegFilesFixture::SetUpTestSuite();
    // `-map 0:v` keeps just the video streams of the generated input, encoded as H.264 with 4:2:0
    // chroma.
    source_ = new std::string(Make("source.mp4", "-map 0:v -c:v libx264 -pix_fmt yuv420p"));
  }
  static void TearDownTestSuite() {
    delete source_;
    FfmpegFilesFixture::TearDownTestSuite();
  }

  // A fresh copy of the plain clip.
  static std::string Clip(const std::string& name) {
    // A name used twice gives the same path, and `cp` overwrites it with the plain clip. Loops
    // rely on this to start each case without the metadata that the previous case injected.
    const std::string path = *dir_ + "/" + name;
    EXPECT_EQ(std::system(("cp '" + *source_ + "' '" + path + "'").c_str()), 0);
    return path;
  }

  // The quad reads back as 4 vertices and the 3 x 3 grid as 9, so a vertex count tells which eye's
  // mesh arrived. Without `with_right` the right-eye field stays unset.
  static std::string MeshFile(const std::string& name, bool with_right) {
    tessaly::StereoMeshConfig config;
    *config.mutable_left_eye_mesh() = tessaly::testing::MakeQuad();
    if (with_right) *config.mutable_right_eye_mesh() = tessaly::testing::MakeGridMesh(3, 3);
    const std::string path = *dir_ + "/" + name;
    EXPECT_TRUE(vr_glimmin::proto::WriteProtoToFile(config, path));
    return path;
  }

  // Version 1 is requested here for all tests, so when a result lacks it, the injection left it
  // out although it was asked for.
  static InjectMeshOptions Options(const std::string& in, const std::string& out) {
    InjectMeshOptions options;
    options.input_video_path = in;
    options.output_video_path = out;
    options.inject_v1 = true;
    return options;
  }

  // Null means either that the file gave no metadata or that the metadata holds no layout; callers
  // need not tell these apart. The layout is moved out, so it outlives the parsed metadata.
  static std::unique_ptr<tessaly::SphericalFrameLayout> Layout(const std::string& path) {
    auto metadata = ParsePeltonVideoMetadata(path);
    if (metadata == nullptr) return nullptr;
    return std::move(metadata->spherical_layout);
  }

  // Reports just whether version-1 metadata parses; the crop and mode are required outputs of the
  // parser and are dropped.
  static bool HasV1(const std::string& path) {
    absl::optional<PanoCrop> crop;
    dioptra::StereoMode mode;
    return ParseSphericalMetadataV1FromFile(path, &crop, &mode).ok();
  }

  static inline std::string* source_ = nullptr;
};

// The named files are not created here: the options must be refused for what they say, before a
// missing file could give another status. "neither" sets one angle, which is not enough, and a NaN
// angle counts as unset because it does not compare above 0.
TEST_F(InjectMeshTest, RefusesIncompleteOptions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::string in, out, mesh;
    double fov_x, fov_y;
    const char* error;
  } cases[] = {
      {"no input", "", "o.mp4", "", 180, 180, "input_video_path must be specified"},
      {"no output", "i.mp4", "", "", 180, 180, "output_video_path must be specified"},
      {"both sources", "i.mp4", "o.mp4", "m.mesh", 180, 180,
       "Either input_mesh_path or inject_equirect must be specified"},
      {"neither", "i.mp4", "o.mp4", "", 180, 0,
       "Either input_mesh_path or inject_equirect must be specified"},
      {"NaN angle", "i.mp4", "o.mp4", "", nan, 90,
       "Either input_mesh_path or inject_equirect must be specified"},
  };
  for (const Case& c : cases) {
    InjectMeshOptions options = Options(c.in, c.out);
    options.input_mesh_path = c.mesh;
    options.inject_equirect.fov_x = c.fov_x;
    options.inject_equirect.fov_y = c.fov_y;
    util::Status s = InjectMesh(options);
    EXPECT_TRUE(util::IsInvalidArgument(s)) << c.name << " " << s;
    EXPECT_EQ(s.message(), c.error) << c.name;
  }
}

// The output is told the moment it holds the rewritten video, by the path
// the injection was given; a video rewritten where it lies takes no new
// file, and nothing is told.
TEST_F(InjectMeshTest, TheOutputIsToldOnceItHoldsTheRewrittenVideo) {
  const struct {
    const char* name;
    bool in_place;
  } cases[] = {{"into another file", false}, {"into the input", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Clip("told_in.mp4");
    // The separate output already exists as a plain clip. A layout read from it inside the
    // callback therefore proves that the new video has replaced the old file, not merely that some
    // file is there.
    const std::string out = c.in_place ? in : Clip("told_out.mp4");
    InjectMeshOptions options = Options(in, out);
    options.inject_equirect = {180, 90};
    std::vector<std::string> told;
    bool had_metadata = false;
    // Reads the file during the call, because a check after InjectMesh returns could not tell
    // whether the callback came too early.
    options.on_placed = [&](const std::string& output) {
      told.push_back(output);
      had_metadata = Layout(output) != nullptr;
    };
    ASSERT_TRUE(InjectMesh(options).ok());
    EXPECT_NE(Layout(out), nullptr);
    if (c.in_place) {
      EXPECT_TRUE(told.empty());
    } else {
      // Comparing the whole list checks the path and also that the callback ran exactly once.
      EXPECT_EQ(told, std::vector<std::string>{out});
      EXPECT_TRUE(had_metadata) << "told before the output held the new video";
    }
  }
}

// Injects boxes in place, then uses the same video as input for the mesh form. The second half
// thus also covers replacing metadata that is already there.
TEST_F(InjectMeshTest, EquirectAndItsMeshForm) {
  const std::string equirect = Clip("equirect.mp4");
  InjectMeshOptions options = Options(equirect, equirect);
  options.inject_equirect = {180, 90};
  options.stereo_mode = dioptra::kTopBottom;
  ASSERT_TRUE(InjectMesh(options).ok());
  auto layout = Layout(equirect);
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->projection(), tessaly::EQUIRECTANGULAR);
  EXPECT_EQ(layout->stereo_mode(), tessaly::TOP_BOTTOM);
  EXPECT_TRUE(HasV1(equirect));

  // Existing version-2 metadata is kept unless replacing it is allowed.
  util::Status again = InjectMesh(options);
  EXPECT_TRUE(util::IsFailedPrecondition(again));
  EXPECT_EQ(again.message(),
            "Input video already contains spherical v2 metadata, but overwrite mesh option was "
            "not specified");

  // Needed although the next output is a new file: the check concerns metadata in the input, and
  // `equirect` has carried version 2 since the first injection.
  options.overwrite_projection_metadata = true;
  options.inject_equirect_as_mesh = true;
  options.stereo_mode = dioptra::kLeftRight;
  const std::string as_mesh = *dir_ + "/as_mesh.mp4";
  // Options() sets neither a mesh path nor angles, so this call has to fail; `options` still holds
  // the 180 x 90 angles for the real call below.
  ASSERT_TRUE(InjectMesh(Options(equirect, as_mesh)).code() != 0);  // no source given
  options.output_video_path = as_mesh;
  ASSERT_TRUE(InjectMesh(options).ok());
  layout = Layout(as_mesh);
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->projection(), tessaly::MESH);
  EXPECT_EQ(layout->stereo_mode(), tessaly::LEFT_RIGHT);
  // The generated mesh is a grid of 40 x 40 = 1600 vertices for the left eye.
  EXPECT_EQ(layout->mesh().left().mesh()->vertices_size(), 40 * 40);
  EXPECT_TRUE(HasV1(as_mesh));  // the field of view is known
}

// A mesh file gives no field of view, so version 1 is skipped with a warning while the injection
// still succeeds. The "pair.MESH" case pins that the extension is matched without regard to case.
TEST_F(InjectMeshTest, MeshFilesInjectVersionTwoOnly) {
  struct Case {
    const char* name;
    const char* file;
    bool with_right;
    dioptra::StereoMode mode;
    int want_right_vertices;
  } cases[] = {
      {"stereo", "pair.mesh", true, dioptra::kLeftRight, 9},
      {"capital extension", "pair.MESH", true, dioptra::kTopBottom, 9},
      // An absent right-eye mesh reads as the empty mesh.
      {"mono takes the left mesh", "left.mesh", false, dioptra::kMono, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string video = Clip("mesh_target.mp4");
    InjectMeshOptions options = Options(video, video);
    options.input_mesh_path = MeshFile(c.file, c.with_right);
    options.stereo_mode = c.mode;
    // Has to exist before InjectMesh runs, or the warning would be logged with nothing capturing
    // it.
    testing_util::LogCapture log(google::GLOG_WARNING);
    util::Status s = InjectMesh(options);
    ASSERT_TRUE(s.ok()) << s;
    EXPECT_TRUE(log.Contains("writing spherical v2 metadata only"));
    auto layout = Layout(video);
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->projection(), tessaly::MESH);
    EXPECT_EQ(layout->mesh().left().mesh()->vertices_size(), 4);
    // In the mono case the expected right-eye count is 4, the quad's own count, although the file
    // holds no right mesh.
    EXPECT_EQ(layout->mesh().right().mesh()->vertices_size(), c.want_right_vertices);
    EXPECT_FALSE(HasV1(video));
  }
}

// Builds one equirectangular and one mesh video, then copies the projection of each into a plain
// target. The target is never an output, so it stays free of metadata and can serve below as a
// source that has none.
TEST_F(InjectMeshTest, ProjectionSources) {
  // An equirectangular source of 360 x 90 degrees.
  const std::string equirect = Clip("equirect_source.mp4");
  InjectMeshOptions first = Options(equirect, equirect);
  first.inject_equirect = {360, 90};
  first.stereo_mode = dioptra::kLeftRight;
  ASSERT_TRUE(InjectMesh(first).ok());
  // A mesh source.
  const std::string mesh = Clip("mesh_source.mp4");
  InjectMeshOptions second = Options(mesh, mesh);
  second.input_mesh_path = MeshFile("source.mesh", true);
  second.stereo_mode = dioptra::kTopBottom;
  ASSERT_TRUE(InjectMesh(second).ok());

  const std::string target = Clip("copy_target.mp4");
  InjectMeshOptions copy = Options(target, *dir_ + "/copied_equirect.mov");
  // The stereo mode of `copy` is left at mono; the left-right and top-bottom results below can
  // come only from the source videos.
  copy.input_mesh_path = equirect;
  ASSERT_TRUE(InjectMesh(copy).ok());
  auto layout = Layout(copy.output_video_path);
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->stereo_mode(), tessaly::LEFT_RIGHT);
  // 90 of 180 degrees leaves half the height uncovered, split evenly: (1 - 90 / 180) / 2 = 0.25 at
  // the top. The full 360 degrees leaves no crop at the left.
  EXPECT_NEAR(layout->equirect_crop().top, 0.25, 1e-6);
  EXPECT_NEAR(layout->equirect_crop().left, 0, 1e-6);

  copy.input_mesh_path = mesh;
  copy.output_video_path = *dir_ + "/copied_mesh.mp4";
  ASSERT_TRUE(InjectMesh(copy).ok());
  layout = Layout(copy.output_video_path);
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->projection(), tessaly::MESH);
  EXPECT_EQ(layout->stereo_mode(), tessaly::TOP_BOTTOM);
  EXPECT_EQ(layout->mesh().right().mesh()->vertices_size(), 9);

  struct Case {
    std::string source;
    const char* error;
  } cases[] = {
      {target, "Unable to extract Projection data from file"},
      {*dir_ + "/missing.mp4", "Unable to extract Projection data from file"},
      {*dir_ + "/missing.mesh", "Failed to read mesh from file"},
      {equirect + ".mesh", "Failed to read mesh from file"},
  };
  // Creates the file that the last case names, so that case fails on its contents, while
  // "missing.mesh" fails because there is no file.
  SetFileContents(equirect + ".mesh", std::string("\x0a\x05\x1a\x01\x07", 5));
  for (const Case& c : cases) {
    copy.input_mesh_path = c.source;
    copy.output_video_path = *dir_ + "/never.mp4";
    util::Status s = InjectMesh(copy);
    EXPECT_TRUE(util::IsFailedPrecondition(s)) << c.source << " " << s;
    EXPECT_EQ(s.message(), c.error);
    std::string untouched;
    // The output path is new, so a failed read shows that a refused source leaves no partial file
    // behind.
    EXPECT_FALSE(GetFileContents(copy.output_video_path, &untouched));
  }
}

// Round trip: a mesh file is injected into a video and extracted again, and both eyes must keep
// their vertex counts of 4 and 9.
TEST_F(InjectMeshTest, ExtractMeshWritesTheVideosMeshes) {
  const std::string video = Clip("extract.mp4");
  InjectMeshOptions options = Options(video, video);
  options.input_mesh_path = MeshFile("extract_source.mesh", true);
  options.stereo_mode = dioptra::kLeftRight;
  ASSERT_TRUE(InjectMesh(options).ok());
  const std::string out = *dir_ + "/extracted.mesh";
  ASSERT_TRUE(ExtractMesh(video, out).ok());
  tessaly::StereoMeshConfig config;
  ASSERT_TRUE(vr_glimmin::proto::ReadProtoFromFile(out, &config));
  EXPECT_EQ(config.left_eye_mesh().vertices_size(), 4);
  EXPECT_EQ(config.right_eye_mesh().vertices_size(), 9);

  const std::string equirect = Clip("extract_equirect.mp4");
  InjectMeshOptions eq = Options(equirect, equirect);
  eq.inject_equirect = {180, 180};
  eq.stereo_mode = dioptra::kLeftRight;
  ASSERT_TRUE(InjectMesh(eq).ok());
  // The messages separate the stages: missing arguments, a video without metadata, a projection
  // that is not a mesh, and a failed write. Writing to /dev/full opens normally but fails for lack
  // of space, unlike the missing directory, which fails on opening.
  struct Case {
    std::string in, out;
    const char* error;
  } cases[] = {
      {"", out, "No input video file specified"},
      {video, "", "No output mesh file specified"},
      {Clip("extract_plain.mp4"), out, "Failed to extract mesh from file"},
      {equirect, out, "Only mesh spherical v2 metadata currently supported"},
      {video, *dir_ + "/no/such/dir.mesh", "Failed to write mesh to file"},
      {video, "/dev/full", "Failed to write mesh to file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractMesh(c.in, c.out).message(), c.error) << c.in << " -> " << c.out;
  }
}

TEST(ProtoFileTest, WritesExactlyTheSerializedBytes) {
  tessaly::StereoMeshConfig config;
  *config.mutable_left_eye_mesh() = tessaly::testing::MakeQuad();
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/proto_file_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/m.mesh";
  ASSERT_TRUE(vr_glimmin::proto::WriteProtoToFile(config, path));
  std::string bytes;
  ASSERT_TRUE(GetFileContents(path, &bytes));
  // Byte equality rules out a header, length prefix or trailer around the message.
  EXPECT_EQ(bytes, config.SerializeAsString());
  EXPECT_FALSE(vr_glimmin::proto::WriteProtoToFile(config, std::string(dir) + "/x/m.mesh"));
  // A write that fails after the file opened is reported too.
  EXPECT_FALSE(vr_glimmin::proto::WriteProtoToFile(config, "/dev/full"));
  tessaly::StereoMeshConfig back;
  EXPECT_FALSE(vr_glimmin::proto::ReadProtoFromFile(std::string(dir) + "/none", &back));
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
