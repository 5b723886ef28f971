// A push parser for fragmented MP4 streams. The caller appends stream bytes in
// pieces of any size; the parser reads the movie box once, reports the audio
// and video decoder configurations, and then emits every sample of each movie
// fragment's selected audio and video tracks with its timestamps, key-frame
// flag and decryption description, dropping media data it no longer needs.
//
//   MP4StreamParser parser(false, false, false);
//   parser.Init(on_init, on_config, on_buffers, false, on_init_data,
//               on_segment_start, on_segment_end, media_log);
//   while (ReadSome(&bytes)) if (!parser.Parse(bytes.data(), bytes.size())) fail();
//
// Incomplete data is never an error: the bytes stay queued until more come.
#ifndef MEDIA_FORMATS_MP4_MP4_STREAM_PARSER_H_
#define MEDIA_FORMATS_MP4_MP4_STREAM_PARSER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "media/base/offset_byte_queue.h"
#include "media/base/stream_parser.h"
#include "media/formats/mp4/box_definitions.h"
#include "media/formats/mp4/fragment_boxes.h"
#include "media/formats/mp4/track_run_iterator.h"

namespace media {
namespace mp4 {

class MP4StreamParser : public StreamParser {
 public:
  enum State : int32_t {
    kWaitingForInitialization = 0,
    kParsingTopLevelBoxes = 1,
    kWaitingForMediaData = 2,
    kDeliveringSamples = 3,
    kParseError = 4,
  };

  // `sbr_signalled`: the codec string signalled SBR. `convert_aac_to_adts`:
  // every AAC sample gets an ADTS header. `convert_video_to_annex_b`: every
  // video sample is converted by its sample entry's bitstream converter.
  MP4StreamParser(bool sbr_signalled, bool convert_aac_to_adts, bool convert_video_to_annex_b);
  ~MP4StreamParser() override;

  void Init(const InitCB& init_cb, const NewConfigCB& config_cb,
            const NewBuffersCB& new_buffers_cb, bool ignore_text_track,
            const EncryptedMediaInitDataCB& encrypted_media_init_data_cb,
            const NewMediaSegmentCB& new_segment_cb, const EndMediaSegmentCB& end_of_segment_cb,
            const std::shared_ptr<MediaLog>& media_log) override;
  void Flush() override;
  bool Parse(const uint8_t* buf, int size) override;
  const ChunkData& chunk_data() const override { return chunk_data_; }

  State state() const { return state_; }

 private:
  void Reset();
  void ChangeState(State new_state) { state_ = new_state; }
  bool ParseBox(bool* err);
  bool ParseMoov(BoxReader* reader);
  bool ParseMoof(BoxReader* reader);
  bool ComputeHighestEndOffset(const MovieFragment& moof);
  bool HaveEnoughDataToEnqueueSamples();
  bool EnqueueSample(BufferQueue* audio_buffers, BufferQueue* video_buffers, bool* err);
  bool SendAndFlushSamples(BufferQueue* audio_buffers, BufferQueue* video_buffers);
  bool ReadAndDiscardMDATsUntil(int64_t max_clear_offset);
  bool PrepareAACBuffer(const AAC& aac_config, std::vector<uint8_t>* frame_buf,
                        std::vector<SubsampleEntry>* subsamples) const;
  void OnEncryptedMediaInitData(const std::vector<ProtectionSystemSpecificHeader>& headers);

  State state_ = kWaitingForInitialization;
  InitCB init_cb_;
  NewConfigCB config_cb_;
  NewBuffersCB new_buffers_cb_;
  EncryptedMediaInitDataCB encrypted_media_init_data_cb_;
  NewMediaSegmentCB new_segment_cb_;
  EndMediaSegmentCB end_of_segment_cb_;
  std::shared_ptr<MediaLog> media_log_;

  OffsetByteQueue queue_;
  int64_t moof_head_ = 0;
  int64_t mdat_tail_ = 0;
  int64_t highest_end_offset_ = 0;

  std::unique_ptr<Movie> moov_;
  std::unique_ptr<TrackRunIterator> runs_;

  bool has_audio_ = false;
  bool has_video_ = false;
  uint32_t audio_track_id_ = 0;
  uint32_t video_track_id_ = 0;
  const bool has_sbr_;
  const bool convert_aac_to_adts_;
  const bool convert_video_to_annex_b_;
  bool is_audio_track_encrypted_ = false;
  bool is_video_track_encrypted_ = false;

  ChunkData chunk_data_;
};

// Turns a segment index box, found at stream offset `box_offset`, into a
// chunk index. False (and `chunk_data` untouched) when the box does not parse.
bool CreateChunkDataFromSidxBox(BoxReader* reader, uint64_t box_offset, ChunkData* chunk_data);

}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_MP4_STREAM_PARSER_H_
