/*
 * Recovers the projection matrices and cameras of an image pair.
 * EstimateCameraPairFromFeatureMatches turns metadata into principal points and focal ranges,
 * undistorts the matches of views with a known focal length, and passes both to
 * ComputeTwoViewProjectionMatrices. That function picks a relative pose fit or a fundamental
 * matrix fit by whether the ranges are single values. The resulting matrices are then combined
 * with each view's metadata into its camera.
 */
#include "vision/sfm/estimation/compute_twoview_projection_matrices.h"

#include <algorithm>

#include "Eigen/Core"
#include "glog/logging.h"
#include "vision/sfm/camera_intrinsics.h"
#include "vision/sfm/estimate_camera.h"
#include "vision/sfm/estimation/twoview_modeler_util.h"
#include "vision/sfm/projection/warp_pixel.h"
#include "vision/sfm/solvers/fmatrix.h"
#include "vision/sfm/solvers/ransac_fmatrix.h"
#include "vision/sfm/solvers/ransac_relative_pose.h"

namespace vision {
namespace sfm {
namespace {

CameraIntrinsics Intrinsics(double focal, const double* principal_point) {
  CameraIntrinsics k;
  k.focal_length = focal;
  k.principal_point[0] = principal_point[0];
  k.principal_point[1] = principal_point[1];
  return k;
}

// A null destination means the caller does not want the indices.
void ToIntVector(const std::vector<int32_t>& in, std::vector<int>* out) {
  if (out != nullptr) out->assign(in.begin(), in.end());
}

}  // namespace

bool ComputeTwoViewProjectionMatrices(const ComputeTwoViewProjectionMatricesOptions& options,
                                      const std::vector<features::FeatureLocationPair>& matches,
                                      double* pmatrix1, double* pmatrix2,
                                      std::vector<int>* inliers) {
  RansacSummary summary;
  // Both views need a single focal length for the pose fit. If only one is known, the fundamental
  // matrix path runs and that view keeps a range of zero width.
  if (options.min_focal_length1 == options.max_focal_length1 &&
      options.min_focal_length2 == options.max_focal_length2) {
    const CameraIntrinsics k1 = Intrinsics(options.min_focal_length1, options.principal_point1);
    const CameraIntrinsics k2 = Intrinsics(options.min_focal_length2, options.principal_point2);
    std::vector<features::FeatureLocationPair> normalized;
    NormalizeFeatureMatches(matches, k1, k2, &normalized);
    RansacOptions ransac = options.ransac_options;
    // Normalizing divides coordinates by the focal length, so a squared pixel threshold shrinks by
    // the product of both. With 4 and two focal lengths of 800 it becomes 4 / 640000 = 6.25e-6.
    ransac.error_threshold /= options.min_focal_length1 * options.min_focal_length2;
    Eigen::Matrix3d r;
    Eigen::Vector3d t;
    RansacRelativePose(ransac, normalized, r.data(), t.data(), &summary);
    // Returns before the indices are copied, so the caller's inlier vector is left as it was.
    if (summary.inlier_indices.empty()) {
      LOG(INFO) << "Ransac failed to find enough inlier matches";
      return false;
    }
    Eigen::Matrix3d km1, km2;
    km1 << k1.focal_length, 0, k1.principal_point[0], 0, k1.focal_length, k1.principal_point[1],
        0, 0, 1;
    km2 << k2.focal_length, 0, k2.principal_point[0], 0, k2.focal_length, k2.principal_point[1],
        0, 0, 1;
    Eigen::Matrix<double, 3, 4> p1, rt;
    // The first camera defines the world frame, P1 = K1 [I | 0], and the second is placed relative
    // to it, P2 = K2 [R | t].
    p1 << km1, Eigen::Vector3d::Zero();
    rt << r, t;
    Eigen::Map<Eigen::Matrix<double, 3, 4>>{pmatrix1} = p1;
    Eigen::Map<Eigen::Matrix<double, 3, 4>>{pmatrix2} = km2 * rt;
    ToIntVector(summary.inlier_indices, inliers);
    return true;
  }

  // With a focal length of 1, normalizing only subtracts the principal point. Coordinates stay in
  // pixels, so the threshold is used unscaled on this path.
  CameraIntrinsics k1 = Intrinsics(1.0, options.principal_point1);
  CameraIntrinsics k2 = Intrinsics(1.0, options.principal_point2);
  std::vector<features::FeatureLocationPair> centred;
  NormalizeFeatureMatches(matches, k1, k2, &centred);
  RansacFMatrixOptions ransac;
  // Assigns just the base part, which carries over the shared RANSAC settings; the focal bounds of
  // the derived type follow one by one.
  static_cast<RansacOptions&>(ransac) = options.ransac_options;
  ransac.min_focal_length1 = options.min_focal_length1;
  ransac.max_focal_length1 = options.max_focal_length1;
  ransac.min_focal_length2 = options.min_focal_length2;
  ransac.max_focal_length2 = options.max_focal_length2;
  double f[9];
  RansacFMatrix(ransac, centred, f, &summary);
  if (summary.inlier_indices.empty()) {
    LOG(INFO) << "Ransac failed to find enough inlier matches";
    return false;
  }
  // Copied before the steps that can still fail, so the indices are available even if no cameras
  // come out.
  ToIntVector(summary.inlier_indices, inliers);
  double f1, f2;
  if (!FocalLengthsFromFMatrix(f, &f1, &f2)) return false;
  double e[9];
  EMatrixFromFMatrixAndFocalLengths(f, f1, f2, e);
  // The placeholder 1 gives way to the recovered focal lengths. The intrinsics now describe real
  // pixels, which is why the selection below gets the original matches and not the centred ones.
  k1.focal_length = f1;
  k2.focal_length = f2;
  if (!SelectValidCamerasFromEMatrix(e, k1, k2, matches, pmatrix1, pmatrix2)) {
    LOG(INFO) << "Unable to find valid cameras from fundamental matrix with "
              << summary.inlier_indices.size() << " inliers.";
    return false;
  }
  return true;
}

bool EstimateCameraPairFromFeatureMatches(const RansacOptions& ransac_options,
                                          const double* focal_length_ratio_range,
                                          const std::vector<features::FeatureLocationPair>& matches,
                                          const ViewMetadata& metadata1,
                                          const ViewMetadata& metadata2,
                                          std::vector<int>* inlier_indices, Camera* camera1,
                                          Camera* camera2) {
  CHECK(inlier_indices != nullptr);
  CHECK(camera1 != nullptr);
  CHECK(camera2 != nullptr);
  // Cleared before the range checks, so an early failure leaves no stale indices behind.
  inlier_indices->clear();

  ComputeTwoViewProjectionMatricesOptions options;
  options.ransac_options = ransac_options;
  PrincipalPointFromMetadata(metadata1, options.principal_point1);
  PrincipalPointFromMetadata(metadata2, options.principal_point2);
  // False for a view whose focal range cannot be formed: the robust fit
  // would take an empty or negative range for a programming error.
  auto focal_range = [&](const ViewMetadata& m, double* lo, double* hi) {
    // Writing one value to both bounds makes them exactly equal, which is what selects the pose
    // fit later.
    if (m.focal_length.is_known) {
      *lo = *hi = m.focal_length.mean[0];
      return true;
    }
    // For a 1000×800 view and ratios 0.5 to 10 the range is 500 to 10000 pixels.
    const double side = std::max(m.image_size_x, m.image_size_y);
    *lo = side * focal_length_ratio_range[0];
    *hi = side * focal_length_ratio_range[1];
    // Equal bounds are refused too, since they would be read as a known focal length. The negated
    // comparisons also catch NaN.
    if (!(side > 0) || !(*lo > 0) || !(*lo < *hi)) {
      LOG(ERROR) << "No focal length range for a view of size " << m.image_size_x << "x"
                 << m.image_size_y << " and ratios " << focal_length_ratio_range[0] << " to "
                 << focal_length_ratio_range[1] << ".";
      return false;
    }
    return true;
  };
  if (!focal_range(metadata1, &options.min_focal_length1, &options.max_focal_length1) ||
      !focal_range(metadata2, &options.min_focal_length2, &options.max_focal_length2)) {
    return false;
  }

  std::vector<features::FeatureLocationPair> warped;
  const std::vector<features::FeatureLocationPair>* used = &matches;
  if (metadata1.focal_length.is_known || metadata2.focal_length.is_known) {
    // Matches of a view with known intrinsics are moved to an undistorted
    // pinhole camera, so distortion and fisheye projection leave the fit.
    const Camera full1 = CameraFromViewMetadata(metadata1);
    const Camera full2 = CameraFromViewMetadata(metadata2);
    const Camera simple1 = GetSimplifiedPerspectiveCamera(full1);
    const Camera simple2 = GetSimplifiedPerspectiveCamera(full2);
    // Warping changes the pairs in place and keeps their order, so inlier indices still refer to
    // the caller's matches. A view without a known focal length keeps its measured locations.
    warped = matches;
    for (features::FeatureLocationPair& m : warped) {
      if (metadata1.focal_length.is_known) {
        const double in[2] = {m.location1.x(), m.location1.y()};
        double out[2];
        WarpPixelForPointAtInfinity(full1, simple1, in, out);
        m.location1 = Eigen::Vector2f(static_cast<float>(out[0]), static_cast<float>(out[1]));
      }
      if (metadata2.focal_length.is_known) {
        const double in[2] = {m.location2.x(), m.location2.y()};
        double out[2];
        WarpPixelForPointAtInfinity(full2, simple2, in, out);
        m.location2 = Eigen::Vector2f(static_cast<float>(out[0]), static_cast<float>(out[1]));
      }
    }
    used = &warped;
  }

  double p1[12], p2[12];
  if (!ComputeTwoViewProjectionMatrices(options, *used, p1, p2, inlier_indices)) return false;
  // The cameras are set one after the other: if the second fails, the call returns false although
  // camera1 has already been set.
  if (!SetCameraFromMetadataAndProjectionMatrix(metadata1, p1, camera1)) return false;
  return SetCameraFromMetadataAndProjectionMatrix(metadata2, p2, camera2);
}

}  // namespace sfm
}  // namespace vision
