// Walks the samples of one movie fragment in the order their bytes appear in
// the stream, resolving each sample's size, duration, composition offset,
// key-frame flag and encryption parameters from the fragment's runs, its
// header defaults, the movie's track-extends defaults and sample groups.
//
//   TrackRunIterator runs(&moov, media_log);
//   if (!runs.Init(moof)) return false;
//   for (; runs.IsRunValid(); runs.AdvanceRun())
//     for (; runs.IsSampleValid(); runs.AdvanceSample())
//       Use(runs.track_id(), runs.sample_offset(), runs.sample_size(), runs.dts());
//
// The movie must outlive the iterator: runs point at its sample entries.
#ifndef MEDIA_FORMATS_MP4_TRACK_RUN_ITERATOR_H_
#define MEDIA_FORMATS_MP4_TRACK_RUN_ITERATOR_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "media/base/decrypt_config.h"
#include "media/base/media_log.h"
#include "media/base/timestamp.h"
#include "media/formats/mp4/box_definitions.h"
#include "media/formats/mp4/fragment_boxes.h"

namespace media {
namespace mp4 {

// Microseconds from a rational time, rounding the fraction of a second to the
// nearest microsecond. `denom` must not be 0.
TimeDelta TimeDeltaFromRational(int64_t numer, int64_t denom);
DecodeTimestamp DecodeTimestampFromRational(int64_t numer, int64_t denom);

struct SampleInfo {
  int32_t size = 0;
  int32_t duration = 0;
  // In media units, including the edit-list offset.
  int32_t cts_offset = 0;
  bool is_keyframe = false;
  // 0: no group; 1..65536: track-level entry index - 1; above: fragment entry
  // index - 65537.
  uint32_t group_description_index = 0;
};

struct TrackRunInfo {
  uint32_t track_id = 0;
  std::vector<SampleInfo> samples;
  int64_t timescale = -1;
  int64_t start_dts = -1;
  // Relative to the start of the fragment's `moof` box.
  int64_t data_offset = -1;
  bool is_audio = false;
  const AudioSampleEntry* audio_description = nullptr;
  const VideoSampleEntry* video_description = nullptr;
  const SampleGroupDescription* track_group_description = nullptr;
  std::vector<SampleEncryptionEntry> encryption_entries;
  int64_t aux_info_offset = -1;
  int32_t aux_info_default_size = -1;
  std::vector<uint8_t> aux_info_sizes;
  int32_t aux_info_total_size = -1;
  // The track fragment's own group entries, shared by all of its runs: a
  // fragment may hold thousands of each.
  std::shared_ptr<const std::vector<CencSampleEncryptionInfoEntry>> fragment_group_entries;
};

// Iterates over the entries of one sample-to-group box, sample by sample.
class SampleToGroupIterator {
 public:
  explicit SampleToGroupIterator(const SampleToGroup& sample_to_group);
  bool IsValid() const { return remaining_samples_ > 0; }
  // Call only while valid. False when the entries are exhausted.
  bool Advance();
  uint32_t group_description_index() const {
    return iterator_->group_description_index;
  }

 private:
  uint32_t remaining_samples_ = 0;
  const std::vector<SampleToGroupEntry>& sample_to_group_table_;
  std::vector<SampleToGroupEntry>::const_iterator iterator_;
};

class TrackRunIterator {
 public:
  // `moov` must not be null.
  TrackRunIterator(const Movie* moov, const std::shared_ptr<MediaLog>& media_log);
  ~TrackRunIterator();
  TrackRunIterator(const TrackRunIterator&) = delete;
  TrackRunIterator& operator=(const TrackRunIterator&) = delete;

  // Rebuilds the runs from `moof` and positions on the first sample. False
  // for fragments that do not match the movie or are inconsistent.
  bool Init(const MovieFragment& moof);

  bool IsRunValid() const;
  bool IsSampleValid() const;
  void AdvanceRun();
  void AdvanceSample();
  void Reset();

  // The current run.
  uint32_t track_id() const;
  bool is_audio() const;
  const AudioSampleEntry& audio_description() const;
  const VideoSampleEntry& video_description() const;
  int64_t aux_info_offset() const;
  int aux_info_size() const;
  const TrackEncryption& track_encryption() const;

  // The current sample.
  int64_t sample_offset() const;
  int sample_size() const;
  bool is_keyframe() const;
  bool is_encrypted() const;
  DecodeTimestamp dts() const;
  TimeDelta cts() const;
  TimeDelta duration() const;

  // Whether the current run's auxiliary encryption data must be read from the
  // stream (at aux_info_offset()) before its samples can be decrypted.
  bool AuxInfoNeedsToBeCached();
  // `buf` holds the stream bytes from the run's auxiliary offset on.
  bool CacheAuxInfo(const uint8_t* buf, int size);
  // The lowest offset (relative to the `moof` start) still needed; 0 when
  // there is nothing left.
  int64_t GetMaxClearOffset();
  // Null, with an error logged, when the sample's encryption data is missing
  // or does not describe the sample.
  std::unique_ptr<DecryptConfig> GetDecryptConfig();

  const std::vector<TrackRunInfo>& runs() const { return runs_; }

 private:
  void ResetRun();
  bool IsSampleEncrypted(size_t sample_index) const;
  uint8_t GetIvSize(size_t sample_index) const;
  const std::vector<uint8_t>& GetKeyId(size_t sample_index) const;
  uint32_t GetGroupDescriptionIndex(uint32_t sample_index) const;
  const CencSampleEncryptionInfoEntry* GroupEntry(uint32_t index) const;

  const Movie* moov_;
  std::shared_ptr<MediaLog> media_log_;
  std::vector<TrackRunInfo> runs_;
  // Positions, not iterators: caching auxiliary data edits the current run.
  size_t run_index_ = 0;
  size_t sample_index_ = 0;
  int64_t sample_dts_ = 0;
  int64_t sample_offset_ = 0;
};

}  // namespace mp4
}  // namespace media

#endif  // MEDIA_FORMATS_MP4_TRACK_RUN_ITERATOR_H_
