// Thins out an image pair's matches so that they spread over the images: a
// square grid over the pair keeps at most a fixed number of matches per
// cell, preferring the matches of the largest features (sum of both sigmas).
//
//   ResampleFeatureMatches(/*grid_size=*/16, /*max_matches_per_cell=*/4, meta1, meta2, &match);
//
// A match's cell is the mean of its two positions scaled to the grid; the
// result is grouped by cell, row by row.
#ifndef VISION_SFM_FEATURES_RESAMPLE_FEATURE_MATCHES_H_
#define VISION_SFM_FEATURES_RESAMPLE_FEATURE_MATCHES_H_

#include "vision/sfm/twoview_match.pb.h"
#include "vision/sfm/view_metadata.h"

namespace vision {
namespace sfm {

// Leaves the message alone when grid_size or max_matches_per_cell is not
// positive or it holds at most max_matches_per_cell matches.
void ResampleFeatureMatches(int grid_size, int max_matches_per_cell,
                            const ViewMetadata& metadata1, const ViewMetadata& metadata2,
                            TwoViewMatchProto* twoview_match);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_FEATURES_RESAMPLE_FEATURE_MATCHES_H_
