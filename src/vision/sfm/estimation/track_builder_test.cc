/*
 * Exercises the union-find on its own and then the builder on top of it, through to the finished
 * model. Most builder tests feed in matches made with F, build into an empty Model and compare
 * what Tracks reads back as short strings. Tracks sorts what it reads, which lets a test state one
 * exact expected value. The table of cases covers the joining, repair, discard and cap rules on a
 * few observations, while the separate tests use larger inputs to check the cap and the track
 * order.
 */
#include "vision/sfm/estimation/track_builder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// y is fixed at 0, so two of these features are the same observation exactly when view, x and
// sigma agree.
ImageFeature F(const std::string& view, float x, float sigma = 1.0f) { return {view, x, 0.0f, sigma}; }

// Every track of the model as "view:x" strings in the track's view order,
// tracks in ascending id order.
std::vector<std::vector<std::string>> Tracks(const Model& model) {
  // Copied and sorted by id, because the tests compare whole lists by position and should not rely
  // on the order in which the model lists its tracks.
  const auto track_ids = model.TrackIds();
  std::vector<uint32_t> ids(track_ids->begin(), track_ids->end());
  std::sort(ids.begin(), ids.end());
  std::vector<std::vector<std::string>> tracks;
  for (const uint32_t id : ids) {
    std::vector<std::string> observations;
    const auto range = model.Track(id)->ViewIds();
    for (const uint32_t view_id : *range) {
      const View* view = model.View(view_id);
      // A view's feature is looked up by track id, so this is the observation that the view
      // contributes to this very track.
      const float x = view->GetFeature(id)->x;
      // The fraction of x is cut off, so cases need whole numbers to be told apart. NaN is tested
      // first because converting it to an int is undefined behaviour.
      observations.push_back(view->Name() + ":" +
                             (std::isnan(x) ? "nan" : std::to_string(static_cast<int>(x))));
    }
    // The final order is that of the strings, whatever order the views had; expected lists must be
    // written the same way, "a:1" before "b:2".
    std::sort(observations.begin(), observations.end());
    tracks.push_back(observations);
  }
  return tracks;
}

TEST(ConnectedComponentsTest, RootOfSmallerComponentSurvivesAndTiesGoToSecond) {
  ConnectedComponents<uint64_t> cc(-1);
  cc.AddEdge(1, 2);  // tie: 2 becomes the root
  cc.AddEdge(3, 1);  // {3} is smaller than {1, 2}: 3 becomes the root
  cc.AddEdge(4, 5);  // tie: 5
  cc.Compute();
  std::unordered_map<uint64_t, std::unordered_set<uint64_t>> components;
  cc.Extract(&components);
  ASSERT_EQ(components.size(), 2u);
  // Extract keys each component by its root, so looking up 3 and 5 also checks which element
  // became the root.
  EXPECT_EQ(components.at(3), (std::unordered_set<uint64_t>{1, 2, 3}));
  EXPECT_EQ(components.at(5), (std::unordered_set<uint64_t>{4, 5}));
  int total = 0;
  // The sum runs over all entries of the set, so elements must be counted once: 3 for the first
  // component and 2 for the second make 5.
  for (const auto& entry : cc.disjoint_set()) total += entry.second.size;
  EXPECT_EQ(total, 5);
}

// The 199999 edges link the ids 0 to 199999 into one component. A lookup that recursed once per
// link could run out of stack at that depth.
TEST(ConnectedComponentsTest, LongChainsDoNotExhaustTheStack) {
  ConnectedComponents<uint64_t> cc(-1);
  // Each new element is a singleton, which wins against the grown
  // component, so every edge lengthens the chain to the oldest element.
  for (uint64_t i = 1; i < 200000; ++i) cc.AddEdge(i - 1, i);
  cc.Compute();
  std::unordered_map<uint64_t, std::unordered_set<uint64_t>> components;
  cc.Extract(&components);
  ASSERT_EQ(components.size(), 1u);
  EXPECT_EQ(components.begin()->second.size(), 200000u);
}

TEST(ConnectedComponentsDeathTest, RefusesZeroAndBelowMinusOne) {
  // The pattern is searched for in the error output of the dying process, so these tests depend on
  // the wording of the failed check.
  EXPECT_DEATH(ConnectedComponents<uint64_t>(0), "max_component_size == -1");
  EXPECT_DEATH(ConnectedComponents<uint64_t>(-2), "max_component_size == -1");
}

// The cases below fill this struct by position, so the order of the fields matters. Options given
// as {4, true} mean a cap of 4 with discarding on, and {} keeps the defaults of no cap and repair.
struct BuildCase {
  std::string name;
  TrackBuilderOptions options;
  std::vector<std::pair<ImageFeature, ImageFeature>> matches;
  int want_added;
  std::vector<std::vector<std::string>> want_tracks;
};

class TrackBuilderCases : public ::testing::TestWithParam<BuildCase> {};

TEST_P(TrackBuilderCases, BuildsTheExpectedTracks) {
  const BuildCase& c = GetParam();
  TrackBuilder builder(c.options);
  for (const auto& match : c.matches) builder.AddFeatureMatch(match.first, match.second);
  Model model;
  EXPECT_EQ(builder.BuildTracks(&model), c.want_added);
  EXPECT_EQ(Tracks(model), c.want_tracks);
  // The counter must equal the number of matches fed in, even for cases where a match is repeated
  // or refused by the cap.
  EXPECT_EQ(builder.num_feature_matches(), static_cast<int>(c.matches.size()));
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The generator at the end takes each test's name from its case, so names must be unique and made
// of letters and digits, as googletest requires.
INSTANTIATE_TEST_SUITE_P(
    Rules, TrackBuilderCases,
    ::testing::Values(
        BuildCase{"Empty", {}, {}, 0, {}},
        BuildCase{"SelfMatchFormsNoTrack", {}, {{F("a", 1), F("a", 1)}}, 0, {}},
        BuildCase{"ChainsJoinAcrossViews",
                  {},
                  {{F("a", 1), F("b", 2)}, {F("b", 2), F("c", 3)}, {F("d", 4), F("e", 5)}},
                  2,
                  {{"a:1", "b:2", "c:3"}, {"d:4", "e:5"}}},
        BuildCase{"RepeatedMatchChangesNothing",
                  {},
                  {{F("a", 1), F("b", 2)}, {F("a", 1), F("b", 2)}},
                  1,
                  {{"a:1", "b:2"}}},
        BuildCase{"SigmaAloneMakesADistinctObservation",
                  {},
                  {{F("a", 1, 1.0f), F("b", 2)}, {F("a", 1, 2.0f), F("c", 3)}},
                  2,
                  {{"a:1", "b:2"}, {"a:1", "c:3"}}},
        // a:1 has the lower id, so the repair keeps it over a:7.
        BuildCase{"RepairKeepsTheFirstObservationPerView",
                  {},
                  {{F("a", 1), F("b", 2)}, {F("b", 2), F("a", 7)}},
                  1,
                  {{"a:1", "b:2"}}},
        BuildCase{"InconsistentComponentIsDroppedOnRequest",
                  {4, true},
                  {{F("a", 1), F("b", 2)}, {F("b", 2), F("a", 7)}, {F("c", 1), F("d", 1)}},
                  1,
                  {{"c:1", "d:1"}}},
        // Two observations of one view alone: repaired to one, which the
        // model refuses.
        BuildCase{"RepairedToOneObservationIsRefused", {}, {{F("a", 1), F("a", 2)}}, 0, {}},
        // The third match would make a component of three.
        BuildCase{"CapDropsTheJoiningMatch",
                  {2, false},
                  {{F("a", 1), F("b", 2)}, {F("c", 3), F("d", 4)}, {F("b", 2), F("c", 3)}},
                  2,
                  {{"a:1", "b:2"}, {"c:3", "d:4"}}},
        // A NaN position never equals itself, so each appearance is new and
        // the two matches stay apart.
        BuildCase{"NaNObservationsNeverJoin",
                  {},
                  {{F("a", kNaN), F("b", 2)}, {F("a", kNaN), F("c", 3)}},
                  2,
                  {{"a:nan", "b:2"}, {"a:nan", "c:3"}}}),
    [](const ::testing::TestParamInfo<BuildCase>& info) { return info.param.name; });

TEST(TrackBuilderTest, CapKeepsComponentsOfSixtyAndFiftyApart) {
  TrackBuilderOptions options;
  options.max_track_size = 100;
  TrackBuilder builder(options);
  // 59 matches chain a0 to a59 into 60 observations, and the next loop chains 50 in the same way.
  // The view names all differ, so no component is inconsistent.
  for (int i = 1; i < 60; ++i) builder.AddFeatureMatch(F("a" + std::to_string(i - 1), 0), F("a" + std::to_string(i), 0));
  for (int i = 1; i < 50; ++i) builder.AddFeatureMatch(F("b" + std::to_string(i - 1), 0), F("b" + std::to_string(i), 0));
  // Joining would give 60 + 50 = 110 observations, above the cap of 100, so the two components
  // must stay separate.
  builder.AddFeatureMatch(F("a0", 0), F("b0", 0));
  Model model;
  ASSERT_EQ(builder.BuildTracks(&model), 2);
  std::vector<int> sizes;
  const auto range = model.TrackIds();
  for (const uint32_t id : *range) sizes.push_back(model.Track(id)->NumViews());
  std::sort(sizes.begin(), sizes.end());
  EXPECT_THAT(sizes, ElementsAre(50, 60));
}

// Match i brings in the ids 2i and 2i + 1, so the lowest ids of the components rise with i. Tracks
// lists by track id, hence entry i is match i only if BuildTracks added the components in that
// order.
TEST(TrackBuilderTest, TracksComeOutInOrderOfFirstAppearance) {
  TrackBuilder builder(TrackBuilderOptions{});
  // Many components whose roots hash all over the table.
  for (int i = 0; i < 500; ++i) builder.AddFeatureMatch(F("a", i), F("b", 1000 + i));
  Model model;
  ASSERT_EQ(builder.BuildTracks(&model), 500);
  const auto tracks = Tracks(model);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(tracks[i], (std::vector<std::string>{"a:" + std::to_string(i), "b:" + std::to_string(1000 + i)}));
  }
}

TEST(ImageFeatureHasherTest, EqualFeaturesHashAlikeAndFieldsMatter) {
  const ImageFeatureHasher hash;
  const ImageFeature base{"left", 1.5f, 2.5f, 3.0f};
  EXPECT_EQ(hash(base), hash(ImageFeature{"left", 1.5f, 2.5f, 3.0f}));
  // Swapping x and y must not collide: the bytes are position-sensitive.
  EXPECT_NE(hash(base), hash(ImageFeature{"left", 2.5f, 1.5f, 3.0f}));
  // The view name and sigma must affect the hash too. Hashes may collide in general, so these
  // checks speak for the chosen values and are not a rule for all features.
  EXPECT_NE(hash(base), hash(ImageFeature{"right", 1.5f, 2.5f, 3.0f}));
  EXPECT_NE(hash(base), hash(ImageFeature{"left", 1.5f, 2.5f, 3.5f}));
}

// No matches are needed, because the null check is the first thing BuildTracks does.
TEST(TrackBuilderDeathTest, NullModelIsFatal) {
  TrackBuilder builder(TrackBuilderOptions{});
  EXPECT_DEATH(builder.BuildTracks(nullptr), "model != nullptr");
}

}  // namespace
}  // namespace sfm
}  // namespace vision
