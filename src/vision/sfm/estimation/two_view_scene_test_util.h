// A synthetic stereo-like image pair for the two-view tests.
#ifndef VISION_SFM_ESTIMATION_TWO_VIEW_SCENE_TEST_UTIL_H_
#define VISION_SFM_ESTIMATION_TWO_VIEW_SCENE_TEST_UTIL_H_

#include <cmath>
#include <random>
#include <vector>

#include "Eigen/Core"
#include "Eigen/Geometry"
#include "vision/sfm/ransac_solver.h"

namespace vision {
namespace sfm {
namespace testing {

using features::FeatureLocationPair;

// A stereo-like pair: 1000×800 images with an 800 px focal length, the
// second camera 1 unit to the right and turned 5 degrees, points 4 to 12
// units away, 0.3 px of noise; outliers anywhere in the second image.
struct Scene {
  Eigen::Matrix3d rotation;
  Eigen::Vector3d translation;
  std::vector<FeatureLocationPair> matches;
  std::vector<bool> is_inlier;
};

inline Scene MakeScene(int num_inliers, int num_outliers, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.3);
  Scene s;
  s.rotation = Eigen::AngleAxisd(5.0 * M_PI / 180.0, Eigen::Vector3d(0.1, 1.0, 0.05).normalized())
                   .toRotationMatrix();
  const Eigen::Vector3d centre2(1.0, 0.05, 0.1);
  s.translation = -s.rotation * centre2;
  auto project = [](const Eigen::Vector3d& p) {
    return Eigen::Vector2d(800.0 * p.x() / p.z() + 500.0, 800.0 * p.y() / p.z() + 400.0);
  };
  const int total = num_inliers + num_outliers;
  std::vector<bool> inlier(total, true);
  for (int k = 0; k < num_outliers; ++k) inlier[(k * 7919) % total] = false;
  while (static_cast<int>(s.matches.size()) < total) {
    const double z = 8.0 + 4.0 * u(rng);
    const Eigen::Vector3d p(0.55 * u(rng) * z + 0.5, 0.45 * u(rng) * z, z);
    const Eigen::Vector3d q = s.rotation * p + s.translation;
    const Eigen::Vector2d a = project(p) + Eigen::Vector2d(noise(rng), noise(rng));
    Eigen::Vector2d b = project(q) + Eigen::Vector2d(noise(rng), noise(rng));
    if (b.x() < 0 || b.x() > 1000 || b.y() < 0 || b.y() > 800) continue;
    if (!inlier[s.matches.size()]) {
      // Anywhere in the image but at least 20 px from the true epipolar line.
      Eigen::Matrix3d k, tx;
      k << 800, 0, 500, 0, 800, 400, 0, 0, 1;
      const Eigen::Vector3d& t = s.translation;
      tx << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
      const Eigen::Vector3d line =
          k.inverse().transpose() * tx * s.rotation * k.inverse() * a.homogeneous();
      do {
        b = Eigen::Vector2d(500 + 500 * u(rng), 400 + 400 * u(rng));
      } while (std::abs(line.dot(b.homogeneous())) / line.head<2>().norm() < 20.0);
    }
    s.matches.emplace_back(a.x(), a.y(), b.x(), b.y());
  }
  s.is_inlier = inlier;
  return s;
}

}  // namespace testing
}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_TWO_VIEW_SCENE_TEST_UTIL_H_
