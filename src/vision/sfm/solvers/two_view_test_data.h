// Synthetic two-view scenes for the solver tests: a random relative pose,
// points in front of both cameras, their exact normalised projections, and
// outliers that are far from every epipolar line of the true pose.
#ifndef VISION_SFM_SOLVERS_TWO_VIEW_TEST_DATA_H_
#define VISION_SFM_SOLVERS_TWO_VIEW_TEST_DATA_H_

#include <cmath>
#include <random>
#include <vector>

#include "Eigen/Core"
#include "Eigen/Geometry"
#include "vision/sfm/ransac_solver.h"

namespace vision {
namespace sfm {
namespace testing {

inline Eigen::Matrix3d CrossMatrix(const Eigen::Vector3d& t) {
  Eigen::Matrix3d m;
  m << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
  return m;
}

// Distance between two matrices (or vectors) after scaling each to unit norm,
// whichever sign fits better.
template <typename A, typename B>
double ProjectiveDistance(const A& a, const B& b) {
  const auto an = a / a.norm();
  const auto bn = b / b.norm();
  return std::min((an - bn).norm(), (an + bn).norm());
}

inline double RotationErrorDegrees(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  const double c = std::max(-1.0, std::min(1.0, ((a.transpose() * b).trace() - 1.0) / 2.0));
  return std::acos(c) * 180.0 / M_PI;
}

struct TwoViewScene {
  Eigen::Matrix3d rotation;     // X2 = R·X1 + t
  Eigen::Vector3d translation;  // unit length
  std::vector<Eigen::Vector3d> points;  // in first-camera coordinates
  std::vector<Eigen::Vector2d> x1, x2;  // normalised projections

  Eigen::Matrix3d Essential() const { return CrossMatrix(translation) * rotation; }
};

// A pose with a rotation of up to ~30 degrees and a sideways baseline, and
// `n` points 3 to 10 units in front of the first camera that are also in
// front of the second, within a 90 degree field of view (wide enough that
// rotation and translation do not trade off within the noise).
inline TwoViewScene MakeScene(std::mt19937* rng, int n) {
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  TwoViewScene scene;
  const Eigen::Vector3d axis = Eigen::Vector3d(normal(*rng), normal(*rng), normal(*rng)).normalized();
  scene.rotation = Eigen::AngleAxisd(0.5 * std::abs(uniform(*rng)) + 0.05, axis).toRotationMatrix();
  scene.translation = Eigen::Vector3d(1.0, 0.3 * uniform(*rng), 0.2 * uniform(*rng)).normalized();
  if (uniform(*rng) < 0) scene.translation.x() = -scene.translation.x();
  while (static_cast<int>(scene.points.size()) < n) {
    const double depth = 3.0 + 3.5 * (uniform(*rng) + 1.0);
    const Eigen::Vector3d p(uniform(*rng) * depth, uniform(*rng) * depth, depth);
    const Eigen::Vector3d q = scene.rotation * p + scene.translation;
    if (q.z() < 1.0) continue;
    scene.points.push_back(p);
    scene.x1.push_back(p.hnormalized());
    scene.x2.push_back(q.hnormalized());
  }
  return scene;
}

inline std::vector<features::FeatureLocationPair> ToMatches(const std::vector<Eigen::Vector2d>& x1,
                                                            const std::vector<Eigen::Vector2d>& x2) {
  std::vector<features::FeatureLocationPair> matches;
  for (size_t i = 0; i < x1.size(); ++i) {
    matches.emplace_back(x1[i].x(), x1[i].y(), x2[i].x(), x2[i].y());
  }
  return matches;
}

// Replaces the second location of the matches at `outlier_indices` with
// random positions whose distance to the true epipolar line is at least
// `min_distance` (normalised units).
inline void MakeOutliers(std::mt19937* rng, const Eigen::Matrix3d& essential,
                         const std::vector<int>& outlier_indices, double min_distance,
                         std::vector<features::FeatureLocationPair>* matches) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (int i : outlier_indices) {
    features::FeatureLocationPair& m = (*matches)[i];
    const Eigen::Vector3d line =
        essential * Eigen::Vector3d(m.location1.x(), m.location1.y(), 1.0);
    for (;;) {
      const Eigen::Vector3d x2(uniform(*rng), uniform(*rng), 1.0);
      if (std::abs(line.dot(x2)) / line.head<2>().norm() >= min_distance) {
        m.location2 = Eigen::Vector2f(static_cast<float>(x2.x()), static_cast<float>(x2.y()));
        break;
      }
    }
  }
}

}  // namespace testing
}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_SOLVERS_TWO_VIEW_TEST_DATA_H_
