// What the view graph knows about one pair of views: its number of
// triangulated points and of homography inlier matches.
#ifndef VISION_SFM_TWO_VIEW_INFO_H_
#define VISION_SFM_TWO_VIEW_INFO_H_

#include <cstdint>

namespace vision {
namespace sfm {

struct TwoViewInfo {
  int32_t num_3d_points = 0;
  int32_t num_homography_matches = 0;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_TWO_VIEW_INFO_H_
