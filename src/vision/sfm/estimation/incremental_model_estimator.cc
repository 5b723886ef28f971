/*
 * Grows a model in place from a start to a final summary, with Estimate driving one run. It builds
 * a scheduler and a change tracker for the run, settles on a start, then loops over the
 * scheduler's views until none is left or a limit is reached. The tracker is the shared state: its
 * estimated and modified sets decide the start, the kind of bundle adjustment and the final
 * result. If filtering empties the model, the loop goes back for another initial pair. Initialize
 * must run before the other steps, since it creates the tracker and clears the summary and
 * timings.
 */
#include "vision/sfm/estimation/incremental_model_estimator.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "base/walltime.h"
#include "glog/logging.h"
#include "vision/sfm/estimation/estimate_view.h"
#include "vision/sfm/estimation/initialize_model.h"
#include "vision/sfm/estimation/model_estimator_common.h"
#include "vision/sfm/estimation/pose_prior_based_model_estimator.h"

namespace vision {
namespace sfm {
namespace {

double Now() { return base::ToWallTime(absl::Now()); }

// Translates the estimator's options into the scheduler's. The homography match minimum is fixed
// here and cannot be set by the caller.
ViewSchedulerOptions SchedulerOptions(const ModelEstimatorOptions& options) {
  ViewSchedulerOptions scheduler;
  scheduler.min_view_observations = options.min_view_observations;
  scheduler.max_view_estimation_attempts = options.max_view_estimation_attempts;
  scheduler.fh_ratio_min_num_3d_points = options.fh_ratio_min_num_3d_points;
  scheduler.min_initial_pair_num_3d_points = options.min_num_initial_pair_tracks;
  scheduler.min_num_homography_matches = 40;
  return scheduler;
}

}  // namespace

IncrementalModelEstimator::IncrementalModelEstimator()
    : IncrementalModelEstimator(ModelEstimatorOptions()) {}

IncrementalModelEstimator::IncrementalModelEstimator(const ModelEstimatorOptions& options)
    : options_(options), estimate_track_options_(GetEstimateTrackOptions(options)) {
  // With the constant at 4, the smallest accepted value is 5.
  CHECK_GT(options_.min_view_observations, kMinimumViewObservations);
}

IncrementalModelEstimator::~IncrementalModelEstimator() = default;

double IncrementalModelEstimator::SecondsSinceStart() const { return Now() - start_time_; }

ModelEstimatorSummary IncrementalModelEstimator::Estimate(Model* model, ViewGraph* view_graph) {
  start_time_ = Now();
  model_ = CHECK_NOTNULL(model);
  // CHECK_NOTNULL quotes its argument's text, so this local's name is what the fatal message
  // shows.
  ViewGraph* graph = view_graph;
  view_graph_ = CHECK_NOTNULL(graph);
  // The tracker refers to the scheduler: drop it first.
  change_tracker_.reset();
  // A new scheduler per run keeps view attempts and spent pairs of an earlier run out of this one.
  // It must exist before Initialize, which passes it to the new tracker.
  view_scheduler_ = ViewScheduler::Create(SchedulerOptions(options_), view_graph_);

  if (!Initialize()) return summary_;

  // Priors are used only when the input has no estimated view and at least two views carry them.
  // The warning below therefore covers a lone prior as well as priors next to an already estimated
  // part.
  if (change_tracker_->NumEstimatedViews() == 0 &&
      change_tracker_->NumViewsWithExtrinsicsPriors() >= 2) {
    LOG(INFO) << "Try initializing model from pose priors";
    EstimateFromPosePriors();
  } else if (change_tracker_->NumViewsWithExtrinsicsPriors() >= 1) {
    LOG(WARNING) << "Some extrinsics priors are ignored";
  }

  // The short circuit keeps an existing start: an initial pair is sought only while no view is
  // estimated. The loop ends with a surviving model or when the pairs run out.
  while (change_tracker_->NumEstimatedViews() > 0 || EstimateFirstTwoViews()) {
    EstimateRemainingViews();
    if (change_tracker_->NumEstimatedViews() > 0) break;
    // Everything this start estimated was filtered away: rebuild the state
    // from the (now unestimated) model and try the next initial pair.
    change_tracker_->Reset();
  }

  // Without a factory there is no closing adjustment and no closing timing record, and the run can
  // still succeed.
  if (change_tracker_->NumEstimatedViews() > 0 && options_.bundle_adjuster_factory) {
    const BundleAdjustmentSummary ba = BundleAdjustFullModel();
    AddCurrentTimingRecordToSummary();
    if (!ba.success) {
      // A failed final solve leaves no model to trust: nothing of this run
      // may pass as a result.
      LOG(ERROR) << "Model estimation stopped: " << ba.message;
      // Iterates over a copy, because unestimating a view changes the tracker's own set during the
      // loop.
      const std::unordered_set<uint32_t> views = change_tracker_->estimated_views();
      for (const uint32_t view_id : views) {
        change_tracker_->SetViewUnestimated(model_->MutableView(view_id));
      }
      summary_.success = false;
      return summary_;
    }
  }

  // One surviving view is enough for success, so a run cut short by the view or time limit also
  // counts as one.
  summary_.success = change_tracker_->NumEstimatedViews() > 0;
  summary_.estimated_tracks = change_tracker_->estimated_tracks();
  summary_.estimated_views = change_tracker_->estimated_views();
  return summary_;
}

// Resets the per-run state and refuses a partial model too small to extend. The summary is cleared
// first, so an early return reports this run's counts only.
bool IncrementalModelEstimator::Initialize() {
  summary_ = ModelEstimatorSummary();
  summary_.num_views = model_->NumViews();
  summary_.num_tracks = model_->NumTracks();
  current_timing_record_ = ModelEstimatorTimingRecord();
  change_tracker_ = std::make_unique<ModelChangeTracker>(model_, view_scheduler_.get());
  // Views estimated in the input count as already adjusted, so the first full adjustment waits for
  // growth beyond them.
  num_skeletal_views_at_last_full_ba_ = change_tracker_->NumEstimatedSkeletalViews();
  initialized_from_pose_priors_ = false;

  LOG(INFO) << "The input model contains " << model_->NumViews() << " views and "
            << model_->NumTracks() << " tracks.";
  const int num_views = change_tracker_->NumEstimatedViews();
  const int num_tracks = change_tracker_->NumEstimatedTracks();
  // A model with nothing estimated passes, while a half-usable one does not: 1 view with 120
  // tracks is refused, and so are 0 views with 3 tracks.
  if (num_views > 0 || num_tracks > 0) {
    if (num_views < 2 || num_tracks < options_.min_view_observations) {
      LOG(ERROR) << "Model contains only " << num_views << " estimated views and " << num_tracks
                 << " estimated tracks;";
      return false;
    }
    LOG(INFO) << "Keep " << num_views << " estimated views and " << num_tracks
              << " estimated tracks in the input model for model estimation.";
  }
  return true;
}

// Hands the whole model to the prior-based estimator, whose summary replaces this run's. On
// failure the old tracker stays, and Estimate turns to initial pairs if it still counts no views.
void IncrementalModelEstimator::EstimateFromPosePriors() {
  PosePriorBasedModelEstimator estimator(options_);
  summary_ = estimator.Estimate(model_, nullptr);
  if (!summary_.success) return;
  // The other estimator changed the model without telling this tracker, so a new one is built from
  // the model's present state.
  change_tracker_ = std::make_unique<ModelChangeTracker>(model_, view_scheduler_.get());
  num_skeletal_views_at_last_full_ba_ = change_tracker_->NumEstimatedSkeletalViews();
  initialized_from_pose_priors_ = true;
  CHECK_EQ(summary_.estimated_views.size(),
           static_cast<size_t>(change_tracker_->NumEstimatedViews()));
}

// Tries the scheduler's pairs until one yields a model or an invalid id says none is left. It ends
// only because the scheduler does not keep offering a failed pair.
bool IncrementalModelEstimator::EstimateFirstTwoViews() {
  const TwoViewModelerOptions two_view_options = GetInitializeModelOptions(options_);
  // A start from priors may have been filtered away before this call; later bundle adjusters must
  // not be created as if the model still came from priors.
  initialized_from_pose_priors_ = false;
  while (true) {
    const std::pair<uint32_t, uint32_t> pair = view_scheduler_->InitialViewPair();
    if (pair.first == kInvalidViewId || pair.second == kInvalidViewId) return false;
    const InitializeModelResult result =
        InitializeModelFromViewPair(two_view_options, pair.first, pair.second, model_);
    if (result.success) {
      // The geometry is already in the model; these calls record the two views and their tracks as
      // estimated with the tracker.
      change_tracker_->SetViewEstimated(model_->MutableView(pair.first));
      change_tracker_->SetViewEstimated(model_->MutableView(pair.second));
      for (const uint32_t track_id : result.track_ids) {
        change_tracker_->SetTrackEstimated(model_->MutableTrack(track_id));
      }
      // The pair is the baseline for growth: at a ratio of 0.25 the first full adjustment is due
      // at 2.5, that is at 3 skeletal views.
      num_skeletal_views_at_last_full_ba_ = 2;
      return true;
    }
    VLOG(1) << "Unable to initialize from view with ids: " << pair.first << " and " << pair.second;
    ++summary_.num_initialization_failures;
  }
}

// Takes each view through pose, tracks, adjustment and filtering before asking for the next, so
// later poses build on filtered tracks.
void IncrementalModelEstimator::EstimateRemainingViews() {
  for (uint32_t view_id = view_scheduler_->NextView(); view_id != kInvalidViewId;
       view_id = view_scheduler_->NextView()) {
    // Both limits are tested between views, so a view in progress is finished and the time limit
    // can be overrun by it. Breaking out still reaches the narrow-baseline filter below.
    if (change_tracker_->NumEstimatedViews() >= options_.max_estimated_views) {
      LOG(INFO) << "Reached the maximum allowed estimated views "
                << "(max_estimated_views = " << options_.max_estimated_views << ").";
      break;
    }
    if (SecondsSinceStart() > options_.max_estimation_time_in_seconds) {
      LOG(INFO) << "Reached the maximum allowed estimation time "
                << "(max_estimation_time_in_seconds = " << options_.max_estimation_time_in_seconds
                << ").";
      break;
    }
    View* view = model_->MutableView(view_id);
    CHECK(view != nullptr) << "View " << view_id << " of the view graph is not in the model";
    VLOG(1) << "Estimate view: " << view->Name();
    double start = Now();
    EstimateView(view);
    current_timing_record_.view_estimation_time += Now() - start;

    if (view->IsEstimated()) {
      // Tracks come after the pose because triangulation needs the new view's camera.
      start = Now();
      const EstimateTrackStatistics statistics =
          EstimateTracksForView(estimate_track_options_, *view, model_, change_tracker_.get());
      if (statistics.num_tracks > 0) VLOG(1) << statistics.ToString();
      current_timing_record_.track_estimation_time += Now() - start;
      BundleAdjustAndRemoveOutliers();
      // The flag is read again because the outlier filters may just have unestimated this view.
      if (view->IsEstimated()) {
        MarkNeighborViewsWithFewPotentialPointsAsLeaf(options_, view_id, view_graph_);
      }
    } else {
      ++summary_.num_view_estimation_failures;
    }
  }

  // An angle of 0 or below turns this filter off. Dropping tracks can leave views with too little
  // support, hence the second pass, which may even empty the model and send Estimate to another
  // pair.
  if (options_.narrow_baseline_angle_in_degrees > 0) {
    MarkNarrowBaselinePointsAsUnestimated(options_.narrow_baseline_angle_in_degrees, model_,
                                          change_tracker_.get());
    summary_.num_filtered_views += MarkUnderconstrainedTracksAndViewsAsUnestimated(
        *view_graph_, model_, change_tracker_.get());
  }
}

// Finds a pose by RANSAC from the estimated tracks the view sees, then refines it. Entry i of
// projections and of track_ids describes the same observation, and the inliers index both. A false
// return leaves the view unestimated.
bool IncrementalModelEstimator::EstimateView(View* view) {
  std::vector<PointProjection> projections;
  std::vector<uint32_t> track_ids;
  FindTracksForViewEstimation(*model_, *view, &projections, &track_ids);
  std::vector<int> inliers;
  if (!EstimateViewUsingRansacAbsolutePose(options_, projections, view, &inliers)) return false;
  // Must precede the removals below, which act on an estimated view.
  change_tracker_->SetViewEstimated(view);
  // The count passed is one above RANSAC's, for example 31 after 30 inliers.
  OptimizeViewForMoreInliers(options_, track_ids, projections, static_cast<int>(inliers.size()) + 1,
                             model_, view, &inliers);
  // Turns the index list into flags so the rest can be dropped: with 4 tracks and inliers 0 and 2,
  // observations 1 and 3 are removed.
  std::vector<bool> is_inlier(track_ids.size(), false);
  for (const int index : inliers) {
    CHECK(index >= 0 && static_cast<size_t>(index) < is_inlier.size());
    is_inlier[index] = true;
  }
  for (size_t i = 0; i < track_ids.size(); ++i) {
    if (!is_inlier[i]) change_tracker_->RemoveTrackFromEstimatedView(view->Id(), track_ids[i]);
  }
  // Runs last so that the removed outliers no longer pull on the pose.
  OptimizeView(model_, view->Id());
  return true;
}

// Picks a full, a partial or no adjustment, then filters what the adjustment moved.
void IncrementalModelEstimator::BundleAdjustAndRemoveOutliers() {
  const int num_skeletal = change_tracker_->NumEstimatedSkeletalViews();
  // With 10 skeletal views at the last full adjustment and a ratio of 0.25, the threshold is 12.5,
  // so the 13th triggers the next one.
  const bool full =
      static_cast<double>(num_skeletal) >=
      (options_.full_bundle_adjustment_growth_ratio + 1.0) * num_skeletal_views_at_last_full_ba_;
  if (full) {
    BundleAdjustFullModel();
  } else if (change_tracker_->NumModifiedViews() < options_.partial_bundle_adjustment_num_views) {
    // The modified sets are left as they are, so they keep growing until an adjustment covers
    // them.
    return;
  } else {
    BundleAdjustModifiedPartialModel();
  }
  const double start = Now();
  RemoveOutliersFromModifiedTracks(options_.max_reprojection_error_in_pixels, model_,
                                   change_tracker_.get());
  current_timing_record_.outlier_filtering_time += Now() - start;
  // Cleared only after the outlier filter, which works from the modified tracks. The next partial
  // adjustment then starts counting anew.
  change_tracker_->SetAllTracksAndViewsAsUnmodified();
  summary_.num_filtered_views +=
      MarkUnderconstrainedTracksAndViewsAsUnestimated(*view_graph_, model_, change_tracker_.get());
  if (full) AddCurrentTimingRecordToSummary();
}

BundleAdjustmentSummary IncrementalModelEstimator::BundleAdjustFullModel() {
  LOG(INFO) << "Full bundle adjustment on " << change_tracker_->NumEstimatedViews() << " views ("
            << change_tracker_->NumEstimatedSkeletalViews() << " skeletal) and "
            << change_tracker_->NumEstimatedTracks() << " tracks.";
  std::unique_ptr<BundleAdjusterBase> adjuster = CreateBundleAdjuster(
      options_, change_tracker_->NumEstimatedViews(), initialized_from_pose_priors_);
  const BundleAdjustmentSummary ba = adjuster->Solve(change_tracker_->estimated_views(),
                                                     change_tracker_->estimated_tracks(), model_);
  // A full solve can move everything, so everything is marked modified; otherwise the outlier
  // filter that follows would check just the recently changed tracks.
  change_tracker_->SetEstimatedTracksAndViewsAsModified();
  // Taken before that filter runs, so views it drops still count towards the next threshold.
  num_skeletal_views_at_last_full_ba_ = change_tracker_->NumEstimatedSkeletalViews();
  current_timing_record_.full_ba_solve_time += ba.solve_time_in_seconds;
  current_timing_record_.full_ba_setup_time += ba.setup_time_in_seconds;
  LOG(INFO) << "Bundle adjustment took " << ba.setup_time_in_seconds << " seconds on setup and "
            << ba.solve_time_in_seconds << " seconds on solving.";
  return ba;
}

// Solves over the modified views and tracks alone. The full-adjustment baseline is untouched, so
// growth towards the next full one continues across partial ones.
void IncrementalModelEstimator::BundleAdjustModifiedPartialModel() {
  LOG(INFO) << "Partial bundle adjustment on " << change_tracker_->NumModifiedViews() << " of "
            << change_tracker_->NumEstimatedViews() << " estimated views and "
            << change_tracker_->NumModifiedTracks() << " of "
            << change_tracker_->NumEstimatedTracks() << " estimated tracks.";
  std::unique_ptr<BundleAdjusterBase> adjuster = CreateBundleAdjuster(
      options_, change_tracker_->NumModifiedViews(), initialized_from_pose_priors_);
  const BundleAdjustmentSummary ba = adjuster->Solve(change_tracker_->modified_views(),
                                                     change_tracker_->modified_tracks(), model_);
  current_timing_record_.partial_ba_solve_time += ba.solve_time_in_seconds;
  current_timing_record_.partial_ba_setup_time += ba.setup_time_in_seconds;
  LOG(INFO) << "Bundle adjustment took " << ba.setup_time_in_seconds << " seconds on setup and "
            << ba.solve_time_in_seconds << " seconds on solving.";
}

// Stamps the running record with the current time and counts, then appends a copy.
void IncrementalModelEstimator::AddCurrentTimingRecordToSummary() {
  current_timing_record_.time_stamp = SecondsSinceStart();
  current_timing_record_.num_estimated_views = change_tracker_->NumEstimatedViews();
  current_timing_record_.num_estimated_tracks = change_tracker_->NumEstimatedTracks();
  current_timing_record_.num_estimated_skeletal_views =
      change_tracker_->NumEstimatedSkeletalViews();
  // The record is not cleared afterwards, so its times are totals since the run began: full solves
  // of 2 and 3 seconds give records of 2 and 5.
  summary_.timing_records.push_back(current_timing_record_);
  LOG(INFO) << current_timing_record_.time_stamp
            << " seconds since the start of the model estimation";
}

}  // namespace sfm
}  // namespace vision
