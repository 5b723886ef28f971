// Frame filters built from one options record: the base factory validates
// the options, makes the input cameras (from meshes or a field of view),
// reads and prepares the camera motion, and hands everything to
// PeltonFrameFilter::Create; each entry function below differs only in the
// output cameras it makes.
//
//   PeltonFrameFilterFactoryOptions options;
//   options.input_width = 3840; options.input_height = 1920;
//   options.output_width = 4096; options.output_height = 4096;
//   options.input_stereo_mode = tessaly::LEFT_RIGHT;
//   options.output_stereo_mode = tessaly::TOP_BOTTOM;
//   options.equirect_fov = FieldOfView(180, 180);
//   auto filter = CreateFilterForFullEquirectOutput(options);
#ifndef VR_PELTON_VIDEO_PELTON_FRAME_FILTER_FACTORY_H_
#define VR_PELTON_VIDEO_PELTON_FRAME_FILTER_FACTORY_H_

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "util/task/statusor.h"
#include "vr/pelton/editor/proto/enums.pb.h"
#include "vr/pelton/stitch/field_of_view.h"
#include "vr/pelton/stitch/pano_crop.h"
#include "vr/pelton/video/frame_rotation_buffer.h"
#include "vr/pelton/video/pelton_frame_filter.h"
#include "vr/tessaly/proto/projection.pb.h"

namespace vr_pelton {

struct PeltonFrameFilterFactoryOptions {
  // Frame sizes, both eyes.
  int32_t input_width = 0;
  int32_t input_height = 0;
  int32_t output_width = 0;
  int32_t output_height = 0;
  tessaly::StereoMode input_stereo_mode = tessaly::TOP_BOTTOM;
  tessaly::StereoMode output_stereo_mode = tessaly::TOP_BOTTOM;
  // File whose camera-motion track stabilises the output; empty: none. A
  // file without such a track gives an unstabilised filter (with a
  // warning); a track that cannot be read fails the build.
  std::string motion_source_path;
  // Remove the first sample's heading from all rotations.
  bool center_first_frame = false;
  // First: left (or only) eye; second: right. No first mesh: the input is
  // described by equirect_fov.
  tessaly::StereoMeshConfig input_meshes;
  // Cropped-equirect meshes rather than fisheye ones.
  bool input_mesh_is_equirect = false;
  FieldOfView equirect_fov;
  double feathering = 0;  // [0, 1]
  bool studio_swing = false;
  // Cap of a perspective output's horizontal field of view, degrees; <= 0: none.
  double max_perspective_fov = 100;
  // Derive the yaw offset limit from how much narrower the perspective
  // output is than the input.
  bool limit_yaw_offset_to_output_fov = false;
  // Used only when one of its axis flags is set.
  HighpassAngularFrequencyFilterOptions motion_filter;
};

class PeltonFrameFilterFactory {
 public:
  explicit PeltonFrameFilterFactory(const PeltonFrameFilterFactoryOptions& options)
      : options_(options) {}
  virtual ~PeltonFrameFilterFactory() = default;
  virtual util::StatusOr<GeneralizedCameras> CreateOutputCameras(
      const GeneralizedCameras& input_cameras, const std::vector<std::array<double, 3>>& rotations,
      int eye_width, int eye_height) = 0;
  util::StatusOr<std::unique_ptr<PeltonFrameFilter>> Create();

 protected:
  PeltonFrameFilterFactoryOptions options_;
};

using FrameFilterOrStatus = util::StatusOr<std::unique_ptr<PeltonFrameFilter>>;

FrameFilterOrStatus CreateFilterForFullEquirectOutput(
    const PeltonFrameFilterFactoryOptions& options);
FrameFilterOrStatus CreateFilterForTargetEquirectMesh(
    const PeltonFrameFilterFactoryOptions& options, const tessaly::Mesh& target);
// Needs cropped-equirect input meshes.
FrameFilterOrStatus CreateFilterForMeshFoveation(const PeltonFrameFilterFactoryOptions& options,
                                                 double foveation_ratio);
// Each input eye resized to the output eye; never stabilised.
FrameFilterOrStatus CreateFilterForStaticProjection(const PeltonFrameFilterFactoryOptions& options);
// A perspective view of what the input sees; stabilised only when an axis
// of the motion filter is set.
FrameFilterOrStatus CreateFilterForMonoOutput(const PeltonFrameFilterFactoryOptions& options);
// `options` without the motion source.
PeltonFrameFilterFactoryOptions GetStaticProjectionOptions(
    const PeltonFrameFilterFactoryOptions& options);

// Helpers of the factories.
util::StatusOr<FieldOfView> GetFovForMonoOutput(const GeneralizedCamera& camera,
                                                bool limit_to_hemisphere);
void RestrictMonoFov(const PeltonFrameFilterFactoryOptions& options, FieldOfView* fov);
std::unique_ptr<GeneralizedCamera> GetEquirectCameraFromMesh(const tessaly::Mesh& mesh, int width,
                                                             int height);
std::unique_ptr<GeneralizedCamera> GetFisheyeCameraFromMesh(const tessaly::Mesh& mesh, int width,
                                                            int height);
std::unique_ptr<GeneralizedCamera> FoveatedCameraFromCroppedEquirectCamera(
    const GeneralizedCamera& camera, double ratio, int width, int height);

namespace lathe {

// Sets options->output_width/height to the full size first, then builds a
// cropped-equirect filter; writes the cropped output frame size back into
// *options and the chosen crop into *crop (may be null).
FrameFilterOrStatus CreateFilterForCroppedEquirectOutputWithGivenFullSize(
    PeltonFrameFilterFactoryOptions* options, int full_width, int full_height, CropMode crop_mode,
    PanoCrop* crop);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_VIDEO_PELTON_FRAME_FILTER_FACTORY_H_
