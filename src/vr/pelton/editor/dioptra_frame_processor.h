// The processor of a stereo-video conversion: each decoded frame of one
// side-by-side or top-bottom input (cropped equirect, projection mesh or a
// field of view the user gives) is reprojected into a full or cropped
// equirectangular panorama, or a perspective view, optionally cancelling the
// rotation recorded in a camera-motion track. After the conversion it says
// which projection the output file must carry. The output carries no display
// matrix, so the input is reprojected as players show it: turned by its
// matrix (90, 180 or 270 degrees; a mirroring or other matrix is refused),
// with its size and metadata taken as shown.
//
//   DioptraFrameProcessorOptions options;
//   options.mutable_projection_parameters()->set_input_source_path(path);
//   options.set_output_stereo_mode(STEREO_MODE_TOP_BOTTOM);
//   options.set_output_projection_type(PROJECTION_TYPE_EQUIRECT);
//   options.set_crop_mode(CROP_MODE_360);
//   DioptraFrameProcessor processor(options);
//   RETURN_IF_ERROR(processor.Init({decoder_info}));
//   out.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, processor.GetOutputVideoInfos()[0].width, ...);
//   RETURN_IF_ERROR(processor.Process({&in}, {&out}));
//
// One thread at a time; the warp inside parallelises on its own.
#ifndef VR_PELTON_EDITOR_DIOPTRA_FRAME_PROCESSOR_H_
#define VR_PELTON_EDITOR_DIOPTRA_FRAME_PROCESSOR_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "util/task/statusor.h"
#include "vr/pelton/editor/ffmpeg/frame_processor.h"
#include "vr/pelton/editor/ffmpeg/vr_frame_processor.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/video/pelton_frame_filter.h"
#include "vr/pelton/video/pelton_frame_filter_factory.h"

namespace vr_pelton {
namespace lathe {

class DioptraFrameProcessor : public VrFrameProcessor {
 public:
  // Wall time spent per stage since Init, for benchmarks; read between
  // frames from the processing thread.
  struct StageTimes {
    int64_t frames = 0;
    int64_t resample_ns = 0;
    // The whole reprojection of a frame (map rebuilds and warp).
    int64_t reproject_ns = 0;
    // The first frame's reprojection alone: it builds the coordinate map,
    // which a clip without motion never rebuilds.
    int64_t first_reproject_ns = 0;
  };

  explicit DioptraFrameProcessor(const DioptraFrameProcessorOptions& options);
  ~DioptraFrameProcessor() override;

  util::Status ValidateNumVideoInputs(int num_inputs) const override;
  util::Status ValidateNumVideoInputsOutputs(int num_inputs, int num_outputs) const override;
  std::vector<VideoInfo> GetOutputVideoInfos() const override;

  // FAILED_PRECONDITION "No SphericalMetadataOptions available" before a
  // successful Init; after one, no value for a perspective output (there is
  // no spherical projection to inject).
  util::StatusOr<absl::optional<ProjectionMetadata>> GetOutputProjectionMetadata() const override;

  // Reads the input's projection into the filter options and gives the
  // optimal eye size of a full equirectangular output.
  util::Status LoadVideoMetadata(int* optimal_width, int* optimal_height);
  util::Status ComputeOptimalResolutionForEquirectOutput(int* width, int* height);

  const StageTimes& stage_times() const { return stage_times_; }

 protected:
  util::Status InitImpl(const std::vector<VideoInfo>& inputs) override;
  util::Status ProcessImpl(const std::vector<AVDatagram*>& inputs,
                           const std::vector<AVDatagram*>& outputs) override;

 private:
  util::Status ApplyMotionParameters();

  DioptraFrameProcessorOptions options_;
  // As players show the input: turned by its display matrix.
  VideoInfo input_info_;
  VideoInfo output_info_;
  FrameResampler resampler_;
  FrameTurner turner_;
  std::unique_ptr<ProjectionMetadata> projection_metadata_;
  PeltonFrameFilterFactoryOptions filter_options_;
  std::unique_ptr<PeltonFrameFilter> filter_;
  StageTimes stage_times_;
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_DIOPTRA_FRAME_PROCESSOR_H_
