// The published FarmHash functions (na, xo, uo, mk and cc variants) over byte
// strings. Values are stable across platforms and releases; none of them is
// meant for security.
//
//   uint64_t h = farmhash::farmhashxo::Hash64(data, size);
//   uint32_t g = farmhash::farmhashmk::Hash32WithSeed(data, size, 7);
//
// Words are read little-endian. The 128-bit seed and result are
// (low 64 bits, high 64 bits) pairs.
#ifndef UTIL_HASH_FARMHASH_H_
#define UTIL_HASH_FARMHASH_H_

#include <cstddef>
#include <cstdint>
#include <utility>

namespace farmhash {

using uint128_t = std::pair<uint64_t, uint64_t>;  // (low, high)

inline uint64_t Uint128Low64(const uint128_t& x) { return x.first; }
inline uint64_t Uint128High64(const uint128_t& x) { return x.second; }
inline uint128_t Uint128(uint64_t lo, uint64_t hi) { return uint128_t(lo, hi); }

// Constants shared by the 64-bit variants.
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;

// The 16-byte finaliser (Murmur-inspired) of the 64-bit variants.
uint64_t HashLen16(uint64_t u, uint64_t v);

namespace farmhashna {
uint64_t Hash64(const char* s, size_t len);
uint64_t Hash64WithSeed(const char* s, size_t len, uint64_t seed);
uint64_t Hash64WithSeeds(const char* s, size_t len, uint64_t seed0, uint64_t seed1);
uint64_t HashLen0to16(const char* s, size_t len);
}  // namespace farmhashna

namespace farmhashuo {
uint64_t Hash64(const char* s, size_t len);
uint64_t Hash64WithSeeds(const char* s, size_t len, uint64_t seed0, uint64_t seed1);
}  // namespace farmhashuo

namespace farmhashxo {
uint64_t Hash64(const char* s, size_t len);
}  // namespace farmhashxo

namespace farmhashmk {
uint32_t Hash32(const char* s, size_t len);
uint32_t Hash32WithSeed(const char* s, size_t len, uint32_t seed);
}  // namespace farmhashmk

namespace farmhashcc {
uint128_t CityHash128WithSeed(const char* s, size_t len, uint128_t seed);
}  // namespace farmhashcc

}  // namespace farmhash

#endif  // UTIL_HASH_FARMHASH_H_
