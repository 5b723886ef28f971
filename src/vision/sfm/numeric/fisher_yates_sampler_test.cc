/*
 * Checks the sampler's exact drawing order, its use of the random source and its fatal
 * preconditions. A scripted source makes single draws predictable and countable, while real
 * generators serve the checks on distinctness, range and seeding. Several tests call the same
 * sampler repeatedly, because a table left unrestored would show only from the second call on.
 */
#include "vision/sfm/numeric/fisher_yates_sampler.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/random/mt_random.h"
#include "util/random/random_base.h"

namespace vision {
namespace sfm {
namespace {

// Hands out a fixed list of 32-bit values and counts the draws.
class ScriptedRandom : public RandomBase {
 public:
  explicit ScriptedRandom(std::vector<uint32_t> values) : values_(std::move(values)) {}
  // The copy starts again at the first value with no draws counted.
  RandomBase* Clone() const override { return new ScriptedRandom(values_); }
  uint8_t Rand8() override { return static_cast<uint8_t>(Rand32()); }
  uint16_t Rand16() override { return static_cast<uint16_t>(Rand32()); }
  // The list repeats when it runs out, so it must not be empty. The narrower and wider variants
  // come through here too, so each call counts as one draw.
  uint32_t Rand32() override { return values_[draws_++ % values_.size()]; }
  uint64_t Rand64() override { return Rand32(); }
  int draws() const { return draws_; }

 private:
  std::vector<uint32_t> values_;
  int draws_ = 0;
};

TEST(FisherYatesSampler, DrawsBySwappingTheLastIndexInPlayIntoTheDrawnSlot) {
  ScriptedRandom random({7, 0, 100});
  FisherYatesSampler sampler(5, &random);
  std::vector<int> sample(3);
  sampler.Sample(&sample);
  // 7 % 5 = 2 -> 2 (slot 2 now holds 4); 0 % 4 = 0 -> 0 (slot 0 holds 3);
  // 100 % 3 = 1 -> 1.
  EXPECT_THAT(sample, testing::ElementsAre(2, 0, 1));
  // The table is the identity again: the same draws give the same sample.
  sampler.Sample(&sample);
  // Unrestored, the table would read 3, 4, 4, 3, 4 and this sample would begin with 4.
  EXPECT_THAT(sample, testing::ElementsAre(2, 0, 1));
  // One Rand32 per index: two samples of three make six, and the second runs through the script
  // again.
  EXPECT_EQ(random.draws(), 6);
}

TEST(FisherYatesSampler, FullSampleIsAPermutation) {
  FisherYatesSampler sampler(5, nullptr);
  std::vector<int> sample(5);
  for (int round = 0; round < 20; ++round) {
    sampler.Sample(&sample);
    std::vector<int> sorted = sample;
    std::sort(sorted.begin(), sorted.end());
    // With k equal to n the last draw is taken modulo 1, so every slot is used up.
    EXPECT_THAT(sorted, testing::ElementsAre(0, 1, 2, 3, 4));
  }
}

TEST(FisherYatesSampler, EmptySampleDrawsNothing) {
  ScriptedRandom random({1});
  FisherYatesSampler sampler(5, &random);
  std::vector<int> sample;
  sampler.Sample(&sample);
  EXPECT_EQ(random.draws(), 0);
  // A range of 0 is legal as long as the sample is empty too; the loop that divides by the
  // remaining count is not entered.
  FisherYatesSampler empty_range(0, &random);
  empty_range.Sample(&sample);
  EXPECT_EQ(random.draws(), 0);
}

TEST(FisherYatesSampler, OwnSourceIsSeededWithZero) {
  FisherYatesSampler first(100, nullptr);
  FisherYatesSampler second(100, nullptr);
  MTRandom reference(0);
  FisherYatesSampler third(100, &reference);
  std::vector<int> a(7), b(7), c(7);
  first.Sample(&a);
  second.Sample(&b);
  third.Sample(&c);
  EXPECT_EQ(a, b);
  // Matching a borrowed MTRandom(0) pins the seed itself, which two samplers agreeing with each
  // other would not.
  EXPECT_EQ(a, c);
}

TEST(FisherYatesSampler, SamplesAreDistinctAndInRange) {
  MTRandom random(42);
  FisherYatesSampler sampler(50, &random);
  std::vector<int> counts(50, 0);
  std::vector<int> sample(8);
  for (int round = 0; round < 2000; ++round) {
    sampler.Sample(&sample);
    std::vector<int> sorted = sample;
    std::sort(sorted.begin(), sorted.end());
    // Sorting puts equal indices side by side, so finding no adjacent pair proves them distinct.
    ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    ASSERT_GE(sorted.front(), 0);
    ASSERT_LT(sorted.back(), 50);
    // The expected count is 16000 / 50 = 320 per index, well above the bound of 200 below.
    for (int i : sample) ++counts[i];
  }
  // 16000 draws over 50 indices: every index turns up often.
  for (int count : counts) EXPECT_GT(count, 200);
}

TEST(FisherYatesSamplerDeathTest, RefusesBrokenPreconditions) {
  EXPECT_DEATH(FisherYatesSampler(-1, nullptr), "n cannot be negative");
  FisherYatesSampler sampler(5, nullptr);
  std::vector<int> too_many(6);
  EXPECT_DEATH(sampler.Sample(&too_many), "Sample size cannot be larger than the sample range");
  // This check carries no message of its own, so the pattern matches the condition text that glog
  // prints.
  EXPECT_DEATH(sampler.Sample(nullptr), "samples != nullptr");
}

}  // namespace
}  // namespace sfm
}  // namespace vision
