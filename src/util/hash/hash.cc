/*
 * Computes seeded 32- and 64-bit string hashes, a fingerprint built from two 32-bit hashes, and
 * the streaming form of both hashes. The one-shot, interleaved and streaming paths share one
 * round: hash a chunk with the running c as seed, then mix the result into b and c. They agree
 * only while they use the same chunk sizes, start values and order of steps, so a change to one
 * path must be made in the others. Only the last chunk may be short.
 */
#include "util/hash/hash.h"

#include <algorithm>
#include <cstring>

#include "absl/base/internal/raw_logging.h"
#include "util/hash/jenkins_mix.h"

namespace {

// Each multiplier is slightly above 2^16 (2^32 in the 64-bit table), so a multiplication carries
// the low half of the word into the high half and still keeps a contribution in the low half.
constexpr uint32_t kP32[16] = {65537, 65539, 65543, 65551, 65557, 65563, 65579, 65581,
                               65587, 65599, 65609, 65617, 65629, 65633, 65647, 65651};
constexpr uint64_t kP64[16] = {
    4294967311ULL, 4294967357ULL, 4294967371ULL, 4294967377ULL, 4294967387ULL, 4294967389ULL,
    4294967459ULL, 4294967477ULL, 4294967497ULL, 4294967513ULL, 4294967539ULL, 4294967543ULL,
    4294967549ULL, 4294967561ULL, 4294967563ULL, 4294967569ULL};

// The argument's value is ignored; its type picks the constant of the right width.
constexpr uint32_t Golden(uint32_t) { return 0x12f905ff; }
constexpr uint64_t Golden(uint64_t) { return 0x2c2ca38cd0cc731bULL; }

// The block hash over little-endian units of sizeof(Word) / 2 bytes, the
// last one zero-padded.
template <typename Word>
Word BlockHash(const char* s, size_t len, Word seed, const Word (&primes)[16]) {
  constexpr size_t kUnit = sizeof(Word) / 2;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  Word h = seed;
  size_t i = 0;
  for (size_t pos = 0; pos < len; pos += kUnit, ++i) {
    Word u = 0;
    // Bytes are shifted into place one by one, so the result does not depend on the host's byte
    // order and no read is unaligned or past len. Missing bytes stay zero.
    for (size_t k = 0; k < kUnit && pos + k < len; ++k) u |= static_cast<Word>(p[pos + k]) << (8 * k);
    // State and input use multipliers eight places apart, so they never share one in the same
    // step. The index restarts with each call: a full chunk has six units and uses entries 0 to 5
    // and 8 to 13.
    h = (h * primes[i % 16]) ^ (u * primes[(i + 8) % 16]);
  }
  return h;
}

inline uint32_t BlockHash(const char* s, size_t len, uint32_t seed) {
  return BlockHash<uint32_t>(s, len, seed, kP32);
}
inline uint64_t BlockHash(const char* s, size_t len, uint64_t seed) {
  return BlockHash<uint64_t>(s, len, seed, kP64);
}

template <typename Word, size_t kChunk>
Word StringHash(const char* s, size_t len, Word seed) {
  Word b = Golden(Word{}), c = seed;
  for (size_t pos = 0; pos < len; pos += kChunk) {
    // Seeding with c chains the chunks, so their order matters. With no chunks the loop is skipped
    // and c is still the seed.
    Word a = BlockHash(s + pos, std::min(kChunk, len - pos), c);
    util_hash::JenkinsMix(a, b, c);
  }
  return c;
}

}  // namespace

uint32_t Hash32StringWithSeedReferenceImplementation(const char* s, size_t len, uint32_t seed) {
  return BlockHash(s, len, seed);
}

uint64_t Hash64StringWithSeedReferenceImplementation(const char* s, size_t len, uint64_t seed) {
  return BlockHash(s, len, seed);
}

uint32_t Hash32StringWithSeed(const char* s, size_t len, uint32_t seed) {
  return StringHash<uint32_t, 12>(s, len, seed);
}

uint64_t Hash64StringWithSeed(const char* s, size_t len, uint64_t seed) {
  return StringHash<uint64_t, 24>(s, len, seed);
}

namespace {

constexpr uint32_t kFingerprintSeedHi = 0xabc;
constexpr uint32_t kFingerprintSeedLo = 0xdef;

// Puts hi in the upper half. A raw value of 0 becomes the constant itself, and 1 becomes the
// constant with its lowest bit flipped.
uint64_t FinishFingerprint(uint32_t hi, uint32_t lo) {
  uint64_t f = (static_cast<uint64_t>(hi) << 32) | lo;
  // 0 and 1 are kept free for callers that use them as markers.
  if (f < 2) f ^= 0x130f9bef94a0a928ULL;
  return f;
}

}  // namespace

uint64_t FingerprintReferenceImplementation(const char* s, size_t len) {
  return FinishFingerprint(Hash32StringWithSeed(s, len, kFingerprintSeedHi),
                           Hash32StringWithSeed(s, len, kFingerprintSeedLo));
}

uint64_t FingerprintInterleavedImplementation(const char* s, size_t len) {
  constexpr size_t kChunk = 12;
  uint32_t b_hi = Golden(uint32_t{}), c_hi = kFingerprintSeedHi;
  uint32_t b_lo = Golden(uint32_t{}), c_lo = kFingerprintSeedLo;
  for (size_t pos = 0; pos < len; pos += kChunk) {
    const size_t n = std::min(kChunk, len - pos);
    // Both hashes read the same chunk but keep separate b and c, which is what makes the result
    // equal to two full passes.
    uint32_t a_hi = BlockHash(s + pos, n, c_hi);
    uint32_t a_lo = BlockHash(s + pos, n, c_lo);
    util_hash::JenkinsMix(a_hi, b_hi, c_hi);
    util_hash::JenkinsMix(a_lo, b_lo, c_lo);
  }
  return FinishFingerprint(c_hi, c_lo);
}

namespace util_hash_internal {

template <typename Word, size_t kChunkBytes>
void StreamingHasher<Word, kChunkBytes>::Reset(Word seed) {
  // The value given to a_ is never mixed in, since ProcessBuffer overwrites it first; b_ and c_
  // are the state that carries over.
  a_ = b_ = Golden(Word{});
  c_ = seed;
  buffered_ = 0;
  total_ = 0;
  done_ = false;
}

template <typename Word, size_t kChunkBytes>
void StreamingHasher<Word, kChunkBytes>::ProcessBuffer() {
  a_ = BlockHash(buffer_, buffered_, c_);
  util_hash::JenkinsMix(a_, b_, c_);
  buffered_ = 0;
}

template <typename Word, size_t kChunkBytes>
void StreamingHasher<Word, kChunkBytes>::AddString(const char* s, size_t len) {
  ABSL_RAW_CHECK(!done_, "Can not call AddString after Result.");
  total_ += static_cast<Word>(len);
  while (len > 0) {
    const size_t take = std::min(len, kChunkBytes - buffered_);
    std::memcpy(buffer_ + buffered_, s, take);
    buffered_ += static_cast<uint32_t>(take);
    s += take;
    len -= take;
    // Emptying a full buffer at once means there is room at the top of the loop, so take is at
    // least 1 and the loop ends.
    if (buffered_ == kChunkBytes) ProcessBuffer();
  }
}

template <typename Word, size_t kChunkBytes>
Word StreamingHasher<Word, kChunkBytes>::Result() {
  // A short last chunk is hashed with its real length, as in the one-shot loop. ProcessBuffer then
  // leaves the buffer empty, so a repeated call returns the same c_.
  if (buffered_ > 0) {
    ProcessBuffer();
    done_ = true;
  }
  return c_;
}

// The member functions are defined in this source file, so the instances behind Hasher32 and
// Hasher64 must be instantiated here or their users fail to link.
template class StreamingHasher<uint32_t, 12>;
template class StreamingHasher<uint64_t, 24>;

}  // namespace util_hash_internal

// The results 0xffffffff and 0xfffffffe become indistinguishable here.
uint32_t Hasher32::ResultNonReserved() {
  const uint32_t r = Result();
  return r == 0xffffffffu ? 0xfffffffeu : r;
}
