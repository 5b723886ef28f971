// Decode and presentation times of every sample of one MP4 track, from the
// media timescale, the time-to-sample and composition-offset runs and the
// edit list, and the track's sync samples indexed by presentation time.
//
//   auto times = MP4TimestampTable::CreateFromTrack(track);
//   Timestamp pts = times->GetPresentationTimestamp(i);   // i < timestamp_count()
//
// The edit list only moves the time line: a leading empty edit followed by
// one edit at rate 1 starting at media time t makes sample 0 decode at -t.
// Other edit lists are logged and ignored. Run lengths and products are
// summed in 64 bits, saturating, so no table of a file can wrap a time.
#ifndef VR_PELTON_VIDEO_MP4_MP4_TIMESTAMP_TABLE_H_
#define VR_PELTON_VIDEO_MP4_MP4_TIMESTAMP_TABLE_H_

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "media/formats/mp4/box_definitions.h"
#include "vr/pelton/video/mp4/time.h"

namespace vr_pelton {

class MP4TimestampTable {
 public:
  struct Entry {
    int64_t start = 0;   // decode time of the run's first sample, in units
    uint64_t delta = 0;  // units per sample
  };

  static std::unique_ptr<MP4TimestampTable> CreateFromTrack(const media::mp4::Track& track);

  MP4TimestampTable(uint32_t timescale, uint64_t duration,
                    const std::vector<media::mp4::EditListEntry>& edit_list,
                    const std::vector<media::mp4::CompositionTimeToSampleEntry>& composition,
                    const std::vector<media::mp4::TimeToSampleEntry>& time_to_sample,
                    const std::vector<uint32_t>& sync_samples);

  // `sample` must be below timestamp_count() (checked).
  Timestamp GetDecodeTimestamp(uint32_t sample) const;
  Timestamp GetPresentationTimestamp(uint32_t sample) const;

  // The last sync sample whose presentation time is at or before `time`; the
  // first sync sample for a time before all of them; 0 without sync samples.
  // Only samples below `sample_limit` are considered when every sample is a
  // sync sample (the track has no sync-sample list).
  uint32_t GetSyncSampleFromTimestamp(
      Timestamp time, uint32_t sample_limit = std::numeric_limits<uint32_t>::max()) const;

  // Samples the time-to-sample runs describe (a 64-bit sum of 32-bit counts).
  uint64_t timestamp_count() const { return timestamp_count_; }
  uint32_t timescale() const { return timescale_; }
  Duration duration() const { return duration_; }

 private:
  int64_t DecodeUnits(uint32_t sample) const;
  void IndexSyncSample(uint32_t sample);

  uint32_t timescale_;
  Duration duration_;
  uint64_t timestamp_count_ = 0;
  std::map<uint64_t, Entry> decode_runs_;
  std::map<uint64_t, int64_t> composition_runs_;
  bool all_sync_ = false;
  std::map<Timestamp, uint32_t> sync_index_;
};

}  // namespace vr_pelton

#endif  // VR_PELTON_VIDEO_MP4_MP4_TIMESTAMP_TABLE_H_
