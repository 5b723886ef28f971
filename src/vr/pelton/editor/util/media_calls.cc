#include "vr/pelton/editor/util/media_calls.h"


#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "util/files/file_io.h"
#include "util/files/output_files.h"
#include "util/files/same_file.h"
#include "util/files/writer_wait.h"
#include "vr/pelton/editor/api/job_requests.h"
#include "vr/pelton/editor/api/pool_handlers.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"
#include "vr/pelton/editor/inject_mesh.h"
#include "vr/pelton/editor/photos/convert_stereo_photo.h"
#include "vr/pelton/editor/photos/merge_stereo_photo.h"
#include "vr/pelton/editor/photos/split_stereo_photo.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/tallowin/log_util.h"
#include "vr/pelton/editor/util/frame_preview_renderer.h"
#include "vr/pelton/editor/util/inject_metadata_job.h"
#include "vr/pelton/editor/util/job.h"
#include "vr/pelton/editor/util/job_process.h"
#include "xmpmeta/xmp_io.h"

namespace vr_pelton {
namespace lathe {
namespace {

using job_ipc::CallKind;

// One call's outputs: the folder of each held by a descriptor for the whole
// call, and each output's word that it holds its new file.
class Outputs {
 public:
  // Each output as it takes its name (the commit's own moment, before its
  // folder's sync and the record's removal), named as the user knows it;
  // `placed` once all have: the call has completed whatever becomes of
  // this process.
  Outputs(const std::function<void(const std::string& output)>& written,
          const std::function<void()>& placed)
      : written_(written), placed_(placed) {}
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  // `path` through its held folder; `path` as it is when its folder cannot
  // be held (the call's own open then says why). Each path held is one of
  // the call's outputs.
  std::string Hold(const std::string& path) {
    std::string prefix, base;
    dioptra::SplitFolder(path, &prefix, &base);
    std::string through = path;
    if (!base.empty() && base != "." && base != "..") {
      auto it = folders_.find(prefix);
      if (it == folders_.end()) {
        dioptra::HeldPath folder = dioptra::HeldPath::Folder(dioptra::FolderOf(path), prefix);
        if (folder.held()) it = folders_.emplace(prefix, std::move(folder)).first;
      }
      if (it != folders_.end()) through = it->second.path() + base;
    }
    ++outputs_;
    return through;
  }

  // What an operation runs with an output's path as Hold gave it, the
  // moment it holds its new file.
  std::function<void(const std::string& output)> OnPlaced() {
    return [this](const std::string& output) { Placed(output); };
  }

  // The call's end: `placed` unless it was said.
  void Completed() {
    if (!said_placed_ && placed_) placed_();
    said_placed_ = true;
  }

 private:
  // Counted by placement, not by name: two outputs that name one file are
  // two placements.
  void Placed(const std::string& output) {
    ++placements_;
    if (placed_outputs_.insert(output).second && written_) written_(dioptra::PathsForUser(output));
    if (placements_ >= outputs_) Completed();
  }

  const std::function<void(const std::string& output)> written_;
  const std::function<void()> placed_;
  std::map<std::string, dioptra::HeldPath> folders_;
  size_t outputs_ = 0;
  size_t placements_ = 0;
  std::set<std::string> placed_outputs_;
  bool said_placed_ = false;
};

// `status` with every path through a held folder named as the user named it.
util::Status Named(const util::Status& status) {
  if (status.ok()) return status;
  const std::string message = dioptra::PathsForUser(std::string(status.message()));
  if (message == status.message()) return status;
  return util::Status(status.error_space(), status.code(), message);
}

util::Status Inject(const std::string& bytes, Outputs& held) {
  AddInjectMetadataJobRequest request;
  if (!request.ParseFromString(bytes)) {
    return util::InternalError("The metadata injection received a malformed request");
  }
  util::StatusOr<InjectMeshOptions> made = InjectMeshOptionsFromRequest(request);
  if (!made.ok()) return made.status();
  InjectMeshOptions options = std::move(made).value();
  // An injection into the input itself, however its name is spelled,
  // rewrites that file where it lies: its folder is held as an output's is.
  const bool into_input = dioptra::IsOneName(options.input_video_path, options.output_video_path);
  options.output_video_path = held.Hold(options.output_video_path);
  if (into_input) options.input_video_path = options.output_video_path;
  options.on_placed = held.OnPlaced();
  // Every path the injection opens, before it opens one: a FIFO among them
  // would hold the call for ever.
  util::Status status = CheckRegularFiles({{"Input video", options.input_video_path},
                                           {"Projection source", options.input_mesh_path}},
                                          {{"Output video", options.output_video_path}});
  // Every file the injection reads is an input the output must not be: a
  // copy over it would replace what is still to be read. In place, the video
  // input is the output itself, and a projection source that is that same
  // file is read whole before the rewrite begins.
  std::vector<std::string> inputs = {options.input_mesh_path};
  if (!into_input) {
    inputs.push_back(options.input_video_path);
  } else if (dioptra::IsSameFile(options.input_mesh_path, options.input_video_path)) {
    inputs.clear();
  }
  if (status.ok()) status = CheckOutputsAreNotInputs(inputs, {options.output_video_path});
  if (status.ok()) status = InjectMesh(options);
  return Named(status);
}

template <typename Request>
bool Parse(const std::string& bytes, Request* request, util::Status* status) {
  if (request->ParseFromString(bytes)) return true;
  *status = util::InternalError("The photo call received a malformed request");
  return false;
}

util::Status SplitPhoto(const std::string& bytes, Outputs& held) {
  SplitStereoPhotoRequest request;
  util::Status status;
  if (!Parse(bytes, &request, &status)) return status;
  SplitStereoPhotoOptions options;
  options.input_file = request.input_file();
  const auto output = [&held](const std::string& path) {
    return path.empty() ? path : held.Hold(path);
  };
  options.left_eye_output_file = output(request.left_eye_output_file());
  options.right_eye_output_file = output(request.right_eye_output_file());
  options.metadata_output_file = output(request.metadata_output_file());
  options.on_placed = held.OnPlaced();
  return Named(SplitStereoPhoto(options));
}

util::Status MergePhoto(const std::string& bytes, Outputs& held) {
  MergeStereoPhotoRequest request;
  util::Status status;
  if (!Parse(bytes, &request, &status)) return status;
  MergeStereoPhotoOptions options;
  options.left_eye_input_file = request.left_eye_input_file();
  options.right_eye_input_file = request.right_eye_input_file();
  options.metadata_input_file = request.metadata_input_file();
  options.output_file = request.output_file().empty() ? "" : held.Hold(request.output_file());
  options.on_placed = held.OnPlaced();
  return Named(MergeStereoPhoto(options));
}

util::Status ConvertPhoto(const std::string& bytes, Outputs& held) {
  ConvertStereoPhotoRequest request;
  util::Status status;
  if (!Parse(bytes, &request, &status)) return status;
  ConvertStereoPhotoOptions options;
  options.input_file = request.input_file();
  options.stabilize_heading = request.stabilize_heading();
  options.stabilize_pitch = request.stabilize_pitch();
  options.stabilize_roll = request.stabilize_roll();
  options.output_file = request.output_file().empty() ? "" : held.Hold(request.output_file());
  // As sent: a request without a quality asks for quality 0.
  options.jpeg_quality = request.jpeg_quality();
  options.on_placed = held.OnPlaced();
  return Named(ConvertStereoPhoto(options));
}

// The calls that only read: each answers its response when OK.
template <typename Request, typename Answer>
util::Status ReadingCall(const std::string& bytes, std::string* response,
                         const std::function<util::Status(const Request&, Answer*)>& work) {
  Request request;
  if (!request.ParseFromString(bytes)) {
    return util::InternalError("The reading call received a malformed request");
  }
  Answer answer;
  util::Status status = work(request, &answer);
  if (status.ok()) *response = answer.SerializeAsString();
  return status;
}

util::Status VideoInfo(const std::string& bytes, std::string* response) {
  GetVideoInfoRequest request;
  if (!request.ParseFromString(bytes)) {
    return util::InternalError("The reading call received a malformed request");
  }
  // Examined before it is read: a file that changes meanwhile is kept under
  // its older version, and so read again next time.
  const FileVersion version = FileVersion::Of(request.input_video_path());
  GetVideoInfoResponse_VideoInfo info;
  util::Status status = ServeVideoInfo(request, &info);
  if (status.ok()) *response = VideoInfoAnswer(version, info);
  return status;
}

// The preview session's renderer, its decoders open between its calls. A
// job process serves one session's previews and nothing else while it
// keeps them; any other call closes them first.
std::mutex preview_mutex;
std::unique_ptr<FramePreviewRenderer> preview_renderer;

util::Status RenderPreview(const GetFramePreviewRequest& request, JpegImage* preview) {
  std::lock_guard<std::mutex> lock(preview_mutex);
  if (preview_renderer == nullptr) preview_renderer = std::make_unique<FramePreviewRenderer>();
  return preview_renderer->Render(request, preview);
}

void ClosePreview() {
  std::lock_guard<std::mutex> lock(preview_mutex);
  preview_renderer.reset();
}

// The files a reading call opens, as the user named them: a process that
// dies on one (a parser's or decoder's crash) answers naming them.
std::vector<std::string> ReadsOf(CallKind kind, const std::string& request) {
  std::vector<std::string> paths;
  switch (kind) {
    case CallKind::kPhotoInfo: {
      GetPhotoInfoRequest info;
      if (info.ParseFromString(request)) paths.push_back(info.input_photo_path());
      break;
    }
    case CallKind::kVideoInfo: {
      GetVideoInfoRequest info;
      if (info.ParseFromString(request)) paths.push_back(info.input_video_path());
      break;
    }
    case CallKind::kStitchCalibration: {
      GetStitchCalibrationRequest calibration;
      if (!calibration.ParseFromString(request)) break;
      for (const auto& pair : calibration.video_file_pairs()) {
        paths.push_back(pair.left_video_file());
        paths.push_back(pair.right_video_file());
      }
      break;
    }
    case CallKind::kFramePreview: {
      GetFramePreviewRequest preview;
      if (!preview.ParseFromString(request)) break;
      for (const std::string& path : preview.input_video_paths()) paths.push_back(path);
      break;
    }
    default:
      break;
  }
  std::vector<std::string> named;
  for (std::string& path : paths) {
    if (!path.empty() && std::find(named.begin(), named.end(), path) == named.end()) {
      named.push_back(std::move(path));
    }
  }
  return named;
}

// How many outputs the call `request` of `kind` writes: each must hold its
// new file for the call to have completed.
size_t OutputsOf(CallKind kind, const std::string& request) {
  const auto count = [](std::initializer_list<const std::string*> paths) {
    std::set<std::string> named;
    for (const std::string* path : paths) {
      if (!path->empty()) named.insert(*path);
    }
    return named.size();
  };
  switch (kind) {
    case CallKind::kInject:
      return 1;
    case CallKind::kSplitPhoto: {
      SplitStereoPhotoRequest split;
      if (!split.ParseFromString(request)) return 0;
      return count({&split.left_eye_output_file(), &split.right_eye_output_file(),
                    &split.metadata_output_file()});
    }
    case CallKind::kMergePhoto: {
      MergeStereoPhotoRequest merge;
      return merge.ParseFromString(request) ? count({&merge.output_file()}) : 0;
    }
    case CallKind::kConvertPhoto: {
      ConvertStereoPhotoRequest convert;
      return convert.ParseFromString(request) ? count({&convert.output_file()}) : 0;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace

std::string VideoInfoAnswer(const FileVersion& version,
                            const GetVideoInfoResponse_VideoInfo& info) {
  job_ipc::Writer out;
  for (int64_t value :
       {version.device, version.inode, version.size, version.mtime_sec, version.mtime_nsec}) {
    out.I64(value);
  }
  out.String(info.SerializeAsString());
  return out.data();
}

bool ReadVideoInfoAnswer(const std::string& bytes, FileVersion* version,
                         GetVideoInfoResponse_VideoInfo* info) {
  job_ipc::Reader in(bytes);
  for (int64_t* value : {&version->device, &version->inode, &version->size, &version->mtime_sec,
                         &version->mtime_nsec}) {
    *value = in.I64();
  }
  const std::string serialized = in.String();
  return in.AtEnd() && info->ParseFromString(serialized);
}

std::string WrittenBefore(const std::vector<std::string>& written) {
  std::string names;
  for (const std::string& name : written) {
    absl::StrAppend(&names, names.empty() ? "" : ", ", "\"", name, "\"");
  }
  return absl::StrCat(" (", written.size() == 1 ? "this output was" : "these outputs were",
                      " written before that, whole: ", names, "; the others were not)");
}

util::Status RunMediaCall(CallKind kind, const std::string& request,
                          const std::function<void(const std::string& output)>& written,
                          const std::function<void()>& placed, std::string* response) {
  response->clear();
  // The photo calls read and write XMP with libxml2 on this thread.
  const bool xml = kind == CallKind::kSplitPhoto || kind == CallKind::kMergePhoto ||
                   kind == CallKind::kConvertPhoto || kind == CallKind::kPhotoInfo;
  if (xml && !xmpmeta::XmlStateReady()) {
    return util::ResourceExhaustedError("Cannot allocate memory for the photo's metadata");
  }
  // Let go at the call's end: nothing of the user's storage stays held once
  // the call is over.
  Outputs held(written, placed);
  // A rewrite that waits for another writer and then its copy that waits
  // again wait no longer in all than one wait.
  const dioptra::OneBoundForWaits bound;
  util::Status status;
  if (kind != CallKind::kFramePreview) ClosePreview();
  switch (kind) {
    case CallKind::kInject: status = Inject(request, held); break;
    case CallKind::kSplitPhoto: status = SplitPhoto(request, held); break;
    case CallKind::kMergePhoto: status = MergePhoto(request, held); break;
    case CallKind::kConvertPhoto: status = ConvertPhoto(request, held); break;
    case CallKind::kPhotoInfo:
      status = ReadingCall<GetPhotoInfoRequest, GetPhotoInfoResponse_PhotoInfo>(
          request, response, ServePhotoInfo);
      break;
    case CallKind::kVideoInfo: status = VideoInfo(request, response); break;
    case CallKind::kStitchCalibration:
      status = ReadingCall<GetStitchCalibrationRequest, StereoCameraCalibration>(
          request, response, ServeStitchCalibration);
      break;
    case CallKind::kFramePreview:
      status = ReadingCall<GetFramePreviewRequest, JpegImage>(request, response, RenderPreview);
      break;
    case CallKind::kMovieBoxes: status = ServeMovieBoxes(request, response); break;
    case CallKind::kTranscode:
      status = util::InternalError("A conversion is not a media call");
      break;
  }
  // Every output is where it belongs (one rewritten where it lies took no
  // new name); the rest is the answer. A call that failed after some of
  // its outputs were written keeps its own message, which names the output
  // it could not write: the engine tells which were only when the process
  // died before it could answer (RunMediaCallInJobProcess).
  if (status.ok()) held.Completed();
  return status;
}

util::Status RunCallInJobProcess(CallKind kind, const std::string& request,
                                 const CallContext& context, std::string* response,
                                 std::unique_ptr<JobProcess>* kept, bool* served,
                                 std::string* usage_record) {
  *served = false;
  const JobProcess::ShortCall counted;
  // Cancelled while it waited for room: nothing of it runs.
  if (JobCancel::ThisThreadCancelled()) {
    *served = true;
    return util::CancelledError(absl::StrCat("The ", job_ipc::CallKindName(kind), " was cancelled"));
  }
  util::Status status;
  // A session's own process first, when it has one.
  const bool own = kept != nullptr && *kept != nullptr;
  for (int attempt = own ? -1 : 0; attempt < 2; ++attempt) {
    std::unique_ptr<JobProcess> process =
        attempt < 0    ? std::move(*kept)
        : attempt == 0 ? JobProcess::TakeStartedAhead()
                       : std::make_unique<JobProcess>();
    const bool ahead = process->pid() > 0;
    if (usage_record != nullptr) process->AskForUsageRecord();
    status = process->Start(kind, request, context);
    // One started ahead, or idle since its last call, may have ended since
    // (with the thread that started it): a new one serves.
    if (util::IsUnavailable(status) && ahead) continue;
    if (!util::IsUnavailable(status)) {
      *served = true;
      if (status.ok()) status = process->Wait();
      *response = process->response();
      if (usage_record != nullptr) *usage_record = process->usage_record();
      if (!process->ReportedItsEnd()) {
        // Killed or dead, maybe mid-write: what it left is settled before
        // the answer (a cut copy over an output finished). Outputs it wrote
        // before that, and those the settling finished, hold their new
        // files: the user is told which.
        std::vector<std::string> written = process->OutputsWritten();
        // A call that only reads leaves nothing to settle: its answer does
        // not wait for a process that storage holds to exit.
        const bool only_reads = kind == CallKind::kPhotoInfo || kind == CallKind::kVideoInfo ||
                                kind == CallKind::kStitchCalibration ||
                                kind == CallKind::kFramePreview;
        const std::vector<std::string> read = ReadsOf(kind, request);
        if (!only_reads) {
          for (std::string& finished :
               SettleAfterDeadJob(process.get(), util::IsCancelled(status))) {
            written.push_back(std::move(finished));
          }
        }
        const std::set<std::string> distinct(written.begin(), written.end());
        const size_t outputs = OutputsOf(kind, request);
        if (!status.ok() && outputs > 0 && distinct.size() >= outputs) {
          // Every output holds its new file: the call completed, whatever
          // became of its process after that.
          LOG(WARNING) << status.message() << "; every output of the "
                       << job_ipc::CallKindName(kind) << " holds its new file";
          status = util::OkStatus();
        } else if (!status.ok() && !written.empty()) {
          status = util::Status(status.error_space(), status.code(),
                                absl::StrCat(status.message(), WrittenBefore(written)));
        }
        if (!status.ok() && !read.empty()) {
          std::string names;
          for (const std::string& path : read) {
            absl::StrAppend(&names, names.empty() ? "" : ", ", "\"", path, "\"");
          }
          status = util::Status(status.error_space(), status.code(),
                                absl::StrCat(status.message(), " (the ",
                                             job_ipc::CallKindName(kind), " of ", names, ")"));
        }
      }
      if (kept != nullptr) {
        // The session's next call finds it here, warm; one that cannot
        // serve again ends here, and the next call takes another. None is
        // started ahead from here: a session's thread ends with it, and so
        // would a process it started.
        if (process->ReadyForAnotherCall()) *kept = std::move(process);
        return status;
      }
      JobProcess::AfterShortCall(std::move(process));
      // Under a task limit, one more process now would only take a task
      // from the next call.
      if (!util::IsResourceExhausted(status)) JobProcess::StartOneAhead();
      return status;
    }
    break;
  }
  return status;
}

util::Status RunMediaCallInJobProcess(CallKind kind, const std::string& request,
                                      const CallContext& context, std::string* response,
                                      std::string* usage_record) {
  bool served = false;
  const util::Status status =
      RunCallInJobProcess(kind, request, context, response, nullptr, &served, usage_record);
  if (served) return status;
  LOG(WARNING) << status.message() << "; the " << job_ipc::CallKindName(kind)
               << " runs in the engine's own process";
  return RunInCallContext(context, [&] {
    if (usage_record != nullptr) *usage_record = LogUtil::UsageRecordOf(kind, request);
    return RunMediaCall(kind, request, nullptr, nullptr, response);
  });
}

}  // namespace lathe
}  // namespace vr_pelton
