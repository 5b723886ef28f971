/*
 * Exercises the frame filter and the factory that builds it, from rejected arguments to rendered
 * pixels. The direct tests hand camera lists to PeltonFrameFilter::Create and run small frames
 * through ProcessFrame, while the factory tests begin from one valid options record, alter a few
 * fields and look at the status, the cameras or the rotation buffer that results. Tests with a
 * camera-motion track first write video files to disk and pass their paths through the options.
 * The last test hands raw input and output frames to an external Python script, which decides
 * whether the picture is right.
 */
#include "vr/pelton/video/pelton_frame_filter.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "media/formats/mp4/ffmpeg_test_util.h"
#include "vr/pelton/sfm/mesh_generation.h"
#include "vr/pelton/stitch/stereo_camera_frame_stitcher.h"
#include "vr/pelton/stitch/stitch_test_util.h"
#include "vr/pelton/video/mp4/camm_test_util.h"
#include "vr/pelton/video/pelton_frame_filter_factory.h"

namespace vr_pelton {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using stitch_testing::Equirect;
using stitch_testing::HalfEquirect;
using stitch_testing::Yuv;

// Builds a camera list by moving the pointers in, since unique_ptr elements cannot be copied from
// an initializer list. A null b or c is dropped unless its flag is set, so List(x, nullptr, true)
// has two entries with a null second one, whereas List(x) has one. A null first camera is kept in
// either case.
GeneralizedCameras List(std::unique_ptr<GeneralizedCamera> a,
                        std::unique_ptr<GeneralizedCamera> b = nullptr, bool two = false,
                        std::unique_ptr<GeneralizedCamera> c = nullptr, bool three = false) {
  GeneralizedCameras out;
  out.push_back(std::move(a));
  if (two || b != nullptr) out.push_back(std::move(b));
  if (three || c != nullptr) out.push_back(std::move(c));
  return out;
}

// Smooth content, different per eye and plane.
void Paint(Yuv* yuv) {
  // The frame is a view: writing through its planes fills the buffers that yuv owns, so callers
  // can paint once and take frame() again later.
  const Frame in = yuv->frame();
  for (int p = 0; p < 3; ++p) {
    Frame::Plane plane = in.planes[p];
    for (int r = 0; r < plane.Height(); ++r) {
      for (int x = 0; x < plane.Width(); ++x) {
        // The eyes lie side by side, so the right half of a row is eye 1. The eye number shifts
        // the phase of the sine and the period of the cosine, which makes swapped eyes visible in
        // a comparison.
        const double eye = x >= plane.Width() / 2 ? 1 : 0;
        // The product of sine and cosine stays within -1 and 1, so values run from 38 to 218 and
        // fit a byte without clamping.
        plane.Row(r)[x] = static_cast<uint8_t>(128 + 90 * std::sin(x / (7.0 + 3 * p) + eye) *
                                                         std::cos(r / (9.0 + 2 * eye)));
      }
    }
  }
}

// Pins the exact message for each broken camera list. Where a list breaks more than one rule, the
// expected message also fixes the order of the checks: three inputs with one output must report
// the input count, not the mismatch between the counts. The case with all outputs null has two
// entries on both sides, so it gets past the count check and reaches the null check.
TEST(PeltonFrameFilterTest, CreateChecksTheCameraLists) {
  struct {
    const char* name;
    GeneralizedCameras inputs, outputs;
    std::string message;
  } cases[] = {
      {"three inputs", List(HalfEquirect(64), HalfEquirect(64), true, HalfEquirect(64)), List(HalfEquirect(64)),
       "Invalid input camera number :3"},
      {"no input", {}, List(HalfEquirect(64)), "Invalid input camera number :0"},
      {"null input", List(HalfEquirect(64), nullptr, true), List(HalfEquirect(64), HalfEquirect(64)),
       "Input cameras cannot be null"},
      {"input sizes", List(HalfEquirect(64), Equirect(128, 64, 64, 32, -90, -90)), List(HalfEquirect(64), HalfEquirect(64)),
       "Two input cameras have different sizes"},
      {"one input two outputs", List(HalfEquirect(64)), List(HalfEquirect(64), HalfEquirect(64)),
       "Invalid number of output camera: 2. Need to have same number as input camera: 1"},
      {"all outputs null", List(HalfEquirect(64), HalfEquirect(64)), List(nullptr, nullptr, true),
       "Output cameras cannot be all null"},
      {"single null output", List(HalfEquirect(64)), List(nullptr), "Output cameras cannot be all null"},
      {"output sizes", List(HalfEquirect(64), HalfEquirect(64)), List(HalfEquirect(64), HalfEquirect(32)),
       "Two output cameras have different sizes"},
  };
  // The loop variable is a non-const reference because the camera lists are moved out of the case;
  // a case can therefore be used for one Create call.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = PeltonFrameFilter::Create(FrameStitcherOptions(), std::move(c.inputs),
                                            std::move(c.outputs), nullptr);
    ASSERT_FALSE(filter.ok());
    EXPECT_TRUE(util::IsInvalidArgument(filter.status()));
    EXPECT_EQ(filter.status().message(), c.message);
  }
}

// Two 64x64 eyes on each side mean a 128x64 input frame and a 64x128 output frame. The test first
// mixes formats, then passes a wrong input size, and finally a matching pair on the same filter,
// so a refused frame must leave the filter able to work.
TEST(PeltonFrameFilterTest, ProcessFrameRefusesMismatchedFrames) {
  auto filter = PeltonFrameFilter::Create(FrameStitcherOptions(), List(HalfEquirect(64), HalfEquirect(64)),
                                          List(HalfEquirect(64), HalfEquirect(64)), nullptr);
  ASSERT_TRUE(filter.ok());
  Yuv out(64, 128), wrong(100, 30);
  // UYVY takes two bytes per pixel, so 64 pixels by 128 rows need 128 bytes a row, 16384 in all.
  // The frame made from it is a view, so this vector has to outlive it.
  std::vector<uint8_t> packed(64 * 2 * 128);
  const Frame uyvy = Frame::FromUYVYView(Frame::Plane(packed.data(), 128, 128));
  util::Status s = (*filter)->ProcessFrame(0, Yuv(128, 64).frame(), uyvy);
  EXPECT_EQ(s.message(), "Input and output Frame should have the same format type");
  s = (*filter)->ProcessFrame(0, wrong.frame(), out.frame());
  EXPECT_EQ(s.message(), "Invalid input size 100x30 for the 2 input camera 64x64");
  // Still usable.
  Yuv in(128, 64);
  EXPECT_TRUE((*filter)->ProcessFrame(0, in.frame(), out.frame()).ok());
}

// Which eye each configuration renders: a left-right input of two flat eyes
// (Y 200 left, 100 right) into a top-bottom output of the same 180-degree
// cameras, or into one eye's frame when only one eye has an output camera.
TEST(PeltonFrameFilterTest, RendersOnlyTheEyesWithOutputCameras) {
  const struct {
    const char* name;
    bool left, right;
    int top, bottom;  // expected centre luma of the output's halves
  } cases[] = {
      {"both", true, true, 200, 100},
      {"left only", true, false, 200, 200},
      {"right only", false, true, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag for a second entry is set so that a missing eye stays in the list as null. The
    // position in the list tells which eye is meant, and the count must still equal the two input
    // cameras.
    auto filter = PeltonFrameFilter::Create(
        FrameStitcherOptions(), List(HalfEquirect(64), HalfEquirect(64)),
        List(c.left ? HalfEquirect(64) : nullptr, c.right ? HalfEquirect(64) : nullptr, true), nullptr);
    ASSERT_TRUE(filter.ok()) << filter.status();
    // With both eyes the output is 128 rows high, one 64-row eye above the other. With one eye it
    // is that eye's 64 rows alone.
    Yuv in(128, 64, 128), out(64, c.left && c.right ? 128 : 64, 7);
    Frame frame = in.frame();
    for (int r = 0; r < 64; ++r) {
      std::fill(frame.planes[0].Row(r), frame.planes[0].Row(r) + 64, 200);
      std::fill(frame.planes[0].Row(r) + 64, frame.planes[0].Row(r) + 128, 100);
    }
    ASSERT_TRUE((*filter)->ProcessFrame(0, frame, out.frame()).ok());
    const Frame o = out.frame();
    const int h = out.height;
    // For a height of 128 the sampled rows are 32 and 96, the middles of the two eyes. For a
    // height of 64 they are 16 and 48, both inside the single eye, which is why the one-eye cases
    // expect the same luma twice.
    EXPECT_EQ(o.planes[0].Row(h / 4)[32], c.top);
    EXPECT_EQ(o.planes[0].Row(3 * h / 4)[32], c.bottom);
  }
}

// A valid starting record for the factory tests. The input holds two n x n eyes side by side, each
// covering 180 x 180 degrees; the output stacks two whole panoramas of 2n x n. Both have n pixels
// per 180 degrees, so the scale does not change: n = 64 turns a 128x64 frame into a 128x128 one.
// Keep n even, because output sizes must be divisible by 4.
PeltonFrameFilterFactoryOptions SideBySideHalfToFull(int n) {
  PeltonFrameFilterFactoryOptions o;
  o.input_width = 2 * n;
  o.input_height = n;
  o.output_width = 2 * n;
  o.output_height = 2 * n;
  o.input_stereo_mode = tessaly::LEFT_RIGHT;
  o.output_stereo_mode = tessaly::TOP_BOTTOM;
  o.equirect_fov = FieldOfView(180, 180);
  o.feathering = 0.1;
  return o;
}

TEST(PeltonFrameFilterFactoryTest, ValidatesInOrder) {
  // Applies one change to a fresh valid record, so the expected message can come from nothing but
  // the altered fields.
  auto with = [](auto change) {
    PeltonFrameFilterFactoryOptions o = SideBySideHalfToFull(64);
    change(&o);
    return o;
  };
  using O = PeltonFrameFilterFactoryOptions;
  // Two vertices are one short of the minimum of three, which makes the mesh fail before any
  // camera is computed from it.
  tessaly::Mesh two;
  two.add_vertices();
  two.add_vertices();
  const struct {
    const char* name;
    O options;
    std::string message;
  } cases[] = {
      {"input size", with([](O* o) { o->input_height = 0; }),
       "Invalid input size. Both height and width must be positive"},
      {"output size", with([](O* o) { o->output_width = -4; }),
       "Invalid output size. Both height and width must be positive"},
      // The size check comes before the stereo-mode checks.
      {"not divisible", with([](O* o) {
         // 1922 leaves a remainder of 2 when divided by 4, while 1080 divides evenly, so one bad
         // dimension is enough for the refusal.
         o->output_width = 1922;
         o->output_height = 1080;
         o->output_stereo_mode = tessaly::UNSPECIFIED_STEREO_MODE;
       }),
       "Invalid output size. Both height and width must be divisible by 4"},
      {"stereo mode", with([](O* o) { o->output_stereo_mode = tessaly::UNSPECIFIED_STEREO_MODE; }),
       "Invalid output stereo mode specified: 0"},
      {"mono input", with([](O* o) {
         o->input_stereo_mode = tessaly::MONO;
         o->output_stereo_mode = tessaly::LEFT_RIGHT;
       }),
       "Mono input requires mono output, instead of 2"},
      {"feathering", with([](O* o) { o->feathering = 1.5; }),
       "Invalid feathering value specified: 1.5"},
      {"mesh", with([&](O* o) {
         *o->input_meshes.mutable_left_eye_mesh() = two;
         o->equirect_fov = FieldOfView(500, 0);  // not looked at
       }),
       "Mesh contains less than 3 vertices"},
      {"fov", with([](O* o) { o->equirect_fov = FieldOfView(400, 180); }),
       "Invalid equirect_fov: " + FieldOfView(400, 180).ToString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = CreateFilterForFullEquirectOutput(c.options);
    ASSERT_FALSE(filter.ok());
    EXPECT_EQ(filter.status().message(), c.message);
  }
  // Foveation needs cropped-equirect input meshes; with the flag false the call is refused
  // although the rest of the record is valid.
  auto fov = with([](O* o) { o->input_mesh_is_equirect = false; });
  EXPECT_EQ(CreateFilterForMeshFoveation(fov, 2).status().message(),
            "Invalid mesh type for foveation.");
  tessaly::Mesh empty;
  EXPECT_EQ(CreateFilterForTargetEquirectMesh(SideBySideHalfToFull(64), empty).status().message(),
            "Failed to compute camera from target mesh.");
}

// Checks the crop chosen for each mode and the frame size written back into the options. The
// expected angles follow from the widths: 2048 of 4096 columns span 180 degrees, so a centred crop
// starts at yaw -90, and a full-width one starts at -180. All the crops keep the full height and
// so start at pitch -90.
TEST(PeltonFrameFilterFactoryTest, CropModes) {
  const struct {
    const char* name;
    lathe::CropMode mode;
    int full_width, full_height;
    tessaly::StereoMode output_mode;
    PanoCrop want;  // of one eye
    int output_width, output_height;
  } cases[] = {
      {"360",
       lathe::CROP_MODE_360,
       8192,
       2048,
       tessaly::LEFT_RIGHT,
       {4096, 2048, 4096, 2048, -180, -90},
       8192,
       2048},
      // Left-right output of two 4096-wide eyes: each crop 2048, centred.
      {"180",
       lathe::CROP_MODE_180,
       8192,
       2048,
       tessaly::LEFT_RIGHT,
       {4096, 2048, 2048, 2048, -90, -90},
       4096,
       2048},
      {"180 top-bottom",
       lathe::CROP_MODE_180,
       4096,
       4096,
       tessaly::TOP_BOTTOM,
       {4096, 2048, 2048, 2048, -90, -90},
       2048,
       4096},
      // The cameras see 180 x 180 degrees: half the width, all the height.
      {"all",
       lathe::CROP_MODE_ALL_DIMENSIONS,
       4096,
       4096,
       tessaly::TOP_BOTTOM,
       {4096, 2048, 2048, 2048, -90, -90},
       2048,
       4096},
      {"horizontal",
       lathe::CROP_MODE_HORIZONTAL_ONLY,
       4096,
       4096,
       tessaly::TOP_BOTTOM,
       {4096, 2048, 2048, 2048, -90, -90},
       2048,
       4096},
      {"vertical",
       lathe::CROP_MODE_VERTICAL_ONLY,
       4096,
       4096,
       tessaly::TOP_BOTTOM,
       {4096, 2048, 4096, 2048, -180, -90},
       4096,
       4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input eyes are 512x512 here. The output size that the helper sets does not matter,
    // because the call below replaces it with the full size of the case.
    PeltonFrameFilterFactoryOptions o = SideBySideHalfToFull(512);
    o.output_stereo_mode = c.output_mode;
    PanoCrop crop;
    auto filter = lathe::CreateFilterForCroppedEquirectOutputWithGivenFullSize(
        &o, c.full_width, c.full_height, c.mode, &crop);
    ASSERT_TRUE(filter.ok()) << filter.status();
    EXPECT_NEAR(crop.full_width, c.want.full_width, 1e-6);
    EXPECT_NEAR(crop.full_height, c.want.full_height, 1e-6);
    // The tolerances belong together. Four columns of 4096 are about 0.35 degrees, and a centred
    // crop shares that between its two sides, which moves the start by less than 0.2. The frame
    // size may be off by 8 because it can hold two crops.
    EXPECT_NEAR(crop.crop_width, c.want.crop_width, 4);
    EXPECT_NEAR(crop.crop_height, c.want.crop_height, 4);
    EXPECT_NEAR(crop.yaw_start, c.want.yaw_start, 0.2);
    EXPECT_NEAR(crop.pitch_start, c.want.pitch_start, 0.2);
    EXPECT_NEAR(o.output_width, c.output_width, 8);
    EXPECT_NEAR(o.output_height, c.output_height, 8);
    // This relation is exact, unlike the sizes above: a left-right frame is two crops wide, a
    // top-bottom frame one.
    EXPECT_EQ(o.output_width,
              c.output_mode == tessaly::LEFT_RIGHT ? 2 * crop.crop_width : crop.crop_width);
  }
  // A mode outside the enum must come back as an error that names the number. The null crop
  // pointer is allowed here.
  PeltonFrameFilterFactoryOptions o = SideBySideHalfToFull(64);
  auto bad = lathe::CreateFilterForCroppedEquirectOutputWithGivenFullSize(
      &o, 256, 256, static_cast<lathe::CropMode>(9), nullptr);
  EXPECT_EQ(bad.status().message(),
            "Unsupported CropMode in CreateFilterForCroppedEquirectOutputWithGivenFullSize: 9");
}

TEST(PeltonFrameFilterFactoryTest, CropsVeryWideEyesAtFullFeathering) {
  // 6:1 eyes: a corner radius of the longer side would not fit the shorter.
  PeltonFrameFilterFactoryOptions o;
  // Two stacked eyes share the 400 rows, so each is 1200x200, the same 6:1 ratio as the 180 x 30
  // degree field of view. The output size is left at zero since the call sets it from the full
  // size.
  o.input_width = 1200;
  o.input_height = 400;
  o.input_stereo_mode = tessaly::TOP_BOTTOM;
  o.output_stereo_mode = tessaly::TOP_BOTTOM;
  o.equirect_fov = FieldOfView(180, 30);
  o.feathering = 1;
  PanoCrop crop;
  auto filter = lathe::CreateFilterForCroppedEquirectOutputWithGivenFullSize(
      &o, 1024, 1024, lathe::CROP_MODE_ALL_DIMENSIONS, &crop);
  ASSERT_TRUE(filter.ok()) << filter.status();
  // The check is just that some crop remains. At this full size an eye is 1024x512, where 30
  // degrees of height are only about 85 rows.
  EXPECT_GT(crop.crop_width, 0);
  EXPECT_GT(crop.crop_height, 0);
}

TEST(PeltonFrameFilterFactoryTest, StaticAndMonoOutputs) {
  PeltonFrameFilterFactoryOptions o = SideBySideHalfToFull(64);
  o.output_stereo_mode = tessaly::MONO;
  o.output_width = 64;
  o.output_height = 48;
  auto mono = CreateFilterForMonoOutput(o);
  ASSERT_TRUE(mono.ok()) << mono.status();
  // A mono output from a stereo input still has two list entries, because the counts must match;
  // the null second entry says that the right eye is not rendered.
  ASSERT_EQ((*mono)->output_cameras().size(), 2u);
  EXPECT_EQ((*mono)->output_cameras()[1], nullptr);
  EXPECT_EQ((*mono)->output_cameras()[0]->ImageSizeX(), 64);
  EXPECT_EQ((*mono)->output_cameras()[0]->ImageSizeY(), 48);

  o.output_stereo_mode = tessaly::TOP_BOTTOM;
  o.output_width = 64;
  o.output_height = 128;
  auto still = CreateFilterForStaticProjection(o);
  ASSERT_TRUE(still.ok()) << still.status();
  ASSERT_EQ((*still)->output_cameras().size(), 2u);
  ASSERT_NE((*still)->output_cameras()[1], nullptr);
  // The 64x128 frame holds two stacked eyes, so one camera is 64 rows high.
  EXPECT_EQ((*still)->output_cameras()[1]->ImageSizeY(), 64);

  // Mono input: one camera in, one out.
  o.input_stereo_mode = tessaly::MONO;
  // A mono input frame is a single eye, so the width drops from 128 to 64 while the height stays
  // at 64. The output mode has to become mono as well, or validation refuses the options.
  o.input_width = 64;
  o.output_stereo_mode = tessaly::MONO;
  o.output_width = 128;
  o.output_height = 64;
  auto single = CreateFilterForFullEquirectOutput(o);
  ASSERT_TRUE(single.ok()) << single.status();
  EXPECT_EQ((*single)->input_cameras().size(), 1u);
  EXPECT_EQ((*single)->output_cameras().size(), 1u);
}

TEST(PeltonFrameFilterFactoryTest, CamerasFromMeshes) {
  // Input eyes described by equirect meshes of the 180 x 180 window, and a
  // foveated output of them.
  PeltonFrameFilterFactoryOptions o = SideBySideHalfToFull(128);
  PanoCrop crop;
  // Just the ratios matter for the angles: 1 of 2 in width is 180 of 360 degrees, and 1 of 1 in
  // height is the whole 180. Starting at -90 and -90, the window is centred on the forward
  // direction.
  crop.full_width = 2;
  crop.full_height = 1;
  crop.crop_width = 1;
  crop.crop_height = 1;
  crop.yaw_start = -90;
  crop.pitch_start = -90;
  std::unique_ptr<tessaly::Mesh> mesh = CreateMeshForCroppedEquirect(crop, 10, 10);
  ASSERT_NE(mesh, nullptr);
  *o.input_meshes.mutable_left_eye_mesh() = *mesh;
  o.input_mesh_is_equirect = true;
  auto filter = CreateFilterForMeshFoveation(o, 2.0);
  ASSERT_TRUE(filter.ok()) << filter.status();
  const auto& inputs = (*filter)->input_cameras();
  ASSERT_EQ(inputs.size(), 2u);
  // The right eye gets a camera of the same size although a left mesh alone was set.
  EXPECT_EQ(inputs[1]->ImageSizeX(), 128);
  // The modulus is the width in pixels of a full turn. The eye's 128 columns cover 180 degrees, so
  // 360 degrees take 256.
  EXPECT_NEAR(inputs[0]->GetModulusX(), 256, 1e-3);
  auto target = CreateFilterForTargetEquirectMesh(o, *mesh);
  ASSERT_TRUE(target.ok()) << target.status();
  // The same window now spans a 256-pixel-wide output eye, so a full turn takes 512 pixels.
  EXPECT_NEAR((*target)->output_cameras()[0]->GetModulusX(), 512, 1e-3);

  // Two vertices that no camera explains.
  tessaly::Mesh flat;
  // Three vertices satisfy the minimum count, so the expected error comes from computing the
  // camera. All of them sit at the same point, (0, 0, -1), which gives the computation nothing to
  // work with.
  for (int i = 0; i < 3; ++i) flat.add_vertices()->mutable_position()->set_z(-1);
  *o.input_meshes.mutable_left_eye_mesh() = flat;
  EXPECT_EQ(CreateFilterForFullEquirectOutput(o).status().message(),
            "Failed to compute camera from mesh");
}

class MotionSourceTest : public media::mp4::test::FfmpegFilesFixture {};

// Separates a missing track from an unreadable one: a video without a track still builds a filter,
// with a warning and no rotation buffer, whereas an absent file or a track whose samples cannot be
// read fails with a failed-precondition status.
TEST_F(MotionSourceTest, StabilisesByTheTrackOrSaysWhyNot) {
  const std::string plain = Make("plain.mp4",
                                 "-map 0:v -c:v libx264 -pix_fmt yuv420p "
                                 "-movflags +faststart");
  const std::string camm = Make("camm.mp4",
                                "-map 0:v -c:v libx264 -pix_fmt yuv420p "
                                "-movflags +faststart");
  ASSERT_TRUE(test::AddCameraMotionTrack(
      camm, {test::CammRotationSample(0, 0.3f, 0), test::CammRotationSample(0, 0.4f, 0)}));
  const std::string cut = Make("cut.mp4",
                               "-map 0:v -c:v libx264 -pix_fmt yuv420p "
                               "-movflags +faststart");
  ASSERT_TRUE(test::AddCameraMotionTrack(cut, {test::CammRotationSample(0, 0.3f, 0)}, 9, 512, {},
                                         1u << 30));
  const struct {
    const char* name;
    std::string path;
    bool ok, buffer;
    const char* log;
  } cases[] = {
      {"track", camm, true, true, ""},
      {"no track", plain, true, false, "No camera motion track in "},
      {"missing file", *dir_ + "/absent.mp4", false, false, "Unreadable camera motion track"},
      {"samples beyond the file", cut, false, false, "Unreadable camera motion track"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeltonFrameFilterFactoryOptions o = SideBySideHalfToFull(64);
    o.motion_source_path = c.path;
    // The capture has to exist before the filter is built to catch its warnings, and a new one per
    // case keeps messages from carrying over. An empty expected text matches any log, so the first
    // case does not check the log.
    testing_util::LogCapture log(google::GLOG_WARNING);
    auto filter = CreateFilterForFullEquirectOutput(o);
    ASSERT_EQ(filter.ok(), c.ok) << filter.status();
    EXPECT_THAT(log.text(), HasSubstr(c.log));
    if (!c.ok) {
      EXPECT_TRUE(util::IsFailedPrecondition(filter.status()));
      // A failed result holds no filter, so the buffer check below must be skipped.
      continue;
    }
    EXPECT_EQ((*filter)->rotation_buffer() != nullptr, c.buffer);
  }

  // Mono output: stabilised only with a filtered axis.
  PeltonFrameFilterFactoryOptions o = SideBySideHalfToFull(64);
  o.motion_source_path = camm;
  o.output_stereo_mode = tessaly::MONO;
  o.output_width = 64;
  o.output_height = 64;
  auto unfiltered = CreateFilterForMonoOutput(o);
  ASSERT_TRUE(unfiltered.ok()) << unfiltered.status();
  // The motion path is set, yet no axis is filtered, so the mono factory leaves the output
  // unstabilised. Setting filter_yaw below is what makes the same track count.
  EXPECT_EQ((*unfiltered)->rotation_buffer(), nullptr);
  o.motion_filter.filter_yaw = true;
  o.limit_yaw_offset_to_output_fov = true;
  auto filtered = CreateFilterForMonoOutput(o);
  ASSERT_TRUE(filtered.ok()) << filtered.status();
  ASSERT_NE((*filtered)->rotation_buffer(), nullptr);
  EXPECT_FALSE((*filtered)->rotation_buffer()->Empty());
}

// A recorded yaw turn of whole pixels moves the full-panorama output sideways
// by that many pixels.
TEST_F(MotionSourceTest, RotationTurnsTheOutput) {
  const int n = 96;
  const int shift = 24;  // pixels of the 2n-wide panorama
  // A full turn is 2n = 192 pixels, so 24 pixels are an eighth of it, 45 degrees or about 0.785
  // radians. A whole number of pixels lets the two outputs be compared directly, without
  // interpolating between columns.
  const float yaw = static_cast<float>(2 * M_PI * shift / (2 * n));
  const std::string camm = Make("turn.mp4",
                                "-map 0:v -c:v libx264 -pix_fmt yuv420p "
                                "-movflags +faststart");
  ASSERT_TRUE(test::AddCameraMotionTrack(camm, {test::CammRotationSample(0, yaw, 0)}));
  PeltonFrameFilterFactoryOptions o = SideBySideHalfToFull(n);
  o.feathering = 0;
  // Built before the motion path is set, so the two filters differ in nothing but the track.
  auto still = CreateFilterForFullEquirectOutput(o);
  o.motion_source_path = camm;
  auto turned = CreateFilterForFullEquirectOutput(o);
  ASSERT_TRUE(still.ok());
  ASSERT_TRUE(turned.ok());
  Yuv in(2 * n, n), a(2 * n, 2 * n), b(2 * n, 2 * n);
  Paint(&in);
  ASSERT_TRUE((*still)->ProcessFrame(0, in.frame(), a.frame()).ok());
  // The track has a single sample, so its rotation has to apply at this later time too.
  ASSERT_TRUE((*turned)->ProcessFrame(123456, in.frame(), b.frame()).ok());
  const Frame fa = a.frame(), fb = b.frame();
  int best = -1, best_mismatch = 1 << 30;
  // Both directions are tried and the better one is kept, so the test fixes the size of the turn
  // but not its sign.
  for (int s : {shift, -shift}) {
    int mismatch = 0;
    for (int r = 0; r < 2 * n; ++r) {
      for (int x = 0; x < 2 * n; ++x) {
        // The remainder of a negative number is negative in C++, hence the second addition. With x
        // = 5 and s = -24, -19 becomes column 173; with x = 180 and s = 24, 204 becomes column 12.
        const int xs = ((x + s) % (2 * n) + 2 * n) % (2 * n);
        // Adds 1 for a pixel whose luma differs by more than one step, which leaves room for
        // rounding.
        mismatch += std::abs(fa.planes[0].Row(r)[x] - fb.planes[0].Row(r)[xs]) > 1;
      }
    }
    if (mismatch < best_mismatch) best_mismatch = mismatch, best = s;
  }
  // Fewer than 368 of the 36864 pixels, about one percent, may differ.
  EXPECT_LT(best_mismatch, 2 * n * 2 * n / 100) << "shift " << best;
}

// The video path end to end through the factory: a side-by-side frame of two
// 180 x 180 degree eyes into a top-bottom frame of two whole panoramas,
// checked by a numpy model of the camera formulas outside the fades.
TEST(PeltonFrameFilterFactoryTest, FullEquirectMatchesNumpy) {
  const char* python = "/usr/bin/python3";
  const char* source_dir = std::getenv("LATHE_SOURCE_DIR");
  if (access(python, X_OK) != 0 || source_dir == nullptr) {
    GTEST_SKIP() << "needs " << python << " with numpy and LATHE_SOURCE_DIR";
  }
  const int n = 256;
  // Runs the whole comparison with the option off and on; the script is told which through its
  // arguments.
  for (bool studio_swing : {false, true}) {
    SCOPED_TRACE(studio_swing);
    PeltonFrameFilterFactoryOptions o = SideBySideHalfToFull(n);
    o.studio_swing = studio_swing;
    auto filter = CreateFilterForFullEquirectOutput(o);
    ASSERT_TRUE(filter.ok()) << filter.status();
    Yuv input(2 * n, n), output(2 * n, 2 * n, 77);
    Paint(&input);
    ASSERT_TRUE((*filter)->ProcessFrame(0, input.frame(), output.frame()).ok());
    // mkdtemp replaces the X characters in place, so this must be a writable array, and declaring
    // it inside the loop restores the template for the second run.
    char dir[] = "/tmp/frame_filter_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the script reads it.
    std::ofstream(d + "/in.yuv", std::ios::binary)
        .write(reinterpret_cast<const char*>(input.bytes.data()), input.bytes.size());
    std::ofstream(d + "/out.yuv", std::ios::binary)
        .write(reinterpret_cast<const char*>(output.bytes.data()), output.bytes.size());
    // The script gets the settings as plain arguments: n and the swing flag come from the
    // variables, while 0.1 repeats the feathering set in SideBySideHalfToFull and must change with
    // it. Error output is merged in so that a Python traceback ends up in the report.
    const std::string command = std::string(python) + " " + source_dir +
                                "/src/vr/pelton/stitch/stereo_stitch_oracle.py " +
                                std::to_string(n) + " 3 0.1 " + (studio_swing ? "1 " : "0 ") + d +
                                "/in.yuv " + d + "/out.yuv 2>&1";
    std::string report;
    // Stays at -1 if the pipe cannot be opened, so a script that never ran counts as a failure.
    int exit_code = -1;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char line[512];
      while (fgets(line, sizeof(line), pipe) != nullptr) report += line;
      exit_code = pclose(pipe);
    }
    // pclose has already waited for the script, so the files are no longer in use. Removing them
    // before the checks cleans up after a mismatch too.
    std::system(("rm -rf '" + d + "'").c_str());
    EXPECT_EQ(exit_code, 0) << report;
    EXPECT_THAT(report, HasSubstr("Y: ok"));
  }
}

}  // namespace
}  // namespace vr_pelton
