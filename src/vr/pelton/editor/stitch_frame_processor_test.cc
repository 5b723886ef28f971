/*
 * Checks the stitcher at three levels: requests that Init must refuse, the size and crop it works
 * out for good ones, and luma read back from stitched frames. Small helpers build a stream
 * description, a calibration and a set of options, which the tests then alter where a case needs
 * it. The frames are synthetic and of uniform luma, so one pixel at the centre of an eye tells
 * which camera filled it. Process needs a successful Init first and a second Init is refused, so
 * each case builds its own processor.
 */
#include "vr/pelton/editor/stitch_frame_processor.h"

#include <cmath>
#include <cstring>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vision/sfm/serialization.h"
#include "vr/pelton/editor/ffmpeg/test_frames.h"
#include "vr/pelton/editor/stitch/stereo_calibration.h"
#include "vr/pelton/editor/util/frame_processor_factory.h"

namespace vr_pelton {
namespace lathe {
namespace {

using testing::HasSubstr;

// Describes a plain stream: 4:2:0, limited range, square pixels, 30 frames per second. Tests
// change single fields of the result, so two calls with the same size describe streams that match.
VideoInfo Input(int width, int height) {
  VideoInfo info;
  info.width = width;
  info.height = height;
  info.pix_fmt = AV_PIX_FMT_YUV420P;
  info.color_range = AVCOL_RANGE_MPEG;
  info.sample_aspect_ratio = {1, 1};
  info.codec_id = AV_CODEC_ID_H264;
  info.frame_rate = {30, 1};
  info.time_base = 1.0 / 15360;
  return info;
}

// A calibration of two equidistant fisheyes of `focal` pixels per radian on
// width × height images, centred, the right one turned by `yaw` radians.
StereoCameraCalibration Calibration(int width, int height, double focal, double yaw = 0) {
  // The default model serves as a template: its views bring the names, ids and image size that
  // Init checks, and only the lens and the orientation are replaced below.
  util::StatusOr<vision::sfm::Model> model =
      GetDefaultModel(CAMERA_PROFILE_ZCAM_K1PRO_30FPS, width, height);
  CHECK(model.ok()) << model.status();
  StereoCameraCalibration calibration;
  vision::sfm::ViewProto* views[2] = {calibration.mutable_left_calibration(),
                                      calibration.mutable_right_calibration()};
  for (int i = 0; i < 2; ++i) {
    // Index 0 of the model becomes the left calibration and index 1 the right. Tests that expect
    // "view-0" or "view-1" in a message rely on this order.
    vision::sfm::ViewToProto(*model->View(*ViewIdFromIndex(*model, i)), views[i]);
    vision::sfm::CameraProto* camera = views[i]->mutable_camera();
    // With both distortion terms 0, a ray at angle a from the axis lands focal × a pixels from the
    // centre. A focal length of 150 puts 90 degrees at 150 × π/2 = 235.6 pixels, inside the 256
    // pixel half-width of a 512 image.
    camera->set_focal_length(focal);
    // These are repeated fields, so add appends. Without the clear, the zeros would follow the
    // template's own coefficients instead of replacing them; the same holds for the orientation.
    camera->clear_radial_distortion();
    camera->add_radial_distortion(0);
    camera->add_radial_distortion(0);
    camera->clear_orientation();
    camera->add_orientation(0);
    camera->add_orientation(i == 1 ? yaw : 0);
    camera->add_orientation(0);
  }
  return calibration;
}

// A width and height of 0 count as not set, which makes Init compute the size from the lens. The
// profile is set here too, so a test that adds a calibration has both sources of cameras present.
StitchFrameProcessorOptions Options(StereoMode mode, CropMode crop, int width, int height) {
  StitchFrameProcessorOptions options;
  options.set_camera_profile(CAMERA_PROFILE_ZCAM_K1PRO_30FPS);
  options.set_output_stereo_mode(mode);
  options.set_output_crop_mode(crop);
  options.set_output_width(width);
  options.set_output_height(height);
  return options;
}

TEST(StitchFrameProcessor, CountsItsInputsAndOutputs) {
  StitchFrameProcessor stitch(Options(STEREO_MODE_LEFT_RIGHT, CROP_MODE_360, 0, 0));
  EXPECT_TRUE(stitch.ValidateNumVideoInputs(2).ok());
  EXPECT_EQ(stitch.ValidateNumVideoInputs(1).message(),
            "StitchFrameProcessor operates on 2 input video streams. 1 specified.");
  EXPECT_TRUE(stitch.ValidateNumVideoInputsOutputs(2, 1).ok());
  EXPECT_EQ(stitch.ValidateNumVideoInputsOutputs(2, 2).message(),
            "StitchFrameProcessor operates on 2 inframes and 1 outframe. 2 inframes and 2 "
            "outframes specified");
  // Init must apply the same count check with the same message, so a caller that skips the
  // Validate methods gets the same answer.
  EXPECT_EQ(stitch.Init({Input(512, 512)}).message(),
            "StitchFrameProcessor operates on 2 input video streams. 1 specified.");
}

TEST(StitchFrameProcessor, RefusesBadRequestsWithTheirCause) {
  // The base that every case starts from. It asks for no size, so cases that don't set one go
  // through the computed size.
  const StitchFrameProcessorOptions good = Options(STEREO_MODE_LEFT_RIGHT, CROP_MODE_360, 0, 0);
  VideoInfo other_rate = Input(512, 512);
  other_rate.frame_rate = {60, 1};
  struct Case {
    std::string name;
    StitchFrameProcessorOptions options;
    VideoInfo right;
    std::string want;
  };
  std::vector<Case> cases;
  // Edits a fresh copy of the good options, so changes never pile up from case to case. The right
  // video matches the left one unless a case passes its own.
  auto add = [&](const std::string& name, auto edit, const std::string& want,
                 VideoInfo right = Input(512, 512)) {
    StitchFrameProcessorOptions options = good;
    edit(&options);
    cases.push_back({name, options, right, want});
  };
  auto none = [](StitchFrameProcessorOptions*) {};
  add("inputs of different frame rates", none,
      "input_video_infos do not match: frame rate 30/1 (left eye) and 60/1 (right eye)", other_rate);
  add("inputs of different sizes", none,
      "input_video_infos do not match: size 512x512 (left eye) and 512x256 (right eye)",
      Input(512, 256));
  // Compared as shown: a right eye stored on its side, turned back by its
  // display matrix, is of the left eye's size.
  VideoInfo on_side = Input(256, 512);
  // A quarter turn: 1 << 16 is 1.0 in the matrix's 16.16 fixed point, and the last entry is 1.0 in
  // 2.30. The stored 256x512 is therefore shown as 512x256, and the message must give that shown
  // size.
  on_side.has_display_matrix = true;
  on_side.display_matrix = {0, 1 << 16, 0, -(1 << 16), 0, 0, 0, 0, 1 << 30};
  add("a right eye turned to another size", none,
      "input_video_infos do not match: size 512x512 (left eye) and 512x256 (right eye)", on_side);
  VideoInfo mirrored = Input(512, 512);
  mirrored.file_path = "right.mp4";
  mirrored.has_display_matrix = true;
  // Negates x and keeps y, so the determinant is negative: a flip that no rotation can produce.
  // The size equals the left eye's, which leaves the mirroring as the only cause for refusal.
  mirrored.display_matrix = {-(1 << 16), 0, 0, 0, 1 << 16, 0, 0, 0, 1 << 30};
  add("a mirrored right eye", none,
      "The right eye: The display matrix of right.mp4 [-65536 0 0 0 65536 0 0 0 1073741824] "
      "mirrors the picture",
      mirrored);
  add("no cameras at all", [](auto* o) { o->clear_camera_profile(); },
      "Either calibration or camera profile must be specified.");
  // The profile stays set, so this also shows that half a calibration is refused and not completed
  // from the default model.
  add("a calibration with only the left camera, profile set", [](auto* o) {
        *o->mutable_calibration() = Calibration(512, 512, 150);
        o->mutable_calibration()->clear_right_calibration();
      }, "Missing left or right calibration.");
  // Both sides are set and both are multiples of 4, so only the sign can be the reason for the
  // refusal.
  add("a negative size", [](auto* o) { o->set_output_width(-4); o->set_output_height(4); },
      "Output_width and output_height cannot be < 0.");
  add("one size only", [](auto* o) { o->set_output_width(1024); },
      "Only one of output_width/output_height is set. Set both, or set neither to use optimal "
      "resolution.");
  add("a mono output", [](auto* o) { o->set_output_stereo_mode(STEREO_MODE_MONO); },
      "Invalid stereo mode specified: STEREO_MODE_MONO");
  add("all-dimension cropping", [](auto* o) { o->set_output_crop_mode(CROP_MODE_ALL_DIMENSIONS); },
      "Invalid crop mode specified:CROP_MODE_ALL_DIMENSIONS");
  add("a width that is not a multiple of 4", [](auto* o) {
        o->set_output_width(2050);
        o->set_output_height(1024);
      }, "Output_width and output_height must be multiples of 4, not 2050x1024");
  add("a height that is not a multiple of 4", [](auto* o) {
        o->set_output_stereo_mode(STEREO_MODE_TOP_BOTTOM);
        o->set_output_width(1024);
        o->set_output_height(1026);
      }, "Output_width and output_height must be multiples of 4, not 1024x1026");
  // 2052 is a multiple of 4 and passes that check. The 180 degree crop halves it to 1026, and two
  // eyes side by side get 513 each, which 4:2:0 chroma, at half the luma width, cannot cover
  // evenly.
  add("halved eyes of odd width", [](auto* o) {
        o->set_output_crop_mode(CROP_MODE_180);
        o->set_output_width(2052);
        o->set_output_height(512);
      }, "Each eye of the 1026x512 output would be 513x512; 4:2:0 eyes need an even width and "
         "height");
  // Both sides are multiples of 4 and the height of 4096 is within the limit, so the width alone
  // must trigger the refusal.
  add("a huge explicit size", [](auto* o) {
        o->set_output_width(1 << 20);
        o->set_output_height(1 << 12);
      }, "Output of 1048576x4096 is larger than 32768 pixels on a side");
  // Only the right camera is changed, so a check that looked at the left one alone would miss it.
  add("a perspective calibration", [](auto* o) {
        *o->mutable_calibration() = Calibration(512, 512, 150);
        o->mutable_calibration()->mutable_right_calibration()->mutable_camera()
            ->set_projection_type(vision::sfm::PERSPECTIVE);
      }, "Model camera(s) are not fisheye.");
  add("a calibration without the right view's name", [](auto* o) {
        *o->mutable_calibration() = Calibration(512, 512, 150);
        o->mutable_calibration()->mutable_right_calibration()->set_name("right");
      }, "Calibration missing view name: view-1");
  // The views are looked up in the model by id, so two views with one id could not be told apart
  // as left and right.
  add("both views under one id", [](auto* o) {
        *o->mutable_calibration() = Calibration(512, 512, 150);
        o->mutable_calibration()->mutable_right_calibration()->set_id(
            o->calibration().left_calibration().id());
      }, "share the id");
  // Both views agree with each other here and differ only from the videos. A calibration is not
  // rescaled to the video size.
  add("a calibration of another image size", [](auto* o) {
        *o->mutable_calibration() = Calibration(1024, 1024, 300);
      }, "Calibration of view-0 is for images of 1024x1024, the videos are 512x512");
  // The left view still fits, so the message must name view-1, with the changed width and the
  // unchanged height.
  add("a calibration whose right camera has another size", [](auto* o) {
        *o->mutable_calibration() = Calibration(512, 512, 150);
        o->mutable_calibration()->mutable_right_calibration()->mutable_camera()->set_size_x(256);
      }, "Calibration of view-1 is for images of 256x512");
  add("a focal length of 0", [](auto* o) { *o->mutable_calibration() = Calibration(512, 512, 0); },
      "Calibration of view-0 has no positive focal length");
  // The computed radius is about 1.57e9 pixels and a side-by-side panorama is 8 times that, about
  // 1.26e10. That is beyond a 32-bit int as well as beyond the limit, so the size has to be judged
  // before it is narrowed.
  add("a focal length far too long for an optimal size",
      [](auto* o) { *o->mutable_calibration() = Calibration(512, 512, 1e9); },
      "gives an output larger than 32768 pixels on a side");
  add("a calibration view without a camera", [](auto* o) {
        *o->mutable_calibration() = Calibration(512, 512, 150);
        o->mutable_calibration()->mutable_left_calibration()->clear_camera();
      }, "ViewProto lacks field: camera.");

  // Each refusal must carry the right status code as well as the text, and a failed Init must
  // leave the projection metadata unavailable.
  for (const Case& c : cases) {
    StitchFrameProcessor stitch(c.options);
    const util::Status status = stitch.Init({Input(512, 512), c.right});
    EXPECT_TRUE(util::IsInvalidArgument(status)) << c.name << ": " << status;
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.want)) << c.name;
    EXPECT_TRUE(util::IsFailedPrecondition(stitch.GetOutputProjectionMetadata().status()));
  }
}

TEST(StitchFrameProcessor, SizesItsOutputAndCropsItsEyes) {
  const double focal = 150;
  // Density of the fisheye's centre, pixels per degree, as the full
  // panorama's radius r = 90 · ppd.
  const int r = static_cast<int>(std::lround(90 * focal * M_PI / 180));
  // 150 × π/180 is 2.618 pixels per degree, times 90 gives 235.6, rounded to 236. Rounding happens
  // once, on the quarter turn, and sizes are multiples of it: a full eye is 4 × 236 = 944 wide,
  // while rounding 360 × 2.618 directly would give 942.
  ASSERT_EQ(r, 236);
  struct Case {
    StereoMode mode;
    CropMode crop;
    int width, height;  // requested
    int want_width, want_height;
    PanoCrop want_crop;
    double fov_x;
    dioptra::StereoMode want_mode;
  };
  // A requested size is that of the uncropped output. For 2048x2048 top-bottom, each full eye is
  // 2048x1024; the 180 degree crop keeps the middle 1024 columns, starting at yaw -90, so the
  // output becomes 1024x2048. Cropping changes neither the height nor the full panorama's size.
  const Case cases[] = {
      {STEREO_MODE_TOP_BOTTOM, CROP_MODE_180, 2048, 2048, 1024, 2048,
       {2048, 1024, 1024, 1024, -90, -90}, 180, dioptra::kTopBottom},
      {STEREO_MODE_LEFT_RIGHT, CROP_MODE_360, 2048, 1024, 2048, 1024,
       {1024, 1024, 1024, 1024, -180, -90}, 360, dioptra::kLeftRight},
      {STEREO_MODE_LEFT_RIGHT, CROP_MODE_180, 2048, 1024, 1024, 1024,
       {1024, 1024, 512, 1024, -90, -90}, 180, dioptra::kLeftRight},
      {STEREO_MODE_LEFT_RIGHT, CROP_MODE_360, 0, 0, 8 * r, 2 * r,
       {4.0 * r, 2.0 * r, 4 * r, 2 * r, -180, -90}, 360, dioptra::kLeftRight},
      {STEREO_MODE_LEFT_RIGHT, CROP_MODE_180, 0, 0, 4 * r, 2 * r,
       {4.0 * r, 2.0 * r, 2 * r, 2 * r, -90, -90}, 180, dioptra::kLeftRight},
      {STEREO_MODE_TOP_BOTTOM, CROP_MODE_360, 0, 0, 4 * r, 4 * r,
       {4.0 * r, 2.0 * r, 4 * r, 2 * r, -180, -90}, 360, dioptra::kTopBottom},
      {STEREO_MODE_TOP_BOTTOM, CROP_MODE_180, 0, 0, 2 * r, 4 * r,
       {4.0 * r, 2.0 * r, 2 * r, 2 * r, -90, -90}, 180, dioptra::kTopBottom},
  };
  for (const Case& c : cases) {
    StitchFrameProcessorOptions options = Options(c.mode, c.crop, c.width, c.height);
    *options.mutable_calibration() = Calibration(512, 512, focal);
    StitchFrameProcessor stitch(options);
    const VideoInfo input = Input(512, 512);
    ASSERT_TRUE(stitch.Init({input, input}).ok());
    const std::string name = StereoMode_Name(c.mode) + " " + CropMode_Name(c.crop) + " " +
                             std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::vector<VideoInfo> out = stitch.GetOutputVideoInfos();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].width, c.want_width) << name;
    EXPECT_EQ(out[0].height, c.want_height) << name;
    EXPECT_EQ(out[0].pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(out[0].color_range, AVCOL_RANGE_MPEG);
    // Compares the rates as fractions, so an equal rate written with other terms would also pass.
    EXPECT_EQ(av_cmp_q(out[0].frame_rate, input.frame_rate), 0);
    const PanoCrop& crop = stitch.pano_crop();
    EXPECT_EQ(crop.full_width, c.want_crop.full_width) << name;
    EXPECT_EQ(crop.full_height, c.want_crop.full_height) << name;
    EXPECT_EQ(crop.crop_width, c.want_crop.crop_width) << name;
    EXPECT_EQ(crop.crop_height, c.want_crop.crop_height) << name;
    EXPECT_EQ(crop.yaw_start, c.want_crop.yaw_start) << name;
    EXPECT_EQ(crop.pitch_start, -90) << name;
    const auto metadata = stitch.GetOutputProjectionMetadata();
    ASSERT_TRUE(metadata.ok());
    ASSERT_TRUE(metadata->has_value());
    EXPECT_EQ((*metadata)->stereo_mode, c.want_mode) << name;
    EXPECT_DOUBLE_EQ((*metadata)->fov_x, c.fov_x) << name;
    EXPECT_DOUBLE_EQ((*metadata)->fov_y, 180) << name;
    EXPECT_TRUE((*metadata)->meshes.empty());

    // A second Init fails even with identical inputs, so a processor keeps the configuration of
    // its first success.
    EXPECT_EQ(stitch.Init({input, input}).message(), "StitchFrameProcessor is already initialized");
  }
}

// The optimal size follows the input's pixel density: the default lens on
// videos twice as large gives a panorama twice as large.
TEST(StitchFrameProcessor, DefaultProfileSizeFollowsTheVideoResolution) {
  int widths[2];
  for (int k = 0; k < 2; ++k) {
    const int side = 576 << k;
    StitchFrameProcessor stitch(Options(STEREO_MODE_LEFT_RIGHT, CROP_MODE_360, 0, 0));
    ASSERT_TRUE(stitch.Init({Input(side, side), Input(side, side)}).ok());
    util::StatusOr<vision::sfm::Model> model =
        GetDefaultModel(CAMERA_PROFILE_ZCAM_K1PRO_30FPS, side, side);
    ASSERT_TRUE(model.ok());
    // The expected size is worked out from the same default model at the same resolution, so the
    // test keeps holding if the profile's lens data changes.
    const double focal = model->View(*ViewIdFromIndex(*model, 0))->Camera().FocalLength();
    const int r = static_cast<int>(std::lround(90 * focal * M_PI / 180));
    widths[k] = stitch.GetOutputVideoInfos()[0].width;
    EXPECT_EQ(widths[k], 8 * r);
    EXPECT_EQ(stitch.GetOutputVideoInfos()[0].height, 2 * r);
  }
  // Each radius is rounded on its own, so the larger may differ from twice the smaller by 1, which
  // is 8 pixels of width. For example, 100.3 and 200.6 round to 100 and 201, giving widths of 800
  // and 1608.
  EXPECT_NEAR(widths[1], 2 * widths[0], 8);
}

// Makes a uniform grey frame: chroma of 128 is neutral. Rows are filled one by one because
// linesize may be larger than the visible width. A failed ASSERT leaves only this helper, not the
// test that called it.
void Fill(AVDatagram* d, int width, int height, uint8_t luma) {
  ASSERT_TRUE(d->AllocateFrameBuffer(AV_PIX_FMT_YUV420P, width, height).ok());
  AVFrame* f = *d->GetFrame();
  for (int y = 0; y < height; ++y) std::memset(f->data[0] + y * f->linesize[0], luma, width);
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < height / 2; ++y) std::memset(f->data[p] + y * f->linesize[p], 128, width / 2);
  }
}

// Steps by linesize, not by width, for the same reason. The caller keeps x and y inside the frame.
uint8_t Luma(const AVDatagram& d, int x, int y) {
  return d.frame()->data[0][y * d.frame()->linesize[0] + x];
}

// Left camera into the left or top eye, right camera into the other; the
// front of each eye is the camera's centre.
TEST(StitchFrameProcessor, PutsEachCameraIntoItsEye) {
  // Both layouts give a 256x512 output here: side by side, two eyes of 128x512; top-bottom, two
  // eyes of 256x256. The size alone therefore can't reveal a mixed-up layout, but the sampled
  // pixels can.
  for (const StereoMode mode : {STEREO_MODE_LEFT_RIGHT, STEREO_MODE_TOP_BOTTOM}) {
    StitchFrameProcessorOptions options = Options(mode, CROP_MODE_180, 512, 512);
    *options.mutable_calibration() = Calibration(256, 256, 75);
    if (mode == STEREO_MODE_TOP_BOTTOM) {
      // Views are found by name, whatever ids a stored calibration gives them.
      options.mutable_calibration()->mutable_left_calibration()->set_id(7);
      // The left id is now the larger one, so taking the views in order of id would swap the eyes
      // and fail the luma checks below.
      options.mutable_calibration()->mutable_right_calibration()->set_id(3);
    }
    // Goes through the factory, so the mapping from TYPE_STITCH to this processor and the handover
    // of its options are covered too.
    util::StatusOr<std::unique_ptr<VrFrameProcessor>> made =
        CreateFrameProcessor([&] {
          FrameProcessorOptions o;
          o.set_processor_type(FrameProcessorOptions::TYPE_STITCH);
          *o.mutable_stitch_frame_processor_options() = options;
          return o;
        }(), false);
    ASSERT_TRUE(made.ok()) << made.status();
    VrFrameProcessor& stitch = **made;

    AVDatagram left, right, out;
    Fill(&left, 256, 256, 200);
    Fill(&right, 256, 256, 50);
    // The output has no buffer yet, but the missing Init must be what is reported.
    EXPECT_EQ(stitch.Process({&left, &right}, {&out}).message(),
              "StitchFrameProcessor is not initialized");
    ASSERT_TRUE(stitch.Init({Input(256, 256), Input(256, 256)}).ok());
    const VideoInfo info = stitch.GetOutputVideoInfos()[0];

    // An output frame of the wrong size is refused, not written past.
    ASSERT_TRUE(out.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, 64, 64).ok());
    EXPECT_THAT(std::string(stitch.Process({&left, &right}, {&out}).message()),
                HasSubstr("The output must be a planar 4:2:0 frame of"));

    // A refused frame doesn't spoil the processor: the next call with a fitting output succeeds
    // without another Init.
    ASSERT_TRUE(out.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, info.width, info.height).ok());
    ASSERT_TRUE(stitch.Process({&left, &right}, {&out}).ok());
    const bool lr = mode == STEREO_MODE_LEFT_RIGHT;
    const int ew = lr ? info.width / 2 : info.width, eh = lr ? info.height : info.height / 2;
    // Origin of the second eye. Its centre is at (192, 256) side by side and at (128, 384)
    // top-bottom; the first eye's is at (64, 256) and (128, 128).
    const int second_x = lr ? ew : 0, second_y = lr ? 0 : eh;
    EXPECT_NEAR(Luma(out, ew / 2, eh / 2), 200, 2) << StereoMode_Name(mode);
    // The two levels are 150 apart, so swapped or blended eyes can't pass within the tolerance of
    // 2.
    EXPECT_NEAR(Luma(out, second_x + ew / 2, second_y + eh / 2), 50, 2) << StereoMode_Name(mode);

    // A right frame of another size than the calibration's is an error.
    Fill(&right, 128, 128, 50);
    EXPECT_FALSE(stitch.Process({&left, &right}, {&out}).ok());
  }
}

// What cameras and phones write: full range as decoders hand it out (YUVJ
// frames, or plain ones with a full-range VideoInfo), 4:2:2 and 10-bit. The
// output keeps the input's range: white and black stay white and black.
TEST(StitchFrameProcessor, KeepsTheLevelsOfEveryFormatAndRange) {
  struct Case {
    // The format of the frames and the one announced to Init are kept apart because they may
    // differ: a YUVJ frame can arrive under a plain format, with the full range given only by the
    // range field.
    AVPixelFormat frame_fmt, info_fmt;
    AVColorRange range;
    int white, black;  // 8-bit codes
  } cases[] = {
      {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, 255, 0},
      {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, 255, 0},
      {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV422P, AVCOL_RANGE_JPEG, 255, 0},
      {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P, AVCOL_RANGE_MPEG, 235, 16},
      {AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_JPEG, 255, 0},
      {AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, 235, 16},
      {AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV422P10LE, AVCOL_RANGE_MPEG, 235, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(av_get_pix_fmt_name(c.frame_fmt));
    SCOPED_TRACE(av_color_range_name(c.range));
    StitchFrameProcessorOptions options = Options(STEREO_MODE_LEFT_RIGHT, CROP_MODE_180, 256, 128);
    *options.mutable_calibration() = Calibration(128, 128, 40);
    StitchFrameProcessor stitch(options);
    VideoInfo input = Input(128, 128);
    input.pix_fmt = c.info_fmt;
    input.color_range = c.range;
    ASSERT_TRUE(stitch.Init({input, input}).ok());
    const VideoInfo info = stitch.GetOutputVideoInfos()[0];
    // The output is plain 8-bit 4:2:0 for every input format, so its range is carried by
    // color_range alone.
    EXPECT_EQ(info.pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(info.color_range, c.range);

    AVDatagram left, right, out;
    // The left eye gets white and the right eye black, so one stitch checks both ends of the
    // range.
    test::FillUniformFrame(&left, c.frame_fmt, 128, 128, c.white);
    test::FillUniformFrame(&right, c.frame_fmt, 128, 128, c.black);
    ASSERT_TRUE(out.AllocateFrameBuffer(info.pix_fmt, info.width, info.height).ok());
    util::Status status = stitch.Process({&left, &right}, {&out});
    ASSERT_TRUE(status.ok()) << status;
    const int ew = info.width / 2, eh = info.height;
    // The tolerance of 1 allows for rounding but not for a change of range, which would move
    // limited white from 235 to 255 and limited black from 16 to 0.
    EXPECT_NEAR(Luma(out, ew / 2, eh / 2), c.white, 1);
    // The output is 128x128 with eyes 64 wide, so this reads x = 64 + 32 = 96, the centre of the
    // right eye.
    EXPECT_NEAR(Luma(out, ew + ew / 2, eh / 2), c.black, 1);
  }
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
