// Conversions from feature records and putative match sets to the match
// message of the reconstruction (positions, sizes and colours of the matched
// features; distances are not kept).
//
//   TwoViewMatchProto proto;
//   TwoViewMatchSetToTwoViewMatchProto(match_set, features1, features2, &proto);
#ifndef VISION_SFM_ESTIMATION_QUARRIN_UTILS_H_
#define VISION_SFM_ESTIMATION_QUARRIN_UTILS_H_

#include "image/quarrin/features/local_affine.pb.h"
#include "image/quarrin/matching/twoview_matchset.h"
#include "vision/sfm/twoview_match.pb.h"

namespace vision {
namespace sfm {

// x, y (NaN when the ellipse has no position), sigma = the ellipse's scale,
// argb, and the orientation when the ellipse has one.
FeatureProto LocalFeatureToFeatureProto(const quarrin::features::LocalFeature& feature);

// Clears the message and fills it: view names are the docids, then, tag by
// tag in ascending order, one feature pair per putative match. A match that
// names a tag or a detection the feature sets lack is skipped with an error
// log.
void TwoViewMatchSetToTwoViewMatchProto(const quarrin::matching::TwoViewMatchSet& match_set,
                                        const quarrin::features::FeatureSet& set1,
                                        const quarrin::features::FeatureSet& set2,
                                        TwoViewMatchProto* twoview_match);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_QUARRIN_UTILS_H_
