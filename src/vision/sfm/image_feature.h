// One detection that belongs to a track under construction: the name of the
// view (image) it was found in and its position and scale there. A list of
// them that share one scene point is what Model::AddTrack turns into a track.
#ifndef VISION_SFM_IMAGE_FEATURE_H_
#define VISION_SFM_IMAGE_FEATURE_H_

#include <string>

namespace vision {
namespace sfm {

struct ImageFeature {
  std::string view_name;
  float x = 0;      // pixels
  float y = 0;      // pixels
  float sigma = 0;  // detection scale
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_IMAGE_FEATURE_H_
