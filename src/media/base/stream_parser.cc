/*
 * Implements the records a stream parser reports with: text track comparison, time and index
 * lookups over a chunk list, and the merge of per-type sample queues into one decode order. Time
 * lookups use binary search and therefore need chunks sorted by start time, which the constructor
 * does not check.
 */
#include "media/base/stream_parser.h"

#include <algorithm>

namespace media {

TextTrackConfig::TextTrackConfig() = default;

TextTrackConfig::TextTrackConfig(TextKind kind, const std::string& label,
                                 const std::string& language, const std::string& id)
    : kind_(kind), label_(label), language_(language), id_(id) {}

bool TextTrackConfig::Matches(const TextTrackConfig& config) const {
  return kind_ == config.kind_ && label_ == config.label_ && language_ == config.language_ &&
         id_ == config.id_;
}

ChunkData::ChunkData() = default;

ChunkData::ChunkData(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {}

uint64_t ChunkData::ChunkForTimeDelta(TimeDelta t) const {
  if (t == 0 || chunks_.empty()) return 0;
  // Finds the first chunk starting after t; the one before it holds t. With starts 0, 10 and 20, t
  // = 10 finds index 2 and returns 1, while t = 25 finds the end and returns 2.
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), t,
                             [](TimeDelta v, const Chunk& c) { return v < c.start_time; });
  if (it == chunks_.end()) return chunks_.size() - 1;
  if (it == chunks_.begin()) return 0;
  return static_cast<uint64_t>(it - chunks_.begin()) - 1;
}

uint64_t ChunkData::OffsetForTimeDelta(TimeDelta t) const {
  if (t == 0 || chunks_.empty()) return 0;
  return OffsetForChunk(ChunkForTimeDelta(t));
}

uint64_t ChunkData::OffsetForChunk(uint64_t index) const {
  return index < chunks_.size() ? chunks_[index].offset : 0;
}

uint64_t ChunkData::SizeForChunk(uint64_t index) const {
  return index < chunks_.size() ? chunks_[index].size : 0;
}

TimeDelta ChunkData::ChunkStartTime(uint64_t index) const {
  return index < chunks_.size() ? chunks_[index].start_time : 0;
}

StreamParser::InitParameters::InitParameters(TimeDelta duration) : duration(duration) {}

StreamParser::StreamParser() = default;
StreamParser::~StreamParser() = default;

bool MergeBufferQueues(const BufferQueue& audio_buffers, const BufferQueue& video_buffers,
                       const StreamParser::TextBufferQueueMap& text_buffers,
                       BufferQueue* merged_buffers) {
  std::vector<const BufferQueue*> queues;
  if (!audio_buffers.empty()) queues.push_back(&audio_buffers);
  if (!video_buffers.empty()) queues.push_back(&video_buffers);
  for (const auto& text : text_buffers) {
    if (!text.second.empty()) queues.push_back(&text.second);
  }
  if (queues.empty()) return true;

  // Samples already merged set a lower bound for new ones; with an empty output there is no bound
  // yet.
  DecodeTimestamp last = kNoDecodeTimestamp;
  if (!merged_buffers->empty()) last = merged_buffers->back()->GetDecodeTimestamp();

  std::vector<size_t> next(queues.size(), 0);
  while (true) {
    int picked = -1;
    DecodeTimestamp picked_time = 0;
    for (size_t q = 0; q < queues.size(); ++q) {
      if (next[q] >= queues[q]->size()) continue;
      const DecodeTimestamp t = (*queues[q])[next[q]]->GetDecodeTimestamp();
      // Tests the front of each unfinished queue, so disorder inside a queue is caught as well:
      // times 10, 5 append 10, then fail on 5.
      if (last != kNoDecodeTimestamp && t < last) return false;
      // The strict comparison keeps the earlier queue on equal times, which gives audio, video,
      // then text by ascending map key. Audio 0, 20 and video 10 merge as 0, 10, 20.
      if (picked < 0 || t < picked_time) {
        picked = static_cast<int>(q);
        picked_time = t;
      }
    }
    if (picked < 0) return true;
    // Copies the shared pointer only, so the input queues and the output refer to the same sample.
    merged_buffers->push_back((*queues[picked])[next[picked]]);
    last = picked_time;
    ++next[picked];
  }
}

}  // namespace media
