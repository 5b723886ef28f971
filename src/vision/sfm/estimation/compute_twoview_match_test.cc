/*
 * Checks two-view matching on synthetic scenes, from ready-made putative matches and from whole
 * feature sets, and the conversion of single features. Putative turns a scene's location pairs
 * into a match proto and hides each pair's index in sigma, which lets a test trace kept matches
 * back to the scene. The minimum of 25 matches is probed from just below, once before the geometry
 * fit and once after it.
 */
#include "vision/sfm/estimation/compute_twoview_match.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "glog/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "image/quarrin/features/local_affine.h"
#include "util/random/mt_random.h"
#include "vision/sfm/estimation/quarrin_utils.h"
#include "vision/sfm/estimation/two_view_scene_test_util.h"

namespace vision {
namespace sfm {
namespace {

using ::testing::HasSubstr;
using quarrin::features::FeatureSet;
using quarrin::features::LocalFeature;

using testing_util::LogCapture;

// The random generator is left unset, because the function under test installs its own.
TwoViewModelerOptions CalibrationOptions() {
  TwoViewModelerOptions o;
  o.min_estimated_tracks = 20;
  o.min_focal_length_ratio = 0.5f;
  o.max_focal_length_ratio = 10.0f;
  o.fmatrix_min_threshold_pixels = 4.0;
  o.fmatrix_threshold_ratio = 0.0025;
  o.homography_min_threshold_pixels = 6.0;
  o.homography_threshold_ratio = 0.00375;
  o.ransac_confidence = 0.9999;
  o.ransac_min_iterations = 100;
  o.ransac_max_iterations = 5000;
  o.ransac_use_msac = true;
  return o;
}

// Both views share this metadata: 1000×800 pixels with a known focal length of 800.
ViewMetadata Metadata() {
  ViewMetadata m;
  m.image_size_x = 1000;
  m.image_size_y = 800;
  m.focal_length.is_known = true;
  m.focal_length.mean[0] = 800;
  return m;
}

TwoViewMatchProto Putative(const std::vector<features::FeatureLocationPair>& pairs) {
  TwoViewMatchProto p;
  p.set_view1("a");
  p.set_view2("b");
  for (size_t k = 0; k < pairs.size(); ++k) {
    auto* m = p.add_matches();
    m->mutable_feature1()->set_x(pairs[k].location1.x());
    m->mutable_feature1()->set_y(pairs[k].location1.y());
    // The index survives the trip through a float exactly, as integers up to 2^24 do.
    m->mutable_feature1()->set_sigma(static_cast<float>(k));
    m->mutable_feature2()->set_x(pairs[k].location2.x());
    m->mutable_feature2()->set_y(pairs[k].location2.y());
  }
  return p;
}

TEST(ComputeTwoViewMatchTest, KeepsInliersDeterministically) {
  const testing::Scene scene = testing::MakeScene(80, 30, 11);
  const TwoViewMatchProto putative = Putative(scene.matches);
  const auto first = ComputeTwoViewGeometryFromPutativeMatches(25, CalibrationOptions(), Metadata(),
                                                               Metadata(), putative);
  // The caller's generator is replaced by the fixed seed.
  TwoViewModelerOptions other = CalibrationOptions();
  // A different seed would normally draw other samples, so equal output shows that this generator
  // has no influence.
  MTRandom caller_random(12345);
  other.random = &caller_random;
  const auto second =
      ComputeTwoViewGeometryFromPutativeMatches(25, other, Metadata(), Metadata(), putative);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Comparing the serialized bytes covers the view names, both counts and every kept match with
  // its order at once.
  EXPECT_EQ(first->SerializeAsString(), second->SerializeAsString());
  EXPECT_EQ(first->view1(), "a");
  EXPECT_TRUE(first->has_num_3d_points());
  EXPECT_TRUE(first->has_num_homography_matches());
  EXPECT_GE(first->num_3d_points(), 70);
  // Every kept pair is one of the scene's true correspondences, in the
  // ascending order of the inlier list (sigma carries the index).
  int previous = -1;
  for (const auto& m : first->matches()) {
    const int k = static_cast<int>(m.feature1().sigma());
    EXPECT_TRUE(scene.is_inlier[k]) << k;
    // Strictly greater, so a pair kept twice fails as well as one out of order.
    EXPECT_GT(k, previous);
    previous = k;
  }
  EXPECT_GE(first->matches_size(), 75);
}

TEST(ComputeTwoViewMatchTest, TooFewMatchesOrInliersAreLogged) {
  const testing::Scene scene = testing::MakeScene(60, 0, 12);
  {
    // Each block has its own capture, so the messages of one case are not mixed with those of the
    // other.
    LogCapture logs;
    std::vector<features::FeatureLocationPair> few(scene.matches.begin(),
                                                   scene.matches.begin() + 24);
    // 24 is one short of the minimum of 25, so the call returns before the fit. That is why the
    // log holds the short message and no f-matrix count.
    EXPECT_EQ(ComputeTwoViewGeometryFromPutativeMatches(25, CalibrationOptions(), Metadata(),
                                                        Metadata(), Putative(few)),
              nullptr);
    EXPECT_THAT(logs.text(), HasSubstr("a and b: 24 feature matches.\n"));
    EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("f-matrix")));
  }
  {
    // 40 matches of which 16 are scrambled: at most 24 can be inliers.
    LogCapture logs;
    std::vector<features::FeatureLocationPair> mixed(scene.matches.begin(),
                                                     scene.matches.begin() + 40);
    // Swaps only the second locations of pairs 0 and 39, 1 and 38, up to 7 and 32. Indices 8 to 31
    // stay intact, which leaves 24 true pairs.
    for (int k = 0; k < 8; ++k) std::swap(mixed[k].location2, mixed[39 - k].location2);
    EXPECT_EQ(ComputeTwoViewGeometryFromPutativeMatches(25, CalibrationOptions(), Metadata(),
                                                        Metadata(), Putative(mixed)),
              nullptr);
    // Here 40 matches pass the first check and the inliers fail the second, so the full summary is
    // logged before null is returned.
    EXPECT_THAT(logs.text(), HasSubstr("a and b: 40 feature matches, "));
    EXPECT_THAT(logs.text(), HasSubstr(" f-matrix matches, "));
    EXPECT_THAT(logs.text(), HasSubstr(" homography matches."));
  }
}

// End to end from feature sets: each scene point has a random SIFT-like
// descriptor seen with a little noise in both images.
TEST(ComputeTwoViewMatchTest, FromFeatureSets) {
  const testing::Scene scene = testing::MakeScene(90, 0, 13);
  std::mt19937 rng(4);
  // A top value of 120 leaves room below 255, so the noise hardly ever meets the upper clamp.
  std::uniform_int_distribution<int> byte(0, 120);
  std::normal_distribution<double> noise(0.0, 2.0);
  FeatureSet s1, s2;
  s1.set_docid("left");
  s2.set_docid("right");
  auto* d1 = s1.add_detections();
  auto* d2 = s2.add_detections();
  // Both sets get the same tag and detector, so their detections are of one kind.
  for (auto* d : {d1, d2}) {
    d->set_tag("DOGSIFT");
    d->set_detector("DoGSiftVersion1");
  }
  auto add = [](quarrin::features::DetectionSet* d, float x, float y, const std::string& desc) {
    LocalFeature* f = d->add_detection();
    f->mutable_ellipse()->set_ellipse_x(x);
    f->mutable_ellipse()->set_ellipse_y(y);
    f->mutable_ellipse()->set_scale(2.0f);
    f->mutable_descriptor()->set_descriptor_uint8(desc);
    double len = 0;
    // char may be signed, and a byte above 127 would then turn negative; going through unsigned
    // char gives its value from 0 to 255.
    for (char c : desc) len += static_cast<double>(static_cast<unsigned char>(c)) * static_cast<unsigned char>(c);
    // The scale brings the descriptor to length 128. With all 128 bytes at 60 the length is about
    // 678.8 and the scale about 0.189.
    f->mutable_descriptor()->set_descriptor_scale(static_cast<float>(128.0 / std::sqrt(len)));
  };
  for (const auto& m : scene.matches) {
    std::string a(128, '\0'), b(128, '\0');
    for (int k = 0; k < 128; ++k) {
      const int v = byte(rng);
      a[k] = static_cast<char>(v);
      // The noise is truncated toward zero and the sum clamped to a byte: v = 1 with noise -3.7
      // gives 1 - 3 = -2, stored as 0.
      b[k] = static_cast<char>(std::min(255, std::max(0, v + static_cast<int>(noise(rng)))));
    }
    // Adding to both sets in the same step gives the two views of a scene point the same position
    // in each list.
    add(d1, m.location1.x(), m.location1.y(), a);
    add(d2, m.location2.x(), m.location2.y(), b);
  }
  const FeatureMatcherOptions matcher{0.8, true, true, 1, nullptr};
  const auto result = ComputeTwoViewMatch(25, matcher, CalibrationOptions(), Metadata(),
                                          Metadata(), s1, s2);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->view1(), "left");
  EXPECT_EQ(result->view2(), "right");
  EXPECT_GE(result->matches_size(), 85);
  // 2 is the ellipse scale set by add, so sigma has come through both the matching and the inlier
  // copy.
  for (const auto& m : result->matches()) EXPECT_EQ(m.feature1().sigma(), 2.0f);
}

TEST(QuarrinUtilsTest, FeatureConversion) {
  LocalFeature f;
  // Only the obsolete fields are set. They count from integer pixel centers, so the conversion
  // adds half a pixel: 3 becomes 3.5 and 4 becomes 4.5.
  f.mutable_ellipse()->set_obsolete_ellipse_x_for_integer_pixel_centers(3.0f);
  f.mutable_ellipse()->set_obsolete_ellipse_y_for_integer_pixel_centers(4.0f);
  const FeatureProto old_style = LocalFeatureToFeatureProto(f);
  EXPECT_EQ(old_style.x(), 3.5f);
  EXPECT_EQ(old_style.y(), 4.5f);
  EXPECT_TRUE(old_style.has_argb());
  EXPECT_FALSE(old_style.has_orientation());
  const FeatureProto empty = LocalFeatureToFeatureProto(LocalFeature());
  // A feature without any position yields NaN rather than 0, which would pass for a real
  // coordinate. NaN is unequal to itself, hence isnan.
  EXPECT_TRUE(std::isnan(empty.x()));
  EXPECT_EQ(empty.sigma(), 0.0f);
}

}  // namespace
}  // namespace sfm
}  // namespace vision
