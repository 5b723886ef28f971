/*
 * Tests the string hashes and the fingerprint with a few fixed values and, beyond those, by
 * comparing implementations with one another. The one-shot hash is the reference for the streaming
 * classes, and the two fingerprint forms are checked against each other. The fixed values matter
 * because a change made alike to both sides of a comparison would otherwise pass.
 */
#include "util/hash/hash.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

// A xorshift generator, so a failing length can be reproduced. The salt must not equal the start
// constant: the state would be 0, which xorshift never leaves.
std::string Bytes(size_t n, uint32_t salt) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u ^ salt;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

TEST(StringHashTest, KnownValues) {
  EXPECT_EQ(Hash32StringWithSeed("abc", 3, 0), 2183506877u);
  EXPECT_EQ(Hash64StringWithSeed("abc", 3, 0), 9766411978881315306ULL);
  // The upper half, 0x01bdcaf4, comes from the hash with the high seed and the lower half,
  // 0x1a9dbe85, from the one with the low seed.
  EXPECT_EQ(FingerprintReferenceImplementation("abc", 3), 0x01bdcaf41a9dbe85ULL);
  EXPECT_EQ(FingerprintInterleavedImplementation("abc", 3), 0x01bdcaf41a9dbe85ULL);
}

TEST(StringHashTest, EmptyInputYieldsTheSeed) {
  for (uint32_t seed : {0u, 1u, 0xdeadbeefu}) {
    EXPECT_EQ(Hash32StringWithSeed("", 0, seed), seed);
    // The shift moves bits of the largest seed above bit 31, so a seed cut to 32 bits on the way
    // would be noticed.
    EXPECT_EQ(Hash64StringWithSeed("", 0, uint64_t{seed} << 20), uint64_t{seed} << 20);
    EXPECT_EQ(Hash32StringWithSeedReferenceImplementation("", 0, seed), seed);
    Hasher32 h32(seed);
    EXPECT_EQ(h32.Result(), seed);
    Hasher64 h64(uint64_t{seed} * 3);
    EXPECT_EQ(h64.Result(), uint64_t{seed} * 3);
  }
}

TEST(StringHashTest, BlockHashPadsTheLastUnitWithZeros) {
  // "a" is one 16-bit unit 0x0061, the same as "a\0".
  EXPECT_EQ(Hash32StringWithSeedReferenceImplementation("a", 1, 7),
            Hash32StringWithSeedReferenceImplementation("a\0", 2, 7));
  // The block hash written out for one unit: i = 0 picks primes[0] = 65537 for the seed and
  // primes[8] = 65587 for the unit.
  EXPECT_EQ(Hash32StringWithSeedReferenceImplementation("a", 1, 7), 7u * 65537u ^ 0x61u * 65587u);
  // Units of the 64-bit hash are four bytes wide, so "ab" is padded with two zeros.
  EXPECT_EQ(Hash64StringWithSeedReferenceImplementation("ab", 2, 7),
            Hash64StringWithSeedReferenceImplementation("ab\0\0", 4, 7));
}

// Every split of the input into two or three AddString calls gives the
// one-shot value, around the 12- and 24-byte chunk edges in particular.
TEST(StringHashTest, StreamedEqualsOneShotForEverySplit) {
  for (size_t len : {1, 11, 12, 13, 24, 25, 47, 48, 49, 61}) {
    const std::string s = Bytes(len, static_cast<uint32_t>(len));
    const uint32_t want32 = Hash32StringWithSeed(s.data(), len, 42);
    const uint64_t want64 = Hash64StringWithSeed(s.data(), len, 42);
    for (size_t i = 0; i <= len; ++i) {
      // j starts at i and both run up to len, so empty pieces at the start, middle and end are
      // covered too.
      for (size_t j = i; j <= len; ++j) {
        Hasher32 h32(42);
        Hasher64 h64(42);
        h32.AddString(s.data(), i);
        h32.AddString(s.data() + i, j - i);
        h32.AddString(s.data() + j, len - j);
        h64.AddString(s.data(), i);
        h64.AddString(s.data() + i, j - i);
        h64.AddString(s.data() + j, len - j);
        ASSERT_EQ(h32.Result(), want32) << len << " " << i << " " << j;
        ASSERT_EQ(h64.Result(), want64) << len << " " << i << " " << j;
      }
    }
  }
}

TEST(StringHashTest, FingerprintFormsAgree) {
  for (size_t len = 0; len < 80; ++len) {
    const std::string s = Bytes(len, 99);
    EXPECT_EQ(FingerprintReferenceImplementation(s.data(), len),
              FingerprintInterleavedImplementation(s.data(), len))
        << len;
    // Values 0 and 1 are reserved, so a fingerprint must be at least 2.
    EXPECT_GT(FingerprintReferenceImplementation(s.data(), len), 1u);
  }
}

TEST(StringHashTest, ResultNonReservedAvoidsAllOnes) {
  // A seed of all ones hashes the empty input to all ones.
  Hasher32 h(0xffffffffu);
  // Nothing was added, so Result() returns the seed and the reserved value reaches the mapping.
  EXPECT_EQ(h.ResultNonReserved(), 0xfffffffeu);
  Hasher32 g(5);
  EXPECT_EQ(g.ResultNonReserved(), 5u);
}

TEST(StringHashDeathTest, AddStringAfterResultAborts) {
  // EXPECT_DEATH runs the block in a child process and matches the text against its error output,
  // so the abort does not end the test run.
  EXPECT_DEATH(
      {
        Hasher32 h(1);
        h.AddString("x", 1);
        h.Result();
        h.AddString("y", 1);
      },
      "Check !done_ failed: Can not call AddString after Result.");
}

}  // namespace
