// MT19937 Mersenne-twister generator. Reconstruction code seeds it with fixed
// values (0 for the index sampler, 301 for two-view estimation) so that runs
// repeat exactly:
//
//   MTRandom rng(301);
//   uint32_t v = rng.Rand32();
//   MTRandom::MTContext saved = rng.context();   // resume later with MTRandom(saved)
//
// The twister and its array initialisation are the published MT19937; the
// one-word seeding spreads the seed with the multiplier 1664525, so its
// sequences differ from those of the reference init_genrand.
#ifndef UTIL_RANDOM_MT_RANDOM_H_
#define UTIL_RANDOM_MT_RANDOM_H_

#include <cstdint>

#include "absl/strings/string_view.h"
#include "util/random/random_base.h"

class MTRandom : public RandomBase {
 public:
  static constexpr int kMTNumWords = 624;

  // The whole generator state; MTRandom(context) resumes it exactly.
  struct MTContext {
    uint8_t bytes_left = 0;  // bytes of `cached` not yet returned by Rand8
    uint32_t index = kMTNumWords;
    uint32_t cached = 0;
    uint32_t words[kMTNumWords] = {};
  };

  explicit MTRandom(uint32_t seed) { Reset(seed); }
  // `num_words` must be 624: the words become the state.
  MTRandom(const uint32_t* words, int num_words) { Reset(words, num_words); }
  // Seeds from the bytes of a non-empty string.
  explicit MTRandom(absl::string_view seed) { Reset(seed); }
  // Seeds from WeakSeed bytes: different on every construction.
  MTRandom();
  explicit MTRandom(const MTContext& context) : state_(context) {}
  ~MTRandom() override;

  void Reset(uint32_t seed);
  void Reset(const uint32_t* words, int num_words);
  void Reset(absl::string_view seed);

  // Seeding steps without clearing the state first.
  void InitSeed(uint32_t seed);
  void InitArray(const uint32_t* key, int seed_length);
  void InitRaw(const uint32_t* words, int num_words);

  const MTContext& context() const { return state_; }

  MTRandom* Clone() const override { return new MTRandom(state_); }
  uint8_t Rand8() override;
  uint16_t Rand16() override;
  uint32_t Rand32() override;
  uint64_t Rand64() override;

 private:
  void Clear();
  void Cycle();

  MTContext state_;
};

#endif  // UTIL_RANDOM_MT_RANDOM_H_
