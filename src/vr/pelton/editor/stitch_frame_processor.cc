/*
 * Stitches the two fisheye videos of a stereo rig into one equirectangular frame that holds both
 * eyes, side by side or one above the other. Initialisation does the checking and the set-up: it
 * takes the cameras from a calibration or a camera profile, derives the output size and the crop
 * of one eye, and builds a converter and a turner per eye as well as the stitcher. Each later call
 * converts both frames to planar 4:2:0, turns them as players show them and stitches them into the
 * caller's output frame. The cameras, the frames after turning and the crop must agree on sizes,
 * so most of the checks guard that agreement.
 */
#include "vr/pelton/editor/stitch_frame_processor.h"

#include <array>
#include <cmath>
#include <utility>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "vision/sfm/camera.h"
#include "vision/sfm/model_proto_reader.h"
#include "vr/pelton/editor/output_resolution.h"
#include "vr/pelton/editor/stitch/stereo_calibration.h"
#include "vr/pelton/editor/util/lathe_util.h"
#include "vr/pelton/sfm/generalized_camera.h"
#include "vr/pelton/stitch/field_of_view.h"
#include "vr/pelton/stitch/frame.h"
#include "vr/pelton/stitch/stereo_camera_frame_stitcher.h"

namespace vr_pelton {
namespace lathe {
namespace {

std::string SizeText(int64_t w, int64_t h) { return absl::StrCat(w, "x", h); }

// Planar views of an 8-bit 4:2:0 frame, or INVALID_ARGUMENT when the
// datagram holds none of that size. Decoders hand full-range 4:2:0 frames out
// as YUVJ420P: the same planes, whose range the stream's VideoInfo tells.
util::StatusOr<Frame> YUV420PFrame(const AVFrame* frame, int width, int height,
                                   absl::string_view what) {
  // Tested apart from the format, because the message further down reads fields of the frame.
  if (frame == nullptr || frame->data[0] == nullptr) {
    return util::InvalidArgumentError(
        absl::StrCat(what, " must be a planar 4:2:0 frame of ", SizeText(width, height)));
  }
  if ((frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) ||
      frame->width != width || frame->height != height) {
    // av_get_pix_fmt_name returns null for a value it does not know, so the message falls back to
    // the number.
    const char* format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
    return util::InvalidArgumentError(absl::StrCat(
        what, " must be a planar 4:2:0 frame of ", SizeText(width, height), ", not ",
        format != nullptr ? format : absl::StrCat("pixel format ", frame->format), " of ",
        SizeText(frame->width, frame->height)));
  }
  // The views refer to the planes of the AVFrame, which must therefore outlive the returned Frame.
  // ProcessImpl relies on this for the output: the stitcher writes through the views straight into
  // the datagram, and nothing is copied back.
  std::array<WImageViewC<uint8_t, 1>, 3> planes;
  AVFrameToWimageView(frame, &planes);
  return Frame::FromYUV420PViews(planes);
}

}  // namespace

StitchFrameProcessor::StitchFrameProcessor(const StitchFrameProcessorOptions& options)
    : options_(options) {}

StitchFrameProcessor::~StitchFrameProcessor() = default;

util::Status StitchFrameProcessor::ValidateNumVideoInputs(int num_inputs) const {
  if (num_inputs == 2) return util::OkStatus();
  return util::InvalidArgumentError(absl::StrFormat(
      "StitchFrameProcessor operates on 2 input video streams. %d specified.", num_inputs));
}

util::Status StitchFrameProcessor::ValidateNumVideoInputsOutputs(int num_inputs,
                                                                 int num_outputs) const {
  // InitImpl and ProcessImpl index two inputs and one output directly, so these counts are their
  // precondition.
  if (num_inputs == 2 && num_outputs == 1) return util::OkStatus();
  return util::InvalidArgumentError(absl::StrFormat(
      "StitchFrameProcessor operates on 2 inframes and 1 outframe. %d inframes and %d "
      "outframes specified",
      num_inputs, num_outputs));
}

// Describes the output only once InitImpl has succeeded, since ComputeOutputSize fills it in
// there.
std::vector<VideoInfo> StitchFrameProcessor::GetOutputVideoInfos() const { return {output_info_}; }

util::StatusOr<absl::optional<VrFrameProcessor::ProjectionMetadata>>
StitchFrameProcessor::GetOutputProjectionMetadata() const {
  // InitImpl stores the metadata as one of its last steps, so a null pointer means that no
  // initialisation has succeeded yet.
  if (projection_metadata_ == nullptr) {
    return util::FailedPreconditionError("No SphericalMetadataOptions available");
  }
  return absl::optional<ProjectionMetadata>(*projection_metadata_);
}

// Fills `model_` from the calibration if there is one, otherwise from the camera profile at the
// size of the videos, and then holds both sources to the same checks. `input` is the format after
// turning, as the cameras describe the upright picture.
util::Status StitchFrameProcessor::BuildModel(const VideoInfo& input) {
  if (!options_.has_calibration()) {
    util::StatusOr<vision::sfm::Model> model =
        GetDefaultModel(options_.camera_profile(), input.width, input.height);
    if (!model.ok()) return model.status();
    model_ = std::move(*model);
  } else {
    vision::sfm::ModelProto proto;
    *proto.add_views() = options_.calibration().left_calibration();
    *proto.add_views() = options_.calibration().right_calibration();
    vision::sfm::ModelProtoReader reader(proto);
    util::Status status = model_.Read(reader);
    if (!status.ok()) return status;
  }
  // From here on index 0 is the left eye and index 1 the right one.
  util::StatusOr<uint32_t> left = ViewIdFromIndex(model_, 0);
  if (!left.ok()) return left.status();
  util::StatusOr<uint32_t> right = ViewIdFromIndex(model_, 1);
  if (!right.ok()) return right.status();
  // Two views under one id collapse into one camera: both eyes would show
  // the same lens.
  if (*left == *right) {
    return util::InvalidArgumentError(
        absl::StrCat("Calibration views ", GetStereoViewNames()[0], " and ",
                     GetStereoViewNames()[1], " share the id ", *left));
  }
  // ComputeOutputSize reads the focal length as pixels per radian, which holds for an equidistant
  // fisheye and not for a perspective lens.
  for (const uint32_t id : {*left, *right}) {
    const vision::sfm::Camera& camera = model_.View(id)->Camera();
    if (camera.GetProjectionType() != vision::sfm::ProjectionType::FISHEYE) {
      return util::InvalidArgumentError("Model camera(s) are not fisheye.");
    }
  }
  // The cameras map pixels of the decoded frames: a calibration of another
  // image size would put every ray in the wrong place.
  for (const uint32_t id : {*left, *right}) {
    const vision::sfm::Camera& camera = model_.View(id)->Camera();
    if (camera.ImageSizeX() != input.width || camera.ImageSizeY() != input.height) {
      return util::InvalidArgumentError(absl::StrCat(
          "Calibration of ", model_.ViewName(id), " is for images of ",
          SizeText(camera.ImageSizeX(), camera.ImageSizeY()), ", the videos are ",
          SizeText(input.width, input.height)));
    }
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    // Infinity passes the comparison and needs the second test. The output size is computed from
    // this number.
    if (!(camera.FocalLength() > 0) || !std::isfinite(camera.FocalLength())) {
      return util::InvalidArgumentError(absl::StrCat("Calibration of ", model_.ViewName(id),
                                                     " has no positive focal length"));
    }
  }
  // Stored only after both cameras passed every check. The size computation, the stitcher set-up
  // and ProcessImpl find the cameras through these ids.
  left_view_id_ = *left;
  right_view_id_ = *right;
  return util::OkStatus();
}

// Sets `output_info_` and `pano_crop_`. It must run after BuildModel, because the automatic size
// comes from the left camera, and after InitImpl's checks of the options, because any stereo mode
// other than left-right is handled as top-bottom here.
util::Status StitchFrameProcessor::ComputeOutputSize(const VideoInfo& input) {
  const bool left_right = options_.output_stereo_mode() == STEREO_MODE_LEFT_RIGHT;
  // Starts from the input so that properties not overwritten below, such as the colour range,
  // carry over to the output.
  output_info_ = input;
  output_info_.width = options_.output_width();
  output_info_.height = options_.output_height();
  output_info_.pix_fmt = AV_PIX_FMT_YUV420P;
  output_info_.color_range = input.color_range;

  if (options_.output_width() == 0 && options_.output_height() == 0) {
    // The equidistant fisheye has f pixels per radian at its centre, the
    // sharpest part of the image.
    const vision::sfm::Camera& camera = model_.View(left_view_id_)->Camera();
    // Pixels per degree at the image centre. A focal length of 840 gives about 14.66.
    const double ppd = camera.FocalLength() * M_PI / 180.0;
    // Refused before the size arithmetic so that it cannot overflow.
    if (!(ppd * 90 * 8 <= kMaxOutputSide)) {
      return util::InvalidArgumentError(absl::StrCat(
          "The focal length ", camera.FocalLength(), " gives an output larger than ",
          kMaxOutputSide, " pixels on a side"));
    }
    int width = 0, height = 0;
    util::Status status = ComputeForPpd(ppd, &width, &height);
    if (!status.ok()) return status;
    // The 180 degree crop halves the width once more, so 4 is the smallest width that still leaves
    // an eye 2 pixels wide.
    if (width < 4 || height < 2) {
      return util::InvalidArgumentError(absl::StrCat(
          "The focal length ", camera.FocalLength(), " gives an empty output"));
    }
    // The computed size is that of one eye, so the side along which the eyes are packed is
    // doubled.
    if (left_right) {
      width *= 2;
    } else {
      height *= 2;
    }
    output_info_.width = width;
    output_info_.height = height;
  } else {
    // 4:2:0 halves the eyes once more: only these sizes split into two eyes
    // whose chroma planes line up with their luma.
    if (options_.output_width() % 4 != 0 || options_.output_height() % 4 != 0) {
      return util::InvalidArgumentError(
          absl::StrCat("Output_width and output_height must be multiples of 4, not ",
                       SizeText(options_.output_width(), options_.output_height())));
    }
    if (options_.output_width() > kMaxOutputSide || options_.output_height() > kMaxOutputSide) {
      return util::InvalidArgumentError(absl::StrCat(
          "Output of ", SizeText(options_.output_width(), options_.output_height()),
          " is larger than ", kMaxOutputSide, " pixels on a side"));
    }
  }
  const bool half = options_.output_crop_mode() == CROP_MODE_180;
  // The width up to here, requested or computed, is that of the full 360 degree picture. The 180
  // degree crop stores only its front half, so 7680 becomes 3840.
  if (half) output_info_.width /= 2;

  const int w = output_info_.width, h = output_info_.height;
  pano_crop_ = PanoCrop();
  // The crop describes a single eye: `full` is the size of its whole sphere, `crop` the stored
  // part. For 7680x1920, left-right, cropped to 180 degrees, w is 3840. Then full_width is 7680
  // and, halved for two eyes, 3840, and crop_width is 1920, so each eye is 1920x1920.
  pano_crop_.full_width = half ? 2 * w : w;
  pano_crop_.full_height = h;
  if (left_right) {
    pano_crop_.full_width = static_cast<int>(pano_crop_.full_width) / 2;
  } else {
    pano_crop_.full_height = static_cast<int>(pano_crop_.full_height) / 2;
  }
  pano_crop_.crop_width = static_cast<int>(pano_crop_.full_width) / (half ? 2 : 1);
  pano_crop_.crop_height = static_cast<int>(pano_crop_.full_height);
  // Both ranges are centred on the forward direction: -90 to 90 degrees of yaw for the half
  // sphere, -180 to 180 for the whole one. The pitch always covers everything from straight down
  // to straight up.
  pano_crop_.yaw_start = half ? -90 : -180;
  pano_crop_.pitch_start = -90;
  // Multiples of 4 are not enough when the width is split twice. A width of 3844, left-right and
  // cropped to 180 degrees, becomes 1922 for the output and 961 for an eye, which cannot have
  // half-width chroma.
  if (pano_crop_.crop_width % 2 != 0 || pano_crop_.crop_height % 2 != 0) {
    return util::InvalidArgumentError(absl::StrCat(
        "Each eye of the ", SizeText(w, h), " output would be ",
        SizeText(pano_crop_.crop_width, pano_crop_.crop_height),
        "; 4:2:0 eyes need an even width and height"));
  }
  return util::OkStatus();
}

// Checks run from cheap to costly, and later steps rely on earlier ones. `initialized_` is set
// last, so ProcessImpl keeps refusing to run after any failure in here.
util::Status StitchFrameProcessor::InitImpl(const std::vector<VideoInfo>& inputs) {
  if (initialized_) return util::FailedPreconditionError("StitchFrameProcessor is already initialized");
  // The output drops the display matrices: each eye is stitched as players
  // show it, turned by its own matrix, and compared and sized so.
  const char* const kEyes[] = {"left", "right"};
  VideoInfo shown[2];
  for (int eye = 0; eye < 2; ++eye) {
    util::Status turn = turners_[eye].Init(inputs[eye]);
    if (!turn.ok()) {
      // Keeps the error space and code of the original status, so callers can still tell the kinds
      // of failure apart, and adds only which eye it was.
      return util::MakeStatus(turn.error_space(), turn.code(),
                              absl::StrCat("The ", kEyes[eye], " eye: ", turn.message()));
    }
    shown[eye] = AsDisplayed(inputs[eye]);
  }
  // Compared after turning, because the stored sizes may differ rightly: 1920x1080 with a quarter
  // turn and an upright 1080x1920 are shown alike.
  if (!shown[0].HasSameFormat(shown[1])) {
    const VideoInfo::Difference difference = shown[0].FormatDifference(shown[1]);
    return util::InvalidArgumentError(
        absl::StrCat("input_video_infos do not match: ", difference.property, " ",
                     difference.mine, " (left eye) and ", difference.other, " (right eye)"));
  }
  // A calibration takes precedence, so the camera profile only has to be set when there is none.
  if (options_.has_calibration()) {
    if (!options_.calibration().has_left_calibration() ||
        !options_.calibration().has_right_calibration()) {
      return util::InvalidArgumentError("Missing left or right calibration.");
    }
  } else if (options_.camera_profile() == CAMERA_PROFILE_UNSPECIFIED) {
    return util::InvalidArgumentError("Either calibration or camera profile must be specified.");
  }
  // Must be refused here: the test for multiples of 4 in ComputeOutputSize would let -4 pass, as
  // its remainder is 0.
  if (options_.output_width() < 0 || options_.output_height() < 0) {
    return util::InvalidArgumentError("Output_width and output_height cannot be < 0.");
  }
  if ((options_.output_width() == 0) != (options_.output_height() == 0)) {
    return util::InvalidArgumentError(
        "Only one of output_width/output_height is set. Set both, or set neither to use optimal "
        "resolution.");
  }
  // ComputeOutputSize only asks whether the mode is left-right, so an unknown mode would silently
  // be laid out as top-bottom. The crop mode below needs its check for the same reason: anything
  // but 180 counts as 360.
  if (options_.output_stereo_mode() != STEREO_MODE_LEFT_RIGHT &&
      options_.output_stereo_mode() != STEREO_MODE_TOP_BOTTOM) {
    return util::InvalidArgumentError("Invalid stereo mode specified: " +
                                      StereoMode_Name(options_.output_stereo_mode()));
  }
  if (options_.output_crop_mode() != CROP_MODE_360 &&
      options_.output_crop_mode() != CROP_MODE_180) {
    return util::InvalidArgumentError("Invalid crop mode specified:" +
                                      CropMode_Name(options_.output_crop_mode()));
  }
  // The left format stands for both eyes from here on, since the two were found to match.
  util::Status status = BuildModel(shown[0]);
  if (!status.ok()) return status;
  status = ComputeOutputSize(shown[0]);
  if (!status.ok()) return status;

  dioptra::StereoMode stereo_mode;
  status = ConvertStereoMode(options_.output_stereo_mode(), &stereo_mode);
  if (!status.ok()) return status;
  // Held in a local until the stitcher exists, so that GetOutputProjectionMetadata reports nothing
  // for an initialisation that failed halfway.
  auto metadata = std::make_unique<ProjectionMetadata>();
  metadata->stereo_mode = stereo_mode;
  // Derived from the same crop as the stitcher's output camera, so the metadata describes the
  // region that is really rendered.
  const FieldOfView fov = FieldOfView::FromPanoCrop(pano_crop_);
  metadata->fov_x = fov.right - fov.left;
  metadata->fov_y = fov.top - fov.bottom;

  // Each eye at its own stored size: the turn follows the conversion.
  FrameResampler* resamplers[] = {&left_resampler_, &right_resampler_};
  for (int eye = 0; eye < 2; ++eye) {
    ScaleFrameProcessor::Options scale;
    // Input and output size are the same, so this step converts the pixel format and does not
    // scale. The size the cameras expect is reached only after the turn.
    scale.width = inputs[eye].width;
    scale.height = inputs[eye].height;
    scale.pix_fmt = AV_PIX_FMT_YUV420P;
    scale.color_range = AVCOL_RANGE_UNSPECIFIED;
    scale.sws_flags = SWS_BICUBIC;
    scale.keep_aspect_ratio = false;
    status = resamplers[eye]->Init(scale, inputs[eye]);
    if (!status.ok()) return status;
  }

  FrameStitcherOptions stitch;
  stitch.feathering = 0.1;
  stitch.feather_input_edges = true;
  stitch.feather_output_edges = true;
  stitch.feather_forward_hemisphere = true;
  // Follows the left input, the eye from which the output stream's colour range is taken too, so
  // the stitcher and the stream description agree.
  stitch.studio_swing = IsStudioSwing(inputs[0].color_range);
  stitch.blur_threshold = 0.5;
  stitch.high_quality_resampler = false;
  stitch.coordinate_map_divisor = 80;
  stitch.include_rays_behind = false;
  // These are the fisheye cameras that BuildModel let through, despite the name of the function.
  std::unique_ptr<GeneralizedCamera> left =
      GeneralizedCamera::CreateSimplePinholeCamera(model_.View(left_view_id_)->Camera());
  std::unique_ptr<GeneralizedCamera> right =
      GeneralizedCamera::CreateSimplePinholeCamera(model_.View(right_view_id_)->Camera());
  if (left == nullptr || right == nullptr) {
    return util::InvalidArgumentError("Model camera(s) cannot be used for stitching.");
  }
  // One output camera serves both eyes, as both show the same region at the same size.
  std::unique_ptr<GeneralizedCamera> output =
      GeneralizedCamera::CreateCroppedEquirectCamera(pano_crop_);
  if (output == nullptr) {
    return util::InvalidArgumentError("Invalid output crop: " + pano_crop_.ToString());
  }
  // The stitcher takes over all three cameras. The order left, right fixes the indices 0 and 1
  // that ProcessImpl passes to Stitch.
  stitcher_ = std::make_unique<StereoCameraFrameStitcher>(stitch, std::move(left), std::move(right),
                                                          std::move(output), nullptr);
  projection_metadata_ = std::move(metadata);
  initialized_ = true;
  return util::OkStatus();
}

util::Status StitchFrameProcessor::ProcessImpl(const std::vector<AVDatagram*>& inputs,
                                               const std::vector<AVDatagram*>& outputs) {
  if (!initialized_) return util::FailedPreconditionError("StitchFrameProcessor is not initialized");
  // The output is checked before any input is touched, so a wrong buffer costs no conversion.
  util::StatusOr<Frame> output = YUV420PFrame(outputs[0]->frame(), output_info_.width,
                                              output_info_.height, "The output");
  if (!output.ok()) return output.status();

  util::StatusOr<AVFrame**> left_frame = left_resampler_.Resample(inputs[0]);
  if (!left_frame.ok()) return left_frame.status();
  util::StatusOr<AVFrame**> right_frame = right_resampler_.Resample(inputs[1]);
  if (!right_frame.ok()) return right_frame.status();
  // The turn comes after the conversion, so the turner works on planar 4:2:0 frames whatever the
  // format of the input.
  util::StatusOr<const AVFrame*> left_shown = turners_[0].Turn(*left_frame.value());
  if (!left_shown.ok()) return left_shown.status();
  util::StatusOr<const AVFrame*> right_shown = turners_[1].Turn(*right_frame.value());
  if (!right_shown.ok()) return right_shown.status();
  // BuildModel required both cameras to have the size of the turned videos, so the left one can
  // supply the expected size for both eyes. For an eye with a quarter turn this differs from its
  // stored size.
  const vision::sfm::Camera& camera = model_.View(left_view_id_)->Camera();
  util::StatusOr<Frame> left = YUV420PFrame(*left_shown, camera.ImageSizeX(),
                                            camera.ImageSizeY(), "The left frame");
  if (!left.ok()) return left.status();
  util::StatusOr<Frame> right = YUV420PFrame(*right_shown, camera.ImageSizeX(),
                                             camera.ImageSizeY(), "The right frame");
  if (!right.ok()) return right.status();

  // The output buffer has to be set before the first eye is stitched, as each call of Stitch takes
  // only the input frame and the index of its eye.
  util::Status status = stitcher_->SetOutputBuffer(*output);
  if (!status.ok()) return status;
  status = stitcher_->Stitch(0, *left);
  if (!status.ok()) return status;
  status = stitcher_->Stitch(1, *right);
  if (!status.ok()) return status;
  // Comes after both eyes, so that one flush covers the whole output frame before it goes back to
  // the caller.
  stitcher_->FlushOutput();
  return util::OkStatus();
}

}  // namespace lathe
}  // namespace vr_pelton
