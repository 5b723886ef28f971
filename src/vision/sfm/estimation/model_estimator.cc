/*
 * Renders the outcome of a run as text and turns the numeric estimator type into a concrete
 * estimator. The report reads nothing but the fields of its summary, and the factory passes the
 * whole options record to the constructor of the estimator it picks. The caller owns the returned
 * object and sees it through the abstract interface.
 */
#include "vision/sfm/estimation/model_estimator.h"

#include "absl/strings/str_format.h"
#include "glog/logging.h"
#include "vision/sfm/estimation/incremental_model_estimator.h"
#include "vision/sfm/estimation/pose_prior_based_model_estimator.h"
#include "vision/sfm/estimation/sequential_model_estimator.h"

namespace vision {
namespace sfm {

std::string ModelEstimatorSummary::ToString() const {
  std::string text = "ModelEstimatorSummary:\n";
  absl::StrAppendFormat(&text, "%zu of %d views estimated; %zu of %d tracks estimated;\n",
                        estimated_views.size(), num_views, estimated_tracks.size(), num_tracks);
  absl::StrAppendFormat(&text,
                        "%d initialization failures; %d view estimation failures; %d filtered "
                        "views;\n",
                        num_initialization_failures, num_view_estimation_failures,
                        num_filtered_views);
  // Without timing records the report ends after the title and the two count lines, so the legend
  // never appears without rows to explain.
  if (timing_records.empty()) return text;
  text +=
      "Timing summary using the following notations:\n"
      "t - time stamp, tv - view estimation time, tt - track estimation time, to - outlier "
      "filtering time, and\n"
      "tb - Bundle adjustment time, which includes the (solve_time,setup_time) on full models "
      "and partial models.\n";
  for (auto it = timing_records.rbegin(); it != timing_records.rend(); ++it) {
    // The bracketed number after #views is the skeletal count. The argument order must follow the
    // legend: solve before setup time, full before partial adjustments.
    absl::StrAppendFormat(&text,
                          "#views=%d(%d), #tracks=%d, t=%.3f, tv=%.3f, tt=%.3f, to=%.3f, "
                          "tb=(%.3f,%.3f), (%.3f,%.3f)\n",
                          it->num_estimated_views, it->num_estimated_skeletal_views,
                          it->num_estimated_tracks, it->time_stamp, it->view_estimation_time,
                          it->track_estimation_time, it->outlier_filtering_time,
                          it->full_ba_solve_time, it->full_ba_setup_time,
                          it->partial_ba_solve_time, it->partial_ba_setup_time);
  }
  return text;
}

std::unique_ptr<ModelEstimator> ModelEstimator::Create(const ModelEstimatorOptions& options) {
  switch (options.model_estimator_type) {
    case kSequentialModelEstimator:
      return std::make_unique<SequentialModelEstimator>(options);
    case kPosePriorBasedModelEstimator:
      return std::make_unique<PosePriorBasedModelEstimator>(options);
    case kIncrementalModelEstimator:
      return std::make_unique<IncrementalModelEstimator>(options);
    // The type is a plain int, so a value such as 2 compiles, matches no case and lands here.
    // LOG(FATAL) ends the process; the return merely completes the path.
    default:
      LOG(FATAL) << "Unknown model estimator specified: " << options.model_estimator_type;
      return nullptr;
  }
}

}  // namespace sfm
}  // namespace vision
