/*
 * Tests the match lists and the operations on them: ordering, one-to-one selection, the ratio
 * test, averaging and removal of repeats, merging, and conversion to and from the protocol
 * message. The table-driven tests run each case on a copy of its input, because the functions edit
 * the list in place. Results whose order is not part of the test are sorted before comparison,
 * while the others are compared as they come.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "gtest/gtest.h"
#include "image/quarrin/matching/twoview_matchset.h"
#include "image/quarrin/matching/utils.h"

namespace quarrin {
namespace matching {
namespace {

using Matches = std::vector<PutativeMatch>;

// Turns matches into plain tuples for comparison; a NaN distance stays unequal to itself here too,
// so lists compared this way need known distances.
std::vector<std::tuple<int, int, float>> Flat(const Matches& m) {
  std::vector<std::tuple<int, int, float>> out;
  for (const PutativeMatch& x : m) out.emplace_back(x.one, x.two, x.d);
  return out;
}

std::vector<std::tuple<int, int, float>> Sorted(Matches m) {
  std::sort(m.begin(), m.end());
  return Flat(m);
}

TEST(PutativeMatchTest, OrderAndEqualityWithUnknownDistances) {
  EXPECT_LT(PutativeMatch(0, 5, 9), PutativeMatch(1, 0, 0));
  EXPECT_LT(PutativeMatch(1, 2, 9), PutativeMatch(1, 3, 0));
  EXPECT_LT(PutativeMatch(1, 2, 0.5f), PutativeMatch(1, 2, 0.6f));
  EXPECT_FALSE(PutativeMatch(1, 2) < PutativeMatch(1, 2, 0.1f));  // NaN never less
  EXPECT_FALSE(PutativeMatch(1, 2) == PutativeMatch(1, 2));       // NaN never equal
  EXPECT_EQ(PutativeMatch(1, 2, 3), PutativeMatch(1, 2, 3));
  DetectionIndexPair::Hasher h;
  // The hasher puts one in the high 32 bits and two in the low ones, so swapped indices form a
  // different key.
  EXPECT_NE(h({1, 2}), h({2, 1}));
}

TEST(DisambiguateTest, GreedyOneToOneFromTheSmallestDistance) {
  struct Case {
    Matches in;
    Matches want;  // in this order
  } cases[] = {
      {{{0, 5, 0.3f}, {1, 5, 0.1f}, {0, 6, 0.2f}}, {{1, 5, 0.1f}, {0, 6, 0.2f}}},
      {{}, {}},
      {{{0, 1, 0.5f}, {0, 2, 0.4f}, {3, 2, 0.1f}, {3, 1, 0.2f}}, {{3, 2, 0.1f}, {0, 1, 0.5f}}},
      // Unknown distances come last and do not upset the sort.
      {{{0, 1}, {2, 3, 0.9f}, {0, 4, 0.8f}, {5, 1}}, {{0, 4, 0.8f}, {2, 3, 0.9f}, {5, 1}}},
  };
  // In the third case (3, 2) is taken first. That rules out (3, 1) by its first index and (0, 2)
  // by its second, so (0, 1) survives despite the largest distance. In the last case (0, 4)
  // likewise rules out (0, 1), which leaves (5, 1).
  for (Case& c : cases) {
    Matches m = c.in;
    Disambiguate(&m);
    ASSERT_EQ(m.size(), c.want.size());
    for (size_t i = 0; i < m.size(); ++i) {
      EXPECT_EQ(m[i].one, c.want[i].one);
      EXPECT_EQ(m[i].two, c.want[i].two);
    }
  }
  // Many unknown distances: sorting stays well defined.
  Matches many;
  // Every third entry has a known distance and the rest are NaN. No index repeats on either side,
  // so all 200 must survive, with entry 0 at distance 0 in front.
  for (int i = 0; i < 200; ++i) many.emplace_back(i, 199 - i, i % 3 ? NAN : i * 0.01f);
  Disambiguate(&many);
  EXPECT_EQ(many.size(), 200u);
  EXPECT_EQ(many[0].d, 0.0f);
}

TEST(LoweTest, BothPassesAndTheOlderForm) {
  struct Case {
    const char* name;
    Matches in;
    Matches want;             // ApplyLoweThreshold(0.8), any order
    Matches want_deprecated;  // ApplyLoweThresholdDeprecated(0.8), sorted
  } cases[] = {
      {"clear winner", {{0, 1, 1.0f}, {0, 2, 2.0f}}, {{0, 1, 1.0f}}, {{0, 1, 1.0f}, {0, 2, 2.0f}}},
      {"no winner", {{0, 1, 1.0f}, {0, 2, 1.1f}}, {}, {{0, 1, 1.0f}, {0, 2, 1.1f}}},
      {"single candidate", {{3, 4, 0.5f}}, {}, {{3, 4, 0.5f}}},
      // Feature 0 of the first image and feature 7 of the second both pick
      // (0, 7): listed once.
      {"both directions agree",
       {{0, 7, 1.0f}, {0, 8, 3.0f}, {5, 7, 3.0f}},
       {{0, 7, 1.0f}},
       {{0, 7, 1.0f}, {0, 8, 3.0f}, {5, 7, 3.0f}}},
      // The second pass finds (4, 9) for feature 9 of the second image.
      {"second pass only",
       {{4, 9, 1.0f}, {6, 9, 2.0f}},
       {{4, 9, 1.0f}},
       {{4, 9, 1.0f}, {6, 9, 2.0f}}},
      {"same second index", {{2, 3, 1.0f}, {2, 3, 2.0f}}, {}, {{2, 3, 1.0f}}},
  };
  // At 0.8 a best distance of 1.0 wins against 2.0 (ratio 0.5) but not against 1.1 (ratio about
  // 0.91), and a lone candidate has no rival to be measured against. In these cases the older form
  // drops an entry only where an index pair repeats, keeping the smaller distance.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matches m = c.in;
    ApplyLoweThreshold(0.8, &m);
    EXPECT_EQ(Sorted(m), Sorted(c.want));
    Matches d;
    ApplyLoweThresholdDeprecated(0.8, c.in, &d);
    // The older form's output is not sorted here, so its order is tested as well.
    EXPECT_EQ(Flat(d), Sorted(c.want_deprecated));
  }
  Matches both = {{0, 7, 1.0f}, {0, 8, 3.0f}, {5, 7, 3.0f}};
  ApplyLoweThreshold(0.8, true, &both);
  // With the extra flag set, the match found in both directions is listed twice instead of once.
  EXPECT_EQ(both.size(), 2u);  // (0, 7) from each pass
  Matches empty;
  ApplyLoweThreshold(0.8, &empty);
  EXPECT_TRUE(empty.empty());
  // The threshold is checked even when the list is empty.
  EXPECT_DEATH(ApplyLoweThreshold(1.5, &empty), "lowe_threshold <= 1");
  EXPECT_DEATH(ApplyLoweThresholdDeprecated(-0.1, empty, &empty), "lowe_threshold >= 0");
}

TEST(UniqueMatchesTest, AveragesRepeatedPairs) {
  Matches m = {{1, 2, 1.0f}, {1, 2, 3.0f}, {4, 5, 1.0f}};
  // The 2 is the least number of occurrences: (1, 2) is kept with the mean (1 + 3) / 2 = 2, and
  // (4, 5), seen once, goes.
  UniqueMatches(2, &m);
  EXPECT_EQ(Flat(m), Flat({{1, 2, 2.0f}}));
  Matches all = {{1, 2, 1.0f}, {4, 5, 1.0f}, {1, 2, 3.0f}};
  // Without a minimum the single pair stays, and the repeats need not be adjacent to be averaged.
  UniqueMatches(&all);
  EXPECT_EQ(Sorted(all), Sorted({{1, 2, 2.0f}, {4, 5, 1.0f}}));
}

TEST(MatchListTest, RemoveDupsReverseMergeAndSort) {
  Matches m = {{3, 1, 0.5f}, {1, 2, 0.1f}, {3, 1, 0.5f}, {1, 2, 0.2f}};
  // Only entries equal in all three fields count as duplicates, so (1, 2) stays with both of its
  // distances. The result comes out sorted.
  RemoveDups(&m);
  EXPECT_EQ(Flat(m), Flat({{1, 2, 0.1f}, {1, 2, 0.2f}, {3, 1, 0.5f}}));
  std::vector<DetectionIndexPair> p = {{2, 1}, {1, 2}, {2, 1}};
  RemoveDups(&p);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].one, 1);

  // Reversing swaps the indices but keeps the list order, so the last entry (3, 1) becomes (1, 3)
  // in the same place.
  Matches r = Reverse(m);
  EXPECT_EQ(r[2].one, 1);
  EXPECT_EQ(r[2].two, 3);
  SortByDistance(&r);
  EXPECT_EQ(r.front().d, 0.1f);

  TwoViewMatchSet a, b;
  a.matches["A"] = {{0, 1}};
  b.matches["A"] = {{2, 3}};
  b.matches["B"] = {{4, 5}};
  // Only the second set is swapped: its (2, 3) follows the first set's match as (3, 2), and tag B
  // is swapped although the first set lacks it.
  const TwoViewMatchSet merged = MergeMatchesSwapSecond(a, b);
  ASSERT_EQ(merged.matches.size(), 2u);
  const Matches& ma = merged.matches.at("A");
  ASSERT_EQ(ma.size(), 2u);
  EXPECT_EQ(std::make_pair(ma[0].one, ma[0].two), std::make_pair(0, 1));
  EXPECT_EQ(std::make_pair(ma[1].one, ma[1].two), std::make_pair(3, 2));
  const Matches& mb = merged.matches.at("B");
  EXPECT_EQ(std::make_pair(mb[0].one, mb[0].two), std::make_pair(5, 4));
}

TEST(MatchSetTest, ConvertsToAndFromTheMessage) {
  TwoViewMatchSet set;
  set.matches["A"] = {{0, 5, 0.25f}, {1, 7}};
  set.matches["B"] = {};
  TwoViewMatchSetProto proto;
  Convert(set, &proto);
  // Tag B has no matches but still gets its group, so empty tags survive the round trip.
  ASSERT_EQ(proto.matches_size(), 2);
  EXPECT_TRUE(proto.matches(0).match(0).has_d());
  EXPECT_FALSE(proto.matches(0).match(1).has_d());
  EXPECT_EQ(NumMatches(proto), 2);
  EXPECT_EQ(NumMatches(set), 2);

  TwoViewMatchSet back;
  // This entry must vanish: the conversion replaces the whole set and does not add to it.
  back.matches["stale"] = {{9, 9, 9}};
  Convert(proto, &back);
  ASSERT_EQ(back.matches.size(), 2u);
  // The unknown distance needs isnan, since a match holding NaN does not even equal itself.
  EXPECT_TRUE(std::isnan(back.matches["A"][1].d));
  EXPECT_EQ(back.matches["A"][0], PutativeMatch(0, 5, 0.25f));

  // A tag repeated later replaces the earlier list.
  auto* again = proto.add_matches();
  again->set_tag("A");
  auto* m = again->add_match();
  m->set_one(4);
  m->set_two(4);
  Convert(proto, &back);
  ASSERT_EQ(back.matches["A"].size(), 1u);
  EXPECT_EQ(back.matches["A"][0].one, 4);

  TwoViewMatchSet x, y;
  x.matches["A"] = {{1, 2, 3}};
  y.matches["A"] = {{1, 2, 3}};
  EXPECT_TRUE(x == y);
  // Indexing the map is enough to insert the tag with an empty list, and that alone makes the sets
  // differ.
  y.matches["B"];
  EXPECT_FALSE(x == y);
  // The missing tag B is added while the matches already under A stay.
  TouchTags(y, &x);
  EXPECT_TRUE(x == y);

  features::FeatureSet fs;
  fs.add_detections()->set_tag("Q");
  TouchTags(fs, &x);
  EXPECT_TRUE(x.matches.count("Q"));
  x.clear();
  EXPECT_TRUE(x.matches.empty());
}

}  // namespace
}  // namespace matching
}  // namespace quarrin
