// The Park-Miller "minimal standard" generator: s <- 16807 * s mod (2^31 - 1).
// Small and fast; the feature detector caps detection sets with a partial
// shuffle drawn from ACMRandom(42), so the same image keeps the same features.
//
//   ACMRandom rng(42);
//   uint32_t a = rng.Next();        // 705894
//   int32_t i = rng.Uniform(10);    // next state mod 10
//
// Its outputs cover 31 bits at most: Rand32() is in [0, 2^31 - 3].
#ifndef UTIL_RANDOM_ACMRANDOM_H_
#define UTIL_RANDOM_ACMRANDOM_H_

#include <cstdint>

#include "util/random/random_base.h"

class ACMRandom : public RandomBase {
 public:
  // seed & 0x7fffffff; 0 and 0x7fffffff, which would stall or leave the
  // range, become 1.
  explicit ACMRandom(uint32_t seed) : seed_(Sanitize(seed)) {}
  ~ACMRandom() override;

  static uint32_t HostnamePidTimeSeed() { return WeakSeed32(); }

  // Advances and returns the new state, in [1, 2^31 - 2].
  uint32_t Next() {
    const uint64_t p = uint64_t{16807} * seed_;
    uint64_t t = (p >> 31) + (p & kM);
    if (t >= uint64_t{1} << 31) t -= kM;
    seed_ = static_cast<uint32_t>(t);
    return seed_;
  }
  // Two steps a, b combined as (a - 1) * (2^31 - 2) + b.
  uint64_t Next64();

  ACMRandom* Clone() const override { return new ACMRandom(seed_); }
  uint8_t Rand8() override { return static_cast<uint8_t>(Next() >> 1); }
  uint16_t Rand16() override { return static_cast<uint16_t>(Next() >> 1); }
  uint32_t Rand32() override { return Next() - 1; }
  uint64_t Rand64() override;
  int32_t UnbiasedUniform(int32_t n) override;
  uint64_t UnbiasedUniform64(uint64_t n) override;
  uint32_t Uniform(uint32_t n) override {
    Next();
    return n == 0 ? 0 : seed_ % n;
  }
  // Uniform over all 32-bit values, from two accepted draws of 16 bits.
  uint32_t operator()() override;
  using RandomBase::operator();

 private:
  static constexpr uint32_t kM = 0x7fffffffu;  // 2^31 - 1

  static uint32_t Sanitize(uint32_t seed) {
    seed &= kM;
    return (seed == 0 || seed == kM) ? 1 : seed;
  }

  uint32_t seed_;
};

#endif  // UTIL_RANDOM_ACMRANDOM_H_
