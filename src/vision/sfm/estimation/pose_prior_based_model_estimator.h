// The estimator that calibrates a camera rig from pose priors: it takes every
// camera whole from its view's metadata, triangulates all tracks against
// these cameras, bundle-adjusts cameras and points with the priors as soft
// constraints, removes observations that do not fit, optionally drops
// narrow-baseline tracks, and adjusts again. It searches no poses and needs
// no view graph.
//
//   ModelEstimatorOptions options;
//   options.model_estimator_type = kPosePriorBasedModelEstimator;
//   ModelEstimatorSummary summary =
//       ModelEstimator::Create(options)->Estimate(&model, nullptr);
//
// Views and tracks are visited in ascending id order, so results do not
// depend on the model's hash tables.
#ifndef VISION_SFM_ESTIMATION_POSE_PRIOR_BASED_MODEL_ESTIMATOR_H_
#define VISION_SFM_ESTIMATION_POSE_PRIOR_BASED_MODEL_ESTIMATOR_H_

#include "vision/sfm/estimation/model_estimator.h"

namespace vision {
namespace sfm {

class PosePriorBasedModelEstimator : public ModelEstimator {
 public:
  explicit PosePriorBasedModelEstimator(const ModelEstimatorOptions& options)
      : options_(options) {}

  // Changes the model in place (cameras, estimated flags, points, removed
  // outlier observations). Fails, with every view it initialised marked
  // unestimated again, when fewer than two views have complete priors, no
  // track can be triangulated, a filter leaves nothing, or a bundle
  // adjustment fails. The graph is ignored and may be null.
  ModelEstimatorSummary Estimate(
      Model* model, UndirectedGraph<uint32_t, ViewState, TwoViewInfo>* view_graph) override;

 private:
  const ModelEstimatorOptions options_;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_POSE_PRIOR_BASED_MODEL_ESTIMATOR_H_
