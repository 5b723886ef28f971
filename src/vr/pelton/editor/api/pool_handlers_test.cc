/*
 * Exercises the pool functions directly, without Node or the worker pool, and checks the response
 * or status each one builds. AnswerCatching, FillStereoCalibration and LoggableBody get values
 * made in memory, while the Handle calls run through the memory check and the media call to the
 * serving code, so their asserted texts are errors carried back along that path. Requests are
 * empty or name files that do not exist, so no media is needed.
 */
#include "vr/pelton/editor/api/pool_handlers.h"

#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <vector>
#include <string>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/util/service_addresses.h"

namespace vr_pelton {
namespace lathe {
namespace {

TEST(PoolHandlersTest, WorkThatThrowsIsAnsweredWithAnErrorInsteadOfEndingTheHost) {
  struct Case {
    const char* name;
    std::function<GetPhotoInfoResponse()> work;
    bool want_success;
    std::string want_detail;
  };
  // The last text is what() of std::bad_alloc, which the C++ standard leaves to the library;
  // libstdc++ and libc++ both give this one.
  const std::vector<Case> cases = {
      {"returns",
       [] {
         GetPhotoInfoResponse response;
         response.mutable_status()->set_success(true);
         response.mutable_photo_info()->set_width(640);
         return response;
       },
       true, ""},
      {"throws", []() -> GetPhotoInfoResponse { throw std::runtime_error("bad EXIF block"); }, false,
       "Uncaught exception in GetPhotoInfo: bad EXIF block"},
      {"runs out of memory", []() -> GetPhotoInfoResponse { throw std::bad_alloc(); }, false,
       "Uncaught exception in GetPhotoInfo: std::bad_alloc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GetPhotoInfoResponse response = AnswerCatching<GetPhotoInfoResponse>("GetPhotoInfo", c.work);
    EXPECT_EQ(response.status().success(), c.want_success);
    EXPECT_EQ(response.status().error_detail(), c.want_detail);
    // A throwing `work` never reaches the assignment, and AnswerCatching clears the response
    // before setting the error status.
    EXPECT_EQ(response.has_photo_info(), c.want_success) << "nothing half-done is answered";
  }
}

TEST(PoolHandlersTest, StereoCalibrationNeedsTwoViews) {
  for (int views : {0, 1, 2, 3}) {
    vision::sfm::ModelProto model;
    // These names lack the hyphen of "view-0" and "view-1", so the eyes are chosen by position;
    // with three views, "view2" is ignored.
    for (int i = 0; i < views; ++i) model.add_views()->set_name("view" + std::to_string(i));
    StereoCameraCalibration calibration;
    util::Status status = FillStereoCalibration(model, &calibration);
    EXPECT_EQ(status.ok(), views >= 2) << views;
    if (status.ok()) {
      EXPECT_EQ(calibration.left_calibration().name(), "view0");
      EXPECT_EQ(calibration.right_calibration().name(), "view1");
    } else {
      // The count is checked before either eye is written, so a refused model leaves the output
      // untouched.
      EXPECT_FALSE(calibration.has_left_calibration());
    }
  }
}

TEST(PoolHandlersTest, StereoCalibrationPlacesTheEyesByName) {
  struct Case {
    std::vector<std::string> written;
    std::string want_left, want_right;
  };
  // Both names must be present for either to count. With {"view-1", "other"} the right eye is
  // found at 0 but the left stays -1, so both fall back to positions 0 and 1 and "view-1" lands on
  // the left.
  const Case cases[] = {
      {{"view-0", "view-1"}, "view-0", "view-1"},
      {{"view-1", "view-0"}, "view-0", "view-1"},
      {{"extra", "view-1", "view-0"}, "view-0", "view-1"},
      {{"view-1", "other"}, "view-1", "other"},
      {{"a", "b"}, "a", "b"},
  };
  for (const Case& c : cases) {
    vision::sfm::ModelProto model;
    for (const std::string& name : c.written) model.add_views()->set_name(name);
    StereoCameraCalibration calibration;
    ASSERT_TRUE(FillStereoCalibration(model, &calibration).ok());
    EXPECT_EQ(calibration.left_calibration().name(), c.want_left);
    EXPECT_EQ(calibration.right_calibration().name(), c.want_right);
  }
}

TEST(PoolHandlersTest, StereoCalibrationErrorsAnswerOnlyTheStatus) {
  GetStitchCalibrationRequest request;
  GetStitchCalibrationResponse response = HandleGetStitchCalibration(request);
  EXPECT_FALSE(response.status().success());
  EXPECT_EQ(response.status().error_detail(), "At least one video file pair must be specified");
  // The handler passes mutable_calibration() to the call, which already makes the field present; a
  // failure is therefore answered with a fresh response holding only the status.
  EXPECT_FALSE(response.has_calibration());
  auto* pair = request.add_video_file_pairs();
  pair->set_left_video_file("/nonexistent/left.mp4");
  pair->set_right_video_file("/nonexistent/right.mp4");
  // The unset sample count is 0 and is reported ahead of the missing files.
  EXPECT_EQ(HandleGetStitchCalibration(request).status().error_detail(),
            "Number of frames to sample must be greater than 0");
  request.set_num_frames_to_sample(3);
  response = HandleGetStitchCalibration(request);
  EXPECT_FALSE(response.status().success());
  EXPECT_FALSE(response.has_calibration());
}

TEST(PoolHandlersTest, WithoutAVersionServerOnlyTheRunningVersionIsAnswered) {
  GetApplicationInfoResponse accepted;
  accepted.mutable_status()->set_success(true);
  // An empty address skips the fetch, so this needs no network, and the accepted status is carried
  // over.
  GetApplicationInfoResponse answer = CheckForUpdate(accepted, "");
  EXPECT_TRUE(answer.status().success());
  // A literal, so it must change together with kApplicationMajorVersion.
  EXPECT_EQ(answer.info().version_info().major_version(), 4);
  EXPECT_EQ(answer.info().version_info().build_number(), kApplicationBuildNumber);
  EXPECT_FALSE(answer.info().has_latest_version_info());
}

TEST(PoolHandlersTest, LoggedBodyIsShortAndEscaped) {
  EXPECT_EQ(LoggableBody("<html>\n\x01"), "<html>\\n\\x01");
  const std::string logged = LoggableBody(std::string(100000, 'a'));
  // 1024 unescaped letters plus the 18 characters of "... (100000 bytes)" make 1042. Escaping can
  // lengthen other bodies, since the cut is made before it.
  EXPECT_LT(logged.size(), 1100u);
  EXPECT_NE(logged.find("(100000 bytes)"), std::string::npos);
}

TEST(PoolHandlersTest, MissingSubsystemsAnswerUnimplementedNeverSuccess) {
  // Stays unset for whatever runs later in this process.
  unsetenv(kUsageLogServerVariable);
  EXPECT_FALSE(HandleGetVideoInfo({}).status().success());
  EXPECT_FALSE(HandleGetStitchCalibration({}).status().success());
  EXPECT_FALSE(HandleGetPhotoInfo({}).status().success());
  EXPECT_FALSE(HandleGetPhotoInfo({}).has_photo_info());
  const EditorOperationResponse split = HandleSplitStereoPhoto({}).status();
  EXPECT_FALSE(split.success());
  // Split and convert share the detail text but not the code, so both are checked.
  EXPECT_EQ(split.error_code(), PeltonError::FILE_READ_ERROR);
  EXPECT_EQ(split.error_detail(), "No input filename given");
  EXPECT_EQ(HandleMergeStereoPhoto({}).status().error_detail(), "Input filenames missing");
  EXPECT_EQ(HandleGetPhotoInfo({}).status().error_detail(), "Input filenames missing");
  const EditorOperationResponse convert = HandleConvertStereoPhoto({}).status();
  EXPECT_FALSE(convert.success());
  EXPECT_EQ(convert.error_code(), PeltonError::UNEXPECTED_ERROR);  // an argument error
  EXPECT_EQ(convert.error_detail(), "No input filename given");
}

TEST(PoolHandlersTest, PhotoOperationOutcomeIsPassedOn) {
  int runs = 0;
  // The operation is a plain lambda, so no job process starts; its status must come back unchanged
  // after the event is logged.
  util::Status status = RunLoggedPhotoOperation(scrivel::VREvent::DIOPTRA_LATHE_PHOTO_MERGE, [&] {
    ++runs;
    return util::InvalidArgumentError("Invalid JPEG quality");
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(status.message(), "Invalid JPEG quality");
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
