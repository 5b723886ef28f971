#include "util/hash/hash.h"

#include <algorithm>
#include <cstring>

#include "absl/base/internal/raw_logging.h"

namespace {

constexpr uint32_t kP32[16] = {65537, 65539, 65543, 65551, 65557, 65563, 65579, 65581,
                               65587, 65599, 65609, 65617, 65629, 65633, 65647, 65651};
constexpr uint64_t kP64[16] = {
    4294967311ULL, 4294967357ULL, 4294967371ULL, 4294967377ULL, 4294967387ULL, 4294967389ULL,
    4294967459ULL, 4294967477ULL, 4294967497ULL, 4294967513ULL, 4294967539ULL, 4294967543ULL,
    4294967549ULL, 4294967561ULL, 4294967563ULL, 4294967569ULL};

constexpr uint32_t kGolden32 = 0x12f905ff;
constexpr uint64_t kGolden64 = 0x2c2ca38cd0cc731bULL;
constexpr size_t kChunk32 = 12;
constexpr size_t kChunk64 = 24;

inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

inline void Mix(uint64_t& a, uint64_t& b, uint64_t& c) {
  a -= b; a -= c; a ^= (c >> 43);
  b -= c; b -= a; b ^= (a << 9);
  c -= a; c -= b; c ^= (b >> 8);
  a -= b; a -= c; a ^= (c >> 38);
  b -= c; b -= a; b ^= (a << 23);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 35);
  b -= c; b -= a; b ^= (a << 49);
  c -= a; c -= b; c ^= (b >> 11);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 18);
  c -= a; c -= b; c ^= (b >> 22);
}


}  // namespace

uint32_t Hash32StringWithSeedReferenceImplementation(const char* s, size_t len, uint32_t seed) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  uint32_t h = seed;
  size_t i = 0;
  for (size_t pos = 0; pos < len; pos += 2, ++i) {
    uint32_t u = p[pos];
    if (pos + 1 < len) u |= static_cast<uint32_t>(p[pos + 1]) << 8;
    h = (h * kP32[i % 16]) ^ (u * kP32[(i + 8) % 16]);
  }
  return h;
}

uint64_t Hash64StringWithSeedReferenceImplementation(const char* s, size_t len, uint64_t seed) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  uint64_t h = seed;
  size_t i = 0;
  for (size_t pos = 0; pos < len; pos += 4, ++i) {
    uint64_t u = 0;
    for (size_t k = 0; k < 4 && pos + k < len; ++k) u |= static_cast<uint64_t>(p[pos + k]) << (8 * k);
    h = (h * kP64[i % 16]) ^ (u * kP64[(i + 8) % 16]);
  }
  return h;
}

uint32_t Hash32StringWithSeed(const char* s, size_t len, uint32_t seed) {
  uint32_t b = kGolden32, c = seed;
  for (size_t pos = 0; pos < len; pos += kChunk32) {
    uint32_t a = Hash32StringWithSeedReferenceImplementation(s + pos, std::min(kChunk32, len - pos), c);
    Mix(a, b, c);
  }
  return c;
}

uint64_t Hash64StringWithSeed(const char* s, size_t len, uint64_t seed) {
  uint64_t b = kGolden64, c = seed;
  for (size_t pos = 0; pos < len; pos += kChunk64) {
    uint64_t a = Hash64StringWithSeedReferenceImplementation(s + pos, std::min(kChunk64, len - pos), c);
    Mix(a, b, c);
  }
  return c;
}

namespace {

constexpr uint32_t kFingerprintSeedHi = 0xabc;
constexpr uint32_t kFingerprintSeedLo = 0xdef;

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
  uint32_t b_hi = kGolden32, c_hi = kFingerprintSeedHi;
  uint32_t b_lo = kGolden32, c_lo = kFingerprintSeedLo;
  for (size_t pos = 0; pos < len; pos += kChunk32) {
    const size_t n = std::min(kChunk32, len - pos);
    uint32_t a_hi = Hash32StringWithSeedReferenceImplementation(s + pos, n, c_hi);
    uint32_t a_lo = Hash32StringWithSeedReferenceImplementation(s + pos, n, c_lo);
    Mix(a_hi, b_hi, c_hi);
    Mix(a_lo, b_lo, c_lo);
  }
  return FinishFingerprint(c_hi, c_lo);
}

void Hasher32::Reset(uint32_t seed) {
  a_ = b_ = kGolden32;
  c_ = seed;
  buffered_ = 0;
  total_ = 0;
  done_ = false;
}

void Hasher32::ProcessBuffer() {
  a_ = Hash32StringWithSeedReferenceImplementation(buffer_, buffered_, c_);
  Mix(a_, b_, c_);
  buffered_ = 0;
}

void Hasher32::AddString(const char* s, size_t len) {
  ABSL_RAW_CHECK(!done_, "Can not call AddString after Result.");
  total_ += static_cast<uint32_t>(len);
  while (len > 0) {
    const size_t take = std::min(len, kChunk32 - buffered_);
    std::memcpy(buffer_ + buffered_, s, take);
    buffered_ += static_cast<uint32_t>(take);
    s += take;
    len -= take;
    if (buffered_ == kChunk32) ProcessBuffer();
  }
}

uint32_t Hasher32::Result() {
  if (buffered_ > 0) {
    ProcessBuffer();
    done_ = true;
  }
  return c_;
}

uint32_t Hasher32::ResultNonReserved() {
  const uint32_t r = Result();
  return r == 0xffffffffu ? 0xfffffffeu : r;
}

void Hasher64::Reset(uint64_t seed) {
  a_ = b_ = kGolden64;
  c_ = seed;
  buffered_ = 0;
  total_ = 0;
  done_ = false;
}

void Hasher64::ProcessBuffer() {
  a_ = Hash64StringWithSeedReferenceImplementation(buffer_, buffered_, c_);
  Mix(a_, b_, c_);
  buffered_ = 0;
}

void Hasher64::AddString(const char* s, size_t len) {
  ABSL_RAW_CHECK(!done_, "Can not call AddString after Result.");
  total_ += len;
  while (len > 0) {
    const size_t take = std::min(len, kChunk64 - buffered_);
    std::memcpy(buffer_ + buffered_, s, take);
    buffered_ += static_cast<uint32_t>(take);
    s += take;
    len -= take;
    if (buffered_ == kChunk64) ProcessBuffer();
  }
}

uint64_t Hasher64::Result() {
  if (buffered_ > 0) {
    ProcessBuffer();
    done_ = true;
  }
  return c_;
}
