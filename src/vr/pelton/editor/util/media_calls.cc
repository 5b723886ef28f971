#include "vr/pelton/editor/util/media_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <vector>
#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "util/files/file_io.h"
#include "util/files/output_files.h"
#include "vr/pelton/editor/api/job_requests.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"
#include "vr/pelton/editor/inject_mesh.h"
#include "vr/pelton/editor/photos/convert_stereo_photo.h"
#include "vr/pelton/editor/photos/merge_stereo_photo.h"
#include "vr/pelton/editor/photos/split_stereo_photo.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/util/job_process.h"

namespace vr_pelton {
namespace lathe {
namespace {

using job_ipc::CallKind;

// The folders of one call's outputs, each held by a descriptor for the
// whole call (O_PATH: only named by it, never opened on the file system).
class HeldFolders {
 public:
  HeldFolders() = default;
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;
  ~HeldFolders() {
    for (const auto& [prefix, fd] : fds_) {
      dioptra::ForgetHeldFolder(fd);
      close(fd);
    }
  }

  // `path` through its held folder; `path` as it is when its folder cannot
  // be held (the call's own open then says why). Each path held is one of
  // the call's outputs.
  std::string Hold(const std::string& path) {
    outputs_.insert(path);
    std::string prefix, base;
    dioptra::SplitFolder(path, &prefix, &base);
    if (base.empty() || base == "." || base == "..") return path;
    auto it = fds_.find(prefix);
    if (it == fds_.end()) {
      const int fd = open(dioptra::FolderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return path;
      dioptra::NameHeldFolder(fd, prefix);
      it = fds_.emplace(prefix, fd).first;
    }
    return "/proc/self/fd/" + std::to_string(it->second) + "/" + base;
  }

  // How many outputs the call writes.
  size_t outputs() const { return outputs_.size(); }

 private:
  std::map<std::string, int> fds_;
  std::set<std::string> outputs_;
};

// `status` with every path through a held folder named as the user named it.
util::Status ForUser(const util::Status& status) {
  if (status.ok()) return status;
  const std::string message = dioptra::PathsForUser(std::string(status.message()));
  if (message == status.message()) return status;
  return util::Status(status.error_space(), status.code(), message);
}

util::Status Inject(const std::string& bytes, HeldFolders& held) {
  AddInjectMetadataJobRequest request;
  if (!request.ParseFromString(bytes)) {
    return util::InternalError("The metadata injection received a malformed request");
  }
  util::StatusOr<InjectMeshOptions> made = InjectMeshOptionsFromRequest(request);
  if (!made.ok()) return made.status();
  InjectMeshOptions options = std::move(made).value();
  // An injection into the input itself rewrites that file where it lies:
  // its folder is held as an output's is.
  const bool into_input = options.output_video_path == options.input_video_path;
  options.output_video_path = held.Hold(options.output_video_path);
  if (into_input) options.input_video_path = options.output_video_path;
  // Every path the injection opens, before it opens one: a FIFO among them
  // would hold the call for ever.
  util::Status status = CheckRegularFiles({{"Input video", options.input_video_path},
                                           {"Projection source", options.input_mesh_path}},
                                          {{"Output video", options.output_video_path}});
  // One file under two inode numbers cannot be rewritten where it lies as
  // one inode is: a copy over one spelling would replace the input it reads.
  if (status.ok() && !dioptra::IsSameFile(options.input_video_path, options.output_video_path)) {
    status = CheckOutputsAreNotInputs({options.input_video_path}, {options.output_video_path});
  }
  if (status.ok()) status = InjectMesh(options);
  return ForUser(status);
}

template <typename Request>
bool Parse(const std::string& bytes, Request* request, util::Status* status) {
  if (request->ParseFromString(bytes)) return true;
  *status = util::InternalError("The photo call received a malformed request");
  return false;
}

util::Status SplitPhoto(const std::string& bytes, HeldFolders& held) {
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
  return ForUser(SplitStereoPhoto(options));
}

util::Status MergePhoto(const std::string& bytes, HeldFolders& held) {
  MergeStereoPhotoRequest request;
  util::Status status;
  if (!Parse(bytes, &request, &status)) return status;
  MergeStereoPhotoOptions options;
  options.left_eye_input_file = request.left_eye_input_file();
  options.right_eye_input_file = request.right_eye_input_file();
  options.metadata_input_file = request.metadata_input_file();
  options.output_file = request.output_file().empty() ? "" : held.Hold(request.output_file());
  return ForUser(MergeStereoPhoto(options));
}

util::Status ConvertPhoto(const std::string& bytes, HeldFolders& held) {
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
  return ForUser(ConvertStereoPhoto(options));
}

}  // namespace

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
  // Forgotten and closed at the call's end: nothing of the user's storage
  // stays held once the call is over.
  HeldFolders held;
  // Each output as it takes its name (the commit's own moment, before its
  // folder's sync and the record's removal): once all have, the call has
  // completed whatever becomes of this process.
  std::set<std::string> placed_targets;
  bool said_placed = false;
  const dioptra::PlacedListener earlier =
      dioptra::SetThreadPlacedListener([&](const std::string& target) {
        if (!placed_targets.insert(target).second) return;
        if (written) written(dioptra::PathsForUser(target));
        if (!said_placed && held.outputs() > 0 && placed_targets.size() >= held.outputs()) {
          said_placed = true;
          if (placed) placed();
        }
      });
  util::Status status;
  switch (kind) {
    case CallKind::kInject: status = Inject(request, held); break;
    case CallKind::kSplitPhoto: status = SplitPhoto(request, held); break;
    case CallKind::kMergePhoto: status = MergePhoto(request, held); break;
    case CallKind::kConvertPhoto: status = ConvertPhoto(request, held); break;
    case CallKind::kTranscode:
      status = util::InternalError("A conversion is not a media call");
      break;
  }
  dioptra::SetThreadPlacedListener(earlier);
  // Every output is where it belongs (one rewritten where it lies took no
  // new name); the rest is the answer. A call that failed after some of
  // its outputs were written keeps its own message, which names the output
  // it could not write: the engine tells which were only when the process
  // died before it could answer (RunMediaCallInJobProcess).
  if (status.ok() && !said_placed && placed) placed();
  return status;
}

util::Status RunMediaCallInJobProcess(CallKind kind, const std::string& request,
                                      const CallContext& context, std::string* response) {
  const JobProcess::ShortCall counted;
  util::Status status;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<JobProcess> process =
        attempt == 0 ? JobProcess::TakeStartedAhead() : std::make_unique<JobProcess>();
    const bool ahead = process->pid() > 0;
    status = process->Start(kind, request, context);
    // One started ahead, or idle since its last call, may have ended since
    // (with the thread that started it): a new one serves.
    if (util::IsUnavailable(status) && ahead) continue;
    if (!util::IsUnavailable(status)) {
      if (status.ok()) status = process->Wait();
      *response = process->response();
      if (!process->ReportedItsEnd()) {
        // Killed or dead, maybe mid-write: what it left is settled before
        // the answer (a cut copy over an output finished). Outputs it wrote
        // before that, and those the settling finished, hold their new
        // files: the user is told which.
        std::vector<std::string> written = process->OutputsWritten();
        for (std::string& finished : SettleAfterDeadJob(process.get(), util::IsCancelled(status))) {
          written.push_back(std::move(finished));
        }
        if (!status.ok() && !written.empty()) {
          status = util::Status(status.error_space(), status.code(),
                                absl::StrCat(status.message(), WrittenBefore(written)));
        }
      }
      JobProcess::AfterShortCall(std::move(process));
      JobProcess::StartOneAhead();
      return status;
    }
    break;
  }
  LOG(WARNING) << status.message() << "; the " << job_ipc::CallKindName(kind)
               << " runs in the engine's own process";
  return RunInCallContext(context,
                          [&] { return RunMediaCall(kind, request, nullptr, nullptr, response); });
}

}  // namespace lathe
}  // namespace vr_pelton
