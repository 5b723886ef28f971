/*
 * Turns a track's size, chunk-offset and sample-to-chunk tables into a map from each chunk's first
 * sample index to that chunk's positions. Both constructors hand their tables to Build, which
 * fills the map once; the getters then go through Lookup and only read it. A nonzero
 * constant_size_ tells the getters to compute positions by multiplication, while 0 means each
 * sample's end was stored.
 */
#include "vr/pelton/video/mp4/mp4_sample_table.h"

#include <algorithm>

#include "glog/logging.h"

namespace vr_pelton {

std::unique_ptr<MP4SampleTable> MP4SampleTable::CreateFromTrack(const media::mp4::Track& track,
                                                                uint64_t data_size) {
  const media::mp4::SampleTable& stbl = track.media.information.sample_table;
  const media::mp4::SampleSize& sizes = stbl.sample_size;
  if (sizes.sample_size != 0) {
    return std::make_unique<MP4SampleTable>(sizes.sample_size, sizes.sample_count,
                                            stbl.chunk_offset.offsets,
                                            stbl.sample_to_chunk.entries, data_size);
  }
  return std::make_unique<MP4SampleTable>(sizes.sizes, stbl.chunk_offset.offsets,
                                          stbl.sample_to_chunk.entries, data_size);
}

MP4SampleTable::MP4SampleTable(const std::vector<uint32_t>& sizes,
                               const std::vector<uint64_t>& chunk_offsets,
                               const std::vector<media::mp4::SampleToChunkEntry>& sample_to_chunk,
                               uint64_t data_size) {
  Build(sizes.size(), &sizes, 0, chunk_offsets, sample_to_chunk, data_size);
}

MP4SampleTable::MP4SampleTable(uint32_t constant_size, uint32_t count,
                               const std::vector<uint64_t>& chunk_offsets,
                               const std::vector<media::mp4::SampleToChunkEntry>& sample_to_chunk,
                               uint64_t data_size) {
  // With a count of 0 the loop in Build never runs, so its division by constant_size cannot divide
  // by zero.
  if (constant_size == 0) count = 0;
  Build(count, nullptr, constant_size, chunk_offsets, sample_to_chunk, data_size);
}

void MP4SampleTable::Build(uint64_t declared_count, const std::vector<uint32_t>* sizes,
                           uint32_t constant_size, const std::vector<uint64_t>& chunk_offsets,
                           const std::vector<media::mp4::SampleToChunkEntry>& sample_to_chunk,
                           uint64_t data_size) {
  constant_size_ = constant_size;
  // Capped so that the final sample count fits the 32-bit sample_count_.
  declared_count = std::min<uint64_t>(declared_count, std::numeric_limits<uint32_t>::max());
  uint64_t first = 0;  // index of the chunk's first sample
  // The entry index carries over between chunks, so both tables are walked once. With entries
  // (first chunk 1, 3 samples) and (first chunk 3, 1 sample) and four chunks, the map keys become
  // 0, 3, 6 and 7, and the sample count 8.
  size_t e = 0;
  bool stop = sample_to_chunk.empty();
  for (size_t j = 0; j < chunk_offsets.size() && !stop && first < declared_count; ++j) {
    // Chunk numbers in the table count from 1. A table whose first-chunk
    // numbers do not increase simply stays on its current entry.
    while (e + 1 < sample_to_chunk.size() &&
           static_cast<uint64_t>(j) + 1 >= sample_to_chunk[e + 1].first_chunk) {
      ++e;
    }
    uint64_t n = std::min<uint64_t>(sample_to_chunk[e].samples_per_chunk, declared_count - first);
    // A chunk without samples gets no map entry, and the chunks after it still count.
    if (n == 0) continue;
    ChunkSampleTable chunk;
    const uint64_t offset = chunk_offsets[j];
    if (sizes != nullptr) {
      chunk.positions.reserve(n + 1);
      chunk.positions.push_back(offset);
      uint64_t end = offset;
      for (uint64_t k = 0; k < n; ++k) {
        const uint32_t size = (*sizes)[first + k];
        // A sample ending exactly at data_size is kept. The first one past it, or past 64 bits,
        // cuts this chunk to the k samples before it and ends the whole table, so sample indexes
        // stay free of gaps.
        if (__builtin_add_overflow(end, size, &end) || end > data_size) {
          n = k;
          stop = true;
          break;
        }
        chunk.positions.push_back(end);
      }
    } else {
      chunk.positions.push_back(offset);
      // Samples that end before the end of the data (at most 2^64 - 1).
      const uint64_t fit = offset > data_size ? 0 : (data_size - offset) / constant_size;
      // With offset 100, data_size 1000 and samples of 400 bytes, fit is 900 / 400 = 2, so a chunk
      // of 3 is cut to 2.
      if (fit < n) {
        n = fit;
        stop = true;
      }
    }
    if (n == 0) break;
    chunk.sample_count = static_cast<uint32_t>(n);
    sample_to_chunk_.emplace(first, std::move(chunk));
    first += n;
  }
  sample_count_ = static_cast<uint32_t>(first);
}

const MP4SampleTable::ChunkSampleTable& MP4SampleTable::Lookup(uint32_t sample,
                                                               uint32_t* index_in_chunk) const {
  CHECK(sample < sample_count_) << "sample " << sample << " of " << sample_count_;
  // Finds the first chunk starting after the sample, then steps back one. With keys 0, 3 and 6,
  // sample 4 lands on key 3 with index 1.
  auto entry = sample_to_chunk_.upper_bound(sample);
  CHECK(entry != sample_to_chunk_.begin());
  --entry;
  *index_in_chunk = static_cast<uint32_t>(sample - entry->first);
  return entry->second;
}

uint64_t MP4SampleTable::GetChunkPosition(uint32_t sample) const {
  uint32_t k;
  return Lookup(sample, &k).positions.front();
}

uint64_t MP4SampleTable::GetChunkSize(uint32_t sample) const {
  uint32_t k;
  const ChunkSampleTable& chunk = Lookup(sample, &k);
  // Counts only the samples kept, so a clipped chunk reports its clipped size. Widening before
  // multiplying avoids 32-bit wraparound.
  if (constant_size_ != 0) return static_cast<uint64_t>(chunk.sample_count) * constant_size_;
  return chunk.positions.back() - chunk.positions.front();
}

uint64_t MP4SampleTable::GetPosition(uint32_t sample) const {
  uint32_t k;
  const ChunkSampleTable& chunk = Lookup(sample, &k);
  if (constant_size_ != 0) return chunk.positions.front() + static_cast<uint64_t>(k) * constant_size_;
  return chunk.positions[k];
}

uint32_t MP4SampleTable::GetSize(uint32_t sample) const {
  uint32_t k;
  const ChunkSampleTable& chunk = Lookup(sample, &k);
  if (constant_size_ != 0) return constant_size_;
  // Index k + 1 exists even for the chunk's last sample, because positions holds one element more
  // than the chunk has samples.
  return static_cast<uint32_t>(chunk.positions[k + 1] - chunk.positions[k]);
}

}  // namespace vr_pelton
