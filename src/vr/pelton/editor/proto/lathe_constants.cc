/*
 * Formats the release number and maps codec keywords to VideoCodecId, and VideoCodecId to ffmpeg's
 * identifiers. The two lookups are independent tables, so a new codec needs a row in each.
 */
#include "vr/pelton/editor/proto/lathe_constants.h"

#include "absl/strings/ascii.h"
#include "base/stringprintf.h"

namespace vr_pelton {
namespace lathe {

constexpr int32_t LatheConstants::kApplicationMajorVersion;
constexpr int32_t LatheConstants::kApplicationMinorVersion;
constexpr int32_t LatheConstants::kApplicationPatchVersion;

std::string LatheConstants::ApplicationVersionString() {
  return StringPrintf("%d.%d.%d", kApplicationMajorVersion, kApplicationMinorVersion,
                      kApplicationPatchVersion);
}

util::Status ParseCodecId(const std::string& text, VideoCodecId* id) {
  struct Keyword {
    const char* text;
    VideoCodecId id;
  };
  static constexpr Keyword kKeywords[] = {
      {"", VIDEO_CODEC_ID_UNSPECIFIED},  {"h264", VIDEO_CODEC_ID_H264},
      {"h265", VIDEO_CODEC_ID_H265},     {"prores", VIDEO_CODEC_ID_PRORES},
      {"dnxhr", VIDEO_CODEC_ID_DNXHR},   {"vp8", VIDEO_CODEC_ID_VP8},
      {"vp9", VIDEO_CODEC_ID_VP9},
  };
  // The lowered text is also what the error message shows, so "HEVC" is reported as "hevc".
  const std::string lowered = absl::AsciiStrToLower(text);
  for (const Keyword& k : kKeywords) {
    // The full length is compared, so "h264" followed by a NUL byte does not match.
    if (lowered == k.text) {
      *id = k.id;
      return util::OkStatus();
    }
  }
  return util::InvalidArgumentError("Invalid codec_id string: " + lowered);
}

AVCodecID ToAVCodecId(VideoCodecId id) {
  // Indexed by id - 1.
  static constexpr AVCodecID kCodecs[] = {
      AV_CODEC_ID_H264,  // VIDEO_CODEC_ID_H264
      AV_CODEC_ID_HEVC,  // VIDEO_CODEC_ID_H265
      AV_CODEC_ID_PRORES,
      AV_CODEC_ID_DNXHD,  // VIDEO_CODEC_ID_DNXHR
      AV_CODEC_ID_VP8,
      AV_CODEC_ID_VP9,
  };
  // Id 1 (H264) gives index 0 and id 6 (VP9) gives 5. Id 0 gives -1 and id 7 gives 6, both outside
  // the six entries.
  const int index = static_cast<int>(id) - 1;
  if (index < 0 || index >= static_cast<int>(sizeof(kCodecs) / sizeof(kCodecs[0]))) {
    return AV_CODEC_ID_NONE;
  }
  return kCodecs[index];
}

}  // namespace lathe
}  // namespace vr_pelton
