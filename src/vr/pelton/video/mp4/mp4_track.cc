/*
 * Moves one index through a track's samples and keeps the current sample's details in info_,
 * refilled from the two tables whenever the index lands on a sample.
 */
#include "vr/pelton/video/mp4/mp4_track.h"

#include <algorithm>

#include "glog/logging.h"

namespace vr_pelton {

MP4Track::MP4Track(const media::mp4::Track& track, uint64_t data_size)
    : sample_table_(MP4SampleTable::CreateFromTrack(track, data_size)),
      timestamp_table_(MP4TimestampTable::CreateFromTrack(track)) {
  // PopulateSample asks both tables for the same index, and the timestamp table checks its range,
  // so the shorter one sets the limit.
  count_ = static_cast<uint32_t>(
      std::min<uint64_t>(sample_table_->sample_count(), timestamp_table_->timestamp_count()));
  // Entries count from 1 while the set holds zero-based indexes: 1 becomes 0, and 0 wraps to
  // 4294967295.
  const std::vector<uint32_t>& sync = track.media.information.sample_table.sync_sample.entries;
  sync_samples_.max_load_factor(1);
  sync_samples_.reserve(sync.size());
  // A list that names no sample at all still means "not every sample is a
  // sync sample", so the set keeps an impossible member rather than empty.
  for (uint32_t s : sync) sync_samples_.insert(s - 1);
  if (count_ > 0) {
    PopulateSample(0);
  } else {
    end_of_stream_ = true;
  }
}

const MP4Track::SampleInfo& MP4Track::GetCurrentSample() const {
  CHECK(!end_of_stream());
  // The reference is to the cursor's own record, which the next advance or seek overwrites.
  return info_;
}

bool MP4Track::AdvanceToNextSample() {
  CHECK(!end_of_stream());
  ++sample_;
  if (sample_ < count_) {
    PopulateSample(sample_);
    return false;
  }
  end_of_stream_ = true;
  return true;
}

void MP4Track::Seek(const Timestamp& time) {
  if (count_ == 0) return;
  // The sync index ignores the limit passed here and may name a sample past count_, so the result
  // is capped.
  sample_ = std::min(timestamp_table_->GetSyncSampleFromTimestamp(time, count_), count_ - 1);
  // A cursor that has run to its end becomes usable again.
  end_of_stream_ = false;
  PopulateSample(sample_);
}

void MP4Track::PopulateSample(uint32_t sample) {
  info_.position = sample_table_->GetPosition(sample);
  info_.size = sample_table_->GetSize(sample);
  info_.chunk_position = sample_table_->GetChunkPosition(sample);
  info_.chunk_size = sample_table_->GetChunkSize(sample);
  info_.decode_timestamp = timestamp_table_->GetDecodeTimestamp(sample);
  info_.presentation_timestamp = timestamp_table_->GetPresentationTimestamp(sample);
  info_.is_sync = sync_samples_.empty() || sync_samples_.count(sample) > 0;
}

}  // namespace vr_pelton
