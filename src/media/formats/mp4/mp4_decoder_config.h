// Turns the box records of one track into the settings a decoder needs: an
// audio or video decoder configuration, and the track's spherical-video
// metadata (the `sv3d` body with the `st3d` stereo mode, or the version-1 XML).
//
//   VideoDecoderConfig::SphericalMetadata spherical;
//   if (MP4DecoderConfig::ParseSphericalMetadata(entry, track, &spherical) &&
//       spherical.type == VideoDecoderConfig::SphericalMetadata::V2_BOX) ...
#ifndef MEDIA_FORMATS_MP4_MP4_DECODER_CONFIG_H_
#define MEDIA_FORMATS_MP4_MP4_DECODER_CONFIG_H_

#include <memory>

#include "media/base/audio_decoder_config.h"
#include "media/base/media_log.h"
#include "media/base/video_decoder_config.h"
#include "media/formats/mp4/box_definitions.h"

namespace media {
namespace mp4 {

class MP4DecoderConfig {
 public:
  // `sbr_flag`: the stream's codec string signalled SBR. `config` is left as
  // it was on failure.
  static bool ParseAudioDecoderConfig(const AudioSampleEntry& entry, bool sbr_flag,
                                      std::shared_ptr<MediaLog> media_log,
                                      AudioDecoderConfig* config);
  static bool ParseVideoDecoderConfig(const VideoSampleEntry& entry, const Track& track,
                                      std::shared_ptr<MediaLog> media_log,
                                      VideoDecoderConfig* config);
  // Version 2 (the entry's `sv3d`) wins over version 1 (the track's `uuid`);
  // with neither, *metadata is untouched and the call succeeds. False, with
  // *metadata untouched, for an `st3d` mode above 2.
  static bool ParseSphericalMetadata(const VideoSampleEntry& entry, const Track& track,
                                     VideoDecoderConfig::SphericalMetadata* metadata);
};

}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_MP4_DECODER_CONFIG_H_
