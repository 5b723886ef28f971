/*
 * Maps each audio codec identifier to a short lowercase name for printed output.
 */
#include "media/base/audio_codecs.h"

#include "media/base/media_log.h"

namespace media {

std::string GetCodecName(AudioCodec codec) {
  // There is no default label, so compilers that warn about unhandled enumerators can point out a
  // codec added without a name.
  switch (codec) {
    case AUDIO_CODEC_UNKNOWN:
      return "unknown";
    case AUDIO_CODEC_AAC:
      return "aac";
    case AUDIO_CODEC_MP3:
      return "mp3";
    case AUDIO_CODEC_PCM:
    case AUDIO_CODEC_PCM_S16BE:
    case AUDIO_CODEC_PCM_S24BE:
      return "pcm";
    case AUDIO_CODEC_VORBIS:
      return "vorbis";
    case AUDIO_CODEC_FLAC:
      return "flac";
    case AUDIO_CODEC_AMR_NB:
      return "amr_nb";
    case AUDIO_CODEC_AMR_WB:
      return "amr_wb";
    case AUDIO_CODEC_PCM_MULAW:
      return "pcm_mulaw";
    case AUDIO_CODEC_GSM_MS:
      return "gsm_ms";
    case AUDIO_CODEC_OPUS:
      return "opus";
    case AUDIO_CODEC_EAC3:
      return "eac3";
    case AUDIO_CODEC_PCM_ALAW:
      return "pcm_alaw";
    case AUDIO_CODEC_ALAC:
      return "alac";
    case AUDIO_CODEC_AC3:
      return "ac3";
  }
  // Every enumerator returns above, so only a number cast to AudioCodec from outside the
  // enumeration gets here.
  MEDIA_NOTREACHED();
  return "";
}

}  // namespace media
