// Decides which part of the sphere a cropped equirectangular output must
// cover: FovCalculator accumulates the yaw and pitch ranges that cameras see
// (under one or more rotations) by sampling rays along the borders of their
// images, and the crop functions turn the ranges into a unit PanoCrop: the
// outer bounds (everything any camera sees) or the inner bounds (the largest
// window one camera sees completely).
//
//   std::vector<std::unique_ptr<GeneralizedCamera>> cameras = ...;
//   PanoCrop unit = ComputePanoCropForGeneralizedCamerasAndRotations(
//       cameras, {}, /*corner_radius=*/0, /*limit_to_hemisphere=*/true);
//   PanoCrop crop = PanoCrop::RescaleByFullSize(unit, 3840 * unit.full_width, ...);
//
// Angles are degrees: yaw = atan2(x, z), pitch = asin(y / |d|), positive
// downward as in the cameras' y-down world, so a pitch range maps directly
// onto `pitch_start`. Unit crops are 1 x 1 pixel with full size 360 (or 180)
// divided by the covered extent.
#ifndef VR_PELTON_STITCH_FOV_CALCULATOR_H_
#define VR_PELTON_STITCH_FOV_CALCULATOR_H_

#include <array>
#include <limits>
#include <memory>
#include <vector>

#include "Eigen/Core"
#include "util/task/status.h"
#include "vision/sfm/model.h"
#include "vr/pelton/sfm/generalized_camera.h"
#include "vr/pelton/stitch/pano_crop.h"

namespace vr_pelton {

struct FovCalculatorOptions {
  // Radius in pixels of the rounded corners of the sampled image border (0:
  // square corners). Clamped into [0, min(width, height) / 2] per camera, so
  // a radius meant for one image shape never stops the process on another.
  double corner_radius = 0;
  // Ranges stay within ±90 degrees of yaw around the image centre's
  // direction, and a pole inside the image extends the pitch only to ±90
  // instead of making the range the whole sphere.
  bool limit_to_hemisphere = false;
  // AddGeneralizedCameraAndRotations adds the camera's inner window instead
  // of its outer range.
  bool inner_bounds = false;
  // Fraction of the image size by which a projected pole must lie inside the
  // image to count.
  double pole_tolerance = std::numeric_limits<double>::epsilon();
};

class FovCalculator {
 public:
  explicit FovCalculator(const FovCalculatorOptions& options);

  // The ranges span at least 360 x 180 degrees.
  bool IsFull360() const;
  // Neither range holds a direction yet.
  bool IsEmpty() const { return yaw_[0] > yaw_[1]; }

  // Widens the ranges by `camera` as seen under each angle-axis rotation (an
  // empty list means the identity).
  void AddGeneralizedCameraAndRotations(const GeneralizedCamera& camera,
                                        const std::vector<std::array<double, 3>>& rotations);
  // Sets the ranges from the camera's sample rays under rotation `R`.
  void SetGeneralizedCameraAndRotation(const GeneralizedCamera& camera,
                                       const std::vector<Eigen::Vector3d>& rays,
                                       const Eigen::Matrix3d& R);
  void AddDirectionToFOVRange(double yaw, double pitch);
  // Unites the ranges (yaw, pitch) into (combined_yaw, combined_pitch),
  // going the short way round the circle when that is narrower.
  static void CombineFOVRanges(const double* yaw, const double* pitch, double* combined_yaw,
                               double* combined_pitch);
  // Adds the largest window inside the camera's outer range (yaw, pitch)
  // that the camera sees completely; logs a warning and adds nothing when
  // no window remains.
  void AddInnerRangeFromGeneralizedCamera(const GeneralizedCamera& camera, const double* yaw,
                                          const double* pitch);

  // [min, max] in degrees; [largest double, lowest double] when empty.
  const double* yaw_range() const { return yaw_; }
  const double* pitch_range() const { return pitch_; }

 private:
  void SetWholeSphere();

  FovCalculatorOptions options_;
  double yaw_[2];
  double pitch_[2];
};

// The unit crop covering everything that any of `cameras` (null entries are
// skipped) sees under any of `rotations`; the vertical range is made
// symmetric about the horizon. The whole sphere when no camera is given.
PanoCrop ComputePanoCropForGeneralizedCamerasAndRotations(
    const std::vector<std::unique_ptr<GeneralizedCamera>>& cameras,
    const std::vector<std::array<double, 3>>& rotations, double corner_radius,
    bool limit_to_hemisphere);

// The unit crop of the largest window symmetric about the horizon that
// `camera` sees completely. UNIMPLEMENTED "Camera seems to be rotated." when
// no window remains.
util::Status ComputeInnerBoundsPanoCropForGeneralizedCamera(const GeneralizedCamera& camera,
                                                            bool limit_to_hemisphere,
                                                            PanoCrop* crop);

// The unit crop covering the estimated views of a reconstruction model. Views
// outside [first_view_id, last_view_id] count only while they look within 20
// degrees of level.
PanoCrop ComputePanoCropForModel(const vision::sfm::Model& model, double corner_radius,
                                 unsigned first_view_id, unsigned last_view_id);

// The unit crop of a calibrated rig: symmetric about the forward direction and
// the horizon, and at most `max_horizontal_fov` x `max_vertical_fov` degrees.
// Views that are not estimated are skipped with a warning.
PanoCrop ComputePanoCropForCalibration(const vision::sfm::Model& model, double corner_radius,
                                       double max_horizontal_fov, double max_vertical_fov);

}  // namespace vr_pelton

#endif  // VR_PELTON_STITCH_FOV_CALCULATOR_H_
