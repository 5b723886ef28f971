// The least-squares similarity between two sets of corresponding 3-D points
// (Umeyama's method): scale s, rotation R and translation t with
// second[i] ≈ s·R·first[i] + t.
//
//   double scale, rotation[4], translation[3];
//   if (SimilarityTransformationFromNPoints(n, first, second, &scale, rotation, translation)) ...
#ifndef VISION_SFM_SOLVERS_SIMILARITY_TRANSFORMATION_H_
#define VISION_SFM_SOLVERS_SIMILARITY_TRANSFORMATION_H_

namespace vision {
namespace sfm {

// `first_points` and `second_points` hold `num_points` (x, y, z) triples each.
// Writes the scale, the rotation as a unit quaternion (w, x, y, z) and the
// translation, and returns true; returns false with nothing written for fewer
// than 3 pairs or a scale that is NaN or outside [1e-4, 1e8] (e.g. all first
// or all second points identical). Always a proper rotation, also for
// mirrored sets.
bool SimilarityTransformationFromNPoints(int num_points, const double* first_points,
                                         const double* second_points, double* scale,
                                         double* rotation, double* translation);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_SOLVERS_SIMILARITY_TRANSFORMATION_H_
