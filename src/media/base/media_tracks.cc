/*
 * Keeps tracks in the order they were added, and their decoder configurations in one map per type,
 * keyed by track id. Adding a track fills both the list and the map, so a listed track has a
 * configuration under its id. Lookups return references: a found one points into the map and lives
 * as long as this object, while a miss yields a static default.
 */
#include "media/base/media_tracks.h"

#include "media/base/media_log.h"

namespace media {

MediaTrack::MediaTrack(Type type, const std::string& id, const std::string& kind,
                       const std::string& label, const std::string& language)
    : type_(type), id_(id), kind_(kind), label_(label), language_(language) {}

MediaTrack::~MediaTrack() = default;

MediaTracks::MediaTracks() = default;
MediaTracks::~MediaTracks() = default;

void MediaTracks::AddAudioTrack(const AudioDecoderConfig& config, const std::string& id,
                                const std::string& kind, const std::string& label,
                                const std::string& language) {
  // Checked before anything is stored: a repeated id would list two tracks while the second
  // configuration overwrote the first. Audio and video use separate maps, so id "1" may serve one
  // track of each type.
  MEDIA_CHECK(audio_configs_.find(id) == audio_configs_.end());
  tracks_.push_back(std::make_unique<MediaTrack>(MediaTrack::Audio, id, kind, label, language));
  audio_configs_[id] = config;
}

void MediaTracks::AddVideoTrack(const VideoDecoderConfig& config, const std::string& id,
                                const std::string& kind, const std::string& label,
                                const std::string& language) {
  MEDIA_CHECK(video_configs_.find(id) == video_configs_.end());
  tracks_.push_back(std::make_unique<MediaTrack>(MediaTrack::Video, id, kind, label, language));
  video_configs_[id] = config;
}

const AudioDecoderConfig& MediaTracks::getAudioConfig(const std::string& id) const {
  auto it = audio_configs_.find(id);
  if (it != audio_configs_.end()) return it->second;
  static const AudioDecoderConfig invalidConfig;
  return invalidConfig;
}

const VideoDecoderConfig& MediaTracks::getVideoConfig(const std::string& id) const {
  auto it = video_configs_.find(id);
  if (it != video_configs_.end()) return it->second;
  static const VideoDecoderConfig invalidConfig;
  return invalidConfig;
}

const AudioDecoderConfig& MediaTracks::getFirstAudioConfig() const {
  for (const auto& track : tracks_) {
    if (track->type() == MediaTrack::Audio) return getAudioConfig(track->id());
  }
  // With no audio track listed the audio map is empty too, so this lookup misses and yields the
  // shared invalid configuration.
  return getAudioConfig(std::string());
}

const VideoDecoderConfig& MediaTracks::getFirstVideoConfig() const {
  for (const auto& track : tracks_) {
    if (track->type() == MediaTrack::Video) return getVideoConfig(track->id());
  }
  return getVideoConfig(std::string());
}

}  // namespace media
