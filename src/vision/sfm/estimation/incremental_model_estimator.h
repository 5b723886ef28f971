// The incremental model estimator: grows a reconstruction one view at a
// time. It starts from the views already estimated in the model, from the
// views' pose priors, or from the best initial view pair of the view graph;
// the view scheduler then picks each next view, whose pose comes from the
// estimated tracks it sees, after which the tracks it makes possible are
// triangulated and the model is kept consistent by full or partial bundle
// adjustments and outlier filters. Every change of a view's or a track's
// estimation state goes through the model change tracker.
//
//   IncrementalModelEstimator estimator(options);
//   ModelEstimatorSummary summary = estimator.Estimate(&model, &view_graph);
//
// Full adjustments are spaced out: one runs when the estimated skeletal
// views have grown by 1 + `full_bundle_adjustment_growth_ratio` since the
// last; in between, a partial one runs over the modified views and tracks
// once `partial_bundle_adjustment_num_views` views were modified.
#ifndef VISION_SFM_ESTIMATION_INCREMENTAL_MODEL_ESTIMATOR_H_
#define VISION_SFM_ESTIMATION_INCREMENTAL_MODEL_ESTIMATOR_H_

#include <memory>

#include "vision/sfm/estimation/estimate_track.h"
#include "vision/sfm/estimation/model_change_tracker.h"
#include "vision/sfm/estimation/model_estimator.h"
#include "vision/sfm/estimation/view_scheduler.h"
#include "vision/sfm/optimization/bundle_adjuster_base.h"

namespace vision {
namespace sfm {

class IncrementalModelEstimator : public ModelEstimator {
 public:
  // `min_view_observations` must exceed this (fatal otherwise): a pose needs
  // more than the minimal sample's correspondences to be checked at all.
  static constexpr int kMinimumViewObservations = 4;

  IncrementalModelEstimator();
  explicit IncrementalModelEstimator(const ModelEstimatorOptions& options);
  ~IncrementalModelEstimator() override;

  // Changes the model in place: cameras, points, estimated flags, and
  // outlier observations removed. Both pointers must be non-null, and every
  // view that is estimated or observes a track must be a vertex of the graph
  // (fatal otherwise). Each run starts afresh; the object may run again.
  // A failed final bundle adjustment fails the run and leaves every view and
  // track unestimated.
  ModelEstimatorSummary Estimate(Model* model, ViewGraph* view_graph) override;

 private:
  bool Initialize();
  void EstimateFromPosePriors();
  bool EstimateFirstTwoViews();
  void EstimateRemainingViews();
  bool EstimateView(View* view);
  void BundleAdjustAndRemoveOutliers();
  BundleAdjustmentSummary BundleAdjustFullModel();
  void BundleAdjustModifiedPartialModel();
  void AddCurrentTimingRecordToSummary();
  double SecondsSinceStart() const;

  const ModelEstimatorOptions options_;
  const EstimateTrackOptions estimate_track_options_;
  Model* model_ = nullptr;
  ViewGraph* view_graph_ = nullptr;
  std::unique_ptr<ViewScheduler> view_scheduler_;
  std::unique_ptr<ModelChangeTracker> change_tracker_;
  int num_skeletal_views_at_last_full_ba_ = 0;
  bool initialized_from_pose_priors_ = false;
  double start_time_ = 0;
  ModelEstimatorSummary summary_;
  ModelEstimatorTimingRecord current_timing_record_;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_INCREMENTAL_MODEL_ESTIMATOR_H_
