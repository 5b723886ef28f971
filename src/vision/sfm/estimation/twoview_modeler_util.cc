/*
 * Takes an image pair from a fundamental matrix to two projection matrices. Scaling F by the two
 * focal lengths gives E; E decomposes into two rotations and a translation of unknown sign, and
 * the four combinations are ranked by how many triangulated matches lie in front of both cameras.
 * The functions keep no state and write to buffers owned by the caller.
 */
#include "vision/sfm/estimation/twoview_modeler_util.h"

#include <algorithm>

#include "Eigen/Core"
#include "glog/logging.h"
#include "vision/sfm/solvers/ematrix.h"
#include "vision/sfm/solvers/triangulate.h"

namespace vision {
namespace sfm {
namespace {

// Inverse of CalibrationMatrix for one point: solves x = f·x' + skew·y' + cx and y = f·aspect·y' +
// cy for x' and y'.
void NormalizeLocation(const CameraIntrinsics& k, Eigen::Vector2f* p) {
  // y first: the skew term of x uses the normalised y as stored (a float).
  const float y = static_cast<float>((static_cast<double>(p->y()) - k.principal_point[1]) /
                                     (k.focal_length * k.pixel_aspect_ratio));
  const float x = static_cast<float>(
      (static_cast<double>(p->x()) - static_cast<double>(y) * k.skew - k.principal_point[0]) /
      k.focal_length);
  *p = Eigen::Vector2f(x, y);
}

Eigen::Matrix3d CalibrationMatrix(const CameraIntrinsics& k) {
  Eigen::Matrix3d m;
  m << k.focal_length, k.skew, k.principal_point[0], 0, k.focal_length * k.pixel_aspect_ratio,
      k.principal_point[1], 0, 0, 1;
  return m;
}

}  // namespace

void NormalizeFeatureMatches(const std::vector<features::FeatureLocationPair>& matches,
                             const CameraIntrinsics& intrinsics1,
                             const CameraIntrinsics& intrinsics2,
                             std::vector<features::FeatureLocationPair>* normalized_matches) {
  CHECK(normalized_matches != nullptr);
  // In place, the copy is skipped and the caller's pixel coordinates are overwritten below.
  if (normalized_matches != &matches) *normalized_matches = matches;
  for (features::FeatureLocationPair& m : *normalized_matches) {
    NormalizeLocation(intrinsics1, &m.location1);
    NormalizeLocation(intrinsics2, &m.location2);
  }
}

void EMatrixFromFMatrixAndFocalLengths(const double* fmatrix, double focal_length1,
                                       double focal_length2, double* ematrix) {
  const double f12 = focal_length1 * focal_length2;
  // Indices run down the columns: 0, 1, 3 and 4 are the upper-left block, 2 and 5 the bottom row,
  // 6 and 7 the last column. Each entry reads only its own input, so both pointers may name the
  // same array.
  ematrix[0] = fmatrix[0] * f12;
  ematrix[1] = fmatrix[1] * f12;
  ematrix[3] = fmatrix[3] * f12;
  ematrix[4] = fmatrix[4] * f12;
  ematrix[2] = fmatrix[2] * focal_length1;
  ematrix[5] = fmatrix[5] * focal_length1;
  ematrix[6] = fmatrix[6] * focal_length2;
  ematrix[7] = fmatrix[7] * focal_length2;
  ematrix[8] = fmatrix[8];
}

bool SelectValidCamerasFromEMatrix(const double* ematrix, const CameraIntrinsics& intrinsics1,
                                   const CameraIntrinsics& intrinsics2,
                                   const std::vector<features::FeatureLocationPair>& matches,
                                   double* pmatrix1, double* pmatrix2) {
  CHECK(pmatrix1 != nullptr);
  CHECK(pmatrix2 != nullptr);
  Eigen::Vector3d t;
  Eigen::Matrix3d r1, r2;
  if (!DecomposeEMatrix(ematrix, t.data(), r1.data(), r2.data())) {
    LOG(INFO) << "Failed to decompose the essential matrix";
    return false;
  }
  const int n = static_cast<int>(matches.size());
  // n = 250 gives step 2 and 125 samples; n = 199 still gives step 1 and uses all 199.
  const int step = std::max(1, n / 100);
  std::vector<int> samples;
  for (int i = 0; i < n; i += step) samples.push_back(i);

  const Eigen::Matrix3d k1 = CalibrationMatrix(intrinsics1);
  const Eigen::Matrix3d k2 = CalibrationMatrix(intrinsics2);
  Eigen::Matrix<double, 3, 4> p1;
  p1 << k1, Eigen::Vector3d::Zero();
  // Written before the vote, so P1 is set even when the result is false.
  Eigen::Map<Eigen::Matrix<double, 3, 4>>{pmatrix1} = p1;

  const std::pair<const Eigen::Matrix3d*, double> candidates[4] = {
      {&r1, 1.0}, {&r2, 1.0}, {&r1, -1.0}, {&r2, -1.0}};
  int best_count = 0;
  for (const auto& c : candidates) {
    Eigen::Matrix<double, 3, 4> rt;
    rt << *c.first, c.second * t;
    const Eigen::Matrix<double, 3, 4> p2 = k2 * rt;
    const double* pms[2] = {p1.data(), p2.data()};
    int count = 0;
    for (int i : samples) {
      const double pixels[4] = {matches[i].location1.x(), matches[i].location1.y(),
                                matches[i].location2.x(), matches[i].location2.y()};
      Eigen::Vector4d x;
      if (!TriangulateUsingDLT(2, pms, pixels, x.data()) || x[3] == 0.0) continue;
      // The homogeneous point may come out with either sign. Multiplying the third row's product
      // by x[3] cancels it: for (0, 0, -5, -1) the first camera gets -5 · -1 = 5, in front.
      if (p1.row(2).dot(x) * x[3] > 0 && p2.row(2).dot(x) * x[3] > 0) ++count;
    }
    // A tie keeps the earlier candidate, and pmatrix2 stays untouched while no candidate has a
    // vote.
    if (count > best_count) {
      best_count = count;
      Eigen::Map<Eigen::Matrix<double, 3, 4>>{pmatrix2} = p2;
    }
  }
  // 125 samples need at least 63 votes; without matches, 0 > 0 is false.
  return best_count > static_cast<int>(samples.size()) / 2;
}

}  // namespace sfm
}  // namespace vision
