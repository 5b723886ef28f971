/*
 * Checks how stereo frames are cut into two eyes and how a stitcher writes two reprojected eyes
 * into one output frame. The splitting tests compare data pointers and row steps, because the
 * halves are views into the input's memory rather than copies. The stitcher tests build small
 * equirect cameras, hand over an output buffer, stitch the eyes and then look at pixels, map state
 * or error messages. The last test passes its raw input and output to a Python model and judges
 * the report. A Yuv owns the bytes its frames point at, so it has to outlive the stitching.
 */
#include "vr/pelton/stitch/stereo_camera_frame_stitcher.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/stitch/stitch_test_util.h"

namespace vr_pelton {
namespace {

using ::testing::HasSubstr;
using stitch_testing::Equirect;
using stitch_testing::FullEquirect;
using stitch_testing::HalfEquirect;
using stitch_testing::Yuv;

// The layout is not passed in; it follows from the eye size. Against a 3840x1920 frame, 1920x1920
// eyes lie side by side and 3840x960 eyes lie one above the other.
TEST(SplitStereoFrameTest, SplitsYuvByTheEyeSize) {
  Yuv yuv(3840, 1920);
  const Frame frame = yuv.frame();
  struct Case {
    int mono_w, mono_h;
    int right_x, right_y;  // where eye 1 starts in luma pixels
  } cases[] = {{1920, 1920, 1920, 0}, {3840, 960, 0, 960}};
  for (const Case& c : cases) {
    Frame first, second;
    ASSERT_TRUE(SplitStereoFrame(frame, c.mono_w, c.mono_h, &first, &second));
    for (const Frame* eye : {&first, &second}) {
      EXPECT_EQ(eye->format, YUV420P);
      EXPECT_EQ(eye->planes[0].Width(), c.mono_w);
      EXPECT_EQ(eye->planes[0].Height(), c.mono_h);
      EXPECT_EQ(eye->planes[1].Width(), c.mono_w / 2);
      EXPECT_EQ(eye->planes[2].Height(), c.mono_h / 2);
      // Each eye keeps the row step of the whole chroma plane, 3840 / 2 = 1920, even when the
      // eye's own chroma is only 960 wide. A step equal to the eye's width would land in the other
      // eye on the next row.
      EXPECT_EQ(eye->planes[1].WidthStep(), 1920);  // views into the input's planes
    }
    EXPECT_EQ(first.planes[1].ImageData(), frame.planes[1].ImageData());
    EXPECT_EQ(second.planes[0].ImageData(),
              frame.planes[0].ImageData() + c.right_y * 3840 + c.right_x);
    // Chroma offsets are halved in both directions. The top-bottom case starts eye 1 at chroma row
    // 960 / 2 = 480, so 480 * 1920 bytes in; the side-by-side case starts it 1920 / 2 = 960 bytes
    // in.
    EXPECT_EQ(second.planes[2].ImageData(),
              frame.planes[2].ImageData() + c.right_y / 2 * 1920 + c.right_x / 2);
  }
}

TEST(SplitStereoFrameTest, MonoPassesThroughAndLeavesTheSecondEye) {
  Yuv yuv(64, 32);
  Frame first, second;
  second.luma_only = 7;  // a marker
  // The eye size equals the frame size, so there is nothing to cut: the first eye is the whole
  // frame and the second must be left as the caller had it, which the marker shows.
  ASSERT_TRUE(SplitStereoFrame(yuv.frame(), 64, 32, &first, &second));
  EXPECT_EQ(first.planes[0].ImageData(), yuv.bytes.data());
  EXPECT_EQ(first.planes[0].Width(), 64);
  EXPECT_EQ(second.luma_only, 7);
}

TEST(SplitStereoFrameTest, PackedFormatsCountPixelsNotBytes) {
  std::vector<uint8_t> bytes(5760 * 16);
  Frame rgb;
  rgb.format = RGB;
  // Plane widths of packed formats count bytes: 5760 bytes at 3 per RGB pixel are 1920 pixels.
  // Eyes of 960 pixels are thus side by side, and eye 1 starts 960 * 3 = 2880 bytes in.
  rgb.planes[0] = Frame::Plane(bytes.data(), 5760, 16);
  Frame first, second;
  ASSERT_TRUE(SplitStereoFrame(rgb, 960, 16, &first, &second));
  EXPECT_EQ(first.format, RGB);
  EXPECT_EQ(second.planes[0].Width(), 2880);
  EXPECT_EQ(second.planes[0].ImageData(), bytes.data() + 2880);

  // Two bytes per pixel here, so 3840 bytes are 1920 pixels. Eyes of 1920x8 are therefore stacked,
  // with eye 1 eight full rows down, and the luma_only mark has to carry over to the eyes.
  const Frame luma = Frame::FromLUMA422View(Frame::Plane(bytes.data(), 3840, 16));
  ASSERT_TRUE(SplitStereoFrame(luma, 1920, 8, &first, &second));
  EXPECT_EQ(second.luma_only, 1);
  EXPECT_EQ(second.planes[0].Width(), 3840);
  EXPECT_EQ(second.planes[0].ImageData(), bytes.data() + 8 * 3840);
}

TEST(SplitStereoFrameTest, RefusesSizesItCannotSplit) {
  std::vector<uint8_t> bytes(4000 * 1000 * 2);
  // The three planes share one buffer because only their sizes matter here. Chroma sizes round up,
  // so a frame with odd dimensions could be described too.
  auto yuv = [&](int w, int h) {
    return Frame::FromYUV420PViews({Frame::Plane(bytes.data(), w, h),
                                    Frame::Plane(bytes.data(), (w + 1) / 2, (h + 1) / 2),
                                    Frame::Plane(bytes.data(), (w + 1) / 2, (h + 1) / 2)});
  };
  // UYVY stores two bytes per pixel and shares chroma between two neighbouring pixels. This row
  // holds 1002 pixels, so a cut at pixel 501 would fall inside such a pair.
  Frame uyvy_odd = Frame::FromUYVYView(Frame::Plane(bytes.data(), 2 * 1002, 10));
  Frame empty;
  struct Case {
    const char* name;
    Frame frame;
    int mono_w, mono_h;
  } cases[] = {
      {"neither mono nor stereo", yuv(1000, 500), 600, 500},
      {"4:2:0 eyes of odd width", yuv(1002, 500), 501, 500},
      {"4:2:0 eyes of odd height", yuv(1000, 502), 1000, 251},
      {"UYVY eyes of odd width", uyvy_odd, 501, 10},
      {"no pixels", empty, 0, 0},
  };
  // The odd cases are exactly twice the eye size, such as 1002 = 2 * 501, so they are refused for
  // the chroma cut and not for a size mismatch. The empty frame equals its 0x0 eye size and would
  // otherwise count as mono. The marker shows that a refusal leaves the second eye alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame first, second;
    second.luma_only = 7;
    EXPECT_FALSE(SplitStereoFrame(c.frame, c.mono_w, c.mono_h, &first, &second));
    EXPECT_EQ(second.luma_only, 7);
  }
  // 64x32 does split into two 32x32 eyes, so this refusal comes from the null outputs alone.
  EXPECT_FALSE(SplitStereoFrame(yuv(64, 32), 32, 32, nullptr, nullptr));
}

// Covers the image-level splits, which take an explicit layout and report failure as a status. The
// 9x7 image is odd both ways, so the message tells which dimension was tested.
TEST(SplitImageTest, OddSizesAreInvalidArguments) {
  std::vector<uint8_t> bytes(9 * 7 * 3);
  WImageViewC<unsigned char, 3> image(bytes.data(), 9, 7);
  WImageViewC<unsigned char, 3> a, b;
  util::Status status = SplitImageToTopAndBottom(image, &a, &b);
  EXPECT_TRUE(util::IsInvalidArgument(status));
  EXPECT_EQ(status.message(), "Height must be even");
  status = SplitStereoImage(dioptra::kLeftRight, image, &a, &b);
  EXPECT_EQ(status.message(), "Width must be even");
  EXPECT_EQ(a.ImageData(), nullptr);  // untouched

  // Rows are 8 * 3 = 24 bytes of pixels plus 3 of padding. The right half starts 4 * 3 = 12 bytes
  // in and the bottom half 3 * 27 bytes in, so an offset computed from the width instead of the
  // step would show.
  WImageViewC<unsigned char, 3> even(bytes.data(), 8, 6, 27);
  ASSERT_TRUE(SplitStereoImage(dioptra::kLeftRight, even, &a, &b).ok());
  EXPECT_EQ(b.ImageData(), bytes.data() + 12);
  EXPECT_EQ(b.WidthStep(), 27);
  ASSERT_TRUE(SplitStereoImage(dioptra::kTopBottom, even, &a, &b).ok());
  EXPECT_EQ(b.ImageData(), bytes.data() + 3 * 27);
  ASSERT_TRUE(SplitStereoImage(dioptra::kMono, even, &a, &b).ok());
  EXPECT_EQ(a.Width(), 8);

  // Three planes split all or none.
  std::vector<uint8_t> planes_bytes(64);
  // Only the last plane, 3 wide, cannot be halved. The first two could, so a null left[0]
  // afterwards shows that no output is written before the whole set has been accepted.
  PlaneViews planes = {WImageViewC<unsigned char, 1>(planes_bytes.data(), 8, 4),
                       WImageViewC<unsigned char, 1>(planes_bytes.data(), 4, 2),
                       WImageViewC<unsigned char, 1>(planes_bytes.data(), 3, 2)};
  PlaneViews left, right;
  status = SplitStereoImages(dioptra::kLeftRight, planes, &left, &right);
  EXPECT_THAT(status.message(), HasSubstr("plane 2"));
  EXPECT_EQ(left[0].ImageData(), nullptr);
}

TEST(MapYUV420PBufferTest, PlanesFollowEachOther) {
  std::vector<uint8_t> bytes(64 * 32 * 3 / 2);
  auto planes = MapYUV420PBufferToYUVImages(64, 32, bytes.data());
  ASSERT_TRUE(planes.ok());
  // Luma takes 64 * 32 = 2048 bytes and each chroma plane 32 * 16 = 512, which puts the third
  // plane at 2048 + 512 = 2560.
  EXPECT_EQ((*planes)[1].ImageData(), bytes.data() + 2048);
  EXPECT_EQ((*planes)[2].ImageData(), bytes.data() + 2560);
  EXPECT_EQ((*planes)[2].Width(), 32);
  EXPECT_EQ((*planes)[2].WidthStep(), 32);
  // Odd sizes have no exact half-size chroma, and an empty image is refused as well.
  for (auto size : {std::make_pair(63, 32), std::make_pair(64, 31), std::make_pair(0, 32)}) {
    EXPECT_TRUE(util::IsInvalidArgument(
        MapYUV420PBufferToYUVImages(size.first, size.second, bytes.data()).status()));
  }
}

TEST(StitchTypeFlagTest, ParsesAndPrints) {
  const char* texts[] = {"full-sphere", "crop-to-camera-fov", "crop-to-model-fov", "camera-mesh"};
  for (int i = 0; i < 4; ++i) {
    StitchType value = kFullSphere;
    std::string error;
    ASSERT_TRUE(AbslParseFlag(texts[i], &value, &error));
    // The texts stand in the order of the enumerators' values 0 to 3, so the index doubles as the
    // expected value.
    EXPECT_EQ(value, i);
    EXPECT_EQ(AbslUnparseFlag(value), texts[i]);
  }
  StitchType value = kCameraMesh;
  std::string error;
  // Matching is case-sensitive, and a failed parse keeps the previous value. Printing a value
  // outside the enumeration still gives a readable text.
  EXPECT_FALSE(AbslParseFlag("Camera-Mesh", &value, &error));
  EXPECT_EQ(error, "unknown value for enumeration");
  EXPECT_EQ(value, kCameraMesh);
  EXPECT_EQ(AbslUnparseFlag(static_cast<StitchType>(7)), "unknown value 7");
}

// Eye 0 gets the left half of a side-by-side output frame, the top half of
// a top-bottom one.
TEST(StereoCameraFrameStitcherTest, OutputLayoutFollowsTheOutputCamera) {
  for (bool side_by_side : {true, false}) {
    SCOPED_TRACE(side_by_side ? "side by side" : "top-bottom");
    StereoCameraFrameStitcher stitcher(FrameStitcherOptions(), HalfEquirect(64), HalfEquirect(64),
                                       HalfEquirect(64), nullptr);
    Yuv output(side_by_side ? 128 : 64, side_by_side ? 64 : 128), input(64, 64);
    ASSERT_TRUE(stitcher.SetOutputBuffer(output.frame()).ok());
    std::fill(input.bytes.begin(), input.bytes.end(), 222);
    ASSERT_TRUE(stitcher.Stitch(0, input.frame()).ok());
    // The input buffer is reused, so eye 0 must have been written by the time its Stitch returned.
    // Finding 222 there afterwards also shows that stitching eye 1 stays within its own half.
    std::fill(input.bytes.begin(), input.bytes.end(), 111);
    ASSERT_TRUE(stitcher.Stitch(1, input.frame()).ok());
    const Frame out = output.frame();
    const int cx = side_by_side ? 64 : 0, cy = side_by_side ? 0 : 64;
    // Samples the centre of each 64x64 eye. Side by side, eye 1 is read at luma column 64 + 32 =
    // 96 and chroma column 32 + 16 = 48.
    EXPECT_EQ(out.planes[0].Row(32)[32], 222);
    EXPECT_EQ(out.planes[0].Row(cy + 32)[cx + 32], 111);
    EXPECT_EQ(out.planes[1].Row(16)[16], 222);
    EXPECT_EQ(out.planes[2].Row(cy / 2 + 16)[cx / 2 + 16], 111);
  }
}

// Both eyes at once write what one after the other does, and an eye that
// fails says so (eye 0's error first when both do).
TEST(StereoCameraFrameStitcherTest, BothEyesAtOnceMatchOneAfterTheOther) {
  for (bool side_by_side : {true, false}) {
    SCOPED_TRACE(side_by_side ? "side by side" : "top-bottom");
    StereoCameraFrameStitcher stitcher(FrameStitcherOptions(), HalfEquirect(64), HalfEquirect(64),
                                       FullEquirect(128), nullptr);
    Yuv one(side_by_side ? 256 : 128, side_by_side ? 64 : 128);
    Yuv both(one.width, one.height);
    Yuv left(64, 64), right(64, 64);
    // Different seeds give the eyes different contents, so exchanged eyes would change the output
    // bytes.
    left.Pattern(1);
    right.Pattern(2);
    ASSERT_TRUE(stitcher.SetOutputBuffer(one.frame()).ok());
    ASSERT_TRUE(stitcher.Stitch(0, left.frame()).ok());
    ASSERT_TRUE(stitcher.Stitch(1, right.frame()).ok());
    // Only the destination changes. The same stitcher writes again into a second buffer that also
    // started as zeros, so any differing byte comes from the stitching itself.
    ASSERT_TRUE(stitcher.SetOutputBuffer(both.frame()).ok());
    ASSERT_TRUE(stitcher.StitchBoth(left.frame(), right.frame()).ok());
    EXPECT_TRUE(one.bytes == both.bytes);
  }
  StereoCameraFrameStitcher stitcher(FrameStitcherOptions(), HalfEquirect(64), HalfEquirect(64),
                                     HalfEquirect(64), nullptr);
  Yuv output(128, 64), good(64, 64);
  WImageBufferC<unsigned char, 3> rgb(64, 64);
  const Frame packed = Frame::FromWImageBuffer(rgb);
  ASSERT_TRUE(stitcher.SetOutputBuffer(output.frame()).ok());
  struct Case {
    const char* name;
    Frame first, second;
    const char* want;
  } cases[] = {
      {"second eye without pixels", good.frame(), Frame(), "Input frame has no pixels"},
      {"first eye of another format", packed, good.frame(), "Input frame format"},
      {"both", packed, Frame(), "Input frame format"},
  };
  // The two kinds of failure have different messages. In the last case both eyes fail, and the
  // message identifies the one reported.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Status status = stitcher.StitchBoth(c.first, c.second);
    EXPECT_TRUE(util::IsInvalidArgument(status)) << status;
    EXPECT_THAT(status.message(), HasSubstr(c.want));
  }
}

TEST(StereoCameraFrameStitcherTest, RotationReachesBothEyes) {
  StereoCameraFrameStitcher stitcher(FrameStitcherOptions(), HalfEquirect(64), HalfEquirect(64),
                                     FullEquirect(128), nullptr);
  Yuv output(128, 128), input(64, 64);
  ASSERT_TRUE(stitcher.SetOutputBuffer(output.frame()).ok());
  stitcher.SetCameraRotation({0.1, 0, 0});
  for (int eye = 0; eye < 2; ++eye) ASSERT_TRUE(stitcher.Stitch(eye, input.frame()).ok());
  // Setting an equal rotation again must not cause the coordinate maps to be rebuilt, so the count
  // is still 1 after two rounds.
  stitcher.SetCameraRotation({0.1, 0, 0});
  for (int eye = 0; eye < 2; ++eye) ASSERT_TRUE(stitcher.Stitch(eye, input.frame()).ok());
  EXPECT_EQ(stitcher.eye(0).map_updates(), 1);
  EXPECT_EQ(stitcher.eye(1).map_updates(), 1);
  // A turn of 0.1 radians about x moves the straight-ahead ray by
  // 0.1 * 64 / pi input rows in both eyes.
  for (int eye = 0; eye < 2; ++eye) {
    // Texel (64, 32) is the centre of a 128x64 output eye and looks straight ahead, to input row
    // 32 without rotation. The input spans pi radians in 64 rows, so the shift is about 2.04 rows;
    // its sign is left open by the absolute value.
    EXPECT_NEAR(std::abs(stitcher.eye(eye).texel(64, 32)[1] - 32), 0.1 * 64 / M_PI, 1e-3);
  }
}

TEST(StereoCameraFrameStitcherTest, OutputThatDoesNotSplitIsAnInvalidArgument) {
  StereoCameraFrameStitcher stitcher(FrameStitcherOptions(), HalfEquirect(64), HalfEquirect(64),
                                     HalfEquirect(64), nullptr);
  std::vector<uint8_t> bytes(1 << 16);
  struct Case {
    const char* name;
    int w, h, cw, ch;
    const char* want;
  } cases[] = {
      {"odd stereo height", 64, 129, 32, 64, "Height must be even"},
      {"odd chroma width side by side", 128, 64, 63, 32, "Width must be even"},
      {"eyes of the wrong size", 128, 128, 64, 64, "plane 0 is 128x64"},
  };
  // The first case fails on luma and the second only on chroma, since 128 halves but 63 does not.
  // The third splits evenly into 128x64 eyes, which then do not match the 64x64 output cameras.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame frame = Frame::FromYUV420PViews({Frame::Plane(bytes.data(), c.w, c.h),
                                                 Frame::Plane(bytes.data(), c.cw, c.ch),
                                                 Frame::Plane(bytes.data(), c.cw, c.ch)});
    util::Status status = stitcher.SetOutputBuffer(frame);
    EXPECT_TRUE(util::IsInvalidArgument(status)) << status;
    EXPECT_THAT(status.message(), HasSubstr(c.want));
  }
}

std::string TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal. The caller removes the directory.
  char dir[] = "/tmp/stereo_stitch_XXXXXX";
  CHECK(mkdtemp(dir) != nullptr);
  return dir;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The main video path: a side-by-side frame of two 180 x 180 degree eyes
// reprojected into a top-bottom frame of two whole panoramas, checked by a
// numpy model of the camera formulas, map and kernels (and cv2.remap as a
// loose second opinion) outside the fades, with every uncovered pixel
// exactly the background.
TEST(StereoCameraFrameStitcherTest, SideBySideHalfToTopBottomFullMatchesNumpy) {
  const char* python = "/usr/bin/python3";
  const char* source_dir = std::getenv("LATHE_SOURCE_DIR");
  // The comparison needs an executable interpreter and the source tree that holds the script, so
  // the test is skipped rather than failed without them.
  if (access(python, X_OK) != 0 || source_dir == nullptr) {
    GTEST_SKIP() << "needs " << python << " with numpy and LATHE_SOURCE_DIR";
  }
  const int n = 256;
  for (bool studio_swing : {false, true}) {
    SCOPED_TRACE(studio_swing ? "studio swing" : "full range");
    FrameStitcherOptions options;  // the video path's values
    options.feathering = 0.1;
    options.studio_swing = studio_swing;
    options.coordinate_map_divisor = 80;
    StereoCameraFrameStitcher stitcher(options, HalfEquirect(n), HalfEquirect(n),
                                       FullEquirect(2 * n), nullptr);
    Yuv input(2 * n, n), output(2 * n, 2 * n);
    // Smooth, different per eye and plane, so swapped eyes or planes and
    // misplaced samples show.
    const Frame in = input.frame();
    for (int p = 0; p < 3; ++p) {
      // A copy of the view still points at the input's bytes, so writing through it fills the
      // frame. Values stay within 128 +/- 90, or 38 to 218, and fit a byte without wrapping.
      Frame::Plane plane = in.planes[p];
      for (int r = 0; r < plane.Height(); ++r) {
        for (int x = 0; x < plane.Width(); ++x) {
          const double eye = x >= plane.Width() / 2 ? 1 : 0;
          plane.Row(r)[x] = static_cast<uint8_t>(128 + 90 * std::sin(x / (7.0 + 3 * p) + eye) *
                                                           std::cos(r / (9.0 + 2 * eye)));
        }
      }
    }
    // A Yuv starts as zeros, so this makes a byte the stitcher never writes read 77 instead of a
    // plausible black.
    std::fill(output.bytes.begin(), output.bytes.end(), 77);
    ASSERT_TRUE(stitcher.SetOutputBuffer(output.frame()).ok());
    Frame first, second;
    ASSERT_TRUE(SplitStereoFrame(in, n, n, &first, &second));
    ASSERT_TRUE(stitcher.Stitch(0, first).ok());
    ASSERT_TRUE(stitcher.Stitch(1, second).ok());
    // The script receives this scale, and the feathering of 0.1, as literals in the command below.
    // A change to the options has to be made there as well.
    ASSERT_EQ(stitcher.eye(0).scale(), 3);
    // 180 degrees in 360: the covered box is less than half the output.
    ASSERT_TRUE(stitcher.eye(0).ShouldCrop());

    const std::string dir = TempDir();
    WriteFile(dir + "/in.yuv", input.bytes);
    WriteFile(dir + "/out.yuv", output.bytes);
    // The script's error output is merged into the pipe, so a Python traceback ends up in the
    // failure message.
    const std::string command = std::string(python) + " " + source_dir +
                                "/src/vr/pelton/stitch/stereo_stitch_oracle.py " +
                                std::to_string(n) + " 3 0.1 " + (studio_swing ? "1 " : "0 ") + dir +
                                "/in.yuv " + dir + "/out.yuv 2>&1";
    std::string report;
    // Stays -1 when the pipe cannot be opened, which fails the check below. pclose gives 0 only
    // when the command exited with 0.
    int exit_code = -1;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char line[512];
      while (fgets(line, sizeof(line), pipe) != nullptr) report += line;
      exit_code = pclose(pipe);
    }
    // Runs before the expectations, and no assertion can return between creating the directory and
    // this line, so a failed comparison leaves no files behind.
    std::system(("rm -rf '" + dir + "'").c_str());
    EXPECT_EQ(exit_code, 0) << report;
    EXPECT_THAT(report, HasSubstr("Y: ok"));
    std::printf("%s", report.c_str());
  }
}

}  // namespace
}  // namespace vr_pelton
