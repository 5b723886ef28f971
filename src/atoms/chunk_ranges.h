// Where a track's samples lie in its file: the byte range of every chunk,
// from the sample table's sizes (stsz), sample-to-chunk runs (stsc) and
// chunk offsets (stco or co64).
//
//   std::string why;
//   bool ok = dioptra::ForEachChunk(stsz_payload, stsc_payload, offsets,
//       [&](uint64_t offset, uint64_t length) { end = std::max(end, offset + length); },
//       &why);
#ifndef ATOMS_CHUNK_RANGES_H_
#define ATOMS_CHUNK_RANGES_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dioptra {

// Calls `chunk` with the offset and length of every chunk, in table order.
// `stsz` and `stsc` are the payloads of those boxes (from their version and
// flags on). False, with the reason in `why`, when the tables are short or
// disagree with each other; the chunks before the fault have then been
// visited.
bool ForEachChunk(const std::string& stsz, const std::string& stsc,
                  const std::vector<uint64_t>& offsets,
                  const std::function<void(uint64_t offset, uint64_t length)>& chunk,
                  std::string* why);

}  // namespace dioptra

#endif  // ATOMS_CHUNK_RANGES_H_
