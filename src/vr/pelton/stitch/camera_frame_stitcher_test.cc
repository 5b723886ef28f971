/*
 * Drives the stitcher through its public interface, using small synthetic equirectangular cameras
 * and in-memory frames with mostly flat values, so that expected bytes can be worked out by hand.
 * The usual path is to build the cameras, construct a stitcher on them, hand over an output frame,
 * stitch an input frame, and then read output bytes, map texels or the covered box. Cameras are
 * declared before the stitcher that refers to them, so they are destroyed after it. Output memory
 * is often prefilled with a marker value, which lets a test tell written bytes from untouched
 * ones. The two free helper functions are checked directly, without a stitcher.
 */
#include "vr/pelton/stitch/camera_frame_stitcher.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/status.h"
#include "vr/pelton/stitch/stitch_test_util.h"

namespace vr_pelton {
namespace {

using ::testing::HasSubstr;
using stitch_testing::Equirect;
using stitch_testing::FullEquirect;
using stitch_testing::HalfEquirect;
using stitch_testing::Yuv;

// Both values equal the struct's defaults. Setting them here keeps the steps and fade widths that
// the tests count on from moving if those defaults change.
FrameStitcherOptions VideoOptions() {
  FrameStitcherOptions options;
  options.feathering = 0.1;
  options.coordinate_map_divisor = 80;
  return options;
}

// The step and the map size are fixed by the constructor, so no frame is needed. For 1000 x 500
// the step is 500 / 80 = 6; 1000 / 6 rounded up is 167, and one more texel gives 168, so the last
// texel sits at 167 * 6 = 1002, past the last output column. With a step of 1 the map has exactly
// the output's size.
TEST(CameraFrameStitcherTest, MapStepAndSize) {
  struct Case {
    int width, height, divisor;
    bool high_quality;
    int want_step, want_w, want_h;
  } cases[] = {
      {3840, 1920, 80, false, 24, 161, 81},  // the video path at 4K
      {384, 192, 0, false, 1, 384, 192},     // photos: one texel per pixel
      {384, 192, -5, false, 1, 384, 192},    // any divisor below 1 alike
      {384, 192, 80, true, 1, 384, 192},     // the resampler needs every pixel
      {200, 100, 80, false, 1, 200, 100},    // the step is at least 1
      {1000, 500, 80, false, 6, 168, 85},    // integer divisions throughout
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " /" << c.divisor);
    auto out = Equirect(c.width, c.height, c.width, c.height, -180, -90);
    auto in = HalfEquirect(64);
    FrameStitcherOptions options = VideoOptions();
    options.coordinate_map_divisor = c.divisor;
    // Construction accepts this option; only Stitch refuses it. The map size can therefore still
    // be checked.
    options.high_quality_resampler = c.high_quality;
    CameraFrameStitcher stitcher(options, *in, *in, *out);
    EXPECT_EQ(stitcher.scale(), c.want_step);
    EXPECT_EQ(stitcher.map_width(), c.want_w);
    EXPECT_EQ(stitcher.map_height(), c.want_h);
  }
}

// The rebuild is lazy: SetCameraRotation only marks the map, and the next Stitch builds it. The
// counter is read between the calls to pin down which of them does the work.
TEST(CameraFrameStitcherTest, RotationChangeRebuildsTheMapOnceAtTheNextStitch) {
  auto in = HalfEquirect(64);
  auto out = FullEquirect(128);
  CameraFrameStitcher stitcher(VideoOptions(), *in, *in, *out);
  Yuv input(64, 64), output(128, 64);
  input.Pattern(1);
  ASSERT_TRUE(stitcher.SetOutputBuffer(output.frame()).ok());
  EXPECT_EQ(stitcher.map_updates(), 0);
  ASSERT_TRUE(stitcher.Stitch(0, input.frame()).ok());
  EXPECT_EQ(stitcher.map_updates(), 1);
  // With a 128 x 64 output the step is max(1, 64 / 80) = 1, so texel (64, 32) belongs to output
  // pixel (64, 32), the straight-ahead direction.
  const float before = stitcher.texel(64, 32)[0];

  stitcher.SetCameraRotation({0, 0, 0});  // unchanged
  ASSERT_TRUE(stitcher.Stitch(0, input.frame()).ok());
  EXPECT_EQ(stitcher.map_updates(), 1);

  const double yaw = 0.25;  // radians about the y axis
  stitcher.SetCameraRotation({0, yaw, 0});
  // The second call repeats the angles while a rebuild is already pending. It must neither cancel
  // that rebuild nor add another, so the two stitches below raise the counter by one in total.
  stitcher.SetCameraRotation({0, yaw, 0});
  EXPECT_EQ(stitcher.map_updates(), 1);  // not between frames
  ASSERT_TRUE(stitcher.Stitch(0, input.frame()).ok());
  ASSERT_TRUE(stitcher.Stitch(0, input.frame()).ok());
  EXPECT_EQ(stitcher.map_updates(), 2);
  // The input camera turned right by `yaw`: the straight-ahead output ray
  // lands that many radians left of the input's centre.
  const double want = before - yaw * in->GetModulusX() / (2 * M_PI);
  // GetModulusX is the number of input pixels in a full turn. The input spans 180 degrees in 64
  // pixels, which makes 128 per turn, so the expected shift is 0.25 * 128 / 6.283, about 5.09
  // pixels.
  EXPECT_NEAR(stitcher.texel(64, 32)[0], want, 1e-3);
}

// Output texels that no input ray reaches hold (inf, inf, 1) and give pure
// background in every plane, whether faded to it or sampled outside.
TEST(CameraFrameStitcherTest, UncoveredOutputIsExactlyTheBackground) {
  struct Case {
    const char* name;
    bool studio_swing, feather_input;
    FrameFormat format;
    uint8_t luma, chroma;
  } cases[] = {
      {"full range 4:2:0", false, true, YUV420P, 0, 128},
      {"studio swing 4:2:0", true, true, YUV420P, 16, 128},
      {"studio swing without input fades", true, false, YUV420P, 16, 128},
      {"RGB", false, true, RGB, 0, 0},
      {"UYVY", true, true, UYVY422, 16, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = HalfEquirect(64);
    auto out = FullEquirect(128);
    FrameStitcherOptions options = VideoOptions();
    options.studio_swing = c.studio_swing;
    options.feather_input_edges = c.feather_input;
    // One flag switches both input-side fades. With them on, the background comes from a fade
    // weight; with them off, it has to come from sampling outside the input image.
    options.feather_forward_hemisphere = c.feather_input;
    // With the output fades off, background at the outer columns can only mean that the input does
    // not reach them.
    options.feather_output_edges = false;
    CameraFrameStitcher stitcher(options, *in, *in, *out);
    const int w = 128, h = 64;
    // The prefill of 77 differs from the expected backgrounds 0, 16 and 128, so a skipped byte
    // cannot pass for background.
    std::vector<uint8_t> in_bytes(64 * 64 * 3, 200), out_bytes(w * h * 3, 77);
    Frame input, output;
    Yuv yin(64, 64), yout(w, h);
    if (c.format == YUV420P) {
      std::fill(yin.bytes.begin(), yin.bytes.end(), 200);
      std::fill(yout.bytes.begin(), yout.bytes.end(), 77);
      input = yin.frame();
      output = yout.frame();
    } else {
      // Packed planes are as wide as their bytes, not their pixels: a row of 64 pixels is 192
      // bytes in RGB and 128 in UYVY.
      const int bpp = c.format == RGB ? 3 : 2;
      Frame::Plane in_plane(in_bytes.data(), 64 * bpp, 64), out_plane(out_bytes.data(), w * bpp, h);
      input = c.format == RGB ? Frame() : Frame::FromUYVYView(in_plane);
      output = c.format == RGB ? Frame() : Frame::FromUYVYView(out_plane);
      if (c.format == RGB) {
        input.format = output.format = RGB;
        input.planes[0] = in_plane;
        output.planes[0] = out_plane;
      }
    }
    ASSERT_TRUE(stitcher.SetOutputBuffer(output).ok());
    ASSERT_TRUE(stitcher.Stitch(0, input).ok());
    // Columns 0..20 and 108..127 look more than 100 degrees away from the
    // input's centre: far outside its 180-degree image.
    for (int r = 0; r < h; ++r) {
      // One output column is 360 / 128 = 2.8125 degrees, so column 20 looks about 124 degrees to
      // the left, while the input ends at 90 degrees, near column 32.
      for (int x : {0, 5, 20, 108, 127}) {
        SCOPED_TRACE(testing::Message() << "pixel " << x << "," << r);
        if (c.format == YUV420P) {
          ASSERT_EQ(yout.Y(x, r), c.luma);
          ASSERT_EQ(yout.U(x / 2, r / 2), c.chroma);
          ASSERT_EQ(yout.V(x / 2, r / 2), c.chroma);
        } else if (c.format == RGB) {
          // RGB background is 0 in all three channels; the neutral value 128 applies to chroma
          // only.
          for (int k = 0; k < 3; ++k) ASSERT_EQ(out_bytes[r * w * 3 + x * 3 + k], 0);
        } else {
          // UYVY stores two pixels in four bytes, U Y V Y. Luma is therefore the odd byte of its
          // pixel, and U opens the group of pair x / 2.
          ASSERT_EQ(out_bytes[r * w * 2 + x * 2 + 1], c.luma);
          ASSERT_EQ(out_bytes[r * w * 2 + (x / 2) * 4], c.chroma);
        }
      }
    }
    // The middle is the input (200 before fading).
    if (c.format == YUV420P) EXPECT_EQ(yout.Y(64, 32), 200);
  }
}

// A 90-degree input covers less than half of a 360-degree output: the
// background goes outside the covered box and only the box is warped; no
// byte of the frame keeps what it held before, in any layout, whether the
// box starts on an even or an odd column.
TEST(CameraFrameStitcherTest, SmallCoverageFillsBackgroundAndWarpsTheBox) {
  struct Case {
    const char* name;
    FrameFormat format;
    double yaw_start;
  } cases[] = {
      {"4:2:0", YUV420P, -45},
      {"4:2:0, box off the chroma grid", YUV420P, -44.3},
      {"RGB", RGB, -45},
      {"UYVY", UYVY422, -45},
      {"UYVY, box off the pixel pairs", UYVY422, -44.3},
  };
  // No fade between the input's 180 and a background reaches this value.
  constexpr uint8_t kBefore = 250;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cameras have 256 pixels per turn, so the input covers 64 x 64 output pixels, from
    // column 96 to 160 and row 32 to 96. Starting at -44.3 instead of -45 moves the box by 0.7 /
    // 1.40625, about half a column.
    auto in = Equirect(256, 128, 64, 64, c.yaw_start, -45);  // 90 x 90 degrees
    auto out = FullEquirect(256);
    FrameStitcherOptions options = VideoOptions();
    // Studio swing makes the luma background 16, distinct from the chroma's 128. The RGB case runs
    // with the same option and still expects 0.
    options.studio_swing = true;
    CameraFrameStitcher stitcher(options, *in, *in, *out);
    const int w = 256, h = 128;
    Yuv input(64, 64), output(w, h);
    std::fill(input.bytes.begin(), input.bytes.end(), 180);
    std::fill(output.bytes.begin(), output.bytes.end(), kBefore);
    const int bpp = c.format == RGB ? 3 : 2;
    std::vector<uint8_t> in_bytes(64 * 64 * bpp, 180), out_bytes(w * h * bpp, kBefore);
    Frame in_frame = input.frame(), out_frame = output.frame();
    if (c.format != YUV420P) {
      Frame::Plane in_plane(in_bytes.data(), 64 * bpp, 64), out_plane(out_bytes.data(), w * bpp, h);
      if (c.format == UYVY422) {
        in_frame = Frame::FromUYVYView(in_plane);
        out_frame = Frame::FromUYVYView(out_plane);
      } else {
        in_frame = out_frame = Frame();
        in_frame.format = out_frame.format = RGB;
        in_frame.planes[0] = in_plane;
        out_frame.planes[0] = out_plane;
      }
    }
    ASSERT_TRUE(stitcher.SetOutputBuffer(out_frame).ok());
    ASSERT_TRUE(stitcher.Stitch(0, in_frame).ok());
    // About 64 x 64 of 256 x 128 pixels are covered, an eighth of the output, so the background
    // fill and the cropped warp both run.
    ASSERT_TRUE(stitcher.ShouldCrop());
    const auto box = stitcher.covered_box();  // xmin, xmax, ymin, ymax
    EXPECT_GE(box[0], 96);
    EXPECT_LE(box[1], 160);
    EXPECT_GE(box[2], 32);
    EXPECT_LE(box[3], 96);
    // Outside the box as the warp's buffers of `step` times fewer pixels
    // along x and y see it.
    auto outside = [&](int x, int r, int step_x, int step_y) {
      // Both ends of the box are divided rounding down, so a chroma sample counts as inside as
      // soon as it shares a column with the box. If xmin is 97, 97 / 2 = 48 is the first chroma
      // column, although it also serves luma column 96.
      return x < box[0] / step_x || x > box[1] / step_x || r < box[2] / step_y ||
             r > box[3] / step_y;
    };
    for (int r = 0; r < h; ++r) {
      for (int x = 0; x < w; ++x) {
        SCOPED_TRACE(testing::Message() << "pixel " << x << "," << r);
        if (c.format == YUV420P) {
          // Inside the box a pixel may be input, background or a fade between them, so only the
          // marker is ruled out there. The exact value is required outside the box.
          ASSERT_NE(output.Y(x, r), kBefore);
          if (outside(x, r, 1, 1)) ASSERT_EQ(output.Y(x, r), 16);
          // The luma loop doubles as the chroma loop: while x and r stay below half the luma size,
          // they are used directly as chroma coordinates.
          if (x < w / 2 && r < h / 2) {
            ASSERT_NE(output.U(x, r), kBefore);
            ASSERT_NE(output.V(x, r), kBefore);
            if (outside(x, r, 2, 2)) {
              ASSERT_EQ(output.U(x, r), 128);
              ASSERT_EQ(output.V(x, r), 128);
            }
          }
        } else if (c.format == RGB) {
          for (int k = 0; k < 3; ++k) {
            const uint8_t v = out_bytes[(r * w + x) * 3 + k];
            ASSERT_NE(v, kBefore);
            if (outside(x, r, 1, 1)) ASSERT_EQ(v, 0);
          }
        } else {
          const uint8_t luma = out_bytes[(r * w + x) * 2 + 1];
          // Byte 2x is U for an even x and V for an odd one, so this loop checks both chroma
          // channels.
          const uint8_t chroma = out_bytes[(r * w + x) * 2];
          ASSERT_NE(luma, kBefore);
          ASSERT_NE(chroma, kBefore);
          if (outside(x, r, 1, 1)) ASSERT_EQ(luma, 16);
          // Chroma pairs are warped at half the columns, on every row.
          if (outside(x / 2, r, 2, 1)) ASSERT_EQ(chroma, 128);
        }
      }
    }
    if (c.format == YUV420P) {
      // The centre is 32 input pixels from the nearest edge and the fade is 0.1 * 64 = 6.4 pixels
      // wide, so the input value must arrive unchanged.
      EXPECT_EQ(output.Y(128, 64), 180);
      EXPECT_EQ(output.U(64, 32), 180);
    }
  }
}

// A 10-degree input covers a box of about 7 x 7 output pixels, smaller than
// the warp kernels write: the box grows to what they need, inside the image.
TEST(CameraFrameStitcherTest, TinyCoverageStillWarps) {
  // The input has 3600 pixels per turn, so 100 pixels are 10 degrees, or 10 * 256 / 360 = 7.1
  // output pixels. That is also fine enough to trigger the box filter, which leaves a flat 180 as
  // it is.
  auto in = Equirect(3600, 1800, 100, 100, -5, -5);
  auto out = FullEquirect(256);
  CameraFrameStitcher stitcher(VideoOptions(), *in, *in, *out);
  Yuv input(100, 100), output(256, 128);
  std::fill(input.bytes.begin(), input.bytes.end(), 180);
  ASSERT_TRUE(stitcher.SetOutputBuffer(output.frame()).ok());
  util::Status status = stitcher.Stitch(0, input.frame());
  ASSERT_TRUE(status.ok()) << status;
  // Growing the box to the kernels' minimum must not turn cropping off, since even the grown box
  // is a small part of 256 x 128.
  EXPECT_TRUE(stitcher.ShouldCrop());
  const auto box = stitcher.covered_box();
  EXPECT_GE(box[1] - box[0] + 1, 32);
  EXPECT_GE(box[3] - box[2] + 1, 16);
  EXPECT_EQ(output.Y(128, 64), 180);
  // Column 100 looks about 39 degrees to the left, far beyond the input's 5, so it is background
  // whether or not the grown box reaches it.
  EXPECT_EQ(output.Y(100, 64), 0);
  EXPECT_EQ(output.U(64, 32), 180);
}

TEST(CameraFrameStitcherTest, WrappingOutputFadesOnlyAtTopAndBottom) {
  auto in = FullEquirect(256);
  auto out = FullEquirect(256);
  FrameStitcherOptions options = VideoOptions();
  // With both input-side fades off, the fade value in a texel comes from the output edges alone.
  // Rays pointing backward are kept below, because otherwise the outer columns would count as
  // uncovered.
  options.feather_input_edges = false;
  options.feather_forward_hemisphere = false;
  options.include_rays_behind = true;
  options.coordinate_map_divisor = 16;  // step 8: 33 x 18 texels
  CameraFrameStitcher stitcher(options, *in, *in, *out);
  Yuv input(256, 128), output(256, 128);
  ASSERT_TRUE(stitcher.SetOutputBuffer(output.frame()).ok());
  ASSERT_TRUE(stitcher.Stitch(0, input.frame()).ok());
  const int wm = stitcher.map_width(), hm = stitcher.map_height();
  ASSERT_EQ(wm, 33);
  for (int i : {0, 1, wm / 2, wm - 1}) {
    // The third float is the fade: 0 is pure input and 1 pure background. Columns 0 and 32 lie a
    // full turn apart, so a fade at either would draw a visible seam.
    EXPECT_EQ(stitcher.texel(i, hm / 2)[2], 0.0f) << "column " << i;
    EXPECT_EQ(stitcher.texel(i, 0)[2], 1.0f) << "column " << i;
    // The fade is a tenth of the map's smaller dimension, between one and two texels here, so row
    // 1 still lies inside it.
    EXPECT_GT(stitcher.texel(i, 1)[2], 0.0f) << "column " << i;
  }
}

TEST(CameraFrameStitcherTest, LumaOnlyFrameLeavesChromaBytes) {
  auto in = HalfEquirect(64);
  auto out = HalfEquirect(64);
  CameraFrameStitcher stitcher(VideoOptions(), *in, *in, *out);
  std::vector<uint8_t> in_bytes(128 * 64), out_bytes(128 * 64, 55);
  // Odd bytes are luma and even bytes chroma. The input's 30, the prefill 55 and a neutral 128 all
  // differ, so a chroma write of either kind would be noticed.
  for (size_t i = 0; i < in_bytes.size(); ++i) in_bytes[i] = (i % 2 == 1) ? 210 : 30;
  ASSERT_TRUE(
      stitcher.SetOutputBuffer(Frame::FromLUMA422View(Frame::Plane(out_bytes.data(), 128, 64)))
          .ok());
  ASSERT_TRUE(
      stitcher.Stitch(0, Frame::FromLUMA422View(Frame::Plane(in_bytes.data(), 128, 64))).ok());
  EXPECT_EQ(out_bytes[32 * 128 + 2 * 32 + 1], 210);  // luma of the centre
  for (int r = 0; r < 64; ++r) {
    for (int x = 0; x < 128; x += 2) ASSERT_EQ(out_bytes[r * 128 + x], 55) << x << "," << r;
  }
}

// Where the feather camera does not see a ray, the output is background even though the input
// camera has a sample for it.
TEST(CameraFrameStitcherTest, DistinctFeatherCameraLimitsTheEye) {
  auto in = HalfEquirect(64);
  // The other eye sees only the left 90 degrees.
  auto other = Equirect(256, 64, 64, 64, -90, -90);  // 90 x 180 degrees, same size
  auto out = HalfEquirect(64);
  FrameStitcherOptions options = VideoOptions();
  options.feather_output_edges = false;
  options.feather_forward_hemisphere = false;
  // The two stitchers differ only in the feather camera, so a difference in output is due to it.
  CameraFrameStitcher alone(options, *in, *in, *out);
  CameraFrameStitcher limited(options, *in, *other, *out);
  Yuv input(64, 64), out_alone(64, 64), out_limited(64, 64);
  std::fill(input.bytes.begin(), input.bytes.end(), 150);
  ASSERT_TRUE(alone.SetOutputBuffer(out_alone.frame()).ok());
  ASSERT_TRUE(limited.SetOutputBuffer(out_limited.frame()).ok());
  ASSERT_TRUE(alone.Stitch(0, input.frame()).ok());
  ASSERT_TRUE(limited.Stitch(0, input.frame()).ok());
  // Right of the centre only the input camera sees the ray.
  EXPECT_EQ(out_alone.Y(48, 32), 150);
  // A column is 180 / 64 = 2.8125 degrees: column 48 looks 45 degrees right, outside the other
  // camera, while column 12 looks about 56 degrees left, 24 of that camera's pixels from its edge
  // and clear of its 6.4-pixel fade.
  EXPECT_EQ(out_limited.Y(48, 32), 0);
  EXPECT_EQ(out_limited.Y(12, 32), 150);
}

TEST(CameraFrameStitcherTest, RefusesFramesThatDoNotFitWithoutWriting) {
  auto in = HalfEquirect(64);
  auto out = FullEquirect(128);
  auto odd = Equirect(130, 65, 130, 65, -180, -90);
  auto tiny = Equirect(24, 12, 24, 12, -180, -90);
  // The plane views of all cases share this one buffer, the largest being 130 x 65 = 8450 bytes.
  // Overlap does no harm because a refused frame must not be written.
  std::vector<uint8_t> bytes(1 << 16, 9);
  auto plane = [&](int w, int h) { return Frame::Plane(bytes.data(), w, h); };
  struct Case {
    const char* name;
    const GeneralizedCamera* output_camera;
    Frame frame;
    const char* want;
  } cases[] = {
      {"luma too narrow", out.get(),
       Frame::FromYUV420PViews({plane(127, 64), plane(64, 32), plane(64, 32)}),
       "plane 0 is 127x64"},
      {"chroma of the wrong height", out.get(),
       Frame::FromYUV420PViews({plane(128, 64), plane(64, 31), plane(64, 32)}), "plane 1 is 64x31"},
      {"odd 4:2:0 output", odd.get(),
       Frame::FromYUV420PViews({plane(130, 65), plane(65, 32), plane(65, 32)}),
       "even width and height"},
      {"UYVY plane in pixels", out.get(), Frame::FromUYVYView(plane(128, 64)), "needs 256x64"},
      {"output below the warp's minimum", tiny.get(),
       Frame::FromYUV420PViews({plane(24, 12), plane(12, 6), plane(12, 6)}), "smaller than"},
      {"missing plane", out.get(),
       Frame::FromYUV420PViews({plane(128, 64), plane(64, 32), Frame::Plane()}), "plane 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraFrameStitcher stitcher(VideoOptions(), *in, *in, *c.output_camera);
    util::Status status = stitcher.SetOutputBuffer(c.frame);
    EXPECT_TRUE(util::IsInvalidArgument(status)) << status;
    // The message has to name the offending plane or rule, since the status code is the same for
    // every case.
    EXPECT_THAT(status.message(), HasSubstr(c.want));
    // No output was accepted: stitching asks for one.
    Yuv input(64, 64);
    EXPECT_TRUE(util::IsFailedPrecondition(stitcher.Stitch(0, input.frame())));
  }
  // Checked once after the loop, which covers the refused SetOutputBuffer calls and the Stitch
  // calls that follow them.
  for (uint8_t b : bytes) ASSERT_EQ(b, 9);
}

TEST(CameraFrameStitcherTest, StitchErrorsAreStatuses) {
  auto in = HalfEquirect(64);
  auto out = HalfEquirect(64);
  Yuv output(64, 64), input(64, 64);
  {
    SCOPED_TRACE("format mismatch");
    CameraFrameStitcher stitcher(VideoOptions(), *in, *in, *out);
    ASSERT_TRUE(stitcher.SetOutputBuffer(output.frame()).ok());
    std::vector<uint8_t> packed(128 * 64);
    // The output was accepted as 4:2:0, so a packed UYVY input is refused even though its size
    // matches the camera.
    EXPECT_TRUE(util::IsInvalidArgument(
        stitcher.Stitch(0, Frame::FromUYVYView(Frame::Plane(packed.data(), 128, 64)))));
  }
  {
    SCOPED_TRACE("high-quality resampler");
    FrameStitcherOptions options = VideoOptions();
    options.high_quality_resampler = true;
    CameraFrameStitcher stitcher(options, *in, *in, *out);
    // The output buffer is accepted as usual; the missing resampler is reported only by Stitch.
    ASSERT_TRUE(stitcher.SetOutputBuffer(output.frame()).ok());
    util::Status status = stitcher.Stitch(0, input.frame());
    EXPECT_TRUE(util::IsUnimplemented(status)) << status;
    EXPECT_THAT(status.message(), HasSubstr("high_quality_resampler is not available"));
  }
  {
    SCOPED_TRACE("warp kernel refuses an input without chroma columns");
    CameraFrameStitcher stitcher(VideoOptions(), *in, *in, *out);
    // A row of 2 bytes is one pixel, half of a UYVY pair, so the chroma view has 1 / 2 = 0
    // columns. The kernel itself rejects this, which shows that its failure reaches the caller as
    // a status.
    std::vector<uint8_t> out_packed(128 * 64), in_packed(2 * 64, 50);
    ASSERT_TRUE(
        stitcher.SetOutputBuffer(Frame::FromUYVYView(Frame::Plane(out_packed.data(), 128, 64)))
            .ok());
    util::Status status =
        stitcher.Stitch(0, Frame::FromUYVYView(Frame::Plane(in_packed.data(), 2, 64)));
    EXPECT_TRUE(util::IsInternal(status)) << status;
    EXPECT_THAT(status.message(), HasSubstr("warp_image_halide_with_uv_feathering"));
    EXPECT_THAT(status.message(), HasSubstr("Input buffer input"));  // the kernel's own words
  }
}

// The expected values fit 1 - a * a - b * b, held at 0 or above, where a and b are how far the
// point is into each fade. At x = 5 with f = 10, a is 0.5 and the weight 0.75; with y = 5 as well
// it is 0.5. The right edge is column w - 1, hence 0 at 99.
TEST(CameraFrameStitcherTest, FeatherMask) {
  struct Case {
    float x, y, f, want;
  } cases[] = {
      {50, 50, 10, 1.0f},  // inside both fades
      {5, 50, 10, 0.75f},  // halfway into the left fade
      {5, 5, 10, 0.5f},    // corners fade faster: both add
      {0, 50, 10, 0.0f},   // on the edge
      {-3, 50, 10, 0.0f},  // outside
      {99, 50, 10, 0.0f},  // the last column is the edge
      {-3, -3, 0, 1.0f},   // no fade width
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(GetFeatherMask(100, 100, c.x, c.y, c.f), c.want) << c.x << "," << c.y;
  }
}

TEST(CameraFrameStitcherTest, BoxHalfSizeRepeatsTheLastRowAndColumn) {
  // 3 x 3: the last column and row stand in for the missing ones.
  std::vector<uint8_t> src = {0,   4,   8,   //
                              12,  16,  21,  //
                              100, 200, 255};
  WImageViewC<uint8_t, 1> view(src.data(), 3, 3);
  WImageBufferC<uint8_t, 1> half;
  BoxHalfSize(view, &half);
  ASSERT_EQ(half.Width(), 2);
  ASSERT_EQ(half.Height(), 2);
  EXPECT_EQ(half.Row(0)[0], (0 + 4 + 12 + 16) >> 2);
  // The sum is 58, and 58 / 4 = 14.5 gives 14: the filter truncates and does not round.
  EXPECT_EQ(half.Row(0)[1], (8 + 8 + 21 + 21) >> 2);
  EXPECT_EQ(half.Row(1)[0], (100 + 200 + 100 + 200) >> 2);
  // Four times 255 is 1020, so the sum must be held in more than 8 bits.
  EXPECT_EQ(half.Row(1)[1], (255 * 4) >> 2);
}

// An input of four times the output's resolution is halved twice before
// the warp: a fine checkerboard arrives as its mean.
TEST(CameraFrameStitcherTest, StronglyDownscaledInputIsPrefiltered) {
  auto in = HalfEquirect(256);
  auto out = HalfEquirect(64);
  CameraFrameStitcher stitcher(VideoOptions(), *in, *in, *out);
  Yuv input(256, 256), output(64, 64);
  for (int r = 0; r < 256; ++r) {
    // A 2 x 2 block holds two pixels of 100 and two of 200, and 600 / 4 = 150. The first halving
    // already makes the plane flat and the second keeps it so.
    for (int x = 0; x < 256; ++x) input.Y(x, r) = ((x + r) % 2) ? 200 : 100;
  }
  for (int r = 0; r < 128; ++r) {
    // Chroma is filtered as its own plane: (40 + 60 + 60 + 40) / 4 = 50.
    for (int x = 0; x < 128; ++x) input.U(x, r) = input.V(x, r) = ((x + r) % 2) ? 40 : 60;
  }
  ASSERT_TRUE(stitcher.SetOutputBuffer(output.frame()).ok());
  ASSERT_TRUE(stitcher.Stitch(0, input.frame()).ok());
  // Only the middle 16 x 16 pixels are compared. The input fade is 25.6 input pixels, or 6.4
  // output pixels, and the output fade 6.4 as well, so neither reaches them.
  for (int r = 24; r < 40; ++r) {
    for (int x = 24; x < 40; ++x) {
      ASSERT_EQ(output.Y(x, r), 150) << x << "," << r;
      ASSERT_EQ(output.U(x / 2, r / 2), 50) << x << "," << r;
    }
  }
}

}  // namespace
}  // namespace vr_pelton
