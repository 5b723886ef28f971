// A cursor over one MP4 track's samples in decode order, holding the current
// sample's position, size, chunk, times and sync flag.
//
//   MP4Track cursor(track, file_size);
//   for (bool end = cursor.end_of_stream(); !end; end = cursor.AdvanceToNextSample()) {
//     const MP4Track::SampleInfo& s = cursor.GetCurrentSample();
//   }
//
// The cursor stops at the smaller of the sample table's and the timestamp
// table's sample counts. It keeps no reference to the track record.
#ifndef VR_PELTON_VIDEO_MP4_MP4_TRACK_H_
#define VR_PELTON_VIDEO_MP4_MP4_TRACK_H_

#include <cstdint>
#include <memory>
#include <unordered_set>

#include "media/formats/mp4/box_definitions.h"
#include "vr/pelton/video/mp4/mp4_sample_table.h"
#include "vr/pelton/video/mp4/mp4_timestamp_table.h"
#include "vr/pelton/video/mp4/time.h"

namespace vr_pelton {

class MP4Track {
 public:
  struct SampleInfo {
    uint64_t position = 0;
    uint64_t size = 0;
    uint64_t chunk_position = 0;
    uint64_t chunk_size = 0;
    Timestamp decode_timestamp;
    Timestamp presentation_timestamp;
    bool is_sync = false;
  };

  // `data_size`: the length of the file, when known (see MP4SampleTable).
  explicit MP4Track(const media::mp4::Track& track,
                    uint64_t data_size = MP4SampleTable::kUnlimited);

  bool end_of_stream() const { return end_of_stream_; }
  uint32_t current_sample() const { return sample_; }
  uint32_t sample_count() const { return count_; }

  // Not at end of stream (checked).
  const SampleInfo& GetCurrentSample() const;
  // True when this call passed the last sample; not at end of stream (checked).
  bool AdvanceToNextSample();
  // Moves to the sync sample at or before `time` and loads it.
  void Seek(const Timestamp& time);

 private:
  void PopulateSample(uint32_t sample);

  uint32_t sample_ = 0;
  bool end_of_stream_ = false;
  SampleInfo info_;
  std::unique_ptr<MP4SampleTable> sample_table_;
  std::unique_ptr<MP4TimestampTable> timestamp_table_;
  uint32_t count_ = 0;
  std::unordered_set<uint32_t> sync_samples_;
};

}  // namespace vr_pelton

#endif  // VR_PELTON_VIDEO_MP4_MP4_TRACK_H_
