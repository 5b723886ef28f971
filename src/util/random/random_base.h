// The interface of the engine's pseudo-random generators. Generators are
// deterministic for a given seed, which keeps reconstruction runs
// reproducible:
//
//   MTRandom rng(301);
//   int pick = rng.UnbiasedUniform(n);   // uniform in [0, n)
//   double u = rng.RandDouble();          // in [0, 1)
//
// A generator has no locks: one thread uses it at a time. The weak seeds mix
// a process-wide counter, the cycle counter, the wall time and the host name;
// they are for seeding, never for secrets.
#ifndef UTIL_RANDOM_RANDOM_BASE_H_
#define UTIL_RANDOM_RANDOM_BASE_H_

#include <cstddef>
#include <cstdint>
#include <string>

class RandomBase {
 public:
  RandomBase() = default;
  RandomBase(const RandomBase&) = delete;
  RandomBase& operator=(const RandomBase&) = delete;
  virtual ~RandomBase();

  // A new generator in the same state; the caller owns it.
  virtual RandomBase* Clone() const = 0;

  virtual uint8_t Rand8() = 0;
  virtual uint16_t Rand16() = 0;
  virtual uint32_t Rand32() = 0;
  virtual uint64_t Rand64() = 0;

  // `desired_len` (>= 0) bytes, each from Rand8() in order.
  virtual std::string RandString(int desired_len);

  // A value in [0, n) without modulo bias; 0 for n == 0 (one draw is still
  // taken). n must not be negative.
  virtual int32_t UnbiasedUniform(int32_t n);
  virtual uint64_t UnbiasedUniform64(uint64_t n);

  // Values in [0, 1) with 23 and 52 random bits.
  virtual float RandFloat();
  virtual double RandDouble();

  // Rand32() % n, 0 for n == 0; slightly biased for large n.
  virtual uint32_t Uniform(uint32_t n);

  virtual uint32_t operator()() { return Rand32(); }
  virtual uint32_t operator()(int n) { return Uniform(n); }

  // Exponentially distributed with mean 1.
  double RandExponential();

  // Writes at most `len` weak seed bytes and returns how many it wrote.
  static size_t WeakSeed(void* buffer, size_t len);
  static std::string WeakSeed(size_t len);
  // WeakSeed bytes hashed to one word.
  static uint32_t WeakSeed32();
};

#endif  // UTIL_RANDOM_RANDOM_BASE_H_
