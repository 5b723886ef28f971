// One observation of a track in a view: where the view's image shows the
// track's point.
#ifndef VISION_SFM_VIEW_FEATURE_H_
#define VISION_SFM_VIEW_FEATURE_H_

#include <cstdint>

#include "vision/sfm/ids.h"

namespace vision {
namespace sfm {

struct ViewFeature {
  uint32_t track_id = kInvalidTrackId;
  float x = 0;  // pixels
  float y = 0;  // pixels
  // Detection scale of the image feature the observation came from; carried
  // along, never used in computations here.
  float sigma = 0;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_VIEW_FEATURE_H_
