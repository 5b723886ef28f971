/*
 * Refines the cameras of a two-view rig from pairs of left and right frames. Initialize stores the
 * starting model; AddFrames, which may be called once per batch, detects and matches features and
 * adds the resulting tracks to that model. ComputeModel then solves a copy, and
 * ScaleModelToDimensions and FinalModel work on the solved copy, so they come after it. The first
 * frames fix the size that later ones must have, and the priors in the stored model are rescaled
 * to it. The count of pairs is kept across batches, because it can set the weight of the priors in
 * the solve.
 */
#include "vr/pelton/editor/stitch/stitch_calibrator.h"

#include <memory>
#include <unordered_set>
#include <utility>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "glog/logging.h"
#include "image/quarrin/features/detector.h"
#include "image/quarrin/features/local_affine.pb.h"
#include "thread/threadpool.h"
#include "vision/sfm/estimation/compute_twoview_match.h"
#include "vision/sfm/estimation/model_estimator.h"
#include "vision/sfm/estimation/track_builder.h"
#include "vision/sfm/ids.h"
#include "vision/sfm/scale_camera.h"
#include "vision/sfm/twoview_match.pb.h"
#include "vision/sfm/utils/camera_to_string.h"
#include "vr/pelton/editor/stitch/fov_prior_bundle_adjuster.h"
#include "vr/pelton/editor/stitch/stereo_calibration.h"

namespace vr_pelton {
namespace lathe {
namespace {

// Both eyes must use the same detector, because their features are compared with each other.
constexpr char kDetector[] = "DoGSiftVersion1";
// Fewest verified matches for a pair to contribute.
constexpr int kMinNumInliers = 25;

// Working state of one pair: detection fills the sets, matching turns them into the match and
// empties them. A match that is never assigned stays empty and adds no tracks.
struct PairInfo {
  quarrin::features::FeatureSet feature_sets[2];
  vision::sfm::TwoViewMatchProto match;
};

double SecondsSince(absl::Time start) { return absl::ToDoubleSeconds(absl::Now() - start); }

vision::sfm::FeatureMatcherOptions MatcherOptions() {
  vision::sfm::FeatureMatcherOptions options;
  options.ratio_threshold = 0.8;
  options.disambiguate = true;
  options.match_backward = true;
  // Matching already runs one pool task per pair, so further threads inside a task would exceed
  // the configured number.
  options.num_threads = 1;
  options.feature_filter = nullptr;
  return options;
}

vision::sfm::TwoViewModelerOptions ModelerOptions() {
  vision::sfm::TwoViewModelerOptions options;
  options.min_estimated_tracks = 20;
  options.min_focal_length_ratio = 0.5;
  options.max_focal_length_ratio = 10.0;
  // Zero refuses no match for too small an angle. The eyes are close together, so distant points
  // give nearly parallel rays: with a baseline of 0.065, a point 10 units away is seen at only
  // about 0.37 degrees.
  options.min_triangulation_angle_degrees = 0.0;
  options.fmatrix_min_threshold_pixels = 4.0;
  options.fmatrix_threshold_ratio = 0.0025;
  // Both homography limits are 1.5 times those of the fundamental matrix: 6.0 against 4.0 and
  // 0.00375 against 0.0025.
  options.homography_min_threshold_pixels = 6.0;
  options.homography_threshold_ratio = 0.00375;
  options.ransac_confidence = 0.9999;
  options.ransac_min_iterations = 100;
  options.ransac_max_iterations = 5000;
  options.ransac_use_msac = true;
  options.random = nullptr;
  options.log_track_statistics = false;
  return options;
}

vision::sfm::ModelEstimatorOptions EstimatorOptions(const StitchCalibrator::Options& calibrator) {
  vision::sfm::ModelEstimatorOptions options;
  options.model_estimator_type = vision::sfm::kPosePriorBasedModelEstimator;
  options.max_estimation_time_in_seconds = 36000.0;
  // These minimums of 20 lie below kMinNumInliers, so a single pair that just passes with 25
  // matches can lose a few and still be enough.
  options.min_num_initial_pair_tracks = 20;
  options.min_view_observations = 20;
  options.min_triangulation_angle_in_degrees = 0.0;
  options.narrow_baseline_angle_in_degrees = 0.0;
  options.max_views_for_triangulation_angle_check = 100;
  options.bound_point_w = true;
  options.ransac_threshold_in_pixels = 4.0;
  options.ransac_threshold_ratio = 0.0025;
  options.max_initial_reprojection_error_in_pixels = 160.0;
  options.max_reprojection_error_in_pixels = 4.0;
  options.max_estimated_views = 30000;
  options.max_view_estimation_attempts = 3;
  options.fh_ratio_min_num_3d_points = 100;
  options.leaf_max_potential_points = 500;
  options.leaf_max_potential_to_visible_ratio = 2.0;
  options.sequential_camera_rig_size = 1;
  options.sequential_max_initial_pair_step = 32;
  options.sequential_min_inlier_ratio = 0.5;
  options.initial_focal_length_ratio = 1.0;
  options.min_focal_length_ratio = 0.5;
  options.max_focal_length_ratio = 10.0;
  options.ransac_confidence = 0.999999;
  options.ransac_min_iterations = 100;
  options.ransac_max_iterations = 10000;
  options.min_views_for_iterative_schur = 800;
  options.full_bundle_adjustment_growth_ratio = 0.1;
  options.partial_bundle_adjustment_num_views = 100;
  // The iteration limit, the function tolerance and the thread count come from the caller; the
  // other settings here are fixed.
  options.bundle_adjustment_max_num_iterations = calibrator.max_num_iterations;
  options.bundle_adjustment_function_tolerance = calibrator.function_tolerance;
  options.bundle_adjustment_parameter_tolerance = 1e-8;
  options.bundle_adjustment_gradient_tolerance = 1e-10;
  options.use_robust_loss = false;
  options.num_threads = calibrator.num_threads;
  auto factory = std::make_shared<FOVPriorBundleAdjusterFactory>();
  // Set through the concrete type before the move, which leaves the local pointer null.
  factory->fov_in_degrees = 0.0;
  options.bundle_adjuster_factory = std::move(factory);
  return options;
}

// Tightens or loosens the priors without moving their means. A smaller covariance means a stronger
// prior: with h = 1/10 a variance of 0.04 becomes 0.004, ten times the weight. A zero variance
// stays zero, so a parameter held fixed remains so.
void ScalePriorCovariances(double h, vision::sfm::ViewMetadata* m) {
  for (double& c : m->position.covariance) c *= h;
  for (double& c : m->orientation.covariance) c *= h;
  m->focal_length.covariance[0] *= h;
  for (double& c : m->principal_point.covariance) c *= h;
  m->radial_distortion_1.covariance[0] *= h;
  m->radial_distortion_2.covariance[0] *= h;
  m->radial_distortion_3.covariance[0] *= h;
}

// Runs concurrently for different frames and writes only to the set it is given. The pair and eye
// numbers serve the log lines alone.
void Detect(const WImageBufferC<uint8_t, 3>& frame, const std::string& view_name, int pair,
            int eye, quarrin::features::FeatureSet* features) {
  // An image without features (or a detector that gives up) leaves the set
  // empty; the pair then simply contributes no matches.
  quarrin::features::Detect(kDetector, frame.ImageData(), frame.Height(), frame.Width(),
                            frame.WidthStep(), 3, features);
  // Labels the set with its view, also when it holds no detections.
  features->set_docid(view_name);
  for (int i = 0; i < features->detections_size(); ++i) {
    quarrin::features::DetectionSet* set = features->mutable_detections(i);
    set->set_detector(kDetector);
    LOG(INFO) << "  Detected " << set->detection_size() << " features for pair=" << pair
              << " eye=" << eye << " set=" << i << " tag=" << set->tag();
  }
}

}  // namespace

StitchCalibrator::StitchCalibrator(const Options& options) : options_(options) {}

util::Status StitchCalibrator::Initialize(const vision::sfm::Model& model) {
  // A refused model must leave the calibrator as it was: an earlier model
  // that passed stays usable, and none that failed is ever matched against.
  const std::vector<std::string> view_names = GetStereoViewNames();
  // With exactly two views and both distinct names found below, the model cannot hold a view of
  // another name.
  if (view_names.size() != 2 || model.NumViews() != 2) {
    return util::InvalidArgumentError("Invalid initial model with != 2 views");
  }
  // Matching looks the eyes up by name.
  for (const std::string& name : view_names) {
    if (model.ViewIdForName(name) == vision::sfm::kInvalidViewId) {
      return util::InvalidArgumentError("Invalid initial model without a view named " + name);
    }
  }
  view_names_ = view_names;
  model_ = model;
  initialized_ = true;
  return util::OkStatus();
}

// Checks the shape of each pair first, because the code after it reads pair[0] and pair[1]. The
// first non-empty call then fixes the frame size and rescales the priors, and last each frame is
// compared with that size.
util::Status StitchCalibrator::ValidatePairsInitDimensions(const std::vector<Pair>& pairs) {
  for (const Pair& pair : pairs) {
    if (pair.size() != 2) return util::InvalidArgumentError("Invalid pair provided (size != 2)");
    if (pair[0].Width() != pair[1].Width() || pair[0].Height() != pair[1].Height()) {
      return util::InvalidArgumentError("Pairs have different dimensions");
    }
  }
  if ((frame_width_ == 0 || frame_height_ == 0) && !pairs.empty()) {
    frame_width_ = pairs[0][0].Width();
    frame_height_ = pairs[0][0].Height();
    const auto view_ids = model_.ViewIds();
    for (const uint32_t view_id : *view_ids) {
      vision::sfm::ViewMetadata* m = model_.MutableView(view_id)->MutableMetadata();
      if (m->image_size_x == frame_width_ && m->image_size_y == frame_height_) break;
      // The factors must be taken before the stored image size is overwritten below. Going from
      // 2880 x 2880 to 1440 x 1440 gives sx = sy = 0.5, which turns a focal length of 840 into 420
      // and a centre of 1440 into 720.
      const double sx = static_cast<double>(frame_width_) / m->image_size_x;
      const double sy = static_cast<double>(frame_height_) / m->image_size_y;
      // There is one focal length for both axes, so it takes the mean of the two factors.
      const double s = (sx + sy) * 0.5;
      m->image_size_x = frame_width_;
      m->image_size_y = frame_height_;
      m->focal_length.mean[0] *= s;
      // A variance grows with the square of the scale: a standard deviation of 10 pixels halves to
      // 5, and the variance goes from 100 to 25.
      m->focal_length.covariance[0] *= s * s;
      m->principal_point.mean[0] *= sx;
      m->principal_point.mean[1] *= sy;
      // The four entries are a 2 x 2 matrix, xx, xy, yx, yy, so the mixed terms take one factor
      // from each axis.
      m->principal_point.covariance[0] *= sx * sx;
      m->principal_point.covariance[1] *= sx * sy;
      m->principal_point.covariance[2] *= sx * sy;
      m->principal_point.covariance[3] *= sy * sy;
      if (options_.fix_radial_distortion) {
        // Zero variance states the distortion as known exactly, and the later scaling by the
        // number of pairs leaves it at zero.
        m->radial_distortion_1.covariance[0] = 0.0;
        m->radial_distortion_2.covariance[0] = 0.0;
        m->radial_distortion_3.covariance[0] = 0.0;
      }
    }
    if (frame_width_ == 0 || frame_height_ == 0) {
      return util::InternalError("Error initializing frame dimensions");
    }
  }
  // Applies to later batches too: once 1440 x 1440 is fixed, a batch of another size is refused,
  // since the priors and the tracks already added are in pixels of that size.
  for (const Pair& pair : pairs) {
    for (const auto& frame : pair) {
      if (frame.Width() != frame_width_ || frame.Height() != frame_height_) {
        return util::InvalidArgumentError("Frames have different dimensions");
      }
    }
  }
  return util::OkStatus();
}

// Each call adds to what earlier calls left in model_. An empty batch is no error and changes
// nothing.
util::Status StitchCalibrator::AddFrames(const std::vector<Pair>& pairs) {
  if (!initialized_) return util::InvalidArgumentError("Stitch calibrator not initialized");
  if (pairs.empty()) {
    LOG(WARNING) << "No input frames specified, nothing to do";
    return util::OkStatus();
  }
  util::Status status = ValidatePairsInitDimensions(pairs);
  if (!status.ok()) return status;
  const int num_pairs = static_cast<int>(pairs.size());
  // Counted only after validation, but including pairs that turn out to have no matches.
  num_pairs_ += num_pairs;
  LOG(INFO) << "Starting feature detection for " << num_pairs << " pairs at resolution "
            << frame_width_ << "x" << frame_height_ << "...";

  // Sized once before the tasks start and not resized afterwards, so the references and pointers
  // they hold into it stay valid.
  std::vector<PairInfo> infos(num_pairs);
  absl::Time start = absl::Now();
  {
    // Matching reads the sets that these tasks fill, so the block must close first: the code
    // relies on the pool's destructor to wait for the scheduled work.
    ThreadPool pool("calib_d", options_.num_threads);
    pool.StartWorkers();
    for (int j = 0; j < num_pairs; ++j) {
      for (int k = 0; k < 2; ++k) {
        // The indices are captured by value, as the loops move on before the task runs. Each task
        // writes its own feature set, so no lock is needed.
        pool.Schedule([this, &pairs, &infos, j, k] {
          Detect(pairs[j][k], view_names_[k], j, k, &infos[j].feature_sets[k]);
        });
      }
    }
  }
  stage_times_.detection += SecondsSince(start);

  start = absl::Now();
  {
    ThreadPool pool("calib_m", options_.num_threads);
    pool.StartWorkers();
    LOG(INFO) << "Matching image pairs...";
    for (int j = 0; j < num_pairs; ++j) {
      // These tasks only read model_ and change only their own entry; model_ is modified after the
      // pool's block has ended. The lookups by name succeed because Initialize refused models
      // without both views.
      pool.Schedule([this, &infos, j] {
        PairInfo& info = infos[j];
        const vision::sfm::ViewMetadata& left =
            model_.View(model_.ViewIdForName("view-0"))->Metadata();
        const vision::sfm::ViewMetadata& right =
            model_.View(model_.ViewIdForName("view-1"))->Metadata();
        std::unique_ptr<vision::sfm::TwoViewMatchProto> match = vision::sfm::ComputeTwoViewMatch(
            kMinNumInliers, MatcherOptions(), ModelerOptions(), left, right,
            info.feature_sets[0], info.feature_sets[1]);
        if (match != nullptr) info.match = std::move(*match);
        // Only the matches of all pairs stay in memory.
        for (quarrin::features::FeatureSet& set : info.feature_sets) {
          // Swapping with a temporary frees the memory at the end of the statement, whereas a
          // protobuf Clear may keep it for reuse.
          quarrin::features::FeatureSet().Swap(&set);
        }
      });
    }
  }
  // Added up over calls, so the stage times cover all batches.
  stage_times_.matching += SecondsSince(start);

  start = absl::Now();
  vision::sfm::TrackBuilderOptions track_options;
  track_options.max_track_size = 100;
  track_options.discard_inconsistent_tracks = false;
  vision::sfm::TrackBuilder builder(track_options);
  for (const PairInfo& info : infos) {
    // All pairs share the same two views, and a match is handed over with view, position and scale
    // but without its pair number.
    for (const auto& m : info.match.matches()) {
      builder.AddFeatureMatch(
          {info.match.view1(), m.feature1().x(), m.feature1().y(), m.feature1().sigma()},
          {info.match.view2(), m.feature2().x(), m.feature2().y(), m.feature2().sigma()});
    }
  }
  // The tracks go into model_, not into the solved copy, so they accumulate until ComputeModel
  // takes them all.
  const int num_tracks = builder.BuildTracks(&model_);
  LOG(INFO) << "Generated " << num_tracks << " tracks.";
  stage_times_.tracks += SecondsSince(start);
  return util::OkStatus();
}

util::Status StitchCalibrator::ComputeModel() {
  LOG(INFO) << "Computing model...";
  const absl::Time start = absl::Now();
  const vision::sfm::ModelEstimatorOptions estimator_options = EstimatorOptions(options_);
  // Solving a copy keeps the original priors and tracks in model_. Frames can be added and the
  // model computed again without scaling the priors twice: 4 pairs and later 8 give factors of 1/4
  // and 1/8, not 1/32.
  calibrated_model_ = model_;
  if (options_.scale_priors_by_num_pairs) {
    // The factor 1/0 means nothing: without pairs there is nothing to
    // calibrate from anyway.
    if (num_pairs_ < 1) {
      calibrated_model_.Clear();
      return util::FailedPreconditionError("No frame pairs were added to calibrate from");
    }
    // More pairs bring more observations, which would drown fixed priors; dividing the covariances
    // by the number of pairs lets the priors' weight grow at the same rate.
    const double h = 1.0 / num_pairs_;
    const auto view_ids = calibrated_model_.ViewIds();
    for (const uint32_t view_id : *view_ids) {
      ScalePriorCovariances(h, calibrated_model_.MutableView(view_id)->MutableMetadata());
    }
  }
  std::unique_ptr<vision::sfm::ModelEstimator> estimator =
      vision::sfm::ModelEstimator::Create(estimator_options);
  const vision::sfm::ModelEstimatorSummary summary =
      estimator->Estimate(&calibrated_model_, /*view_graph=*/nullptr);
  // Taken before the result is examined, so a failed solve is counted as well.
  stage_times_.adjustment += SecondsSince(start);
  if (!summary.success) {
    // Cameras of a failed solve must never reach a caller.
    calibrated_model_.Clear();
    return util::InternalError("Model estimation failed");
  }
  const auto view_ids = calibrated_model_.ViewIds();
  for (const uint32_t view_id : *view_ids) {
    LOG(INFO) << "Parameters for camera " << view_id << ":\n"
              << vision::sfm::CameraToString(calibrated_model_.View(view_id)->Camera(), true);
  }
  return util::OkStatus();
}

// Converts the solved cameras from the size of the sampled frames to the requested one, usually
// the full video size. Only intrinsics are scaled: from 320 to 640 pixels the focal length
// doubles, while position and orientation stay. It must follow ComputeModel, which overwrites the
// copy changed here.
util::Status StitchCalibrator::ScaleModelToDimensions(int width, int height) {
  if (width == frame_width_ && height == frame_height_) return util::OkStatus();
  const auto view_ids = calibrated_model_.ViewIds();
  for (const uint32_t view_id : *view_ids) {
    vision::sfm::Camera* camera = calibrated_model_.MutableView(view_id)->MutableCamera();
    *camera = vision::sfm::ScaleCameraIntrinsicsToImageSize(*camera, width, height);
  }
  return util::OkStatus();
}

vision::sfm::Model StitchCalibrator::FinalModel() const {
  std::unordered_set<uint32_t> view_ids;
  const auto ids = calibrated_model_.ViewIds();
  for (const uint32_t view_id : *ids) view_ids.insert(view_id);
  // Naming all views and no tracks keeps the cameras and drops the observations. The move takes
  // the model out of the temporary sub-model, so calibrated_model_ itself is unchanged.
  return std::move(*calibrated_model_.CreateSubModel(view_ids, {}));
}

}  // namespace lathe
}  // namespace vr_pelton
