/*
 * Checks the sample size and sample-to-chunk tables against their claimed counts, then walks the
 * runs once, adding up the sample sizes of each chunk and handing its range to the callback. A
 * running sample index ties the tables together, so chunks must be visited in ascending order.
 */
#include "atoms/chunk_ranges.h"

namespace dioptra {
namespace {

uint32_t Get32(const std::string& b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(b[at + 3])};
}

}  // namespace

bool ForEachChunk(const std::string& stsz, const std::string& stsc,
                  const std::vector<uint64_t>& offsets,
                  const std::function<void(uint64_t offset, uint64_t length)>& chunk,
                  std::string* why) {
  if (stsz.size() < 12) return *why = "short stsz", false;
  const uint32_t constant_size = Get32(stsz, 4);
  const uint32_t sample_count = Get32(stsz, 8);
  // Sizes follow a 12-byte head, 4 bytes each, and only when there is no constant size. Dividing
  // the bytes present avoids overflow from multiplying a claimed count.
  if (constant_size == 0 && (stsz.size() - 12) / 4 < sample_count) {
    return *why = "stsz shorter than its count", false;
  }
  if (stsc.size() < 8) return *why = "short stsc", false;
  const uint32_t runs = Get32(stsc, 4);
  if ((stsc.size() - 8) / 12 < runs) return *why = "stsc shorter than its count", false;
  const uint64_t chunk_count = offsets.size();

  uint64_t sample = 0;
  uint64_t chunks = 0;
  for (uint32_t run = 0; run < runs; ++run) {
    const size_t at = 8 + 12 * size_t{run};
    const uint64_t first = Get32(stsc, at);
    const uint32_t per_chunk = Get32(stsc, at + 4);
    // A run lasts until the next run's first chunk. Chunks are numbered from 1, so with 5 chunks,
    // runs starting at 1 and 4 cover 1 to 3 and 4 to 5.
    const uint64_t next_first = run + 1 < runs ? Get32(stsc, at + 12) : chunk_count + 1;
    if (first == 0 || next_first < first || next_first > chunk_count + 1) {
      return *why = "inconsistent stsc", false;
    }
    for (uint64_t c = first; c < next_first; ++c) {
      // `sample` never exceeds sample_count, so the subtraction cannot wrap, and the size lookups
      // below stay inside the table.
      if (per_chunk > sample_count - sample) {
        return *why = "more samples in chunks than in stsz", false;
      }
      // Multiplied, not summed: a chunk of one size may claim billions of
      // samples without a table to back them.
      uint64_t length = uint64_t{per_chunk} * constant_size;
      for (uint32_t s = 0; constant_size == 0 && s < per_chunk; ++s) {
        length += Get32(stsz, 12 + 4 * (sample + s));
      }
      sample += per_chunk;
      ++chunks;
      chunk(offsets[c - 1], length);
    }
  }
  // Catches leftover samples and chunks no run covers, such as a first run starting at chunk 2.
  if (sample != sample_count || chunks != chunk_count) {
    return *why = "sample and chunk counts disagree", false;
  }
  return true;
}

}  // namespace dioptra
