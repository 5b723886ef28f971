// The per-frame engine of a reprojection: input cameras describing the input
// eye images, output cameras of the wanted projection (a null output entry
// leaves that eye unrendered), an optional buffer of camera rotations, and
// the stitcher that warps the pixels. Built by the frame-filter factories.
//
//   util::StatusOr<std::unique_ptr<PeltonFrameFilter>> filter = PeltonFrameFilter::Create(
//       options, std::move(inputs), std::move(outputs), std::move(rotations));
//   RETURN_IF_ERROR((*filter)->ProcessFrame(time_us, input_frame, output_frame));
//
// The filter owns the cameras; the stitcher works on copies or references of
// them. One thread at a time.
#ifndef VR_PELTON_VIDEO_PELTON_FRAME_FILTER_H_
#define VR_PELTON_VIDEO_PELTON_FRAME_FILTER_H_

#include <memory>
#include <vector>

#include "util/task/status.h"
#include "util/task/statusor.h"
#include "vr/pelton/sfm/generalized_camera.h"
#include "vr/pelton/stitch/camera_frame_stitcher.h"
#include "vr/pelton/stitch/frame.h"
#include "vr/pelton/video/frame_rotation_buffer.h"

namespace vr_pelton {

class StereoCameraFrameStitcher;

using GeneralizedCameras = std::vector<std::unique_ptr<GeneralizedCamera>>;

class PeltonFrameFilter {
 public:
  // Checks the camera lists: one or two non-null inputs of one size, as many
  // outputs, not all null, of one size.
  static util::StatusOr<std::unique_ptr<PeltonFrameFilter>> Create(
      const FrameStitcherOptions& options, GeneralizedCameras input_cameras,
      GeneralizedCameras output_cameras, std::unique_ptr<FrameRotationBuffer> rotation_buffer);

  PeltonFrameFilter(const FrameStitcherOptions& options, GeneralizedCameras input_cameras,
                    GeneralizedCameras output_cameras,
                    std::unique_ptr<FrameRotationBuffer> rotation_buffer);
  PeltonFrameFilter(const PeltonFrameFilter&) = delete;
  PeltonFrameFilter& operator=(const PeltonFrameFilter&) = delete;

  // Renders one frame; `timestamp_us` is on the rotation buffer's time line.
  // A failure concerns this frame only.
  util::Status ProcessFrame(long long timestamp_us, const Frame& input, const Frame& output);

  const GeneralizedCameras& input_cameras() const { return input_cameras_; }
  const GeneralizedCameras& output_cameras() const { return output_cameras_; }
  const FrameRotationBuffer* rotation_buffer() const { return rotation_buffer_.get(); }

 private:
  GeneralizedCameras input_cameras_;
  GeneralizedCameras output_cameras_;
  std::unique_ptr<FrameRotationBuffer> rotation_buffer_;
  std::unique_ptr<FrameStitcher> stitcher_;
  // stitcher_ when it stitches both eyes, which then run at once.
  StereoCameraFrameStitcher* stereo_ = nullptr;
};

}  // namespace vr_pelton

#endif  // VR_PELTON_VIDEO_PELTON_FRAME_FILTER_H_
