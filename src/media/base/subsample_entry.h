// One run of a protected sample: `clear_bytes` in the clear followed by
// `cypher_bytes` encrypted. A list of entries covers a sample from its first
// byte; an empty list means the whole sample is protected.
#ifndef MEDIA_BASE_SUBSAMPLE_ENTRY_H_
#define MEDIA_BASE_SUBSAMPLE_ENTRY_H_

#include <cstdint>

namespace media {

struct SubsampleEntry {
  SubsampleEntry() = default;
  SubsampleEntry(uint32_t clear_bytes, uint32_t cypher_bytes)
      : clear_bytes(clear_bytes), cypher_bytes(cypher_bytes) {}

  uint32_t clear_bytes = 0;
  uint32_t cypher_bytes = 0;
};

}  // namespace media

#endif  // MEDIA_BASE_SUBSAMPLE_ENTRY_H_
