/*
 * Checks view naming, default rigs, frame sampling, stored models and one whole calibration run on
 * small generated inputs. Expected values are worked out by hand and listed in tables of cases,
 * which each test walks in a loop. The sampling tests encode clips whose grey level gives the
 * frame number, so a single decoded pixel tells which frame was returned. The storage tests write
 * files into the fixture's folder and read them back. The last test joins the parts: it samples a
 * clip in batches, calibrates at reduced size and checks the cameras at full size.
 */
#include "vr/pelton/editor/stitch/stereo_calibration.h"

#include <cmath>
#include <fstream>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vision/sfm/model_proto_writer.h"
#include "vr/pelton/editor/ffmpeg/test_clips.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {
namespace {

using testing::HasSubstr;

// Tests the code within the Pelton error space, while util::IsInvalidArgument is used for the
// canonical errors.
bool IsPeltonError(const util::Status& status, PeltonError::ErrorCode code) {
  return util::HasErrorCode(status, PeltonErrorSpace::Get(), code);
}

TEST(StereoViewNames, AreLeftThenRight) {
  EXPECT_THAT(GetStereoViewNames(), testing::ElementsAre("view-0", "view-1"));
}

TEST(ViewIdFromIndex, FindsTheStereoViewsByName) {
  vision::sfm::Model model;
  // The right view is added first, so a lookup that took the index for the order of insertion
  // would return the wrong id.
  const uint32_t right = model.AddView("view-1");
  const uint32_t left = model.AddView("view-0");
  EXPECT_EQ(*ViewIdFromIndex(model, 0), left);
  EXPECT_EQ(*ViewIdFromIndex(model, 1), right);

  // This model does have two views, so index 1 can only fail because of the missing name. Indices
  // 2 and -1 have no name to look for and get a message of their own.
  vision::sfm::Model left_only;
  left_only.AddView("view-0");
  left_only.AddView("right");
  struct Case {
    int index;
    std::string want;
  };
  for (const Case& c : {Case{1, "Calibration missing view name: view-1"},
                        Case{2, "Invalid stereo view index: 2"},
                        Case{-1, "Invalid stereo view index: -1"}}) {
    const util::StatusOr<uint32_t> id = ViewIdFromIndex(left_only, c.index);
    EXPECT_TRUE(util::IsInvalidArgument(id.status()));
    EXPECT_EQ(id.status().message(), c.want);
  }
}

TEST(GetDefaultModel, RefusesProfilesWithoutARig) {
  struct Case {
    // Held as an int so that the table can carry raw numbers such as 3 and -1, which are cast to
    // the enum only at the call.
    int profile;
    std::string want;
  };
  for (const Case& c : {Case{CAMERA_PROFILE_UNSPECIFIED, "Camera profile unspecified"},
                        Case{3, "Invalid camera profile"}, Case{-1, "Invalid camera profile"}}) {
    const auto model = GetDefaultModel(static_cast<CameraProfile>(c.profile), 2880, 2880);
    EXPECT_TRUE(util::IsInvalidArgument(model.status()));
    EXPECT_EQ(model.status().message(), c.want);
  }
}

TEST(GetDefaultModel, BuildsTheProfilesRigAtTheVideoSize) {
  struct Case {
    CameraProfile profile;
    int width, height;
    double want_focal;
    double want_principal_y;
    bool want_aspect_warning;
  };
  // The 30 fps rig has focal length 840 at 2880 pixels, so half the size gives 420 and the centre
  // moves from 1440 to 720. In the 60 fps case the focal length follows the horizontal factor 2880
  // / 2120, giving about 570.6, while the principal point's y follows the vertical one and lands
  // at 1440.
  const Case cases[] = {
      {CAMERA_PROFILE_ZCAM_K1PRO_30FPS, 2880, 2880, 840.0, 1440.0, false},
      {CAMERA_PROFILE_ZCAM_K1PRO_30FPS, 1440, 1440, 420.0, 720.0, false},
      // The 60 fps rig is 2120 × 1248 whatever the videos are: rescaled
      // with different factors per axis.
      {CAMERA_PROFILE_ZCAM_K1PRO_60FPS, 2880, 2880, 420.0 * 2880 / 2120, 2880 / 2.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    // A new capture for each case, started before the model is built, keeps one case's warning
    // from being counted in the next.
    testing_util::LogCapture log(google::GLOG_WARNING);
    util::StatusOr<vision::sfm::Model> model = GetDefaultModel(c.profile, c.width, c.height);
    ASSERT_TRUE(model.ok()) << model.status();
    EXPECT_EQ(model->NumViews(), 2);
    EXPECT_EQ(model->NumTracks(), 0);
    for (int index = 0; index < 2; ++index) {
      const util::StatusOr<uint32_t> id = ViewIdFromIndex(*model, index);
      ASSERT_TRUE(id.ok()) << id.status();
      const vision::sfm::View* view = model->View(*id);
      EXPECT_TRUE(view->IsEstimated());
      const vision::sfm::Camera& camera = view->Camera();
      EXPECT_EQ(camera.GetProjectionType(), vision::sfm::ProjectionType::FISHEYE);
      EXPECT_EQ(camera.ImageSizeX(), c.width);
      EXPECT_EQ(camera.ImageSizeY(), c.height);
      EXPECT_NEAR(camera.FocalLength(), c.want_focal, 1e-9);
      EXPECT_NEAR(camera.PrincipalPointY(), c.want_principal_y, 1e-9);
      double position[3];
      camera.GetPosition(position);
      // The eyes stand 0.065 apart on the x axis, and the same value is expected for each image
      // size: rescaling touches the intrinsics, not the positions.
      EXPECT_DOUBLE_EQ(position[0], index == 0 ? -0.0325 : 0.0325);
    }
    EXPECT_EQ(log.Contains("Unexpected aspect ratio", google::GLOG_WARNING),
              c.want_aspect_warning);
  }
}

TEST(GetSampleSize, ShrinksToThePixelBudgetKeepingTheAspect) {
  struct Case {
    int width, height, target;
    int want_width, want_height;
  };
  // The factor is s = sqrt(target / (width * height)). For 2120 x 1248 it is sqrt(1000000 /
  // 2645760), about 0.6148, giving 1303.35 x 767.26 and so 1303 x 767. 46341 squared is
  // 2147488281, just above the largest 32-bit int, so the product has to be formed in a wider
  // type.
  const Case cases[] = {
      {2880, 2880, 2073600, 1440, 1440},  // s = 0.5
      {2880, 2880, 0, 2880, 2880},        // no budget
      {2880, 2880, -5, 2880, 2880},
      {2880, 2880, 2880 * 2880, 2880, 2880},  // budget not smaller
      {2880, 2880, 9000000, 2880, 2880},
      {1920, 1080, 518400, 960, 540},
      {2120, 1248, 1000000, 1303, 767},  // round half away from zero per side
      {46341, 46341, 100, 10, 10},       // pixel count beyond int
  };
  for (const Case& c : cases) {
    int w, h;
    GetSampleSize(c.width, c.height, c.target, &w, &h);
    EXPECT_EQ(w, c.want_width) << c.width << "x" << c.height << " to " << c.target;
    EXPECT_EQ(h, c.want_height) << c.width << "x" << c.height << " to " << c.target;
  }
}

TEST(CapNumFramesToSample, CapsLargeRequestsWithAWarning) {
  testing_util::LogCapture log(google::GLOG_WARNING);
  EXPECT_EQ(CapNumFramesToSample(3), 3);
  EXPECT_EQ(CapNumFramesToSample(kMaxFramesToSample), kMaxFramesToSample);
  // This must be checked before the oversized request below logs its warning. It also shows that
  // the limit itself is accepted silently.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(CapNumFramesToSample(2000000000), kMaxFramesToSample);
  EXPECT_TRUE(log.Contains("instead of the 2000000000 requested", google::GLOG_WARNING));
}

// Encodes the two clips once for the whole suite and shares their paths among the tests, which
// only read them.
class FrameSamples : public test::ClipsFixture {
 protected:
  // 4 s at 10 fps, every frame a key frame; frame N is flat grey with luma
  // 16 + 5N (left) or 216 − 5N (right).
  static std::string Clip(const std::string& name, const std::string& luma,
                          const std::string& size = "64x48") {
    // Lossless coding (-qp 0) keeps the luma steps of 5 exact, and neutral chroma makes the
    // picture grey, so one colour channel is enough to read the level back. Over the 40 frames the
    // luma stays within the video range 16 to 235: the left clip ends at 211, the right at 21.
    return Ffmpeg(name, "-f lavfi -i \"color=c=black:s=" + size +
                            ":r=10:d=4,format=yuv420p,geq=lum='" + luma +
                            "':cb=128:cr=128\" -c:v libx264 -g 1 -qp 0");
  }
  static void SetUpTestSuite() {
    // The base class is set up before the clips are made and torn down after their paths are
    // deleted.
    ClipsFixture::SetUpTestSuite();
    left_ = new std::string(Clip("left.mp4", "16+5*N"));
    right_ = new std::string(Clip("right.mp4", "216-5*N"));
  }
  static void TearDownTestSuite() {
    delete left_;
    delete right_;
    ClipsFixture::TearDownTestSuite();
  }

  // The frame index a sample shows, read back from its grey level (RGB is
  // full range: v = (Y − 16)·255/219).
  static int LeftIndex(const WImageBufferC<uint8_t, 3>& image) {
    // Frame 20 of the left clip has luma 116, which decodes to RGB 116. That gives y = 99.6, and
    // 99.6 / 5 rounds to 20. Rounding to whole RGB levels costs less than half a luma step, far
    // from the 2.5 that would yield a neighbouring frame.
    const double y = image.Row(image.Height() / 2)[0] * 219.0 / 255.0;
    return static_cast<int>(std::lround(y / 5));
  }
  static int RightIndex(const WImageBufferC<uint8_t, 3>& image) {
    // The right ramp starts at 216 - 16 = 200 and falls, so the index is the distance from 200 in
    // steps of 5: frame 10 gives y near 150 and (200 - 150) / 5 = 10.
    const double y = image.Row(image.Height() / 2)[0] * 219.0 / 255.0;
    return static_cast<int>(std::lround((200 - y) / 5));
  }

  static inline std::string* left_ = nullptr;
  static inline std::string* right_ = nullptr;
};

TEST_F(FrameSamples, LieEvenlySpacedInsideTheVideos) {
  struct Case {
    int n;
    std::vector<int> want_frames;
  };
  // Each clip has 40 frames, and sample k of n lies at k / (n + 1) of them: for n = 4 that is 8,
  // 16, 24 and 32. Neither the first nor the last frame is taken.
  const Case cases[] = {
      {3, {10, 20, 30}},  // 25, 50 and 75 %
      {1, {20}},
      {4, {8, 16, 24, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    util::StatusOr<std::vector<FrameSample>> samples =
        GetFrameSamples({*left_, *right_}, GetDecoderOptions(), c.n, 0);
    ASSERT_TRUE(samples.ok()) << samples.status();
    ASSERT_EQ(samples->size(), c.want_frames.size());
    for (size_t i = 0; i < samples->size(); ++i) {
      const FrameSample& sample = (*samples)[i];
      ASSERT_EQ(sample.size(), 2u);
      EXPECT_EQ(sample[0].Width(), 64);
      EXPECT_EQ(sample[0].Height(), 48);
      // The ramps run in opposite directions, so swapped videos would show: at frame 10 the left
      // luma is 66 and the right 166.
      EXPECT_EQ(LeftIndex(sample[0]), c.want_frames[i]);
      EXPECT_EQ(RightIndex(sample[1]), c.want_frames[i]);
    }
  }
}

TEST_F(FrameSamples, BatchesAreSlicesOfTheSameSampling) {
  // Starting at sample 1 and taking 2 of the 4 selects the positions 2/5 and 3/5, which are frames
  // 16 and 24. The spacing depends on the total of 4, not on the batch size.
  const auto batch = GetFrameSamplesBatch({*left_, *right_}, GetDecoderOptions(), 4, 0, 1, 2);
  ASSERT_TRUE(batch.ok()) << batch.status();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ(LeftIndex((*batch)[0][0]), 16);
  EXPECT_EQ(LeftIndex((*batch)[1][0]), 24);
  // A batch reaching past the end stops at the last sample.
  const auto tail = GetFrameSamplesBatch({*left_, *right_}, GetDecoderOptions(), 4, 0, 3, 8);
  ASSERT_TRUE(tail.ok()) << tail.status();
  ASSERT_EQ(tail->size(), 1u);
  EXPECT_EQ(LeftIndex((*tail)[0][0]), 32);
}

TEST_F(FrameSamples, AreScaledToThePixelBudget) {
  // The budget is 768 of 3072 pixels, so s = sqrt(1/4) = 0.5 and both sides are halved.
  const auto samples = GetFrameSamples({*left_, *right_}, GetDecoderOptions(), 2, 64 * 48 / 4);
  ASSERT_TRUE(samples.ok()) << samples.status();
  ASSERT_EQ(samples->size(), 2u);
  for (const FrameSample& sample : *samples) {
    for (const auto& image : sample) {
      EXPECT_EQ(image.Width(), 32);
      EXPECT_EQ(image.Height(), 24);
    }
  }
}

TEST_F(FrameSamples, NoSamplesRequestedGivesNone) {
  for (const int n : {0, -3}) {
    const auto samples = GetFrameSamples({*left_, *right_}, GetDecoderOptions(), n, 0);
    ASSERT_TRUE(samples.ok()) << samples.status();
    EXPECT_TRUE(samples->empty());
  }
}

TEST_F(FrameSamples, BadInputsAreErrorsThatNameTheCause) {
  const std::string text = Path("notes.mp4");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // file is opened as a video.
  std::ofstream(text) << "not a video at all\n";
  const std::string other_size = Clip("other.mp4", "16", "32x32");
  struct Case {
    std::string what;
    std::vector<std::string> paths;
    PeltonError::ErrorCode pelton_code;  // 0: a canonical code
    std::string want_substring;
  };
  // SUCCESS in the third column marks a case that expects the canonical INVALID_ARGUMENT, and only
  // such cases have their message compared. A file that cannot be read and a readable file that is
  // not a video must give different codes.
  const Case cases[] = {
      {"missing file", {*left_, Path("missing.mp4")}, PeltonError::FILE_READ_ERROR, ""},
      {"text file", {text, *right_}, PeltonError::FILE_FORMAT_ERROR, ""},
      {"different formats", {*left_, other_size}, PeltonError::SUCCESS,
       "Input videos' VideoInfos do not match: size 64x48"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto samples = GetFrameSamples(c.paths, GetDecoderOptions(), 3, 0);
    ASSERT_FALSE(samples.ok());
    if (c.pelton_code != PeltonError::SUCCESS) {
      EXPECT_TRUE(IsPeltonError(samples.status(), c.pelton_code)) << samples.status();
    } else {
      EXPECT_TRUE(util::IsInvalidArgument(samples.status())) << samples.status();
      EXPECT_THAT(samples.status().message(), HasSubstr(c.want_substring));
    }
  }
}

class StoredCalibration : public test::ClipsFixture {};

TEST_F(StoredCalibration, ReadsAModelWrittenByTheCalibration) {
  util::StatusOr<vision::sfm::Model> model = GetDefaultModel(CAMERA_PROFILE_ZCAM_K1PRO_30FPS, 1440, 1440);
  ASSERT_TRUE(model.ok());
  vision::sfm::ModelProtoWriter writer;
  ASSERT_TRUE(model->Write(&writer));
  const std::string path = Path("calibration.pb");
  // Written in binary mode, since serialized protobuf bytes must not undergo newline translation.
  std::ofstream(path, std::ios::binary) << writer.proto().SerializeAsString();

  const util::StatusOr<vision::sfm::Model> read = ModelFromFile(path);
  ASSERT_TRUE(read.ok()) << read.status();
  for (int index = 0; index < 2; ++index) {
    const util::StatusOr<uint32_t> id = ViewIdFromIndex(*read, index);
    ASSERT_TRUE(id.ok()) << id.status();
    // Ids are looked up by name in each model separately, because the id of a view need not
    // survive storage. The cameras must compare equal, not merely close.
    EXPECT_EQ(read->View(*id)->Camera(), model->View(*ViewIdFromIndex(*model, index))->Camera());
  }
}

TEST_F(StoredCalibration, RefusesFilesThatAreNotAModel) {
  // These bytes are a well-formed message, so parsing succeeds and the refusal has to come from
  // building the model, which needs unique view names.
  vision::sfm::ModelProto duplicate_names;
  duplicate_names.add_views()->set_name("view-0");
  duplicate_names.add_views()->set_name("view-0");
  const std::string duplicate = Path("duplicate.pb");
  std::ofstream(duplicate, std::ios::binary) << duplicate_names.SerializeAsString();
  const std::string garbage = Path("garbage.pb");
  // The explicit length of 16 covers the four leading bytes and the text. Unlike the duplicate
  // names, this content already fails at parsing.
  std::ofstream(garbage, std::ios::binary) << std::string("\xff\xff\xff\xff not a model", 16);

  struct Case {
    std::string what;
    std::string path;
    bool want_invalid_argument;  // else a file format error
    std::string want_message;
  };
  // A folder counts as an unreadable file, not as a file with empty content. The two format errors
  // carry different messages, which tells a failed parse from a parsed message that makes no
  // model.
  const Case cases[] = {
      {"missing", Path("missing.pb"), true, "Unable to get calibration file contents."},
      {"a folder", Path(""), true, "Unable to get calibration file contents."},
      {"garbage", garbage, false, "Calibration file is not a valid model: " + garbage},
      {"duplicate view names", duplicate, false, "holds an invalid model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const util::StatusOr<vision::sfm::Model> model = ModelFromFile(c.path);
    ASSERT_FALSE(model.ok());
    if (c.want_invalid_argument) {
      EXPECT_TRUE(util::IsInvalidArgument(model.status())) << model.status();
    } else {
      EXPECT_TRUE(IsPeltonError(model.status(), PeltonError::FILE_FORMAT_ERROR)) << model.status();
    }
    EXPECT_THAT(model.status().message(), HasSubstr(c.want_message));
  }
  // The parse error comes from the proto reader itself, so a caller that wants only the proto gets
  // the same code.
  EXPECT_TRUE(IsPeltonError(ModelProtoFromFile(garbage).status(), PeltonError::FILE_FORMAT_ERROR));
}

class CalibrateStereoCameraTest : public test::ClipsFixture {};

// Both eyes see the same textured clip: more samples than one batch holds,
// taken at half size, give two cameras at the video size looking the same
// way, without tracks.
TEST_F(CalibrateStereoCameraTest, AnswersTwoNamedCamerasAtTheVideoSize) {
  // 1.2 s at 10 fps gives 12 frames, enough for the 10 samples asked for below, and with -g 1 a
  // seek can land on each of them.
  const std::string clip =
      Ffmpeg("eye.mp4", "-f lavfi -i testsrc2=s=640x640:r=10:d=1.2 -g 1 -pix_fmt yuv420p");
  GetStitchCalibrationRequest request;
  auto* pair = request.add_video_file_pairs();
  pair->set_left_video_file(clip);
  pair->set_right_video_file(clip);
  request.set_camera_profile(CAMERA_PROFILE_ZCAM_K1PRO_30FPS);
  // With 8 frames per batch, the 10 samples arrive as 8 and then 2, so the result has to build on
  // features gathered over two batches.
  request.set_num_frames_to_sample(kFramesPerBatch + 2);
  // A quarter of the 640 x 640 pixels means s = 0.5: the calibration runs on 320 x 320 frames, and
  // its cameras must be scaled back up to pass the size checks below.
  request.set_target_sample_pixels(320 * 320);
  const util::StatusOr<vision::sfm::Model> model = CalibrateStereoCamera(request);
  ASSERT_TRUE(model.ok()) << model.status();
  EXPECT_EQ(model->NumViews(), 2);
  EXPECT_EQ(model->NumTracks(), 0);
  double orientation[2][3];
  for (int eye = 0; eye < 2; ++eye) {
    const util::StatusOr<uint32_t> id = ViewIdFromIndex(*model, eye);
    ASSERT_TRUE(id.ok());
    const vision::sfm::View* view = model->View(*id);
    EXPECT_TRUE(view->IsEstimated());
    EXPECT_EQ(view->Camera().ImageSizeX(), 640);
    EXPECT_EQ(view->Camera().ImageSizeY(), 640);
    // The profile's 840 at 2880 pixels becomes about 186.7 at 640. The solver may move it, so 5 %,
    // about 9.3 pixels, is allowed.
    EXPECT_NEAR(view->Camera().FocalLength(), 840.0 * 640 / 2880, 840.0 * 640 / 2880 * 0.05);
    view->Camera().GetOrientationAsAngleAxis(orientation[eye]);
  }
  // Identical pictures show no rotation between the eyes, so the two angle-axis vectors must agree
  // within 0.001 radians per component, about 0.06 degrees.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(orientation[0][k], orientation[1][k], 1e-3) << k;
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
