/*
 * Plugs a four-match homography fit into the generic RANSAC loop. Solve turns a sample into at
 * most one model, Evaluate gives the loop an error for one match, and RansacHomography checks its
 * arguments, runs the loop and copies the winner out.
 */
#include "vision/sfm/solvers/ransac_homography.h"

#include "Eigen/Geometry"
#include "Eigen/LU"
#include "glog/logging.h"
#include "vision/sfm/solvers/homography.h"

namespace vision {
namespace sfm {

void HomographyProblem::Solve(const std::vector<Datum>& sample,
                              std::vector<Model>* models) const {
  double x1[8], x2[8];
  for (int i = 0; i < 4; ++i) {
    x1[2 * i] = sample[i].location1.x();
    x1[2 * i + 1] = sample[i].location1.y();
    x2[2 * i] = sample[i].location2.x();
    x2[2 * i + 1] = sample[i].location2.y();
  }
  Model model;
  if (!HomographyFrom2DPoints(4, x1, x2, model.homography.data())) return;
  model.inverse = model.homography.inverse();
  models->push_back(model);
}

double HomographyProblem::Evaluate(const Datum& datum, const Model& model) const {
  const Eigen::Vector3d x1(datum.location1.x(), datum.location1.y(), 1.0);
  const Eigen::Vector3d x2(datum.location2.x(), datum.location2.y(), 1.0);
  const Eigen::Vector3d forward = model.homography * x1;
  const Eigen::Vector3d backward = model.inverse * x2;
  // hnormalized divides by the third coordinate. With H the identity, x1 = (0, 0) and x2 = (3, 4),
  // both terms are 25 and the error is 50, so a threshold bounds the sum over both images, not one
  // distance.
  return (x1.head<2>() - backward.hnormalized()).squaredNorm() +
         (x2.head<2>() - forward.hnormalized()).squaredNorm();
}

void RansacHomography(const RansacOptions& options,
                      const std::vector<features::FeatureLocationPair>& matches,
                      double* homography, RansacSummary* summary) {
  CHECK(homography != nullptr);
  CHECK(summary != nullptr);
  if (matches.empty()) {
    LOG(WARNING) << "No feature match is given";
    summary->Clear();
    return;
  }
  HomographyProblem problem;
  RansacSolver<HomographyProblem> solver(options, &problem);
  HomographyModel model;
  solver.Solve(matches, &model, summary);
  // `model` starts uninitialised, so without an inlier there may be no meaningful matrix to copy.
  if (!summary->inlier_indices.empty()) {
    Eigen::Map<Eigen::Matrix3d>{homography} = model.homography;
  }
}

}  // namespace sfm
}  // namespace vision
