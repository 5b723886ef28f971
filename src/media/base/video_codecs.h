// Video codec and profile identifiers of the media parsers, their printed
// names, and the parser of "avc1."/"avc3." codec strings:
//
//   media::VideoCodecProfile profile;
//   uint8_t level;
//   if (media::ParseAVCCodecId("avc1.64001F", &profile, &level)) ...
#ifndef MEDIA_BASE_VIDEO_CODECS_H_
#define MEDIA_BASE_VIDEO_CODECS_H_

#include <cstdint>
#include <string>

namespace media {

enum VideoCodec : int {
  VIDEO_CODEC_UNKNOWN = 0,
  VIDEO_CODEC_H264 = 1,
  VIDEO_CODEC_VC1 = 2,
  VIDEO_CODEC_MPEG2 = 3,
  VIDEO_CODEC_MPEG4 = 4,
  VIDEO_CODEC_THEORA = 5,
  VIDEO_CODEC_VP8 = 6,
  VIDEO_CODEC_VP9 = 7,
  VIDEO_CODEC_HEVC = 8,
  VIDEO_CODEC_MAX = VIDEO_CODEC_HEVC,
};

enum VideoCodecProfile : int {
  VIDEO_CODEC_PROFILE_UNKNOWN = -1,
  H264PROFILE_BASELINE = 0,
  H264PROFILE_MAIN = 1,
  H264PROFILE_EXTENDED = 2,
  H264PROFILE_HIGH = 3,
  H264PROFILE_HIGH10PROFILE = 4,
  H264PROFILE_HIGH422PROFILE = 5,
  H264PROFILE_HIGH444PREDICTIVEPROFILE = 6,
  H264PROFILE_SCALABLEBASELINE = 7,
  H264PROFILE_SCALABLEHIGH = 8,
  H264PROFILE_STEREOHIGH = 9,
  H264PROFILE_MULTIVIEWHIGH = 10,
  VP8PROFILE_ANY = 11,
  VP9PROFILE_PROFILE0 = 12,
  VP9PROFILE_PROFILE1 = 13,
  VP9PROFILE_PROFILE2 = 14,
  VP9PROFILE_PROFILE3 = 15,
  VIDEO_CODEC_PROFILE_MAX = VP9PROFILE_PROFILE3,
};

// "h264", "hevc", ... A value outside the enumeration is a programming error.
std::string GetCodecName(VideoCodec codec);
// "h264 main", "vp9 profile2", ... A value outside the enumeration is a
// programming error.
std::string GetProfileName(VideoCodecProfile profile);
// The codec a profile belongs to (unknown for VIDEO_CODEC_PROFILE_UNKNOWN).
VideoCodec VideoCodecProfileToVideoCodec(VideoCodecProfile profile);

// Parses "avc1.PPCCLL" or "avc3.PPCCLL" (hexadecimal profile_idc, constraint
// flags, level_idc). False for any other form, reserved constraint bits or an
// unknown profile_idc. Either output may be null.
bool ParseAVCCodecId(const std::string& codec_id, VideoCodecProfile* profile,
                     uint8_t* level_idc);

}  // namespace media

#endif  // MEDIA_BASE_VIDEO_CODECS_H_
