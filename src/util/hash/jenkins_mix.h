// Bob Jenkins' reversible mixes of three words: the 96-bit mix of his lookup2
// hash and the 192-bit mix of lookup8. Every input bit affects every output
// bit of c; used by the seeded string hashes and any code that needs the
// same mixing.
#ifndef UTIL_HASH_JENKINS_MIX_H_
#define UTIL_HASH_JENKINS_MIX_H_

#include <cstdint>

namespace util_hash {

// clang-format off
inline void JenkinsMix(uint32_t& a, uint32_t& b, uint32_t& c) {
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

inline void JenkinsMix(uint64_t& a, uint64_t& b, uint64_t& c) {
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
// clang-format on

}  // namespace util_hash

#endif  // UTIL_HASH_JENKINS_MIX_H_
