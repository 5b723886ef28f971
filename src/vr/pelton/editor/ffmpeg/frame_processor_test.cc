/*
 * Checks what the frame processors report after Init and what they then do to the pixels. The
 * scaling tests describe an input with Info and the wanted output with Scale, then compare the
 * reported VideoInfo, the processed frames or the error with fixed expectations. The remaining
 * tests cover the helpers around scaling: resampling into a reused frame, turning planes and whole
 * frames, viewing planes in place, and the wrapper that forwards to another processor.
 */
#include "vr/pelton/editor/ffmpeg/frame_processor.h"

#include <array>
#include <cstring>
#include <vector>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/ffmpeg/test_frames.h"
#include "vr/pelton/editor/ffmpeg/vr_frame_processor.h"

namespace vr_pelton {
namespace {

using ::testing::HasSubstr;

// Fields without a parameter keep VideoInfo's defaults, so tests of turned pictures add the
// display matrix themselves. The 1:1 default differs from the 0:1 expected when the aspect is
// kept, which tells the two apart.
VideoInfo Info(int w, int h, AVPixelFormat fmt, AVColorRange range = AVCOL_RANGE_UNSPECIFIED,
               AVRational sar = {1, 1}) {
  VideoInfo info;
  info.width = w;
  info.height = h;
  info.pix_fmt = fmt;
  info.color_range = range;
  info.sample_aspect_ratio = sar;
  return info;
}

ScaleFrameProcessor::Options Scale(int w, int h, AVPixelFormat fmt,
                                   AVColorRange range = AVCOL_RANGE_UNSPECIFIED,
                                   bool keep_aspect = false) {
  ScaleFrameProcessor::Options o;
  o.width = w;
  o.height = h;
  o.pix_fmt = fmt;
  o.color_range = range;
  o.sws_flags = SWS_BILINEAR;
  o.keep_aspect_ratio = keep_aspect;
  return o;
}

// Init alone settles the output description; no frame is processed here. With the aspect kept, the
// picture is fitted inside the asked box: 3840x1920 into 1920x1920 gives 1920x960. The side that
// shrinks is made even, so a square picture in 1999x1499 gives 1500x1499, while the side that sets
// the scale may stay odd.
TEST(ScaleFrameProcessorTest, OutputVideoInfo) {
  struct Case {
    const char* name;
    VideoInfo input;
    ScaleFrameProcessor::Options options;
    int want_w, want_h;
    AVPixelFormat want_fmt;
    AVColorRange want_range;
    // Keeping the aspect sets this to 0:1, FFmpeg's value for unknown; otherwise the input's ratio
    // passes through, as 3:2 does. In the anamorphic case, 1:2 samples make 3840x1920 a square
    // picture, so it fills all of 3840x3840.
    AVRational want_sar;
  } cases[] = {
      {"aspect kept: the height shrinks", Info(3840, 1920, AV_PIX_FMT_YUV420P),
       Scale(1920, 1920, AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, true), 1920, 960,
       AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, {0, 1}},
      {"aspect kept: the width shrinks to an even size", Info(1000, 1000, AV_PIX_FMT_YUV420P),
       Scale(1999, 1499, AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, true), 1500, 1499,
       AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, {0, 1}},
      {"anamorphic input: sample aspect counts", Info(3840, 1920, AV_PIX_FMT_YUV420P,
                                                      AVCOL_RANGE_UNSPECIFIED, {1, 2}),
       Scale(3840, 3840, AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, true), 3840, 3840,
       AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, {0, 1}},
      {"0x0 keeps the input size", Info(64, 32, AV_PIX_FMT_YUV422P, AVCOL_RANGE_MPEG, {3, 2}),
       Scale(0, 0, AV_PIX_FMT_YUV420P), 64, 32, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, {3, 2}},
      {"full range asked for", Info(64, 32, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG),
       Scale(64, 32, AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG), 64, 32, AV_PIX_FMT_YUV420P,
       AVCOL_RANGE_JPEG, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScaleFrameProcessor scale(c.options);
    ASSERT_TRUE(scale.Init({c.input}).ok());
    const VideoInfo out = scale.GetOutputVideoInfos()[0];
    EXPECT_EQ(out.width, c.want_w);
    EXPECT_EQ(out.height, c.want_h);
    EXPECT_EQ(out.pix_fmt, c.want_fmt);
    EXPECT_EQ(out.color_range, c.want_range);
    EXPECT_EQ(av_cmp_q(out.sample_aspect_ratio, c.want_sar), 0);
    EXPECT_EQ(out.codec_id, AV_CODEC_ID_NONE);
    EXPECT_EQ(scale.Init({c.input}).message(), "ScaleFrameProcessor is already initialized");
  }
}

TEST(ScaleFrameProcessorTest, DisplayedSizeIsThePictureAsPlayersShowIt) {
  // Display matrices hold 16.16 fixed-point numbers, except for 2.30 in the last column; both
  // constants stand for 1.0.
  constexpr int32_t kOne = 1 << 16, kW = 1 << 30;
  auto turned = [](std::array<int32_t, 9> matrix) {
    VideoInfo info = Info(32, 64, AV_PIX_FMT_YUV420P);
    info.has_display_matrix = true;
    info.display_matrix = matrix;
    return info;
  };
  // The signs of the two off-diagonal entries tell 90 from 270 degrees. Both turns swap the sides,
  // so 32x64 is shown as 64x32; the half turn and the mirror do not.
  const VideoInfo quarter = turned({0, kOne, 0, -kOne, 0, 0, 0, 0, kW});
  const VideoInfo three_quarters = turned({0, -kOne, 0, kOne, 0, 0, 0, 0, kW});
  const VideoInfo half = turned({-kOne, 0, 0, 0, -kOne, 0, 0, 0, kW});
  const VideoInfo mirror = turned({-kOne, 0, 0, 0, kOne, 0, 0, 0, kW});
  auto displayed = [](int w, int h, bool keep, bool shown = true) {
    ScaleFrameProcessor::Options o = Scale(w, h, AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, keep);
    o.displayed_size = shown;
    return o;
  };
  struct Case {
    const char* name;
    VideoInfo input;
    ScaleFrameProcessor::Options options;
    // The asked size is fitted in the shown orientation, then swapped back for quarter turns: at
    // 270 degrees, 64x32 fits 40x40 as 40x20 and is stored as 20x40. For 41x41 the other side
    // would be 20.5 and becomes 20.
    int stored_width, stored_height;
  } cases[] = {
      // Stored 32x64, shown 64x32.
      {"90, the shown size", quarter, displayed(64, 32, true), 32, 64},
      {"90, half the shown size", quarter, displayed(32, 16, true), 16, 32},
      {"270, a square asked: the shown aspect kept", three_quarters, displayed(40, 40, true), 20, 40},
      {"90, an odd side is kept as asked", quarter, displayed(41, 41, true), 20, 41},
      {"90, no aspect kept", quarter, displayed(50, 10, false), 10, 50},
      {"90, the input's size", quarter, displayed(0, 0, true), 32, 64},
      {"180: stored as shown", half, displayed(16, 32, true), 16, 32},
      {"a mirror is no turn", mirror, displayed(16, 32, true), 16, 32},
      {"stored sizes without the option", quarter, displayed(64, 32, true, false), 16, 32},
  };
  for (const Case& c : cases) {
    ScaleFrameProcessor scale(c.options);
    ASSERT_TRUE(scale.Init({c.input}).ok()) << c.name;
    const VideoInfo out = scale.GetOutputVideoInfos()[0];
    EXPECT_EQ(out.width, c.stored_width) << c.name;
    EXPECT_EQ(out.height, c.stored_height) << c.name;
    // Each input here has a matrix. It is passed on just when displayed_size is set, as the output
    // is stored unturned and still needs it for display.
    EXPECT_EQ(out.has_display_matrix, c.options.displayed_size) << c.name;
    if (c.options.displayed_size) EXPECT_EQ(out.display_matrix, c.input.display_matrix) << c.name;
    // Frames come and go at the stored sizes.
    AVDatagram input, output;
    test::FillUniformFrame(&input, AV_PIX_FMT_YUV420P, c.input.width, c.input.height, 100);
    ASSERT_TRUE(output.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, out.width, out.height).ok());
    EXPECT_TRUE(scale.Process({&input}, {&output}).ok()) << c.name;
  }
}

// Init has to refuse these setups before it sees a frame. The first message ends in the numeric
// value of the AVPixelFormat, 2 for RGB24, whereas the CUDA messages give the format's name.
TEST(ScaleFrameProcessorTest, RefusesBadSetups) {
  struct Case {
    std::vector<VideoInfo> inputs;
    ScaleFrameProcessor::Options options;
    const char* message;
  } cases[] = {
      {{Info(64, 32, AV_PIX_FMT_RGB24)}, Scale(64, 32, AV_PIX_FMT_RGB24, AVCOL_RANGE_JPEG),
       "Unable to convert to JPEG pixel format from: 2"},
      {{Info(64, 32, AV_PIX_FMT_YUV420P), Info(64, 32, AV_PIX_FMT_YUV420P)},
       Scale(64, 32, AV_PIX_FMT_YUV420P),
       "ScaleFrameProcessor operates on 1 input video stream. 2 specified."},
      {{Info(0, 32, AV_PIX_FMT_YUV420P)}, Scale(64, 32, AV_PIX_FMT_YUV420P),
       "Height and width parameters must all be positive"},
      {{Info(64, 32, AV_PIX_FMT_YUV420P)}, Scale(64, 32, AV_PIX_FMT_NONE),
       "Input and output pixel formats must be set"},
      {{Info(64, 32, AV_PIX_FMT_CUDA)}, Scale(64, 32, AV_PIX_FMT_YUV420P),
       "Video frames of pixel format cuda cannot be converted"},
      {{Info(64, 32, AV_PIX_FMT_YUV420P)}, Scale(64, 32, AV_PIX_FMT_CUDA),
       "Video frames cannot be converted to pixel format cuda"},
  };
  for (const Case& c : cases) {
    ScaleFrameProcessor scale(c.options);
    EXPECT_EQ(scale.Init(c.inputs).message(), c.message);
  }
}

// Fills whole rows, padding included, for 8-bit planar 4:2:0 frames with positive linesizes.
// Chroma rows round up: 5 luma rows have 3 chroma rows.
void Fill(AVFrame* f, uint8_t y, uint8_t u, uint8_t v) {
  std::memset(f->data[0], y, f->linesize[0] * f->height);
  std::memset(f->data[1], u, f->linesize[1] * ((f->height + 1) / 2));
  std::memset(f->data[2], v, f->linesize[2] * ((f->height + 1) / 2));
}

TEST(ScaleFrameProcessorTest, ExpandsLimitedRangeToFullRange) {
  ScaleFrameProcessor scale(Scale(64, 32, AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG));
  ASSERT_TRUE(scale.Init({Info(64, 32, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG)}).ok());
  // Limited-range luma spans 16 to 235 and is stretched by 255/219, so 16 becomes 0 and 235
  // becomes 219 * 255 / 219 = 255.
  for (auto [in, want] : {std::pair<int, int>{16, 0}, {235, 255}}) {
    AVDatagram a, b;
    ASSERT_TRUE(a.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, 64, 32).ok());
    ASSERT_TRUE(b.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, 64, 32).ok());
    Fill(*a.GetFrame(), in, 128, 128);
    ASSERT_TRUE(scale.Process({&a}, {&b}).ok());
    EXPECT_EQ(b.frame()->data[0][0], want);
    EXPECT_EQ(b.frame()->data[0][64 * 32 - 1], want);
  }
}

// The output's pixels are in the range its VideoInfo reports, whatever the
// input's format and range, resized or not: white and black stay white and
// black.
TEST(ScaleFrameProcessorTest, OutputPixelsAreInTheRangeItReports) {
  struct Case {
    const char* name;
    AVPixelFormat frame_fmt;  // as decoders hand frames out
    // What Init is told, which may differ from frame_fmt: yuvj frames are described by the plain
    // format plus AVCOL_RANGE_JPEG, and Process has to accept them all the same.
    VideoInfo input;
    ScaleFrameProcessor::Options options;
    int white_in, black_in;  // 8-bit codes, scaled to the input's depth
    AVColorRange want_range;
    // Full to limited range gives 16 + 255 * 219 / 255 = 235 for white and 16 for black. Squeezing
    // twice would give about 218 and 30, far outside the tolerance of 1.
    int want_white, want_black;
  } cases[] = {
      {"yuvj420p resized", AV_PIX_FMT_YUVJ420P, Info(64, 32, AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG),
       Scale(32, 16, AV_PIX_FMT_YUV420P), 255, 0, AVCOL_RANGE_JPEG, 255, 0},
      {"yuv420p tagged full, resized", AV_PIX_FMT_YUV420P,
       Info(64, 32, AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG), Scale(48, 24, AV_PIX_FMT_YUV420P), 255,
       0, AVCOL_RANGE_JPEG, 255, 0},
      {"yuvj422p to 4:2:0", AV_PIX_FMT_YUVJ422P, Info(64, 32, AV_PIX_FMT_YUV422P, AVCOL_RANGE_JPEG),
       Scale(64, 32, AV_PIX_FMT_YUV420P), 255, 0, AVCOL_RANGE_JPEG, 255, 0},
      {"yuv422p limited to 4:2:0", AV_PIX_FMT_YUV422P,
       Info(64, 32, AV_PIX_FMT_YUV422P, AVCOL_RANGE_MPEG), Scale(64, 32, AV_PIX_FMT_YUV420P), 235,
       16, AVCOL_RANGE_MPEG, 235, 16},
      {"10-bit 4:2:0 full range", AV_PIX_FMT_YUV420P10LE,
       Info(64, 32, AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_JPEG), Scale(32, 16, AV_PIX_FMT_YUV420P),
       255, 0, AVCOL_RANGE_JPEG, 255, 0},
      {"10-bit 4:2:2 limited", AV_PIX_FMT_YUV422P10LE,
       Info(64, 32, AV_PIX_FMT_YUV422P10LE, AVCOL_RANGE_MPEG), Scale(64, 32, AV_PIX_FMT_YUV420P),
       235, 16, AVCOL_RANGE_MPEG, 235, 16},
      {"full range squeezed once into limited", AV_PIX_FMT_YUVJ420P,
       Info(64, 32, AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG),
       Scale(32, 16, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG), 255, 0, AVCOL_RANGE_MPEG, 235, 16},
      {"10-bit full range into limited 4:2:2", AV_PIX_FMT_YUV420P10LE,
       Info(64, 32, AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_JPEG),
       Scale(64, 32, AV_PIX_FMT_YUV422P, AVCOL_RANGE_MPEG), 255, 0, AVCOL_RANGE_MPEG, 235, 16},
      {"RGB, full range by nature", AV_PIX_FMT_RGB24, Info(64, 32, AV_PIX_FMT_RGB24, AVCOL_RANGE_JPEG),
       Scale(64, 32, AV_PIX_FMT_YUV420P), 255, 0, AVCOL_RANGE_JPEG, 255, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScaleFrameProcessor scale(c.options);
    ASSERT_TRUE(scale.Init({c.input}).ok());
    const VideoInfo info = scale.GetOutputVideoInfos()[0];
    EXPECT_EQ(info.color_range, c.want_range);
    for (auto [in, want] : {std::pair<int, int>{c.white_in, c.want_white}, {c.black_in, c.want_black}}) {
      AVDatagram a, b;
      test::FillUniformFrame(&a, c.frame_fmt, c.input.width, c.input.height, in);
      ASSERT_TRUE(b.AllocateFrameBuffer(info.pix_fmt, info.width, info.height).ok());
      ASSERT_TRUE(scale.Process({&a}, {&b}).ok());
      const AVFrame* out = b.frame();
      EXPECT_NEAR(out->data[0][0], want, 1);
      EXPECT_NEAR(out->data[0][(out->height - 1) * out->linesize[0] + out->width - 1], want, 1);
    }
  }
}

TEST(ScaleFrameProcessorTest, NothingToChangeSwapsFrames) {
  // An unspecified range and limited range are the same pixels to swscale.
  for (AVColorRange asked : {AVCOL_RANGE_UNSPECIFIED, AVCOL_RANGE_MPEG}) {
    ScaleFrameProcessor scale(Scale(64, 32, AV_PIX_FMT_YUV420P, asked));
    ASSERT_TRUE(scale.Init({Info(64, 32, AV_PIX_FMT_YUV420P)}).ok());
    AVDatagram in, out;
    ASSERT_TRUE(in.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, 64, 32).ok());
    ASSERT_TRUE(out.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, 64, 32).ok());
    // Noted before Process to tell a swap from a copy: out must hold this very AVFrame afterwards.
    const AVFrame* decoded = in.frame();
    ASSERT_TRUE(scale.Process({&in}, {&out}).ok());
    EXPECT_EQ(out.frame(), decoded);
    EXPECT_TRUE(in.isDecoded());
  }
}

// Each step supplies one more thing the previous call lacked, so that the next check is reached.
// The failed calls leave the processor usable, as the successful last call shows.
TEST(ScaleFrameProcessorTest, ProcessChecksFramesAndCounts) {
  ScaleFrameProcessor scale(Scale(32, 16, AV_PIX_FMT_YUV420P));
  AVDatagram in, out, small;
  EXPECT_EQ(scale.Process({&in}, {&out}).message(), "ScaleFrameProcessor is not initialized");
  ASSERT_TRUE(scale.Init({Info(64, 32, AV_PIX_FMT_YUV420P)}).ok());
  EXPECT_EQ(scale.Process({&in}, {&out}).message(), "input frame must be allocated");
  ASSERT_TRUE(in.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, 64, 32).ok());
  EXPECT_EQ(scale.Process({&in}, {&out}).message(), "output frame must be allocated");
  ASSERT_TRUE(out.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, 64, 32).ok());
  EXPECT_EQ(scale.Process({&in}, {&out}).message(),
            "Output frame's dimensions does not match configured dimensions");
  ASSERT_TRUE(small.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, 32, 16).ok());
  // Both frames have a wrong size here, since the output should be 32x16. The message names the
  // input, so its size is checked first.
  EXPECT_EQ(scale.Process({&small}, {&out}).message(),
            "Input frame's dimensions does not match configured dimensions");
  EXPECT_EQ(scale.Process({&in}, {&small, &out}).message(),
            "ScaleFrameProcessor operates on 1 inframe and 1 outframe. 1 inframes and 2 outframes "
            "specified");
  EXPECT_TRUE(scale.Process({&in}, {&small}).ok());
}

TEST(FrameResamplerTest, ConvertsIntoOneReusedFrameOrPassesThrough) {
  FrameResampler resampler;
  AVDatagram in;
  ASSERT_TRUE(in.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, 64, 32).ok());
  EXPECT_EQ(resampler.Resample(&in).status().message(), "FrameResampler not initialized");
  ASSERT_TRUE(resampler.Init(Scale(64, 32, AV_PIX_FMT_YUV422P), Info(64, 32, AV_PIX_FMT_YUV420P)).ok());
  util::StatusOr<AVFrame**> first = resampler.Resample(&in);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first.value())->format, AV_PIX_FMT_YUV422P);
  EXPECT_NE(first.value(), in.GetFrame());
  // A consumer that kept a reference gets a new frame next time instead of
  // having its pixels overwritten.
  AVFrame* kept = av_frame_clone(*first.value());
  // kept shares the first result's buffers by reference count, so they must not be written again;
  // the differing data pointers show that the pixels went elsewhere.
  util::StatusOr<AVFrame**> second = resampler.Resample(&in);
  ASSERT_TRUE(second.ok());
  EXPECT_NE((*second.value())->data[0], kept->data[0]);
  av_frame_free(&kept);

  FrameResampler passthrough;
  ASSERT_TRUE(passthrough.Init(Scale(64, 32, AV_PIX_FMT_YUV420P), Info(64, 32, AV_PIX_FMT_YUV420P)).ok());
  // Size, format and range already match, so the input's own frame pointer comes back without a
  // copy and is valid only as long as the input is.
  EXPECT_EQ(passthrough.Resample(&in).value(), in.GetFrame());
}

TEST(FrameTurnTest, TurnPlaneTurnsClockwise) {
  // a b c
  // d e f
  const uint8_t stored[] = {'a', 'b', 'c', 'X', 'd', 'e', 'f', 'X'};  // stride 4
  struct Case {
    int degrees;
    int width;  // of the turned plane
    const char* want;  // rows of the turned plane, one after the other
  };
  // At 90 degrees each output row is a stored column read upwards: da, eb, fc. At 270 it is a
  // column read downwards, the last column first: cf, be, ad.
  const Case cases[] = {{0, 3, "abcdef"}, {90, 2, "daebfc"}, {180, 3, "fedcba"}, {270, 2, "cfbead"}};
  for (const Case& c : cases) {
    uint8_t out[6] = {};
    // The source stride of 4 exceeds the width of 3, so an X in the output would mean that padding
    // was taken for picture. The output is packed, its stride being its width.
    TurnPlane(stored, 4, 3, 2, c.degrees, out, c.width);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), c.want) << c.degrees;
  }
  // Larger than one block of the quarter turn: a turn and its inverse give
  // the plane back, and four quarter turns do too.
  const int w = 70, h = 45;
  std::vector<uint8_t> plane(w * h), a(w * h), b(w * h);
  // Values depend on position so that misplaced pixels show: the right neighbour differs by 7, the
  // one below by 70 * 7 + 1 = 491, which is 235 modulo 256.
  for (int i = 0; i < w * h; ++i) plane[i] = static_cast<uint8_t>(i * 7 + i / w);
  TurnPlane(plane.data(), w, w, h, 90, a.data(), h);
  TurnPlane(a.data(), h, h, w, 270, b.data(), w);
  EXPECT_EQ(b, plane);
  // a still holds the plane turned by 90 degrees; these calls take it to 180 in b, 270 in a and
  // 360 in b.
  TurnPlane(a.data(), h, h, w, 90, b.data(), w);
  TurnPlane(b.data(), w, w, h, 90, a.data(), h);
  TurnPlane(a.data(), h, h, w, 90, b.data(), w);
  EXPECT_EQ(b, plane);
  EXPECT_EQ(a[0], plane[w - 1]) << "three clockwise quarters: the top right corner comes first";
}

TEST(FrameTurnTest, FrameTurnerTurnsAll420PlanesAndChecksFrames) {
  VideoInfo info = Info(7, 5, AV_PIX_FMT_YUV420P);
  info.has_display_matrix = true;
  info.display_matrix = {0, 1 << 16, 0, -(1 << 16), 0, 0, 0, 0, 1 << 30};
  FrameTurner turner;
  ASSERT_TRUE(turner.Init(info).ok());
  EXPECT_EQ(turner.degrees(), 90);
  AVDatagram in;
  ASSERT_TRUE(in.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, 7, 5).ok());
  AVFrame* f = *in.GetFrame();
  for (int p = 0; p < 3; ++p) {
    // Chroma sides round up for odd sizes: 7x5 luma comes with 4x3 chroma.
    const int pw = p == 0 ? 7 : 4, ph = p == 0 ? 5 : 3;
    for (int y = 0; y < ph; ++y) {
      // The value tells plane, row and column apart: luma ends at 4 * 8 + 6 = 38, below the 64
      // where the next plane starts.
      for (int x = 0; x < pw; ++x) f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(p * 64 + y * 8 + x);
    }
  }
  util::StatusOr<const AVFrame*> turned = turner.Turn(f);
  ASSERT_TRUE(turned.ok()) << turned.status();
  EXPECT_EQ((*turned)->width, 5);
  EXPECT_EQ((*turned)->height, 7);
  // Clockwise: the shown top row is the stored left column read upwards.
  for (int p = 0; p < 3; ++p) {
    // The stored height is the turned width. Luma's top row starts with the stored bottom left, 4
    // * 8 = 32, and ends with the stored top left, 0; in the third plane these are 144 and 128.
    const int ph = p == 0 ? 5 : 3;
    EXPECT_EQ((*turned)->data[p][0], p * 64 + (ph - 1) * 8) << p;
    EXPECT_EQ((*turned)->data[p][ph - 1], p * 64) << p;
  }
  AVDatagram other;
  ASSERT_TRUE(other.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, 5, 7).ok());
  EXPECT_TRUE(util::IsFailedPrecondition(turner.Turn(other.frame()).status()));

  // No matrix: the frame itself.
  FrameTurner none;
  ASSERT_TRUE(none.Init(Info(7, 5, AV_PIX_FMT_YUV420P)).ok());
  EXPECT_EQ(none.Turn(f).value(), f);
  // A mirror is refused at Init.
  info.display_matrix = {-(1 << 16), 0, 0, 0, 1 << 16, 0, 0, 0, 1 << 30};
  // No rotation can undo a mirror, so FrameTurner refuses it, while ScaleFrameProcessor accepts
  // such a matrix and leaves the sides unswapped.
  FrameTurner mirror;
  EXPECT_THAT(std::string(mirror.Init(info).message()), HasSubstr("mirrors the picture"));
}

TEST(FrameViewsTest, PlanesOfA420Frame) {
  AVDatagram d;
  ASSERT_TRUE(d.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, 7, 5).ok());
  std::array<WImageViewC<uint8_t, 1>, 3> planes;
  AVFrameToWimageView(d.frame(), &planes);
  EXPECT_EQ(planes[0].Width(), 7);
  EXPECT_EQ(planes[0].Height(), 5);
  // Chroma views round down, to 3x2 for this 7x5 frame, although the turner test above fills 4x3
  // samples in a frame of that size.
  EXPECT_EQ(planes[1].Width(), 3);
  EXPECT_EQ(planes[2].Height(), 2);
  EXPECT_EQ(planes[1].ImageData(), d.frame()->data[1]);
  EXPECT_EQ(planes[1].WidthStep(), d.frame()->linesize[1]);

  ASSERT_TRUE(d.AllocateFrameBuffer(AV_PIX_FMT_RGB24, 3, 2).ok());
  for (int i = 0; i < 18; ++i) d.frame()->data[0][i] = static_cast<uint8_t>(i);
  WImageBufferC<uint8_t, 3> rgb;
  AVFrameToRGBWimageBuffer(d.frame(), &rgb);
  // With rows of 9 bytes, column 2 of row 1 starts at byte 9 + 2 * 3 = 15, and its third channel
  // is byte 17. Swapping red and blue would give 15.
  EXPECT_EQ(rgb(2, 1)[2], 17);
}

TEST(VrFrameProcessorTest, WrapperForwardsAndReportsNoProjection) {
  auto wrapped = lathe::VrFrameProcessor::Wrap(
      std::make_unique<ScaleFrameProcessor>(Scale(32, 16, AV_PIX_FMT_YUV420P)));
  EXPECT_EQ(wrapped->Init({}).message(),
            "ScaleFrameProcessor operates on 1 input video stream. 0 specified.");
  ASSERT_TRUE(wrapped->Init({Info(64, 32, AV_PIX_FMT_YUV420P)}).ok());
  EXPECT_EQ(wrapped->GetOutputVideoInfos()[0].width, 32);
  auto metadata = wrapped->GetOutputProjectionMetadata();
  ASSERT_TRUE(metadata.ok());
  // An OK status with an empty optional means that there is no projection to report, unlike the
  // error that the empty wrapper returns below.
  EXPECT_FALSE(metadata.value().has_value());

  // Wrap accepts null and still returns an object. Init then reports the null processor, and the
  // getters answer with an empty list and an error.
  auto empty = lathe::VrFrameProcessor::Wrap(nullptr);
  EXPECT_EQ(empty->Init({Info(64, 32, AV_PIX_FMT_YUV420P)}).message(),
            "VrFrameProcessorWrapper contains null frame_processor");
  EXPECT_TRUE(empty->GetOutputVideoInfos().empty());
  EXPECT_FALSE(empty->GetOutputProjectionMetadata().ok());
}

}  // namespace
}  // namespace vr_pelton
