/*
 * Maps video codecs and profiles to printed names, profiles to their codec, and "avc1."/"avc3."
 * strings to an H.264 profile and level. The functions keep no state and rest on the numbering of
 * the enumerations: one classifies profiles by value range, another picks the simpler of two
 * profiles by taking the smaller number. Renumbering or inserting enumerators therefore changes
 * results here.
 */
#include "media/base/video_codecs.h"

#include <algorithm>

#include "media/base/media_log.h"

namespace media {

// The switch has no default, so a compiler that warns about unhandled enumerators will point here
// when a codec is added. The lines after it are reached only by a value cast from outside the
// enumeration.
std::string GetCodecName(VideoCodec codec) {
  switch (codec) {
    case VIDEO_CODEC_UNKNOWN:
      return "unknown";
    case VIDEO_CODEC_H264:
      return "h264";
    case VIDEO_CODEC_VC1:
      return "vc1";
    case VIDEO_CODEC_MPEG2:
      return "mpeg2video";
    case VIDEO_CODEC_MPEG4:
      return "mpeg4";
    case VIDEO_CODEC_THEORA:
      return "theora";
    case VIDEO_CODEC_VP8:
      return "vp8";
    case VIDEO_CODEC_VP9:
      return "vp9";
    case VIDEO_CODEC_HEVC:
      return "hevc";
  }
  MEDIA_NOTREACHED();
  return "";
}

std::string GetProfileName(VideoCodecProfile profile) {
  switch (profile) {
    case VIDEO_CODEC_PROFILE_UNKNOWN:
      return "unknown";
    case H264PROFILE_BASELINE:
      return "h264 baseline";
    case H264PROFILE_MAIN:
      return "h264 main";
    case H264PROFILE_EXTENDED:
      return "h264 extended";
    case H264PROFILE_HIGH:
      return "h264 high";
    case H264PROFILE_HIGH10PROFILE:
      return "h264 high 10";
    case H264PROFILE_HIGH422PROFILE:
      return "h264 high 4:2:2";
    case H264PROFILE_HIGH444PREDICTIVEPROFILE:
      return "h264 high 4:4:4 predictive";
    case H264PROFILE_SCALABLEBASELINE:
      return "h264 scalable baseline";
    case H264PROFILE_SCALABLEHIGH:
      return "h264 scalable high";
    case H264PROFILE_STEREOHIGH:
      return "h264 stereo high";
    case H264PROFILE_MULTIVIEWHIGH:
      return "h264 multiview high";
    case VP8PROFILE_ANY:
      return "vp8";
    case VP9PROFILE_PROFILE0:
      return "vp9 profile0";
    case VP9PROFILE_PROFILE1:
      return "vp9 profile1";
    case VP9PROFILE_PROFILE2:
      return "vp9 profile2";
    case VP9PROFILE_PROFILE3:
      return "vp9 profile3";
  }
  MEDIA_NOTREACHED();
  return "";
}

// Relies on the H.264 profiles being contiguous (0 to 10) and the VP9 ones too (12 to 15). A
// profile added outside these runs would be reported as unknown.
VideoCodec VideoCodecProfileToVideoCodec(VideoCodecProfile profile) {
  if (profile >= H264PROFILE_BASELINE && profile <= H264PROFILE_MULTIVIEWHIGH) {
    return VIDEO_CODEC_H264;
  }
  if (profile == VP8PROFILE_ANY) return VIDEO_CODEC_VP8;
  if (profile >= VP9PROFILE_PROFILE0 && profile <= VP9PROFILE_PROFILE3) return VIDEO_CODEC_VP9;
  return VIDEO_CODEC_UNKNOWN;
}

// Nothing is written to the outputs unless the whole string is accepted. For "avc1.64001F" the
// digits give 0x64001F: profile_idc 0x64 = 100 (High), no constraint flags, level_idc 0x1F = 31.
bool ParseAVCCodecId(const std::string& codec_id, VideoCodecProfile* profile,
                     uint8_t* level_idc) {
  // Five characters of prefix and six hexadecimal digits. The length test comes first, so the loop
  // below can index up to 10.
  if (codec_id.size() != 11 ||
      (codec_id.compare(0, 5, "avc1.") != 0 && codec_id.compare(0, 5, "avc3.") != 0)) {
    return false;
  }
  uint32_t value = 0;
  for (size_t i = 5; i < 11; ++i) {
    char c = codec_id[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = (value << 4) | digit;
  }
  const uint8_t profile_idc = (value >> 16) & 0xFF;
  const uint8_t constraints = (value >> 8) & 0xFF;
  const uint8_t level = value & 0xFF;
  // The two low bits are the reserved ones; the six constraint flags sit above them, set0 at 0x80.
  if (constraints & 0x3) return false;

  int result;
  switch (profile_idc) {
    case 66:
      result = H264PROFILE_BASELINE;
      break;
    case 77:
      result = H264PROFILE_MAIN;
      break;
    case 88:
      result = H264PROFILE_EXTENDED;
      break;
    case 100:
      result = H264PROFILE_HIGH;
      break;
    case 110:
      result = H264PROFILE_HIGH10PROFILE;
      break;
    case 122:
      result = H264PROFILE_HIGH422PROFILE;
      break;
    case 244:
      result = H264PROFILE_HIGH444PREDICTIVEPROFILE;
      break;
    case 83:
      result = H264PROFILE_SCALABLEBASELINE;
      break;
    case 86:
      result = H264PROFILE_SCALABLEHIGH;
      break;
    case 128:
      result = H264PROFILE_STEREOHIGH;
      break;
    case 118:
      result = H264PROFILE_MULTIVIEWHIGH;
      break;
    default:
      return false;
  }
  // A stream that declares conformance to a simpler profile is decodable as
  // that profile.
  if (constraints & 0x20) result = std::min(result, static_cast<int>(H264PROFILE_EXTENDED));
  // min never raises the profile: High (3) with this flag becomes Main (1), while Baseline (0)
  // stays Baseline.
  if (constraints & 0x40) result = std::min(result, static_cast<int>(H264PROFILE_MAIN));
  if (constraints & 0x80) result = H264PROFILE_BASELINE;

  if (level_idc) *level_idc = level;
  if (profile) *profile = static_cast<VideoCodecProfile>(result);
  return true;
}

}  // namespace media
