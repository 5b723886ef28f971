/*
 * Runs the MT19937 twister over a block of 624 words. The seeding routines fill the block and set
 * the index to its end, so the first Rand32 calls Cycle before it hands out a word. Rand32 tempers
 * one word per call, and the other widths are built on it: Rand8 splits a word kept in the state,
 * Rand16 joins two such bytes and Rand64 two words.
 */
#include "util/random/mt_random.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "glog/logging.h"

namespace {
constexpr int kN = MTRandom::kMTNumWords;
constexpr int kM = 397;
constexpr uint32_t kMatrixA = 0x9908b0dfu;
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7fffffffu;
}  // namespace

MTRandom::MTRandom() {
  Clear();
  uint8_t seed[128] = {};
  const size_t n = WeakSeed(seed, sizeof(seed));
  uint32_t key[32];
  std::memcpy(key, seed, sizeof(key));
  // Rounds the byte count up to whole words. The zeroed buffer makes the unused bytes of the last
  // word well defined.
  InitArray(key, static_cast<int>((n + 3) / 4));
}

MTRandom::~MTRandom() {
  // The state may have been seeded from host data; leave none behind.
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(&state_);
  for (size_t i = 0; i < sizeof(state_); ++i) p[i] = 0;
}

void MTRandom::Clear() { state_ = MTContext(); }

void MTRandom::Reset(uint32_t seed) {
  // Clear also zeroes bytes_left, which the Init routines leave alone; otherwise Rand8 would go on
  // serving bytes from before the reset.
  Clear();
  InitSeed(seed);
}

void MTRandom::Reset(const uint32_t* words, int num_words) {
  CHECK_EQ(num_words, kMTNumWords) << ": MTRandom must be initialized with a buffer of size "
                                   << kMTNumWords;
  Clear();
  InitRaw(words, num_words);
}

void MTRandom::Reset(absl::string_view seed_str) {
  CHECK(seed_str.length() > 0) << ": MTRandom can not be initialized with an empty string";
  Clear();
  std::vector<uint32_t> key((seed_str.size() + 3) / 4, 0);
  for (size_t i = 0; i < seed_str.size(); ++i) {
    // Packs bytes low end first: "abcde" becomes the words 0x64636261 and 0x65.
    key[i / 4] |= uint32_t{static_cast<uint8_t>(seed_str[i])} << (8 * (i % 4));
  }
  InitArray(key.data(), static_cast<int>(key.size()));
}

void MTRandom::InitSeed(uint32_t seed) {
  uint32_t* w = state_.words;
  w[0] = seed;
  for (int i = 1; i < kN; ++i) w[i] = 1664525u * (w[i - 1] ^ (w[i - 1] >> 30)) + i;
  state_.index = kN;
  state_.cached = 0;
}

void MTRandom::InitArray(const uint32_t* key, int seed_length) {
  CHECK_GT(seed_length, 0);
  uint32_t* w = state_.words;
  w[0] = 19650218u;
  for (int i = 1; i < kN; ++i) w[i] = 1812433253u * (w[i - 1] ^ (w[i - 1] >> 30)) + i;
  int i = 1, j = 0;
  // Runs long enough to use each key word and visit each state word. `i` carries over into the
  // second pass: for a key of up to 624 words it ends at 2, and the 623 steps below cover 2..623
  // and then 1.
  for (int k = std::max(kN, seed_length); k > 0; --k) {
    w[i] = (w[i] ^ ((w[i - 1] ^ (w[i - 1] >> 30)) * 1664525u)) + key[j] + j;
    ++i;
    ++j;
    if (i >= kN) {
      w[0] = w[kN - 1];
      i = 1;
    }
    if (j >= seed_length) j = 0;
  }
  for (int k = kN - 1; k > 0; --k) {
    w[i] = (w[i] ^ ((w[i - 1] ^ (w[i - 1] >> 30)) * 1566083941u)) - i;
    ++i;
    if (i >= kN) {
      w[0] = w[kN - 1];
      i = 1;
    }
  }
  // A nonzero word here rules out the all-zero state, from which the twister would only produce
  // zeros.
  w[0] = 0x80000000u;
  state_.cached = 0;
  state_.index = kN;
}

void MTRandom::InitRaw(const uint32_t* words, int num_words) {
  CHECK_EQ(num_words, kMTNumWords) << ": InitRaw num_words mismatch.";
  std::copy(words, words + kN, state_.words);
  // Marks the block as used up, so the given words are twisted first and never tempered and
  // returned directly.
  state_.index = kN;
}

void MTRandom::Cycle() {
  uint32_t* w = state_.words;
  auto twist = [](uint32_t upper, uint32_t lower) {
    const uint32_t y = (upper & kUpperMask) | (lower & kLowerMask);
    return (y >> 1) ^ ((y & 1) ? kMatrixA : 0u);
  };
  int k = 0;
  // The update is in place and order matters. For k < 227 the word 397 ahead is still old; after
  // that the index wraps to k - 227, which is already new. The last word pairs with the new w[0].
  for (; k < kN - kM; ++k) w[k] = w[k + kM] ^ twist(w[k], w[k + 1]);
  for (; k < kN - 1; ++k) w[k] = w[k + (kM - kN)] ^ twist(w[k], w[k + 1]);
  w[kN - 1] = w[kM - 1] ^ twist(w[kN - 1], w[0]);
  state_.index = 0;
}

uint32_t MTRandom::Rand32() {
  if (state_.index >= static_cast<uint32_t>(kN)) Cycle();
  uint32_t y = state_.words[state_.index++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

uint8_t MTRandom::Rand8() {
  if (state_.bytes_left == 0) {
    state_.cached = Rand32();
    state_.bytes_left = 3;
  } else {
    // Bytes leave the cached word low end first. Rand32 calls in between do not disturb them, as
    // the cache is separate from the block index.
    state_.cached >>= 8;
    --state_.bytes_left;
  }
  return static_cast<uint8_t>(state_.cached);
}

uint16_t MTRandom::Rand16() {
  // Separate statements fix the order of the two draws, which a single expression would leave
  // unspecified.
  const uint16_t high = Rand8();
  const uint16_t low = Rand8();
  return static_cast<uint16_t>(high << 8 | low);
}

uint64_t MTRandom::Rand64() {
  const uint64_t high = Rand32();
  const uint64_t low = Rand32();
  return high << 32 | low;
}
