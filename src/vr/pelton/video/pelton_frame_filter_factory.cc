/*
 * Turns a set of options into a ready `PeltonFrameFilter`. `Create` validates the options, builds
 * one input camera per eye from meshes or a field of view, loads and filters the camera motion,
 * and then calls the virtual `CreateOutputCameras`, where each subclass supplies its own output
 * projection. Motion is prepared before that call because the cropped projection sizes its crop
 * from the rotations. The free functions at the end pick the subclass and adjust the options, in
 * one case writing the final output size back to the caller.
 */
#include "vr/pelton/video/pelton_frame_filter_factory.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "glog/logging.h"
#include "util/task/status.h"
#include "vr/pelton/sfm/camera_from_mesh.h"
#include "vr/pelton/stitch/fov_calculator.h"
#include "vr/pelton/video/ffmpeg_metadata_decoder.h"

namespace vr_pelton {
namespace {

bool IsMono(tessaly::StereoMode mode) { return mode == tessaly::MONO; }

// Clones a camera by resizing it to the size it already has.
std::unique_ptr<GeneralizedCamera> Copy(const GeneralizedCamera& camera) {
  return camera.CreateResizedCamera(camera.ImageSizeX(), camera.ImageSizeY());
}

// The crop equals the full image and starts at yaw -180 and pitch -90, so nothing is cut off.
PanoCrop WholePanorama(int width, int height) {
  PanoCrop crop;
  crop.full_width = width;
  crop.full_height = height;
  crop.crop_width = width;
  crop.crop_height = height;
  crop.yaw_start = -180;
  crop.pitch_start = -90;
  return crop;
}

// The output list for one output camera: a second entry for a stereo
// output (a copy) or a stereo input (null: that eye is not rendered).
GeneralizedCameras CreateFilterOutputCameras(const PeltonFrameFilterFactoryOptions& options,
                                             std::unique_ptr<GeneralizedCamera> camera) {
  GeneralizedCameras cameras;
  std::unique_ptr<GeneralizedCamera> second;
  const bool stereo_output = !IsMono(options.output_stereo_mode);
  // The copy has to be made before `camera` is moved into the list.
  if (stereo_output) second = Copy(*camera);
  cameras.push_back(std::move(camera));
  // Stereo input with mono output gives {camera, null}. The list must be as long as the input
  // list, or `PeltonFrameFilter::Create` rejects it.
  if (stereo_output || !IsMono(options.input_stereo_mode)) cameras.push_back(std::move(second));
  return cameras;
}

// The second output entry of the members that make one camera per input eye.
void AddSecondEye(const PeltonFrameFilterFactoryOptions& options, GeneralizedCameras* cameras,
                  std::unique_ptr<GeneralizedCamera> second) {
  if (IsMono(options.input_stereo_mode)) return;
  // The null entry keeps the list as long as the two inputs while leaving the second eye
  // unrendered.
  cameras->push_back(IsMono(options.output_stereo_mode) ? nullptr : std::move(second));
}

// Renders the whole sphere at the per-eye output size; neither the input cameras nor the rotations
// influence the projection.
class FullEquirectPeltonFrameFilterFactory : public PeltonFrameFilterFactory {
 public:
  using PeltonFrameFilterFactory::PeltonFrameFilterFactory;
  util::StatusOr<GeneralizedCameras> CreateOutputCameras(const GeneralizedCameras&,
                                                         const std::vector<std::array<double, 3>>&,
                                                         int w, int h) override {
    std::unique_ptr<GeneralizedCamera> camera =
        GeneralizedCamera::CreateCroppedEquirectCamera(WholePanorama(w, h));
    if (camera == nullptr) return util::InvalidArgumentError("Invalid output panorama size");
    return CreateFilterOutputCameras(options_, std::move(camera));
  }
};

// Crops a panorama whose full size is given. The output size is a result here, not an input: it
// follows from the crop and is written through `caller_options_`, so the caller's struct must stay
// alive until `Create` returns. The optional `crop_out_` receives the crop of one eye.
class CroppedEquirectPeltonFrameFilterFactory : public PeltonFrameFilterFactory {
 public:
  CroppedEquirectPeltonFrameFilterFactory(PeltonFrameFilterFactoryOptions* caller_options,
                                          lathe::CropMode crop_mode, PanoCrop* crop_out)
      : PeltonFrameFilterFactory(*caller_options),
        caller_options_(caller_options),
        crop_mode_(crop_mode),
        crop_out_(crop_out) {}

  util::StatusOr<GeneralizedCameras> CreateOutputCameras(
      const GeneralizedCameras& input_cameras, const std::vector<std::array<double, 3>>& rotations,
      int w, int h) override {
    PanoCrop crop = WholePanorama(w, h);
    switch (crop_mode_) {
      case lathe::CROP_MODE_360:
        break;
      case lathe::CROP_MODE_180:
        // Halving the full width and then declaring it to be `w` again makes the image cover half
        // the circle, and `CenterCrop` places it in the middle. For w = 4096 the full width goes
        // to 2048 and back to 4096.
        crop = PanoCrop::RescaleByFullSize(crop, 0.5 * w, h);
        crop.full_width = w;
        crop = PanoCrop::CenterCrop(crop);
        break;
      case lathe::CROP_MODE_ALL_DIMENSIONS:
      case lathe::CROP_MODE_HORIZONTAL_ONLY:
      case lathe::CROP_MODE_VERTICAL_ONLY: {
        const GeneralizedCamera& camera = *input_cameras[0];
        const double sx = camera.ImageSizeX(), sy = camera.ImageSizeY();
        // A rounded corner wider than half the shorter side would sample
        // outside the image (eyes wider than 5:1 at full feathering).
        const double corner_radius =
            std::min(std::max(sx, sy) * options_.feathering, std::min(sx, sy) / 2);
        PanoCrop c = ComputePanoCropForGeneralizedCamerasAndRotations(
            input_cameras, rotations, corner_radius, !options_.input_mesh_is_equirect);
        // Scales the crop to 1024 and the full size by the same factor, which preserves the share
        // of the panorama it covers: 512 of 2048 becomes 1024 of 4096. The full size must be
        // updated first, because the factor is computed from the old crop size.
        if (c.crop_width != 1024) {
          c.full_width = 1024.0 / c.crop_width * c.full_width;
          c.crop_width = 1024;
        }
        if (c.crop_height != 1024) {
          c.full_height = 1024.0 / c.crop_height * c.full_height;
          c.crop_height = 1024;
        }
        // Brings the normalised crop to the full size that was asked for.
        crop = PanoCrop::RescaleByFullSize(c, w, h);
        // The modes for a single direction keep the computed crop along that direction and open
        // the other one to its whole range: full height from pitch -90, or full width from yaw
        // -180.
        if (crop_mode_ == lathe::CROP_MODE_HORIZONTAL_ONLY) {
          crop.crop_height = static_cast<int32_t>(crop.full_height);
          crop.pitch_start = -90;
        } else if (crop_mode_ == lathe::CROP_MODE_VERTICAL_ONLY) {
          crop.crop_width = static_cast<int32_t>(crop.full_width);
          crop.yaw_start = -180;
        }
        break;
      }
      default:
        return util::InvalidArgumentError(absl::StrCat(
            "Unsupported CropMode in CreateFilterForCroppedEquirectOutputWithGivenFullSize: ",
            static_cast<int>(crop_mode_)));
    }
    const tessaly::StereoMode out = options_.output_stereo_mode;
    // The crop describes one eye, so the packed direction is doubled: a crop 1920 wide gives an
    // output width of 3840 for `LEFT_RIGHT`. The caller's options and `crop_out_` are updated
    // before the camera is built, so they have changed even when the error below is returned.
    caller_options_->output_width =
        out == tessaly::LEFT_RIGHT ? crop.crop_width * 2 : crop.crop_width;
    caller_options_->output_height =
        out == tessaly::TOP_BOTTOM ? crop.crop_height * 2 : crop.crop_height;
    if (crop_out_ != nullptr) *crop_out_ = crop;
    std::unique_ptr<GeneralizedCamera> camera =
        GeneralizedCamera::CreateCroppedEquirectCamera(crop);
    if (camera == nullptr) {
      return util::InvalidArgumentError(absl::StrCat("Invalid output crop: ", crop.ToString()));
    }
    GeneralizedCameras cameras;
    // Copied before `camera` is moved away. For mono output the entry is null, which marks the
    // second eye as unrendered when the input is stereo.
    std::unique_ptr<GeneralizedCamera> second = IsMono(out) ? nullptr : Copy(*camera);
    cameras.push_back(std::move(camera));
    if (!IsMono(options_.input_stereo_mode)) cameras.push_back(std::move(second));
    return cameras;
  }

 private:
  PeltonFrameFilterFactoryOptions* caller_options_;
  lathe::CropMode crop_mode_;
  PanoCrop* crop_out_;
};

// Takes the projection from a mesh given by the caller and applies it to both eyes of a stereo
// output. Only a pointer to the mesh is held, so the mesh must outlive the factory.
class TargetMeshPeltonFrameFilterFactory : public PeltonFrameFilterFactory {
 public:
  TargetMeshPeltonFrameFilterFactory(const PeltonFrameFilterFactoryOptions& options,
                                     const tessaly::Mesh* target)
      : PeltonFrameFilterFactory(options), target_mesh_(target) {}
  util::StatusOr<GeneralizedCameras> CreateOutputCameras(const GeneralizedCameras&,
                                                         const std::vector<std::array<double, 3>>&,
                                                         int w, int h) override {
    std::unique_ptr<GeneralizedCamera> camera = CroppedEquirectCameraFromMesh(*target_mesh_);
    // A mesh that yields no camera and a resize that fails both end as null and share the error
    // below.
    if (camera != nullptr) camera = camera->CreateResizedCamera(w, h);
    if (camera == nullptr) {
      return util::FailedPreconditionError("Failed to compute camera from target mesh.");
    }
    return CreateFilterOutputCameras(options_, std::move(camera));
  }

 private:
  const tessaly::Mesh* target_mesh_;
};

// Derives each eye's foveated output camera from that eye's own input camera, so two eyes with
// different meshes keep different projections.
class MeshFoveationPeltonFrameFilterFactory : public PeltonFrameFilterFactory {
 public:
  MeshFoveationPeltonFrameFilterFactory(const PeltonFrameFilterFactoryOptions& options,
                                        double ratio)
      : PeltonFrameFilterFactory(options),
        input_meshes_(&options_.input_meshes),
        foveation_ratio_(ratio) {}
  util::StatusOr<GeneralizedCameras> CreateOutputCameras(const GeneralizedCameras& inputs,
                                                         const std::vector<std::array<double, 3>>&,
                                                         int w, int h) override {
    GeneralizedCameras cameras;
    cameras.push_back(FoveatedCameraFromCroppedEquirectCamera(*inputs[0], foveation_ratio_, w, h));
    if (cameras[0] == nullptr) return util::InvalidArgumentError("Invalid foveation ratio");
    if (inputs.size() > 1) {
      AddSecondEye(options_, &cameras,
                   FoveatedCameraFromCroppedEquirectCamera(*inputs[1], foveation_ratio_, w, h));
    }
    return cameras;
  }

 private:
  const tessaly::StereoMeshConfig* input_meshes_;
  double foveation_ratio_;
};

// Keeps the projection of each input eye and changes only its resolution.
class StaticProjectionPeltonFrameFilterFactory : public PeltonFrameFilterFactory {
 public:
  using PeltonFrameFilterFactory::PeltonFrameFilterFactory;
  util::StatusOr<GeneralizedCameras> CreateOutputCameras(const GeneralizedCameras& inputs,
                                                         const std::vector<std::array<double, 3>>&,
                                                         int w, int h) override {
    GeneralizedCameras cameras;
    cameras.push_back(inputs[0]->CreateResizedCamera(w, h));
    if (inputs.size() > 1) AddSecondEye(options_, &cameras, inputs[1]->CreateResizedCamera(w, h));
    return cameras;
  }
};

// Produces an ordinary perspective view through a pinhole camera. The field of view is measured on
// the first input camera and optionally capped.
class MonoPeltonFrameFilterFactory : public PeltonFrameFilterFactory {
 public:
  using PeltonFrameFilterFactory::PeltonFrameFilterFactory;
  util::StatusOr<GeneralizedCameras> CreateOutputCameras(const GeneralizedCameras& inputs,
                                                         const std::vector<std::array<double, 3>>&,
                                                         int, int) override {
    util::StatusOr<FieldOfView> fov =
        GetFovForMonoOutput(*inputs[0], !options_.input_mesh_is_equirect);
    if (!fov.ok()) {
      return util::FailedPreconditionError(
          absl::StrCat("Failed to calculate output fov for mono: ", fov.status().message()));
    }
    // The cap has to be applied before the camera is created from the field of view.
    RestrictMonoFov(options_, &*fov);
    LOG(INFO) << "Calculated Mono FOV: " << fov->ToString();
    util::StatusOr<vision::sfm::Camera> camera =
        fov->CreateCamera(options_.output_width, options_.output_height);
    GeneralizedCameras cameras;
    // The empty list is returned as a success, but `PeltonFrameFilter::Create` then refuses it
    // because its length differs from the inputs. The caller sees that count error; the actual
    // cause appears only in this log line.
    if (!camera.ok()) {
      LOG(ERROR) << camera.status().message();
      return cameras;
    }
    cameras.push_back(GeneralizedCamera::CreateSimplePinholeCamera(*camera));
    if (inputs.size() > 1) {
      AddSecondEye(options_, &cameras, GeneralizedCamera::CreateSimplePinholeCamera(*camera));
    }
    return cameras;
  }
};

}  // namespace

// Plain numeric checks come first, so bad sizes or modes are refused before any camera is built or
// the motion file is opened.
util::StatusOr<std::unique_ptr<PeltonFrameFilter>> PeltonFrameFilterFactory::Create() {
  const PeltonFrameFilterFactoryOptions& o = options_;
  if (o.input_height < 1 || o.input_width < 1) {
    return util::InvalidArgumentError("Invalid input size. Both height and width must be positive");
  }
  if (o.output_height < 1 || o.output_width < 1) {
    return util::InvalidArgumentError(
        "Invalid output size. Both height and width must be positive");
  }
  // Since both sides are multiples of 4, halving one for a stereo eye still leaves an even number:
  // 1924 gives 962.
  if (o.output_width % 4 != 0 || o.output_height % 4 != 0) {
    return util::InvalidArgumentError(
        "Invalid output size. Both height and width must be divisible by 4");
  }
  if (o.output_stereo_mode != tessaly::MONO && o.output_stereo_mode != tessaly::LEFT_RIGHT &&
      o.output_stereo_mode != tessaly::TOP_BOTTOM) {
    return util::InvalidArgumentError(absl::StrCat("Invalid output stereo mode specified: ",
                                                   static_cast<int>(o.output_stereo_mode)));
  }
  if (IsMono(o.input_stereo_mode) && !IsMono(o.output_stereo_mode)) {
    return util::InvalidArgumentError(absl::StrCat("Mono input requires mono output, instead of ",
                                                   static_cast<int>(o.output_stereo_mode)));
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is rejected too.
  if (!(o.feathering >= 0 && o.feathering <= 1)) {
    return util::InvalidArgumentError(
        absl::StrCat("Invalid feathering value specified: ", absl::StrFormat("%g", o.feathering)));
  }
  const bool has_first = o.input_meshes.has_left_eye_mesh();
  const bool has_second = o.input_meshes.has_right_eye_mesh();
  // The left mesh decides the path. Without it the right mesh is not consulted, and the cameras
  // come from `equirect_fov`, which must then be valid.
  if (has_first) {
    if (o.input_meshes.left_eye_mesh().vertices_size() < 3 ||
        (has_second && o.input_meshes.right_eye_mesh().vertices_size() < 3)) {
      return util::InvalidArgumentError(absl::StrFormat("Mesh contains less than %d vertices", 3));
    }
  } else if (!o.equirect_fov.IsValid()) {
    return util::InvalidArgumentError(
        absl::StrCat("Invalid equirect_fov: ", o.equirect_fov.ToString()));
  }

  // Only feathering and `studio_swing` come from the caller; the other stitcher settings are fixed
  // here for every projection.
  FrameStitcherOptions stitcher_options;
  stitcher_options.feathering = o.feathering;
  stitcher_options.studio_swing = o.studio_swing;
  stitcher_options.feather_input_edges = true;
  stitcher_options.feather_output_edges = true;
  stitcher_options.feather_forward_hemisphere = true;
  stitcher_options.blur_threshold = 0.5;
  stitcher_options.high_quality_resampler = false;
  stitcher_options.coordinate_map_divisor = 80;
  stitcher_options.include_rays_behind = false;

  // Only the direction in which the eyes are packed is halved: a 3840x2160 `LEFT_RIGHT` input has
  // eyes of 1920x2160. An odd size loses its last pixel to integer division.
  const int eye_width =
      o.input_stereo_mode == tessaly::LEFT_RIGHT ? o.input_width / 2 : o.input_width;
  const int eye_height =
      o.input_stereo_mode == tessaly::TOP_BOTTOM ? o.input_height / 2 : o.input_height;

  // A mono input has one camera; a stereo input two.
  const bool mono_input = IsMono(o.input_stereo_mode);
  GeneralizedCameras inputs;
  if (has_first) {
    // May yield null for either mesh; the loop after the list is filled turns that into an error.
    auto from_mesh = [&](const tessaly::Mesh& mesh) {
      return o.input_mesh_is_equirect ? GetEquirectCameraFromMesh(mesh, eye_width, eye_height)
                                      : GetFisheyeCameraFromMesh(mesh, eye_width, eye_height);
    };
    inputs.push_back(from_mesh(o.input_meshes.left_eye_mesh()));
    if (!mono_input) {
      if (has_second) {
        inputs.push_back(from_mesh(o.input_meshes.right_eye_mesh()));
      } else {
        // One mesh serves both eyes. A null first camera is passed on rather than dereferenced, so
        // the loop below can report it.
        inputs.push_back(inputs[0] != nullptr ? Copy(*inputs[0]) : nullptr);
      }
    }
    for (const auto& camera : inputs) {
      if (camera == nullptr) {
        return util::FailedPreconditionError("Failed to compute camera from mesh");
      }
    }
  } else {
    // Both eyes of a stereo input share one crop, each with its own camera object.
    const PanoCrop crop = o.equirect_fov.ToPanoCrop(eye_width, eye_height);
    inputs.push_back(GeneralizedCamera::CreateCroppedEquirectCamera(crop));
    if (!mono_input) inputs.push_back(GeneralizedCamera::CreateCroppedEquirectCamera(crop));
    for (const auto& camera : inputs) {
      if (camera == nullptr) {
        return util::InvalidArgumentError(
            absl::StrCat("Invalid input crop for equirect_fov: ", crop.ToString()));
      }
    }
  }

  std::unique_ptr<FrameRotationBuffer> buffer;
  std::vector<std::array<double, 3>> rotation_list;
  // With no path, `buffer` stays null and the filter renders without setting a rotation.
  if (!o.motion_source_path.empty()) {
    RotationSamples rotations;
    double time_base = 0;
    const util::Status read =
        FfmpegMetadataDecoder::ReadAllFrameRotations(o.motion_source_path, &rotations, &time_base);
    // A missing track is tolerated with a warning, as is a track that reads well but is empty; any
    // other read error fails the whole creation. Clearing the samples here makes the missing track
    // follow the same route as the empty one.
    if (util::IsNotFound(read)) {
      LOG(WARNING) << "No camera motion track in " << o.motion_source_path
                   << ": the output is not stabilised";
      rotations.clear();
    } else if (!read.ok()) {
      // Stabilisation was asked for: going on without it would hand the
      // user a result that silently lacks it.
      LOG(WARNING) << "Unreadable camera motion track: " << read.message();
      return util::FailedPreconditionError(
          absl::StrCat("Failed to read the camera motion track: ", read.message()));
    } else if (rotations.empty()) {
      LOG(WARNING) << "The camera motion track of " << o.motion_source_path
                   << " holds no rotation: the output is not stabilised";
    }
    if (!rotations.empty()) {
      // Centring changes the samples in place and comes before the motion filter, so the filter
      // works on centred rotations.
      if (o.center_first_frame) CenterFirstRotation(&rotations);
      const HighpassAngularFrequencyFilterOptions& mf = o.motion_filter;
      if (mf.filter_yaw || mf.filter_pitch || mf.filter_roll) {
        HighpassAngularFrequencyFilterOptions filter_options = mf;
        if (o.limit_yaw_offset_to_output_fov) {
          util::StatusOr<FieldOfView> fov =
              GetFovForMonoOutput(*inputs[0], !o.input_mesh_is_equirect);
          // A failure here is not fatal: the filter keeps the offset limit it was configured with.
          if (!fov.ok()) {
            LOG(ERROR) << "Failed to get output fov.";
          } else {
            // The width must be read before `RestrictMonoFov` narrows the same object.
            const double w1 = fov->right - fov->left;
            RestrictMonoFov(o, &*fov);
            const double w2 = fov->right - fov->left;
            // The view can turn by half the width that the cap removed, in either direction. With
            // 120 degrees available and 90 shown, that is 15 degrees, or about 0.262 radians.
            filter_options.max_offset_radians = 0.5 * std::fabs(w1 * M_PI / 180 - w2 * M_PI / 180);
          }
        }
        HighpassAngularFrequencyFilter filter(filter_options);
        ApplyMotionFilterToRotation(&rotations, time_base, &filter);
      }
      // Filled after centring and filtering, so the buffer used for frames and the list used for
      // sizing the crop hold the same final rotations.
      buffer = std::make_unique<FrameRotationBuffer>();
      AxisMapToFrameRotationBuffer(rotations, time_base, buffer.get());
      for (const auto& entry : rotations) rotation_list.push_back(entry.second);
    }
  }

  // The same halving as for the input eyes, now by the output packing; 3840x1920 `TOP_BOTTOM`
  // gives 3840x960 per eye.
  const int out_eye_width =
      o.output_stereo_mode == tessaly::LEFT_RIGHT ? o.output_width / 2 : o.output_width;
  const int out_eye_height =
      o.output_stereo_mode == tessaly::TOP_BOTTOM ? o.output_height / 2 : o.output_height;
  // Must run while `inputs` still holds the cameras, since most projections read them; ownership
  // passes to the filter only afterwards.
  util::StatusOr<GeneralizedCameras> outputs =
      CreateOutputCameras(inputs, rotation_list, out_eye_width, out_eye_height);
  if (!outputs.ok()) return outputs.status();
  return PeltonFrameFilter::Create(stitcher_options, std::move(inputs), std::move(*outputs),
                                   std::move(buffer));
}

// An empty path makes `Create` skip motion entirely. The change is made on a copy, so the caller's
// options keep their path.
PeltonFrameFilterFactoryOptions GetStaticProjectionOptions(
    const PeltonFrameFilterFactoryOptions& options) {
  PeltonFrameFilterFactoryOptions copy = options;
  copy.motion_source_path.clear();
  return copy;
}

// Measures the inner bounds of the camera's image as a panorama crop and converts that to angles.
// `Create` calls it for the yaw limit and the mono factory for the output view, with the same
// hemisphere rule, so both start from the same field of view.
util::StatusOr<FieldOfView> GetFovForMonoOutput(const GeneralizedCamera& camera,
                                                bool limit_to_hemisphere) {
  PanoCrop crop;
  crop.full_width = 0;
  crop.full_height = 0;
  crop.crop_width = 0;
  crop.crop_height = 0;
  crop.yaw_start = -180;
  crop.pitch_start = -90;
  util::Status status =
      ComputeInnerBoundsPanoCropForGeneralizedCamera(camera, limit_to_hemisphere, &crop);
  if (!status.ok()) return status;
  return FieldOfView::FromPanoCrop(crop);
}

// A maximum of zero or less means no cap.
void RestrictMonoFov(const PeltonFrameFilterFactoryOptions& options, FieldOfView* fov) {
  if (options.max_perspective_fov > 0) {
    fov->ApplyMaximumForPerspective(
        options.max_perspective_fov,
        static_cast<double>(options.output_width) / options.output_height);
  }
}

// The mesh determines the projection, and the resize then fits it to the eye's pixel size. Returns
// null when the mesh gives no camera.
std::unique_ptr<GeneralizedCamera> GetEquirectCameraFromMesh(const tessaly::Mesh& mesh, int width,
                                                             int height) {
  std::unique_ptr<GeneralizedCamera> camera = CroppedEquirectCameraFromMesh(mesh);
  if (camera == nullptr) return nullptr;
  return camera->CreateResizedCamera(width, height);
}

std::unique_ptr<GeneralizedCamera> GetFisheyeCameraFromMesh(const tessaly::Mesh& mesh, int width,
                                                            int height) {
  // Unlike the equirect case there is no resize afterwards: the eye size enters through the
  // metadata template from which the camera is computed.
  std::unique_ptr<vision::sfm::Camera> camera = CameraFromMeshWithVertexSubsampling(
      mesh, GetViewMetadataTemplateForCameraFromMesh(width, height), 200);
  if (camera == nullptr) return nullptr;
  return GeneralizedCamera::CreateSimplePinholeCamera(*camera);
}

// Foveation is applied to the input camera first and the result resized to the output eye. Null
// means that no foveated camera could be made, which the factory reports as an invalid ratio.
std::unique_ptr<GeneralizedCamera> FoveatedCameraFromCroppedEquirectCamera(
    const GeneralizedCamera& camera, double ratio, int width, int height) {
  std::unique_ptr<GeneralizedCamera> foveated =
      GeneralizedCamera::CreateFoveatedCamera(camera, ratio);
  if (foveated == nullptr) return nullptr;
  return foveated->CreateResizedCamera(width, height);
}

FrameFilterOrStatus CreateFilterForFullEquirectOutput(
    const PeltonFrameFilterFactoryOptions& options) {
  return FullEquirectPeltonFrameFilterFactory(options).Create();
}

FrameFilterOrStatus CreateFilterForTargetEquirectMesh(
    const PeltonFrameFilterFactoryOptions& options, const tessaly::Mesh& target) {
  // The factory holds a pointer to `target` but exists only for this statement, so the reference
  // needs to be valid just for the call.
  return TargetMeshPeltonFrameFilterFactory(options, &target).Create();
}

FrameFilterOrStatus CreateFilterForMeshFoveation(const PeltonFrameFilterFactoryOptions& options,
                                                 double foveation_ratio) {
  // The flag is tested even when no mesh is given and the cameras come from `equirect_fov`.
  if (!options.input_mesh_is_equirect) {
    return util::FailedPreconditionError("Invalid mesh type for foveation.");
  }
  return MeshFoveationPeltonFrameFilterFactory(options, foveation_ratio).Create();
}

FrameFilterOrStatus CreateFilterForStaticProjection(
    const PeltonFrameFilterFactoryOptions& options) {
  // The motion path is dropped, so the output is never stabilised, whatever the caller's options
  // say.
  return StaticProjectionPeltonFrameFilterFactory(GetStaticProjectionOptions(options)).Create();
}

FrameFilterOrStatus CreateFilterForMonoOutput(const PeltonFrameFilterFactoryOptions& options) {
  const auto& mf = options.motion_filter;
  // The motion track is used only if at least one axis is to be filtered; otherwise its path is
  // cleared and the file is not read.
  if (mf.filter_yaw || mf.filter_pitch || mf.filter_roll) {
    return MonoPeltonFrameFilterFactory(options).Create();
  }
  return MonoPeltonFrameFilterFactory(GetStaticProjectionOptions(options)).Create();
}

namespace lathe {

FrameFilterOrStatus CreateFilterForCroppedEquirectOutputWithGivenFullSize(
    PeltonFrameFilterFactoryOptions* options, int full_width, int full_height, CropMode crop_mode,
    PanoCrop* crop) {
  // `Create` validates and splits these sizes, so they are set before the factory is built. They
  // cover the whole frame: a `LEFT_RIGHT` width of 7680 means 3840 per eye. Once the crop is
  // known, the factory overwrites them with the size of the cropped output; if an earlier step
  // fails, the full size remains in the caller's options.
  options->output_width = full_width;
  options->output_height = full_height;
  return CroppedEquirectPeltonFrameFilterFactory(options, crop_mode, crop).Create();
}

}  // namespace lathe
}  // namespace vr_pelton
