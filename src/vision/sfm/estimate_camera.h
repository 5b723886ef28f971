// Copies camera priors from view metadata into a camera: the intrinsics the
// metadata fixes (variance at most 1e-16) or every intrinsic it knows. Pose,
// image size and projection type of the camera stay as they are.
//
//   Camera camera(metadata.projection_type);
//   SetKnownIntrinsicsFromMetadata(metadata, &camera);
#ifndef VISION_SFM_ESTIMATE_CAMERA_H_
#define VISION_SFM_ESTIMATE_CAMERA_H_

#include "vision/sfm/camera.h"
#include "vision/sfm/view_metadata.h"

namespace vision {
namespace sfm {

// Copies each known scalar intrinsic prior (focal length, skew, aspect, k1,
// k2, k3, p1, p2) whose variance is at most `max_variance`, and the principal
// point when the trace of its covariance is at most `max_variance`. A null
// camera is fatal.
void SetIntrinsicsFromMetadata(const ViewMetadata& metadata, double max_variance, Camera* camera);
// The intrinsics the metadata holds constant (variance at most 1e-16).
void SetConstantIntrinsicsFromMetadata(const ViewMetadata& metadata, Camera* camera);
// Every known intrinsic, whatever its variance.
void SetKnownIntrinsicsFromMetadata(const ViewMetadata& metadata, Camera* camera);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATE_CAMERA_H_
