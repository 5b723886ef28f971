// Camera priors in bundle adjustment. A view's metadata may know camera
// parameters in advance: a known parameter with negligible variance is held
// fixed, any other known one is pulled towards its mean by a Gaussian prior
// residual S·(x − mean), S = Σ^(-1/2). A covariance that is not positive
// definite carries no usable weight: the parameter is then left free, with a
// warning, as if it were unknown.
//
//   AddCameraParameterBlockToProblem(options, view.Metadata(), view.MutableCamera(),
//                                    /*loss=*/nullptr, &problem);
#ifndef VISION_SFM_OPTIMIZATION_PARAMETER_PRIOR_H_
#define VISION_SFM_OPTIMIZATION_PARAMETER_PRIOR_H_

#include <cmath>
#include <vector>

#include "Eigen/Core"
#include "Eigen/Eigenvalues"
#include "ceres/loss_function.h"
#include "ceres/problem.h"
#include "ceres/sized_cost_function.h"
#include "glog/logging.h"
#include "vision/sfm/camera.h"
#include "vision/sfm/optimization/bundle_adjuster_base.h"
#include "vision/sfm/parameter.h"
#include "vision/sfm/view_metadata.h"

namespace vision {
namespace sfm {

// The inverse square root of a prior's covariance (M×M, column-major, one
// triangle read). Not finite where the covariance is singular.
template <int M>
Eigen::Matrix<double, M, M> SqrtInformation(const Parameter<M>& parameter) {
  if (M == 1) {
    Eigen::Matrix<double, M, M> s;
    s(0, 0) = std::sqrt(1.0 / parameter.covariance[0]);
    return s;
  }
  const Eigen::Map<const Eigen::Matrix<double, M, M>> covariance(parameter.covariance);
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, M, M>> solver(covariance);
  const auto& values = solver.eigenvalues();
  const auto& vectors = solver.eigenvectors();
  Eigen::Matrix<double, M, M> s = Eigen::Matrix<double, M, M>::Zero();
  for (int i = 0; i < M; ++i) {
    s += std::sqrt(1.0 / values(i)) * vectors.col(i) * vectors.col(i).transpose();
  }
  return s;
}

// True when the covariance is positive definite (a NaN entry is not), so
// that its prior has finite weights. An infinite variance of a single
// parameter is kept: it weighs nothing.
template <int M>
bool HasUsableCovariance(const Parameter<M>& parameter) {
  if (M == 1) return parameter.covariance[0] > 0;
  const Eigen::Map<const Eigen::Matrix<double, M, M>> covariance(parameter.covariance);
  if (!covariance.allFinite()) return false;
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, M, M>> solver(
      covariance, Eigen::EigenvaluesOnly);
  return solver.info() == Eigen::Success && (solver.eigenvalues().array() > 0).all();
}

// M residuals over one block of N parameters, constraining the M parameters
// from index Offset.
template <int N, int M, int Offset>
class ParameterPrior : public ceres::SizedCostFunction<M, N> {
 public:
  // An unknown parameter is a programming error (fatal).
  explicit ParameterPrior(const Parameter<M>& parameter) {
    CHECK(parameter.is_known) << "Cannot create an ParameterPrior for an unknown parameter.";
    for (int i = 0; i < M; ++i) mean_(i) = parameter.mean[i];
    sqrt_information_ = SqrtInformation(parameter);
  }

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    Eigen::Matrix<double, M, 1> delta;
    for (int i = 0; i < M; ++i) delta(i) = parameters[0][Offset + i] - mean_(i);
    Eigen::Map<Eigen::Matrix<double, M, 1>> residual(residuals);
    residual = sqrt_information_ * delta;
    if (jacobians != nullptr && jacobians[0] != nullptr) {
      Eigen::Map<Eigen::Matrix<double, M, N, Eigen::RowMajor>> jacobian(jacobians[0]);
      jacobian.setZero();
      jacobian.template block<M, M>(0, Offset) = sqrt_information_;
    }
    return true;
  }

 private:
  Eigen::Matrix<double, M, 1> mean_;
  Eigen::Matrix<double, M, M> sqrt_information_;
};

// Appends the pose priors (when options.use_pose_priors) to `priors` (owned
// by the caller) and the indices of pose parameters to hold fixed to
// `fixed`. N is 6 (a pose block) or 16 (a camera block).
template <int N>
void CreatePriorCostFunctionsForCameraExtrinsics(const BundleAdjustmentOptions& options,
                                                 const ViewMetadata& metadata,
                                                 std::vector<ceres::CostFunction*>* priors,
                                                 std::vector<int>* fixed);

// The same for the intrinsics, placed at Offset in the block: (N, Offset) is
// (10, 0) or (16, 6).
template <int N, int Offset>
void CreatePriorCostFunctionsForCameraIntrinsics(const BundleAdjustmentOptions& options,
                                                 const ViewMetadata& metadata,
                                                 std::vector<ceres::CostFunction*>* priors,
                                                 std::vector<int>* fixed);

// Adds the camera's 16 parameters as one block with its fixed parameters
// held by a subset manifold and its prior residuals under `loss` (null for
// none), and bounds the focal length below by 0. A camera whose every
// parameter is fixed goes in constant.
void AddCameraParameterBlockToProblem(const BundleAdjustmentOptions& options,
                                      const ViewMetadata& metadata, Camera* camera,
                                      ceres::LossFunction* loss, ceres::Problem* problem);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_OPTIMIZATION_PARAMETER_PRIOR_H_
