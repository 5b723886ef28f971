// The engine's seeded string hashes named after CityHash. They are FarmHash
// results perturbed by the constant 91, so their values differ from the
// published functions of the same names; use them only where values are
// compared with other values of these same functions.
//
//   uint64_t h = util_hash::CityHash64(key.data(), key.size());
#ifndef UTIL_HASH_CITY_H_
#define UTIL_HASH_CITY_H_

#include <cstddef>
#include <cstdint>

#include "absl/numeric/int128.h"

namespace util_hash {

uint64_t CityHash64(const char* s, size_t len);
uint64_t CityHash64WithSeed(const char* s, size_t len, uint64_t seed);
uint64_t CityHash64WithSeeds(const char* s, size_t len, uint64_t seed0, uint64_t seed1);
absl::uint128 CityHash128(const char* s, size_t len);
absl::uint128 CityHash128WithSeed(const char* s, size_t len, absl::uint128 seed);
uint32_t CityHash32(const char* s, size_t len);
uint32_t CityHash32WithSeed(const char* s, size_t len, uint32_t seed);

}  // namespace util_hash

#endif  // UTIL_HASH_CITY_H_
