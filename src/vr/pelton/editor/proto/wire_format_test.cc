// What the schemas put on the wire and accept from it: field numbers and wire
// types (checked by protoc's own raw decoder), presence by syntax, closed and
// open enums, packed and unpacked repeated fields, unknown fields, UTF-8
// checks, and the JSON form of the published version file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "google/protobuf/message.h"
#include "google/protobuf/util/json_util.h"
#include "gtest/gtest.h"
#include "vision/sfm/camera.pb.h"
#include "vision/sfm/features/quarrin_feature_detector_options.pb.h"
#include "vision/sfm/model.pb.h"
#include "vision/sfm/track.pb.h"
#include "vision/sfm/twoview_match.pb.h"
#include "vision/sfm/view.pb.h"
#include "vision/sfm/view_metadata.pb.h"
#include "vr/pelton/editor/proto/config.pb.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/proto/metadata_file.pb.h"
#include "vr/pelton/proto/errors.pb.h"

namespace {

using google::protobuf::Message;
using vision::sfm::CameraProto;
using vision::sfm::ModelProto;
using vision::sfm::TrackProto;
using vision::sfm::TwoViewMatchProto;
using vision::sfm::ViewMetadataProto;
using vision::sfm::ViewProto;

// Runs `protoc --decode_raw` over the bytes: an independent reading of the
// wire format that names every record by its field number.
std::string DecodeRaw(const std::string& bytes) {
  // A writable array, because mkstemp replaces the six X characters in place with the name it has
  // chosen.
  char path[] = "/tmp/lathe_wire_XXXXXX";
  const int fd = mkstemp(path);
  // The marker is returned as if it were decoder output, so the caller's comparison fails and
  // shows the reason.
  if (fd < 0) return "<mkstemp failed>";
  // Only the freshly created name is needed; the bytes are written through a stream below.
  close(fd);
  // The temporary stream is flushed and closed at the end of this statement. Were it still open
  // when protoc starts, the tool could read a file that is short or empty.
  std::ofstream(path, std::ios::binary) << bytes;
  // Needs protoc on the search path. The path consists of a fixed prefix and characters from
  // mkstemp, so it needs no quoting. Error text is merged into the output, where a failed
  // comparison displays it.
  const std::string command = std::string("protoc --decode_raw < ") + path + " 2>&1";
  std::string out;
  // If the pipe cannot be opened, the result stays empty and differs from any non-empty
  // expectation.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    // Waits for the command to end, so the input file is removed only after protoc is done with
    // it. The exit status is not looked at; the text alone decides.
    pclose(pipe);
  }
  std::remove(path);
  return out;
}

template <typename T>
T Parsed(const std::string& bytes) {
  // A failed parse is recorded against the running test, but the message is still returned and the
  // caller's own checks go on. T has to be a generated type, since its static descriptor()
  // supplies the name.
  T m;
  EXPECT_TRUE(m.ParseFromString(bytes)) << T::descriptor()->full_name();
  return m;
}

// Takes ints so that values such as 0xff and character literals can stand in one list without a
// narrowing error. Bytes are appended one by one, which keeps zeros that a C string would end at.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Little-endian 8 bytes of a double.
std::string Fixed64(double v) {
  // Copies the host's representation, which matches the wire order on a little-endian machine. 1.0
  // becomes six zero bytes followed by f0 3f.
  std::string s(8, '\0');
  std::memcpy(&s[0], &v, 8);
  return s;
}

TEST(WireFormatTest, FieldNumbersAndWireTypesAsProtocReadsThem) {
  CameraProto camera;
  camera.add_position(0.5);
  camera.add_orientation(1.0);
  // Set to zero on purpose, as is skew below: an explicit zero in a proto2 field still produces a
  // record.
  camera.set_focal_length(0.0);
  camera.set_pixel_aspect_ratio(1.0);
  camera.add_principal_point(2.0);
  // Two values are needed to tell the encodings apart: an unpacked field writes two records under
  // tag 6, while a packed one would write a single record.
  camera.add_radial_distortion(0.5);
  camera.add_radial_distortion(1.0);
  camera.add_tangential_distortion(2.0);
  camera.set_skew(0.0);
  camera.set_size_x(2.0);
  camera.set_size_y(1.0);
  camera.set_projection_type(vision::sfm::FISHEYE);

  ViewMetadataProto metadata;
  metadata.set_image_size_x(2.0);
  metadata.set_image_size_y(1.0);
  // An explicit false is different from leaving the flag out, because its default is true.
  metadata.mutable_radial_distortion_3()->set_is_known(false);
  metadata.mutable_tangential_distortion_1()->set_is_known(true);
  metadata.set_group_id("");
  metadata.set_projection_type(vision::sfm::FISHEYE);

  TrackProto track;
  track.set_id(7);
  track.set_is_estimated(true);
  track.add_view_ids(1);
  track.add_view_ids(2);
  track.add_point(1.0);

  TwoViewMatchProto match;
  match.set_view1("a");
  match.set_view2("b");
  auto* pair = match.add_matches();
  pair->mutable_feature1()->set_argb(0xff102030u);
  pair->mutable_feature2()->set_detection_id(9);

  // Views added before the track: the wire still has the track first.
  ModelProto model;
  model.add_views()->set_name("v0");
  model.add_views()->set_name("v1");
  model.add_tracks()->set_id(3);

  vision::sfm::features::QuarrinFeatureDetectorOptionsProto detector;
  detector.set_record_colors(false);
  detector.set_max_image_bytes(5);

  vr_pelton::lathe::LatheConfig config;
  // The same crop mode goes into two sibling records that number it differently, so swapping the
  // two sub-messages or their field numbers changes the output.
  config.mutable_ui_config()->mutable_transcode_config()->set_output_crop_mode(
      vr_pelton::lathe::CROP_MODE_180);
  config.mutable_ui_config()->mutable_stitch_video_config()->set_output_crop_mode(
      vr_pelton::lathe::CROP_MODE_180);
  config.mutable_ui_config()->mutable_dialog_config()->set_hide_stitch_one_camera_dialog(true);

  vr_pelton::lathe::GetStitchCalibrationRequest calibration;
  calibration.set_calibration_file("c");
  calibration.add_video_file_pairs()->set_right_video_file("r");
  // Written under number 4. The message has no field 3, which is why the unknown-field test below
  // can use that number.
  calibration.set_camera_profile(vr_pelton::lathe::CAMERA_PROFILE_ZCAM_K1PRO_60FPS);
  calibration.set_num_frames_to_sample(3);
  calibration.set_target_sample_pixels(1000000);

  vr_pelton::lathe::JobStatus job;
  job.set_job_id(0);
  job.set_job_status(vr_pelton::lathe::JobStatus::STATUS_QUEUED);
  job.set_is_cancellable(true);
  job.set_is_pausable(true);
  // A plain field that happens to start with has_, not a generated presence accessor. Since a
  // progress of 0.0 leaves no record, this flag is what tells a reader that progress is reported
  // at all.
  job.set_has_progress(true);
  job.set_progress(0.0);

  vr_pelton::lathe::AddTranscodeJobRequest transcode;
  transcode.add_input_video_paths("in");
  transcode.mutable_frame_processor_options()->set_processor_type(
      vr_pelton::lathe::FrameProcessorOptions::TYPE_DIOPTRA);
  // Each call of the mutable accessor returns the same sub-message, so the processor type and its
  // options end up together in one record 2.
  transcode.mutable_frame_processor_options()
      ->mutable_dioptra_frame_processor_options()
      ->set_crop_mode(vr_pelton::lathe::CROP_MODE_ALL_DIMENSIONS);
  transcode.set_output_video_path("o.mov");
  transcode.mutable_encoder_options()->set_video_encoder_codec(
      vr_pelton::lathe::VIDEO_CODEC_ID_DNXHR);
  transcode.mutable_encoder_options()->set_drop_motion_track(true);
  transcode.set_user_flow(vr_pelton::lathe::USER_FLOW_VIDEO_STITCH);

  vr_pelton::lathe::ApplicationVersionInfo version;
  version.set_major_version(4);
  version.set_build_number(224910143);

  vr_pelton::lathe::MetadataFile side_file;
  side_file.mutable_gpano_metadata()->set_full_width(4096);
  side_file.mutable_gpano_metadata()->set_full_height(2048);
  side_file.mutable_gpano_metadata()->set_cropped_width(4096);
  side_file.mutable_gpano_metadata()->set_cropped_height(2048);
  // Merely touching the sub-message makes it present. It is written with length 0, and the raw
  // decoder, which has no schema, prints that as an empty string.
  side_file.mutable_exif_metadata();

  vr_pelton::lathe::GetFramePreviewResponse preview;
  preview.mutable_status()->set_success(true);
  preview.mutable_preview()->set_width(640);
  preview.mutable_preview()->set_jpeg_data("/9j/");

  struct Case {
    // Points at the locals above without owning them; the table must not outlive them.
    const Message* message;
    const char* want;
  };
  // The decoder prints varints in decimal, fixed-width values in hex, and length-delimited content
  // as a nested block if it parses as a message, otherwise as escaped text. Packed doubles
  // therefore appear as octal bytes: 0.5 is 0x3fe0000000000000, whose low-order-first bytes end in
  // e0 3f, shown as \340 and a question mark.
  const Case cases[] = {
      // Packed position/orientation/principal point; one record per radial
      // and tangential value; proto2 writes focal_length and skew of 0.
      {&camera,
       "1: \"\\000\\000\\000\\000\\000\\000\\340?\"\n"
       "2: \"\\000\\000\\000\\000\\000\\000\\360?\"\n"
       "3: 0x0000000000000000\n"
       "4: 0x3ff0000000000000\n"
       "5: \"\\000\\000\\000\\000\\000\\000\\000@\"\n"
       "6: 0x3fe0000000000000\n"
       "6: 0x3ff0000000000000\n"
       "7: 0x0000000000000000\n"
       "8: 0x4000000000000000\n"
       "9: 0x3ff0000000000000\n"
       "10: 1\n"
       "11: 0x4000000000000000\n"},
      // Fields 13 and 14 follow 12; an explicit empty group_id is written.
      {&metadata,
       "1: 0x4000000000000000\n"
       "2: 0x3ff0000000000000\n"
       "11: \"\"\n"
       "12: 1\n"
       "13 {\n  1: 0\n}\n"
       "14 {\n  1: 1\n}\n"},
      // view_ids as varints under tag 24, point packed under tag 34.
      {&track,
       "1: 7\n2: 1\n3: 1\n3: 2\n"
       "4: \"\\000\\000\\000\\000\\000\\000\\360?\"\n"},
      // argb as fixed32; no records for fields 4 to 9.
      {&match,
       "1: \"a\"\n2: \"b\"\n"
       "3 {\n  1 {\n    4: 0xff102030\n  }\n  2 {\n    5: 9\n  }\n}\n"},
      {&model,
       "2 {\n  1: 3\n}\n"
       "3 {\n  1: \"v0\"\n}\n"
       "3 {\n  1: \"v1\"\n}\n"},
      {&detector, "2: 0\n6: 5\n"},
      // The crop mode is field 1 of the transcode record, 3 of the stitch one.
      {&config,
       "2 {\n  1 {\n    2: 1\n  }\n  3 {\n    1: 2\n  }\n  4 {\n    3: 2\n  }\n}\n"},
      {&calibration,
       "1: \"c\"\n2 {\n  2: \"r\"\n}\n4: 2\n5: 3\n6: 1000000\n"},
      // Job 0 and progress 0.0 are proto3 zeros: not written.
      {&job, "2: 2\n3: 1\n4: 1\n6: 1\n"},
      {&transcode,
       "1: \"in\"\n"
       "2 {\n  1: 2\n  3 {\n    8: 3\n  }\n}\n"
       "3: \"o.mov\"\n"
       "4 {\n  3: 4\n  4: 1\n}\n"
       "5: 3\n"},
      {&version, "1: 4\n4: 224910143\n"},
      {&side_file,
       "1 {\n  1: 4096\n  2: 2048\n  3: 4096\n  4: 2048\n}\n2: \"\"\n"},
      {&preview, "1 {\n  1: 1\n}\n2 {\n  1: 640\n  3: \"/9j/\"\n}\n"},
  };
  // The comparison covers the whole output, so an extra record or another order fails just as a
  // wrong number does.
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeRaw(c.message->SerializeAsString()), c.want)
        << c.message->GetDescriptor()->full_name();
  }
}

TEST(WireFormatTest, Proto2KeepsPresenceOfZeroAndProto3DropsZero) {
  CameraProto camera;
  camera.set_focal_length(0.0);
  const CameraProto back = Parsed<CameraProto>(camera.SerializeAsString());
  // The pair shows both sides of proto2 presence: the zero that was set is reported after the
  // round trip, the skew that was not set is not.
  EXPECT_TRUE(back.has_focal_length());
  EXPECT_FALSE(back.has_skew());

  // An absent is_known reads as true; an explicit false is written.
  ViewMetadataProto::ParameterProto parameter;
  EXPECT_TRUE(parameter.is_known());
  parameter.set_is_known(false);
  // 08 is field 1 as a varint and 00 is false. Dropping this zero would turn the flag back into
  // its default of true at the reader.
  EXPECT_EQ(parameter.SerializeAsString(), Bytes({0x08, 0x00}));
  EXPECT_EQ(CameraProto().projection_type(), vision::sfm::PERSPECTIVE);

  vr_pelton::lathe::ScaleFrameProcessorOptions scale;
  scale.set_output_width(0);
  scale.set_output_height(720);
  // The width of 0 leaves no trace. 10 is the tag of field 2, and 720 splits into 5 * 128 + 80:
  // the low seven bits, 0x50, come first with the continuation bit as d0, then 05.
  EXPECT_EQ(scale.SerializeAsString(), Bytes({0x10, 0xd0, 0x05}));

  vr_pelton::lathe::EditorOperationResponse ok;
  ok.set_success(true);
  ok.set_error_code(vr_pelton::PeltonError::SUCCESS);
  // Only success is written. SUCCESS is number 0, so a reader sees the same code whether or not
  // the sender set it.
  EXPECT_EQ(ok.SerializeAsString(), Bytes({0x08, 0x01}));

  // Sub-messages keep presence in proto3: an empty ui_config is written.
  vr_pelton::lathe::GetUiConfigResponse ui;
  ui.mutable_ui_config();
  // 12 is field 2 as a length-delimited record and 00 its length. A reader can thus tell empty
  // settings from no settings.
  EXPECT_EQ(ui.SerializeAsString(), Bytes({0x12, 0x00}));
  EXPECT_TRUE(Parsed<vr_pelton::lathe::GetUiConfigResponse>(ui.SerializeAsString())
                  .has_ui_config());
}

// proto2 enums are closed: an unknown number is kept aside, not stored, and
// written back unchanged. proto3 enums are open and store any number.
TEST(WireFormatTest, ClosedProto2EnumsKeepUnknownNumbersAside) {
  struct Case {
    std::string bytes;
  };
  // 50 is the tag of field 10 as a varint. 2 is the first number after the two named ones, 0 and
  // 1. A negative enum number is sign-extended to 64 bits, hence the ten bytes for -1.
  const Case cases[] = {
      {Bytes({0x50, 0x07})},                                // projection_type 7
      {Bytes({0x50, 0x02})},                                // projection_type 2
      {Bytes({0x50, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},  // -1
  };
  for (const Case& c : cases) {
    const CameraProto camera = Parsed<CameraProto>(c.bytes);
    // To calling code the field looks unset and reads as its default, so a check of the value
    // alone cannot reveal that a newer sender wrote something else.
    EXPECT_FALSE(camera.has_projection_type());
    EXPECT_EQ(camera.projection_type(), vision::sfm::PERSPECTIVE);
    // The number waits among the unknown fields, from which serializing restores it below.
    EXPECT_EQ(camera.GetReflection()->GetUnknownFields(camera).field_count(), 1);
    EXPECT_EQ(camera.SerializeAsString(), c.bytes);
  }
  // The same inside ViewMetadataProto (field 12).
  const ViewMetadataProto metadata = Parsed<ViewMetadataProto>(Bytes({0x60, 0x07}));
  // 60 is field 12 as a varint. The rule comes from the enum and the proto2 syntax, not from one
  // particular message.
  EXPECT_FALSE(metadata.has_projection_type());
  EXPECT_EQ(metadata.SerializeAsString(), Bytes({0x60, 0x07}));
}

TEST(WireFormatTest, OpenProto3EnumsStoreAnyNumber) {
  vr_pelton::lathe::LatheUiConfig ui;
  ui.mutable_transcode_config()->set_output_stereo_layout(vr_pelton::lathe::STEREO_MODE_TOP_BOTTOM);
  // 9 lies above the highest named crop mode, 5. The cast is how such a number gets into the field
  // from C++.
  ui.mutable_transcode_config()->set_output_crop_mode(
      static_cast<vr_pelton::lathe::CropMode>(9));
  const auto back = Parsed<vr_pelton::lathe::LatheUiConfig>(ui.SerializeAsString());
  EXPECT_EQ(back.transcode_config().output_stereo_layout(), vr_pelton::lathe::STEREO_MODE_TOP_BOTTOM);
  EXPECT_EQ(static_cast<int>(back.transcode_config().output_crop_mode()), 9);

  const auto response =
      Parsed<vr_pelton::lathe::EditorOperationResponse>(Bytes({0x10, 0x0c}));
  // The input is field 2 with 12, beyond the named codes 0 to 9. It arrives unchanged instead of
  // falling back to SUCCESS, so a switch over the codes has to cope with numbers that have no
  // case.
  EXPECT_EQ(static_cast<int>(response.error_code()), 12);
  EXPECT_EQ(vr_pelton::PeltonError_ErrorCode_Name(response.error_code()), "");
  EXPECT_EQ(response.SerializeAsString(), Bytes({0x10, 0x0c}));

  const auto job = Parsed<vr_pelton::lathe::JobStatus>(Bytes({0x10, 0x09}));
  EXPECT_EQ(static_cast<int>(job.job_status()), 9);
}

// Either encoding parses into any repeated numeric field; serializing uses
// the declared one.
TEST(WireFormatTest, RepeatedNumbersParseFromEitherEncoding) {
  const std::string one = Fixed64(1.0), two = Fixed64(2.0);
  // 0a is field 1 as a length-delimited record and 0x10 its length: 16 bytes, two doubles.
  const std::string packed_position = Bytes({0x0a, 0x10}) + one + two;
  // 09 is field 1 as a 64-bit value, so the tag is repeated before each double. For the radial
  // field, number 6, the matching tags are 32 and 31.
  const std::string unpacked_position = Bytes({0x09}) + one + Bytes({0x09}) + two;
  const std::string packed_radial = Bytes({0x32, 0x10}) + one + two;
  const std::string unpacked_radial = Bytes({0x31}) + one + Bytes({0x31}) + two;
  struct Case {
    const char* what;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"packed position from records", unpacked_position, packed_position},
      {"packed position as declared", packed_position, packed_position},
      {"unpacked radial from a packed record", packed_radial, unpacked_radial},
      {"unpacked radial as declared", unpacked_radial, unpacked_radial},
  };
  for (const Case& c : cases) {
    const CameraProto camera = Parsed<CameraProto>(c.input);
    // The first tag byte tells which field the case exercises: 0a and 09 belong to field 1, 32 and
    // 31 to field 6.
    const bool is_position = c.input[0] == 0x0a || c.input[0] == 0x09;
    const auto& values = is_position ? camera.position() : camera.radial_distortion();
    // Asserted, because the two checks that follow index into the elements.
    ASSERT_EQ(values.size(), 2) << c.what;
    EXPECT_EQ(values[0], 1.0) << c.what;
    EXPECT_EQ(values[1], 2.0) << c.what;
    // The output form follows the schema and not the input, so a record that arrived in the other
    // encoding changes its bytes when it is passed on, though not its values.
    EXPECT_EQ(camera.SerializeAsString(), c.want) << c.what;
  }

  // Track view ids: declared unpacked, accepted packed.
  const TrackProto track = Parsed<TrackProto>(Bytes({0x1a, 0x02, 0x05, 0x06}));
  // 1a 02 opens a packed record of two bytes under field 3. It is written back as two varint
  // records, each with the tag 18.
  ASSERT_EQ(track.view_ids_size(), 2);
  EXPECT_EQ(track.view_ids(1), 6u);
  EXPECT_EQ(track.SerializeAsString(), Bytes({0x18, 0x05, 0x18, 0x06}));
}

TEST(WireFormatTest, UnknownFieldsSurviveInBothSyntaxes) {
  // Field 99 (varint 5), field 3 of the detector options, a length-delimited
  // field 7 at the top of the settings, and fields inside an empty message.
  const std::string field99 = Bytes({0x98, 0x06, 0x05});
  struct Case {
    Message* message;
    std::string bytes;
  };
  ModelProto model;
  vision::sfm::features::QuarrinFeatureDetectorOptionsProto detector;
  vr_pelton::lathe::LatheConfig config;
  vr_pelton::PeltonError error;
  vr_pelton::lathe::GetStitchCalibrationRequest calibration;
  vr_pelton::lathe::MetadataFile side_file;
  // Unknown records are written after the known ones and in order of arrival, so the inputs are
  // laid out that way to come back byte for byte. In the calibration case field 5 precedes the
  // unknown field 3 for this reason. The tag of field 99 takes two bytes: 99 * 8 is 792, or 6 *
  // 128 + 24, giving 98 06.
  const Case cases[] = {
      {&model, Bytes({0x0a, 0x01, 'm'}) + field99},
      {&detector, Bytes({0x10, 0x01, 0x18, 0x2a})},
      {&config, Bytes({0x0a, 0x01, 'c', 0x3a, 0x02, 'x', 'y'})},
      {&error, field99 + Bytes({0x12, 0x01, 'z'})},
      {&calibration, Bytes({0x28, 0x01, 0x18, 0x04})},  // known first, then field 3
      {&side_file, Bytes({0x0a, 0x00, 0x12, 0x00}) + field99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message->GetDescriptor()->full_name());
    ASSERT_TRUE(c.message->ParseFromString(c.bytes));
    // Guards the cases themselves: if a schema later gained one of these numbers, the bytes could
    // still match while nothing unknown was being tested.
    EXPECT_GT(c.message->GetReflection()->GetUnknownFields(*c.message).field_count(), 0);
    EXPECT_EQ(c.message->SerializeAsString(), c.bytes);
    // Clear() drops the unknown fields along with the known ones; otherwise a reused message would
    // still carry them and have a size above zero.
    c.message->Clear();
    EXPECT_EQ(c.message->ByteSizeLong(), 0u);
  }
  EXPECT_EQ(vr_pelton::PeltonError().SerializeAsString(), "");
}

// proto3 strings must be UTF-8 or the whole message fails to parse; proto2
// strings and bytes fields are not checked.
TEST(WireFormatTest, InvalidUtf8FailsOnlyProto3Strings) {
  // Neither byte can occur anywhere in UTF-8 text.
  const std::string bad = Bytes({0xff, 0xfe});
  const std::string field1_bad = Bytes({0x0a, 0x02}) + bad;
  struct Case {
    Message* message;
    std::string bytes;
    bool parses;
  };
  vr_pelton::lathe::SplitStereoPhotoRequest split;
  vr_pelton::lathe::LatheConfig config;
  vr_pelton::lathe::AddTranscodeJobRequest transcode;
  vr_pelton::lathe::JpegImage jpeg;
  vr_pelton::lathe::GetFramePreviewResponse preview;
  ViewProto view;
  vision::sfm::features::QuarrinFeatureDetectorOptionsProto detector;
  vr_pelton::lathe::ExifMetadata exif;
  vr_pelton::lathe::StereoCameraCalibration calibration;
  // Tag 0a puts the two bad bytes in field 1, and 1a in field 3. In the nested cases the outer
  // length of 4 covers the inner tag, the inner length and the two bytes.
  const Case cases[] = {
      {&split, field1_bad, false},
      {&config, field1_bad, false},
      {&transcode, field1_bad, false},
      {&jpeg, Bytes({0x1a, 0x02}) + bad, false},
      // Nested: the preview's JPEG text.
      {&preview, Bytes({0x12, 0x04, 0x1a, 0x02}) + bad, false},
      {&view, field1_bad, true},
      {&detector, field1_bad, true},
      {&exif, field1_bad, true},
      // A proto2 view inside a proto3 message keeps proto2's rule.
      {&calibration, Bytes({0x0a, 0x04}) + field1_bad, true},
  };
  for (const Case& c : cases) {
    // A bad string deep inside a proto3 message fails the parse of the outermost one, so a single
    // broken text costs the whole message.
    EXPECT_EQ(c.message->ParseFromString(c.bytes), c.parses)
        << c.message->GetDescriptor()->full_name();
  }
  // A bytes field hands the content back untouched, which is why raw data belongs in this type
  // rather than in a proto3 string.
  EXPECT_EQ(exif.exif_data(), bad);
}

TEST(WireFormatTest, MalformedBytesFailToParse) {
  // These break the framing of the wire format itself, so they fail whatever the schema says. The
  // first announces five bytes and supplies one; the third needs four bytes and has two.
  const std::string cases[] = {
      Bytes({0x0a, 0x05, 'a'}),        // length past the end
      Bytes({0x08}),                   // tag without its value
      Bytes({0x0d, 0x00, 0x00}),       // field 1 as a truncated fixed32
      Bytes({0x00, 0x00}),             // field number 0
      Bytes({0x0f}),                   // end-group with no group
  };
  for (const std::string& bytes : cases) {
    // One proto3 and one proto2 message take the same bytes, which shows that the syntax makes no
    // difference here.
    vr_pelton::lathe::AddInjectMetadataJobRequest request;
    EXPECT_FALSE(request.ParseFromString(bytes));
    vision::sfm::ModelProto model;
    EXPECT_FALSE(model.ParseFromString(bytes));
  }
  // Nesting deeper than the runtime's limit fails instead of recursing on
  // (unknown groups are the one nesting every schema accepts).
  const std::string deep = std::string(200, '\x2b') + std::string(200, '\x2c');
  // 2b opens a group under field 5 and 2c closes it. 200 levels exceed protobuf's default
  // recursion limit of 100, while the 20 levels further down stay within it, so the failure comes
  // from the depth and not from the groups.
  vr_pelton::lathe::FrameProcessorOptions options;
  EXPECT_FALSE(options.ParseFromString(deep));
  const std::string shallow = std::string(20, '\x2b') + std::string(20, '\x2c');
  // The same object can be used again after the failure because ParseFromString clears it first.
  EXPECT_TRUE(options.ParseFromString(shallow));
}

// The published version file is read by protobuf's JSON parser, ignoring
// members the record does not know.
TEST(WireFormatTest, VersionFileJsonReadsBothKeySpellings) {
  struct Case {
    const char* json;
    bool parses;
    int latest_major;
    int64_t latest_build;
    const char* update_url;
  };
  // The parser takes both the lowerCamelCase name and the name written in the schema. Numbers may
  // be quoted, which is how protobuf's JSON form writes 64-bit integers. A known member of the
  // wrong type is still an error, and empty text is not a JSON value.
  const Case cases[] = {
      {R"({"latestVersionInfo": {"majorVersion": 5}})", true, 5, 0, ""},
      {R"({"latest_version_info": {"major_version": 5}})", true, 5, 0, ""},
      {R"({"latestVersionInfo": {"majorVersion": "6", "buildNumber": "224910143"},
          "updatePageUrl": "https://example.invalid/u", "somethingNew": [1, 2]})",
       true, 6, 224910143, "https://example.invalid/u"},
      {R"({"latestVersionInfo": {"majorVersion": {"x": 1}}})", false, 0, 0, ""},
      {"not json", false, 0, 0, ""},
      {"", false, 0, 0, ""},
  };
  google::protobuf::util::JsonParseOptions options;
  // Without this option the member somethingNew would make the whole file fail, so older programs
  // could not read a version file that had gained a member.
  options.ignore_unknown_fields = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    vr_pelton::lathe::ApplicationInfo info;
    const bool ok = google::protobuf::util::JsonStringToMessage(c.json, &info, options).ok();
    EXPECT_EQ(ok, c.parses);
    // The contents are compared only after a successful parse; for the failing cases the expected
    // values in the table are placeholders.
    if (!ok) continue;
    // Records that the file leaves out stay absent instead of being filled from the latest
    // version, and a missing minor version reads as 0.
    EXPECT_FALSE(info.has_version_info());
    EXPECT_FALSE(info.has_minimum_compatible_version_info());
    EXPECT_EQ(info.latest_version_info().major_version(), c.latest_major);
    EXPECT_EQ(info.latest_version_info().minor_version(), 0);
    EXPECT_EQ(info.latest_version_info().build_number(), c.latest_build);
    EXPECT_EQ(info.update_page_url(), c.update_url);
  }
}

TEST(WireFormatTest, ErrorCodesPrintByNameInJson) {
  vr_pelton::lathe::EditorOperationResponse response;
  response.set_error_code(vr_pelton::PeltonError::FILE_READ_ERROR);
  response.set_error_detail("x");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(response, &json).ok());
  // The default options print lowerCamelCase names without spaces and leave out fields at their
  // default, hence no success member. Since the code appears by name, renaming an enum value
  // changes this output even though the binary form stays the same.
  EXPECT_EQ(json, R"({"errorCode":"FILE_READ_ERROR","errorDetail":"x"})");
}

TEST(WireFormatTest, SettingsMergeAndCopyKeepWhatTheEngineRelies) {
  vr_pelton::lathe::LatheConfig stored;
  stored.set_quenby_cookie("old");
  stored.mutable_ui_config()->mutable_dialog_config()->set_hide_no_stabilization_dialog(true);

  // A new cookie merges in and leaves the user-interface record alone; an
  // empty cookie changes nothing.
  vr_pelton::lathe::LatheConfig cookie;
  cookie.set_quenby_cookie("new");
  // Merging takes over only what is set in the source. The cookie message has no ui_config, so the
  // stored dialog flag survives.
  stored.MergeFrom(cookie);
  // An empty proto3 string counts as unset, which also means that a merge cannot be used to erase
  // the stored cookie.
  stored.MergeFrom(vr_pelton::lathe::LatheConfig());
  EXPECT_EQ(stored.quenby_cookie(), "new");
  EXPECT_TRUE(stored.ui_config().dialog_config().hide_no_stabilization_dialog());

  // Storing user-interface settings replaces the record whole.
  vr_pelton::lathe::LatheUiConfig replacement;
  replacement.mutable_directory_config()->set_last_split_output("/tmp/out");
  // CopyFrom clears its target before copying. With MergeFrom, the dialog flag set earlier would
  // remain, because the replacement does not mention it.
  stored.mutable_ui_config()->CopyFrom(replacement);
  EXPECT_FALSE(stored.ui_config().dialog_config().hide_no_stabilization_dialog());
  EXPECT_EQ(stored.ui_config().directory_config().last_split_output(), "/tmp/out");
  // The cookie lies outside the sub-message that was replaced, so it keeps the value from the
  // merge.
  EXPECT_EQ(stored.quenby_cookie(), "new");
}

}  // namespace
