/*
 * Checks the camera lists, picks one of three stitcher setups in the constructor and then runs
 * frames through it. The setup depends on which output entries are null, and `ProcessFrame`
 * branches on the same conditions, so the two must change together. For a frame the output buffer
 * is set first, then the rotation; the input is then split into eye images, stitched and flushed.
 * An error on the way returns before the flush.
 */
#include "vr/pelton/video/pelton_frame_filter.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "vr/pelton/stitch/stereo_camera_frame_stitcher.h"

namespace vr_pelton {
namespace {

// Resizing a camera to its own size serves as the clone operation.
std::unique_ptr<GeneralizedCamera> Copy(const GeneralizedCamera& camera) {
  return camera.CreateResizedCamera(camera.ImageSizeX(), camera.ImageSizeY());
}

bool SameSize(const GeneralizedCamera& a, const GeneralizedCamera& b) {
  return a.ImageSizeX() == b.ImageSizeX() && a.ImageSizeY() == b.ImageSizeY();
}

// An RGB plane counts three samples per pixel, so a plane 5760 wide is reported as 1920. Used for
// the error text only.
int FrameWidth(const Frame& frame) {
  const int width = frame.planes[0].Width();
  return frame.format == RGB ? width / 3 : width;
}

}  // namespace

// The order of the checks matters: the count comes before any indexing, and the null tests before
// the sizes are read through the pointers.
util::StatusOr<std::unique_ptr<PeltonFrameFilter>> PeltonFrameFilter::Create(
    const FrameStitcherOptions& options, GeneralizedCameras input_cameras,
    GeneralizedCameras output_cameras, std::unique_ptr<FrameRotationBuffer> rotation_buffer) {
  const size_t inputs = input_cameras.size();
  if (inputs != 1 && inputs != 2) {
    return util::InvalidArgumentError(absl::StrCat("Invalid input camera number :", inputs));
  }
  if (input_cameras[0] == nullptr || (inputs == 2 && input_cameras[1] == nullptr)) {
    return util::InvalidArgumentError("Input cameras cannot be null");
  }
  if (inputs == 2 && !SameSize(*input_cameras[0], *input_cameras[1])) {
    return util::InvalidArgumentError("Two input cameras have different sizes");
  }
  if (output_cameras.size() != inputs) {
    return util::InvalidArgumentError(
        absl::StrCat("Invalid number of output camera: ", output_cameras.size(),
                     ". Need to have same number as input camera: ", inputs));
  }
  // With one input there is no second output entry; `inputs == 1` short-circuits before index 1 is
  // read.
  if (output_cameras[0] == nullptr && (inputs == 1 || output_cameras[1] == nullptr)) {
    return util::InvalidArgumentError("Output cameras cannot be all null");
  }
  if (inputs == 2 && output_cameras[0] != nullptr && output_cameras[1] != nullptr &&
      !SameSize(*output_cameras[0], *output_cameras[1])) {
    return util::InvalidArgumentError("Two output cameras have different sizes");
  }
  return std::make_unique<PeltonFrameFilter>(options, std::move(input_cameras),
                                             std::move(output_cameras), std::move(rotation_buffer));
}

// Dereferences cameras without checking them, so the lists must already satisfy the rules that
// `Create` enforces.
PeltonFrameFilter::PeltonFrameFilter(const FrameStitcherOptions& options,
                                     GeneralizedCameras input_cameras,
                                     GeneralizedCameras output_cameras,
                                     std::unique_ptr<FrameRotationBuffer> rotation_buffer)
    : input_cameras_(std::move(input_cameras)),
      output_cameras_(std::move(output_cameras)),
      rotation_buffer_(std::move(rotation_buffer)) {
  if (output_cameras_.size() == 2 && output_cameras_[0] != nullptr &&
      output_cameras_[1] != nullptr) {
    // The stereo stitcher is handed cameras of its own, which leaves the filter's lists intact for
    // `ProcessFrame` and the accessors.
    auto stereo = std::make_unique<StereoCameraFrameStitcher>(
        options, Copy(*input_cameras_[0]), Copy(*input_cameras_[1]), Copy(*output_cameras_[0]),
        Copy(*output_cameras_[1]));
    // A borrowed pointer to the object `stitcher_` owns; it has to be taken before the move
    // empties `stereo`.
    stereo_ = stereo.get();
    stitcher_ = std::move(stereo);
  } else if (output_cameras_.size() == 2 && output_cameras_[0] == nullptr) {
    // Right eye only. The feather camera is input 0: both inputs have one size.
    stitcher_ = std::make_unique<CameraFrameStitcher>(options, *input_cameras_[1],
                                                      *input_cameras_[0], *output_cameras_[1]);
  } else {
    // Covers a single output as well as a pair whose second entry is null.
    stitcher_ = std::make_unique<CameraFrameStitcher>(options, *input_cameras_[0],
                                                      *input_cameras_[0], *output_cameras_[0]);
  }
}

util::Status PeltonFrameFilter::ProcessFrame(long long timestamp_us, const Frame& input,
                                             const Frame& output) {
  if (!input.HasSameFormatType(output)) {
    return util::InvalidArgumentError("Input and output Frame should have the same format type");
  }
  util::Status status = stitcher_->SetOutputBuffer(output);
  if (!status.ok()) return status;
  // Without rotations the stitcher's camera rotation is never set here.
  if (rotation_buffer_ != nullptr && !rotation_buffer_->Empty()) {
    lumen::math::Rotation<float> rotation;
    if (!rotation_buffer_->GetRotation(timestamp_us, &rotation)) {
      return util::FailedPreconditionError(
          absl::StrFormat("Failed to get rotation for pts %d", timestamp_us));
    }
    lumen::math::Vector<3, float> axis;
    lumen::math::Angle<float> angle;
    rotation.GetAxisAndAngle(&axis, &angle);
    const float a = angle.Radians();
    // The rotation is passed as its axis scaled by the angle in radians: axis (0, 1, 0) with angle
    // 0.5 becomes (0, 0.5, 0).
    stitcher_->SetCameraRotation({static_cast<double>(axis[0] * a),
                                  static_cast<double>(axis[1] * a),
                                  static_cast<double>(axis[2] * a)});
  }
  const GeneralizedCamera& camera0 = *input_cameras_[0];
  Frame eyes[2];
  // The size of camera 0 stands for either eye, since `Create` accepts only inputs of equal size.
  if (!SplitStereoFrame(input, camera0.ImageSizeX(), camera0.ImageSizeY(), &eyes[0], &eyes[1])) {
    return util::InvalidArgumentError(absl::StrFormat(
        "Invalid input size %dx%d for the %ld input camera %dx%d", FrameWidth(input),
        input.planes[0].Height(), static_cast<long>(input_cameras_.size()), camera0.ImageSizeX(),
        camera0.ImageSizeY()));
  }
  if (stereo_ != nullptr) {
    status = stereo_->StitchBoth(eyes[0], eyes[1]);
    if (!status.ok()) return status;
  } else if (output_cameras_.size() == 2 && output_cameras_[0] == nullptr) {
    // This stitcher was built for one eye, so its index is 0 although the image is the second
    // eye's.
    status = stitcher_->Stitch(0, eyes[1]);
    if (!status.ok()) return status;
  } else {
    for (size_t i = 0; i < output_cameras_.size(); ++i) {
      // In this branch entry 0 is set and a second entry, if there is one, is null, so only index
      // 0 is stitched.
      if (output_cameras_[i] == nullptr) continue;
      status = stitcher_->Stitch(static_cast<int>(i), eyes[i]);
      if (!status.ok()) return status;
    }
  }
  stitcher_->FlushOutput();
  return util::OkStatus();
}

}  // namespace vr_pelton
