// Small conversions of the editor layer: keyword texts for the editor's
// projection, stereo, crop and motion enums, and JSON forms of messages.
//
//   GetStereoMode(STEREO_MODE_TOP_BOTTOM);          // "top_bottom"
//   ApplicationInfo info;
//   util::Status s = JsonToProtoRelaxed(body, &info);  // unknown members skipped
#ifndef VR_PELTON_EDITOR_UTIL_LATHE_UTIL_H_
#define VR_PELTON_EDITOR_UTIL_LATHE_UTIL_H_

#include <string>

#include "google/protobuf/message.h"
#include "util/task/status.h"
#include "vr/pelton/editor/proto/enums.pb.h"

namespace vr_pelton {
namespace lathe {

// Keywords of the listed values. Any other value is a programming error and
// ends in a failed check (callers pass only values they produced themselves),
// except MOTION_MODE_UNSPECIFIED, which gives the empty string.
std::string GetProjectionType(const ProjectionType& projection_type);  // equirect, perspective
std::string GetStereoMode(const StereoMode& stereo_mode);  // mono, left_right, top_bottom
std::string GetCropMode(const CropMode& crop_mode);  // nocrop, 180, allcrop, hcrop, vcrop
std::string GetMotionMode(const MotionMode& motion_mode);  // nomotion, noyaw, fyaw, allmotion

// Appends the message's JSON form to `*json`: no added white space, every
// field printed even at its default, enums by name, lowerCamel field names.
util::Status ProtoToJson(const google::protobuf::Message& message, std::string* json);

// Replace the message's content by the JSON text. `JsonToProto` refuses
// members the message does not define; `JsonToProtoRelaxed` skips them.
// INVALID_ARGUMENT with protobuf's reason on failure.
util::Status JsonToProto(const std::string& json, google::protobuf::Message* message);
util::Status JsonToProtoRelaxed(const std::string& json, google::protobuf::Message* message);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_LATHE_UTIL_H_
