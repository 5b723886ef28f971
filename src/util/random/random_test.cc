/*
 * Pins the exact output of the generators, because callers depend on repeatable sequences. The
 * twister is compared with tabulated words, and the modular generator with a plain 64-bit
 * recomputation. ScriptedRandom replays chosen words so that the base-class operations can be
 * checked for both result and number of draws. The weak-seed tests check byte layout and distinct
 * counter values, since the remaining bytes vary from run to run.
 */
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "util/random/acmrandom.h"
#include "util/random/mt_random.h"
#include "util/random/random_base.h"

namespace {

// Expected output for a one-word seed: words 0 to 9, then words 1000 to 1004. The later ones lie
// in the second block of 624, so they also check the regeneration step.
struct OneWordSeedCase {
  uint32_t seed;
  uint32_t first[10];
  uint32_t from_1000[5];
};
// The same two windows for a generator seeded from an array of words.
struct KeySeedCase {
  std::vector<uint32_t> key;
  uint32_t first[10];
  uint32_t from_1000[5];
};
struct StringSeedCase {
  const char* seed;
  uint32_t first[10];
};
// Expected words from Python's MT19937 (make_mt_expectations.py).
#include "util/random/mt_expectations.inc"

TEST(MTRandomTest, OneWordSeedingMatchesPythonTwister) {
  for (const auto& c : kOneWordSeedCases) {
    MTRandom rng(c.seed);
    MTRandom reset(12345);
    reset.Rand8();  // leaves a partly used byte cache that Reset must drop
    reset.Reset(c.seed);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(rng.Rand32(), c.first[i]) << c.seed << " #" << i;
      EXPECT_EQ(reset.Rand32(), c.first[i]) << c.seed << " #" << i;
    }
    // Discards words 10 to 999 so that the next draw is word 1000.
    for (int i = 10; i < 1000; ++i) rng.Rand32();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rng.Rand32(), c.from_1000[i]) << c.seed;
  }
}

TEST(MTRandomTest, ArraySeedingMatchesPythonTwister) {
  for (const auto& c : kKeySeedCases) {
    MTRandom rng(0u);
    // InitArray overwrites the whole block and the index, so the seed 0 given to the constructor
    // leaves no trace in the output.
    rng.InitArray(c.key.data(), static_cast<int>(c.key.size()));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rng.Rand32(), c.first[i]) << c.key.size() << " #" << i;
    for (int i = 10; i < 1000; ++i) rng.Rand32();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rng.Rand32(), c.from_1000[i]) << c.key.size();
  }
}

TEST(MTRandomTest, StringSeedingPacksBytesLittleEndian) {
  for (const auto& c : kStringSeedCases) {
    MTRandom rng{absl::string_view(c.seed)};
    MTRandom reset(7u);
    reset.Reset(absl::string_view(c.seed));
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(rng.Rand32(), c.first[i]) << c.seed;
      EXPECT_EQ(reset.Rand32(), c.first[i]) << c.seed;
    }
  }
}

TEST(MTRandomTest, RawSeedingGeneratesANewBlockFromTheWords) {
  std::vector<uint32_t> words(MTRandom::kMTNumWords);
  // The product wraps modulo 2^32, and the odd multiplier keeps the 624 words distinct.
  for (int i = 0; i < MTRandom::kMTNumWords; ++i) words[i] = i * 2654435761u + 12345u;
  MTRandom rng(words.data(), MTRandom::kMTNumWords);
  // Raw seeding leaves the index at the end of the block, so even the first word compared here has
  // been through the twister.
  for (uint32_t want : kRawStateFirstWords) EXPECT_EQ(rng.Rand32(), want);
}

TEST(MTRandomTest, SmallerDrawsSplitWordsInTheirOrder) {
  const uint32_t* w = kOneWordSeedCases[0].first;  // seed 5489
  MTRandom rng(5489u);
  // The two Rand8 calls take bytes 0 and 1 of w[0], and the Rand16 after them takes bytes 2 and 3,
  // which empties the cache.
  EXPECT_EQ(rng.Rand8(), w[0] & 0xff);
  EXPECT_EQ(rng.Rand8(), (w[0] >> 8) & 0xff);
  // The first byte drawn is the high byte of a Rand16.
  EXPECT_EQ(rng.Rand16(), ((w[0] >> 16) & 0xff) << 8 | w[0] >> 24);
  // Rand64 takes two fresh words, high half first.
  EXPECT_EQ(rng.Rand64(), uint64_t{w[1]} << 32 | w[2]);
  EXPECT_EQ(rng.Rand8(), w[3] & 0xff);  // a new word once the cached one is used up

  MTRandom f(5489u);
  // RandFloat keeps the low 23 bits of a word, an integer that a float holds exactly, so scaling
  // by 2^-23 allows an exact comparison.
  EXPECT_EQ(f.RandFloat(), std::ldexp(static_cast<float>(w[0] & 0x7fffff), -23));
  // RandDouble draws its high 20 bits first and the low 32 second, which uses up w[1] and w[2].
  const uint64_t mantissa = uint64_t{w[1] & 0xfffff} << 32 | w[2];
  EXPECT_EQ(f.RandDouble(), std::ldexp(static_cast<double>(mantissa), -52));
  // Five characters use the four bytes of w[3], lowest first, and then the first byte of w[4].
  EXPECT_EQ(f.RandString(5), std::string({static_cast<char>(w[3]), static_cast<char>(w[3] >> 8),
                                           static_cast<char>(w[3] >> 16),
                                           static_cast<char>(w[3] >> 24), static_cast<char>(w[4])}));
  EXPECT_EQ(f.RandString(0), "");
}

TEST(MTRandomTest, CloneAndSavedContextContinueTheSameSequence) {
  MTRandom rng(301u);
  for (int i = 0; i < 700; ++i) rng.Rand32();  // cross a block boundary later
  // Leaves three bytes in the cache, so the copies match only if they carry the cached word and
  // its count as well as the block.
  rng.Rand8();
  std::unique_ptr<RandomBase> clone(rng.Clone());
  MTRandom restored(rng.context());
  for (int i = 0; i < 1000; ++i) {
    // Mixing byte and word draws moves the cache and the block index at different rates. The 1000
    // rounds use about 1250 words, enough to regenerate the block in all three generators.
    const uint8_t b = rng.Rand8();
    ASSERT_EQ(clone->Rand8(), b);
    ASSERT_EQ(restored.Rand8(), b);
    const uint32_t v = rng.Rand32();
    ASSERT_EQ(clone->Rand32(), v);
    ASSERT_EQ(restored.Rand32(), v);
  }
}

TEST(MTRandomTest, DefaultSeedingDiffersBetweenGenerators) {
  MTRandom a, b;
  bool differ = false;
  // The comparison covers four words because single words from different seeds could agree by
  // chance.
  for (int i = 0; i < 4; ++i) differ |= a.Rand32() != b.Rand32();
  EXPECT_TRUE(differ);
}

// A generator that replays a fixed list of words, to test the shared
// operations draw by draw.
class ScriptedRandom : public RandomBase {
 public:
  explicit ScriptedRandom(std::vector<uint32_t> words) : words_(std::move(words)) {}
  RandomBase* Clone() const override { return new ScriptedRandom(words_); }
  uint8_t Rand8() override { return static_cast<uint8_t>(Rand32()); }
  uint16_t Rand16() override { return static_cast<uint16_t>(Rand32()); }
  // at() throws once the script is used up, so an operation that draws more than planned fails
  // instead of reading past the end.
  uint32_t Rand32() override { return words_.at(next_++); }
  uint64_t Rand64() override {
    // A statement of its own makes the first scripted word the high half.
    const uint64_t high = Rand32();
    return high << 32 | Rand32();
  }
  size_t draws() const { return next_; }

 private:
  std::vector<uint32_t> words_;
  size_t next_ = 0;
};

TEST(RandomBaseTest, UniformAndUnbiasedUniformDrawAsDocumented) {
  // `draws` is the number of words the call must consume. It matters as much as the result, since
  // an extra or missing draw would shift what a seeded generator returns afterwards.
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    int32_t n;
    bool unbiased;
    uint32_t want;
    size_t draws;
  };
  const Case kCases[] = {
      {"Uniform(0)", {77}, 0, false, 0, 1},
      {"Uniform(10)", {1234567}, 10, false, 7, 1},
      {"UnbiasedUniform(0)", {77}, 0, true, 0, 1},
      {"UnbiasedUniform(1)", {0xFFFFFFFF}, 1, true, 0, 1},
      {"power of two uses the low bits", {0xABCDEF12}, 256, true, 0x12, 1},
      // 2^32 mod 3 = 1: the draw 0 is rejected.
      {"rejects below the limit", {0, 5}, 3, true, 2, 2},
      // 2^32 mod 1000000007 = 294967268.
      {"rejects a run", {0, 294967267, 294967268}, 1000000007, true, 294967268, 3},
  };
  for (const Case& c : kCases) {
    ScriptedRandom rng(c.words);
    // The two methods differ in signedness, so argument and result are cast to let one table serve
    // both.
    const uint32_t got = c.unbiased ? static_cast<uint32_t>(rng.UnbiasedUniform(c.n))
                                    : rng.Uniform(static_cast<uint32_t>(c.n));
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(rng.draws(), c.draws) << c.name;
  }
  // Read in pairs, high word first, the script gives the 64-bit draws 0, 5 and 10.
  ScriptedRandom r64({0, 0, 0, 5, 0, 10});
  // 2^64 mod 10 = 6: the draws 0 and 5 are rejected, 10 is not.
  EXPECT_EQ(r64.UnbiasedUniform64(10), 0u);
  EXPECT_EQ(r64.draws(), 6u);
  ScriptedRandom r64b({1, 2});
  EXPECT_EQ(r64b.UnbiasedUniform64(0), 0u);
  // Even for n = 0 one 64-bit draw is taken, which is two scripted words.
  EXPECT_EQ(r64b.draws(), 2u);
}

TEST(RandomBaseTest, UnitIntervalDrawsNeverReachOne) {
  // The script splits as one word for a float and two for a double, first with all bits set and
  // then with none. The largest results are 1 - 2^-23 and 1 - 2^-52.
  ScriptedRandom rng({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0});
  EXPECT_LT(rng.RandFloat(), 1.0f);
  EXPECT_LT(rng.RandDouble(), 1.0);
  EXPECT_EQ(rng.RandFloat(), 0.0f);
  EXPECT_EQ(rng.RandDouble(), 0.0);
}

TEST(RandomBaseTest, ExponentialHasMeanOne) {
  MTRandom rng(99u);
  double sum = 0;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    const double e = rng.RandExponential();
    ASSERT_GE(e, 0);
    sum += e;
  }
  // The distribution has standard deviation 1, so the mean of 200000 draws has a standard error
  // near 0.0022; 0.01 is over four times that. The fixed seed makes the outcome repeatable.
  EXPECT_NEAR(sum / n, 1.0, 0.01);
}

TEST(RandomBaseTest, ChecksGuardProgrammingErrors) {
  MTRandom rng(1u);
  // The patterns match the text of the failed conditions, so rewording a CHECK, even swapping its
  // operands, means changing them here too.
  EXPECT_DEATH(rng.UnbiasedUniform(-1), "0 <= n");
  EXPECT_DEATH(rng.RandString(-1), "desired_len >= 0");
  std::vector<uint32_t> words(10);
  EXPECT_DEATH(MTRandom(words.data(), 10), "MTRandom must be initialized with a buffer of size 624");
  EXPECT_DEATH(MTRandom(absl::string_view("")), "can not be initialized with an empty string");
  EXPECT_DEATH(rng.InitArray(words.data(), 0), "seed_length > 0");
  ACMRandom acm(1);
  // -1 is seen as 0xffffffff after the unsigned conversion; 0x7ffffffe on the next line is the
  // smallest value above the limit.
  EXPECT_DEATH(acm.UnbiasedUniform(-1), "n <= range");
  EXPECT_DEATH(acm.UnbiasedUniform(0x7ffffffe), "n <= range");
}

TEST(WeakSeedTest, WritesCounterCycleCounterTimeAndHostInThatOrder) {
  uint8_t one[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  // One byte is too small for the counter, so only the low byte of the time is written and the
  // second byte keeps its fill value.
  EXPECT_EQ(RandomBase::WeakSeed(one, 1), 1u);
  EXPECT_EQ(one[1], 0xAA);

  uint8_t a[10], b[10];
  ASSERT_EQ(RandomBase::WeakSeed(a, 10), 10u);
  ASSERT_EQ(RandomBase::WeakSeed(b, 10), 10u);
  const int ca = a[0] | a[1] << 8, cb = b[0] | b[1] << 8;
  // Consecutive calls differ by one in the counter. The mask covers the wrap from 65535 to 0.
  EXPECT_EQ((ca + 1) & 0xffff, cb);

  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  const size_t host_len = strlen(host);
  std::vector<uint8_t> big(300, 0xAA);
  const size_t n = RandomBase::WeakSeed(big.data(), big.size());
  // 18 is 2 bytes of counter, 8 of cycle counter and 8 of time; the host name follows without its
  // terminator.
  EXPECT_EQ(n, 18 + host_len);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big.data()) + 18, host_len), host);
  EXPECT_EQ(big[n], 0xAA);
  // Cut to the space given.
  std::vector<uint8_t> cut(20);
  EXPECT_EQ(RandomBase::WeakSeed(cut.data(), cut.size()), std::min<size_t>(20, 18 + host_len));
  // Counter, cycle counter and a shortened time fill 15 bytes, so the full length comes back
  // whatever the host name is.
  EXPECT_EQ(RandomBase::WeakSeed(15).size(), 15u);
  EXPECT_NE(RandomBase::WeakSeed32(), RandomBase::WeakSeed32());
}

TEST(WeakSeedTest, ConcurrentCallsNeverShareACounterValue) {
  std::vector<std::vector<int>> seen(8);
  std::vector<std::thread> threads;
  // Each thread appends only to its own vector, and these are read after the joins, so the test
  // needs no lock.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 500; ++i) {
        uint8_t buf[2];
        RandomBase::WeakSeed(buf, 2);
        seen[t].push_back(buf[0] | buf[1] << 8);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  // 8 threads times 500 calls is 4000, well under 65536, so the 16-bit counter cannot wrap into a
  // repeat.
  EXPECT_EQ(all.size(), 4000u);
}

TEST(ACMRandomTest, SeedsAndStepsFollowTheMinimalStandard) {
  struct Case {
    uint32_t seed;
    uint32_t first_step;
  };
  // Seeds 0, 0x7fffffff and 0x80000001 all become 1 and step to 16807. 0x7ffffffe is -1 modulo
  // 2^31 - 1, so its step is the negative of 16807.
  const Case kCases[] = {{42, 705894}, {0, 16807}, {0x7fffffff, 16807}, {1, 16807},
                         {0x80000001, 16807}, {0x7ffffffe, 0x7fffffff - 16807}};
  for (const Case& c : kCases) EXPECT_EQ(ACMRandom(c.seed).Next(), c.first_step) << c.seed;

  // The reference: plain 64-bit modular multiplication.
  ACMRandom rng(42);
  uint64_t s = 42;
  for (int i = 0; i < 100000; ++i) {
    // The product stays below 2^46, so this direct remainder is exact and can check the
    // shift-and-add reduction in Next().
    s = s * 16807 % 0x7fffffff;
    ASSERT_EQ(rng.Next(), s) << i;
  }
  std::unique_ptr<RandomBase> clone(rng.Clone());
  for (int i = 0; i < 10; ++i) ASSERT_EQ(clone->Rand32(), rng.Rand32());
}

TEST(ACMRandomTest, DerivedDrawsUseTheDocumentedSteps) {
  // Lists the n states that follow `seed`, computed without the class under test.
  auto steps = [](uint32_t seed, int n) {
    std::vector<uint64_t> out;
    uint64_t s = seed;
    for (int i = 0; i < n; ++i) out.push_back(s = s * 16807 % 0x7fffffff);
    return out;
  };
  // The draws below use these eight states in order: one each for Rand32, Rand8 and Rand16, two
  // each for Rand64 and Next64, and one for Uniform. Moving a line changes the indices after it.
  const std::vector<uint64_t> st = steps(42, 8);
  ACMRandom rng(42);
  EXPECT_EQ(rng.Rand32(), st[0] - 1);
  EXPECT_EQ(rng.Rand8(), (st[1] >> 1) & 0xff);
  EXPECT_EQ(rng.Rand16(), (st[2] >> 1) & 0xffff);
  EXPECT_EQ(rng.Rand64(), (st[3] - 1) * 0x7ffffffe + (st[4] - 1));
  EXPECT_EQ(rng.Next64(), (st[5] - 1) * 0x7ffffffe + st[6]);
  EXPECT_EQ(rng.Uniform(1000), st[7] % 1000);

  ACMRandom zero(42);
  EXPECT_EQ(zero.Uniform(0), 0u);
  EXPECT_EQ(zero.UnbiasedUniform(0), 0);
  EXPECT_EQ(zero.Next(), steps(42, 3)[2]);  // each took one step

  // operator(): the low 16 bits of two accepted draws r - 1, high half first.
  const std::vector<uint64_t> more = steps(7, 2);
  ACMRandom full(7);
  // Rand32 returns the state minus 1 and operator() subtracts another 1, hence the 2. From seed 7
  // the states are 117649 and 1977326743, both within the accepted range, so no redraw shifts the
  // sequence.
  EXPECT_EQ(full(), static_cast<uint32_t>(((more[0] - 2) & 0xffff) << 16 | ((more[1] - 2) & 0xffff)));
}

TEST(ACMRandomTest, RangesHold) {
  ACMRandom rng(12345);
  uint32_t max32 = 0;
  bool high_bit = false;
  std::vector<int> counts(7);
  for (int i = 0; i < 200000; ++i) {
    max32 = std::max(max32, rng.Rand32());
    // A single state has only 31 bits, so bit 31 can be set only because operator() joins two
    // 16-bit halves.
    high_bit |= (rng() >> 31) != 0;
    ASSERT_EQ(rng.UnbiasedUniform(1), 0);
    ++counts[rng.UnbiasedUniform(7)];
    // The two bounds take different paths: 10^12 goes through the rejection loop, and 64 on the
    // next line through the mask.
    ASSERT_LT(rng.UnbiasedUniform64(1000000000000ull), 1000000000000ull);
    ASSERT_LT(rng.UnbiasedUniform64(64), 64u);
  }
  EXPECT_LE(max32, 0x7ffffffdu);
  EXPECT_TRUE(high_bit);  // operator() covers all 32 bits
  // About 28571 hits are expected per value, with a standard deviation near 156, so 1500 flags
  // only a gross imbalance.
  for (int c : counts) EXPECT_NEAR(c, 200000 / 7.0, 1500);
}

}  // namespace
