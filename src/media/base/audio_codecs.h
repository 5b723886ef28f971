// Audio codec identifiers of the media parsers and their printed names.
#ifndef MEDIA_BASE_AUDIO_CODECS_H_
#define MEDIA_BASE_AUDIO_CODECS_H_

#include <string>

namespace media {

enum AudioCodec : int {
  AUDIO_CODEC_UNKNOWN = 0,
  AUDIO_CODEC_AAC = 1,
  AUDIO_CODEC_MP3 = 2,
  AUDIO_CODEC_PCM = 3,
  AUDIO_CODEC_VORBIS = 4,
  AUDIO_CODEC_FLAC = 5,
  AUDIO_CODEC_AMR_NB = 6,
  AUDIO_CODEC_AMR_WB = 7,
  AUDIO_CODEC_PCM_MULAW = 8,
  AUDIO_CODEC_GSM_MS = 9,
  AUDIO_CODEC_PCM_S16BE = 10,
  AUDIO_CODEC_PCM_S24BE = 11,
  AUDIO_CODEC_OPUS = 12,
  AUDIO_CODEC_EAC3 = 13,
  AUDIO_CODEC_PCM_ALAW = 14,
  AUDIO_CODEC_ALAC = 15,
  AUDIO_CODEC_AC3 = 16,
  AUDIO_CODEC_MAX = AUDIO_CODEC_AC3,
};

// "aac", "pcm", ...; the three PCM variants share "pcm". A value outside the
// enumeration is a programming error.
std::string GetCodecName(AudioCodec codec);

}  // namespace media

#endif  // MEDIA_BASE_AUDIO_CODECS_H_
