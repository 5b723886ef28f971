/*
 * Checks the matching of feature sets end to end on tiny hand-made descriptors whose products can
 * be worked out by hand. The helpers build detection sets in memory, and the tests then look at
 * indices, distances and which tags have a list. Covered are the three descriptor types, both
 * matching directions, the one-to-one reduction, pairs that must end with an empty list,
 * filtering, and the conversion to a message.
 */
#include "vision/sfm/features/match_quarrin_features.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

using quarrin::features::DetectionSet;
using quarrin::features::FeatureSet;
using quarrin::features::LocalFeature;
using quarrin::matching::PutativeMatch;
using quarrin::matching::TwoViewMatchSet;

// Descriptors of length 10 in two elements: a=(10,0), b=(0,10), c=(6,8),
// d=(8,6), e=(9,4) scaled to 10 by descriptor_scale.
enum Kind { kUint8, kSint8, kFloat };

// Appends one feature whose descriptor is stored in the field chosen by `kind`. A scale of 0
// leaves descriptor_scale unset rather than storing 0, which matters because the matching code
// asks whether the field is present.
void AddDetection(DetectionSet* set, Kind kind, std::vector<int> v, float x = 0, float y = 0,
                  float scale = 0) {
  LocalFeature* f = set->add_detection();
  f->mutable_ellipse()->set_ellipse_x(x);
  f->mutable_ellipse()->set_ellipse_y(y);
  auto* d = f->mutable_descriptor();
  if (kind == kFloat) {
    for (int e : v) d->add_descriptor_float(static_cast<float>(e));
  } else {
    std::string bytes;
    // One byte per element. The values used here lie between 0 and 10, so they read the same as
    // signed or unsigned bytes.
    for (int e : v) bytes.push_back(static_cast<char>(e));
    if (kind == kUint8) d->set_descriptor_uint8(bytes);
    else d->set_descriptor_sint8(bytes);
  }
  if (scale > 0) d->set_descriptor_scale(scale);
}

// The default detector name contains "Brundle", which gives norm 1, so the descriptors must have
// length 1 after scaling. The returned set remains owned by `fs`.
DetectionSet* AddSet(FeatureSet* fs, const std::string& tag, const std::string& detector = "Brundle10") {
  DetectionSet* s = fs->add_detections();
  s->set_tag(tag);
  s->set_detector(detector);
  return s;
}

// Ratio 0.8, two matcher threads and no filter; tests that need something else change the returned
// copy.
FeatureMatcherOptions Options(bool backward, bool disambiguate = false) {
  return FeatureMatcherOptions{0.8, disambiguate, backward, 2, nullptr};
}

// "BrundleSift" fits two of the rules and must get 1, and lower-case "sift" must not count as
// SIFT.
TEST(MatchQuarrinFeaturesTest, DescriptorNormByDetector) {
  struct Case {
    const char* detector;
    double norm;
  } cases[] = {{"TovarSift", 512}, {"DoGSiftVersion1", 128}, {"BrundleSift", 1},
               {"Brundle", 1},     {"sift", 0},            {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(GetFeatureDescriptorNorm(c.detector), c.norm) << c.detector;
}

// Every descriptor type matches the same way; the norm-10 descriptors use a
// detector whose norm is 1 with scale factors 0.1 (the first detection
// decides whether factors are read).
TEST(MatchQuarrinFeaturesTest, ForwardBackwardAndTypes) {
  for (Kind kind : {kUint8, kSint8, kFloat}) {
    SCOPED_TRACE(kind);
    FeatureSet s1, s2;
    DetectionSet* a = AddSet(&s1, "T");
    DetectionSet* b = AddSet(&s2, "T");
    // set 1: (10,0), (0,10); set 2: (8,6), (6,8), (10,0)·0.99 ~ near (10,0).
    AddDetection(a, kind, {10, 0}, 0, 0, 0.1f);
    AddDetection(a, kind, {0, 10}, 0, 0, 0.1f);
    AddDetection(b, kind, {8, 6}, 0, 0, 0.1f);
    AddDetection(b, kind, {6, 8}, 0, 0, 0.1f);
    AddDetection(b, kind, {10, 0}, 0, 0, 0.1f);
    // This tag has no partner in the second set, so it should get no entry at all, unlike a pair
    // that is found but cannot be matched.
    AddSet(&s1, "only-in-one");
    TwoViewMatchSet forward_only, both;
    MatchQuarrinFeatureSets(Options(false), s1, s2, &forward_only);
    MatchQuarrinFeatureSets(Options(true), s1, s2, &both);
    // Forward: (10,0) → 2 exactly (distance 0); (0,10) → (6,8) at 0.4 vs
    // (8,6) at 1.2: passes 0.4 ≤ 0.64·1.2. Backward adds (8,6) → (10,0),
    // which is not mutual (the forward match of 0 is 2).
    ASSERT_EQ(forward_only.matches.count("only-in-one"), 0u);
    const std::vector<PutativeMatch>& forward = forward_only.matches["T"];
    ASSERT_EQ(forward.size(), 2u);
    EXPECT_EQ(forward[0], PutativeMatch(0, 2, 0.0f));
    EXPECT_EQ(forward[1].one, 1);
    EXPECT_EQ(forward[1].two, 1);
    // The product of (0,10) and (6,8) is 80, and the two factors of 0.1 bring it to 0.8. The
    // squared distance of unit vectors is 2 − 2 · 0.8 = 0.4. The tolerance is there because 0.1
    // has no exact float value.
    EXPECT_NEAR(forward[1].d, 0.4f, 1e-6);
    const std::vector<PutativeMatch>& list = both.matches["T"];
    // Two forward matches plus one found only backward. Seen from (8,6), the scaled products are
    // 0.8 with (10,0) and 0.6 with (0,10), so the distances are 0.4 and 0.8, and 0.4 ≤ 0.64 · 0.8
    // = 0.512 passes. Backward matches come after the forward ones, hence index 2.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].one, 0);
    EXPECT_EQ(list[2].two, 0);
    EXPECT_NEAR(list[2].d, 0.4f, 1e-6);
    // One-to-one: (0, 0) loses to (0, 2).
    TwoViewMatchSet unique;
    MatchQuarrinFeatureSets(Options(true, true), s1, s2, &unique);
    // What remains is (0, 2) and (1, 1), which share no feature.
    EXPECT_EQ(unique.matches["T"].size(), 2u);
  }
}

// Each case stops at a different point of the matching code, yet all must leave the same result:
// an entry for the tag with no matches in it.
TEST(MatchQuarrinFeaturesTest, PairsThatCannotBeMatchedGiveEmptyLists) {
  struct Case {
    const char* name;
    std::function<void(DetectionSet*, DetectionSet*)> build;
  } cases[] = {
      {"second set empty", [](DetectionSet* a, DetectionSet*) { AddDetection(a, kUint8, {10, 0}); }},
      {"no common descriptor type",
       [](DetectionSet* a, DetectionSet* b) {
         AddDetection(a, kUint8, {10, 0});
         // Each set is uniform in itself, but no single type is present in both.
         AddDetection(b, kFloat, {10, 0});
       }},
      {"lengths differ between the sets",
       [](DetectionSet* a, DetectionSet* b) {
         AddDetection(a, kUint8, {10, 0});
         // Both conversions succeed here, with 2 and 3 rows, and the comparison between the
         // matrices rejects the pair.
         AddDetection(b, kUint8, {10, 0, 0});
       }},
      {"lengths differ within a set",
       [](DetectionSet* a, DetectionSet* b) {
         AddDetection(a, kUint8, {10, 0});
         // The second descriptor has 4 elements where the first fixed 2, so the conversion itself
         // fails.
         AddDetection(a, kUint8, {10, 0, 0, 0});
         AddDetection(b, kUint8, {10, 0});
       }},
      {"factors on one side only",
       [](DetectionSet* a, DetectionSet* b) {
         // Only the first set yields a factor vector; the other one's is empty.
         AddDetection(a, kUint8, {10, 0}, 0, 0, 0.1f);
         AddDetection(b, kUint8, {10, 0});
       }},
      {"unknown detector",
       [](DetectionSet* a, DetectionSet* b) {
         // Replaces the default name with one that contains neither "Brundle" nor "Sift", so the
         // norm is 0.
         a->set_detector("Harris");
         AddDetection(a, kUint8, {10, 0});
         AddDetection(b, kUint8, {10, 0});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureSet s1, s2;
    c.build(AddSet(&s1, "T"), AddSet(&s2, "T"));
    TwoViewMatchSet matches;
    // An entry left from earlier use must disappear; the size of 1 checked below holds only if the
    // result was cleared and "T" was added.
    matches.matches["stale"].push_back({1, 1, 1.0f});
    MatchQuarrinFeatureSets(Options(true, true), s1, s2, &matches);
    ASSERT_EQ(matches.matches.size(), 1u);
    EXPECT_TRUE(matches.matches["T"].empty());
  }
  // A repeated tag: nothing is matched (and nothing ends the process).
  FeatureSet s1, s2;
  AddDetection(AddSet(&s1, "T", "Brundle"), kUint8, {10, 0});
  AddDetection(AddSet(&s1, "T", "Brundle"), kUint8, {10, 0});
  AddDetection(AddSet(&s2, "T", "Brundle"), kUint8, {10, 0});
  TwoViewMatchSet matches;
  MatchQuarrinFeatureSets(Options(true), s1, s2, &matches);
  // In contrast to the cases above, not even an entry for "T" is created, because the function
  // returns before it looks at any pair.
  EXPECT_TRUE(matches.matches.empty());
}

// Combines two rules: the filter sees the features themselves, and a set whose first detection has
// no scale counts as unscaled. If the scale of the last detection were taken into account, only
// one side would have factors and the list would be empty.
TEST(MatchQuarrinFeaturesTest, FilterAndFirstDetectionDecidesScaling) {
  FeatureSet s1, s2;
  DetectionSet* a = AddSet(&s1, "T", "Brundle");
  DetectionSet* b = AddSet(&s2, "T", "Brundle");
  AddDetection(a, kUint8, {1, 0}, 5.0f);
  AddDetection(b, kUint8, {1, 0}, 1.0f);
  AddDetection(b, kUint8, {1, 0}, 5.0f);
  // Later descriptors with a scale do not switch scaling on.
  AddDetection(b, kUint8, {1, 0}, 9.0f, 0, 3.0f);
  FeatureMatcherOptions o = Options(false);
  o.ratio_threshold = 1.0;
  // Only features at the same x may match: the tie at product 1 becomes a
  // single candidate.
  o.feature_filter = [](const LocalFeature& f1, const LocalFeature& f2) {
    return f1.ellipse().ellipse_x() == f2.ellipse().ellipse_x();
  };
  TwoViewMatchSet matches;
  MatchQuarrinFeatureSets(o, s1, s2, &matches);
  // The second set's feature 1 is the one at x = 5. Its descriptor equals the query, so the
  // distance is 0.
  EXPECT_THAT(matches.matches["T"], ::testing::ElementsAre(PutativeMatch(0, 1, 0.0f)));
}

// The first set's only feature matches feature 1 of the second set, with product 1 against 0 for
// feature 0. Using index 1 shows that the message takes its data from the matched feature and not
// simply from the first.
TEST(MatchQuarrinFeaturesTest, MessageOverloadWritesFeaturePositions) {
  FeatureSet s1, s2;
  s1.set_docid("left");
  s2.set_docid("right");
  AddDetection(AddSet(&s1, "T", "Brundle"), kUint8, {1, 0}, 3.0f, 4.0f);
  DetectionSet* b = AddSet(&s2, "T", "Brundle");
  AddDetection(b, kUint8, {0, 1}, 5.0f, 6.0f);
  AddDetection(b, kUint8, {1, 0}, 7.0f, 8.0f);
  b->mutable_detection(1)->mutable_ellipse()->set_scale(2.5f);
  b->mutable_detection(1)->mutable_descriptor()->set_argb(0xff102030u);
  TwoViewMatchProto proto;
  MatchQuarrinFeatureSets(Options(false), s1, s2, &proto);
  EXPECT_EQ(proto.view1(), "left");
  EXPECT_EQ(proto.view2(), "right");
  ASSERT_EQ(proto.matches_size(), 1);
  EXPECT_EQ(proto.matches(0).feature1().x(), 3.0f);
  EXPECT_EQ(proto.matches(0).feature1().y(), 4.0f);
  EXPECT_EQ(proto.matches(0).feature2().x(), 7.0f);
  EXPECT_EQ(proto.matches(0).feature2().sigma(), 2.5f);
  EXPECT_EQ(proto.matches(0).feature2().argb(), 0xff102030u);
  // Fields that were not set on the feature must stay absent in the message rather than appear
  // with default values.
  EXPECT_FALSE(proto.matches(0).feature2().has_orientation());
  EXPECT_FALSE(proto.matches(0).feature2().has_detection_id());
}

}  // namespace
}  // namespace sfm
}  // namespace vision
