// The interface of a push parser of a media stream, and the records through
// which it reports to its client: the stream's initial parameters, its tracks
// (`MediaTracks`), demuxed samples in per-type queues, and an index of the
// chunks of a segmented file (`ChunkData`).
//
//   parser->Init(init_cb, config_cb, buffers_cb, false, encrypted_cb,
//                segment_start_cb, segment_end_cb, media_log);
//   while (have_bytes) if (!parser->Parse(bytes, n)) return error;
#ifndef MEDIA_BASE_STREAM_PARSER_H_
#define MEDIA_BASE_STREAM_PARSER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/base/media_log.h"
#include "media/base/media_tracks.h"
#include "media/base/stream_parser_buffer.h"
#include "media/base/timestamp.h"

namespace media {

enum TextKind : int32_t {
  kTextSubtitles = 0,
  kTextCaptions = 1,
  kTextDescriptions = 2,
  kTextMetadata = 3,
  kTextNone = 4,
};

// The configuration of a text track; every field takes part in `Matches`.
class TextTrackConfig {
 public:
  TextTrackConfig();
  TextTrackConfig(TextKind kind, const std::string& label, const std::string& language,
                  const std::string& id);
  TextTrackConfig(const TextTrackConfig&) = default;
  TextTrackConfig& operator=(const TextTrackConfig&) = default;

  bool Matches(const TextTrackConfig& config) const;

  TextKind kind() const { return kind_; }
  const std::string& label() const { return label_; }
  const std::string& language() const { return language_; }
  const std::string& id() const { return id_; }

 private:
  TextKind kind_ = kTextNone;
  std::string label_;
  std::string language_;
  std::string id_;
};

// Where each chunk of a segmented file lies and when it starts, in ascending
// start-time order.
class ChunkData {
 public:
  struct Chunk {
    uint64_t offset = 0;
    uint64_t size = 0;
    TimeDelta start_time = 0;
  };

  ChunkData();
  explicit ChunkData(std::vector<Chunk> chunks);

  // The chunk holding time `t`: the last chunk starting at or before it (the
  // first chunk for earlier times); 0 for t == 0 or an empty index.
  uint64_t ChunkForTimeDelta(TimeDelta t) const;
  uint64_t OffsetForTimeDelta(TimeDelta t) const;
  // 0 for an index at or past the end.
  uint64_t OffsetForChunk(uint64_t index) const;
  uint64_t SizeForChunk(uint64_t index) const;
  TimeDelta ChunkStartTime(uint64_t index) const;

  const std::vector<Chunk>& chunks() const { return chunks_; }

 private:
  std::vector<Chunk> chunks_;
};

enum class EmeInitDataType : int32_t { UNKNOWN = 0, WEBM = 1, CENC = 2, KEYIDS = 3 };

class StreamParser {
 public:
  using TextBufferQueueMap = std::map<int, BufferQueue>;
  using TextTrackConfigMap = std::map<int, TextTrackConfig>;

  enum Liveness : int32_t { LIVENESS_UNKNOWN = 0, LIVENESS_RECORDED = 1, LIVENESS_LIVE = 2 };

  struct InitParameters {
    explicit InitParameters(TimeDelta duration);

    TimeDelta duration;
    // Whether a timeline offset was found; no reader depends on it.
    bool timeline_offset_found = false;
    int32_t liveness = LIVENESS_UNKNOWN;
    int32_t detected_audio_track_count = 0;
    int32_t detected_video_track_count = 0;
    int32_t detected_text_track_count = 0;
  };

  using InitCB = std::function<void(const InitParameters&)>;
  using NewConfigCB =
      std::function<bool(std::shared_ptr<MediaTracks>, const TextTrackConfigMap&)>;
  using NewBuffersCB = std::function<bool(const BufferQueue& audio, const BufferQueue& video,
                                          const TextBufferQueueMap& text)>;
  using EncryptedMediaInitDataCB =
      std::function<void(EmeInitDataType, const std::vector<uint8_t>&)>;
  using NewMediaSegmentCB = std::function<void()>;
  using EndMediaSegmentCB = std::function<void()>;

  StreamParser();
  virtual ~StreamParser();

  virtual void Init(const InitCB& init_cb, const NewConfigCB& config_cb,
                    const NewBuffersCB& new_buffers_cb, bool ignore_text_track,
                    const EncryptedMediaInitDataCB& encrypted_media_init_data_cb,
                    const NewMediaSegmentCB& new_segment_cb,
                    const EndMediaSegmentCB& end_of_segment_cb,
                    const std::shared_ptr<MediaLog>& media_log) = 0;
  virtual void Flush() = 0;
  virtual bool Parse(const uint8_t* buf, int size) = 0;
  virtual const ChunkData& chunk_data() const = 0;
};

// Appends the buffers of the queues to *merged_buffers in decode order (audio
// before video before text on equal times). False when an input would go
// before what *merged_buffers already ends with; what was appended stays.
bool MergeBufferQueues(const BufferQueue& audio_buffers, const BufferQueue& video_buffers,
                       const StreamParser::TextBufferQueueMap& text_buffers,
                       BufferQueue* merged_buffers);

}  // namespace media

#endif  // MEDIA_BASE_STREAM_PARSER_H_
