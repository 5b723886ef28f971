/*
 * Builds wider and bounded draws from steps of the 31-bit generator, by joining several states or
 * by rejecting some. Each draw advances the one state word, so the number of steps taken decides
 * what later calls return.
 */
#include "util/random/acmrandom.h"

#include "glog/logging.h"

namespace {
constexpr uint64_t kRange = 0x7ffffffeu;  // 2^31 - 2 values per step
}  // namespace

ACMRandom::~ACMRandom() = default;

uint64_t ACMRandom::Next64() {
  const uint64_t a = Next();
  const uint64_t b = Next();
  // With R = 2^31 - 2 and a, b in [1, R], the result lies in [1, R²], below 2^62, so the product
  // cannot overflow.
  return (a - 1) * kRange + b;
}

uint64_t ACMRandom::Rand64() {
  const uint64_t a = Next();
  const uint64_t b = Next();
  return (a - 1) * kRange + (b - 1);
}

int32_t ACMRandom::UnbiasedUniform(int32_t signed_n) {
  // Compared unsigned, so a negative n fails the check too.
  const uint32_t n = static_cast<uint32_t>(signed_n);
  const uint32_t range = 0x7ffffffdu;  // the largest Rand32() value
  CHECK_LE(n, range);
  if (n == 0) {
    Next();
    return 0;
  }
  const uint32_t limit = range % n;
  do {
    Next();
  } while (seed_ <= limit);
  return static_cast<int32_t>(seed_ % n);
}

uint64_t ACMRandom::UnbiasedUniform64(uint64_t n) {
  if (n == 0) {
    Rand64();
    return 0;
  }
  if ((n & (n - 1)) == 0) return Rand64() & (n - 1);
  // Powers of two have already returned, so the remainder is at most n - 2 and the limit is 2^64
  // mod n: for n = 10 it is 5 + 1 = 6.
  const uint64_t limit = (~uint64_t{0}) % n + 1;
  uint64_t v;
  do {
    const uint64_t s1 = Next();
    const uint64_t s2 = Next();
    const uint64_t s3 = Next();
    v = ((s1 >> 1) & 0xffffff) | (((s2 >> 1) & 0xffffff) << 24) | ((s3 >> 1) << 48);
  } while (v < limit);
  return v % n;
}

uint32_t ACMRandom::operator()() {
  uint32_t halves[2];
  for (uint32_t& half : halves) {
    uint32_t r;
    do {
      r = Rand32();
    } while (r < 1 || r > 0x7fff0000u);
    // r - 1 takes 0x7fff0000 = 32767 · 65536 values, so each 16-bit result comes from equally many
    // of them.
    half = (r - 1) & 0xffff;
  }
  return halves[0] << 16 | halves[1];
}
