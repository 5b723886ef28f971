// The starting point of a rig calibration: a model with one view per rig
// camera whose metadata carries the rig's priors at the size of the frames
// that will be measured, before any image is looked at.
//
//   std::unique_ptr<vision::sfm::Model> model =
//       CreateInitialCalibrationModel(rig, {"view-0", "view-1"}, 1920, 1080);
//   InitializeCamerasForInitialCalibrationModel(model.get());
#ifndef VR_PELTON_EDITOR_STITCH_INITIAL_CALIBRATION_MODEL_H_
#define VR_PELTON_EDITOR_STITCH_INITIAL_CALIBRATION_MODEL_H_

#include <memory>
#include <string>
#include <vector>

#include "vision/sfm/model.h"
#include "vision/sfm/view.h"
#include "vr/pelton/editor/stitch/camera_rig_type.h"

namespace vr_pelton {

// One view per name, in order, view i carrying the rig's metadata i. When
// both sizes are at least 1 and differ from the rig's nominal size, the
// pixel-valued priors are rescaled: focal length by the horizontal factor
// (the rig is assumed to keep its horizontal field of view), principal point
// per axis; the aspect prior follows the size ratio only when the rig says
// so. Cameras are left uninitialised and views unestimated. A rig with
// another number of cameras than names, or an empty or repeated name, is a
// programming error (fatal).
std::unique_ptr<vision::sfm::Model> CreateInitialCalibrationModel(
    const CameraRigType& camera_rig_type, const std::vector<std::string>& view_names,
    int image_width, int image_height);

// Sets every view's camera from its priors and marks it estimated. Priors
// that do not define a camera are a programming error (fatal): every rig of
// the registry defines one.
void InitializeCamerasForInitialCalibrationModel(vision::sfm::Model* model);

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_STITCH_INITIAL_CALIBRATION_MODEL_H_
