// Whether two images see the same scene well enough to be linked: their
// features are matched, two-view geometry is fitted to the putative matches
// with a fixed random seed, and the matches that agree with it are kept.
//
//   std::unique_ptr<TwoViewMatchProto> match = ComputeTwoViewMatch(
//       25, matcher_options, modeler_options, meta1, meta2, features1, features2);
//   if (match == nullptr) { /* too few matches or inliers, logged */ }
//
// Reentrant: each call owns its generator (seed 301), so equal inputs give
// equal results.
#ifndef VISION_SFM_ESTIMATION_COMPUTE_TWOVIEW_MATCH_H_
#define VISION_SFM_ESTIMATION_COMPUTE_TWOVIEW_MATCH_H_

#include <memory>

#include "image/quarrin/features/local_affine.pb.h"
#include "vision/sfm/estimation/twoview_modeler.h"
#include "vision/sfm/features/match_quarrin_features.h"
#include "vision/sfm/twoview_match.pb.h"
#include "vision/sfm/view_metadata.h"

namespace vision {
namespace sfm {

std::unique_ptr<TwoViewMatchProto> ComputeTwoViewMatch(
    int min_num_inliers, const FeatureMatcherOptions& matcher_options,
    const TwoViewModelerOptions& modeler_options, const ViewMetadata& metadata1,
    const ViewMetadata& metadata2, const quarrin::features::FeatureSet& features1,
    const quarrin::features::FeatureSet& features2);

// The inlier pairs of `putative_matches` (in the modeller's inlier order)
// with the triangulated-point and homography counts, or null.
std::unique_ptr<TwoViewMatchProto> ComputeTwoViewGeometryFromPutativeMatches(
    int min_num_inliers, const TwoViewModelerOptions& modeler_options,
    const ViewMetadata& metadata1, const ViewMetadata& metadata2,
    const TwoViewMatchProto& putative_matches);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_COMPUTE_TWOVIEW_MATCH_H_
