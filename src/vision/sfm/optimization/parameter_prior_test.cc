/*
 * Checks the prior residuals by hand-computed numbers, then the choice between fixing, weighing
 * and freeing a parameter, and last the resulting Ceres problem. The table test goes through
 * Collect, which runs both creators on a whole camera block and reduces their output to sorted
 * indices and a count. Several expectations rest on the metadata defaults, under which three
 * distortion parameters are already known and fixed.
 */
#include "vision/sfm/optimization/parameter_prior.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "base/testing/log_capture.h"
#include "ceres/manifold.h"
#include "gtest/gtest.h"

namespace vision {
namespace sfm {
namespace {

using testing_util::LogCapture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A variance of 4 gives the weight 1/√4 = 0.5, so the residual is 0.5 · (510 − 500) = 5 and the
// derivative is 0.5 at index 6 alone.
TEST(ParameterPrior, FocalLengthExample) {
  Parameter<1> focal(true);
  focal.mean[0] = 500;
  focal.covariance[0] = 4;
  const ParameterPrior<16, 1, 6> prior(focal);
  double camera[16] = {};
  camera[6] = 510;
  const double* parameters[1] = {camera};
  double residual;
  double jacobian[16];
  double* jacobians[1] = {jacobian};
  ASSERT_TRUE(prior.Evaluate(parameters, &residual, jacobians));
  EXPECT_DOUBLE_EQ(residual, 5);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(jacobian[i], i == 6 ? 0.5 : 0) << i;
  // Null jacobians ask for the residual alone, which Evaluate must accept.
  ASSERT_TRUE(prior.Evaluate(parameters, &residual, nullptr));
}

TEST(ParameterPrior, PositionExample) {
  Parameter<3> position(true);
  position.covariance[0] = 4;
  position.covariance[4] = 9;
  position.covariance[8] = 16;
  const ParameterPrior<6, 3, 0> prior(position);
  // With a zero mean, the residuals are 2/2, 3/3 and 4/4. The trailing nines lie outside the
  // prior's three parameters and must not affect them.
  const double pose[6] = {2, 3, 4, 9, 9, 9};
  const double* parameters[1] = {pose};
  double residuals[3];
  double jacobian[3 * 6];
  double* jacobians[1] = {jacobian};
  ASSERT_TRUE(prior.Evaluate(parameters, residuals, jacobians));
  // For M > 1 the weights come from an eigendecomposition, hence a tolerance instead of exact
  // equality.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(residuals[i], 1, 1e-15) << i;
  // Jacobians are row-major, so the index is row * 6 + column.
  EXPECT_NEAR(jacobian[0 * 6 + 0], 0.5, 1e-15);
  EXPECT_NEAR(jacobian[2 * 6 + 2], 0.25, 1e-15);
  EXPECT_EQ(jacobian[0 * 6 + 3], 0);

  // A correlated covariance: S·Σ·Sᵀ is the identity.
  Parameter<2> point(true);
  // The matrix is symmetric, so reading it by rows or by columns gives the same covariance.
  const double covariance[4] = {4, 1, 1, 3};
  std::copy(covariance, covariance + 4, point.covariance);
  const Eigen::Matrix2d s = SqrtInformation(point);
  const Eigen::Matrix2d sigma = Eigen::Map<const Eigen::Matrix2d>(covariance);
  EXPECT_TRUE((s * sigma * s.transpose()).isApprox(Eigen::Matrix2d::Identity(), 1e-12));
}

TEST(ParameterPriorDeathTest, UnknownParameter) {
  // The extra parentheses keep the commas of the template arguments from splitting the macro's
  // arguments.
  EXPECT_DEATH((ParameterPrior<16, 1, 6>(Parameter<1>())),
               "Cannot create an ParameterPrior for an unknown parameter.");
}

// Holds just the number of priors, because Collect deletes the cost functions before it returns.
struct Collected {
  std::vector<int> fixed;
  int priors = 0;
};

Collected Collect(const BundleAdjustmentOptions& options, const ViewMetadata& metadata) {
  std::vector<ceres::CostFunction*> priors;
  Collected out;
  CreatePriorCostFunctionsForCameraExtrinsics<16>(options, metadata, &priors, &out.fixed);
  CreatePriorCostFunctionsForCameraIntrinsics<16, 6>(options, metadata, &priors, &out.fixed);
  out.priors = static_cast<int>(priors.size());
  for (ceres::CostFunction* prior : priors) delete prior;
  // Indices arrive in call order, with the principal point after the distortion terms, so they are
  // sorted to compare with the table.
  std::sort(out.fixed.begin(), out.fixed.end());
  return out;
}

TEST(CameraPriors, WhatIsFixedAndWhatIsWeighted) {
  struct Case {
    const char* name;
    bool use_pose_priors;
    std::function<void(ViewMetadata*)> edit;
    std::vector<int> want_fixed;
    int want_priors;
    bool want_warning;
  };
  auto known1 = [](Parameter<1>* p, double mean, double variance) {
    p->is_known = true;
    p->mean[0] = mean;
    p->covariance[0] = variance;
  };
  // Intrinsics start at index 6, so k3, p1 and p2 (7, 8 and 9 among the intrinsics) appear as 13,
  // 14 and 15. The last two cases differ in the threshold test: NaN compares false and ends in the
  // warning, while −1 lies below the threshold and holds the skew, index 8, without one.
  const Case cases[] = {
      {"defaults: k3, p1, p2 fixed", false, [](ViewMetadata*) {}, {13, 14, 15}, 0, false},
      {"focal known exactly", false,
       [&](ViewMetadata* m) { known1(&m->focal_length, 500, 0); }, {6, 13, 14, 15}, 0, false},
      {"focal with variance", false,
       [&](ViewMetadata* m) { known1(&m->focal_length, 500, 4); }, {13, 14, 15}, 1, false},
      {"principal point trace 2e-17", false,
       [](ViewMetadata* m) {
         m->principal_point.is_known = true;
         // The two variances are summed before the comparison, and both indices, 6 + 3 and 6 + 4,
         // are then fixed.
         m->principal_point.covariance[0] = 1e-17;
         m->principal_point.covariance[3] = 1e-17;
       },
       {9, 10, 13, 14, 15}, 0, false},
      {"pose priors off", false,
       [](ViewMetadata* m) { m->position.is_known = true; }, {13, 14, 15}, 0, false},
      {"pose priors on", true,
       [](ViewMetadata* m) {
         m->position.is_known = true;  // zero covariance: fixed
         m->orientation.is_known = true;
         // The trace of 0.03 is above the threshold, so the orientation is weighed, as one cost
         // function with three residuals.
         for (int i : {0, 4, 8}) m->orientation.covariance[i] = 0.01;
       },
       {0, 1, 2, 13, 14, 15}, 1, false},
      {"singular orientation covariance", true,
       [](ViewMetadata* m) {
         m->orientation.is_known = true;
         // The trace of 2 rules out fixing, and the zero eigenvalue then fails the strictly
         // positive test.
         m->orientation.covariance[0] = 1;
         m->orientation.covariance[8] = 1;  // no variance about y: singular
       },
       {13, 14, 15}, 0, true},
      {"indefinite principal point covariance", false,
       [](ViewMetadata* m) {
         m->principal_point.is_known = true;
         const double c[4] = {1, 2, 2, 1};  // eigenvalues 3 and -1
         std::copy(c, c + 4, m->principal_point.covariance);
       },
       {13, 14, 15}, 0, true},
      {"NaN variance", false, [&](ViewMetadata* m) { known1(&m->skew, 0, kNaN); }, {13, 14, 15}, 0,
       true},
      {"negative variance", false, [&](ViewMetadata* m) { known1(&m->skew, 0, -1); }, {8, 13, 14, 15},
       0, false},
  };
  for (const Case& c : cases) {
    BundleAdjustmentOptions options;
    options.use_pose_priors = c.use_pose_priors;
    ViewMetadata metadata;
    c.edit(&metadata);
    // Declared inside the loop, so each case has its own capture, in place before Collect can log.
    LogCapture log(google::GLOG_WARNING);
    const Collected got = Collect(options, metadata);
    EXPECT_EQ(got.fixed, c.want_fixed) << c.name;
    EXPECT_EQ(got.priors, c.want_priors) << c.name;
    EXPECT_EQ(log.Contains("treated as unknown"), c.want_warning) << c.name << log.text();
  }
}

// The same choices with Offset 0: the focal length moves to index 0 and the three default ones to
// 7, 8 and 9.
TEST(CameraPriors, IntrinsicsBlockOfTen) {
  ViewMetadata metadata;
  metadata.focal_length.is_known = true;
  std::vector<ceres::CostFunction*> priors;
  std::vector<int> fixed;
  CreatePriorCostFunctionsForCameraIntrinsics<10, 0>(BundleAdjustmentOptions(), metadata, &priors,
                                                     &fixed);
  std::sort(fixed.begin(), fixed.end());
  EXPECT_EQ(fixed, (std::vector<int>{0, 7, 8, 9}));
  EXPECT_TRUE(priors.empty());
}

TEST(CameraPriors, AddCameraParameterBlock) {
  ceres::Problem problem;
  Camera camera(ProjectionType::PERSPECTIVE);
  // Ten away from the mean with a standard deviation of 2 gives a residual of 5.
  camera.SetFocalLength(510);
  ViewMetadata metadata;
  metadata.focal_length.is_known = true;
  metadata.focal_length.mean[0] = 500;
  metadata.focal_length.covariance[0] = 4;
  AddCameraParameterBlockToProblem(BundleAdjustmentOptions(), metadata, &camera, nullptr, &problem);
  double* block = camera.mutable_parameters();
  EXPECT_EQ(problem.ParameterBlockSize(block), 16);
  ASSERT_NE(problem.GetManifold(block), nullptr);
  EXPECT_EQ(problem.ParameterBlockTangentSize(block), 13);  // k3, p1, p2 held
  EXPECT_EQ(problem.NumResidualBlocks(), 1);
  EXPECT_EQ(problem.GetParameterLowerBound(block, 6), 0);
  EXPECT_FALSE(problem.IsParameterBlockConstant(block));
  double cost = 0;
  problem.Evaluate(ceres::Problem::EvaluateOptions(), &cost, nullptr, nullptr, nullptr);
  EXPECT_DOUBLE_EQ(cost, 12.5);  // ½·5²

  // Nothing fixed: a plain block.
  ceres::Problem plain;
  ViewMetadata unknown;
  // These three are known by default; clearing them is what leaves the fixed list empty.
  for (Parameter<1>* p : {&unknown.radial_distortion_3, &unknown.tangential_distortion_1,
                          &unknown.tangential_distortion_2}) {
    p->is_known = false;
  }
  Camera free_camera(ProjectionType::PERSPECTIVE);
  AddCameraParameterBlockToProblem(BundleAdjustmentOptions(), unknown, &free_camera, nullptr, &plain);
  EXPECT_EQ(plain.GetManifold(free_camera.mutable_parameters()), nullptr);
  EXPECT_EQ(plain.GetParameterLowerBound(free_camera.mutable_parameters(), 6), 0);

  // Everything known exactly: constant, no bound.
  ceres::Problem fixed;
  ViewMetadata all;
  // These five, the three distortion terms known by default, two for the principal point and six
  // for the pose make up all 16.
  for (Parameter<1>* p : {&all.focal_length, &all.skew, &all.pixel_aspect_ratio,
                          &all.radial_distortion_1, &all.radial_distortion_2}) {
    p->is_known = true;
  }
  all.principal_point.is_known = true;
  all.position.is_known = true;
  all.orientation.is_known = true;
  BundleAdjustmentOptions with_pose;
  // Without this option the six pose parameters would stay free and the block would not be
  // constant.
  with_pose.use_pose_priors = true;
  Camera constant(ProjectionType::PERSPECTIVE);
  AddCameraParameterBlockToProblem(with_pose, all, &constant, nullptr, &fixed);
  EXPECT_TRUE(fixed.IsParameterBlockConstant(constant.mutable_parameters()));
  EXPECT_EQ(fixed.NumResidualBlocks(), 0);
  // Ceres reports the lowest double where no lower bound was set, which shows that the constant
  // path returns before setting one.
  EXPECT_EQ(fixed.GetParameterLowerBound(constant.mutable_parameters(), 6),
            -std::numeric_limits<double>::max());
}

}  // namespace
}  // namespace sfm
}  // namespace vision
