/*
 * Reprojects the frames of one stereo video into an equirectangular panorama or a single
 * perspective view, in two phases. InitImpl works out the input's projection, the output size and
 * the motion settings, gathers them in filter_options_ and builds filter_ from them; later steps
 * read what earlier ones stored, so their order matters. ProcessImpl then takes a frame through
 * format conversion, turning and the filter, which writes into the caller's output frame. The crop
 * settled while the filter is built also feeds output_info_, projection_metadata_ and the optional
 * mesh file, so these describe the same picture.
 */
#include "vr/pelton/editor/dioptra_frame_processor.h"

#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "util/files/output_files.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"
#include "vr/pelton/editor/frame_time.h"
#include "vr/pelton/editor/output_resolution.h"
#include "vr/pelton/editor/util/lathe_util.h"
#include "vr/pelton/editor/video_metadata_provider.h"
#include "vr/pelton/proto/pelton_error_space.h"
#include "vr/pelton/sfm/mesh_generation.h"
#include "vr/pelton/sfm/mesh_sanitizer.h"
#include "vr/pelton/stitch/field_of_view.h"
#include "vr/pelton/stitch/frame.h"
#include "vr/pelton/stitch/pano_crop.h"
#include "vr/pelton/video/mp4/proto_file.h"

namespace vr_pelton {
namespace lathe {
namespace {

// Used for equirect output only; a perspective view keeps the 0 set in the constructor.
constexpr double kFeathering = 0.1;
// Samples along each side of the mesh file's grid, so an eye's mesh has 40 * 40 = 1600 vertices.
constexpr int kOutputMeshSamples = 40;
// The largest yaw correction of the filtered-yaw mode: about 15 degrees.
constexpr double kFilteredYawMaxOffset = 0.262;

// The steady clock does not jump when the system time is changed, so a difference cannot come out
// negative.
int64_t NanosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
      .count();
}

// An enum value's name, or its number when it has none.
template <typename NameFn>
std::string EnumText(NameFn name_of, int value) {
  // Protobuf's generated name functions return an empty string for a number the enum does not
  // define, so a motion mode of 9 is reported as "9" instead of as nothing.
  const std::string name = name_of(value);
  return name.empty() ? absl::StrCat(value) : name;
}

// What LoadVideoMetadata demands of a projection read from the input file. A mesh that breaks
// these limits makes SanitizeMesh return a non-zero code, which ends Init; the mesh type it
// detects must be one of the three listed here.
SanitizeMeshOptions InputMeshCheckOptions() {
  SanitizeMeshOptions o;
  o.accepted_mesh_types = {MESH_TYPE_CROPPED_EQUIRECT, MESH_TYPE_FISHEYE, MESH_TYPE_FOVEATED};
  o.orientation_tolerance = 0.05;
  o.max_radial_distortion = 1.0;
  o.vertex_fit_tolerance = 0.7 / 360.0;
  o.max_fit_vertices = 400;
  o.min_texture_coverage = 0.75;
  o.output_mesh_columns = 20;
  o.output_mesh_rows = 20;
  o.min_foveation_ratio = 1.0;
  o.max_foveation_ratio = 10.0;
  return o;
}

// Smaller pictures leave no room for the filter's sampling.
constexpr int kMinInputSide = 4;

// Each eye is cut from the frame at whole 4:2:0 chroma samples, so it needs
// an even size itself; found here, a bad size is refused before the caller
// creates its output.
util::Status CheckInputSize(tessaly::StereoMode stereo_mode, const VideoInfo& input) {
  const std::string size = absl::StrCat(input.width, "x", input.height);
  // Half the width must itself be even, hence the 4: a width of 62 gives eyes of 31 and is
  // refused, while 64 gives eyes of 32.
  if (stereo_mode == tessaly::LEFT_RIGHT && input.width % 4 != 0) {
    return util::InvalidArgumentError(
        absl::StrCat("side-by-side input needs an even width for each eye: ", size));
  }
  // The same rule for eyes stacked vertically, where the height is what gets halved.
  if (stereo_mode == tessaly::TOP_BOTTOM && input.height % 4 != 0) {
    return util::InvalidArgumentError(
        absl::StrCat("top-bottom input needs an even height for each eye: ", size));
  }
  // Zero is divisible by 4 and passes the tests above, so an empty picture is caught here, as is a
  // 4x2 side-by-side one.
  if (input.width < kMinInputSide || input.height < kMinInputSide) {
    return util::InvalidArgumentError(absl::StrCat("input of ", size, " is too small to reproject"));
  }
  return util::OkStatus();
}

}  // namespace

// Sets the values that hold until Init learns better: a top-bottom layout on both sides, a whole
// sphere of 360 by 180 degrees and a yaw limit of half a turn. LoadVideoMetadata,
// ApplyMotionParameters and InitImpl overwrite the ones that the input or the options decide.
DioptraFrameProcessor::DioptraFrameProcessor(const DioptraFrameProcessorOptions& options)
    : options_(options) {
  filter_options_.input_stereo_mode = tessaly::TOP_BOTTOM;
  filter_options_.output_stereo_mode = tessaly::TOP_BOTTOM;
  filter_options_.equirect_fov = FieldOfView(90, -90, -180, 180);
  filter_options_.feathering = 0;
  filter_options_.max_perspective_fov = 100;
  filter_options_.motion_filter.cutoff_frequency = 0.5;
  filter_options_.motion_filter.max_offset_radians = M_PI;
}

DioptraFrameProcessor::~DioptraFrameProcessor() = default;

// InitImpl reads inputs[0] without looking at the size of the list, so it depends on this check
// having passed first.
util::Status DioptraFrameProcessor::ValidateNumVideoInputs(int num_inputs) const {
  if (num_inputs == 1) return util::OkStatus();
  return util::InvalidArgumentError(absl::StrFormat(
      "DioptraFrameProcessor operates on 1 input video stream. %d specified.", num_inputs));
}

// The matching guard for ProcessImpl, which takes element 0 of both lists unchecked.
util::Status DioptraFrameProcessor::ValidateNumVideoInputsOutputs(int num_inputs,
                                                                  int num_outputs) const {
  if (num_inputs == 1 && num_outputs == 1) return util::OkStatus();
  return util::FailedPreconditionError(absl::StrFormat(
      "DioptraFrameProcessor operates on 1 inframe and 1 outframe. %d inframes and %d outframes "
      "specified",
      num_inputs, num_outputs));
}

// Meaningful only after a successful Init. The size is the one the filter settled on, which a crop
// can make smaller than the size in the options, so output frames must be allocated from here.
std::vector<VideoInfo> DioptraFrameProcessor::GetOutputVideoInfos() const {
  return {output_info_};
}

util::StatusOr<absl::optional<VrFrameProcessor::ProjectionMetadata>>
DioptraFrameProcessor::GetOutputProjectionMetadata() const {
  // InitImpl creates this object for equirect output only, so its presence also tells the
  // projection type.
  if (projection_metadata_ != nullptr) {
    return absl::optional<ProjectionMetadata>(*projection_metadata_);
  }
  // A perspective view has no spherical projection: the encoded output is
  // complete without one, so the job must not fail over it.
  if (filter_ != nullptr &&
      options_.output_projection_type() == PROJECTION_TYPE_PERSPECTIVE) {
    // An empty optional inside an OK status: the caller must check has_value() before reading it.
    return absl::optional<ProjectionMetadata>();
  }
  // Before Init there is neither metadata nor a filter, so even a processor set to perspective
  // output ends here.
  return util::FailedPreconditionError("No SphericalMetadataOptions available");
}

// Scales the input up to the size a whole sphere would need at the same pixel density. Two
// 180x180-degree eyes in a 1920x960 side-by-side frame cover 180 / 360 = 0.5 of the width and 180
// / 180 = 1 of the height, so a full eye is 1920x960. The field of view, the input stereo mode and
// input_info_ must be set before the call.
util::Status DioptraFrameProcessor::ComputeOptimalResolutionForEquirectOutput(int* width,
                                                                              int* height) {
  const FieldOfView& fov = filter_options_.equirect_fov;
  return ComputeOptimalResolutionForFullEquirectOutput(
      input_info_.width, input_info_.height, filter_options_.input_stereo_mode,
      (fov.right - fov.left) / 360.0, (fov.top - fov.bottom) / 180.0, width, height);
}

// Tries the sources in a fixed order: the file's spherical layout, then its spherical V1 data, and
// the field of view in the options only when no path is given. Besides the two sizes it leaves its
// result in filter_options_, and it needs input_info_ to hold the turned size already.
util::Status DioptraFrameProcessor::LoadVideoMetadata(int* optimal_width, int* optimal_height) {
  const ProjectionParameters& projection = options_.projection_parameters();
  if (!projection.input_source_path().empty()) {
    util::StatusOr<std::shared_ptr<const VideoMetadata>> requested =
        VideoMetadataProvider::GetInstance()->Request(projection.input_source_path());
    if (!requested.ok()) return requested.status();
    const VideoMetadata& metadata = **requested;
    if (metadata.video_metadata != nullptr && metadata.video_metadata->spherical_layout != nullptr) {
      const PeltonMetadata& parsed = *metadata.video_metadata;
      const tessaly::SphericalFrameLayout& layout = *parsed.spherical_layout;
      // The crop and the meshes refer to the picture the metadata was parsed from, so they cannot
      // be applied to a stream of another size.
      if (parsed.width != input_info_.width || parsed.height != input_info_.height) {
        return util::FailedPreconditionError("Input VideoInfo does not match metadata dimensions");
      }
      if (parsed.width < 2 || parsed.height < 2) {
        return util::FailedPreconditionError("Failed to parse input video dimensions");
      }
      util::Status s =
          ComputeOptimalResolutionForFullEquirectOutput(parsed, optimal_width, optimal_height);
      if (!s.ok()) return s;
      switch (layout.projection()) {
        case tessaly::EQUIRECTANGULAR: {
          const tessaly::SphericalFrameLayout::EquirectCrop& crop = layout.equirect_crop();
          // The crop's four bounds become angles, which replace the whole-sphere default.
          filter_options_.equirect_fov =
              FieldOfView::FromProjectionBounds(crop.top, crop.bottom, crop.left, crop.right);
          break;
        }
        case tessaly::MESH: {
          tessaly::StereoMeshConfig& meshes = filter_options_.input_meshes;
          // Only the eyes present in the layout are copied below, so the old contents go first;
          // otherwise a missing eye would keep an earlier mesh.
          meshes.Clear();
          if (!layout.mesh().left().empty()) {
            *meshes.mutable_left_eye_mesh() = *layout.mesh().left().mesh();
          }
          if (!layout.mesh().right().empty()) {
            *meshes.mutable_right_eye_mesh() = *layout.mesh().right().mesh();
          }
          break;
        }
        default:
          return util::FailedPreconditionError(
              "Only mesh or cropped equirect dioptra metadata supported for input");
      }
      // Both eyes must be in the frame, so a mono layout is refused even when its projection is
      // readable.
      if (layout.stereo_mode() != tessaly::LEFT_RIGHT &&
          layout.stereo_mode() != tessaly::TOP_BOTTOM) {
        return util::InvalidArgumentError("Only LEFT_RIGHT and TOP_BOTTOM stereo modes are supported");
      }
      SanitizedMeshType mesh_type = MESH_TYPE_UNKNOWN;
      // Runs for both projection kinds, and 0 is the only success. The code goes into the error
      // text, as it is the only detail of the failure available here.
      const int code =
          SanitizeMesh(InputMeshCheckOptions(), filter_options_.input_meshes, nullptr, &mesh_type);
      if (code != 0) {
        return util::FailedPreconditionError(
            absl::StrCat("Failed to sanitize input mesh projection. Error: ", code));
      }
      // The check's verdict decides this, not the layout's label: a projection stored as a mesh
      // still counts as equirect when its vertices turn out to describe one.
      filter_options_.input_mesh_is_equirect = mesh_type == MESH_TYPE_CROPPED_EQUIRECT;
      filter_options_.input_stereo_mode = layout.stereo_mode();
      return util::OkStatus();
    }
    if (metadata.has_spherical_v1) {
      // Reached when the file has no spherical layout. The stereo mode and the field of view must
      // both be stored before the size is computed, because that computation reads them from
      // filter_options_.
      util::Status s =
          ConvertStereoMode(metadata.spherical_v1_stereo_mode, &filter_options_.input_stereo_mode);
      if (!s.ok()) return s;
      filter_options_.equirect_fov =
          FieldOfView(metadata.spherical_v1_fov_x, metadata.spherical_v1_fov_y);
      return ComputeOptimalResolutionForEquirectOutput(optimal_width, optimal_height);
    }
    // A file without either kind of metadata is an error, even if the options also hold an
    // equirect_fov; the two sources are not combined.
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "File does not contain DIOPTRA metadata");
  }
  if (projection.has_equirect_fov()) {
    filter_options_.equirect_fov =
        FieldOfView(projection.equirect_fov().fov_x(), projection.equirect_fov().fov_y());
    util::Status s = ConvertStereoMode(projection.stereo_mode(), &filter_options_.input_stereo_mode);
    if (!s.ok()) return s;
    return ComputeOptimalResolutionForEquirectOutput(optimal_width, optimal_height);
  }
  return util::InvalidArgumentError(
      "Either input_source_path or equirect_fov must be specified in projection_parameters");
}

// Translates the requested motion mode into the track to read and the limits of the yaw filter. It
// has to run before the filter is created, since the factory takes these settings from
// filter_options_.
util::Status DioptraFrameProcessor::ApplyMotionParameters() {
  if (!options_.has_motion_parameters()) return util::OkStatus();
  const MotionParameters& motion = options_.motion_parameters();
  filter_options_.motion_source_path = motion.input_source_path();
  filter_options_.center_first_frame = motion.center_first_frame();
  MotionMode mode = motion.motion_mode();
  // ignore_motion counts only when no mode is given; an explicit mode wins over it.
  if (mode == MOTION_MODE_UNSPECIFIED && motion.ignore_motion()) mode = MOTION_MODE_APPLY_NONE;
  HighpassAngularFrequencyFilterOptions& filter = filter_options_.motion_filter;
  switch (mode) {
    case MOTION_MODE_UNSPECIFIED:
    // The constructor's filter settings already suit this mode, so only the source path and the
    // centring flag set above are needed.
    case MOTION_MODE_APPLY_YAW_TILT_ROLL:
      return util::OkStatus();
    case MOTION_MODE_APPLY_NONE:
      // With no track to read there is no rotation to look up, which is also what lets ProcessImpl
      // accept frames without a usable time.
      filter_options_.motion_source_path.clear();
      filter_options_.center_first_frame = false;
      return util::OkStatus();
    case MOTION_MODE_APPLY_TILT_ROLL:
    case MOTION_MODE_APPLY_FYAW_TILT_ROLL:
      // Both modes pass yaw alone through the filter and differ just in the bound on its
      // correction. A bound of 0 leaves yaw as it was filmed, while the other mode corrects it up
      // to kFilteredYawMaxOffset.
      filter.filter_yaw = true;
      filter.filter_pitch = false;
      filter.filter_roll = false;
      filter.max_offset_radians = mode == MOTION_MODE_APPLY_TILT_ROLL ? 0.0 : kFilteredYawMaxOffset;
      return util::OkStatus();
    // A protobuf field can carry a number that the enum does not define, so this case can be
    // reached at run time.
    default:
      return util::UnimplementedError(absl::StrCat(
          "MotionMode not implemented: ",
          EnumText([](int v) { return MotionMode_Name(v); }, static_cast<int>(mode))));
  }
}

// Goes from the input to the output: turned size, projection, default output size, motion, filter,
// mesh file, and last the description of the result. The first step that fails returns its status,
// and the steps after it do not run.
util::Status DioptraFrameProcessor::InitImpl(const std::vector<VideoInfo>& inputs) {
  if (filter_ != nullptr) {
    return util::FailedPreconditionError("Init() has already been called on DioptraFrameProcessor");
  }
  if (!options_.has_projection_parameters()) {
    return util::InvalidArgumentError("projection_parameters must be specified");
  }
  const ProjectionType projection_type = options_.output_projection_type();
  if (projection_type == PROJECTION_TYPE_PERSPECTIVE &&
      options_.output_stereo_mode() != STEREO_MODE_MONO) {
    return util::InvalidArgumentError("Perspective output only supported with mono output");
  }
  // Written as a negated comparison so that NaN is refused too; NaN <= 0.0 would be false and let
  // it through.
  if (!(inputs[0].time_base > 0.0)) {
    return util::InvalidArgumentError("timebase must be > 0.0 for DioptraFrameProcessor");
  }
  // The output drops the display matrix: the picture is reprojected as
  // players show it, turned, and everything below sees the turned size.
  util::Status s = turner_.Init(inputs[0]);
  if (!s.ok()) return s;
  input_info_ = AsDisplayed(inputs[0]);

  ScaleFrameProcessor::Options resample;
  // Frames are resampled before they are turned, so this is the stored size and not the one in
  // input_info_. Width and height stay as they are; only the pixel format is brought to YUV420P.
  resample.width = inputs[0].width;
  resample.height = inputs[0].height;
  resample.pix_fmt = AV_PIX_FMT_YUV420P;
  resample.color_range = AVCOL_RANGE_UNSPECIFIED;
  resample.sws_flags = SWS_BICUBIC;
  resample.keep_aspect_ratio = false;
  s = resampler_.Init(resample, inputs[0]);
  if (!s.ok()) return s;

  int optimal_width = -1, optimal_height = -1;
  s = LoadVideoMetadata(&optimal_width, &optimal_height);
  if (!s.ok()) return s;
  // Has to follow LoadVideoMetadata, which finds out whether the width or the height is shared by
  // the eyes.
  s = CheckInputSize(filter_options_.input_stereo_mode, input_info_);
  if (!s.ok()) return s;

  if (projection_type == PROJECTION_TYPE_EQUIRECT) {
    const int w = options_.output_width(), h = options_.output_height();
    if (w == 0 && h == 0) {
      // The optimal size is for one eye, so it doubles along the side where two are packed:
      // 1920x960 becomes 3840x960 for left-right and 1920x1920 for top-bottom.
      switch (options_.output_stereo_mode()) {
        case STEREO_MODE_MONO:
          break;
        case STEREO_MODE_LEFT_RIGHT:
          optimal_width *= 2;
          break;
        case STEREO_MODE_TOP_BOTTOM:
          optimal_height *= 2;
          break;
        default:
          return util::InvalidArgumentError(absl::StrCat(
              "Unsupported stereo mode in DioptraFrameProcessor: ",
              EnumText([](int v) { return StereoMode_Name(v); },
                       static_cast<int>(options_.output_stereo_mode()))));
      }
      // Stored back into the options because the crop and the filter settings below take their
      // size from there.
      options_.set_output_width(optimal_width);
      options_.set_output_height(optimal_height);
    } else if (w <= 0 || h <= 0) {
      // Negative sizes end here as well: -4x64 is refused just like 0x1080.
      return util::InvalidArgumentError(
          "Only one of output_width/output_height is set. Set both, or set neither to use optimal "
          "resolution.");
    }
  }

  s = ApplyMotionParameters();
  if (!s.ok()) return s;
  if (projection_type != PROJECTION_TYPE_PERSPECTIVE) filter_options_.feathering = kFeathering;
  s = ConvertStereoMode(options_.output_stereo_mode(), &filter_options_.output_stereo_mode);
  if (!s.ok()) return s;
  filter_options_.input_width = input_info_.width;
  filter_options_.input_height = input_info_.height;
  filter_options_.output_width = options_.output_width();
  filter_options_.output_height = options_.output_height();
  // Follows the input's range, and output_info_ later announces that same range for the output.
  filter_options_.studio_swing = IsStudioSwing(input_info_.color_range);

  // Starts as the entire panorama, from -180 degrees of yaw and -90 of pitch. Only the cropped
  // factory receives a pointer to it, so for a 360 output it stays whole and gives 360 by 180
  // degrees in the metadata.
  PanoCrop crop;
  crop.full_width = options_.output_width();
  crop.full_height = options_.output_height();
  crop.crop_width = options_.output_width();
  crop.crop_height = options_.output_height();
  crop.yaw_start = -180;
  crop.pitch_start = -90;

  // Holds the error from the start, so a projection type without a case of its own returns it from
  // the default branch.
  FrameFilterOrStatus filter = util::InvalidArgumentError(
      absl::StrCat("Unsupported ProjectionType in DioptraFrameProcessor: ",
                   static_cast<int>(projection_type)));
  switch (projection_type) {
    case PROJECTION_TYPE_EQUIRECT:
      projection_metadata_ = std::make_unique<ProjectionMetadata>();
      if (options_.crop_mode() == CROP_MODE_360) {
        filter = CreateFilterForFullEquirectOutput(filter_options_);
      } else {
        // Takes filter_options_ by pointer because the crop changes the output size: a 256x128
        // side-by-side panorama cut to 180 degrees comes out as 128x128.
        filter = CreateFilterForCroppedEquirectOutputWithGivenFullSize(
            &filter_options_, options_.output_width(), options_.output_height(),
            options_.crop_mode(), &crop);
      }
      break;
    case PROJECTION_TYPE_PERSPECTIVE:
      filter = CreateFilterForMonoOutput(filter_options_);
      break;
    default:
      return filter.status();
  }
  if (!filter.ok()) {
    // Keeps the original error space and code, so callers can still tell the kinds of failure
    // apart; only the text gains a prefix.
    return util::MakeStatus(filter.status().error_space(), filter.status().code(),
                            absl::StrCat("Failed to create filter: ", filter.status().message()));
  }
  filter_ = std::move(filter).value();

  if (!options_.output_mesh_path().empty()) {
    // Built from the crop after the factory has had its chance to change it. One mesh serves both
    // eyes, since they cover the same part of the sphere.
    std::unique_ptr<tessaly::Mesh> mesh =
        CreateMeshForCroppedEquirect(crop, kOutputMeshSamples, kOutputMeshSamples);
    tessaly::StereoMeshConfig config;
    if (mesh != nullptr) {
      *config.mutable_left_eye_mesh() = *mesh;
      *config.mutable_right_eye_mesh() = *mesh;
    }
    const std::string& path = options_.output_mesh_path();
    std::string bytes;
    if (mesh == nullptr || !config.SerializeToString(&bytes)) {
      return util::FailedPreconditionError(absl::StrCat("Failed to write mesh to file: ", path));
    }
    // Renaming a new file over a device or a FIFO would replace what is not
    // the user's file.
    s = CheckFileKind(path, "Output mesh", true);
    if (!s.ok()) return s;
    // Written whole, then in place of the earlier mesh: a write cut short
    // leaves that one as it was.
    const dioptra::ReplaceResult written = dioptra::ReplaceFileContents(path, bytes);
    if (!written.ok) {
      return util::FailedPreconditionError(
          absl::StrCat("Failed to write mesh to file: ", written.place, ": ", written.reason));
    }
  }

  output_info_ = VideoInfo();
  // Read from filter_options_ rather than options_, because the cropped factory may have reduced
  // the size there.
  output_info_.width = filter_options_.output_width;
  output_info_.height = filter_options_.output_height;
  output_info_.pix_fmt = AV_PIX_FMT_YUV420P;
  output_info_.color_range = input_info_.color_range;
  output_info_.sample_aspect_ratio = {1, 1};

  if (projection_metadata_ != nullptr) {
    s = ConvertStereoMode(filter_options_.output_stereo_mode, &projection_metadata_->stereo_mode);
    if (!s.ok()) return s;
    // Derived from the same crop as the mesh file, so the two agree on the angles covered.
    const FieldOfView fov = FieldOfView::FromPanoCrop(crop);
    projection_metadata_->fov_x = fov.right - fov.left;
    projection_metadata_->fov_y = fov.top - fov.bottom;
  }
  stage_times_ = StageTimes();
  return util::OkStatus();
}

// Converts one frame: pixel format first, then the turn, then the reprojection at the frame's own
// time. Needs a filter from InitImpl, and an output frame the caller has already allocated.
util::Status DioptraFrameProcessor::ProcessImpl(const std::vector<AVDatagram*>& inputs,
                                                const std::vector<AVDatagram*>& outputs) {
  if (filter_ == nullptr) {
    return util::FailedPreconditionError("DioptraFrameProcessor is not initialized");
  }
  AVDatagram* in = inputs[0];
  AVDatagram* out = outputs[0];
  if (in == nullptr || out == nullptr || !in->isDecoded() || !out->isDecoded()) {
    return util::FailedPreconditionError("input and output frames must be allocated");
  }
  // Taken before resampling: the converted frame carries no timestamps.
  const int64_t pts = in->frame()->pts;

  auto start = std::chrono::steady_clock::now();
  // Must come before the turn, as the resampler was set up for the stored size.
  util::StatusOr<AVFrame**> converted = resampler_.Resample(in);
  if (!converted.ok()) return converted.status();

  util::StatusOr<const AVFrame*> shown = turner_.Turn(**converted);
  if (!shown.ok()) return shown.status();
  // Covers the turn as well as the conversion; a frame refused in either adds nothing.
  stage_times_.resample_ns += NanosSince(start);

  // These are views onto the planes, not copies, so the filter's writes land directly in the
  // caller's output frame.
  std::array<WImageViewC<uint8_t, 1>, 3> in_planes, out_planes;
  AVFrameToWimageView(*shown, &in_planes);
  AVFrameToWimageView(out->frame(), &out_planes);
  const Frame input_frame = Frame::FromYUV420PViews(in_planes);
  const Frame output_frame = Frame::FromYUV420PViews(out_planes);

  // A frame without a usable time only matters when a rotation must be
  // looked up for it.
  int64_t time_us = 0;
  // With a time base of 1/90000, a pts of 3600 gives 40000 microseconds. A missing pts, or one
  // whose time does not fit in 64 bits, gives an error instead.
  util::StatusOr<int64_t> micros = FrameTimeMicros(pts, input_info_.time_base);
  if (micros.ok()) {
    time_us = *micros;
  } else {
    const FrameRotationBuffer* rotations = filter_->rotation_buffer();
    // With recorded rotations a wrong time would turn the picture wrongly, so the frame is
    // refused; without them time_us stays 0 and the frame goes on.
    if (rotations != nullptr && !rotations->Empty()) return micros.status();
  }

  start = std::chrono::steady_clock::now();
  util::Status s = filter_->ProcessFrame(time_us, input_frame, output_frame);
  const int64_t reproject_ns = NanosSince(start);
  // Tested before the increment below, since a count of 0 is what marks the first frame.
  if (stage_times_.frames == 0) stage_times_.first_reproject_ns = reproject_ns;
  stage_times_.reproject_ns += reproject_ns;
  ++stage_times_.frames;
  return s;
}

}  // namespace lathe
}  // namespace vr_pelton
