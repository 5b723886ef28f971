/*
 * Each function hands the bytes to one farmhash variant; the 64-bit and 32-bit ones then shift the
 * result or a seed by kPerturbation, while the 128-bit ones depend on their seeds alone.
 */
#include "util/hash/city.h"

#include "util/hash/farmhash.h"

namespace util_hash {
namespace {

constexpr uint64_t kPerturbation = 91;

absl::uint128 ToAbsl(const farmhash::uint128_t& v) {
  return absl::MakeUint128(farmhash::Uint128High64(v), farmhash::Uint128Low64(v));
}

}  // namespace

uint64_t CityHash64(const char* s, size_t len) {
  return farmhash::farmhashxo::Hash64(s, len) ^ kPerturbation;
}

uint64_t CityHash64WithSeed(const char* s, size_t len, uint64_t seed) {
  // Equals CityHash64WithSeeds with k2 as seed0. It builds on farmhashna, not the farmhashxo of
  // CityHash64.
  return farmhash::HashLen16(farmhash::farmhashna::Hash64(s, len) - farmhash::k2,
                             seed + kPerturbation);
}

uint64_t CityHash64WithSeeds(const char* s, size_t len, uint64_t seed0, uint64_t seed1) {
  return farmhash::HashLen16(farmhash::farmhashna::Hash64(s, len) - seed0,
                             seed1 + kPerturbation);
}

absl::uint128 CityHash128(const char* s, size_t len) {
  return ToAbsl(farmhash::farmhashcc::CityHash128WithSeed(s, len, farmhash::Uint128(555, 6)));
}

absl::uint128 CityHash128WithSeed(const char* s, size_t len, absl::uint128 seed) {
  // farmhash::Uint128 takes the low half first, absl::MakeUint128 the high half.
  return ToAbsl(farmhash::farmhashcc::CityHash128WithSeed(
      s, len, farmhash::Uint128(absl::Uint128Low64(seed), absl::Uint128High64(seed))));
}

uint32_t CityHash32(const char* s, size_t len) {
  return farmhash::farmhashmk::Hash32(s, len) ^ static_cast<uint32_t>(kPerturbation);
}

uint32_t CityHash32WithSeed(const char* s, size_t len, uint32_t seed) {
  // The subtraction wraps: seed 0 becomes 4294967205.
  return farmhash::farmhashmk::Hash32WithSeed(s, len, seed - static_cast<uint32_t>(kPerturbation));
}

}  // namespace util_hash
