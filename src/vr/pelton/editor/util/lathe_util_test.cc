/*
 * Pins the exact strings and failures that the enum-to-keyword functions and the proto/JSON
 * converters give. Each keyword function maps one enum value to a string and ends the process on a
 * value it has no keyword for, while the JSON functions report bad input through a status. The
 * tests share no state, so they can run in any order.
 */
#include "vr/pelton/editor/util/lathe_util.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/proto/editor.pb.h"

namespace vr_pelton {
namespace lathe {
namespace {

TEST(LatheUtilTest, KeywordsOfTheListedValues) {
  EXPECT_EQ(GetProjectionType(PROJECTION_TYPE_EQUIRECT), "equirect");
  EXPECT_EQ(GetProjectionType(PROJECTION_TYPE_PERSPECTIVE), "perspective");
  EXPECT_EQ(GetStereoMode(STEREO_MODE_MONO), "mono");
  EXPECT_EQ(GetStereoMode(STEREO_MODE_LEFT_RIGHT), "left_right");
  EXPECT_EQ(GetStereoMode(STEREO_MODE_TOP_BOTTOM), "top_bottom");
  const std::vector<std::pair<CropMode, std::string>> crops = {
      {CROP_MODE_360, "nocrop"},           {CROP_MODE_180, "180"},
      {CROP_MODE_ALL_DIMENSIONS, "allcrop"}, {CROP_MODE_HORIZONTAL_ONLY, "hcrop"},
      {CROP_MODE_VERTICAL_ONLY, "vcrop"}};
  for (const auto& c : crops) EXPECT_EQ(GetCropMode(c.first), c.second);
  // Unlike the stereo and crop modes, whose unspecified value is fatal, an unspecified motion mode
  // is accepted and gives an empty keyword.
  const std::vector<std::pair<MotionMode, std::string>> motions = {
      {MOTION_MODE_UNSPECIFIED, ""},
      {MOTION_MODE_APPLY_NONE, "nomotion"},
      {MOTION_MODE_APPLY_TILT_ROLL, "noyaw"},
      {MOTION_MODE_APPLY_FYAW_TILT_ROLL, "fyaw"},
      {MOTION_MODE_APPLY_YAW_TILT_ROLL, "allmotion"}};
  for (const auto& c : motions) EXPECT_EQ(GetMotionMode(c.first), c.second);
}

TEST(LatheUtilDeathTest, UnlistedValuesAreProgrammingErrors) {
  // The mesh projection is a declared enumerator, yet it has no keyword. EXPECT_DEATH runs the
  // call in a child process, so the test itself goes on.
  EXPECT_DEATH(GetProjectionType(PROJECTION_TYPE_MESH), "Unsupported video layout");
  EXPECT_DEATH(GetStereoMode(STEREO_MODE_UNSPECIFIED), "Unsupported stereo mode");
  EXPECT_DEATH(GetCropMode(CROP_MODE_UNSPECIFIED), "Unsupported crop mode");
  // The cast passes a bare number instead of a named enumerator; the empty pattern matches
  // whatever is printed, so only the death is checked.
  EXPECT_DEATH(GetMotionMode(static_cast<MotionMode>(9)), "");
}

TEST(LatheUtilTest, ProtoToJsonPrintsDefaultsCompactlyAndAppends) {
  std::string json = "prefix:";
  ASSERT_TRUE(ProtoToJson(JobStatus(), &json).ok());
  // The prefix survives because output is appended. Unset scalar fields are printed too, and the
  // id is quoted because proto3 JSON writes 64-bit integers as strings.
  EXPECT_EQ(json,
            "prefix:{\"jobId\":\"0\",\"jobStatus\":\"STATUS_UNSPECIFIED\",\"isCancellable\":false,"
            "\"isPausable\":false,\"isPaused\":false,\"hasProgress\":false,\"progress\":0}");
}

TEST(LatheUtilTest, StrictParserRefusesUnknownMembersAndRelaxedSkipsThem) {
  const std::string json =
      R"({"latestVersionInfo":{"majorVersion":4,"minorVersion":1},"shinyNewField":true})";
  ApplicationInfo info;
  info.set_update_page_url("stale");
  ASSERT_TRUE(JsonToProtoRelaxed(json, &info).ok());
  EXPECT_EQ(info.latest_version_info().major_version(), 4);
  EXPECT_EQ(info.latest_version_info().minor_version(), 1);
  EXPECT_EQ(info.update_page_url(), "") << "the whole content is replaced";

  ApplicationInfo strict;
  const util::Status refused = JsonToProto(json, &strict);
  EXPECT_TRUE(util::IsInvalidArgument(refused));
  EXPECT_THAT(refused.message(), ::testing::HasSubstr("shinyNewField"));

  // Relaxed parsing forgives unknown names only: text that is not JSON, empty input and a number
  // where a message belongs are still refused.
  for (const char* bad : {"<html>502</html>", "", "{\"latestVersionInfo\":7}"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(util::IsInvalidArgument(JsonToProtoRelaxed(bad, &info)));
  }
}

TEST(LatheUtilTest, JsonRoundTrip) {
  JobStatus status;
  status.set_job_id(12);
  status.set_job_status(JobStatus::STATUS_FAILED);
  status.mutable_status()->set_error_detail("disk full");
  std::string json;
  ASSERT_TRUE(ProtoToJson(status, &json).ok());
  JobStatus back;
  ASSERT_TRUE(JsonToProto(json, &back).ok());
  // Generated messages have no operator==, so the serialized bytes are compared, which covers the
  // nested error detail as well.
  EXPECT_EQ(back.SerializeAsString(), status.SerializeAsString());
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
