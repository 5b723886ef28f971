// The editor's release number, and the translation of codec names and of the
// interface's VideoCodecId into the codec identifiers of ffmpeg.
//
//   LatheConstants::ApplicationVersionString();          // "4.0.0"
//   AVCodecID id = ToAVCodecId(VIDEO_CODEC_ID_DNXHR);    // AV_CODEC_ID_DNXHD
#ifndef VR_PELTON_EDITOR_PROTO_LATHE_CONSTANTS_H_
#define VR_PELTON_EDITOR_PROTO_LATHE_CONSTANTS_H_

#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "util/task/status.h"
#include "vr/pelton/editor/proto/enums.pb.h"

namespace vr_pelton {
namespace lathe {

class LatheConstants {
 public:
  static constexpr int32_t kApplicationMajorVersion = 4;
  static constexpr int32_t kApplicationMinorVersion = 0;
  static constexpr int32_t kApplicationPatchVersion = 0;

  // "major.minor.patch".
  static std::string ApplicationVersionString();
};

// Reads a codec keyword in any ASCII letter case: "" (unspecified), "h264",
// "h265", "prores", "dnxhr", "vp8" or "vp9". Nothing is trimmed. Any other
// text is INVALID_ARGUMENT and leaves *id unchanged.
util::Status ParseCodecId(const std::string& text, VideoCodecId* id);

// ffmpeg's identifier of the codec; AV_CODEC_ID_NONE for
// VIDEO_CODEC_ID_UNSPECIFIED and any number without a codec. DNxHR is encoded
// by ffmpeg's DNxHD codec, hence AV_CODEC_ID_DNXHD.
AVCodecID ToAVCodecId(VideoCodecId id);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_PROTO_LATHE_CONSTANTS_H_
