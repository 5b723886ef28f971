// Where every sample of one MP4 track lies in the file: its position and
// size, and the position and size of the chunk that holds it, from the
// track's sample-size, chunk-offset and sample-to-chunk tables.
//
//   auto table = MP4SampleTable::CreateFromTrack(track, file_size);
//   for (uint32_t i = 0; i < table->sample_count(); ++i) Read(table->GetPosition(i), ...);
//
// Tables that disagree are clipped to the samples they describe
// consistently: the sample count is the number of samples that both have a
// size and lie in a chunk, and stops before the first sample whose bytes
// would end past `data_size` or past 2^64. Lookups of a sample at or beyond
// `sample_count()` are programming errors (checked).
#ifndef VR_PELTON_VIDEO_MP4_MP4_SAMPLE_TABLE_H_
#define VR_PELTON_VIDEO_MP4_MP4_SAMPLE_TABLE_H_

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "media/formats/mp4/box_definitions.h"

namespace vr_pelton {

class MP4SampleTable {
 public:
  // The chunk's offset in the file, then the end of each of its samples, so
  // sample k of the chunk spans [positions[k], positions[k + 1]). Tables of
  // one constant sample size keep only the offset and compute the rest.
  struct ChunkSampleTable {
    std::vector<uint64_t> positions;
    uint32_t sample_count = 0;
  };

  static constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

  // `data_size`: the length of the file the offsets point into, when known.
  static std::unique_ptr<MP4SampleTable> CreateFromTrack(const media::mp4::Track& track,
                                                         uint64_t data_size = kUnlimited);

  // One size per sample.
  MP4SampleTable(const std::vector<uint32_t>& sizes, const std::vector<uint64_t>& chunk_offsets,
                 const std::vector<media::mp4::SampleToChunkEntry>& sample_to_chunk,
                 uint64_t data_size = kUnlimited);
  // `count` samples of `constant_size` bytes each (not 0).
  MP4SampleTable(uint32_t constant_size, uint32_t count,
                 const std::vector<uint64_t>& chunk_offsets,
                 const std::vector<media::mp4::SampleToChunkEntry>& sample_to_chunk,
                 uint64_t data_size = kUnlimited);

  uint32_t sample_count() const { return sample_count_; }

  uint64_t GetChunkPosition(uint32_t sample) const;
  uint64_t GetChunkSize(uint32_t sample) const;
  uint64_t GetPosition(uint32_t sample) const;
  uint32_t GetSize(uint32_t sample) const;

 private:
  void Build(uint64_t declared_count, const std::vector<uint32_t>* sizes,
             uint32_t constant_size, const std::vector<uint64_t>& chunk_offsets,
             const std::vector<media::mp4::SampleToChunkEntry>& sample_to_chunk,
             uint64_t data_size);
  // The chunk holding `sample` and the sample's index inside it.
  const ChunkSampleTable& Lookup(uint32_t sample, uint32_t* index_in_chunk) const;

  uint32_t sample_count_ = 0;
  uint32_t constant_size_ = 0;
  std::map<uint64_t, ChunkSampleTable> sample_to_chunk_;
};

}  // namespace vr_pelton

#endif  // VR_PELTON_VIDEO_MP4_MP4_SAMPLE_TABLE_H_
