// The start of an incremental reconstruction: a first pair of views modelled
// from the tracks they share, their cameras and the shared points written
// into the model, then refined together by bundle adjustment.
//
//   InitializeModelResult result =
//       InitializeModelFromViewPair(GetInitializeModelOptions(options), id1, id2, &model);
//   if (result.success) { ... result.track_ids ... }
#ifndef VISION_SFM_ESTIMATION_INITIALIZE_MODEL_H_
#define VISION_SFM_ESTIMATION_INITIALIZE_MODEL_H_

#include <cstdint>
#include <vector>

#include "vision/sfm/estimation/model_estimator.h"
#include "vision/sfm/estimation/twoview_modeler.h"
#include "vision/sfm/model.h"

namespace vision {
namespace sfm {

struct InitializeModelResult {
  bool success = false;
  // Tracks of the model the pair estimated, in the two-view model's order.
  std::vector<uint32_t> track_ids;
};

// The two-view modeller settings of model estimation: the initial-pair
// track minimum, the focal-length ratio range, the triangulation angle, the
// RANSAC thresholds and iteration bounds (homography threshold fixed at
// max(6 px, 0.375 % of the image)), MSAC, the default random sequence and
// logged statistics.
TwoViewModelerOptions GetInitializeModelOptions(const ModelEstimatorOptions& options);

// Models the two views from the tracks they share and writes the cameras
// and points into `model`, marking them estimated. When the pair's
// adjustment leaves a focal length outside the options' ratio range, the
// unadjusted two-view result is restored (still a success). Unknown view
// ids fail with an ERROR line; a view already estimated or a null model is
// a programming error (fatal).
InitializeModelResult InitializeModelFromViewPair(const TwoViewModelerOptions& options,
                                                  uint32_t view_id1, uint32_t view_id2,
                                                  Model* model);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_INITIALIZE_MODEL_H_
