/*
 * Calibrates a two-camera rig from pairs of video files and loads saved calibrations. A request is
 * checked first, then all its videos are opened once to learn the frame size, which sets the scale
 * of the default model. Frames are then sampled in batches, shrunk if asked, and fed to the
 * calibrator, which must be initialised before it receives any. The solved model is finally scaled
 * back to the size of the default model. Failures travel to the caller as a status, and the first
 * one ends the work.
 */
#include "vr/pelton/editor/stitch/stereo_calibration.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "glog/logging.h"
#include "vision/sfm/estimation/initialize_camera_from_view_metadata.h"
#include "vision/sfm/ids.h"
#include "vision/sfm/model_proto_reader.h"
#include "vr/pelton/common/file_util.h"
#include "vr/pelton/editor/ffmpeg/frame_processor.h"
#include "vr/pelton/editor/ffmpeg/synchronized_decoder_list.h"
#include "vr/pelton/editor/stitch/camera_rig_type.h"
#include "vr/pelton/editor/stitch/initial_calibration_model.h"
#include "vr/pelton/editor/stitch/stitch_calibrator.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {

// The order matters: a name's place in this list is its stereo index, and the default model gives
// it the rig camera with the same number.
std::vector<std::string> GetStereoViewNames() { return {"view-0", "view-1"}; }

// Separates a bad index from a model that lacks the expected view, as can happen with a
// calibration made under other names.
util::StatusOr<uint32_t> ViewIdFromIndex(const vision::sfm::Model& model, int index) {
  const std::vector<std::string> names = GetStereoViewNames();
  if (index < 0 || index >= static_cast<int>(names.size())) {
    return util::InvalidArgumentError("Invalid stereo view index: " + std::to_string(index));
  }
  const uint32_t view_id = model.ViewIdForName(names[index]);
  if (view_id == vision::sfm::kInvalidViewId) {
    return util::InvalidArgumentError("Calibration missing view name: " + names[index]);
  }
  return view_id;
}

// A width or height below 1 keeps the rig's nominal size. The profile is checked before the
// registry is asked, so an unset profile and an unknown one get their own messages.
util::StatusOr<vision::sfm::Model> GetDefaultModel(CameraProfile profile, int width, int height) {
  std::string rig_name;
  switch (profile) {
    case CAMERA_PROFILE_ZCAM_K1PRO_30FPS:
      rig_name = "zcamdioptra";
      break;
    case CAMERA_PROFILE_ZCAM_K1PRO_60FPS:
      rig_name = "zcam60fpsdioptra";
      break;
    case CAMERA_PROFILE_UNSPECIFIED:
      return util::InvalidArgumentError("Camera profile unspecified");
    default:
      return util::InvalidArgumentError("Invalid camera profile");
  }
  const std::unique_ptr<CameraRigType> rig =
      CameraRigTypeRegistry::GetCameraRigTypeFromString(rig_name);
  if (rig == nullptr) {
    return util::FailedPreconditionError("Camera rig not found for: " + rig_name);
  }
  std::unique_ptr<vision::sfm::Model> model =
      CreateInitialCalibrationModel(*rig, GetStereoViewNames(), width, height);
  if (model == nullptr) {
    return util::FailedPreconditionError("Creating an initial model failed.");
  }
  const auto view_ids = model->ViewIds();
  for (const uint32_t view_id : *view_ids) {
    vision::sfm::View* view = model->MutableView(view_id);
    // The same step as InitializeCamerasForInitialCalibrationModel, except that a failure here
    // returns an error where that function would abort the process.
    if (!vision::sfm::InitializeCameraFromViewMetadata(view)) {
      return util::FailedPreconditionError("Failed to initialize cameras in the initial model.");
    }
    view->SetEstimated(true);
  }
  return std::move(*model);
}

FfmpegDecoder::Options GetDecoderOptions() {
  FfmpegDecoder::Options options;
  options.input_filename = "";
  options.types_to_decode = {AVMEDIA_TYPE_VIDEO};
  options.decoded_only = true;
  return options;
}

// Scales both sides by the square root of the pixel ratio, which keeps the shape: 3840x2160 with a
// target of 2073600 pixels gives s = 0.5 and 1920x1080. A target of 0 or less, or a frame already
// small enough, leaves the size alone, so frames are never enlarged.
void GetSampleSize(int width, int height, int target_pixels, int* sample_width,
                   int* sample_height) {
  *sample_width = width;
  *sample_height = height;
  // 64-bit: an 8K stereo frame pair overflows int.
  const int64_t pixels = static_cast<int64_t>(width) * height;
  if (target_pixels > 0 && pixels > target_pixels) {
    const double s = std::sqrt(static_cast<double>(target_pixels) / pixels);
    *sample_width = static_cast<int>(std::round(width * s));
    *sample_height = static_cast<int>(std::round(height * s));
  }
}

int CapNumFramesToSample(int requested) {
  if (requested > kMaxFramesToSample) {
    LOG(WARNING) << "Sampling " << kMaxFramesToSample << " frames instead of the " << requested
                 << " requested";
    return kMaxFramesToSample;
  }
  return requested;
}

// Returns samples first to first + count - 1 of an evenly spaced series of num_samples. Positions
// depend on the whole series and not on the batch, so successive batches join without gaps or
// repeats. The videos are opened anew on each call.
util::StatusOr<std::vector<FrameSample>> GetFrameSamplesBatch(
    const std::vector<std::string>& paths, const FfmpegDecoder::Options& options,
    int num_samples, int target_pixels, int first, int count) {
  SynchronizedDecoderList decoders;
  util::Status status = decoders.Init(options, paths);
  if (!status.ok()) return status;
  const util::StatusOr<VideoInfo> info = decoders.GetVideoInfo();
  if (!info.ok()) return info.status();

  ScaleFrameProcessor::Options scale;
  GetSampleSize(info->width, info->height, target_pixels, &scale.width, &scale.height);
  scale.pix_fmt = AV_PIX_FMT_RGB24;
  scale.color_range = AVCOL_RANGE_MPEG;
  scale.sws_flags = SWS_BICUBIC;
  // The target size already has the frame's proportions up to rounding, so it is used exactly as
  // computed.
  scale.keep_aspect_ratio = false;
  FrameResampler resampler;
  status = resampler.Init(scale, *info);
  if (!status.ok()) return status;

  std::vector<FrameSample> samples;
  if (num_samples <= 0) return samples;
  // Clips the last batch: with 10 samples and a batch of 4 starting at 8, only samples 8 and 9
  // remain.
  const int end = std::min(num_samples, first + count);
  // Dividing by one more than the count keeps samples off both ends of the video. Four samples
  // fall at 0.2, 0.4, 0.6 and 0.8 of its length.
  const double step = 1.0 / (num_samples + 1);
  for (int i = std::max(first, 0); i < end; ++i) {
    status = decoders.Seek((i + 1) * step);
    if (!status.ok()) return status;
    std::vector<AVDatagram> datagrams(paths.size());
    // These pointers refer into datagrams, which already has its final size. Growing that vector
    // afterwards would leave them dangling.
    std::vector<AVDatagram*> slots;
    for (AVDatagram& datagram : datagrams) slots.push_back(&datagram);
    status = decoders.Read(slots);
    if (!status.ok()) return status;
    // One sample holds an image from each video at the same position, in the order of paths.
    FrameSample sample(paths.size());
    for (size_t k = 0; k < paths.size(); ++k) {
      const util::StatusOr<AVFrame**> frame = resampler.Resample(&datagrams[k]);
      if (!frame.ok()) return frame.status();
      AVFrameToRGBWimageBuffer(**frame, &sample[k]);
    }
    samples.push_back(std::move(sample));
  }
  return samples;
}

util::StatusOr<std::vector<FrameSample>> GetFrameSamples(const std::vector<std::string>& paths,
                                                         const FfmpegDecoder::Options& options,
                                                         int num_samples, int target_pixels) {
  // Takes the whole series as a single batch, so every sampled image is in memory at once.
  return GetFrameSamplesBatch(paths, options, num_samples, target_pixels, 0, num_samples);
}

// An unreadable file is reported as an invalid argument and unparsable contents as a file format
// error, so callers can tell the two apart.
util::StatusOr<vision::sfm::ModelProto> ModelProtoFromFile(const std::string& path) {
  std::string contents;
  if (!GetFileContents(path, &contents)) {
    LOG(ERROR) << "Unable to get calibration file contents." << " File: " << path;
    return util::InvalidArgumentError("Unable to get calibration file contents.");
  }
  vision::sfm::ModelProto proto;
  // A file that is not a model must not pass as an empty calibration.
  if (!proto.ParseFromString(contents)) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                        "Calibration file is not a valid model: " + path);
  }
  return proto;
}

util::StatusOr<vision::sfm::Model> ModelFromFile(const std::string& path) {
  util::StatusOr<vision::sfm::ModelProto> proto = ModelProtoFromFile(path);
  if (!proto.ok()) return proto.status();
  vision::sfm::ModelProtoReader reader(*proto);
  vision::sfm::Model model;
  // Contents can parse as a message and still not describe a consistent model, so this second
  // stage has its own error, with the reader's reason attached.
  const util::Status status = model.Read(reader);
  if (!status.ok()) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                        "Calibration file " + path + " holds an invalid model: " +
                            status.message());
  }
  return model;
}

util::StatusOr<vision::sfm::Model> CalibrateStereoCamera(
    const GetStitchCalibrationRequest& request) {
  if (request.video_file_pairs_size() == 0) {
    return util::InvalidArgumentError("At least one video file pair must be specified");
  }
  if (request.num_frames_to_sample() < 1) {
    return util::InvalidArgumentError("Number of frames to sample must be greater than 0");
  }
  StitchCalibrator::Options options;
  options.fix_radial_distortion = false;
  // Prior variances are divided by the number of frame pairs, so the priors are not drowned out as
  // more pairs add matches.
  options.scale_priors_by_num_pairs = true;
  options.num_threads = 8;
  options.function_tolerance = 1e-12;
  options.max_num_iterations = 100;
  StitchCalibrator calibrator(options);

  // All videos are opened once first, so a missing or unreadable file
  // fails the call before any frame is decoded.
  VideoInfo info;
  {
    // The inner scope closes these decoders before sampling opens its own. Only the video info
    // outlives it.
    std::vector<std::string> paths;
    for (const auto& pair : request.video_file_pairs()) {
      paths.push_back(pair.left_video_file());
      paths.push_back(pair.right_video_file());
    }
    SynchronizedDecoderList decoders;
    util::Status status = decoders.Init(GetDecoderOptions(), paths);
    if (!status.ok()) return status;
    util::StatusOr<VideoInfo> video_info = decoders.GetVideoInfo();
    if (!video_info.ok()) return video_info.status();
    info = *video_info;
  }

  // Built at the full video size, not the sample size, because its cameras later supply the
  // dimensions of the final model.
  util::StatusOr<vision::sfm::Model> default_model =
      GetDefaultModel(request.camera_profile(), info.width, info.height);
  if (!default_model.ok()) return default_model.status();
  util::Status status = calibrator.Initialize(*default_model);
  if (!status.ok()) return status;

  // The cap applies to each pair of videos, so a request with two pairs can sample up to twice as
  // many frames.
  const int num_samples = CapNumFramesToSample(request.num_frames_to_sample());
  for (const auto& pair : request.video_file_pairs()) {
    const std::vector<std::string> paths = {pair.left_video_file(), pair.right_video_file()};
    // Each batch is decoded, detected and matched before the next one is
    // decoded: only the matches of earlier batches stay in memory.
    for (int first = 0; first < num_samples; first += kFramesPerBatch) {
      util::StatusOr<std::vector<FrameSample>> samples =
          GetFrameSamplesBatch(paths, GetDecoderOptions(), num_samples,
                               request.target_sample_pixels(), first, kFramesPerBatch);
      if (!samples.ok()) return samples.status();
      status = calibrator.AddFrames(*samples);
      if (!status.ok()) return status;
    }
  }

  status = calibrator.ComputeModel();
  if (!status.ok()) return status;
  const auto view_ids = default_model->ViewIds();
  // Either view would do, since both were given the same width and height. Sampling may have
  // shrunk the frames, and this size brings the solved model back to the scale of the default one.
  const vision::sfm::Camera& camera = default_model->View(*view_ids->begin())->Camera();
  status = calibrator.ScaleModelToDimensions(camera.ImageSizeX(), camera.ImageSizeY());
  if (!status.ok()) return status;
  return calibrator.FinalModel();
}

}  // namespace lathe
}  // namespace vr_pelton
