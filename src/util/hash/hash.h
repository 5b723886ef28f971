// The foundation library's own seeded string hashes and the 64-bit string
// fingerprint, with streaming forms that give the same value for any split
// of the input:
//
//   Hasher32 hasher;
//   hasher.Reset(seed);
//   hasher.AddString(part1.data(), part1.size());
//   hasher.AddString(part2.data(), part2.size());
//   uint32_t h = hasher.Result();  // == Hash32StringWithSeed(part1 + part2, seed)
//
// Inputs are cut into 12-byte (32-bit) or 24-byte (64-bit) chunks; each chunk
// is folded by a prime-multiplier block hash seeded with the running state
// and mixed with Bob Jenkins' lookup2 (lookup8) mix. Not for security.
#ifndef UTIL_HASH_HASH_H_
#define UTIL_HASH_HASH_H_

#include <cstddef>
#include <cstdint>

// Block hashes: h = seed; h = h * P[i % 16] ^ unit_i * P[(i + 8) % 16] over
// 16-bit (32-bit) little-endian units, the last one zero-padded.
uint32_t Hash32StringWithSeedReferenceImplementation(const char* s, size_t len, uint32_t seed);
uint64_t Hash64StringWithSeedReferenceImplementation(const char* s, size_t len, uint64_t seed);

// The string hashes; an empty input yields the seed.
uint32_t Hash32StringWithSeed(const char* s, size_t len, uint32_t seed);
uint64_t Hash64StringWithSeed(const char* s, size_t len, uint64_t seed);

// 64-bit fingerprint from two 32-bit string hashes; never 0 or 1. Both forms
// return the same value; the interleaved one reads the input once.
uint64_t FingerprintReferenceImplementation(const char* s, size_t len);
uint64_t FingerprintInterleavedImplementation(const char* s, size_t len);

namespace util_hash_internal {

// The streaming state shared by Hasher32 and Hasher64: mixing words a, b, c,
// a buffer of one chunk, the buffered count, the total added (kept, not used
// in the result) and the done flag.
template <typename Word, size_t kChunkBytes>
class StreamingHasher {
 public:
  void Reset(Word seed);
  // Ends the process when called after Result().
  void AddString(const char* s, size_t len);
  // The hash of everything added, equal to the one-shot hash with the seed.
  Word Result();

 private:
  void ProcessBuffer();

  Word a_, b_, c_;
  char buffer_[kChunkBytes];
  uint32_t buffered_;
  Word total_;
  bool done_;
};

}  // namespace util_hash_internal

// Streaming Hash32StringWithSeed. Not thread-safe.
class Hasher32 : public util_hash_internal::StreamingHasher<uint32_t, 12> {
 public:
  explicit Hasher32(uint32_t seed = 0) { Reset(seed); }
  // Result(), with 0xffffffff (reserved by callers) mapped to 0xfffffffe.
  uint32_t ResultNonReserved();
};

// Streaming Hash64StringWithSeed. Not thread-safe.
class Hasher64 : public util_hash_internal::StreamingHasher<uint64_t, 24> {
 public:
  explicit Hasher64(uint64_t seed = 0) { Reset(seed); }
};

#endif  // UTIL_HASH_HASH_H_
