/*
 * Computes 64-bit, 32-bit and 128-bit hashes from small shared steps of multiplying, rotating and
 * shifting. Entry points choose a routine by length: short inputs are read as overlapping words
 * from both ends, long ones run a block loop and take in the last bytes with reads that may
 * overlap it. farmhashxo::Hash64 borrows from farmhashna and farmhashuo, so a change in those
 * changes its values too. No state is kept between calls, and the results depend on the exact
 * order of the steps and on each constant.
 */
#include "util/hash/farmhash.h"

#include <cstring>
#include <utility>

namespace farmhash {
namespace {

// x86-64 is little-endian, so a plain load is the little-endian read.
inline uint64_t Fetch64(const char* p) {
  uint64_t v;
  // memcpy allows `p` to have any alignment, which the overlapping reads below depend on.
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline uint32_t Fetch32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline uint32_t Rotate32(uint32_t v, int shift) {
  // Rotates right. Shift 0 is set apart because shifting by the full width is undefined.
  return shift == 0 ? v : ((v >> shift) | (v << (32 - shift)));
}

inline uint64_t Rotate64(uint64_t v, int shift) {
  return shift == 0 ? v : ((v >> shift) | (v << (64 - shift)));
}

// Brings the top 17 bits down into the low ones, which a multiplication alone cannot do since its
// carries only move upward.
inline uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }

// Not symmetric: `v` enters twice, so swapping the arguments changes the result. Callers rely on
// that to make the order of the halves count.
inline uint64_t HashLen16Mul(uint64_t u, uint64_t v, uint64_t mul) {
  uint64_t a = (u ^ v) * mul;
  a ^= (a >> 47);
  uint64_t b = (v ^ a) * mul;
  b ^= (b >> 47);
  b *= mul;
  return b;
}

constexpr uint32_t c1 = 0xcc9e2d51;
constexpr uint32_t c2 = 0x1b873593;

// Each step can be inverted (xor-shifts and odd multipliers), so different `h` never meet in one
// result; 0 stays 0.
inline uint32_t Fmix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

// Scrambles the input word `a` by itself, then folds it into the running hash `h`. The argument
// order matters to every nested call below.
inline uint32_t Mur(uint32_t a, uint32_t h) {
  a *= c1;
  a = Rotate32(a, 17);
  a *= c2;
  h ^= a;
  h = Rotate32(h, 19);
  return h * 5 + 0xe6546b64;
}

// 16 bytes of state from 32 input bytes and two seeds.
inline std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y,
                                                            uint64_t z, uint64_t a, uint64_t b) {
  a += w;
  b = Rotate64(b + a + z, 21);
  // Saved before x and y are added, so that the second result carries a different sum from the
  // first.
  const uint64_t c = a;
  a += x;
  a += y;
  b += Rotate64(a, 44);
  return std::make_pair(a + z, b + c);
}

inline std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const char* s, uint64_t a,
                                                            uint64_t b) {
  return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a,
                                b);
}

// Reads words at 0, 8, len - 16 and len - 8. At 17 bytes the pairs overlap (0, 8, 1, 9); at 32
// they meet exactly.
uint64_t NaHashLen17to32(const char* s, size_t len) {
  // Adding twice the length makes it part of the hash and leaves the multiplier's parity that of
  // k2; an odd multiplier loses no bits.
  const uint64_t mul = k2 + len * 2;
  const uint64_t a = Fetch64(s) * k1;
  const uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + len - 8) * mul;
  const uint64_t d = Fetch64(s + len - 16) * k2;
  return HashLen16Mul(Rotate64(a + b, 43) + Rotate64(c, 30) + d, a + Rotate64(b + k2, 18) + c,
                      mul);
}

// Covers the input with its first 32 and last 32 bytes: at 33 bytes these are 0 to 31 and 1 to 32.
// Below 32 it would read before `s`.
uint64_t NaHashLen33to64(const char* s, size_t len) {
  const uint64_t mul = k2 + len * 2;
  const uint64_t a = Fetch64(s) * k2;
  const uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + len - 8) * mul;
  const uint64_t d = Fetch64(s + len - 16) * k2;
  const uint64_t y = Rotate64(a + b, 43) + Rotate64(c, 30) + d;
  // y and z, made from the outer words, feed the second round over the inner ones, so the two
  // rounds are chained.
  const uint64_t z = HashLen16Mul(y, a + Rotate64(b + k2, 18) + c, mul);
  const uint64_t e = Fetch64(s + 16) * mul;
  const uint64_t f = Fetch64(s + 24);
  const uint64_t g = (y + Fetch64(s + len - 32)) * mul;
  const uint64_t h = (z + Fetch64(s + len - 24)) * mul;
  return HashLen16Mul(Rotate64(e + f, 43) + Rotate64(g, 30) + h, e + Rotate64(f + a, 18) + g,
                      mul);
}

}  // namespace

uint64_t HashLen16(uint64_t u, uint64_t v) {
  return HashLen16Mul(u, v, 0x9ddfea08eb382d69ULL);
}

namespace farmhashna {

uint64_t HashLen0to16(const char* s, size_t len) {
  // Two 8-byte reads cover 8 to 16 bytes; at 8 both fetch the same word.
  if (len >= 8) {
    const uint64_t mul = k2 + len * 2;
    const uint64_t a = Fetch64(s) + k2;
    const uint64_t b = Fetch64(s + len - 8);
    const uint64_t c = Rotate64(b, 37) * mul + a;
    const uint64_t d = (Rotate64(a, 25) + b) * mul;
    return HashLen16Mul(c, d, mul);
  }
  if (len >= 4) {
    const uint64_t mul = k2 + len * 2;
    const uint64_t a = Fetch32(s);
    // `a` is 64 bits wide, so the shift by 3 loses nothing of the 4 bytes fetched.
    return HashLen16Mul(len + (a << 3), Fetch32(s + len - 4), mul);
  }
  if (len > 0) {
    const uint8_t a = static_cast<uint8_t>(s[0]);
    // First, middle and last byte cover 1 to 3 bytes: length 2 reads positions 0, 1, 1 and length
    // 3 reads 0, 1, 2.
    const uint8_t b = static_cast<uint8_t>(s[len >> 1]);
    const uint8_t c = static_cast<uint8_t>(s[len - 1]);
    const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
    return ShiftMix(y * k2 ^ z * k0) * k2;
  }
  // Empty input gives k2 without touching `s`.
  return k2;
}

uint64_t Hash64(const char* s, size_t len) {
  constexpr uint64_t seed = 81;
  if (len <= 32) {
    return len <= 16 ? HashLen0to16(s, len) : NaHashLen17to32(s, len);
  }
  if (len <= 64) return NaHashLen33to64(s, len);

  uint64_t x = seed;
  uint64_t y = seed * k1 + 113;
  uint64_t z = ShiftMix(y * k2 + 113) * k2;
  std::pair<uint64_t, uint64_t> v(0, 0);
  std::pair<uint64_t, uint64_t> w(0, 0);
  x = x * k2 + Fetch64(s);

  // The loop leaves 1 to 64 bytes, which the last 64 bytes of input cover.
  const char* end = s + ((len - 1) / 64) * 64;
  // For 100 bytes `end` is s + 64 and `last64` is s + 36, covering 36 to 99. For 128 both are s +
  // 64, so a full last block is left to the closing round.
  const char* last64 = end + ((len - 1) & 63) - 63;
  do {
    x = Rotate64(x + y + v.first + Fetch64(s + 8), 37) * k1;
    y = Rotate64(y + v.second + Fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + Fetch64(s + 40);
    z = Rotate64(z + w.first, 33) * k1;
    v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
    w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
    std::swap(z, x);
    s += 64;
  } while (s != end);
  // Adds an even number from 0 to 510, so the closing multiplier varies with the data but keeps
  // the parity of k1.
  const uint64_t mul = k1 + ((z & 0xff) << 1);
  s = last64;
  // Mixes in the tail's length less one, 35 for 100 bytes, since the closing round reads 64 bytes
  // whatever that length is.
  w.first += ((len - 1) & 63);
  v.first += w.first;
  w.first += v.first;
  x = Rotate64(x + y + v.first + Fetch64(s + 8), 37) * mul;
  y = Rotate64(y + v.second + Fetch64(s + 48), 42) * mul;
  x ^= w.second * 9;
  y += v.first * 9 + Fetch64(s + 40);
  z = Rotate64(z + w.first, 33) * mul;
  v = WeakHashLen32WithSeeds(s, v.second * mul, x + w.first);
  w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
  std::swap(z, x);
  return HashLen16Mul(HashLen16Mul(v.first, w.first, mul) + ShiftMix(y) * k0 + z,
                      HashLen16Mul(v.second, w.second, mul) + x, mul);
}

uint64_t Hash64WithSeeds(const char* s, size_t len, uint64_t seed0, uint64_t seed1) {
  // Seeds are applied after the whole input is hashed, so two inputs that collide in Hash64
  // collide under every seed pair.
  return HashLen16(Hash64(s, len) - seed0, seed1);
}

uint64_t Hash64WithSeed(const char* s, size_t len, uint64_t seed) {
  return Hash64WithSeeds(s, len, k2, seed);
}

}  // namespace farmhashna

namespace farmhashuo {
namespace {

// Like HashLen16Mul, but closes with a rotation by `r` in place of the last xor-shift.
inline uint64_t H(uint64_t x, uint64_t y, uint64_t mul, int r) {
  uint64_t a = (x ^ y) * mul;
  a ^= (a >> 47);
  const uint64_t b = (y ^ a) * mul;
  return Rotate64(b, r) * mul;
}

}  // namespace

uint64_t Hash64WithSeeds(const char* s, size_t len, uint64_t seed0, uint64_t seed1) {
  // From here on the length is at least 65, which the loop and `last64` need.
  if (len <= 64) return farmhashna::Hash64WithSeeds(s, len, seed0, seed1);

  uint64_t x = seed0;
  uint64_t y = seed1 * k2 + 113;
  uint64_t z = ShiftMix(y * k2) * k2;
  std::pair<uint64_t, uint64_t> v(seed0, seed1);
  std::pair<uint64_t, uint64_t> w(0, 0);
  uint64_t u = x - z;
  x *= k2;
  // Adds 0, 2, 128 or 130 according to two bits of `u`, again an even step.
  const uint64_t mul = k2 + (u & 0x82);

  const char* end = s + ((len - 1) / 64) * 64;
  // For 257 bytes the loop consumes 256 and the closing round rereads 193 to 256.
  const char* last64 = end + ((len - 1) & 63) - 63;
  do {
    const uint64_t a0 = Fetch64(s);
    const uint64_t a1 = Fetch64(s + 8);
    const uint64_t a2 = Fetch64(s + 16);
    const uint64_t a3 = Fetch64(s + 24);
    const uint64_t a4 = Fetch64(s + 32);
    const uint64_t a5 = Fetch64(s + 40);
    const uint64_t a6 = Fetch64(s + 48);
    const uint64_t a7 = Fetch64(s + 56);
    x += a0 + a1;
    y += a2;
    z += a3;
    v.first += a4;
    v.second += a5 + a1;
    w.first += a6;
    w.second += a7;

    x = Rotate64(x, 26);
    x *= 9;
    y = Rotate64(y, 29);
    z *= mul;
    v.first = Rotate64(v.first, 33);
    v.second = Rotate64(v.second, 30);
    w.first ^= x;
    w.first *= 9;
    z = Rotate64(z, 32);
    z += w.second;
    w.second += z;
    z *= 9;
    // `u` trades places with y here and with z at the end of the round, so values move between
    // lanes that get different rotations and multipliers.
    std::swap(u, y);

    z += a0 + a6;
    v.first += a2;
    v.second += a3;
    w.first += a4;
    w.second += a5 + a6;
    x += a1;
    y += a7;

    // The order matters: each line uses values the previous ones have just changed.
    y += v.first;
    v.first += x - y;
    v.second += w.first;
    w.first += v.second;
    w.second += x - y;
    x += w.second;
    w.second = Rotate64(w.second, 34);
    std::swap(u, z);
    s += 64;
  } while (s != end);
  s = last64;
  u *= 9;
  v.second = Rotate64(v.second, 28);
  v.first = Rotate64(v.first, 20);
  w.first += ((len - 1) & 63);
  u += y;
  y += u;
  x = Rotate64(y - x + v.first + Fetch64(s + 8), 37) * mul;
  y = Rotate64(y ^ v.second ^ Fetch64(s + 48), 42) * mul;
  x ^= w.second * 9;
  y += v.first + Fetch64(s + 40);
  z = Rotate64(z + w.first, 33) * mul;
  v = WeakHashLen32WithSeeds(s, v.second * mul, x + w.first);
  w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
  return H(HashLen16Mul(v.first + x, w.first ^ y, mul) + z - u,
           H(v.second + y, w.second + z, k2, 30) ^ x, k2, 31);
}

uint64_t Hash64(const char* s, size_t len) {
  // Up to 64 bytes this is the plain unseeded hash, which is not what Hash64WithSeeds with 81 and
  // 0 gives for the same input.
  return len <= 64 ? farmhashna::Hash64(s, len) : Hash64WithSeeds(s, len, 81, 0);
}

}  // namespace farmhashuo

namespace farmhashxo {
namespace {

// Needs at least 16 bytes; the callers pass 32. It mixes like NaHashLen17to32 but omits the last
// multiplication, which the callers do as they combine chunks.
uint64_t H32(const char* s, size_t len, uint64_t mul, uint64_t seed0 = 0, uint64_t seed1 = 0) {
  uint64_t a = Fetch64(s) * k1;
  uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + len - 8) * mul;
  const uint64_t d = Fetch64(s + len - 16) * k2;
  const uint64_t u = Rotate64(a + b, 43) + Rotate64(c, 30) + d + seed0;
  const uint64_t v = a + Rotate64(b + k2, 18) + c + seed1;
  a = ShiftMix((u ^ v) * mul);
  b = ShiftMix((v ^ a) * mul);
  return b;
}

// Hashes the first and last 32 bytes, which overlap below 64. The length enters through `mul1`
// alone.
uint64_t HashLen33to64(const char* s, size_t len) {
  const uint64_t mul0 = k2 - 30;
  const uint64_t mul1 = k2 - 30 + 2 * len;
  const uint64_t h0 = H32(s, 32, mul0);
  const uint64_t h1 = H32(s + len - 32, 32, mul1);
  return ((h1 * mul1) + h0) * mul1;
}

uint64_t HashLen65to96(const char* s, size_t len) {
  const uint64_t mul0 = k2 - 114;
  const uint64_t mul1 = k2 - 114 + 2 * len;
  const uint64_t h0 = H32(s, 32, mul0);
  const uint64_t h1 = H32(s + 32, 32, mul1);
  // The third chunk is seeded with the first two hashes. At 65 bytes it starts at 33 and overlaps
  // the second.
  const uint64_t h2 = H32(s + len - 32, 32, mul1, h0, h1);
  return (h2 * 9 + (h0 >> 17) + (h1 >> 21)) * mul1;
}

}  // namespace

// Agrees with farmhashna::Hash64 up to 32 bytes and from 97 to 256; from 33 to 96 it uses its own
// chunked forms, and above 256 that of farmhashuo.
uint64_t Hash64(const char* s, size_t len) {
  if (len <= 16) return farmhashna::HashLen0to16(s, len);
  if (len <= 32) return NaHashLen17to32(s, len);
  if (len <= 64) return HashLen33to64(s, len);
  if (len <= 96) return HashLen65to96(s, len);
  if (len <= 256) return farmhashna::Hash64(s, len);
  return farmhashuo::Hash64WithSeeds(s, len, 81, 0);
}

}  // namespace farmhashxo

namespace farmhashmk {
namespace {

uint32_t Hash32Len13to24(const char* s, size_t len, uint32_t seed = 0) {
  // At 13 bytes this reads from s + 2, and the six reads together cover 0 to 12; at 24 they tile
  // the input with no overlap. Lengths under 8 would read before `s`.
  uint32_t a = Fetch32(s - 4 + (len >> 1));
  const uint32_t b = Fetch32(s + 4);
  const uint32_t c = Fetch32(s + len - 8);
  const uint32_t d = Fetch32(s + (len >> 1));
  const uint32_t e = Fetch32(s);
  const uint32_t f = Fetch32(s + len - 4);
  uint32_t h = d * c1 + static_cast<uint32_t>(len) + seed;
  a = Rotate32(a, 12) + f;
  h = Mur(c, h) + a;
  a = Rotate32(a, 3) + c;
  h = Mur(e, h) + a;
  a = Rotate32(a + f, 12) + d;
  h = Mur(b ^ seed, h) + a;
  return Fmix(h);
}

uint32_t Hash32Len0to4(const char* s, size_t len, uint32_t seed = 0) {
  uint32_t b = seed;
  uint32_t c = 9;
  for (size_t i = 0; i < len; i++) {
    // The sign matters: byte 0xff adds 0xffffffff, not 255, so reading it as unsigned would change
    // the hash.
    const signed char v = static_cast<signed char>(s[i]);
    b = b * c1 + static_cast<uint32_t>(v);
    c ^= b;
  }
  return Fmix(Mur(b, Mur(static_cast<uint32_t>(len), c)));
}

uint32_t Hash32Len5to12(const char* s, size_t len, uint32_t seed = 0) {
  uint32_t a = static_cast<uint32_t>(len), b = static_cast<uint32_t>(len) * 5, c = 9,
           d = b + seed;
  a += Fetch32(s);
  b += Fetch32(s + len - 4);
  // The offset is 0 for lengths 5 to 7 and 4 for 8 to 12, which fills the gap between the first
  // and last words.
  c += Fetch32(s + ((len >> 1) & 4));
  return Fmix(seed ^ Mur(c, Mur(b, Mur(a, d))));
}

}  // namespace

uint32_t Hash32(const char* s, size_t len) {
  if (len <= 24) {
    return len <= 12 ? (len <= 4 ? Hash32Len0to4(s, len) : Hash32Len5to12(s, len))
                     : Hash32Len13to24(s, len);
  }
  uint32_t h = static_cast<uint32_t>(len), g = c1 * static_cast<uint32_t>(len), f = g;
  // The last 20 bytes are taken in before the loop, so the loop need not handle a remainder.
  const uint32_t a0 = Rotate32(Fetch32(s + len - 4) * c1, 17) * c2;
  const uint32_t a1 = Rotate32(Fetch32(s + len - 8) * c1, 17) * c2;
  const uint32_t a2 = Rotate32(Fetch32(s + len - 16) * c1, 17) * c2;
  const uint32_t a3 = Rotate32(Fetch32(s + len - 12) * c1, 17) * c2;
  const uint32_t a4 = Rotate32(Fetch32(s + len - 20) * c1, 17) * c2;
  h ^= a0;
  h = Rotate32(h, 19);
  h = h * 5 + 0xe6546b64;
  h ^= a2;
  h = Rotate32(h, 19);
  h = h * 5 + 0xe6546b64;
  g ^= a1;
  g = Rotate32(g, 19);
  g = g * 5 + 0xe6546b64;
  g ^= a3;
  g = Rotate32(g, 19);
  g = g * 5 + 0xe6546b64;
  f += a4;
  f = Rotate32(f, 19) + 113;
  // At least 1, as the length is over 24. For 25 bytes one round reads 0 to 19 and the words above
  // read 5 to 24; for 41 there are two rounds.
  size_t iters = (len - 1) / 20;
  do {
    const uint32_t a = Fetch32(s);
    const uint32_t b = Fetch32(s + 4);
    const uint32_t c = Fetch32(s + 8);
    const uint32_t d = Fetch32(s + 12);
    const uint32_t e = Fetch32(s + 16);
    h += a;
    g += b;
    f += c;
    h = Mur(d, h) + e;
    g = Mur(c, g) + a;
    f = Mur(b + e * c1, f) + d;
    f += g;
    g += f;
    s += 20;
  } while (--iters != 0);
  // g and f are scrambled on their own, then folded into h one after the other.
  g = Rotate32(g, 11) * c1;
  g = Rotate32(g, 17) * c1;
  f = Rotate32(f, 11) * c1;
  f = Rotate32(f, 17) * c1;
  h = Rotate32(h + g, 19);
  h = h * 5 + 0xe6546b64;
  h = Rotate32(h, 17) * c1;
  h = Rotate32(h + f, 19);
  h = h * 5 + 0xe6546b64;
  h = Rotate32(h, 17) * c1;
  return h;
}

uint32_t Hash32WithSeed(const char* s, size_t len, uint32_t seed) {
  if (len <= 24) {
    if (len >= 13) return Hash32Len13to24(s, len, seed * c1);
    if (len >= 5) return Hash32Len5to12(s, len, seed);
    return Hash32Len0to4(s, len, seed);
  }
  // The first 24 bytes carry the seed and the full length; the rest goes through the unseeded
  // Hash32. For 30 bytes that rest is 6 bytes.
  const uint32_t h = Hash32Len13to24(s, 24, seed ^ static_cast<uint32_t>(len));
  return Mur(Hash32(s + 24, len - 24) + seed, h);
}

}  // namespace farmhashmk

namespace farmhashcc {
namespace {

// Takes the inputs under 128 bytes, with the two halves of the seed as its starting state.
uint128_t CityMurmur(const char* s, size_t len, uint128_t seed) {
  uint64_t a = Uint128Low64(seed);
  uint64_t b = Uint128High64(seed);
  uint64_t c = 0;
  uint64_t d = 0;
  if (len <= 16) {
    a = ShiftMix(a * k1) * k1;
    c = b * k1 + farmhashna::HashLen0to16(s, len);
    // Fewer than 8 bytes cannot fill a word, so `c`, which already hashes them, stands in.
    d = ShiftMix(a + (len >= 8 ? Fetch64(s) : c));
  } else {
    // The last 16 bytes go in first, so the loop may stop before a partial step.
    c = HashLen16(Fetch64(s + len - 8) + k1, a);
    d = HashLen16(b + len, c + Fetch64(s + len - 16));
    a += d;
    // Whole 16-byte steps while more than 16 bytes remain, as the signed
    // countdown of the published code does.
    size_t l = len - 16;
    do {
      a ^= ShiftMix(Fetch64(s) * k1) * k1;
      a *= k1;
      b ^= a;
      c ^= ShiftMix(Fetch64(s + 8) * k1) * k1;
      c *= k1;
      d ^= c;
      s += 16;
      // `l` is unsigned, so it is clamped at 0 and not left to wrap. For 33 bytes it goes 17, 1,
      // 0: two steps over 0 to 31.
      l = l > 16 ? l - 16 : 0;
    } while (l > 0);
  }
  a = HashLen16(a, c);
  b = HashLen16(d, b);
  return Uint128(a ^ b, HashLen16(b, a));
}

}  // namespace

uint128_t CityHash128WithSeed(const char* s, size_t len, uint128_t seed) {
  if (len < 128) return CityMurmur(s, len, seed);

  std::pair<uint64_t, uint64_t> v, w;
  uint64_t x = Uint128Low64(seed);
  uint64_t y = Uint128High64(seed);
  // Uses the whole length, before the loop below counts `len` down.
  uint64_t z = len * k1;
  v.first = Rotate64(y ^ k1, 49) * k1 + Fetch64(s);
  v.second = Rotate64(v.first, 42) * k1 + Fetch64(s + 8);
  w.first = Rotate64(y + z, 35) * k1 + x;
  w.second = Rotate64(x + Fetch64(s + 88), 53) * k1;

  do {
    // Two equal 64-byte rounds, so `len` drops by 128 at a time and 0 to 127 bytes remain.
    for (int half = 0; half < 2; ++half) {
      x = Rotate64(x + y + v.first + Fetch64(s + 8), 37) * k1;
      y = Rotate64(y + v.second + Fetch64(s + 48), 42) * k1;
      x ^= w.second;
      y += v.first + Fetch64(s + 40);
      z = Rotate64(z + w.first, 33) * k1;
      v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
      w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
      std::swap(z, x);
      s += 64;
    }
    len -= 128;
  } while (len >= 128);
  x += Rotate64(v.first + z, 49) * k0;
  y = y * k0 + Rotate64(w.second, 37);
  z = z * k0 + Rotate64(w.first, 27);
  w.first *= 9;
  v.first *= k0;
  // Up to four 32-byte chunks from the end of the input.
  for (size_t tail_done = 0; tail_done < len;) {
    // Raised before the reads, so the first chunk ends at the end of the input. A chunk may reach
    // back before `s` into bytes already hashed: for 130 bytes it reads 98 to 129. With nothing
    // left the loop does not run.
    tail_done += 32;
    y = Rotate64(x + y, 42) * k0 + v.second;
    w.first += Fetch64(s + len - tail_done + 16);
    x = x * k0 + w.first;
    z += w.second + Fetch64(s + len - tail_done);
    w.second += v.first;
    v = WeakHashLen32WithSeeds(s + len - tail_done, v.first + z, v.second);
    v.first *= k0;
  }
  // x and y are reduced in turn, then combined in two different ways so that the halves of the
  // result differ.
  x = HashLen16(x, v.first);
  y = HashLen16(y + z, w.first);
  return Uint128(HashLen16(x + v.second, w.second) + y, HashLen16(x + w.second, y + v.second));
}

}  // namespace farmhashcc
}  // namespace farmhash
