/*
 * Estimates an essential matrix from point matches by RANSAC. The problem class turns five matches
 * into homogeneous coordinates for the five-point solver and scores matches by squared Sampson
 * distance; RansacEMatrix checks its pointers, runs RansacSolver over the problem and copies the
 * result out.
 */
#include "vision/sfm/solvers/ransac_ematrix.h"

#include "glog/logging.h"
#include "vision/sfm/solvers/ematrix.h"
#include "vision/sfm/solvers/fmatrix.h"

namespace vision {
namespace sfm {

void EssentialMatrixProblem::Solve(const std::vector<Datum>& sample,
                                   std::vector<Model>* models) const {
  double x1[15], x2[15];
  for (int i = 0; i < 5; ++i) {
    x1[3 * i] = sample[i].location1.x();
    x1[3 * i + 1] = sample[i].location1.y();
    // The locations are already normalised, so the third homogeneous coordinate is 1.
    x1[3 * i + 2] = 1.0;
    x2[3 * i] = sample[i].location2.x();
    x2[3 * i + 1] = sample[i].location2.y();
    x2[3 * i + 2] = 1.0;
  }
  // Room for ten column-major 3×3 matrices; the push_back below copies each out of this stack
  // buffer.
  double e[10 * 9];
  const int n = EMatrix5Point(x1, x2, e);
  for (int i = 0; i < n; ++i) models->push_back(Eigen::Map<const Eigen::Matrix3d>(e + 9 * i));
}

double EssentialMatrixProblem::Evaluate(const Datum& datum, const Model& model) const {
  const double x1[2] = {datum.location1.x(), datum.location1.y()};
  const double x2[2] = {datum.location2.x(), datum.location2.y()};
  return FMatrixSquaredSampsonDistance(model.data(), x1, x2);
}

void RansacEMatrix(const RansacOptions& options,
                   const std::vector<features::FeatureLocationPair>& matches, double* ematrix,
                   RansacSummary* summary) {
  CHECK(ematrix != nullptr);
  CHECK(summary != nullptr);
  // An empty list returns before `ematrix` is written.
  if (matches.empty()) {
    LOG(WARNING) << "No feature match is given";
    summary->Clear();
    return;
  }
  EssentialMatrixProblem problem;
  RansacSolver<EssentialMatrixProblem> solver(options, &problem);
  Eigen::Matrix3d e = Eigen::Matrix3d::Zero();
  solver.Solve(matches, &e, summary);
  Eigen::Map<Eigen::Matrix3d>{ematrix} = e;
}

}  // namespace sfm
}  // namespace vision
