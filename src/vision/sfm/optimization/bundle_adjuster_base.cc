/*
 * Turns a selection of views and tracks into a Ceres problem, solves it in place on the model's
 * memory and reports the outcome. The constructor fixes the solver settings and the loss once;
 * each solve then builds a new problem and refills the shared elimination ordering. Residuals are
 * gathered in two passes, first from the selected views and then from the selected tracks, so that
 * an observation belonging to both enters once. The blocks are copied just before the solver runs,
 * and that copy is written back if it fails.
 */
#include "vision/sfm/optimization/bundle_adjuster_base.h"

#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/stringprintf.h"
#include "glog/logging.h"
#include "vision/sfm/optimization/parameter_prior.h"
#include "vision/sfm/optimization/reprojection_error.h"

namespace vision {
namespace sfm {
namespace {

// Bounds are inclusive, so a small nonzero limit is what keeps w from reaching 0.
constexpr double kPointWBound = 2.220446049250313e-16;  // 2^-52

// True if Ceres was built with at least one of these sparse backends; the constructor falls back
// to dense choices otherwise.
bool AnySparseLibrary() {
  return ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::SUITE_SPARSE) ||
         ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::CX_SPARSE) ||
         ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::EIGEN_SPARSE);
}

// Ceres reads a null loss as plain squared residuals, so LOSS_NONE needs no object. The type
// arrives as an int, and a value outside the enumerators drops out of the switch to the fatal log.
std::unique_ptr<ceres::LossFunction> MakeLoss(int type, double scale) {
  switch (type) {
    case LOSS_NONE:
      return nullptr;
    case LOSS_HUBER:
      return std::make_unique<ceres::HuberLoss>(scale);
    case LOSS_SOFT_L_ONE:
      return std::make_unique<ceres::SoftLOneLoss>(scale);
    case LOSS_CAUCHY:
      return std::make_unique<ceres::CauchyLoss>(scale);
    case LOSS_ARCTAN:
      return std::make_unique<ceres::ArctanLoss>(scale);
  }
  LOG(FATAL) << "Unknown loss function type: " << type;
  return nullptr;
}

ceres::Problem::Options ProblemOptions() {
  ceres::Problem::Options options;
  options.cost_function_ownership = ceres::TAKE_OWNERSHIP;
  options.manifold_ownership = ceres::TAKE_OWNERSHIP;
  // One loss object serves all reprojection residuals and outlives each problem. If the problem
  // owned it, replacing the problem on the next solve would leave loss_function_ dangling.
  options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  return options;
}

// The values of every parameter block, to put back after a failed solve.
class ParameterSnapshot {
 public:
  // Copies constant blocks as well as variable ones. The stored addresses point into the model, so
  // its cameras and points must not move in memory before Restore.
  explicit ParameterSnapshot(const ceres::Problem& problem) {
    std::vector<double*> blocks;
    problem.GetParameterBlocks(&blocks);
    for (double* block : blocks) {
      const int size = problem.ParameterBlockSize(block);
      saved_.push_back({block, std::vector<double>(block, block + size)});
    }
  }
  void Restore() const {
    for (const auto& entry : saved_) std::copy(entry.second.begin(), entry.second.end(), entry.first);
  }

 private:
  // Address of each block, paired with a copy of its values.
  std::vector<std::pair<double*, std::vector<double>>> saved_;
};

}  // namespace

BundleAdjusterBase::BundleAdjusterBase(const BundleAdjustmentOptions& options)
    : options_(options) {
  solver_options_.max_num_iterations = options.max_num_iterations;
  solver_options_.num_threads = options.num_threads;
  solver_options_.max_solver_time_in_seconds = options.max_solver_time_in_seconds;
  solver_options_.use_inner_iterations = options.use_inner_iterations;
  solver_options_.function_tolerance = options.function_tolerance;
  solver_options_.max_trust_region_radius = options.max_trust_region_radius;
  solver_options_.logging_type = options.silent ? ceres::SILENT : ceres::PER_MINIMIZER_ITERATION;
  // Iteration progress goes to the log instead of standard output.
  solver_options_.minimizer_progress_to_stdout = false;

  solver_options_.linear_solver_type = options.linear_solver_type;
  solver_options_.preconditioner_type = options.preconditioner_type;
  // Without a sparse backend the sparse solvers cannot run, so each is swapped for its dense
  // counterpart. ITERATIVE_SCHUR itself can stay, but its two clustering preconditioners need
  // sparse factorisation and give way to SCHUR_JACOBI.
  if (!AnySparseLibrary()) {
    if (options.linear_solver_type == ceres::SPARSE_NORMAL_CHOLESKY) {
      solver_options_.linear_solver_type = ceres::DENSE_QR;
    } else if (options.linear_solver_type == ceres::SPARSE_SCHUR) {
      solver_options_.linear_solver_type = ceres::DENSE_SCHUR;
    } else if (options.linear_solver_type == ceres::ITERATIVE_SCHUR &&
               (options.preconditioner_type == ceres::CLUSTER_JACOBI ||
                options.preconditioner_type == ceres::CLUSTER_TRIDIAGONAL)) {
      solver_options_.preconditioner_type = ceres::SCHUR_JACOBI;
    }
  }
  solver_options_.visibility_clustering_type = options.visibility_clustering_type;
  // Iterative solvers find each step only approximately, so they get their own pair of tolerances,
  // looser by default: 1e-6 against 1e-8 and 1e-10.
  if (solver_options_.linear_solver_type == ceres::ITERATIVE_SCHUR ||
      solver_options_.linear_solver_type == ceres::CGNR) {
    solver_options_.parameter_tolerance = options.iterative_parameter_tolerance;
    solver_options_.gradient_tolerance = options.iterative_gradient_tolerance;
  } else {
    solver_options_.parameter_tolerance = options.parameter_tolerance;
    solver_options_.gradient_tolerance = options.gradient_tolerance;
  }
  solver_options_.linear_solver_ordering = std::make_shared<ceres::ParameterBlockOrdering>();
  loss_function_ = MakeLoss(options.loss_function_type, options.loss_function_scale);
}

BundleAdjusterBase::~BundleAdjusterBase() = default;

BundleAdjustmentSummary BundleAdjusterBase::Solve(const std::unordered_set<uint32_t>& view_ids,
                                                  const std::unordered_set<uint32_t>& track_ids,
                                                  Model* model) {
  CHECK(model != nullptr);
  const absl::Time start = absl::Now();
  problem_ = std::make_unique<ceres::Problem>(ProblemOptions());
  // The ordering outlives the problem. Addresses left from an earlier solve would name blocks that
  // the new problem does not have, and Ceres rejects such an ordering.
  solver_options_.linear_solver_ordering->Clear();
  const util::Status prepared = Preprocess(view_ids, track_ids, model);
  if (!prepared.ok()) {
    summary_.success = false;
    summary_.message = "Bundle adjustment failed. " + prepared.message();
    return summary_;
  }

  // First pass: each observation of a selected view, whether or not its track is selected too.
  for (const uint32_t view_id : view_ids) {
    View* view = CHECK_NOTNULL(model->MutableView(view_id));
    if (!view->IsEstimated()) continue;
    Camera* camera = view->MutableCamera();
    AddMutableCameraToProblem(view->Metadata(), camera);
    const std::unique_ptr<ContainerAdaptorBase<const ViewFeature>> features = view->Features();
    for (const ViewFeature& feature : *features) {
      Track* track = model->MutableTrack(feature.track_id);
      if (track == nullptr || !track->IsEstimated()) continue;
      // The point enters as constant even when its track is selected; the second pass then frees
      // it. The passes must therefore keep this order, or selected points would end up fixed.
      AddConstantPointToProblem(track->MutablePoint());
      AddReprojectionErrorToProblem(feature, camera, track->MutablePoint());
    }
  }
  // Second pass: frees the selected points and adds their observations from views outside the
  // selection.
  for (const uint32_t track_id : track_ids) {
    Track* track = CHECK_NOTNULL(model->MutableTrack(track_id));
    if (!track->IsEstimated()) continue;
    double* point = track->MutablePoint();
    AddMutablePointToProblem(point);
    const std::unique_ptr<ContainerAdaptorBase<const uint32_t>> track_views = track->ViewIds();
    for (const uint32_t view_id : *track_views) {
      // The first pass has already added this residual, and adding it again would count the
      // observation twice. A selected but unestimated view is skipped here as well, so it
      // contributes nothing.
      if (view_ids.count(view_id) > 0) continue;
      View* view = model->MutableView(view_id);
      if (view == nullptr || !view->IsEstimated()) continue;
      const ViewFeature* feature = view->GetFeature(track_id);
      if (feature == nullptr) continue;  // an inconsistent model has no observation here
      // Runs once per observation, so the same camera may come by many times; Ceres accepts a
      // repeated block of the same size. The check above keeps a movable camera from being frozen
      // here.
      AddConstantCameraToProblem(view->MutableCamera());
      AddReprojectionErrorToProblem(*feature, view->MutableCamera(), point);
    }
  }
  summary_.setup_time_in_seconds = absl::ToDoubleSeconds(absl::Now() - start);

  // Ends before the solver and Postprocess, with the model unchanged.
  if (problem_->NumResidualBlocks() == 0) {
    summary_.success = true;
    summary_.message = "No terms to optimize.";
    return summary_;
  }
  if (options_.use_inner_iterations) {
    // Reversing a copy puts cameras ahead of points for the inner iterations, while the main
    // ordering still eliminates points first.
    auto inner = std::make_shared<ceres::ParameterBlockOrdering>(*solver_options_.linear_solver_ordering);
    inner->Reverse();
    solver_options_.inner_iteration_ordering = inner;
  }

  // Taken after both passes, so that it covers all blocks the solver can touch.
  const ParameterSnapshot before(*problem_);
  ceres::Solver::Summary solver_summary;
  ceres::Solve(solver_options_, problem_.get(), &solver_summary);
  if (!options_.silent) {
    if (VLOG_IS_ON(1)) {
      LOG(INFO) << solver_summary.FullReport();
    } else {
      LOG(INFO) << solver_summary.BriefReport();
    }
  }
  summary_.success = solver_summary.termination_type != ceres::FAILURE;
  summary_.initial_cost = solver_summary.initial_cost;
  summary_.final_cost = solver_summary.final_cost;
  summary_.solve_time_in_seconds = solver_summary.total_time_in_seconds;
  summary_.message = StringPrintf("Bundle adjustment %s. %s",
                                  summary_.success ? "succeeded" : "failed",
                                  solver_summary.BriefReport().c_str());
  if (summary_.success) {
    Postprocess(view_ids, model);
  } else {
    // Whatever the solver left in the blocks is not a result.
    before.Restore();
  }
  return summary_;
}

// The block may already exist as constant from the first pass, so it is explicitly made variable
// again.
void BundleAdjusterBase::AddMutablePointToProblem(double* point) {
  problem_->AddParameterBlock(point, 4);
  problem_->SetParameterBlockVariable(point);
  solver_options_.linear_solver_ordering->AddElementToGroup(point, 0);
  if (options_.bound_point_w) {
    // The bound keeps w on the side of zero where it starts. A w of exactly 0 has no sign to keep
    // and stays unbounded.
    if (point[3] > 0) {
      problem_->SetParameterLowerBound(point, 3, kPointWBound);
    } else if (point[3] < 0) {
      problem_->SetParameterUpperBound(point, 3, -kPointWBound);
    }
  }
}

// Constant blocks join the ordering too, because Ceres expects a supplied ordering to cover the
// problem's blocks.
void BundleAdjusterBase::AddConstantPointToProblem(double* point) {
  problem_->AddParameterBlock(point, 4);
  problem_->SetParameterBlockConstant(point);
  solver_options_.linear_solver_ordering->AddElementToGroup(point, 0);
}

void DefaultBundleAdjuster::AddMutableCameraToProblem(const ViewMetadata& metadata, Camera* camera) {
  AddCameraParameterBlockToProblem(options_, metadata, camera, nullptr, problem_.get());
  // Group 1 comes after the points, so a Schur solver eliminates the points and is left with the
  // much smaller camera system.
  solver_options_.linear_solver_ordering->AddElementToGroup(camera->mutable_parameters(), 1);
}

// Takes no metadata: a fixed camera gets no priors, as they could not change its parameters.
void DefaultBundleAdjuster::AddConstantCameraToProblem(Camera* camera) {
  problem_->AddParameterBlock(camera->mutable_parameters(), Camera::kParameterSize);
  problem_->SetParameterBlockConstant(camera->mutable_parameters());
  solver_options_.linear_solver_ordering->AddElementToGroup(camera->mutable_parameters(), 1);
}

void DefaultBundleAdjuster::AddReprojectionErrorToProblem(const ViewFeature& feature,
                                                          Camera* camera, double* point) {
  // The loss is passed as a bare pointer, null for LOSS_NONE, and stays owned by the adjuster.
  AddReprojectionErrorToProblemUsingCameraParameterBlock(camera, point, feature.x, feature.y,
                                                         loss_function_.get(), problem_.get());
}

}  // namespace sfm
}  // namespace vision
