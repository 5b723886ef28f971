/*
 * Checks the FarmHash variants against a table of published results, then checks the
 * util/hash/city.h wrappers against the same table. Inputs are not stored: a row gives only a
 * length, and the bytes are generated again from it. The seeds written in the two table-driven
 * tests belong to the table's columns, so changing one here means regenerating the vectors.
 */
#include "util/hash/farmhash.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "util/hash/city.h"

namespace {

// The inputs of testdata/farmhash_vectors_gen.cc.
std::string TestBytes(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x0123456789abcdefULL;
  for (size_t i = 0; i < n; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // The high bits of a linear congruential generator are its best mixed, hence the top byte. The
    // start state is fixed, so a shorter input is a prefix of a longer one.
    s[i] = static_cast<char>(x >> 56);
  }
  return s;
}

struct Vector {
  size_t len;
  uint64_t na64, na64_seed1234, na64_seeds56, xo64, uo64_seeds78;
  uint32_t mk32, mk32_seed99;
  uint64_t cc128_lo, cc128_hi;
};

// Expected values from the published FarmHash library (Debian's libfarmhash),
// covering every length at which the variants switch paths.
const Vector kVectors[] = {
#include "util/hash/testdata/farmhash_vectors.inc"
};

TEST(FarmHashTest, MatchesPublishedFunctions) {
  using namespace farmhash;
  for (const Vector& v : kVectors) {
    const std::string s = TestBytes(v.len);
    const char* p = s.data();
    SCOPED_TRACE(v.len);
    EXPECT_EQ(farmhashna::Hash64(p, v.len), v.na64);
    EXPECT_EQ(farmhashna::Hash64WithSeed(p, v.len, 1234), v.na64_seed1234);
    EXPECT_EQ(farmhashna::Hash64WithSeeds(p, v.len, 5, 6), v.na64_seeds56);
    EXPECT_EQ(farmhashxo::Hash64(p, v.len), v.xo64);
    EXPECT_EQ(farmhashuo::Hash64WithSeeds(p, v.len, 7, 8), v.uo64_seeds78);
    EXPECT_EQ(farmhashmk::Hash32(p, v.len), v.mk32);
    EXPECT_EQ(farmhashmk::Hash32WithSeed(p, v.len, 99), v.mk32_seed99);
    const uint128_t cc = farmhashcc::CityHash128WithSeed(p, v.len, Uint128(555, 6));
    EXPECT_EQ(Uint128Low64(cc), v.cc128_lo);
    EXPECT_EQ(Uint128High64(cc), v.cc128_hi);
    if (v.len <= 16) {
      EXPECT_EQ(farmhashna::HashLen0to16(p, v.len), v.na64);
    }
  }
}

TEST(FarmHashTest, XoAboveTwoFiftySixBytesIsUoWithSeeds81And0) {
  for (size_t len : {257, 300, 1000}) {
    const std::string s = TestBytes(len);
    EXPECT_EQ(farmhash::farmhashxo::Hash64(s.data(), len),
              farmhash::farmhashuo::Hash64WithSeeds(s.data(), len, 81, 0));
  }
}

TEST(CityHashWrapperTest, PerturbsFarmHashBy91) {
  for (const Vector& v : kVectors) {
    const std::string s = TestBytes(v.len);
    const char* p = s.data();
    SCOPED_TRACE(v.len);
    // XOR with 91 undoes itself, so this expects the wrapper to return the published value XOR 91.
    EXPECT_EQ(util_hash::CityHash64(p, v.len) ^ 91, v.xo64);
    EXPECT_EQ(util_hash::CityHash32(p, v.len) ^ 91, v.mk32);
    // Passing 190 must give the published result for seed 99, so this wrapper has to subtract 91
    // from its seed.
    EXPECT_EQ(util_hash::CityHash32WithSeed(p, v.len, 99 + 91), v.mk32_seed99);
    // The seeded 64-bit forms are the published na seeded forms with 91
    // added to the (last) seed.
    EXPECT_EQ(util_hash::CityHash64WithSeed(p, v.len, 1234 - 91), v.na64_seed1234);
    // 6 - 91 is negative and wraps to a huge uint64_t; adding 91 wraps it back to 6.
    EXPECT_EQ(util_hash::CityHash64WithSeeds(p, v.len, 5, 6 - 91), v.na64_seeds56);
    const absl::uint128 cc = util_hash::CityHash128(p, v.len);
    EXPECT_EQ(absl::Uint128Low64(cc), v.cc128_lo);
    EXPECT_EQ(absl::Uint128High64(cc), v.cc128_hi);
    // absl::MakeUint128 takes the high word first and farmhash::Uint128 the low word first, so (6,
    // 555) here is the seed (555, 6) of the first test.
    EXPECT_EQ(util_hash::CityHash128WithSeed(p, v.len, absl::MakeUint128(6, 555)), cc);
  }
}

}  // namespace
