// The model estimator for ordered captures such as the frames of a video,
// possibly from a rig of several cameras: the model's views in ascending id
// order are the sequence. It starts from the first view and a partner a
// fixed number of steps later, then walks the sequence forward, estimating
// runs of consecutive views and bundle-adjusting a window of the newest
// ones, with a full adjustment whenever the estimated views have grown by
// 1 + `full_bundle_adjustment_growth_ratio`. It uses neither the view graph
// nor the view scheduler; estimated flags live in the model.
//
//   SequentialModelEstimator estimator(options);
//   ModelEstimatorSummary summary = estimator.Estimate(&model, /*view_graph=*/nullptr);
#ifndef VISION_SFM_ESTIMATION_SEQUENTIAL_MODEL_ESTIMATOR_H_
#define VISION_SFM_ESTIMATION_SEQUENTIAL_MODEL_ESTIMATOR_H_

#include <cstdint>
#include <set>
#include <vector>

#include "vision/sfm/estimation/estimate_track.h"
#include "vision/sfm/estimation/model_estimator.h"
#include "vision/sfm/estimation/view_scheduler.h"
#include "vision/sfm/optimization/bundle_adjuster_base.h"

namespace vision {
namespace sfm {

class SequentialModelEstimator : public ModelEstimator {
 public:
  static constexpr int kMinimumViewObservations = 4;

  SequentialModelEstimator();
  // `min_view_observations` must exceed 4 and `sequential_camera_rig_size`
  // be positive (fatal otherwise).
  explicit SequentialModelEstimator(const ModelEstimatorOptions& options);

  // Changes the model in place. The model may carry estimated views only as
  // one contiguous run of at least two (or a single one at the very end);
  // anything else, or fewer than two views, fails with an ERROR line. The
  // graph is not used and may be null. Each run starts afresh. A failed last
  // bundle adjustment fails the run and leaves every view and track
  // unestimated.
  ModelEstimatorSummary Estimate(Model* model, ViewGraph* view_graph) override;

  // The initial-pair steps tried, in order: 1 … r−1, then r·s, r·⌊s/2⌋, …,
  // r·1 for rig size r and largest step factor s; only steps below
  // `num_views` (the others name no view), so the list stays small whatever
  // the options.
  static std::vector<int> InitialPairSteps(int rig_size, int max_step, int num_views);

 private:
  bool Initialize();
  bool EstimateFirstTwoViews();
  void EstimateRemainingViews();
  int EstimateNextViews(int index);
  int EstimateView(int min_num_inliers, View* view);
  void BundleAdjustAndRemoveOutliers();
  void BundleAdjustRecentViews(int num_views);
  void AddCurrentTimingRecordToSummary();

  const ModelEstimatorOptions options_;
  const EstimateTrackOptions estimate_track_options_;
  Model* model_ = nullptr;
  std::vector<uint32_t> view_ids_;
  std::set<int> estimated_view_indices_;
  int num_views_at_last_full_ba_ = 0;
  int num_views_at_last_ba_ = 0;
  double start_time_ = 0;
  ModelEstimatorSummary summary_;
  // The latest bundle adjustment of the run; the run fails with it.
  BundleAdjustmentSummary last_adjustment_;
  ModelEstimatorTimingRecord current_timing_record_;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_SEQUENTIAL_MODEL_ESTIMATOR_H_
