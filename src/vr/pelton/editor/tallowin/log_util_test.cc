/*
 * Checks the usage-event builders from two sides: the exact serialized bytes, and the presence and
 * value of single fields. The byte tests fix field numbers and explicitly written zeros, which a
 * getter alone would not show. The request tests build transcode and injection jobs and pass them
 * through SetEventData with paths that are meant not to exist, so video information stays empty
 * without any media files. FillVideoInfo is tested directly with hand-made VideoFacts instead.
 */
#include "vr/pelton/editor/tallowin/log_util.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "util/task/status.h"
#include "vr/pelton/proto/pelton_error_space.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace vr_pelton {
namespace lathe {
namespace {

using Record = scrivel::VREvent_DioptraLathe;
using Code = scrivel::VREvent_DioptraLathe_Status_Code;
using scrivel::VREvent_DioptraLathe_Status;

// Unsigned bytes can be compared with hex lists directly, including values above 0x7f, whatever
// the signedness of char.
std::vector<uint8_t> Bytes(const google::protobuf::Message& message) {
  std::string s = message.SerializeAsString();
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(LogUtilTest, ClientInformationBytes) {
  Record osx;
  osx.mutable_client_info()->set_platform(scrivel::VREvent_DioptraLathe_ClientInfo::OSX);
  osx.mutable_client_info()->set_version("4.0.0");
  // Comparing whole messages as bytes also catches a changed field number or type, which reading
  // the values back through the same generated code would miss.
  EXPECT_EQ(Bytes(osx), (std::vector<uint8_t>{0x0a, 0x09, 0x08, 0x02, 0x12, 0x05, 0x34, 0x2e,
                                              0x30, 0x2e, 0x30}));
  // The record names the platform the engine really runs on.
  EXPECT_EQ(Bytes(LogUtil::InitLatheEvent()),
            (std::vector<uint8_t>{0x0a, 0x09, 0x08, 0x01, 0x12, 0x05, 0x34, 0x2e, 0x30, 0x2e,
                                  0x30}));
}

TEST(LogUtilTest, StartEventEnvelope) {
  // The event reads the clock itself, so its time cannot be predicted; it is held between one
  // reading taken before and one taken after.
  const int64_t before = NowUnixMillis();
  scrivel::LogEvent event = LogUtil::BuildLogEvent(LogUtil::InitLatheEvent(),
                                                   scrivel::VREvent::DIOPTRA_LATHE_START, 0);
  // The number is written out rather than the enum name, so renumbering the event type fails the
  // test.
  EXPECT_EQ(event.event_code(), 19000);
  EXPECT_GE(event.event_time_ms(), before);
  EXPECT_LE(event.event_time_ms(), NowUnixMillis());
  // Field 2 (the application with only its name), field 3 present with 0,
  // then field 33 (key 8a 02) with the record.
  const std::string& bytes = event.source_extension();
  const std::string name = "DIOPTRA Lathe";
  std::string want;
  want += '\x12';
  // The outer length covers the inner tag byte, the inner length byte and the name: 13 + 2 = 15.
  want += static_cast<char>(name.size() + 2);
  want += '\x12';
  want += static_cast<char>(name.size());
  want += name;
  // The explicit length is needed because the literal contains a zero byte, where a plain C string
  // would end.
  want += std::string("\x18\x00", 2);
  // A field key is the number shifted left by three plus the wire type: 33 * 8 + 2 = 266. That
  // exceeds 127, so it takes two bytes.
  want += "\x8a\x02";
  const std::string record = LogUtil::InitLatheEvent().SerializeAsString();
  // One byte is enough for the length only while the record is shorter than 128 bytes; a longer
  // record would need a multi-byte length here.
  want += static_cast<char>(record.size());
  want += record;
  EXPECT_EQ(bytes, want);
}

TEST(LogUtilTest, PresenceOfZeroValues) {
  Record record;
  // Zero and false are assigned on purpose: an assigned default must still be written, so that a
  // reader can tell it from a field that was not set.
  record.mutable_video_publish()->set_transcoded(false);
  record.mutable_video_publish()->mutable_fov()->set_fov_x(0);
  record.mutable_video_publish()->mutable_fov()->set_fov_y(0);
  // Calling the mutable accessor alone makes the empty message present. It is called last yet
  // comes first in the bytes, since the order of the calls does not affect the output.
  record.mutable_video_publish()->mutable_video_info();
  // video_publish { video_info {} fov { 0 0 } transcoded 0 }
  EXPECT_EQ(Bytes(record), (std::vector<uint8_t>{0x1a, 0x0a, 0x0a, 0x00, 0x1a, 0x04, 0x08, 0x00,
                                                 0x10, 0x00, 0x20, 0x00}));
}

TEST(LogUtilTest, UnknownEnumValueIsKeptAsUnknownField) {
  // video_convert.stereo_mode = 7
  scrivel::VREvent_DioptraLathe_VideoConvert convert;
  // Parsing succeeds although 7 is not a known stereo mode. The field then reads as not set, while
  // the raw value is kept and written back unchanged.
  ASSERT_TRUE(convert.ParseFromString(std::string("\x18\x07", 2)));
  EXPECT_FALSE(convert.has_stereo_mode());
  EXPECT_EQ(convert.SerializeAsString(), std::string("\x18\x07", 2));
}

TEST(LogUtilTest, LogRequestFields) {
  const int64_t t = 1700000000000;
  std::vector<scrivel::LogEvent> events(2);
  events[0].set_event_code(1);
  events[1].set_event_code(2);
  // Uses the overload that takes time and cookie, so the results can be checked exactly without
  // the clock or the settings store.
  scrivel::LogRequest request = LogUtil::BuildLogRequest(events, t, "");
  EXPECT_EQ(request.request_time_ms(), t);
  EXPECT_EQ(request.collect_for_debug().collect_start_ms(), t - 86400000);
  EXPECT_EQ(request.collect_for_debug().collect_until_ms(), t + 604800000);
  // The has_ check matters as much as the value: an unset field would also read as false.
  EXPECT_TRUE(request.collect_for_debug().has_skip_persistent_log_storage());
  EXPECT_FALSE(request.collect_for_debug().skip_persistent_log_storage());
  // These two values are compared as numbers, so renumbering either enum is noticed.
  EXPECT_EQ(request.log_source(), 85);
  EXPECT_EQ(request.client_info().client_type(), 2);
  EXPECT_TRUE(request.has_quenby_cookie()) << "sent even when empty";
  ASSERT_EQ(request.log_event_size(), 2);
  // The second event keeps its place, which shows that the batch preserves the order of the
  // vector.
  EXPECT_EQ(request.log_event(1).event_code(), 2);
}

TEST(LogUtilTest, ConvertCode) {
  struct Case {
    util::Status status;
    Code want;
  };
  // Each status passes through ToEditorOperationResponse before the code table. A cancelled status
  // therefore comes out as UNEXPECTED_ERROR, and BACKEND_ERROR, which has no case of its own, as
  // UNKNOWN_CODE.
  const Case cases[] = {
      {util::OkStatus(), VREvent_DioptraLathe_Status::SUCCESS},
      {util::CancelledError("x"), VREvent_DioptraLathe_Status::UNEXPECTED_ERROR},
      {PeltonStatus(PeltonError::FILE_READ_ERROR, "x"), VREvent_DioptraLathe_Status::FILE_READ_ERROR},
      {PeltonStatus(PeltonError::NETWORK_ERROR, "x"), VREvent_DioptraLathe_Status::NETWORK_ERROR},
      {PeltonStatus(PeltonError::BACKEND_ERROR, "x"), VREvent_DioptraLathe_Status::UNKNOWN_CODE},
      {PeltonStatus(PeltonError::INVALID_ARGUMENT_ERROR, "x"),
       VREvent_DioptraLathe_Status::INVALID_ARGUMENT_ERROR},
  };
  for (const Case& c : cases) EXPECT_EQ(LogUtil::ConvertCode(c.status), c.want) << c.status;
  // None of these numbers has a case in ConvertCode. The response overload is called directly,
  // since the numbers are set on a response and not on a status.
  for (int code : {-1, 10, 1000}) {
    EditorOperationResponse response;
    response.set_error_code(static_cast<PeltonError_ErrorCode>(code));
    EXPECT_EQ(LogUtil::ConvertCode(response), VREvent_DioptraLathe_Status::UNKNOWN_CODE) << code;
  }
}

// Builds the smallest request the tests share: a flow, a processor type and one input. Options not
// set by the test keep their protobuf defaults.
AddTranscodeJobRequest Transcode(UserFlow flow, FrameProcessorOptions::Type type) {
  AddTranscodeJobRequest request;
  request.set_user_flow(flow);
  request.mutable_frame_processor_options()->set_processor_type(type);
  request.add_input_video_paths("/nonexistent/left.mp4");
  return request;
}

TEST(LogUtilTest, VideoConvertEvent) {
  AddTranscodeJobRequest request =
      Transcode(USER_FLOW_VIDEO_CONVERT, FrameProcessorOptions::TYPE_DIOPTRA);
  request.mutable_encoder_options()->set_video_encoder_codec(VIDEO_CODEC_ID_DNXHR);
  request.mutable_encoder_options()->set_video_quality_profile(CODEC_QUALITY_PROFILE_HIGH);
  auto* dioptra = request.mutable_frame_processor_options()->mutable_dioptra_frame_processor_options();
  // This mode is neither 360 nor 180, so SetFov records 0 by 0; the checks below require those
  // zeros to be present.
  dioptra->set_crop_mode(CROP_MODE_HORIZONTAL_ONLY);
  dioptra->set_output_stereo_mode(STEREO_MODE_TOP_BOTTOM);
  // This mode has no counterpart in the usage record and must be stored as unknown, not left out.
  dioptra->mutable_motion_parameters()->set_motion_mode(MOTION_MODE_APPLY_TILT_ROLL);
  Record record = LogUtil::InitLatheEvent();
  // The default of read_videos applies, so the lookup is really attempted and its failure is what
  // leaves video_info empty.
  LogUtil::SetEventData(request, &record);
  const auto& convert = record.video_convert();
  EXPECT_EQ(convert.video_codec(), Record::DNXHR);
  EXPECT_EQ(convert.video_quality(), Record::HIGH);
  EXPECT_TRUE(convert.has_fov());
  EXPECT_EQ(convert.fov().fov_x(), 0);
  EXPECT_TRUE(convert.fov().has_fov_y());
  EXPECT_EQ(convert.stereo_mode(), Record::TOP_BOTTOM);
  EXPECT_TRUE(convert.has_motion_mode());
  EXPECT_EQ(convert.motion_mode(), scrivel::VREvent_DioptraLathe_VideoConvert::UNKNOWN_MOTION_MODE);
  // A file whose information cannot be read gives a present, empty record.
  EXPECT_TRUE(convert.has_video_info());
  EXPECT_EQ(convert.video_info().ByteSizeLong(), 0u);

  // With a processor of another type the three processor fields must be absent, while the codec,
  // which comes from the encoder options, is still recorded as unknown.
  request = Transcode(USER_FLOW_VIDEO_CONVERT, FrameProcessorOptions::TYPE_SCALE);
  request.mutable_encoder_options()->set_video_encoder_codec(VIDEO_CODEC_ID_VP8);
  // SetEventData adds to the record it is given, so without this reset the field of view from the
  // first half would still be there.
  record = Record();
  LogUtil::SetEventData(request, &record);
  EXPECT_EQ(record.video_convert().video_codec(), Record::UNKNOWN_VIDEO_CODEC);
  EXPECT_TRUE(record.video_convert().has_video_codec());
  EXPECT_FALSE(record.video_convert().has_fov());
  EXPECT_FALSE(record.video_convert().has_stereo_mode());
  EXPECT_FALSE(record.video_convert().has_motion_mode());
}

TEST(LogUtilTest, StitchAndPublishEvents) {
  // The helper adds a single input path, which is too few for a stitch, so even the left side must
  // stay absent.
  AddTranscodeJobRequest request = Transcode(USER_FLOW_VIDEO_STITCH, FrameProcessorOptions::TYPE_STITCH);
  request.mutable_frame_processor_options()->mutable_stitch_frame_processor_options()
      ->set_output_crop_mode(CROP_MODE_180);
  Record record;
  LogUtil::SetEventData(request, &record);
  EXPECT_FALSE(record.video_stitch().has_left_video_info()) << "one input only";
  EXPECT_FALSE(record.video_stitch().has_camera_profile()) << "unspecified profile";
  // The missing camera profile does not stop the later fields: a 180 crop mode still gives a width
  // of 180.
  EXPECT_EQ(record.video_stitch().fov().fov_x(), 180);

  // The second path completes the pair, so both sides are now looked up. Neither is readable, but
  // the right one has to be present.
  request.add_input_video_paths("/nonexistent/right.mp4");
  request.mutable_frame_processor_options()->mutable_stitch_frame_processor_options()
      ->set_camera_profile(CAMERA_PROFILE_ZCAM_K1PRO_60FPS);
  record = Record();
  LogUtil::SetEventData(request, &record);
  EXPECT_TRUE(record.video_stitch().has_right_video_info());
  EXPECT_EQ(record.video_stitch().camera_profile(),
            scrivel::VREvent_DioptraLathe_VideoStitch::ZCAM_K1PRO_60FPS);

  request = Transcode(USER_FLOW_VIDEO_PUBLISH, FrameProcessorOptions::TYPE_DIOPTRA);
  record = Record();
  LogUtil::SetEventData(request, &record);
  EXPECT_TRUE(record.video_publish().transcoded());

  // This flow has no case in SetEventData. Starting from a filled record shows that nothing is
  // added to it and nothing is lost.
  request = Transcode(USER_FLOW_PHOTO_SPLIT, FrameProcessorOptions::TYPE_DIOPTRA);
  record = LogUtil::InitLatheEvent();
  LogUtil::SetEventData(request, &record);
  EXPECT_EQ(record.SerializeAsString(), LogUtil::InitLatheEvent().SerializeAsString())
      << "another user flow leaves the record unchanged";
}

TEST(LogUtilTest, InjectEventRoundsTheFieldOfView) {
  struct Case {
    double x, y;
    int want_x, want_y;
  };
  // The rows cover halves rounding away from zero in both directions, plain rounding down,
  // clamping at both int32 limits, and NaN becoming 0. The lowest value is written as -2147483647
  // - 1 because 2147483648 does not fit an int.
  const Case cases[] = {{179.5, 90.49, 180, 90},
                        {-0.5, 0.4, -1, 0},
                        {1e300, -1e300, 2147483647, -2147483647 - 1},
                        {std::nan(""), 0, 0, 0}};
  for (const Case& c : cases) {
    AddInjectMetadataJobRequest request;
    request.mutable_projection_parameters()->mutable_equirect_fov()->set_fov_x(c.x);
    request.mutable_projection_parameters()->mutable_equirect_fov()->set_fov_y(c.y);
    request.mutable_projection_parameters()->set_stereo_mode(STEREO_MODE_LEFT_RIGHT);
    Record record;
    LogUtil::SetEventData(request, &record);
    EXPECT_EQ(record.video_publish().fov().fov_x(), c.want_x) << c.x;
    EXPECT_EQ(record.video_publish().fov().fov_y(), c.want_y) << c.y;
    // An injection job must state false explicitly; this is how its event differs from a
    // transcoding publish.
    EXPECT_TRUE(record.video_publish().has_transcoded());
    EXPECT_FALSE(record.video_publish().transcoded());
    EXPECT_EQ(record.video_publish().stereo_mode(), Record::LEFT_RIGHT);
  }
}

TEST(LogUtilTest, VideoInfoFromFileFacts) {
  VideoFacts facts;
  facts.width = 3840;
  facts.height = 1920;
  facts.codec_id = AV_CODEC_ID_HEVC;
  facts.duration_ms = 12345;
  scrivel::VREvent_DioptraLathe_VideoInfo info;
  // has_container_metadata is still at its default of false, so the stream values are filled but
  // vr_metadata must not appear.
  LogUtil::FillVideoInfo(facts, &info);
  EXPECT_EQ(info.codec(), Record::H265);
  EXPECT_EQ(info.resolution().width(), 3840);
  EXPECT_FALSE(info.has_vr_metadata()) << "no container metadata";

  facts.codec_id = AV_CODEC_ID_MPEG4;
  facts.has_container_metadata = true;
  facts.has_frame_layout = true;
  facts.layout_projection = 2;
  // Cutting a quarter from each side leaves half the width: 360 * 0.5 = 180. The top and bottom
  // crops stay 0, so the full height of 180 is kept.
  facts.crop_left = facts.crop_right = 0.25;
  facts.has_v1_metadata = true;
  // Chosen to tell truncation from rounding: the expected 179 would be 180 if the version-1 value
  // were rounded like the version-2 one.
  facts.v1_fov_x = 179.9;
  facts.v1_fov_y = 90;
  info.Clear();
  LogUtil::FillVideoInfo(facts, &info);
  EXPECT_EQ(info.codec(), Record::UNKNOWN_VIDEO_CODEC);
  EXPECT_TRUE(info.has_codec());
  EXPECT_EQ(info.vr_metadata().projection(),
            scrivel::VREvent_DioptraLathe_VideoInfo_VrMetadata::EQUIRECTANGULAR);
  EXPECT_EQ(info.vr_metadata().v2_equirect_crop().fov_x(), 180);
  EXPECT_EQ(info.vr_metadata().v2_equirect_crop().fov_y(), 180);
  EXPECT_EQ(info.vr_metadata().v1_equirect_crop().fov_x(), 179);
  // The doubled prefix is right: the field itself is called has_motion. It was left false in the
  // facts and must still be present.
  EXPECT_TRUE(info.vr_metadata().has_has_motion());

  facts.layout_projection = 4;  // no usage-record value
  // Clearing is needed because FillVideoInfo does not remove old fields; the version-2 crop from
  // the previous step would otherwise remain. The facts still carry crop values, so its absence
  // comes from the projection number alone.
  info.Clear();
  LogUtil::FillVideoInfo(facts, &info);
  EXPECT_EQ(info.vr_metadata().projection(),
            scrivel::VREvent_DioptraLathe_VideoInfo_VrMetadata::UNKNOWN_PROJECTION);
  EXPECT_FALSE(info.vr_metadata().has_v2_equirect_crop());
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
