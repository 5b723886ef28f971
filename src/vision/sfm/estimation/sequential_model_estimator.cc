/*
 * Builds a model by walking views in id order, with positions in the sorted id list as the common
 * currency of all steps. Estimate resets the run state, seeds an initial pair if the model has no
 * estimated views, then extends it in runs of views. Each run is followed by track estimation,
 * bundle adjustment and outlier removal, in that order, because each step works on what the
 * previous one left in the model. The set of estimated positions must agree with the estimated
 * flags in the model, and the status of the latest adjustment decides whether the run succeeds.
 */
#include "vision/sfm/estimation/sequential_model_estimator.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "absl/time/clock.h"
#include "base/walltime.h"
#include "glog/logging.h"
#include "vision/sfm/estimation/estimate_view.h"
#include "vision/sfm/estimation/initialize_model.h"
#include "vision/sfm/estimation/model_estimator_common.h"

namespace vision {
namespace sfm {
namespace {

// Only differences between two readings are used, for the timing records. It is wall time, so a
// clock change during a run distorts the timings but not the model.
double Now() { return base::ToWallTime(absl::Now()); }

}  // namespace

SequentialModelEstimator::SequentialModelEstimator()
    : SequentialModelEstimator(ModelEstimatorOptions()) {}

SequentialModelEstimator::SequentialModelEstimator(const ModelEstimatorOptions& options)
    : options_(options), estimate_track_options_(GetEstimateTrackOptions(options)) {
  CHECK_GT(options_.min_view_observations, kMinimumViewObservations);
  // A rig size of 0 would make each factor give step 0 and pair the first view with itself.
  CHECK_GT(options_.sequential_camera_rig_size, 0);
}

std::vector<int> SequentialModelEstimator::InitialPairSteps(int rig_size, int max_step,
                                                            int num_views) {
  std::vector<int> steps;
  for (int k = 1; k < rig_size && k < num_views; ++k) steps.push_back(k);
  // Tries wide baselines first and halves the factor until it reaches 0; a zero or negative
  // maximum adds nothing. With rig size 2, maximum 6 and 10 views, the factors 6, 3, 1 give 12, 6,
  // 2; 12 is dropped, and with the 1 from the loop above the result is 1, 6, 2.
  for (int factor = max_step; factor > 0; factor /= 2) {
    // In 64 bits: a large rig times a large factor must not wrap into range.
    const int64_t step = static_cast<int64_t>(rig_size) * factor;
    if (step < num_views) steps.push_back(static_cast<int>(step));
  }
  return steps;
}

ModelEstimatorSummary SequentialModelEstimator::Estimate(Model* model, ViewGraph* /*view_graph*/) {
  start_time_ = Now();
  model_ = CHECK_NOTNULL(model);
  if (!Initialize()) return summary_;
  if (estimated_view_indices_.empty() && !EstimateFirstTwoViews()) {
    LOG(INFO) << "Unable to estimate an initial two-view model.";
    return summary_;
  }
  EstimateRemainingViews();
  if (!last_adjustment_.success) {
    // A failed final solve leaves no model to trust: nothing of this run
    // may pass as a result.
    LOG(ERROR) << "Model estimation stopped: " << last_adjustment_.message;
    // This covers views that were already estimated when the caller passed the model in, not just
    // those added by this run.
    for (const uint32_t view_id : view_ids_) model_->MutableView(view_id)->SetEstimated(false);
    const auto track_ids = model_->TrackIds();
    for (const uint32_t track_id : *track_ids) model_->MutableTrack(track_id)->SetEstimated(false);
    return summary_;
  }

  summary_.success = true;
  for (const int index : estimated_view_indices_) summary_.estimated_views.insert(view_ids_[index]);
  const auto track_ids = model_->TrackIds();
  for (const uint32_t track_id : *track_ids) {
    // Reads the flags at the end rather than tracking additions, so tracks estimated before the
    // run are included.
    if (model_->Track(track_id)->IsEstimated()) summary_.estimated_tracks.insert(track_id);
  }
  return summary_;
}

bool SequentialModelEstimator::Initialize() {
  summary_ = ModelEstimatorSummary();
  summary_.num_views = model_->NumViews();
  summary_.num_tracks = model_->NumTracks();
  current_timing_record_ = ModelEstimatorTimingRecord();
  // Each run adjusts its own views: counts left from an earlier run on
  // another model would turn the first full adjustment into a window.
  num_views_at_last_full_ba_ = 0;
  num_views_at_last_ba_ = 0;
  {
    const auto ids = model_->ViewIds();
    view_ids_.assign(ids->begin(), ids->end());
  }
  // Positions in this vector are the sequence, so all index arithmetic below depends on ascending
  // ids.
  std::sort(view_ids_.begin(), view_ids_.end());
  estimated_view_indices_.clear();
  // An input that is already complete needs no adjustment to be a result.
  last_adjustment_ = BundleAdjustmentSummary();
  last_adjustment_.success = true;

  if (view_ids_.size() < 2) {
    LOG(ERROR) << "Too few views";
    return false;
  }
  for (int i = 0; i < static_cast<int>(view_ids_.size()); ++i) {
    if (model_->View(view_ids_[i])->IsEstimated()) {
      // The largest position so far must be the direct predecessor. With 2 and 3 estimated, 5
      // fails because 3 + 1 is not 5.
      if (!estimated_view_indices_.empty() && *estimated_view_indices_.rbegin() + 1 != i) {
        LOG(ERROR) << "Estimated views need to be continuous.";
        return false;
      }
      estimated_view_indices_.insert(i);
    } else if (estimated_view_indices_.size() == 1) {
      LOG(ERROR) << "Model contains 1 estimated view.";
      return false;
    }
  }
  if (!estimated_view_indices_.empty()) {
    LOG(INFO) << "Model contains " << estimated_view_indices_.size() << " estimated views";
  }
  return true;
}

bool SequentialModelEstimator::EstimateFirstTwoViews() {
  const uint32_t first = view_ids_[0];
  const TwoViewModelerOptions two_view_options = GetInitializeModelOptions(options_);
  bool initialized = false;
  for (const int step : InitialPairSteps(options_.sequential_camera_rig_size,
                                         options_.sequential_max_initial_pair_step,
                                         static_cast<int>(view_ids_.size()))) {
    // In range because InitialPairSteps returns only steps from 1 to the number of views minus 1.
    const uint32_t second = view_ids_[step];
    if (InitializeModelFromViewPair(two_view_options, first, second, model_).success) {
      estimated_view_indices_.insert(0);
      // Positions between 0 and the step stay unestimated here; EstimateRemainingViews fills them
      // in later.
      estimated_view_indices_.insert(step);
      initialized = true;
      break;
    }
    LOG(INFO) << "Unable to initialize from view with ids: " << first << " and " << second;
    ++summary_.num_initialization_failures;
  }
  if (!initialized) return false;
  // No full adjustment has been counted yet, so this one takes both views.
  BundleAdjustAndRemoveOutliers();
  return true;
}

void SequentialModelEstimator::EstimateRemainingViews() {
  // Starts at 0 to fill the gap inside the initial pair before going past it. The index is not
  // advanced by the run length; the flag check skips the views a run has just estimated.
  for (int i = 0; i < static_cast<int>(view_ids_.size()); ++i) {
    if (model_->View(view_ids_[i])->IsEstimated()) continue;
    double start = Now();
    const int k = EstimateNextViews(i);
    current_timing_record_.view_estimation_time += Now() - start;
    if (k > 0) {
      std::vector<uint32_t> new_views;
      // The range can include views that were estimated earlier, because EstimateNextViews passes
      // over them. With 0 and 4 estimated, a run from 1 that fails at 6 has length 5 and covers 1
      // to 5; inserting 4 again changes nothing in the set.
      for (int j = i; j < i + k; ++j) {
        estimated_view_indices_.insert(j);
        new_views.push_back(view_ids_[j]);
      }
      start = Now();
      // Must precede the adjustment, which collects only tracks already flagged as estimated.
      const EstimateTrackStatistics statistics =
          EstimateTracksForViews(estimate_track_options_, new_views, model_);
      if (statistics.num_tracks > 0) VLOG(1) << statistics.ToString();
      current_timing_record_.track_estimation_time += Now() - start;
      BundleAdjustAndRemoveOutliers();
    } else {
      // A failure below the largest estimated position is stepped over. With 0 and 8 estimated, a
      // failure at 3 moves on to 4, while a failure at 9 ends the walk.
      ++summary_.num_view_estimation_failures;
      // The sequence cannot be bridged past a failed view.
      if (estimated_view_indices_.empty() || i > *estimated_view_indices_.rbegin()) break;
    }
  }
}

// Returns how many consecutive positions from index on are now estimated, or 0 if the first view
// fails. No tracks are estimated within a run, so later views rely on the points known at its
// start.
int SequentialModelEstimator::EstimateNextViews(int index) {
  const int num_positions = static_cast<int>(view_ids_.size());
  View* view = model_->MutableView(view_ids_[index]);
  LOG(INFO) << "Estimate view: " << view->Name();
  const int num_inliers = EstimateView(0, view);
  if (num_inliers == 0) return 0;
  if (index == num_positions - 1) return 1;
  // The first view has no minimum of its own and sets the bar for its followers. With a ratio of
  // 0.5, 81 inliers give a threshold of 40 after truncation.
  const int threshold = static_cast<int>(num_inliers * options_.sequential_min_inlier_ratio);
  for (int j = index + 1; j < num_positions; ++j) {
    View* next = model_->MutableView(view_ids_[j]);
    if (next->IsEstimated()) continue;
    LOG(INFO) << "Estimate view: " << next->Name();
    // The view that falls short begins the next run, where it is tried again without a threshold,
    // after new tracks and an adjustment. Starting at 5 and failing at 8 returns 3.
    if (EstimateView(threshold, next) == 0) return j - index;
  }
  return num_positions - index;
}

// Returns the final inlier count, or 0 on failure. Projections and track ids are parallel arrays,
// so an inlier index is valid for both.
int SequentialModelEstimator::EstimateView(int min_num_inliers, View* view) {
  std::vector<PointProjection> projections;
  std::vector<uint32_t> track_ids;
  FindTracksForViewEstimation(*model_, *view, &projections, &track_ids);
  std::vector<int> inliers;
  if (!EstimateViewUsingRansacAbsolutePose(options_, projections, view, &inliers)) return 0;
  if (static_cast<int>(inliers.size()) < min_num_inliers) {
    // The flag must be cleared before reporting failure, or the walk would skip this view as done.
    view->SetEstimated(false);
    return 0;
  }
  OptimizeViewForMoreInliers(options_, track_ids, projections, static_cast<int>(inliers.size()) + 1,
                             model_, view, &inliers);
  std::vector<bool> is_inlier(track_ids.size(), false);
  for (const int index : inliers) {
    CHECK(index >= 0 && static_cast<size_t>(index) < is_inlier.size());
    is_inlier[index] = true;
  }
  for (size_t i = 0; i < track_ids.size(); ++i) {
    // Drops the outlier observations from this view while the tracks remain in the model. With
    // tracks 7, 9, 12 and inliers 0 and 2, track 9 is removed. The removal happens inside CHECK,
    // which is evaluated in every build, so it must not become a DCHECK.
    if (!is_inlier[i]) CHECK(model_->RemoveTrackFromView(view->Id(), track_ids[i]));
  }
  // Gets just the model and the view id, so the outliers have to be gone from the view by now.
  OptimizeView(model_, view->Id());
  return static_cast<int>(inliers.size());
}

void SequentialModelEstimator::BundleAdjustAndRemoveOutliers() {
  const int n = static_cast<int>(estimated_view_indices_.size());
  // With a growth ratio of 0.25 and the last full adjustment at 20 views, 25 views trigger the
  // next full one. At 24 views, with a partial size of 10 and the last window at 22, the window is
  // 24 + 5 - 22 = 7.
  if (static_cast<double>(n) >=
      (options_.full_bundle_adjustment_growth_ratio + 1.0) * num_views_at_last_full_ba_) {
    num_views_at_last_full_ba_ = n;
    BundleAdjustRecentViews(n);
  } else {
    // The views added since the last adjustment plus half the partial size.
    BundleAdjustRecentViews(n + options_.partial_bundle_adjustment_num_views / 2 -
                            std::max(num_views_at_last_full_ba_, num_views_at_last_ba_));
    num_views_at_last_ba_ = n;
  }
  AddCurrentTimingRecordToSummary();
}

void SequentialModelEstimator::BundleAdjustRecentViews(int num_views) {
  std::unordered_set<uint32_t> view_ids;
  std::unordered_set<uint32_t> track_ids;
  // A negative window (a negative partial size in the options) takes every
  // estimated view, a zero one none.
  const size_t limit =
      num_views < 0 ? estimated_view_indices_.size() : static_cast<size_t>(num_views);
  // Goes from the largest position down, which is not the order of estimation: the far view of the
  // initial pair stays in the windows until enough later positions have joined.
  for (auto it = estimated_view_indices_.rbegin();
       it != estimated_view_indices_.rend() && view_ids.size() < limit; ++it) {
    const View* view = model_->View(view_ids_[*it]);
    CHECK(view->IsEstimated()) << view->Name();
    view_ids.insert(view->Id());
    const auto features = view->Features();
    for (const ViewFeature& feature : *features) {
      // The set keeps a track seen by several of these views from being passed twice.
      if (model_->Track(feature.track_id)->IsEstimated()) track_ids.insert(feature.track_id);
    }
  }
  const int num_collected = static_cast<int>(view_ids.size());
  const int num_estimated = static_cast<int>(estimated_view_indices_.size());
  LOG(INFO) << "Bundle adjustment on " << num_collected << " of " << num_estimated
            << " estimated views.";
  std::unique_ptr<BundleAdjusterBase> adjuster =
      CreateBundleAdjuster(options_, num_collected, /*use_pose_priors=*/false);
  const BundleAdjustmentSummary ba = adjuster->Solve(view_ids, track_ids, model_);
  last_adjustment_ = ba;
  // Decided by what was collected, so a window wide enough to hold all estimated views is timed as
  // full.
  if (num_collected == num_estimated) {
    current_timing_record_.full_ba_solve_time += ba.solve_time_in_seconds;
    current_timing_record_.full_ba_setup_time += ba.setup_time_in_seconds;
  } else {
    current_timing_record_.partial_ba_solve_time += ba.solve_time_in_seconds;
    current_timing_record_.partial_ba_setup_time += ba.setup_time_in_seconds;
  }
  LOG(INFO) << "Bundle adjustment took " << ba.setup_time_in_seconds << " seconds on setup and "
            << ba.solve_time_in_seconds << " seconds on solving.";
  const double start = Now();
  // Runs after the solve so that errors are measured with the adjusted poses and points, and looks
  // only at tracks of this window.
  RemoveOutliersFromTracks(track_ids, options_.max_reprojection_error_in_pixels, model_);
  current_timing_record_.outlier_filtering_time += Now() - start;
}

void SequentialModelEstimator::AddCurrentTimingRecordToSummary() {
  current_timing_record_.time_stamp = Now() - start_time_;
  current_timing_record_.num_estimated_views = static_cast<int>(estimated_view_indices_.size());
  // Stores a copy and does not reset the record, so the times in successive entries are running
  // totals since Initialize.
  summary_.timing_records.push_back(current_timing_record_);
  LOG(INFO) << current_timing_record_.time_stamp
            << " seconds since the start of the model estimation";
}

}  // namespace sfm
}  // namespace vision
