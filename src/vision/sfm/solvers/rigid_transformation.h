// The least-squares rigid motion between two sets of corresponding 3-D points
// (Horn's quaternion method): rotation R and translation t with
// second[i] ≈ R·first[i] + t.
//
//   double rotation[4], translation[3];
//   if (RigidTransformationFromNPoints(n, first, second, rotation, translation)) ...
#ifndef VISION_SFM_SOLVERS_RIGID_TRANSFORMATION_H_
#define VISION_SFM_SOLVERS_RIGID_TRANSFORMATION_H_

namespace vision {
namespace sfm {

// `first_points` and `second_points` hold `num_points` (x, y, z) triples each;
// fewer than 3 is a programming error (fatal). Writes the rotation as a unit
// quaternion (w, x, y, z; its sign is whatever the eigen-solver gives) and the
// translation, and returns true; returns false with nothing written when no
// eigenvalue is positive (e.g. all points of one set identical).
bool RigidTransformationFromNPoints(int num_points, const double* first_points,
                                    const double* second_points, double* rotation,
                                    double* translation);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_SOLVERS_RIGID_TRANSFORMATION_H_
