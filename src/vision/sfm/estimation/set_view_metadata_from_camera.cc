/*
 * Writes a camera's values into the matching priors of a metadata record and marks them known,
 * with the fatal checks placed first so that a mismatch ends the program before any field has
 * changed.
 */
#include "vision/sfm/estimation/set_view_metadata_from_camera.h"

#include "glog/logging.h"

namespace vision {
namespace sfm {
namespace {

void SetKnown(double value, Parameter<1>* prior) {
  prior->is_known = true;
  prior->mean[0] = value;
}

}  // namespace

void SetViewMetadataFromCamera(const Camera& camera, bool with_pose, ViewMetadata* meta) {
  CHECK(meta != nullptr);
  // The principal point is a position in the image, so it holds for one image size; equal sizes
  // let it be copied without rescaling.
  CHECK(meta->image_size_x == camera.ImageSizeX());
  CHECK(meta->image_size_y == camera.ImageSizeY());
  meta->projection_type = camera.GetProjectionType();
  SetKnown(camera.FocalLength(), &meta->focal_length);
  SetKnown(camera.Skew(), &meta->skew);
  SetKnown(camera.PixelAspectRatio(), &meta->pixel_aspect_ratio);
  meta->principal_point.is_known = true;
  meta->principal_point.mean[0] = camera.PrincipalPointX();
  meta->principal_point.mean[1] = camera.PrincipalPointY();
  SetKnown(camera.RadialDistortion1(), &meta->radial_distortion_1);
  SetKnown(camera.RadialDistortion2(), &meta->radial_distortion_2);
  SetKnown(camera.RadialDistortion3(), &meta->radial_distortion_3);
  SetKnown(camera.TangentialDistortion1(), &meta->tangential_distortion_1);
  SetKnown(camera.TangentialDistortion2(), &meta->tangential_distortion_2);
  // Without the pose, both priors keep what they held before, including an is_known flag set
  // earlier; nothing here resets them to unknown.
  if (with_pose) {
    meta->position.is_known = true;
    camera.GetPosition(meta->position.mean);
    meta->orientation.is_known = true;
    camera.GetOrientationAsAngleAxis(meta->orientation.mean);
  }
}

}  // namespace sfm
}  // namespace vision
