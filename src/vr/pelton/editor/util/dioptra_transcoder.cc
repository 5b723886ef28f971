#include "vr/pelton/editor/util/dioptra_transcoder.h"

#include <fcntl.h>
#include <unistd.h>

#include "absl/strings/ascii.h"
#include "glog/logging.h"
#include "util/files/file_io.h"
#include "util/files/writer_wait.h"
#include "vr/pelton/common/path.h"
#include "vr/pelton/editor/proto/lathe_constants.h"
#include "vr/pelton/editor/tallowin/log_util.h"
#include "vr/pelton/editor/util/frame_processor_factory.h"
#include "vr/pelton/proto/pelton_error_space.h"
#include "vr/pelton/video/mp4/camera_motion_track_copy.h"
#include "vr/pelton/video/mp4/spherical_inject.h"

namespace vr_pelton {
namespace lathe {
namespace {

constexpr char kCancelled[] = "TranscodeDioptra operation was cancelled";

// The mp4 muxer refuses DNxHR; finding out after the whole encode would
// waste it.
util::Status ValidateCodecContainer(VideoCodecId codec, const std::string& output_path) {
  const std::string ext = absl::AsciiStrToLower(std::string(file::Extension(output_path)));
  if (codec == VIDEO_CODEC_ID_DNXHR && ext != "mov") {
    return PeltonStatus(PeltonError::INVALID_ARGUMENT_ERROR,
                        "Video codec DNxHR cannot be written to a '." + ext +
                            "' file. Supported: '.mov'");
  }
  return util::OkStatus();
}

}  // namespace

DioptraTranscoder::DioptraTranscoder(const Options& options,
                                     std::unique_ptr<VrFrameProcessor> processor)
    : options_(options), processor_(std::move(processor)) {}

// The processor goes first; the transcoder, which only points at it, then
// finishes a file left open by a failure or a cancel.
DioptraTranscoder::~DioptraTranscoder() { processor_.reset(); }

double DioptraTranscoder::GetProgress() const {
  if (ran_in_job_process_.load()) {
    std::lock_guard<std::mutex> lock(process_mutex_);
    return process_ != nullptr ? process_->progress() : process_progress_.load();
  }
  return started_.load() ? transcoder_.GetProgress() : 0.0;
}

util::Status DioptraTranscoder::Cancel() {
  cancelled_.store(true);
  std::lock_guard<std::mutex> lock(process_mutex_);
  if (process_ != nullptr) process_->Cancel();
  return util::OkStatus();
}

util::Status DioptraTranscoder::Pause(bool paused) {
  pause_.SetPauseState(paused);
  std::lock_guard<std::mutex> lock(process_mutex_);
  if (process_ != nullptr) process_->Pause(paused);
  return util::OkStatus();
}

util::Status DioptraTranscoder::Step() {
  if (progress_listener_) progress_listener_(transcoder_.GetProgress());
  pause_.BlockWhilePaused();
  if (cancelled_.load()) {
    LOG(INFO) << kCancelled;
    return util::CancelledError(kCancelled);
  }
  return util::OkStatus();
}

util::StatusOr<std::unique_ptr<google::protobuf::Message>> DioptraTranscoder::Process() {
  util::Status status = CheckRequest();
  if (status.ok()) {
    status = options_.job_process_request.empty() ? ConvertInPlace({}) : RunInJobProcess();
  }
  if (!status.ok()) return status;
  return std::unique_ptr<google::protobuf::Message>();
}

util::Status DioptraTranscoder::RunInJobProcess() {
  // The caller's folder as it is now: followed where it was moved, the job
  // failed naming it where it was removed.
  util::StatusOr<CallContext> context = options_.call_context.Now(
      options_.input_video_paths, {options_.output_video_path, options_.output_mesh_path});
  if (!context.ok()) return context.status();
  JobProcess* process;
  util::Status status;
  bool ahead = false;
  // The one started ahead (at the load) serves when it is idle; one that
  // ended meanwhile makes way for a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<JobProcess> unusable;
    {
      // Before the process starts, so that a cancel ends its start too. A
      // pause or cancel that came earlier is passed on; later ones find it.
      std::lock_guard<std::mutex> lock(process_mutex_);
      unusable = std::move(process_);
      process_ = attempt == 0 ? JobProcess::TakeStartedAhead(/*for_conversion=*/true)
                              : std::make_unique<JobProcess>();
      process = process_.get();
      if (pause_.IsPaused()) process->Pause(true);
      if (cancelled_.load()) process->Cancel();
      if (usage_record() != nullptr) process->AskForUsageRecord();
    }
    unusable.reset();
    ahead = process->pid() > 0;
    // The whole job, its files included, is the process's: this one only
    // waits for it, and a share that stops answering holds that process
    // alone.
    status = process->Start(job_ipc::CallKind::kTranscode, options_.job_process_request,
                            *context);
    if (!(ahead && util::IsUnavailable(status))) break;
  }
  const bool fall_back = util::IsUnavailable(status);
  if (status.ok()) {
    ran_in_job_process_.store(true);
    status = process->Wait();
    process_progress_.store(process->progress());
  }
  if (!fall_back && usage_record() != nullptr) usage_record()->Set(process->usage_record());
  // A process that did not report the job's end was killed or died, maybe
  // in the middle of a write: its partial file never takes the output's
  // name, but a copy of its finished file over the output that it cut is
  // finished. That is settled before the answer, which then says what the
  // name holds: the job's file (a conversion copies only over its output),
  // or, failing, what was there. One that could not serve made nothing.
  //
  // A cancel is answered whatever the storage does: where the settling
  // waits on storage that stopped answering, the job is CANCELLED at once,
  // and its answer says what the output's name may hold until then.
  bool unsettled = false;
  if (!fall_back && !process->ReportedItsEnd() &&
      !SettleAfterDeadJob(process, util::IsCancelled(status), &unsettled).empty() &&
      !status.ok()) {
    LOG(WARNING) << status.message() << "; its copy over " << options_.output_video_path
                 << " was finished: the output holds the converted video";
    status = util::OkStatus();
  } else if (unsettled && util::IsCancelled(status)) {
    std::string names = "\"" + options_.output_video_path + "\"";
    if (!options_.output_mesh_path.empty()) {
      names += " and \"" + options_.output_mesh_path + "\"";
    }
    status = util::CancelledError(CancelledOnStalledStorage(names, process->PlacingBegun()));
    LOG(WARNING) << status.message();
    unsettled_.store(true);
  }
  std::unique_ptr<JobProcess> ended;
  {
    std::lock_guard<std::mutex> lock(process_mutex_);
    ended = std::move(process_);
  }
  ended.reset();
  if (!fall_back) return status;
  LOG(WARNING) << status.message() << "; the conversion runs in the engine's own process";
  // Nor can that program sweep: this process does, off the job's thread.
  StartSweep();
  return RunInCallContext(*context, [this] {
    // Read here, on the job's thread, as the job process would have.
    if (usage_record() != nullptr) {
      usage_record()->Set(
          LogUtil::UsageRecordOf(job_ipc::CallKind::kTranscode, options_.job_process_request));
    }
    return ConvertInPlace({});
  });
}

util::Status DioptraTranscoder::CheckRequest() const {
  if (options_.input_video_paths.empty()) {
    return util::InvalidArgumentError("input_video_path(s) must be specified");
  }
  if (options_.output_video_path.empty()) {
    return util::InvalidArgumentError("output_video_path must be specified");
  }
  if (processor_ == nullptr) return util::InvalidArgumentError("frame_processor must be specified");
  return ValidateCodecContainer(options_.codec, options_.output_video_path);
}

util::Status DioptraTranscoder::CheckFiles() const {
  for (const std::string& input : options_.input_video_paths) {
    util::Status status = CheckInputVideoFile(input);
    if (!status.ok()) return status;
  }
  util::Status status =
      CheckFileKind(options_.output_video_path, "Output video", true);
  if (!status.ok()) return status;
  // The mesh too, before the video's file is made.
  if (!options_.output_mesh_path.empty()) {
    status = CheckFileKind(options_.output_mesh_path, "Output mesh", true);
    if (!status.ok()) return status;
  }
  // Writing the output would truncate an input before a frame of it was read;
  // the mesh is written before the first frame.
  const std::vector<std::string> outputs = {options_.output_video_path, options_.output_mesh_path};
  std::vector<std::string> inputs = options_.input_video_paths;
  inputs.insert(inputs.end(), options_.other_input_paths.begin(), options_.other_input_paths.end());
  status = CheckOutputsAreNotInputs(inputs, outputs);
  if (!status.ok()) return status;
  return CheckOutputsAreDistinct(outputs);
}

util::Status DioptraTranscoder::RunInThisProcess(const std::function<void()>& on_placed) {
  util::Status status = CheckRequest();
  if (!status.ok()) return status;
  return ConvertInPlace(on_placed);
}

util::Status DioptraTranscoder::ConvertInPlace(const std::function<void()>& on_placed) {
  util::Status status = CheckFiles();
  if (!status.ok()) return status;
  // A cancel ends a wait for another writer of the output at once, and
  // the placement and the fallback that writes the file anew wait no
  // longer in all than one wait.
  const dioptra::OneBoundForWaits bound;
  const dioptra::CancelReachesWaits reach([this] { return cancelled_.load(); });
  OutputPlacement placement(options_.output_video_path, on_placed);
  status = placement.Begin();
  if (!status.ok()) return status;
  // The encoder writes through the descriptor of the partial file's
  // creation, never its name, which another user who may write the folder
  // could have pointed elsewhere meanwhile.
  encode_path_ = placement.written();
  encode_name_ = placement.partial();
  rewrite_path_ = placement.written();
  const util::Status converted = Convert();
  // Until now nothing of the output's name was touched.
  if (placing_listener_) placing_listener_(converted.ok());
  return placement.Finish(converted);
}

util::Status DioptraTranscoder::Convert() {
  util::Status status;

  // The inputs as the decoders open them: what is carried over after the
  // encode comes from the files they read, also once one was renamed, moved
  // or removed meanwhile. Messages name each as the user gave it.
  std::vector<dioptra::HeldPath> inputs;
  for (const std::string& path : options_.input_video_paths) {
    inputs.push_back(dioptra::HeldPath::File(path, path));
    FfmpegDecoder::Options decoder;
    decoder.input_filename = path;
    decoder.types_to_decode = {AVMEDIA_TYPE_VIDEO};
    decoder.decoded_only = false;
    status = transcoder_.AddDecoder(decoder);
    if (!status.ok()) return status;
  }
  status = transcoder_.AddProcessor(processor_.get());
  if (!status.ok()) return status;

  FfmpegEncoder::Options encoder;
  encoder.output_filename = encode_path_;
  if (encode_name_ != encode_path_) encoder.named_as = encode_name_;
  encoder.types_to_encode = {AVMEDIA_TYPE_VIDEO};
  encoder.types_to_ignore = {};
  // ffmpeg's muxers cannot write camera-motion tracks; the track is carried
  // over after the encode instead (or left out when asked).
  encoder.codec_tags_to_drop = {"camm"};
  if (options_.quality < 0 || options_.quality > 3) {
    return util::InvalidArgumentError("Failed to convert CodecQualityProfile: " +
                                      std::to_string(options_.quality));
  }
  encoder.quality = options_.quality;
  if (options_.kbitrate > 0) {
    encoder.bit_rate = int64_t{options_.kbitrate} * 1000;
    LOG(INFO) << "Configuring video encoder with bitrate " << encoder.bit_rate << " bits/sec";
  } else {
    encoder.bit_rate = 0;
    LOG(INFO) << "Allowing encoder to choose bitrate";
  }
  encoder.codec_id = ToAVCodecId(options_.codec);
  encoder.pix_fmt = AV_PIX_FMT_NONE;
  encoder.color_range = AVCOL_RANGE_MPEG;
  encoder.keep_display_matrix = options_.keep_display_matrix;
  status = transcoder_.InitEncoder(encoder);
  if (!status.ok()) return status;

  started_.store(true);
  status = transcoder_.Process([this] { return Step(); });
  if (!status.ok()) return status;

  // The encoder wrote through its own descriptor; the rewrites reach the
  // same file through the one the placement holds, whatever became of its
  // folder meanwhile (renamed, or its search right taken away).
  const std::string& output = rewrite_path_;
  {
    const size_t index = static_cast<size_t>(transcoder_.audio_source_index());
    const std::string& source = options_.input_video_paths[index];
    const bool is_held = index < inputs.size() && inputs[index].held();
    const std::string held = is_held ? inputs[index].path() : source;
    util::StatusOr<CarriedOver> carried =
        CarryOverFromSource(held, output, !options_.drop_motion_track,
                            dioptra::InPlaceRewrite::kCompact);
    if (!carried.ok()) {
      // Named while the input is held.
      const util::Status& failed = carried.status();
      return util::Status(failed.error_space(), failed.code(),
                          dioptra::PathsForUser(failed.message()));
    }
  }

  if (!options_.inject_spherical_metadata) return util::OkStatus();
  util::StatusOr<absl::optional<VrFrameProcessor::ProjectionMetadata>> metadata =
      processor_->GetOutputProjectionMetadata();
  if (!metadata.ok()) return metadata.status();
  if (!metadata.value().has_value()) return util::OkStatus();
  const VrFrameProcessor::ProjectionMetadata& projection = *metadata.value();
  util::StatusOr<VideoInfo> video = transcoder_.GetOutputVideoInfo();
  if (!video.ok()) return video.status();
  InjectSphericalMetadataOptions inject;
  inject.input_path = output;
  inject.output_path = output;
  inject.stereo_mode = projection.stereo_mode;
  inject.meshes = projection.meshes;
  inject.fov_x = projection.fov_x;
  inject.fov_y = projection.fov_y;
  inject.inject_v1 = true;
  inject.width = video.value().width;
  inject.height = video.value().height;
  // The job's own file, just encoded: nothing of the user's to keep whole
  // through a crash, so the movie box is rewritten where it lies.
  inject.in_place = dioptra::InPlaceRewrite::kCompact;
  status = InjectSphericalMetadata(inject);
  if (!status.ok()) {
    return util::Status(status.error_space(), status.code(),
                        "Failed to inject spherical metadata after transcode: " + status.message());
  }
  return util::OkStatus();
}

util::StatusOr<std::unique_ptr<DioptraTranscoder>> MakeTranscodeJob(
    const AddTranscodeJobRequest& request) {
  std::unique_ptr<VrFrameProcessor> processor;
  if (request.has_frame_processor_options()) {
    util::StatusOr<std::unique_ptr<VrFrameProcessor>> created =
        CreateFrameProcessor(request.frame_processor_options(), false);
    if (!created.ok()) return created.status();
    processor = std::move(created).value();
  }
  if (!request.has_encoder_options()) {
    return util::InvalidArgumentError("AddTranscodeJobRequest must contain EncoderOptions");
  }
  const EncoderOptions& encoder = request.encoder_options();
  DioptraTranscoder::Options options;
  options.input_video_paths.assign(request.input_video_paths().begin(),
                                   request.input_video_paths().end());
  options.output_video_path = request.output_video_path();
  if (request.frame_processor_options().processor_type() == FrameProcessorOptions::TYPE_DIOPTRA) {
    const DioptraFrameProcessorOptions& dioptra =
        request.frame_processor_options().dioptra_frame_processor_options();
    options.output_mesh_path = dioptra.output_mesh_path();
    options.other_input_paths = {dioptra.projection_parameters().input_source_path(),
                                 dioptra.motion_parameters().input_source_path()};
  }
  options.quality = encoder.video_quality_profile();
  options.kbitrate = encoder.video_kbitrate();
  options.codec = encoder.video_encoder_codec();
  options.drop_motion_track = encoder.drop_motion_track();
  options.keep_display_matrix =
      request.frame_processor_options().processor_type() == FrameProcessorOptions::TYPE_SCALE;
  options.inject_spherical_metadata = true;
  options.job_process_request = request.SerializeAsString();
  // Made as the call is made, on the caller's thread; the job runs later.
  options.call_context = CallContext::OfThisProcess();
  if (options.codec != VIDEO_CODEC_ID_H264 && options.codec != VIDEO_CODEC_ID_DNXHR) {
    return util::InvalidArgumentError("Unsupported video_encoder_codec: " +
                                      std::to_string(static_cast<int>(options.codec)));
  }
  util::Status valid = ValidateCodecContainer(options.codec, options.output_video_path);
  if (!valid.ok()) return valid;
  return std::make_unique<DioptraTranscoder>(options, std::move(processor));
}

scrivel::VREvent_EventType TranscodeEventType(UserFlow user_flow) {
  static const scrivel::VREvent_EventType kByFlow[] = {
      scrivel::VREvent::DIOPTRA_LATHE_VIDEO_CONVERT, scrivel::VREvent::DIOPTRA_LATHE_VIDEO_PUBLISH,
      scrivel::VREvent::DIOPTRA_LATHE_VIDEO_STITCH};
  const int index = static_cast<int>(user_flow) - 1;
  if (index < 0 || index >= 3) {
    LOG(ERROR) << "Unsupported UserFlow enum: " << static_cast<int>(user_flow);
    return scrivel::VREvent::DIOPTRA_LATHE_VIDEO_CONVERT;
  }
  return kByFlow[index];
}

}  // namespace lathe
}  // namespace vr_pelton
