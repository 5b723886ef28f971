#include "vr/pelton/editor/api/pool_handlers.h"

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/synchronization/mutex.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "glog/logging.h"
#include "vr/pelton/editor/api/api_util.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"
#include "vision/sfm/model_proto_writer.h"
#include "vr/pelton/editor/output_resolution.h"
#include "vr/pelton/editor/stitch/stereo_calibration.h"
#include "vr/pelton/editor/video_metadata_provider.h"
#include "vr/pelton/editor/photos/photo_info.h"
#include "vr/pelton/editor/proto/lathe_constants.h"
#include "vr/pelton/editor/tallowin/log_util.h"
#include "vr/pelton/editor/tallowin/tallowin_logger.h"
#include "vr/pelton/editor/util/http_util.h"
#include "vr/pelton/editor/util/idle_processes.h"
#include "vr/pelton/editor/util/lathe_util.h"
#include "vr/pelton/editor/util/media_calls.h"

namespace vr_pelton {
namespace lathe {
namespace {

constexpr size_t kLoggedBodyBytes = 1024;

template <typename Response>
Response StatusOnly(const util::Status& status) {
  Response response;
  *response.mutable_status() = ToEditorOperationResponse(status);
  return response;
}

template <typename Response>
Response LoggedPhotoResponse(scrivel::VREvent_EventType event_type,
                             const std::function<util::Status()>& operation) {
  return StatusOnly<Response>(RunLoggedPhotoOperation(event_type, operation));
}

// Runs `call`, a call of `kind` in a job process, in the memory left for
// it: its process may take no more (JobProcess), one refused memory
// failing. Refused at once where not even a small call fits; where less
// is left than a call is taken to need, a failure says what was left.
util::Status InRoomForCall(job_ipc::CallKind kind, const std::function<util::Status()>& call) {
  IdleProcesses& budget = IdleProcesses::Get();
  const uint64_t room = budget.RoomForCall();
  // As taken before this call, which may have failed small.
  const uint64_t need = budget.CallNeedNow();
  util::Status status = CheckRoomForCall(job_ipc::CallKindName(kind), room);
  if (!status.ok()) return status;
  status = call();
  return NotingLittleMemory(status, room, need);
}

// A photo call runs in a job process (media_calls.h): nothing of the host's
// opens the user's photos, so a share that stops answering holds that
// process alone, and the user's JPEG and XMP are parsed outside the host.
// `inputs` and `outputs`: the request's paths, as the user gave them.
util::Status RunPhotoCall(job_ipc::CallKind kind, const google::protobuf::Message& request,
                          const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs) {
  std::string response;
  return InRoomForCall(kind, [&] {
    util::StatusOr<CallContext> context = CallContext::OfCaller().Now(inputs, outputs);
    if (!context.ok()) return context.status();
    return RunMediaCallInJobProcess(kind, request.SerializeAsString(), *context, &response);
  });
}

// The thumbnail side the photo screen asks for.
constexpr int kPhotoThumbnailSize = 192;

// A call that only reads the user's files (`inputs`, as the user gave
// them), in a job process as the photo calls run: a parser or decoder that
// crashes on a file ends that process, not the host, and a share that stops
// answering holds that process alone. `*answer` gets what it answered.
util::Status RunReadingCall(job_ipc::CallKind kind, const google::protobuf::Message& request,
                            const std::vector<std::string>& inputs, std::string* answer) {
  return InRoomForCall(kind, [&] {
    util::StatusOr<CallContext> context = CallContext::OfCaller().Now(inputs, {});
    if (!context.ok()) return context.status();
    return RunMediaCallInJobProcess(kind, request.SerializeAsString(), *context, answer);
  });
}

util::Status RunReadingCall(job_ipc::CallKind kind, const google::protobuf::Message& request,
                            const std::vector<std::string>& inputs,
                            google::protobuf::Message* answer) {
  std::string bytes;
  util::Status status = RunReadingCall(kind, request, inputs, &bytes);
  if (status.ok() && !answer->ParseFromString(bytes)) {
    status = util::InternalError(absl::StrCat("The ", job_ipc::CallKindName(kind),
                                              " came back malformed from its process"));
  }
  return status;
}

// The video information answered lately, by the version of the file it was
// read from (FileVersion): a file asked for again, unchanged, is answered
// here without a process; a rewritten one, or another renamed over its
// path, is read again. Failures are not kept. Never destroyed: pool
// threads may still ask while the host ends.
class AnsweredVideoInfo {
 public:
  static AnsweredVideoInfo& Get() {
    static AnsweredVideoInfo* const answers = new AnsweredVideoInfo;
    return *answers;
  }

  // Some answer for `path` is kept, whatever its version.
  bool Knows(const std::string& path) {
    absl::MutexLock lock(&mutex_);
    for (const Kept& kept : kept_) {
      if (kept.path == path) return true;
    }
    return false;
  }

  bool Find(const std::string& path, const FileVersion& version,
            GetVideoInfoResponse_VideoInfo* info) {
    if (version.inode < 0) return false;
    absl::MutexLock lock(&mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->path == path && it->version == version) {
        kept_.splice(kept_.end(), kept_, it);
        *info = kept_.back().info;
        return true;
      }
    }
    return false;
  }

  void Store(const std::string& path, const FileVersion& version,
             const GetVideoInfoResponse_VideoInfo& info) {
    if (version.inode < 0) return;
    absl::MutexLock lock(&mutex_);
    kept_.push_back(Kept{path, version, info});
    while (kept_.size() > kKept) kept_.pop_front();
  }

 private:
  // As many as the metadata cache keeps.
  static constexpr size_t kKept = 10;
  struct Kept {
    std::string path;
    FileVersion version;
    GetVideoInfoResponse_VideoInfo info;
  };
  absl::Mutex mutex_;
  // Least recently asked first.
  std::list<Kept> kept_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace

std::string LoggableBody(const std::string& body) {
  if (body.size() <= kLoggedBodyBytes) return absl::CHexEscape(body);
  return absl::StrCat(absl::CHexEscape(body.substr(0, kLoggedBodyBytes)), "... (", body.size(),
                      " bytes)");
}

GetApplicationInfoResponse CheckForUpdate(const GetApplicationInfoResponse& accepted,
                                          const std::string& version_file_url) {
  GetApplicationInfoResponse response = accepted;
  ApplicationInfo* info = response.mutable_info();
  if (!version_file_url.empty()) {
    HttpUtil::Request request;
    request.url = version_file_url;
    util::StatusOr<HttpUtil::Response> fetched = HttpUtil::Get(request);
    if (!fetched.ok()) {
      LOG(ERROR) << fetched.status().message();
    } else {
      // A file that does not parse contributes nothing, not whatever part of
      // it the parser got through.
      ApplicationInfo published;
      util::Status parsed = JsonToProtoRelaxed(fetched->body, &published);
      if (parsed.ok()) {
        *info = published;
      } else {
        LOG(ERROR) << "Failed to parse latest_version.json: " << LoggableBody(fetched->body);
      }
    }
  }
  ApplicationVersionInfo* version = info->mutable_version_info();
  version->set_major_version(LatheConstants::kApplicationMajorVersion);
  version->set_minor_version(LatheConstants::kApplicationMinorVersion);
  version->set_patch_version(LatheConstants::kApplicationPatchVersion);
  version->set_build_number(kApplicationBuildNumber);
  return response;
}

util::Status ServeVideoInfo(const GetVideoInfoRequest& request,
                            GetVideoInfoResponse_VideoInfo* info) {
  const std::string& path = request.input_video_path();
  // Before the metadata cache or any reader touches the path: a FIFO would
  // hold this thread for ever.
  util::Status kind = CheckFileKind(path, "Input video", false);
  if (!kind.ok()) return kind;
  util::StatusOr<std::shared_ptr<const VideoMetadata>> metadata =
      VideoMetadataProvider::GetInstance()->Request(path);
  if (!metadata.ok()) return metadata.status();
  const VideoInfo& stream = (*metadata)->video_info;
  info->set_file_path(path);
  info->set_width(stream.width);
  info->set_height(stream.height);
  info->set_video_bitrate(stream.bit_rate);
  // An unknown rate (0/0 from a stream without timing) is 0, never NaN.
  info->set_framerate(stream.frame_rate.den != 0
                          ? static_cast<double>(stream.frame_rate.num) / stream.frame_rate.den
                          : 0.0);
  info->set_duration_ms(stream.duration_ms);

  const PeltonMetadata* parsed = (*metadata)->video_metadata.get();
  if (parsed == nullptr) return util::OkStatus();
  int optimal_width = 0, optimal_height = 0;
  if (ComputeOptimalResolutionForFullEquirectOutput(*parsed, &optimal_width, &optimal_height).ok()) {
    info->set_optimal_equirect_width(optimal_width);
    info->set_optimal_equirect_height(optimal_height);
  }
  info->set_has_motion_metadata(!parsed->camera_motion.empty());
  if (parsed->spherical_layout == nullptr) return util::OkStatus();
  const tessaly::SphericalFrameLayout& layout = *parsed->spherical_layout;
  switch (layout.projection()) {
    case tessaly::EQUIRECTANGULAR: info->set_projection_type(PROJECTION_TYPE_EQUIRECT); break;
    case tessaly::MESH: info->set_projection_type(PROJECTION_TYPE_MESH); break;
    default:
      LOG(ERROR) << "Unsupported projection type: " << static_cast<int>(layout.projection())
                 << " for file: " << path;
  }
  switch (layout.stereo_mode()) {
    case tessaly::MONO: info->set_stereo_mode(STEREO_MODE_MONO); break;
    case tessaly::LEFT_RIGHT: info->set_stereo_mode(STEREO_MODE_LEFT_RIGHT); break;
    case tessaly::TOP_BOTTOM: info->set_stereo_mode(STEREO_MODE_TOP_BOTTOM); break;
    default:
      LOG(ERROR) << "Unsupported stereo mode: " << static_cast<int>(layout.stereo_mode())
                 << " for file: " << path;
  }
  return util::OkStatus();
}

std::optional<GetVideoInfoResponse> KeptVideoInfo(const GetVideoInfoRequest& request) {
  const std::string& path = request.input_video_path();
  GetVideoInfoResponse response = StatusOnly<GetVideoInfoResponse>(util::OkStatus());
  // Only a path answered before is examined here: a file never asked for is
  // not touched by the host at all, not even by a stat a share that stops
  // answering would hold.
  if (AnsweredVideoInfo::Get().Knows(path) &&
      AnsweredVideoInfo::Get().Find(path, FileVersion::Of(path), response.mutable_video_info())) {
    return response;
  }
  return std::nullopt;
}

GetVideoInfoResponse HandleGetVideoInfo(const GetVideoInfoRequest& request) {
  const std::string& path = request.input_video_path();
  std::optional<GetVideoInfoResponse> kept = KeptVideoInfo(request);
  if (kept) return *std::move(kept);
  GetVideoInfoResponse response = StatusOnly<GetVideoInfoResponse>(util::OkStatus());
  std::string answer;
  util::Status status = RunReadingCall(job_ipc::CallKind::kVideoInfo, request, {path}, &answer);
  FileVersion version;
  if (status.ok() && !ReadVideoInfoAnswer(answer, &version, response.mutable_video_info())) {
    status = util::InternalError("The video information came back malformed from its process");
  }
  if (!status.ok()) return StatusOnly<GetVideoInfoResponse>(status);
  AnsweredVideoInfo::Get().Store(path, version, response.video_info());
  return response;
}

util::Status FillStereoCalibration(const vision::sfm::ModelProto& model,
                                   StereoCameraCalibration* calibration) {
  if (model.views_size() < 2) {
    return util::InternalError(absl::StrCat(
        "Stereo calibration produced ", model.views_size(), " camera views; two are needed"));
  }
  // A model hands its views out in no fixed order; the eyes are known by
  // their names, so a right camera never lands in the left slot.
  const std::vector<std::string> names = GetStereoViewNames();
  int left = -1, right = -1;
  for (int i = 0; i < model.views_size(); ++i) {
    if (model.views(i).name() == names[0]) left = i;
    if (model.views(i).name() == names[1]) right = i;
  }
  if (left < 0 || right < 0) {
    left = 0;
    right = 1;
  }
  *calibration->mutable_left_calibration() = model.views(left);
  *calibration->mutable_right_calibration() = model.views(right);
  return util::OkStatus();
}

util::Status ServeStitchCalibration(const GetStitchCalibrationRequest& request,
                                    StereoCameraCalibration* calibration) {
  util::StatusOr<vision::sfm::Model> model = CalibrateStereoCamera(request);
  if (!model.ok()) return model.status();
  const vision::sfm::Model copy = *model;
  vision::sfm::ModelProtoWriter writer;
  if (!copy.Write(&writer)) return util::InternalError("Writing the calibrated cameras failed");
  return FillStereoCalibration(writer.proto(), calibration);
}

GetStitchCalibrationResponse HandleGetStitchCalibration(
    const GetStitchCalibrationRequest& request) {
  std::vector<std::string> inputs;
  for (const auto& pair : request.video_file_pairs()) {
    inputs.push_back(pair.left_video_file());
    inputs.push_back(pair.right_video_file());
  }
  GetStitchCalibrationResponse response;
  const util::Status status = RunReadingCall(job_ipc::CallKind::kStitchCalibration, request,
                                             inputs, response.mutable_calibration());
  if (!status.ok()) return StatusOnly<GetStitchCalibrationResponse>(status);
  *response.mutable_status() = ToEditorOperationResponse(util::OkStatus());
  return response;
}

util::Status RunLoggedPhotoOperation(scrivel::VREvent_EventType event_type,
                                     const std::function<util::Status()>& operation) {
  const absl::Time start = absl::Now();
  util::Status status = operation();
  const int64_t duration_ms = absl::ToInt64Milliseconds(absl::Now() - start);

  scrivel::VREvent_DioptraLathe record = LogUtil::InitLatheEvent();
  scrivel::VREvent_DioptraLathe_Status* event_status = nullptr;
  switch (event_type) {
    case scrivel::VREvent::DIOPTRA_LATHE_PHOTO_SPLIT:
      event_status = record.mutable_photo_split()->mutable_status();
      break;
    case scrivel::VREvent::DIOPTRA_LATHE_PHOTO_MERGE:
      event_status = record.mutable_photo_merge()->mutable_status();
      break;
    case scrivel::VREvent::DIOPTRA_LATHE_PHOTO_CONVERT:
      event_status = record.mutable_photo_convert()->mutable_status();
      break;
    default:
      LOG(ERROR) << "Not a photo event: " << scrivel::VREvent_EventType_Name(event_type);
  }
  if (event_status != nullptr) {
    event_status->set_code(LogUtil::ConvertCode(status));
    event_status->set_duration_ms(duration_ms);
  }
  TallowinLogger::Log(LogUtil::BuildLogEvent(record, event_type, duration_ms));
  return status;
}

SplitStereoPhotoResponse HandleSplitStereoPhoto(const SplitStereoPhotoRequest& request) {
  return LoggedPhotoResponse<SplitStereoPhotoResponse>(
      scrivel::VREvent::DIOPTRA_LATHE_PHOTO_SPLIT,
      [&request] {
        return RunPhotoCall(job_ipc::CallKind::kSplitPhoto, request, {request.input_file()},
                            {request.left_eye_output_file(), request.right_eye_output_file(),
                             request.metadata_output_file()});
      });
}

MergeStereoPhotoResponse HandleMergeStereoPhoto(const MergeStereoPhotoRequest& request) {
  return LoggedPhotoResponse<MergeStereoPhotoResponse>(
      scrivel::VREvent::DIOPTRA_LATHE_PHOTO_MERGE,
      [&request] {
        return RunPhotoCall(job_ipc::CallKind::kMergePhoto, request,
                            {request.left_eye_input_file(), request.right_eye_input_file(),
                             request.metadata_input_file()},
                            {request.output_file()});
      });
}

ConvertStereoPhotoResponse HandleConvertStereoPhoto(const ConvertStereoPhotoRequest& request) {
  return LoggedPhotoResponse<ConvertStereoPhotoResponse>(
      scrivel::VREvent::DIOPTRA_LATHE_PHOTO_CONVERT,
      [&request] {
        return RunPhotoCall(job_ipc::CallKind::kConvertPhoto, request, {request.input_file()},
                            {request.output_file()});
      });
}

util::Status ServePhotoInfo(const GetPhotoInfoRequest& request,
                            GetPhotoInfoResponse_PhotoInfo* info) {
  PhotoInfoOptions options;
  options.input_photo_path = request.input_photo_path();
  options.thumbnail_size = kPhotoThumbnailSize;
  return GetPhotoInfo(options, info);
}

GetPhotoInfoResponse HandleGetPhotoInfo(const GetPhotoInfoRequest& request) {
  GetPhotoInfoResponse_PhotoInfo info;
  const util::Status status = RunReadingCall(job_ipc::CallKind::kPhotoInfo, request,
                                             {request.input_photo_path()}, &info);
  GetPhotoInfoResponse response = StatusOnly<GetPhotoInfoResponse>(status);
  if (status.ok()) *response.mutable_photo_info() = info;
  return response;
}

}  // namespace lathe
}  // namespace vr_pelton
