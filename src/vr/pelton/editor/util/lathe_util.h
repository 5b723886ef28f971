// Small conversions of the editor layer: between the three stereo-mode
// numberings (the editor's, the projection meshes' and the metadata
// writer's), keyword texts for the editor's projection, stereo, crop and
// motion enums, and JSON forms of messages.
//
//   dioptra::StereoMode mode;
//   util::Status s = ConvertStereoMode(STEREO_MODE_TOP_BOTTOM, &mode);  // kTopBottom
//   GetStereoMode(STEREO_MODE_TOP_BOTTOM);          // "top_bottom"
//   ApplicationInfo info;
//   util::Status s = JsonToProtoRelaxed(body, &info);  // unknown members skipped
#ifndef VR_PELTON_EDITOR_UTIL_LATHE_UTIL_H_
#define VR_PELTON_EDITOR_UTIL_LATHE_UTIL_H_

#include <string>

#include "atoms/atom_st3d.h"
#include "google/protobuf/message.h"
#include "util/task/status.h"
#include "vr/pelton/editor/proto/enums.pb.h"
#include "vr/tessaly/proto/projection.pb.h"

namespace vr_pelton {
namespace lathe {

// Stereo-mode conversions. Each writes `*out` only on success; a null `out`
// is INVALID_ARGUMENT "out_stereo_mode must not be nullptr". Values with no
// counterpart (the unspecified modes, numbers outside the enums) are
// INVALID_ARGUMENT "Invalid stereo_mode: <number>" between the two library
// enums and "Invalid stereo mode: <enum name>" from the editor's enum. The
// editor's and the meshes' numberings are the same, unspecified included.
util::Status ConvertStereoMode(dioptra::StereoMode in, tessaly::StereoMode* out);
util::Status ConvertStereoMode(tessaly::StereoMode in, dioptra::StereoMode* out);
util::Status ConvertStereoMode(StereoMode in, dioptra::StereoMode* out);
util::Status ConvertStereoMode(StereoMode in, tessaly::StereoMode* out);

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
