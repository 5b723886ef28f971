// Moves a reconstruction by a similarity X -> s·R·X + t, and finds the
// similarity that carries one model's camera centres onto another's. R is a
// 3×3 rotation matrix, 9 doubles column-major.
//
//   double s, r[9], t[3];
//   if (SimilarityTransformationFromModels(model1, model2, &s, r, t)) {
//     TransformModel(s, r, t, &model2);  // model2 now in model1's frame
//   }
#ifndef VISION_SFM_TRANSFORM_MODEL_H_
#define VISION_SFM_TRANSFORM_MODEL_H_

#include "vision/sfm/camera.h"
#include "vision/sfm/model.h"

namespace vision {
namespace sfm {

// Moves the camera's centre and turns its orientation so that every moved
// point projects where the unmoved point did; intrinsics stay.
void TransformCamera(double scale, const double* rotation, const double* translation,
                     Camera* camera);
// Moves every estimated camera and every estimated point ((x, y, z, w) ->
// (s·R·(x, y, z) + w·t, w), so points at infinity only turn and scale).
void TransformModel(double scale, const double* rotation, const double* translation,
                    Model* model);
// The least-squares similarity with model1 centre ≈ s·R·model2 centre + t
// over the views both models hold (paired by id). False, with nothing
// written, for fewer than three pairs or an implausible scale.
bool SimilarityTransformationFromModels(const Model& model1, const Model& model2, double* scale,
                                        double* rotation, double* translation);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_TRANSFORM_MODEL_H_
