/*
 * Turns the putative feature matches of two images into a verified match. One entry point matches
 * the feature sets and hands the result to the other, which fits two-view geometry and copies the
 * inlier pairs into a new proto. The minimum count is applied twice, to the matches before the fit
 * and to the inliers after it, and null reports either shortfall.
 */
#include "vision/sfm/estimation/compute_twoview_match.h"

#include <vector>

#include "glog/logging.h"
#include "util/random/mt_random.h"

namespace vision {
namespace sfm {

std::unique_ptr<TwoViewMatchProto> ComputeTwoViewMatch(
    int min_num_inliers, const FeatureMatcherOptions& matcher_options,
    const TwoViewModelerOptions& modeler_options, const ViewMetadata& metadata1,
    const ViewMetadata& metadata2, const quarrin::features::FeatureSet& features1,
    const quarrin::features::FeatureSet& features2) {
  TwoViewMatchProto putative;
  MatchQuarrinFeatureSets(matcher_options, features1, features2, &putative);
  return ComputeTwoViewGeometryFromPutativeMatches(min_num_inliers, modeler_options, metadata1,
                                                   metadata2, putative);
}

std::unique_ptr<TwoViewMatchProto> ComputeTwoViewGeometryFromPutativeMatches(
    int min_num_inliers, const TwoViewModelerOptions& modeler_options,
    const ViewMetadata& metadata1, const ViewMetadata& metadata2,
    const TwoViewMatchProto& putative_matches) {
  const int n = putative_matches.matches_size();
  if (n < min_num_inliers) {
    LOG(INFO) << putative_matches.view1() << " and " << putative_matches.view2() << ": " << n
              << " feature matches.";
    return nullptr;
  }
  std::vector<features::FeatureLocationPair> pairs;
  pairs.reserve(n);
  for (const auto& m : putative_matches.matches()) {
    pairs.emplace_back(m.feature1().x(), m.feature1().y(), m.feature2().x(), m.feature2().y());
  }
  // Works on a copy, so the caller's options keep their own generator and the pointer to the local
  // one is gone when the call ends.
  TwoViewModelerOptions options = modeler_options;
  MTRandom random(301);
  options.random = &random;
  std::vector<int> inliers;
  const std::pair<int, int> info =
      ComputeTwoViewInfoAndInliers(options, metadata1, metadata2, pairs, &inliers);
  const int num_inliers = static_cast<int>(inliers.size());
  LOG(INFO) << putative_matches.view1() << " and " << putative_matches.view2() << ": " << n
            << " feature matches, " << num_inliers << " f-matrix matches, " << info.first
            << " triangulated points, and " << info.second << " homography matches.";
  if (num_inliers < min_num_inliers) return nullptr;
  auto result = std::make_unique<TwoViewMatchProto>();
  result->set_view1(putative_matches.view1());
  result->set_view2(putative_matches.view2());
  result->set_num_3d_points(info.first);
  result->set_num_homography_matches(info.second);
  // The pairs were filled in match order, so an inlier index also addresses the putative match.
  // Copying the whole match keeps fields the fit never saw, such as sigma.
  for (int k : inliers) *result->add_matches() = putative_matches.matches(k);
  return result;
}

}  // namespace sfm
}  // namespace vision
