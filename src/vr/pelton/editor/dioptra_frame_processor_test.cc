/*
 * Runs the processor on small synthetic frames and checks sizes, pixels, metadata, the mesh file
 * and error texts. The helpers build valid options, which a test then changes in the one respect
 * it is about, and frames whose two eyes have different brightness, so a few luma samples show
 * where an eye went. Convert allocates the output from the processor's own description, so Init
 * must have succeeded before it is called. The motion tests need a real clip, which a fixture
 * makes with ffmpeg and gives a camera-motion track.
 */
#include "vr/pelton/editor/dioptra_frame_processor.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "vr/pelton/editor/ffmpeg/test_clips.h"
#include "vr/pelton/video/mp4/camm_test_util.h"
#include "vr/pelton/video/mp4/proto_file.h"
#include "vr/tessaly/proto/projection.pb.h"
extern "C" {
#include <libavutil/avutil.h>
}

namespace vr_pelton {
namespace lathe {
namespace {

// Describes a stream without opening a file. The studio-swing range set here is why the uncovered
// background is expected at luma 16 further down.
VideoInfo Input(int width, int height, double time_base = 1.0 / 30) {
  VideoInfo info;
  info.width = width;
  info.height = height;
  info.pix_fmt = AV_PIX_FMT_YUV420P;
  info.color_range = AVCOL_RANGE_MPEG;
  info.time_base = time_base;
  return info;
}

// A side-by-side input of two 180x180-degree eyes described by its field of
// view, converted to a top-bottom full panorama of the given size.
DioptraFrameProcessorOptions SbsToTb(int out_width, int out_height) {
  DioptraFrameProcessorOptions o;
  o.mutable_projection_parameters()->mutable_equirect_fov()->set_fov_x(180);
  o.mutable_projection_parameters()->mutable_equirect_fov()->set_fov_y(180);
  o.mutable_projection_parameters()->set_stereo_mode(STEREO_MODE_LEFT_RIGHT);
  // Passing 0 for both sizes asks the processor to choose the optimal one.
  o.set_output_width(out_width);
  o.set_output_height(out_height);
  o.set_output_stereo_mode(STEREO_MODE_TOP_BOTTOM);
  o.set_output_projection_type(PROJECTION_TYPE_EQUIRECT);
  o.set_crop_mode(CROP_MODE_360);
  return o;
}

// Keeps the input description of SbsToTb and changes only the output side; mono is required, as
// InitImpl refuses a perspective view in any other stereo mode.
DioptraFrameProcessorOptions Perspective(int out_width, int out_height) {
  DioptraFrameProcessorOptions o = SbsToTb(out_width, out_height);
  o.set_output_stereo_mode(STEREO_MODE_MONO);
  o.set_output_projection_type(PROJECTION_TYPE_PERSPECTIVE);
  return o;
}

// A frame of horizontal luma ramps: left eye dark, right eye bright, so
// each output eye tells which input eye it came from.
void FillSbs(AVDatagram* d, int width, int height, int64_t pts) {
  // A failed ASSERT leaves only this helper, not the test that called it, which is also why the
  // function returns void.
  ASSERT_TRUE(d->AllocateFrameBuffer(AV_PIX_FMT_YUV420P, width, height).ok());
  AVFrame* f = *d->GetFrame();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Each half is one flat value, so interpolating between neighbours inside an eye still gives
      // 40 or 200. Rows are linesize bytes apart, which can be more than the width.
      f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(x < width / 2 ? 40 : 200);
    }
  }
  for (int p = 1; p < 3; ++p) {
    // The chroma planes have half the width and height; 128 is neutral, so the picture is grey.
    for (int y = 0; y < height / 2; ++y) std::memset(f->data[p] + y * f->linesize[p], 128, width / 2);
  }
  // ProcessImpl takes the frame's time from here, in ticks of the stream's time base.
  f->pts = pts;
}

int LumaAt(const AVFrame* f, int x, int y) { return f->data[0][y * f->linesize[0] + x]; }

// Feeds one synthetic frame through an initialised processor. The input size is a parameter of its
// own, so a test can send a frame that differs from the announced stream.
util::Status Convert(DioptraFrameProcessor* p, int in_w, int in_h, int64_t pts, AVDatagram* out) {
  AVDatagram in;
  FillSbs(&in, in_w, in_h, pts);
  const VideoInfo o = p->GetOutputVideoInfos()[0];
  util::Status s = out->AllocateFrameBuffer(AV_PIX_FMT_YUV420P, o.width, o.height);
  if (!s.ok()) return s;
  return p->Process({&in}, {out});
}

// Each case breaks one thing in otherwise valid options and compares the code and the whole
// message, so a refusal for another reason does not pass as the expected one.
TEST(DioptraFrameProcessorTest, InitRefusesBadOptionsWithTheirCause) {
  struct Case {
    const char* name;
    DioptraFrameProcessorOptions options;
    VideoInfo input;
    util::error::Code code;
    std::string message;
  };
  DioptraFrameProcessorOptions no_projection = SbsToTb(64, 64);
  no_projection.clear_projection_parameters();
  DioptraFrameProcessorOptions stereo_perspective = Perspective(64, 64);
  stereo_perspective.set_output_stereo_mode(STEREO_MODE_LEFT_RIGHT);
  DioptraFrameProcessorOptions neither_source = SbsToTb(64, 64);
  neither_source.mutable_projection_parameters()->clear_equirect_fov();
  DioptraFrameProcessorOptions bad_type = SbsToTb(64, 64);
  // Has no filter of its own, so the error prepared ahead of the switch in InitImpl is what comes
  // back, with the type as a number.
  bad_type.set_output_projection_type(PROJECTION_TYPE_MESH);
  DioptraFrameProcessorOptions bad_motion = SbsToTb(64, 64);
  // The enum has no name for 9, so the message shows EnumText falling back to the number.
  bad_motion.mutable_motion_parameters()->set_motion_mode(static_cast<MotionMode>(9));
  // The size must be 0x0 here: the stereo mode is examined at that point only when the optimal
  // size is being chosen.
  DioptraFrameProcessorOptions unspecified_out = SbsToTb(0, 0);
  unspecified_out.set_output_stereo_mode(STEREO_MODE_UNSPECIFIED);
  DioptraFrameProcessorOptions bad_fov = SbsToTb(64, 64);
  // The expected message lacks the "Failed to create filter" prefix, which shows that the bad
  // angle is refused while the optimal size is computed, before a filter is built.
  bad_fov.mutable_projection_parameters()->mutable_equirect_fov()->set_fov_x(std::nan(""));
  DioptraFrameProcessorOptions bad_crop = SbsToTb(64, 64);
  // This one does carry the prefix, as the crop mode is first judged by the filter factory.
  bad_crop.set_crop_mode(static_cast<CropMode>(17));
  const Case cases[] = {
      {"no projection", no_projection, Input(64, 32), util::error::INVALID_ARGUMENT,
       "projection_parameters must be specified"},
      {"stereo perspective", stereo_perspective, Input(64, 32), util::error::INVALID_ARGUMENT,
       "Perspective output only supported with mono output"},
      {"time base 0", SbsToTb(64, 64), Input(64, 32, 0.0), util::error::INVALID_ARGUMENT,
       "timebase must be > 0.0 for DioptraFrameProcessor"},
      {"NaN time base", SbsToTb(64, 64), Input(64, 32, std::nan("")),
       util::error::INVALID_ARGUMENT, "timebase must be > 0.0 for DioptraFrameProcessor"},
      {"no source", neither_source, Input(64, 32), util::error::INVALID_ARGUMENT,
       "Either input_source_path or equirect_fov must be specified in projection_parameters"},
      {"width only", SbsToTb(0, 1080), Input(64, 32), util::error::INVALID_ARGUMENT,
       "Only one of output_width/output_height is set. Set both, or set neither to use optimal "
       "resolution."},
      {"negative", SbsToTb(-4, 64), Input(64, 32), util::error::INVALID_ARGUMENT,
       "Only one of output_width/output_height is set. Set both, or set neither to use optimal "
       "resolution."},
      {"unspecified stereo", unspecified_out, Input(64, 32), util::error::INVALID_ARGUMENT,
       "Unsupported stereo mode in DioptraFrameProcessor: STEREO_MODE_UNSPECIFIED"},
      {"mesh output", bad_type, Input(64, 32), util::error::INVALID_ARGUMENT,
       "Unsupported ProjectionType in DioptraFrameProcessor: 2"},
      {"motion mode", bad_motion, Input(64, 32), util::error::UNIMPLEMENTED,
       "MotionMode not implemented: 9"},
      {"not multiple of 4", SbsToTb(1922, 1080), Input(64, 32), util::error::INVALID_ARGUMENT,
       "Failed to create filter: Invalid output size. Both height and width must be divisible by "
       "4"},
      {"NaN fov", bad_fov, Input(64, 32), util::error::FAILED_PRECONDITION,
       "Input video contains invalid equirect crop"},
      {"crop mode", bad_crop, Input(64, 32), util::error::INVALID_ARGUMENT,
       "Failed to create filter: Unsupported CropMode in "
       "CreateFilterForCroppedEquirectOutputWithGivenFullSize: 17"},
  };
  for (const Case& c : cases) {
    // A fresh processor for each case, so no state is carried from one failure to the next.
    DioptraFrameProcessor p(c.options);
    util::Status s = p.Init({c.input});
    EXPECT_EQ(s.code(), c.code) << c.name << ": " << s;
    EXPECT_EQ(s.message(), c.message) << c.name;
  }
}

TEST(DioptraFrameProcessorTest, CountsOfStreamsAreChecked) {
  DioptraFrameProcessor p(SbsToTb(64, 64));
  // Refused by the count check before InitImpl does anything, so the same processor can still be
  // initialised below.
  util::Status s = p.Init({Input(64, 32), Input(64, 32)});
  EXPECT_EQ(s.message(), "DioptraFrameProcessor operates on 1 input video stream. 2 specified.");
  ASSERT_TRUE(p.Init({Input(64, 32)}).ok());
  // Left without buffers on purpose: the wrong count must be reported first, and with the right
  // count the missing buffers are the next error.
  AVDatagram a, b, c;
  s = p.Process({&a}, {&b, &c});
  EXPECT_EQ(s.code(), util::error::FAILED_PRECONDITION);
  EXPECT_EQ(s.message(),
            "DioptraFrameProcessor operates on 1 inframe and 1 outframe. 1 inframes and 2 "
            "outframes specified");
  s = p.Process({&a}, {&b});
  EXPECT_EQ(s.message(), "input and output frames must be allocated");
  // The failed Process calls do not undo the initialisation, so a second Init is still refused.
  EXPECT_EQ(p.Init({Input(64, 32)}).message(),
            "Init() has already been called on DioptraFrameProcessor");
}

TEST(DioptraFrameProcessorTest, OptimalSizeFollowsOutputLayout) {
  // 180x180 eyes of 960x960 pixels: 1920x960 per full eye.
  const struct {
    StereoMode mode;
    int width, height;
  } cases[] = {{STEREO_MODE_MONO, 1920, 960},
               {STEREO_MODE_LEFT_RIGHT, 3840, 960},
               {STEREO_MODE_TOP_BOTTOM, 1920, 1920}};
  // The eye size stays the same and only the packing changes, so left-right doubles the width and
  // top-bottom the height.
  for (const auto& c : cases) {
    DioptraFrameProcessorOptions o = SbsToTb(0, 0);
    o.set_output_stereo_mode(c.mode);
    DioptraFrameProcessor p(o);
    ASSERT_TRUE(p.Init({Input(1920, 960)}).ok()) << c.mode;
    EXPECT_EQ(p.GetOutputVideoInfos()[0].width, c.width) << c.mode;
    EXPECT_EQ(p.GetOutputVideoInfos()[0].height, c.height) << c.mode;
  }
}

TEST(DioptraFrameProcessorTest, ProjectionMetadataOfTheOutput) {
  // Not initialised, so there is no metadata to give yet.
  DioptraFrameProcessor before(SbsToTb(64, 64));
  EXPECT_EQ(before.GetOutputProjectionMetadata().status().message(),
            "No SphericalMetadataOptions available");

  DioptraFrameProcessor full(SbsToTb(128, 128));
  ASSERT_TRUE(full.Init({Input(64, 32)}).ok());
  auto m = full.GetOutputProjectionMetadata();
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->stereo_mode, dioptra::kTopBottom);
  // Without a crop the whole panorama is reported, although the input covers only 180 degrees of
  // it.
  EXPECT_DOUBLE_EQ((*m)->fov_x, 360);
  EXPECT_DOUBLE_EQ((*m)->fov_y, 180);
  EXPECT_TRUE((*m)->meshes.empty());

  // The 180 crop halves each eye's width and reports the half it covers.
  DioptraFrameProcessorOptions o = SbsToTb(256, 128);
  // Each eye of the 256x128 panorama is 128x128. The crop keeps 128 / 2 = 64 columns of it, and
  // two such eyes side by side make the 128x128 expected below.
  o.set_output_stereo_mode(STEREO_MODE_LEFT_RIGHT);
  o.set_crop_mode(CROP_MODE_180);
  DioptraFrameProcessor cropped(o);
  ASSERT_TRUE(cropped.Init({Input(64, 32)}).ok());
  EXPECT_EQ(cropped.GetOutputVideoInfos()[0].width, 128);
  EXPECT_EQ(cropped.GetOutputVideoInfos()[0].height, 128);
  m = cropped.GetOutputProjectionMetadata();
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->stereo_mode, dioptra::kLeftRight);
  EXPECT_DOUBLE_EQ((*m)->fov_x, 180);
  EXPECT_DOUBLE_EQ((*m)->fov_y, 180);

  // A perspective view has nothing to inject: no value, not an error, so an
  // encoded job does not fail at its end.
  DioptraFrameProcessor perspective(Perspective(64, 48));
  ASSERT_TRUE(perspective.Init({Input(64, 32)}).ok());
  m = perspective.GetOutputProjectionMetadata();
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_FALSE(m->has_value());
}

// Checks that the eyes are not swapped and that the area the input does not cover is filled with
// plain background.
TEST(DioptraFrameProcessorTest, EyesLandInTheirOutputHalves) {
  DioptraFrameProcessor p(SbsToTb(64, 64));
  ASSERT_TRUE(p.Init({Input(64, 32)}).ok());
  const VideoInfo o = p.GetOutputVideoInfos()[0];
  EXPECT_EQ(o.pix_fmt, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(o.color_range, AVCOL_RANGE_MPEG);
  EXPECT_EQ(o.sample_aspect_ratio.num, 1);
  EXPECT_EQ(o.sample_aspect_ratio.den, 1);
  AVDatagram out;
  ASSERT_TRUE(Convert(&p, 64, 32, 0, &out).ok());
  const AVFrame* f = out.frame();
  // Front centre of each eye, and the uncovered back in studio-swing black.
  EXPECT_NEAR(LumaAt(f, 32, 16), 40, 2);
  // The output stacks two eyes of 64x32, so row 16 is the middle of the upper eye and row 48 that
  // of the lower; the bright value belongs to the right half of the input.
  EXPECT_NEAR(LumaAt(f, 32, 48), 200, 2);
  // Behind 95 degrees of longitude no input pixel reaches: every sample
  // there is exactly the background.
  int background = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      // The longitude of the column's centre, at 360 / 64 = 5.625 degrees a column: column 0 lies
      // at about -177.2 and column 32 at about 2.8.
      const double lon = (x + 0.5) / 64 * 360 - 180;
      // The input ends at 90 degrees; the 5 degrees of margin leave out columns 15 and 48, centred
      // at about 92.8 on either side, which border on the picture.
      if (std::abs(lon) <= 95) continue;
      ASSERT_EQ(LumaAt(f, x, y), 16) << x << "," << y;
      ASSERT_EQ(f->data[1][(y / 2) * f->linesize[1] + x / 2], 128) << x << "," << y;
      ASSERT_EQ(f->data[2][(y / 2) * f->linesize[2] + x / 2], 128) << x << "," << y;
      ++background;
    }
  }
  // Keeps the loop from passing without having tested anything. Columns 0 to 14 and 49 to 63
  // count, which makes 30 * 64 = 1920 pixels against the 1600 asked for.
  EXPECT_GT(background, 64 * 25);
  EXPECT_EQ(p.stage_times().frames, 1);
}

TEST(DioptraFrameProcessorTest, FramesWithoutUsableTimeConvertWhenNothingIsLookedUp) {
  // AV_NOPTS_VALUE is the smallest 64-bit number, so adding 1 to the minimum gives the lowest pts
  // that still claims to be a time. The last value is an ordinary one, about 33 ms at this time
  // base.
  const int64_t pts_values[] = {AV_NOPTS_VALUE, std::numeric_limits<int64_t>::max(),
                                std::numeric_limits<int64_t>::min() + 1, 3003};
  // No motion parameters are set, so there are no rotations and a frame whose time cannot be
  // computed is processed at time 0.
  DioptraFrameProcessor p(SbsToTb(64, 64));
  ASSERT_TRUE(p.Init({Input(64, 32, 1.0 / 90000)}).ok());
  for (int64_t pts : pts_values) {
    AVDatagram out;
    EXPECT_TRUE(Convert(&p, 64, 32, pts, &out).ok()) << pts;
  }
}

// Frame sizes the split or the warp cannot use are refused per frame with
// INVALID_ARGUMENT and never reach a fatal check; the processor stays usable.
TEST(DioptraFrameProcessorTest, UnusableFrameSizesAreInvalidArgument) {
  const struct {
    int in_w, in_h;
    int out_w, out_h;
  } cases[] = {
      {65, 32, 64, 64},  // odd side-by-side width
      {66, 33, 64, 64},  // odd height
      {62, 32, 64, 64},  // eyes of odd width
      {6, 2, 64, 64},    // tiny input
      {64, 32, 8, 8},    // output below the warp's block
  };
  // The inputs 65, 66, 62 and 6 pixels wide are not divisible by 4, so Init refuses them. The 8x8
  // output comes with a valid input, and the test accepts a refusal from either Init or Process.
  for (const auto& c : cases) {
    DioptraFrameProcessor p(SbsToTb(c.out_w, c.out_h));
    util::Status s = p.Init({Input(c.in_w, c.in_h)});
    if (s.ok()) {
      AVDatagram out;
      s = Convert(&p, c.in_w, c.in_h, 0, &out);
    }
    EXPECT_EQ(s.code(), util::error::INVALID_ARGUMENT)
        << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h << ": " << s;
  }
  // A frame of another size than the stream announced.
  DioptraFrameProcessor p(SbsToTb(64, 64));
  ASSERT_TRUE(p.Init({Input(64, 32)}).ok());
  AVDatagram out;
  // Init saw 64x32, so a frame 66 wide must be turned away by Process, and the next line shows
  // that this has no lasting effect.
  EXPECT_EQ(Convert(&p, 66, 32, 0, &out).code(), util::error::INVALID_ARGUMENT);
  EXPECT_TRUE(Convert(&p, 64, 32, 0, &out).ok());
}

// The output size is used as given, with no doubling for a second eye.
TEST(DioptraFrameProcessorTest, PerspectiveOutputIsOneView) {
  DioptraFrameProcessor p(Perspective(64, 48));
  ASSERT_TRUE(p.Init({Input(64, 32)}).ok());
  EXPECT_EQ(p.GetOutputVideoInfos()[0].width, 64);
  EXPECT_EQ(p.GetOutputVideoInfos()[0].height, 48);
  AVDatagram out;
  ASSERT_TRUE(Convert(&p, 64, 32, 0, &out).ok());
  // The left eye fills the whole view.
  EXPECT_NEAR(LumaAt(out.frame(), 32, 24), 40, 2);
  // A point near the corner as well as the centre: a second eye, or background at the edge, would
  // show up as 200 or 16.
  EXPECT_NEAR(LumaAt(out.frame(), 5, 5), 40, 2);
}

TEST(DioptraFrameProcessorTest, OutputMeshFileDescribesTheCrop) {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/dioptra_processor_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/out.mesh";
  DioptraFrameProcessorOptions o = SbsToTb(64, 64);
  o.set_output_mesh_path(path);
  DioptraFrameProcessor p(o);
  // Init alone writes the file; no frame has to be processed.
  ASSERT_TRUE(p.Init({Input(64, 32)}).ok());
  tessaly::StereoMeshConfig config;
  ASSERT_TRUE(vr_glimmin::proto::ReadProtoFromFile(path, &config));
  // The grid has kOutputMeshSamples vertices along each side, and both eyes are given the same
  // mesh.
  EXPECT_EQ(config.left_eye_mesh().vertices_size(), 40 * 40);
  EXPECT_EQ(config.left_eye_mesh().SerializeAsString(),
            config.right_eye_mesh().SerializeAsString());

  // The first processor holds its own copy of the options, so changing them here affects only the
  // next one.
  o.set_output_mesh_path(std::string(dir) + "/missing/out.mesh");
  DioptraFrameProcessor unwritable(o);
  util::Status s = unwritable.Init({Input(64, 32)});
  // The prefix and the system's reason show that the failure came from writing the file, after the
  // filter had been created.
  EXPECT_EQ(s.message(),
            "Failed to write mesh to file: " + o.output_mesh_path() + ": No such file or directory");
  // rmdir removes only an empty directory, so the mesh file has to go first.
  unlink(path.c_str());
  rmdir(dir);
}

class DioptraMotionTest : public test::ClipsFixture {
 protected:
  // A 64x32 clip whose camera-motion track turns 0.01 rad more about the
  // vertical axis every 1/25 s, for 10 samples.
  static std::string TurningClip() {
    // 0.4 s at 25 frames a second is 10 frames, one for each rotation sample added below.
    const std::string path = Ffmpeg("turning.mp4", "-f lavfi -i testsrc=duration=0.4:size=64x32:rate=25 "
                                                   "-c:v libx264 -pix_fmt yuv420p -movflags +faststart");
    std::vector<std::vector<uint8_t>> samples;
    for (int i = 0; i < 10; ++i) samples.push_back(test::CammRotationSample(0, 0.01f * i, 0));
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(test::AddCameraMotionTrack(path, samples));
    return path;
  }
  // Copies the visible pixels row by row. Comparing whole buffers would include the padding after
  // each row, which is not part of the picture.
  static std::string Luma(const AVDatagram& d) {
    const AVFrame* f = d.frame();
    std::string out;
    for (int y = 0; y < f->height; ++y) {
      out.append(reinterpret_cast<const char*>(f->data[0] + y * f->linesize[0]), f->width);
    }
    return out;
  }
};

// Stabilised frames are turned by the rotation at their own time, so a
// frame's time must be meaningful: frames without one, or whose time in
// microseconds does not fit in 64 bits, are refused instead of being looked
// up at an overflowed time. Without stabilisation the time is not needed.
TEST_F(DioptraMotionTest, FrameTimesChooseTheRotation) {
  const std::string clip = TurningClip();
  // Both processors get the same clip and differ only in the mode, so any difference in their
  // pictures comes from the rotation. The time base of 1/90000 makes one 1/25 s step equal to 3600
  // ticks.
  auto make = [&](MotionMode mode) {
    DioptraFrameProcessorOptions o = SbsToTb(64, 64);
    o.mutable_motion_parameters()->set_input_source_path(clip);
    o.mutable_motion_parameters()->set_motion_mode(mode);
    auto p = std::make_unique<DioptraFrameProcessor>(o);
    EXPECT_TRUE(p->Init({Input(64, 32, 1.0 / 90000)}).ok());
    return p;
  };
  std::unique_ptr<DioptraFrameProcessor> stabilised = make(MOTION_MODE_APPLY_YAW_TILT_ROLL);
  std::unique_ptr<DioptraFrameProcessor> still = make(MOTION_MODE_APPLY_NONE);
  AVDatagram first, last, first_still, last_still;
  ASSERT_TRUE(Convert(stabilised.get(), 64, 32, 0, &first).ok());
  // 9 * 3600 ticks are 0.36 s, the time of the last sample, where the camera has turned 0.09 rad.
  // That is about 5.2 degrees, close to one column of the 64-wide output.
  ASSERT_TRUE(Convert(stabilised.get(), 64, 32, 9 * 3600, &last).ok());
  ASSERT_TRUE(Convert(still.get(), 64, 32, 0, &first_still).ok());
  ASSERT_TRUE(Convert(still.get(), 64, 32, 9 * 3600, &last_still).ok());
  EXPECT_NE(Luma(first), Luma(last));
  // The first sample holds no rotation, so at time 0 stabilising must change nothing.
  EXPECT_EQ(Luma(first), Luma(first_still));
  // APPLY_NONE clears the track's path, so the frame's time has no effect on the picture.
  EXPECT_EQ(Luma(first_still), Luma(last_still));

  for (int64_t pts : {AV_NOPTS_VALUE, std::numeric_limits<int64_t>::max(),
                      std::numeric_limits<int64_t>::min() + 1}) {
    AVDatagram out;
    // The status of the failed time conversion comes through, because this processor has rotations
    // to look up.
    EXPECT_EQ(Convert(stabilised.get(), 64, 32, pts, &out).code(), util::error::INVALID_ARGUMENT)
        << pts;
    EXPECT_TRUE(Convert(still.get(), 64, 32, pts, &out).ok()) << pts;
  }
  AVDatagram again;
  // Repeats an earlier frame after the refused ones: an equal picture shows that they left nothing
  // behind in the filter.
  ASSERT_TRUE(Convert(stabilised.get(), 64, 32, 9 * 3600, &again).ok());
  EXPECT_EQ(Luma(again), Luma(last));
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
