// The audio and video tracks a stream parser found, with the decoder
// configuration of each, keyed by track id:
//
//   auto tracks = std::make_shared<media::MediaTracks>();
//   tracks->AddVideoTrack(config, "1", "main", "", "und");
//   if (tracks->getVideoConfig("1").IsValidConfig()) ...
#ifndef MEDIA_BASE_MEDIA_TRACKS_H_
#define MEDIA_BASE_MEDIA_TRACKS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/base/audio_decoder_config.h"
#include "media/base/video_decoder_config.h"

namespace media {

class MediaTrack {
 public:
  enum Type : int32_t { Audio = 1, Video = 2 };

  MediaTrack(Type type, const std::string& id, const std::string& kind,
             const std::string& label, const std::string& language);
  ~MediaTrack();

  Type type() const { return type_; }
  const std::string& id() const { return id_; }
  const std::string& kind() const { return kind_; }
  const std::string& label() const { return label_; }
  const std::string& language() const { return language_; }

 private:
  Type type_;
  std::string id_;
  std::string kind_;
  std::string label_;
  std::string language_;
};

class MediaTracks {
 public:
  MediaTracks();
  ~MediaTracks();

  // An id may be added once per type; a second add is a programming error.
  void AddAudioTrack(const AudioDecoderConfig& config, const std::string& id,
                     const std::string& kind, const std::string& label,
                     const std::string& language);
  void AddVideoTrack(const VideoDecoderConfig& config, const std::string& id,
                     const std::string& kind, const std::string& label,
                     const std::string& language);

  const std::vector<std::unique_ptr<MediaTrack>>& tracks() const { return tracks_; }

  // The stored configuration, or one shared invalid configuration when the id
  // is unknown.
  const AudioDecoderConfig& getAudioConfig(const std::string& id) const;
  const VideoDecoderConfig& getVideoConfig(const std::string& id) const;
  const AudioDecoderConfig& getFirstAudioConfig() const;
  const VideoDecoderConfig& getFirstVideoConfig() const;

 private:
  std::vector<std::unique_ptr<MediaTrack>> tracks_;
  std::map<std::string, AudioDecoderConfig> audio_configs_;
  std::map<std::string, VideoDecoderConfig> video_configs_;
};

}  // namespace media

#endif  // MEDIA_BASE_MEDIA_TRACKS_H_
