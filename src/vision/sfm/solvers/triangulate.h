// Triangulation of one scene point from its observations, and the test of
// whether the viewing rays are spread widely enough to try.
//
//   const double* P[2] = {P1, P2};            // 3x4, column-major
//   double X[4];
//   if (TriangulateUsingDLT(2, P, xy, X)) ... // X homogeneous, unit length
//
// Results are homogeneous and not divided through: W = 0 is a point at
// infinity. Callers that need a sign multiply by W instead of dividing.
#ifndef VISION_SFM_SOLVERS_TRIANGULATE_H_
#define VISION_SFM_SOLVERS_TRIANGULATE_H_

namespace vision {
namespace sfm {

// Linear triangulation from n >= 2 (a fatal check) projection matrices
// (12 doubles each, column-major) and the n image points (x, y) they map to.
// Writes a unit 4-vector and returns true; returns false, leaving `point`
// alone, when the eigen-decomposition fails. When the null space is at least
// two-dimensional (e.g. all cameras at one centre) the vector of the
// second-smallest eigenvalue is written.
bool TriangulateUsingDLT(int n, const double* const* projection_matrices,
                         const double* image_points, double* point);

// The point nearest, in the least-squares sense, to n rays (origins and unit
// directions, 3 doubles each). A finite point X comes back as
// (X/|X|, 1/|X|). Parallel rays, a single ray, and rays whose nearest point
// is the origin itself give a point at infinity (direction, 0), never NaN.
void HomogeneousRayIntersection(int n, const double* ray_origins,
                                const double* ray_directions, double* point);

// True when some pair of the n unit directions encloses an angle strictly
// larger than `min_angle_degrees`. NaN directions never qualify.
bool IsTriangulationAngleSufficient(int n, const double* ray_directions,
                                    double min_angle_degrees);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_SOLVERS_TRIANGULATE_H_
