// Makes one stereo equirectangular video from the two videos of a two-camera
// fisheye rig: per frame pair it converts both frames to planar 4:2:0 and
// projects the left camera's frame into the left (or top) eye and the right
// camera's into the right (or bottom) eye of one output frame. The cameras
// come from a stored calibration (two fisheye views named "view-0" and
// "view-1") or, without one, from the default model of a camera profile.
// Each eye is used as players show it, turned by its own display matrix (the
// output carries none), and the two must then agree in format: the refusal
// names the property that differs with both values.
//
//   StitchFrameProcessorOptions options;
//   options.set_camera_profile(CAMERA_PROFILE_ZCAM_K1PRO_30FPS);
//   options.set_output_stereo_mode(STEREO_MODE_TOP_BOTTOM);
//   options.set_output_crop_mode(CROP_MODE_180);
//   StitchFrameProcessor stitch(options);
//   RETURN_IF_ERROR(stitch.Init({left_decoder_info, right_decoder_info}));
//   out.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, stitch.GetOutputVideoInfos()[0].width, ...);
//   RETURN_IF_ERROR(stitch.Process({&left, &right}, {&out}));
//
// Without an explicit size the output has the density of the left fisheye at
// its centre (focal length in pixels × π/180 pixels per degree), each eye a
// full 360 × 180 degree panorama or its front 180 × 180 degrees. Everything
// in the options comes from a request and is checked in Init: wrong values
// are INVALID_ARGUMENT with a message that names them, never a crash. One
// thread at a time; the warp itself runs on the stitcher's pool.
#ifndef VR_PELTON_EDITOR_STITCH_FRAME_PROCESSOR_H_
#define VR_PELTON_EDITOR_STITCH_FRAME_PROCESSOR_H_

#include <memory>
#include <vector>

#include "vision/sfm/model.h"
#include "vr/pelton/editor/ffmpeg/frame_processor.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"
#include "vr/pelton/editor/ffmpeg/vr_frame_processor.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/stitch/camera_frame_stitcher.h"
#include "vr/pelton/stitch/pano_crop.h"

namespace vr_pelton {
namespace lathe {

class StitchFrameProcessor : public VrFrameProcessor {
 public:
  // Largest output side accepted, in pixels (explicit or computed).
  static constexpr int kMaxOutputSide = 32768;

  // Copies the options; they are checked by Init.
  explicit StitchFrameProcessor(const StitchFrameProcessorOptions& options);
  ~StitchFrameProcessor() override;

  // Exactly two inputs: the left eye's video, then the right eye's.
  util::Status ValidateNumVideoInputs(int num_inputs) const override;
  util::Status ValidateNumVideoInputsOutputs(int num_inputs, int num_outputs) const override;
  // One planar 4:2:0 output; meaningful after a successful Init.
  std::vector<VideoInfo> GetOutputVideoInfos() const override;
  // The stereo layout and each eye's field of view; FAILED_PRECONDITION
  // "No SphericalMetadataOptions available" before a successful Init.
  util::StatusOr<absl::optional<ProjectionMetadata>> GetOutputProjectionMetadata()
      const override;

  // The part of one eye's panorama that the output covers (after Init).
  const PanoCrop& pano_crop() const { return pano_crop_; }

 protected:
  util::Status InitImpl(const std::vector<VideoInfo>& inputs) override;
  util::Status ProcessImpl(const std::vector<AVDatagram*>& inputs,
                           const std::vector<AVDatagram*>& outputs) override;

 private:
  util::Status BuildModel(const VideoInfo& input);
  util::Status ComputeOutputSize(const VideoInfo& input);

  StitchFrameProcessorOptions options_;
  bool initialized_ = false;
  VideoInfo output_info_;
  PanoCrop pano_crop_;
  FrameResampler left_resampler_;
  FrameResampler right_resampler_;
  // Turn each eye's converted frame as players show it.
  FrameTurner turners_[2];
  vision::sfm::Model model_;
  // The views of model_ that hold the left and right cameras.
  uint32_t left_view_id_ = 0;
  uint32_t right_view_id_ = 0;
  std::unique_ptr<FrameStitcher> stitcher_;
  std::unique_ptr<ProjectionMetadata> projection_metadata_;
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_STITCH_FRAME_PROCESSOR_H_
