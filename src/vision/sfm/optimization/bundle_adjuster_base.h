// Bundle adjustment: refines the cameras and points of a reconstruction by
// non-linear least squares (Ceres Solver). The caller names the views whose
// cameras and the tracks whose points may move; every other estimated camera
// or point that shares an observation with them enters held constant. The
// cost is the sum of the reprojection residuals under one robust loss plus
// the prior residuals of the movable cameras (their view metadata).
//
//   BundleAdjustmentOptions options;
//   options.loss_function_type = LOSS_HUBER;
//   std::unique_ptr<BundleAdjusterBase> adjuster = DefaultBundleAdjusterFactory().Create(options);
//   BundleAdjustmentSummary summary = adjuster->Solve(view_ids, track_ids, &model);
//
// Parameter blocks are the model's own memory (a camera's 16 parameters, a
// track's 4 point coordinates): a successful solve leaves the refined values
// there; a failed one leaves them as they were. One thread per adjuster; the
// solver itself may use `num_threads`.
#ifndef VISION_SFM_OPTIMIZATION_BUNDLE_ADJUSTER_BASE_H_
#define VISION_SFM_OPTIMIZATION_BUNDLE_ADJUSTER_BASE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "ceres/loss_function.h"
#include "ceres/problem.h"
#include "ceres/solver.h"
#include "util/task/status.h"
#include "vision/sfm/camera.h"
#include "vision/sfm/model.h"
#include "vision/sfm/view_feature.h"
#include "vision/sfm/view_metadata.h"

namespace vision {
namespace sfm {

// Robust loss of the reprojection residuals.
enum LossFunctionType {
  LOSS_NONE = 0,
  LOSS_HUBER = 1,
  LOSS_SOFT_L_ONE = 2,
  LOSS_CAUCHY = 3,
  LOSS_ARCTAN = 4,
};

struct BundleAdjustmentOptions {
  // Solver iteration limit.
  int max_num_iterations = 50;
  // Threads the solver may use.
  int num_threads = 1;
  // Solver wall-time limit.
  double max_solver_time_in_seconds = 3600.0;
  // True: no per-iteration output and no summary line in the log.
  bool silent = true;
  // Run the solver's inner iterations (cameras, then points).
  bool use_inner_iterations = false;
  // Relative cost-change tolerance.
  double function_tolerance = 1e-6;
  // Parameter and gradient tolerances of the direct linear solvers.
  double parameter_tolerance = 1e-8;
  double gradient_tolerance = 1e-10;
  // The same for ITERATIVE_SCHUR and CGNR.
  double iterative_parameter_tolerance = 1e-6;
  double iterative_gradient_tolerance = 1e-6;
  // Ceiling of the trust-region radius.
  double max_trust_region_radius = 1e7;
  // Keep the sign of each movable point's w, so no point crosses infinity.
  bool bound_point_w = false;
  // Apply the position and orientation priors of the view metadata.
  bool use_pose_priors = false;
  // A known intrinsic whose variance is at most this is held constant
  // instead of weighted.
  double intrinsic_constant_variance = 1e-16;
  // A known position or orientation whose covariance trace is at most this
  // is held constant.
  double pose_constant_trace = 1e-16;
  // Loss of the reprojection residuals, a LossFunctionType, and its scale a.
  int loss_function_type = LOSS_NONE;
  double loss_function_scale = 0.1;
  // Requested linear solver; without a sparse library the sparse choices run
  // on their dense counterparts.
  ceres::LinearSolverType linear_solver_type = ceres::SPARSE_SCHUR;
  ceres::PreconditionerType preconditioner_type = ceres::SCHUR_JACOBI;
  ceres::VisibilityClusteringType visibility_clustering_type = ceres::SINGLE_LINKAGE;
};

struct BundleAdjustmentSummary {
  // The adjustment is usable: the solver did not end in FAILURE (running out
  // of iterations or time is usable), or there was nothing to optimise.
  bool success = false;
  double initial_cost = 0;
  double final_cost = 0;
  // From the start of Solve until the problem was built.
  double setup_time_in_seconds = 0;
  // The solver's own total time.
  double solve_time_in_seconds = 0;
  // "Bundle adjustment succeeded. <brief report>", "... failed. ..." or
  // "No terms to optimize."; for a problem the adjuster refuses to build,
  // "Bundle adjustment failed. " and the reason.
  std::string message;
};

class BundleAdjusterBase {
 public:
  // An unknown loss_function_type is a programming error (fatal).
  explicit BundleAdjusterBase(const BundleAdjustmentOptions& options);
  virtual ~BundleAdjusterBase();

  // Builds a fresh problem through the hooks below, runs the solver and
  // returns the summary. Every id must name a view or track of the model
  // (fatal otherwise); unestimated ones contribute nothing.
  BundleAdjustmentSummary Solve(const std::unordered_set<uint32_t>& view_ids,
                                const std::unordered_set<uint32_t>& track_ids, Model* model);

  const BundleAdjustmentOptions& options() const { return options_; }
  const ceres::Solver::Options& solver_options() const { return solver_options_; }

 protected:
  // Called after the problem is created, before any block is added. A
  // status other than OK ends the solve as a failure with that message,
  // before the solver runs and with the model untouched.
  virtual util::Status Preprocess(const std::unordered_set<uint32_t>& view_ids,
                                  const std::unordered_set<uint32_t>& track_ids, Model* model) = 0;
  // Called only after a solve that did not fail.
  virtual void Postprocess(const std::unordered_set<uint32_t>& view_ids, Model* model) = 0;
  virtual void AddMutableCameraToProblem(const ViewMetadata& metadata, Camera* camera) = 0;
  virtual void AddConstantCameraToProblem(Camera* camera) = 0;
  // Point blocks go into ordering group 0, eliminated first.
  virtual void AddMutablePointToProblem(double* point);
  virtual void AddConstantPointToProblem(double* point);
  virtual void AddReprojectionErrorToProblem(const ViewFeature& feature, Camera* camera,
                                             double* point) = 0;

  ceres::Solver::Options solver_options_;
  // Shared by all reprojection residuals; owned here, never by the problem.
  std::unique_ptr<ceres::LossFunction> loss_function_;
  std::unique_ptr<ceres::Problem> problem_;
  BundleAdjustmentOptions options_;
  BundleAdjustmentSummary summary_;
};

// One 16-parameter block per camera with its metadata priors, one
// homogeneous block per point, the camera model's reprojection residual.
class DefaultBundleAdjuster : public BundleAdjusterBase {
 public:
  explicit DefaultBundleAdjuster(const BundleAdjustmentOptions& options)
      : BundleAdjusterBase(options) {}

 protected:
  util::Status Preprocess(const std::unordered_set<uint32_t>&, const std::unordered_set<uint32_t>&,
                          Model*) override {
    return util::OkStatus();
  }
  void Postprocess(const std::unordered_set<uint32_t>&, Model*) override {}
  void AddMutableCameraToProblem(const ViewMetadata& metadata, Camera* camera) override;
  void AddConstantCameraToProblem(Camera* camera) override;
  void AddReprojectionErrorToProblem(const ViewFeature& feature, Camera* camera,
                                     double* point) override;
};

// How estimators obtain adjusters, so that a caller can substitute its own.
class BundleAdjusterFactory {
 public:
  virtual ~BundleAdjusterFactory() = default;
  virtual std::unique_ptr<BundleAdjusterBase> Create(const BundleAdjustmentOptions& options) const = 0;
};

class DefaultBundleAdjusterFactory : public BundleAdjusterFactory {
 public:
  std::unique_ptr<BundleAdjusterBase> Create(const BundleAdjustmentOptions& options) const override {
    return std::make_unique<DefaultBundleAdjuster>(options);
  }
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_OPTIMIZATION_BUNDLE_ADJUSTER_BASE_H_
