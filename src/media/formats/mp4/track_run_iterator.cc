/*
 * Turns the audio and video tracks of a movie fragment into runs of samples with sizes, times,
 * flags and encryption data, then walks them in the order their bytes are needed. Init resolves
 * each sample against the track's defaults and sorts the runs; AdvanceSample and AdvanceRun then
 * move a shared position that the accessors read. Most accessors index without checking, so
 * callers must test IsRunValid or IsSampleValid first. Encryption entries come from the fragment
 * during Init or later through CacheAuxInfo, and GetDecryptConfig needs them. Runs point into the
 * movie, which must outlive the iterator.
 */
#include "media/formats/mp4/track_run_iterator.h"

#include <algorithm>
#include <limits>
#include <string>

namespace media {
namespace mp4 {
namespace {

// Group indices above this base select the fragment's own descriptions, and lower ones the
// track's. Both count from one: 0x10001 is the fragment's first entry, 1 is the track's first, and
// 0 means no group.
constexpr uint32_t kFragmentGroupDescriptionIndexBase = 0x10000;

// A fragment declaring more samples than this is refused: a run without
// per-sample fields can claim billions of samples in a dozen bytes. Muxers
// write far fewer (ten seconds of 96 kHz PCM is under a million).
constexpr uint64_t kMaxSamplesPerFragment = 1u << 20;

int64_t Saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Converts numer / denom seconds to microseconds, with 0 for a zero denominator. Splitting off the
// whole seconds leaves only the remainder to be rounded: 1001 / 30000 gives (1001000000 + 15000) /
// 30000 = 33367. The 128-bit steps cannot overflow, and the result is clamped to 64 bits.
int64_t Rational(int64_t numer, int64_t denom) {
  if (denom == 0) return 0;
  const __int128 n = numer, d = denom;
  // Truncating division and remainder, as in C++.
  const __int128 whole = n / d;
  const __int128 rem = n % d;
  return Saturate(whole * 1000000 + (rem * 1000000 + d / 2) / d);
}

// Wrapping arithmetic: fragment times come from the stream and must never
// make the iterator's arithmetic undefined.
int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Orders runs by the first byte they need, be it auxiliary info or sample data, and breaks ties by
// the other offset. A run without auxiliary info counts as having it at the largest offset, so its
// data decides. A run with data at 1000 and info at 200 sorts before one with data at 500 and no
// info.
bool CompareMinTrackRunDataOffset(const TrackRunInfo& a, const TrackRunInfo& b) {
  const int64_t a_aux =
      a.aux_info_total_size ? a.aux_info_offset : std::numeric_limits<int64_t>::max();
  const int64_t b_aux =
      b.aux_info_total_size ? b.aux_info_offset : std::numeric_limits<int64_t>::max();
  const int64_t a_lesser = std::min(a_aux, a.data_offset);
  const int64_t a_greater = std::max(a_aux, a.data_offset);
  const int64_t b_lesser = std::min(b_aux, b.data_offset);
  const int64_t b_greater = std::max(b_aux, b.data_offset);
  if (a_lesser == b_lesser) return a_greater < b_greater;
  return a_lesser < b_lesser;
}

// Allocated once and never deleted, so references to it stay valid even during static destruction.
const TrackEncryption& EmptyTrackEncryption() {
  static const TrackEncryption* empty = new TrackEncryption();
  return *empty;
}

}  // namespace

TimeDelta TimeDeltaFromRational(int64_t numer, int64_t denom) { return Rational(numer, denom); }

DecodeTimestamp DecodeTimestampFromRational(int64_t numer, int64_t denom) {
  return Rational(numer, denom);
}

// ---------------------------------------------------------------------------

SampleToGroupIterator::SampleToGroupIterator(const SampleToGroup& sample_to_group)
    : sample_to_group_table_(sample_to_group.entries),
      iterator_(sample_to_group_table_.begin()) {
  while (iterator_ != sample_to_group_table_.end() && iterator_->sample_count == 0) ++iterator_;
  // Leading entries of zero samples have been skipped, so a current entry has at least one sample
  // left. Advance relies on this.
  if (iterator_ != sample_to_group_table_.end()) remaining_samples_ = iterator_->sample_count;
}

// Steps one sample and must be called only while an entry is current. Entries with counts 2, 0, 1
// give the first group twice, then the third, then the end, where it returns false.
bool SampleToGroupIterator::Advance() {
  --remaining_samples_;
  if (remaining_samples_ > 0) return true;
  for (++iterator_; iterator_ != sample_to_group_table_.end(); ++iterator_) {
    if (iterator_->sample_count != 0) {
      remaining_samples_ = iterator_->sample_count;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------

TrackRunIterator::TrackRunIterator(const Movie* moov, const std::shared_ptr<MediaLog>& media_log)
    : moov_(moov), media_log_(media_log) {
  MEDIA_CHECK(moov_);
}

TrackRunIterator::~TrackRunIterator() = default;

// Any false return rejects the whole fragment. The position is set only on success, so the
// iterator must not be walked after a failure.
bool TrackRunIterator::Init(const MovieFragment& moof) {
  runs_.clear();
  uint64_t fragment_samples = 0;

  for (const TrackFragment& traf : moof.tracks) {
    const Track* trak = nullptr;
    for (const Track& t : moov_->tracks) {
      // There is no break, so the last track with a matching id wins. The same holds for the
      // defaults below.
      if (t.header.track_id == traf.header.track_id) trak = &t;
    }
    if (trak == nullptr) return false;

    const TrackExtends* trex = nullptr;
    for (const TrackExtends& t : moov_->extends.tracks) {
      if (t.track_id == traf.header.track_id) trex = &t;
    }
    if (trex == nullptr) return false;

    const TrackType type = trak->media.handler.type;
    // Other kinds of track give no runs, but they must still have passed the two lookups above.
    if (type != kVideo && type != kAudio) continue;
    const bool is_audio = type == kAudio;

    const uint32_t desc_index = traf.header.sample_description_index != 0
                                    ? traf.header.sample_description_index
                                    : trex->default_sample_description_index;
    // Description indices count from one, so 0 means that neither the fragment nor the defaults
    // named one. Refusing it here also keeps desc_index - 1 from wrapping.
    if (desc_index == 0) return false;

    // A track without a time scale has no times to give its samples.
    const int64_t timescale = trak->media.header.timescale;
    if (timescale == 0) return false;

    const std::vector<uint8_t>& senc_data = traf.sample_encryption.sample_encryption_data;
    // One reader serves all runs of the track fragment: after the leading count, each run goes on
    // where the previous one stopped.
    BufferReader senc_reader(senc_data.data(), static_cast<int>(senc_data.size()));
    uint32_t senc_count = 0;
    if (!senc_data.empty() && !senc_reader.Read4(&senc_count)) return false;

    const int64_t edit_offset =
        trak->edit.list.ComputePtsOffset(moov_->header.timescale, trak->media.header.timescale);

    // The entries are copied once and shared by the runs, so they stay usable after the fragment
    // is gone. The track's own descriptions are only pointed to.
    const auto fragment_group_entries =
        std::make_shared<const std::vector<CencSampleEncryptionInfoEntry>>(
            traf.sample_group_description.entries);
    // Group counts cover the whole track fragment, so this iterator and the two counters below
    // carry over from run to run. The second run starts at the time where the first run's
    // durations end.
    SampleToGroupIterator group_iter(traf.sample_to_group);
    int64_t run_start_dts = static_cast<int64_t>(traf.decode_time.decode_time);
    uint64_t samples_so_far = 0;

    for (size_t j = 0; j < traf.runs.size(); ++j) {
      const TrackFragmentRun& trun = traf.runs[j];
      fragment_samples += trun.sample_count;
      // Tested before anything is sized by sample_count. The total spans all audio and video runs
      // of the fragment, not one track.
      if (fragment_samples > kMaxSamplesPerFragment) return false;

      TrackRunInfo tri;
      tri.track_id = traf.header.track_id;
      tri.timescale = timescale;
      tri.start_dts = run_start_dts;
      tri.data_offset = trun.data_offset;
      tri.track_group_description = &trak->media.information.sample_table.sample_group_description;
      tri.fragment_group_entries = fragment_group_entries;
      tri.is_audio = is_audio;

      const SampleDescription& stsd = trak->media.information.sample_table.description;
      uint8_t default_iv_size = 0;
      if (is_audio) {
        if (stsd.audio_entries.empty()) return false;
        // An index past the table falls back to the first entry: index 3 with two entries uses
        // entry 0.
        const size_t i = desc_index - 1 < stsd.audio_entries.size() ? desc_index - 1 : 0;
        tri.audio_description = &stsd.audio_entries[i];
        default_iv_size = tri.audio_description->sinf.info.track_encryption.default_iv_size;
      } else {
        if (stsd.video_entries.empty()) return false;
        const size_t i = desc_index - 1 < stsd.video_entries.size() ? desc_index - 1 : 0;
        tri.video_description = &stsd.video_entries[i];
        default_iv_size = tri.video_description->sinf.info.track_encryption.default_iv_size;
      }

      // Auxiliary info is used only when the fragment carries no encryption entries itself, and
      // run j needs its own offset j. A run without one takes the else branch.
      if (senc_count == 0 && traf.auxiliary_offset.offsets.size() > j) {
        const SampleAuxiliaryInformationSize& saiz = traf.auxiliary_size;
        // The size table counts samples of the whole track fragment, so it must reach the end of
        // this run.
        if (saiz.sample_count < samples_so_far + trun.sample_count) return false;
        if (traf.auxiliary_offset.offsets[j] > static_cast<uint64_t>(INT64_MAX)) return false;
        tri.aux_info_offset = static_cast<int64_t>(traf.auxiliary_offset.offsets[j]);
        tri.aux_info_default_size = saiz.default_sample_info_size;
        int64_t total = 0;
        // A default size of 0 means that sizes are listed per sample. The run takes its slice of
        // the list: after a first run of three samples, a second run of two takes elements 3 and
        // 4.
        if (tri.aux_info_default_size == 0) {
          if (saiz.sample_info_sizes.size() < samples_so_far + trun.sample_count) return false;
          tri.aux_info_sizes.assign(saiz.sample_info_sizes.begin() + samples_so_far,
                                    saiz.sample_info_sizes.begin() + samples_so_far +
                                        trun.sample_count);
          for (uint8_t size : tri.aux_info_sizes) total += size;
        } else {
          total = static_cast<int64_t>(tri.aux_info_default_size) * trun.sample_count;
        }
        if (total > std::numeric_limits<int32_t>::max()) return false;
        tri.aux_info_total_size = static_cast<int32_t>(total);
      } else {
        // The -1 is only a marker. The sort and GetMaxClearOffset look at the size before they use
        // the offset.
        tri.aux_info_offset = -1;
        tri.aux_info_total_size = 0;
      }

      tri.samples.resize(trun.sample_count);
      for (uint32_t k = 0; k < trun.sample_count; ++k) {
        SampleInfo& sample = tri.samples[k];
        // The run's own value comes first, then the fragment default, then the track default. A
        // fragment default of 0 counts as not given, while a 0 listed for the sample itself is
        // kept. Durations follow the same rule.
        sample.size = static_cast<int32_t>(
            k < trun.sample_sizes.size()          ? trun.sample_sizes[k]
            : traf.header.default_sample_size != 0 ? traf.header.default_sample_size
                                                   : trex->default_sample_size);
        sample.duration = static_cast<int32_t>(
            k < trun.sample_durations.size()          ? trun.sample_durations[k]
            : traf.header.default_sample_duration != 0 ? traf.header.default_sample_duration
                                                       : trex->default_sample_duration);
        const uint32_t cts = k < trun.sample_composition_time_offsets.size()
                                 ? static_cast<uint32_t>(trun.sample_composition_time_offsets[k])
                                 : 0;
        // Added as unsigned so that extreme values wrap instead of overflowing. An offset of 1000
        // with an edit offset of -1024 still comes out as -24.
        sample.cts_offset = static_cast<int32_t>(cts + static_cast<uint32_t>(edit_offset));

        // Zero is a meaningful set of flags, so the fragment default has a separate presence bit
        // instead of the nonzero test used above.
        const uint32_t flags = k < trun.sample_flags.size() ? trun.sample_flags[k]
                               : traf.header.has_default_sample_flags
                                   ? traf.header.default_sample_flags
                                   : trex->default_sample_flags;
        // Bits 24 and 25 hold the dependency, where 0 means unknown. Flags of 0x01010000 give a
        // dependency of 1 and set the non-sync bit tested below, so that sample is no keyframe.
        int depends_on = (flags >> 24) & 0x3;
        // The box lists every sample of the track fragment, not of the run.
        if (depends_on == 0) depends_on = traf.sdtp.sample_depends_on(samples_so_far + k);
        if (depends_on == 3) {
          MEDIA_LOG(ERROR, media_log_) << "Reserved value used in sample dependency info.";
          return false;
        }
        const bool non_sync = (flags & 0x10000) != 0;
        // Audio goes by the non-sync bit alone; video must also not be known to depend on other
        // samples.
        sample.is_keyframe =
            !non_sync && (is_audio || depends_on != kSampleDependsOnOthers);
        // start_dts was stored before this loop, so the sum moves only the start of the next run.
        run_start_dts = WrappingAdd(run_start_dts, sample.duration);

        if (group_iter.IsValid()) {
          sample.group_description_index = group_iter.group_description_index();
          // Checked here because the encryption loop below indexes these tables without a test.
          // 0x10002 needs two fragment entries, while 0x10000 itself is still looked up among the
          // track's.
          if (sample.group_description_index != 0) {
            const uint32_t index = sample.group_description_index;
            const bool exists =
                index > kFragmentGroupDescriptionIndexBase
                    ? index - kFragmentGroupDescriptionIndexBase <=
                          tri.fragment_group_entries->size()
                    : index <= tri.track_group_description->entries.size();
            if (!exists) return false;
          }
          group_iter.Advance();
        }
      }

      if (senc_count != 0) {
        // The count must cover the samples up to the end of this run, not just its own.
        if (senc_count < samples_so_far + trun.sample_count) return false;
        tri.encryption_entries.resize(trun.sample_count);
        for (uint32_t k = 0; k < trun.sample_count; ++k) {
          const uint32_t index = tri.samples[k].group_description_index;
          // The IV size decides how many bytes each entry takes, so it must come from the sample's
          // own group when it has one. A wrong size would shift every later entry.
          uint8_t iv_size = default_iv_size;
          if (index != 0) {
            iv_size = index > kFragmentGroupDescriptionIndexBase
                          ? (*tri.fragment_group_entries)[index - kFragmentGroupDescriptionIndexBase - 1]
                                .iv_size
                          : tri.track_group_description->entries[index - 1].iv_size;
          }
          // Parsed for clear samples too, which keeps the entries in step with the samples.
          if (!tri.encryption_entries[k].Parse(&senc_reader, iv_size,
                                               traf.sample_encryption.use_subsample_encryption)) {
            return false;
          }
        }
      }

      runs_.push_back(std::move(tri));
      samples_so_far += trun.sample_count;
    }

    // The groups describe samples the fragment does not have.
    if (group_iter.IsValid()) return false;
  }

  // Sorting waits until all tracks are read. Each run carries its own start time, so moving it
  // does not change its times, and the stable sort keeps fragment order between runs with equal
  // offsets.
  std::stable_sort(runs_.begin(), runs_.end(), CompareMinTrackRunDataOffset);
  Reset();
  return true;
}

bool TrackRunIterator::IsRunValid() const { return run_index_ < runs_.size(); }

bool TrackRunIterator::IsSampleValid() const {
  // The run is tested first because the sample index keeps its old value once the runs are used
  // up.
  return IsRunValid() && sample_index_ < runs_[run_index_].samples.size();
}

// May step past the last run; ResetRun then changes nothing and IsRunValid turns false.
void TrackRunIterator::AdvanceRun() {
  ++run_index_;
  ResetRun();
}

// Needs a valid sample. Samples of a run lie back to back, so sizes 100 and 40 from offset 500
// give offsets 500, 600 and 640. Time and offset take the current sample's values before the index
// moves on.
void TrackRunIterator::AdvanceSample() {
  const SampleInfo& sample = runs_[run_index_].samples[sample_index_];
  sample_dts_ = WrappingAdd(sample_dts_, sample.duration);
  sample_offset_ = WrappingAdd(sample_offset_, sample.size);
  ++sample_index_;
}

void TrackRunIterator::Reset() {
  run_index_ = 0;
  ResetRun();
}

void TrackRunIterator::ResetRun() {
  if (!IsRunValid()) return;
  sample_dts_ = runs_[run_index_].start_dts;
  sample_offset_ = runs_[run_index_].data_offset;
  sample_index_ = 0;
}

uint32_t TrackRunIterator::track_id() const { return runs_[run_index_].track_id; }
bool TrackRunIterator::is_audio() const { return runs_[run_index_].is_audio; }

// Init sets only the description that fits the track type, so check is_audio before calling this
// or video_description.
const AudioSampleEntry& TrackRunIterator::audio_description() const {
  return *runs_[run_index_].audio_description;
}

const VideoSampleEntry& TrackRunIterator::video_description() const {
  return *runs_[run_index_].video_description;
}

int64_t TrackRunIterator::aux_info_offset() const { return runs_[run_index_].aux_info_offset; }
int TrackRunIterator::aux_info_size() const { return runs_[run_index_].aux_info_total_size; }

const TrackEncryption& TrackRunIterator::track_encryption() const {
  const TrackRunInfo& run = runs_[run_index_];
  if (run.is_audio) {
    return run.audio_description ? run.audio_description->sinf.info.track_encryption
                                 : EmptyTrackEncryption();
  }
  return run.video_description ? run.video_description->sinf.info.track_encryption
                               : EmptyTrackEncryption();
}

int64_t TrackRunIterator::sample_offset() const { return sample_offset_; }

int TrackRunIterator::sample_size() const {
  return runs_[run_index_].samples[sample_index_].size;
}

bool TrackRunIterator::is_keyframe() const {
  return runs_[run_index_].samples[sample_index_].is_keyframe;
}

bool TrackRunIterator::is_encrypted() const { return IsSampleEncrypted(sample_index_); }

// Times are summed in time-scale ticks and converted only here, so rounding errors do not build up
// over a run.
DecodeTimestamp TrackRunIterator::dts() const {
  return DecodeTimestampFromRational(sample_dts_, runs_[run_index_].timescale);
}

// The offset is added in ticks before the conversion, so the time is rounded once.
TimeDelta TrackRunIterator::cts() const {
  return TimeDeltaFromRational(
      WrappingAdd(sample_dts_, runs_[run_index_].samples[sample_index_].cts_offset),
      runs_[run_index_].timescale);
}

TimeDelta TrackRunIterator::duration() const {
  return TimeDeltaFromRational(runs_[run_index_].samples[sample_index_].duration,
                               runs_[run_index_].timescale);
}

// Asks about the current sample only: on a clear sample this is false even if a later one in the
// run is encrypted. Entries from Init or from an earlier CacheAuxInfo call also make it false.
bool TrackRunIterator::AuxInfoNeedsToBeCached() {
  return is_encrypted() && aux_info_size() > 0 && runs_[run_index_].encryption_entries.empty();
}

// Takes the run's auxiliary info, with buf pointing at its first byte and size covering at least
// aux_info_size() bytes. It returns false when nothing is needed, so a second call after success
// is refused.
bool TrackRunIterator::CacheAuxInfo(const uint8_t* buf, int size) {
  if (!AuxInfoNeedsToBeCached()) return false;
  TrackRunInfo& run = runs_[run_index_];
  if (size < run.aux_info_total_size) return false;

  // Filled aside and moved in at the end, so a failed parse leaves the run without entries and the
  // call can be repeated.
  std::vector<SampleEncryptionEntry> entries(run.samples.size());
  int64_t pos = 0;
  for (size_t i = 0; i < run.samples.size(); ++i) {
    const int info_size =
        run.aux_info_default_size != 0 ? run.aux_info_default_size : run.aux_info_sizes[i];
    // Clear samples keep an empty entry, but their bytes are still stepped over below, so later
    // samples line up.
    if (IsSampleEncrypted(i)) {
      if (pos + info_size > size) return false;
      BufferReader reader(buf + pos, info_size);
      const uint8_t iv_size = GetIvSize(i);
      // Info longer than the IV must hold a subsample table: with an 8-byte IV, 16 bytes leave
      // room for a 2-byte count and one 6-byte subsample, while 8 bytes are the IV alone.
      if (!entries[i].Parse(&reader, iv_size, info_size > iv_size)) return false;
    }
    pos += info_size;
  }
  run.encryption_entries = std::move(entries);
  return true;
}

// Finds the lowest offset still needed by the current position or the next run. Sample data at 900
// with uncached info at 300 gives 300, and once the info is cached it gives 900.
int64_t TrackRunIterator::GetMaxClearOffset() {
  if (!IsRunValid()) return 0;
  int64_t offset = std::numeric_limits<int64_t>::max();
  bool taken = false;
  if (IsSampleValid()) {
    offset = std::min(offset, sample_offset_);
    taken = true;
    if (AuxInfoNeedsToBeCached()) offset = std::min(offset, aux_info_offset());
  }
  // Looking one run ahead is enough, because the sort puts the lowest first byte of all remaining
  // runs there.
  if (run_index_ + 1 < runs_.size()) {
    const TrackRunInfo& next = runs_[run_index_ + 1];
    offset = std::min(offset, next.data_offset);
    taken = true;
    if (next.aux_info_total_size != 0) offset = std::min(offset, next.aux_info_offset);
  }
  // After the last sample of the last run nothing sets an offset, and 0 is returned instead of the
  // starting maximum.
  return taken ? offset : 0;
}

// Needs a valid sample. Returns null, with a logged error, when the entry or key id is missing or
// the subsamples do not add up to the sample size.
std::unique_ptr<DecryptConfig> TrackRunIterator::GetDecryptConfig() {
  const TrackRunInfo& run = runs_[run_index_];
  if (run.encryption_entries.size() <= sample_index_) {
    MEDIA_LOG(ERROR, media_log_) << "Sample encryption info is not available.";
    return nullptr;
  }
  const SampleEncryptionEntry& entry = run.encryption_entries[sample_index_];
  // An entry without subsamples has no sizes to compare, so the check is skipped.
  if (!entry.subsamples.empty()) {
    uint64_t total = 0;
    if (!entry.GetTotalSizeOfSubsamples(&total) ||
        total != static_cast<uint64_t>(static_cast<uint32_t>(sample_size()))) {
      MEDIA_LOG(ERROR, media_log_) << "Incorrect CENC subsample size.";
      return nullptr;
    }
  }
  const std::vector<uint8_t>& key_id = GetKeyId(sample_index_);
  // A description needs a key id; a group entry from the stream may lack one.
  if (key_id.empty()) {
    MEDIA_LOG(ERROR, media_log_) << "Sample encryption info is not available.";
    return nullptr;
  }
  // The full 16-byte IV buffer is passed on whatever the IV size of the sample.
  return std::make_unique<DecryptConfig>(
      std::string(key_id.begin(), key_id.end()),
      std::string(reinterpret_cast<const char*>(entry.initialization_vector), 16),
      entry.subsamples);
}

// Looks up a one-based group index and returns null when it is out of range. 0x10001 gives the
// fragment's element 0, and 5 gives the track's element 4. Callers deal with 0 themselves, since
// it means the track default.
const CencSampleEncryptionInfoEntry* TrackRunIterator::GroupEntry(uint32_t index) const {
  const TrackRunInfo& run = runs_[run_index_];
  if (index > kFragmentGroupDescriptionIndexBase) {
    const uint32_t i = index - kFragmentGroupDescriptionIndexBase - 1;
    return run.fragment_group_entries != nullptr && i < run.fragment_group_entries->size()
               ? &(*run.fragment_group_entries)[i]
               : nullptr;
  }
  const uint32_t i = index - 1;
  return i < run.track_group_description->entries.size()
             ? &run.track_group_description->entries[i]
             : nullptr;
}

uint32_t TrackRunIterator::GetGroupDescriptionIndex(uint32_t sample_index) const {
  return runs_[run_index_].samples[sample_index].group_description_index;
}

// Group settings replace the track default entirely, so a group can leave samples clear in an
// encrypted track. GetIvSize and GetKeyId choose their source in the same way.
bool TrackRunIterator::IsSampleEncrypted(size_t sample_index) const {
  const uint32_t index = GetGroupDescriptionIndex(static_cast<uint32_t>(sample_index));
  if (index == 0) return track_encryption().is_encrypted;
  const CencSampleEncryptionInfoEntry* entry = GroupEntry(index);
  return entry != nullptr && entry->is_encrypted;
}

uint8_t TrackRunIterator::GetIvSize(size_t sample_index) const {
  const uint32_t index = GetGroupDescriptionIndex(static_cast<uint32_t>(sample_index));
  if (index == 0) return track_encryption().default_iv_size;
  const CencSampleEncryptionInfoEntry* entry = GroupEntry(index);
  return entry != nullptr ? entry->iv_size : 0;
}

const std::vector<uint8_t>& TrackRunIterator::GetKeyId(size_t sample_index) const {
  const uint32_t index = GetGroupDescriptionIndex(static_cast<uint32_t>(sample_index));
  if (index == 0) return track_encryption().default_kid;
  const CencSampleEncryptionInfoEntry* entry = GroupEntry(index);
  // The result is a reference, so the fallback has to be an object that outlives the call.
  return entry != nullptr ? entry->key_id : EmptyTrackEncryption().default_kid;
}

}  // namespace mp4
}  // namespace media
