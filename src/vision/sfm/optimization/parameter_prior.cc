/*
 * Sorts camera parameters known in advance into those held fixed and those pulled towards their
 * mean. Both creator templates pass each parameter through AddPrior, which appends to two shared
 * lists: cost functions to weigh and block indices to fix. AddCameraParameterBlockToProblem fills
 * both lists first, because the indices decide how the block is added, and then attaches the cost
 * functions as residuals on that block.
 */
#include "vision/sfm/optimization/parameter_prior.h"

#include <algorithm>

#include "ceres/manifold.h"

namespace vision {
namespace sfm {
namespace {

// The trace of an M×M covariance; the variance for M = 1.
template <int M>
double Trace(const Parameter<M>& parameter) {
  // The diagonal of a flattened M×M matrix sits at i * M + i: entries 0, 4 and 8 for M = 3.
  double trace = 0;
  for (int i = 0; i < M; ++i) trace += parameter.covariance[i * M + i];
  return trace;
}

// Holds the parameter (when its variance or trace is at most `threshold`),
// weighs it, or, when its covariance is unusable, leaves it free.
template <int N, int M, int Offset>
void AddPrior(const char* name, const Parameter<M>& parameter, double threshold,
              std::vector<ceres::CostFunction*>* priors, std::vector<int>* fixed) {
  if (!parameter.is_known) return;
  // This test has to precede the usability check: a zero covariance means "known exactly", yet it
  // is not positive definite and would otherwise be freed with a warning. A NaN trace compares
  // false and falls through to that check.
  if (threshold >= Trace(parameter)) {
    for (int i = 0; i < M; ++i) fixed->push_back(Offset + i);
    return;
  }
  if (!HasUsableCovariance(parameter)) {
    LOG(WARNING) << "The prior covariance of " << name
                 << " is not positive definite; the parameter is treated as unknown.";
    return;
  }
  // The early return for unknown parameters keeps the constructor's CHECK from firing. The raw
  // pointer belongs to whoever owns the list.
  priors->push_back(new ParameterPrior<N, M, Offset>(parameter));
}

}  // namespace

// Position takes indices 0 to 2 and orientation 3 to 5 in both layouts, since the pose leads the
// camera block.
template <int N>
void CreatePriorCostFunctionsForCameraExtrinsics(const BundleAdjustmentOptions& options,
                                                 const ViewMetadata& metadata,
                                                 std::vector<ceres::CostFunction*>* priors,
                                                 std::vector<int>* fixed) {
  static_assert(N == 6 || N == 16, "pose priors go on a pose or a camera block");
  CHECK(priors != nullptr);
  CHECK(fixed != nullptr);
  // With the option off, a known pose is neither fixed nor weighed.
  if (!options.use_pose_priors) return;
  AddPrior<N, 3, 0>("position", metadata.position, options.pose_constant_trace, priors, fixed);
  AddPrior<N, 3, 3>("orientation", metadata.orientation, options.pose_constant_trace, priors,
                    fixed);
}

// Offset shifts the indices to where the intrinsics start: the focal length is index 0 in a block
// of 10 and 6 in a block of 16.
template <int N, int Offset>
void CreatePriorCostFunctionsForCameraIntrinsics(const BundleAdjustmentOptions& options,
                                                 const ViewMetadata& metadata,
                                                 std::vector<ceres::CostFunction*>* priors,
                                                 std::vector<int>* fixed) {
  static_assert((N == 10 && Offset == 0) || (N == 16 && Offset == 6),
                "intrinsics priors go on an intrinsics or a camera block");
  CHECK(priors != nullptr);
  CHECK(fixed != nullptr);
  const double t = options.intrinsic_constant_variance;
  AddPrior<N, 1, Offset + 0>("focal_length", metadata.focal_length, t, priors, fixed);
  AddPrior<N, 1, Offset + 2>("skew", metadata.skew, t, priors, fixed);
  // The calls do not follow index order, so the fixed list can come out unsorted, for example 2
  // before 1.
  AddPrior<N, 1, Offset + 1>("pixel_aspect_ratio", metadata.pixel_aspect_ratio, t, priors, fixed);
  AddPrior<N, 1, Offset + 5>("radial_distortion_1", metadata.radial_distortion_1, t, priors, fixed);
  AddPrior<N, 1, Offset + 6>("radial_distortion_2", metadata.radial_distortion_2, t, priors, fixed);
  AddPrior<N, 1, Offset + 7>("radial_distortion_3", metadata.radial_distortion_3, t, priors, fixed);
  AddPrior<N, 1, Offset + 8>("tangential_distortion_1", metadata.tangential_distortion_1, t,
                             priors, fixed);
  AddPrior<N, 1, Offset + 9>("tangential_distortion_2", metadata.tangential_distortion_2, t,
                             priors, fixed);
  // Both coordinates are fixed or weighed together, and the threshold applies to the sum of their
  // variances.
  AddPrior<N, 2, Offset + 3>("principal_point", metadata.principal_point, t, priors, fixed);
}

// The template bodies live in this source file, so other translation units can link only against
// the instantiations listed here.
template void CreatePriorCostFunctionsForCameraExtrinsics<6>(
    const BundleAdjustmentOptions&, const ViewMetadata&, std::vector<ceres::CostFunction*>*,
    std::vector<int>*);
template void CreatePriorCostFunctionsForCameraExtrinsics<16>(
    const BundleAdjustmentOptions&, const ViewMetadata&, std::vector<ceres::CostFunction*>*,
    std::vector<int>*);
template void CreatePriorCostFunctionsForCameraIntrinsics<10, 0>(
    const BundleAdjustmentOptions&, const ViewMetadata&, std::vector<ceres::CostFunction*>*,
    std::vector<int>*);
template void CreatePriorCostFunctionsForCameraIntrinsics<16, 6>(
    const BundleAdjustmentOptions&, const ViewMetadata&, std::vector<ceres::CostFunction*>*,
    std::vector<int>*);

void AddCameraParameterBlockToProblem(const BundleAdjustmentOptions& options,
                                      const ViewMetadata& metadata, Camera* camera,
                                      ceres::LossFunction* loss, ceres::Problem* problem) {
  CHECK(camera != nullptr);
  CHECK(problem != nullptr);
  std::vector<ceres::CostFunction*> priors;
  std::vector<int> fixed;
  CreatePriorCostFunctionsForCameraExtrinsics<Camera::kParameterSize>(options, metadata, &priors,
                                                                      &fixed);
  CreatePriorCostFunctionsForCameraIntrinsics<Camera::kParameterSize, kExtrinsicsSize>(
      options, metadata, &priors, &fixed);
  double* block = camera->mutable_parameters();
  if (fixed.empty()) {
    problem->AddParameterBlock(block, Camera::kParameterSize);
  } else if (static_cast<int>(fixed.size()) == Camera::kParameterSize) {
    // Comparing the count with the block size works because the calls cover disjoint indices, so
    // none is pushed twice.
    problem->AddParameterBlock(block, Camera::kParameterSize);
    problem->SetParameterBlockConstant(block);
    // Nothing was weighed when everything is fixed.
    for (ceres::CostFunction* prior : priors) delete prior;
    // Returning here also skips the focal length bound, so a constant block carries none.
    return;
  } else {
    // The manifold removes the fixed indices from the step: with 3 of 16 fixed, the solver moves
    // 13. By default the problem takes ownership of it.
    problem->AddParameterBlock(block, Camera::kParameterSize,
                               new ceres::SubsetManifold(Camera::kParameterSize, fixed));
  }
  for (ceres::CostFunction* prior : priors) problem->AddResidualBlock(prior, loss, block);
  // Ceres requires the block to be in the problem before a bound is set on it.
  problem->SetParameterLowerBound(block, Camera::FOCAL_LENGTH, 0.0);
}

}  // namespace sfm
}  // namespace vision
