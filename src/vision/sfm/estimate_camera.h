// Cameras from what a view's metadata knows: copies of its intrinsic priors,
// the camera behind its metadata, and a camera set from an estimated
// projection matrix that keeps the metadata's fixed intrinsics.
//
//   Camera camera(metadata.projection_type);
//   SetKnownIntrinsicsFromMetadata(metadata, &camera);
//   if (SetCameraFromMetadataAndProjectionMatrix(metadata, pmatrix, &camera)) ...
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

// The principal-point prior's mean when known, else the image centre
// (width / 2, height / 2).
void PrincipalPointFromMetadata(const ViewMetadata& metadata, double* principal_point);

// A default camera of the metadata's projection type with its principal
// point (above) and every known intrinsic prior.
Camera CameraFromViewMetadata(const ViewMetadata& metadata);

// A perspective camera with only the principal point and focal length of
// `camera`: the target for warping observations free of distortion.
Camera GetSimplifiedPerspectiveCamera(const Camera& camera);

// Resets `camera` to the metadata's projection type, sets size, pose and
// intrinsics from the 3×4 column-major `pmatrix`, then the metadata's
// intrinsics (all known ones when the focal length is known, else only the
// fixed ones). False with an ERROR line when the matrix cannot be
// decomposed.
bool SetCameraFromMetadataAndProjectionMatrix(const ViewMetadata& metadata, const double* pmatrix,
                                              Camera* camera);

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATE_CAMERA_H_
