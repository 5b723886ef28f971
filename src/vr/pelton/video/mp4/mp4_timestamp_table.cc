/*
 * Turns run-length sample tables into times for single samples. The constructor keys each
 * non-empty run by the index of its first sample, so a lookup finds the last run starting at or
 * before the sample and works forward from there. Times stay in track units until the last step,
 * where MP4Timestamp converts them. The sync index is built after both run maps because filling it
 * calls the presentation time lookup.
 */
#include "vr/pelton/video/mp4/mp4_timestamp_table.h"

#include <algorithm>
#include <limits>

#include "glog/logging.h"
#include "vr/pelton/video/mp4/mp4_timestamp.h"

namespace vr_pelton {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// a + n * d in units, saturating at the int64 range.
int64_t AdvanceUnits(int64_t a, uint64_t n, uint64_t d) {
  // The callers' n stays below 2^32, so the product stays below 2^96 and keeps its value in the
  // signed type. The step is never negative, which is why only the upper bound is tested.
  unsigned __int128 step = static_cast<unsigned __int128>(n) * d;
  __int128 r = static_cast<__int128>(a) + static_cast<__int128>(step);
  if (r > kInt64Max) return kInt64Max;
  return static_cast<int64_t>(r);
}

bool RateIsOne(const media::mp4::EditListEntry& e) {
  return e.media_rate_integer == 1 && e.media_rate_fraction == 0;
}

// Decode time of sample 0 from the edit list; see the header.
int64_t FirstDecodeTime(const std::vector<media::mp4::EditListEntry>& edits) {
  if (edits.empty()) return 0;
  size_t i = 0;
  if (edits[0].media_time < 0) {
    if (edits.size() == 1) return 0;
    i = 1;
  }
  const media::mp4::EditListEntry& edit = edits[i];
  // Exactly one edit may be left, not empty and at rate 1: media times {-1, 1024} give -1024,
  // while {0, 1024} is logged and gives 0.
  if (i + 1 == edits.size() && edit.media_time >= 0 && RateIsOne(edit)) {
    return -edit.media_time;
  }
  LOG(ERROR) << "Unsupported edit list form. Ignoring information and proceeding.";
  return 0;
}

}  // namespace

std::unique_ptr<MP4TimestampTable> MP4TimestampTable::CreateFromTrack(
    const media::mp4::Track& track) {
  const media::mp4::SampleTable& stbl = track.media.information.sample_table;
  return std::make_unique<MP4TimestampTable>(
      track.media.header.timescale, track.media.header.duration, track.edit.list.edits,
      stbl.composition_time_to_sample.entries, stbl.time_to_sample.entries,
      stbl.sync_sample.entries);
}

MP4TimestampTable::MP4TimestampTable(
    uint32_t timescale, uint64_t duration, const std::vector<media::mp4::EditListEntry>& edit_list,
    const std::vector<media::mp4::CompositionTimeToSampleEntry>& composition,
    const std::vector<media::mp4::TimeToSampleEntry>& time_to_sample,
    const std::vector<uint32_t>& sync_samples)
    : timescale_(timescale),
      duration_(MP4Timestamp(static_cast<int64_t>(std::min<uint64_t>(duration, kInt64Max)),
                             timescale)
                    .ToDuration()) {
  int64_t d = FirstDecodeTime(edit_list);
  uint64_t c = 0;
  for (const media::mp4::TimeToSampleEntry& run : time_to_sample) {
    // An empty run would share its key with the next one.
    if (run.sample_count == 0) continue;
    // Runs of 3 samples at delta 100 and 2 at delta 50, starting at 0, give the keys 0 -> {0, 100}
    // and 3 -> {300, 50}, and a count of 5.
    decode_runs_[c] = Entry{d, run.sample_delta};
    c += run.sample_count;
    d = AdvanceUnits(d, run.sample_count, run.sample_delta);
  }
  timestamp_count_ = c;
  c = 0;
  for (const media::mp4::CompositionTimeToSampleEntry& run : composition) {
    if (run.sample_count == 0) continue;
    composition_runs_[c] = run.sample_offset;
    c += run.sample_count;
  }
  if (!sync_samples.empty()) {
    // Numbers count from 1; 0 and numbers past the last sample name nothing.
    for (uint32_t s : sync_samples) {
      if (s == 0 || s > timestamp_count_) continue;
      IndexSyncSample(s - 1);
    }
  } else {
    // Every sample is a sync sample; GetSyncSampleFromTimestamp scans the
    // runs instead of holding one index entry per sample of a long track.
    all_sync_ = true;
  }
}

void MP4TimestampTable::IndexSyncSample(uint32_t sample) {
  // emplace keeps an entry that is already there, so of two sync samples with equal times the one
  // listed first wins.
  sync_index_.emplace(GetPresentationTimestamp(sample), sample);
}

int64_t MP4TimestampTable::DecodeUnits(uint32_t sample) const {
  CHECK(sample < timestamp_count()) << "sample " << sample;
  // upper_bound gives the first run that starts after the sample, hence the step back. With keys 0
  // and 3, sample 4 lands on {300, 50} and decodes at 300 + 1 * 50 = 350.
  auto run = decode_runs_.upper_bound(sample);
  --run;  // the run at key 0 exists whenever timestamp_count() > 0
  return AdvanceUnits(run->second.start, sample - run->first, run->second.delta);
}

Timestamp MP4TimestampTable::GetDecodeTimestamp(uint32_t sample) const {
  return MP4Timestamp(DecodeUnits(sample), timescale_).ToTimestamp();
}

Timestamp MP4TimestampTable::GetPresentationTimestamp(uint32_t sample) const {
  MP4Timestamp decode(DecodeUnits(sample), timescale_);
  if (composition_runs_.empty()) return decode.ToTimestamp();
  auto run = composition_runs_.upper_bound(sample);
  if (run == composition_runs_.begin()) return decode.ToTimestamp();
  --run;
  // Added in units so that rounding happens once: at timescale 3, 1 + 1 units give 666667, while
  // two rounded thirds would sum to 666666.
  return (decode + MP4Timestamp(run->second, timescale_)).ToTimestamp();
}

uint32_t MP4TimestampTable::GetSyncSampleFromTimestamp(Timestamp time,
                                                       uint32_t sample_limit) const {
  if (all_sync_) {
    // Composition offsets can put presentation times out of index order, so the scan cannot stop
    // at the first later time. For times 0, 200, 100, 300 and a request of 150 it passes over
    // sample 1 and settles on sample 2.
    const uint64_t n = std::min<uint64_t>(timestamp_count_, sample_limit);
    // Greatest presentation time not after `time`, the first sample of equals;
    // else the earliest sample.
    bool found = false;
    uint32_t best = 0, earliest = 0;
    Timestamp best_time, earliest_time = Timestamp::Max();
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t s = static_cast<uint32_t>(i);
      const Timestamp pts = GetPresentationTimestamp(s);
      if (pts < earliest_time) earliest_time = pts, earliest = s;
      if (pts <= time && (!found || pts > best_time)) found = true, best_time = pts, best = s;
    }
    return found ? best : earliest;
  }
  if (sync_index_.empty()) return 0;
  auto it = sync_index_.upper_bound(time);
  // A time before the first key takes the first entry, since stepping back from begin() is
  // undefined.
  if (it == sync_index_.begin()) return it->second;
  --it;
  return it->second;
}

}  // namespace vr_pelton
