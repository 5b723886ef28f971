/*
 * Runs a state machine over a byte queue addressed by absolute stream offsets. Parse appends bytes
 * and loops: top-level boxes are read until a moof sets up runs_, then the parser waits for media
 * data, handles the fragment's runs and samples step by step, and goes back to top-level boxes
 * when the fragment is used up. Offsets inside a fragment count from its moof, so moof_head_ is
 * added to find them in the queue, while mdat_tail_ marks how far the media boxes have been
 * walked. Init must come first, and a moov must precede the first moof. A step that returns false
 * without an error needs more bytes.
 */
#include "media/formats/mp4/mp4_stream_parser.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "media/formats/mp4/es_descriptor.h"
#include "media/formats/mp4/mp4_decoder_config.h"

namespace media {
namespace mp4 {
namespace {

// Starting value for the reported duration; it stays in force for streams that declare none, which
// are reported as live.
constexpr TimeDelta kInfiniteDuration = std::numeric_limits<int64_t>::max();

// Stream offsets come from the stream: sums saturate instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  // The 128-bit sum cannot overflow, so the range is tested before narrowing. For example,
  // INT64_MAX + 10 gives INT64_MAX, an offset the parser waits for, where a wrapped sum would turn
  // negative.
  const __int128 sum = static_cast<__int128>(a) + b;
  if (sum > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (sum < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(sum);
}

}  // namespace

MP4StreamParser::MP4StreamParser(bool sbr_signalled, bool convert_aac_to_adts,
                                 bool convert_video_to_annex_b)
    : has_sbr_(sbr_signalled),
      convert_aac_to_adts_(convert_aac_to_adts),
      convert_video_to_annex_b_(convert_video_to_annex_b) {}

MP4StreamParser::~MP4StreamParser() = default;

void MP4StreamParser::Init(const InitCB& init_cb, const NewConfigCB& config_cb,
                           const NewBuffersCB& new_buffers_cb, bool /*ignore_text_track*/,
                           const EncryptedMediaInitDataCB& encrypted_media_init_data_cb,
                           const NewMediaSegmentCB& new_segment_cb,
                           const EndMediaSegmentCB& end_of_segment_cb,
                           const std::shared_ptr<MediaLog>& media_log) {
  // Init works once per parser: it leaves kWaitingForInitialization, and no later transition
  // returns there.
  MEDIA_CHECK(state_ == kWaitingForInitialization);
  init_cb_ = init_cb;
  config_cb_ = config_cb;
  new_buffers_cb_ = new_buffers_cb;
  encrypted_media_init_data_cb_ = encrypted_media_init_data_cb;
  new_segment_cb_ = new_segment_cb;
  end_of_segment_cb_ = end_of_segment_cb;
  media_log_ = media_log;
  ChangeState(kParsingTopLevelBoxes);
}

// Drops queued bytes and the fragment's position but keeps moov_, the callbacks and the track
// selection. The caller sets the state. highest_end_offset_ needs no clearing, because ParseMoof
// recomputes it for the next fragment.
void MP4StreamParser::Reset() {
  queue_.Reset();
  runs_.reset();
  moof_head_ = 0;
  mdat_tail_ = 0;
}

// Also the way out of kParseError. After an ordinary flush moov_ is still there, so fragments may
// follow directly; after an error it is gone, and a new moov has to arrive before any moof.
void MP4StreamParser::Flush() {
  MEDIA_CHECK(state_ != kWaitingForInitialization);
  Reset();
  ChangeState(kParsingTopLevelBoxes);
}

bool MP4StreamParser::Parse(const uint8_t* buf, int size) {
  MEDIA_CHECK(state_ != kWaitingForInitialization);
  if (state_ == kParseError) return false;

  queue_.Push(buf, size);
  BufferQueue audio_buffers;
  BufferQueue video_buffers;
  bool result = false;
  bool err = false;
  // Each pass does one step of the current state. The loop ends when a step cannot go on with the
  // bytes at hand or when it fails; the two cases differ only in err.
  do {
    switch (state_) {
      case kParsingTopLevelBoxes:
        result = ParseBox(&err);
        break;
      case kWaitingForMediaData:
        result = HaveEnoughDataToEnqueueSamples();
        if (result) ChangeState(kDeliveringSamples);
        break;
      case kDeliveringSamples:
        result = EnqueueSample(&audio_buffers, &video_buffers, &err);
        if (result) {
          // The iterator's offset counts from the moof, the queue's from the start of the stream.
          // Discarding after each successful step keeps the queue from holding a whole fragment
          // when samples can be released earlier.
          const int64_t max_clear = SaturatingAdd(runs_->GetMaxClearOffset(), moof_head_);
          err = !ReadAndDiscardMDATsUntil(max_clear);
        }
        break;
      case kWaitingForInitialization:
      case kParseError:
        MEDIA_NOTREACHED();
        return false;
    }
  } while (result && !err);

  // The two buffer queues are local to this call, so samples gathered before the bytes ran out go
  // out now. After an error they are dropped undelivered.
  if (!err) err = !SendAndFlushSamples(&audio_buffers, &video_buffers);
  if (err) {
    // Without the movie box, no fragment can be accepted after a failure until a new one has been
    // parsed.
    moov_.reset();
    Reset();
    ChangeState(kParseError);
    return false;
  }
  return true;
}

bool MP4StreamParser::ParseBox(bool* err) {
  const uint8_t* buf;
  int size;
  queue_.Peek(&buf, &size);
  if (size == 0) return false;

  std::unique_ptr<BoxReader> reader(BoxReader::ReadTopLevelBox(buf, size, media_log_, err));
  // No reader means either an incomplete box, with err left false so that the bytes wait in the
  // queue, or a malformed one, with err set.
  if (!reader) return false;

  if (reader->type() == FOURCC_MOOF) {
    // Must be taken while the moof is still at the head of the queue: this is the origin for the
    // offsets of its samples and auxiliary information.
    moof_head_ = queue_.head();
    *err = !ParseMoof(reader.get());
    // The fragment's bytes stay queued: its samples are addressed from its start.
    mdat_tail_ = queue_.head() + static_cast<int64_t>(reader->box_size());
    return !*err;
  }
  // The index is optional to playback: if it does not parse, chunk_data_ keeps its former content
  // and the box is popped like any other.
  if (reader->type() == FOURCC_SIDX) {
    CreateChunkDataFromSidxBox(reader.get(), queue_.head(), &chunk_data_);
  } else if (reader->type() == FOURCC_MOOV) {
    *err = !ParseMoov(reader.get());
  }
  // Box types not handled above are skipped here as well. A moof never gets this far, because it
  // has to stay queued.
  queue_.Pop(static_cast<int>(reader->box_size()));
  return !*err;
}

bool MP4StreamParser::ParseMoov(BoxReader* reader) {
  moov_ = std::make_unique<Movie>();
  if (!moov_->Parse(reader)) return false;
  // The iterator was built on a raw pointer to the previous Movie, so it cannot outlive the
  // replacement; ParseMoof creates a new one.
  runs_.reset();
  // A new movie box may lack a kind of track that the last one had. These flags decide whether
  // fragments are treated as interleaved, so they start over.
  has_audio_ = false;
  has_video_ = false;

  auto media_tracks = std::make_shared<MediaTracks>();
  AudioDecoderConfig audio_config;
  VideoDecoderConfig video_config;
  int detected_audio_track_count = 0;
  int detected_video_track_count = 0;
  int detected_text_track_count = 0;
  // Track ids come from the file: one that repeats is refused rather than
  // registered twice.
  std::set<uint32_t> audio_ids;
  std::set<uint32_t> video_ids;

  for (const Track& track : moov_->tracks) {
    const uint32_t track_id = track.header.track_id;
    // Every track needs a matching extends record, even a text track that is only counted below.
    const TrackExtends* trex = nullptr;
    for (const TrackExtends& t : moov_->extends.tracks) {
      if (t.track_id == track_id) {
        trex = &t;
        break;
      }
    }
    if (trex == nullptr || trex->default_sample_description_index == 0) {
      MEDIA_LOG(ERROR, media_log_) << "Track " << track_id << " has no usable track extends box";
      return false;
    }
    // The stored index is 1-based, hence the refusal of 0 above. Index 1 selects entry 0; an index
    // past the end, such as 3 with a single entry, falls back to entry 0 in the branches below.
    const size_t desc_idx = trex->default_sample_description_index - 1;
    const SampleDescription& samp_descr = track.media.information.sample_table.description;

    if (track.media.handler.type == kVideo) {
      ++detected_video_track_count;
      // The first video track that gives a valid configuration is the one played; later ones only
      // add to the detected count. Audio tracks are chosen the same way.
      if (video_config.IsValidConfig()) continue;
      if (samp_descr.video_entries.empty()) return false;
      const VideoSampleEntry& entry = desc_idx < samp_descr.video_entries.size()
                                          ? samp_descr.video_entries[desc_idx]
                                          : samp_descr.video_entries[0];
      if (!MP4DecoderConfig::ParseVideoDecoderConfig(entry, track, media_log_, &video_config)) {
        return false;
      }
      if (!video_ids.insert(track_id).second) return false;
      is_video_track_encrypted_ = video_config.is_encrypted();
      has_video_ = true;
      video_track_id_ = track_id;
      media_tracks->AddVideoTrack(video_config, std::to_string(track_id), "main",
                                  track.media.handler.name, track.media.header.language());
    } else if (track.media.handler.type == kAudio) {
      ++detected_audio_track_count;
      if (audio_config.IsValidConfig()) continue;
      if (samp_descr.audio_entries.empty()) return false;
      const AudioSampleEntry& entry = desc_idx < samp_descr.audio_entries.size()
                                          ? samp_descr.audio_entries[desc_idx]
                                          : samp_descr.audio_entries[0];
      if (!MP4DecoderConfig::ParseAudioDecoderConfig(entry, has_sbr_, media_log_,
                                                     &audio_config)) {
        return false;
      }
      if (!audio_ids.insert(track_id).second) return false;
      is_audio_track_encrypted_ = audio_config.is_encrypted();
      has_audio_ = true;
      audio_track_id_ = track_id;
      media_tracks->AddAudioTrack(audio_config, std::to_string(track_id), "main",
                                  track.media.handler.name, track.media.header.language());
    } else if (track.media.handler.type == kText) {
      ++detected_text_track_count;
    }
  }

  if (!moov_->pssh.empty()) OnEncryptedMediaInitData(moov_->pssh);

  // The config callback is mandatory, and its refusal fails the parse. It runs before init_cb_, so
  // the receiver knows the tracks before it hears that initialization is done.
  if (!config_cb_ || !config_cb_(std::move(media_tracks), TextTrackConfigMap())) {
    MEDIA_LOG(ERROR, media_log_) << "New config callback failed.";
    return false;
  }

  StreamParser::InitParameters params(kInfiniteDuration);
  const int64_t timescale = moov_->header.timescale;
  // The fragmented duration has priority over the movie header's. In the header, 0 and the
  // all-ones value both mean unknown and lead to a live stream. For example, a fragment_duration
  // of 90000 at timescale 30000 is reported as 3 seconds, recorded.
  if (moov_->extends.header.fragment_duration > 0) {
    params.duration = TimeDeltaFromRational(
        static_cast<int64_t>(moov_->extends.header.fragment_duration), timescale);
    params.liveness = LIVENESS_RECORDED;
  } else if (moov_->header.duration > 0 &&
             moov_->header.duration != std::numeric_limits<uint64_t>::max()) {
    params.duration =
        TimeDeltaFromRational(static_cast<int64_t>(moov_->header.duration), timescale);
    params.liveness = LIVENESS_RECORDED;
  } else {
    params.liveness = LIVENESS_LIVE;
  }

  if (init_cb_) {
    params.detected_audio_track_count = detected_audio_track_count;
    params.detected_video_track_count = detected_video_track_count;
    params.detected_text_track_count = detected_text_track_count;
    // Cleared before the call so that initialization is reported once; a later movie box only
    // triggers the config callback.
    InitCB init_cb = std::move(init_cb_);
    init_cb_ = nullptr;
    init_cb(params);
  }
  return true;
}

// The order matters: runs_ has to be loaded with this fragment before the end offset can be
// computed from it, and the state changes only after everything has succeeded.
bool MP4StreamParser::ParseMoof(BoxReader* reader) {
  if (!moov_) {
    MEDIA_LOG(ERROR, media_log_) << "Fragment before the movie box";
    return false;
  }
  MovieFragment moof;
  if (!moof.Parse(reader)) return false;
  // One iterator serves all fragments of the same movie box; Init loads it with the current one.
  if (!runs_) runs_ = std::make_unique<TrackRunIterator>(moov_.get(), media_log_);
  if (!runs_->Init(moof)) return false;
  if (!ComputeHighestEndOffset(moof)) return false;
  if (!moof.pssh.empty()) OnEncryptedMediaInitData(moof.pssh);
  if (new_segment_cb_) new_segment_cb_();
  ChangeState(kWaitingForMediaData);
  return true;
}

bool MP4StreamParser::ComputeHighestEndOffset(const MovieFragment& /*moof*/) {
  highest_end_offset_ = 0;
  // Single-track streams hand out each sample as soon as its bytes are there;
  // interleaved ones wait for the whole fragment, so both tracks keep pace.
  if (!(has_audio_ && has_video_)) return true;
  // Walks every run, including those of tracks that are not selected, and takes the furthest end
  // of samples and auxiliary information. Samples at 900 (100 bytes) and 1000 (4000 bytes) give
  // 5000, relative to the moof.
  for (runs_->Reset(); runs_->IsRunValid(); runs_->AdvanceRun()) {
    highest_end_offset_ = std::max(
        highest_end_offset_, SaturatingAdd(runs_->aux_info_offset(), runs_->aux_info_size()));
    while (runs_->IsSampleValid()) {
      highest_end_offset_ = std::max(
          highest_end_offset_, SaturatingAdd(runs_->sample_offset(), runs_->sample_size()));
      runs_->AdvanceSample();
    }
  }
  // The walk has used up the iterator; delivery must start again at the first run.
  runs_->Reset();
  return true;
}

bool MP4StreamParser::HaveEnoughDataToEnqueueSamples() {
  if (!(has_audio_ && has_video_)) return true;
  // With moof_head_ at 20000 and a highest end of 5000, delivery starts once the queue reaches
  // stream offset 25000.
  return queue_.tail() >= SaturatingAdd(moof_head_, highest_end_offset_);
}

// Performs a single step: finish the fragment, move to the next run, cache auxiliary information
// or emit one sample. True means progress, so Parse calls again; false with *err unset means the
// needed bytes are not queued yet, and the same step is retried on the next Parse.
bool MP4StreamParser::EnqueueSample(BufferQueue* audio_buffers, BufferQueue* video_buffers,
                                    bool* err) {
  if (!runs_->IsRunValid()) {
    // The fragment is done: deliver what it gave, then skip the rest of its
    // media data once it has all been queued.
    if (!SendAndFlushSamples(audio_buffers, video_buffers)) {
      *err = true;
      return false;
    }
    // Until the trim succeeds the state does not change, so the next Parse comes back here with no
    // valid run and empty buffer queues, and the end-of-segment callback is still to come.
    if (!queue_.Trim(mdat_tail_)) return false;
    ChangeState(kParsingTopLevelBoxes);
    if (end_of_segment_cb_) end_of_segment_cb_();
    return true;
  }

  if (!runs_->IsSampleValid()) {
    runs_->AdvanceRun();
    return true;
  }

  const uint8_t* buf;
  int buf_size;
  queue_.Peek(&buf, &buf_size);
  if (buf_size == 0) return false;

  const bool audio = has_audio_ && audio_track_id_ == runs_->track_id();
  const bool video = has_video_ && video_track_id_ == runs_->track_id();
  // Runs of tracks that were not selected are skipped whole, without waiting for their bytes.
  if (!audio && !video) {
    runs_->AdvanceRun();
    return true;
  }

  // This comes before the sample is read because its decryption data depends on it. Returning
  // after the caching lets the next pass handle the sample itself.
  if (runs_->AuxInfoNeedsToBeCached()) {
    const int64_t aux_offset = SaturatingAdd(runs_->aux_info_offset(), moof_head_);
    // Bytes before the queue's head have been dropped and cannot come back, so waiting for them
    // would never end.
    if (aux_offset < queue_.head()) {
      MEDIA_LOG(ERROR, media_log_) << "Auxiliary information lies before the fragment";
      *err = true;
      return false;
    }
    queue_.PeekAt(aux_offset, &buf, &buf_size);
    if (buf_size < runs_->aux_info_size()) return false;
    *err = !runs_->CacheAuxInfo(buf, buf_size);
    return !*err;
  }

  const int sample_size = runs_->sample_size();
  const int64_t sample_offset = SaturatingAdd(runs_->sample_offset(), moof_head_);
  // Sizes and offsets are the stream's word: a sample that would lie before
  // the fragment or have a negative size can never arrive.
  if (sample_size < 0 || sample_offset < queue_.head()) {
    MEDIA_LOG(ERROR, media_log_) << "Sample lies outside the fragment's data";
    *err = true;
    return false;
  }
  queue_.PeekAt(sample_offset, &buf, &buf_size);
  if (buf_size < sample_size) return false;
  static const uint8_t kNoBytes[1] = {0};
  // A zero-length sample passes the size test even if PeekAt gave no pointer; a non-null address
  // keeps null out of the copies below.
  if (buf == nullptr) buf = kNoBytes;

  std::unique_ptr<DecryptConfig> decrypt_config;
  std::vector<SubsampleEntry> subsamples;
  if (runs_->is_encrypted()) {
    decrypt_config = runs_->GetDecryptConfig();
    if (!decrypt_config) {
      *err = true;
      return false;
    }
    // Copied because the conversions below shift byte counts, and the subsample map has to follow
    // them.
    subsamples = decrypt_config->subsamples();
  }

  std::vector<uint8_t> frame_buf;
  if (video && convert_video_to_annex_b_) {
    // The conversion works on a copy, so the queued bytes stay as they arrived.
    frame_buf.assign(buf, buf + sample_size);
    // Formats without a converter pass unchanged.
    const auto& converter = runs_->video_description().frame_bitstream_converter;
    if (converter && !converter->ConvertFrame(&frame_buf, runs_->is_keyframe(), &subsamples)) {
      MEDIA_LOG(ERROR, media_log_) << "Failed to prepare video sample for decode";
      *err = true;
      return false;
    }
  }
  if (audio && ESDescriptor::IsAAC(runs_->audio_description().esds.object_type)) {
    frame_buf.assign(buf, buf + sample_size);
    if (!PrepareAACBuffer(runs_->audio_description().esds.aac, &frame_buf, &subsamples)) {
      MEDIA_LOG(ERROR, media_log_) << "Failed to prepare AAC sample for " << "decode";
      *err = true;
      return false;
    }
  }

  if (decrypt_config) {
    // Key id and IV carry over; only the map is replaced by the adjusted one. With no subsamples
    // the original config is kept.
    if (!subsamples.empty()) {
      decrypt_config = std::make_unique<DecryptConfig>(decrypt_config->key_id(),
                                                       decrypt_config->iv(), subsamples);
    }
  } else if ((audio && is_audio_track_encrypted_) || (video && is_video_track_encrypted_)) {
    // A clear sample inside an encrypted track.
    decrypt_config = std::make_unique<DecryptConfig>("1", "", std::vector<SubsampleEntry>());
  }

  const StreamParserBuffer::Type type =
      audio ? StreamParserBuffer::AUDIO : StreamParserBuffer::VIDEO;
  // frame_buf is filled only if a branch above copied the sample; otherwise the queue's bytes are
  // used directly.
  std::shared_ptr<StreamParserBuffer> stream_buf =
      frame_buf.empty()
          ? StreamParserBuffer::CopyFrom(buf, sample_size, runs_->is_keyframe(), type, 0)
          : StreamParserBuffer::CopyFrom(frame_buf.data(), static_cast<int>(frame_buf.size()),
                                         runs_->is_keyframe(), type, 0);
  if (decrypt_config) stream_buf->set_decrypt_config(std::move(decrypt_config));
  // The iterator's getters describe the current sample, so the times must be read before
  // AdvanceSample moves on.
  stream_buf->set_duration(runs_->duration());
  stream_buf->set_timestamp(runs_->cts());
  stream_buf->SetDecodeTimestamp(runs_->dts());

  if (audio) {
    audio_buffers->push_back(std::move(stream_buf));
  } else {
    video_buffers->push_back(std::move(stream_buf));
  }
  runs_->AdvanceSample();
  return true;
}

// Nothing to send counts as success, but samples without a callback to take them are an error.
// Both queues are emptied even if the callback refuses, so no sample is offered twice.
bool MP4StreamParser::SendAndFlushSamples(BufferQueue* audio_buffers,
                                          BufferQueue* video_buffers) {
  if (audio_buffers->empty() && video_buffers->empty()) return true;
  const bool ok =
      new_buffers_cb_ && new_buffers_cb_(*audio_buffers, *video_buffers, TextBufferQueueMap());
  audio_buffers->clear();
  video_buffers->clear();
  return ok;
}

// Walks box headers from mdat_tail_ to find where media boxes end, then frees the bytes no longer
// needed. With mdat_tail_ at 500, a bound of 800 and a box of 1000 bytes, mdat_tail_ becomes 1500
// but only bytes below 800 are dropped; later calls skip the loop until the bound passes 1500.
bool MP4StreamParser::ReadAndDiscardMDATsUntil(int64_t max_clear_offset) {
  bool err = false;
  const int64_t upper_bound = std::min(max_clear_offset, queue_.tail());
  while (mdat_tail_ < upper_bound) {
    const uint8_t* buf;
    int size;
    queue_.PeekAt(mdat_tail_, &buf, &size);
    FourCC type;
    uint64_t box_size;
    // A header that is not fully queued stops the walk without an error, and the next call resumes
    // at the same mdat_tail_.
    if (!BoxReader::StartTopLevelBox(buf, size, media_log_, &type, &box_size, &err)) break;
    if (type != FOURCC_MDAT) {
      MEDIA_LOG(INFO, media_log_) << "Unexpected box type while parsing MDATs: "
                                  << FourCCToString(type);
    }
    // The size is an unsigned 64-bit value from the stream; clamping it before the cast keeps it
    // from turning negative and moving mdat_tail_ backwards.
    mdat_tail_ = box_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                     ? std::numeric_limits<int64_t>::max()
                     : SaturatingAdd(mdat_tail_, static_cast<int64_t>(box_size));
  }
  queue_.Trim(std::min(mdat_tail_, upper_bound));
  return !err;
}

// The added ADTS header is never encrypted, so the subsample map has to count it as clear. A
// 200-byte frame without a map grows to 207 bytes and gets the entry {7 clear, 200 encrypted}; a
// first entry of {10, 190} becomes {17, 190}.
bool MP4StreamParser::PrepareAACBuffer(const AAC& aac_config, std::vector<uint8_t>* frame_buf,
                                       std::vector<SubsampleEntry>* subsamples) const {
  if (!convert_aac_to_adts_) return true;
  if (!aac_config.ConvertEsdsToADTS(frame_buf)) return false;
  constexpr uint32_t kAdtsHeaderSize = 7;
  if (subsamples->empty()) {
    subsamples->push_back(SubsampleEntry(
        kAdtsHeaderSize, static_cast<uint32_t>(frame_buf->size()) - kAdtsHeaderSize));
  } else {
    (*subsamples)[0].clear_bytes += kAdtsHeaderSize;
  }
  return true;
}

// Joins the complete pssh boxes in file order into one block, the layout that the CENC init data
// type stands for, and reports them in a single call.
void MP4StreamParser::OnEncryptedMediaInitData(
    const std::vector<ProtectionSystemSpecificHeader>& headers) {
  std::vector<uint8_t> init_data;
  for (const ProtectionSystemSpecificHeader& header : headers) {
    init_data.insert(init_data.end(), header.raw_box.begin(), header.raw_box.end());
  }
  if (encrypted_media_init_data_cb_) encrypted_media_init_data_cb_(EmeInitDataType::CENC, init_data);
}

bool CreateChunkDataFromSidxBox(BoxReader* reader, uint64_t box_offset, ChunkData* chunk_data) {
  SegmentIndex sidx;
  if (!sidx.Parse(reader)) return false;
  // The first offset counts from the end of the index box. A 68-byte box at 1000 with first_offset
  // 0 and references of 5000 and 6000 bytes gives chunks at 1068 and 6068.
  uint64_t offset = box_offset + reader->box_size() + sidx.first_offset;
  // Converts timescale units to microseconds: at timescale 1000, a first subsegment of 2000 units
  // makes the second chunk start 2000000 after the first.
  uint64_t start_time = sidx.earliest_presentation_time * 1000000 / sidx.timescale;
  std::vector<ChunkData::Chunk> chunks;
  chunks.reserve(sidx.references.size());
  for (const SegmentIndexReference& ref : sidx.references) {
    ChunkData::Chunk chunk;
    chunk.offset = offset;
    chunk.size = ref.referenced_size;
    chunk.start_time = static_cast<TimeDelta>(start_time);
    chunks.push_back(chunk);
    start_time += static_cast<uint64_t>(ref.subsegment_duration) * 1000000 / sidx.timescale;
    offset += ref.referenced_size;
  }
  *chunk_data = ChunkData(std::move(chunks));
  return true;
}

}  // namespace mp4
}  // namespace media
