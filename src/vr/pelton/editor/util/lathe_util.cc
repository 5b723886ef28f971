/*
 * Turns the editor's projection, stereo, crop and motion enums into fixed keywords and converts
 * messages to and from JSON. The keyword functions are plain switches that end the process on a
 * value they do not list. Both JSON readers go through ParseJson and differ only in how they treat
 * unknown members. Nothing is shared between calls.
 */
#include "vr/pelton/editor/util/lathe_util.h"

#include "glog/logging.h"
#include "google/protobuf/util/json_util.h"

namespace vr_pelton {
namespace lathe {
namespace {

// Keeps only the text of protobuf's error and answers it as INVALID_ARGUMENT. The message is
// cleared before parsing, so after a failure its former content is gone.
util::Status ParseJson(const std::string& json, google::protobuf::Message* message,
                       bool ignore_unknown_fields) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = ignore_unknown_fields;
  // The parser merges; the whole content is to be replaced.
  message->Clear();
  const auto status = google::protobuf::util::JsonStringToMessage(json, message, options);
  if (!status.ok()) return util::InvalidArgumentError(std::string(status.message()));
  return util::OkStatus();
}

}  // namespace

std::string GetProjectionType(const ProjectionType& projection_type) {
  switch (projection_type) {
    case PROJECTION_TYPE_EQUIRECT:
      return "equirect";
    case PROJECTION_TYPE_PERSPECTIVE:
      return "perspective";
    default:
      // LOG(FATAL) ends the process, so the return after the switch only satisfies the compiler;
      // the functions below do the same.
      LOG(FATAL) << "Unsupported video layout";
  }
  return "";
}

std::string GetStereoMode(const StereoMode& stereo_mode) {
  switch (stereo_mode) {
    case STEREO_MODE_MONO:
      return "mono";
    case STEREO_MODE_LEFT_RIGHT:
      return "left_right";
    case STEREO_MODE_TOP_BOTTOM:
      return "top_bottom";
    default:
      LOG(FATAL) << "Unsupported stereo mode";
  }
  return "";
}

std::string GetCropMode(const CropMode& crop_mode) {
  switch (crop_mode) {
    case CROP_MODE_360:
      // The full 360 degrees mean nothing is cropped, hence a word here and a number for 180.
      return "nocrop";
    case CROP_MODE_180:
      return "180";
    case CROP_MODE_ALL_DIMENSIONS:
      return "allcrop";
    case CROP_MODE_HORIZONTAL_ONLY:
      return "hcrop";
    case CROP_MODE_VERTICAL_ONLY:
      return "vcrop";
    default:
      LOG(FATAL) << "Unsupported crop mode";
  }
  return "";
}

std::string GetMotionMode(const MotionMode& motion_mode) {
  switch (motion_mode) {
    case MOTION_MODE_UNSPECIFIED:
      // Unlike the other enums, the unspecified value is accepted and gives an empty keyword.
      return "";
    case MOTION_MODE_APPLY_NONE:
      return "nomotion";
    case MOTION_MODE_APPLY_TILT_ROLL:
      return "noyaw";
    case MOTION_MODE_APPLY_FYAW_TILT_ROLL:
      return "fyaw";
    case MOTION_MODE_APPLY_YAW_TILT_ROLL:
      return "allmotion";
    default:
      LOG(FATAL);
  }
  return "";
}

util::Status ProtoToJson(const google::protobuf::Message& message, std::string* json) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  // Prints scalars at their default, such as 0 or false; a sub-message that is not set is still
  // left out.
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = false;
  std::string text;
  const auto status = google::protobuf::util::MessageToJsonString(message, &text, options);
  if (!status.ok()) return util::InvalidArgumentError(std::string(status.message()));
  // Appended only after success, so a failure leaves `*json` as it was, and text already there
  // stays in front.
  json->append(text);
  return util::OkStatus();
}

util::Status JsonToProto(const std::string& json, google::protobuf::Message* message) {
  return ParseJson(json, message, /*ignore_unknown_fields=*/false);
}

// For a message without a field "x", {"x":1} is refused by JsonToProto and read as an empty
// message here. Malformed JSON or a value of the wrong type fails in both.
util::Status JsonToProtoRelaxed(const std::string& json, google::protobuf::Message* message) {
  return ParseJson(json, message, /*ignore_unknown_fields=*/true);
}

}  // namespace lathe
}  // namespace vr_pelton
