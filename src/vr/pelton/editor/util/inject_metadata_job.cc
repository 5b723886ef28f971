#include "vr/pelton/editor/util/inject_metadata_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "util/files/file_records.h"
#include "util/files/same_file.h"
#include "util/files/undoable_write.h"
#include "vr/pelton/editor/util/idle_processes.h"
#include "vr/pelton/editor/util/job_process.h"
#include "vr/pelton/editor/util/media_calls.h"

namespace vr_pelton {
namespace lathe {
namespace {

using Clock = std::chrono::steady_clock;
using job_ipc::MovieBoxes;

// How long the engine waits for the movie boxes of a file an injection
// rewrites in place: before the rewrite, and at each look after one whose
// process died. A job process held longer (by a share that stopped
// answering) is then ended, within the few seconds a cancel takes.
constexpr auto kInPlaceAnswerWait = std::chrono::seconds(5);
constexpr auto kAfterRewriteReadWait = std::chrono::seconds(10);

// The movie boxes of the regular file at `path`, read here (the job
// process's side of the reading; in the host only where no job process
// serves). Read only; never written.
MovieBoxes ReadMovieBoxes(const std::string& path) {
  MovieBoxes boxes;
  struct stat st;
  // Only a regular file is opened: an open of a device may act on it.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return boxes;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return boxes;
  std::vector<dioptra::TopLevelBox> top;
  uint64_t end = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      dioptra::ReadTopLevelBoxes(fd, static_cast<uint64_t>(st.st_size), &top, &end)) {
    boxes.read = true;
    boxes.device = st.st_dev;
    boxes.inode = st.st_ino;
    boxes.numbers_kept = dioptra::KeepsFileNumbers(fd);
    boxes.whole = end == static_cast<uint64_t>(st.st_size);
    for (const dioptra::TopLevelBox& box : top) {
      if (box.type == "moov") boxes.moovs.push_back({box.at, box.size});
    }
  }
  close(fd);
  return boxes;
}

// ReadMovieBoxes in this process, on a thread of its own, waited for until
// `until`: a share that stops answering holds that thread, never the job.
// Unread, and `*answered` false, when it cannot be told in time.
MovieBoxes MovieBoxesInThisProcess(const std::string& path, Clock::time_point until,
                                   bool* answered) {
  *answered = false;
  auto task = std::make_shared<std::packaged_task<MovieBoxes()>>([path] {
    return ReadMovieBoxes(path);
  });
  std::future<MovieBoxes> result = task->get_future();
  // The thread may outlive whatever loaded this module.
  KeepThisModuleLoaded();
  try {
    std::thread([task] { (*task)(); }).detach();
  } catch (const std::system_error&) {
    return MovieBoxes();
  }
  if (result.wait_until(until) != std::future_status::ready) return MovieBoxes();
  *answered = true;
  return result.get();
}

// Cancels the job process it watches once `until` has passed: one that a
// share which stopped answering holds is then ended as a cancel ends it,
// within seconds, and the wait for it with it.
class CancelAt {
 public:
  explicit CancelAt(Clock::time_point until) {
    try {
      thread_ = std::thread([this, until] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_until(lock, until, [this] { return over_; })) return;
        fired_ = true;
        if (process_ != nullptr) process_->Cancel();
      });
    } catch (const std::system_error&) {
    }
  }
  ~CancelAt() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      over_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  CancelAt(const CancelAt&) = delete;
  CancelAt& operator=(const CancelAt&) = delete;

  // False where the system refused its thread: nothing would end the wait.
  bool watching() const { return thread_.joinable(); }
  // From now on the process cancelled at `until` is `process` (null: none),
  // at once when that has passed; it is not used once another is set.
  void Watch(JobProcess* process) {
    std::lock_guard<std::mutex> lock(mutex_);
    process_ = process;
    if (process_ != nullptr && fired_) process_->Cancel();
  }
  bool fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool over_ = false;
  bool fired_ = false;
  JobProcess* process_ = nullptr;
  std::thread thread_;
};

// The movie boxes of `path` (absolute), read in a job process, as the
// injection itself is: nothing of the host's opens the user's file. Waited
// for until `until`; a process held longer (by a share that stopped
// answering) is cancelled and ended, and the boxes are unread, `*answered`
// false. Read in this process only where no job process can serve (the
// program is missing or unusable), as every call then is.
MovieBoxes MovieBoxesOf(const std::string& path, const CallContext& context,
                        Clock::time_point until, bool* answered) {
  *answered = false;
  const JobProcess::ShortCall counted;
  CancelAt cancel(until);
  if (!cancel.watching()) return MovieBoxes();
  util::Status status;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<JobProcess> process =
        attempt == 0 ? JobProcess::TakeStartedAhead() : std::make_unique<JobProcess>();
    const bool ahead = process->pid() > 0;
    cancel.Watch(process.get());
    status = process->Start(job_ipc::CallKind::kMovieBoxes, path, context);
    // One started ahead, or idle since its last call, may have ended since:
    // a new one serves.
    if (util::IsUnavailable(status) && ahead) {
      cancel.Watch(nullptr);
      continue;
    }
    if (util::IsUnavailable(status)) {
      cancel.Watch(nullptr);
      break;
    }
    if (status.ok()) status = process->Wait();
    cancel.Watch(nullptr);
    MovieBoxes boxes;
    const std::string response = process->response();
    job_ipc::Reader in(response);
    const bool read = status.ok() && job_ipc::ReadMovieBoxes(&in, &boxes);
    if (status.ok() && !read) LOG(WARNING) << "The job process answered no movie boxes for " << path;
    if (!status.ok() && !cancel.fired()) {
      LOG(WARNING) << "Cannot read the movie boxes of " << path << ": " << status.message();
    }
    JobProcess::AfterShortCall(std::move(process));
    if (!util::IsResourceExhausted(status)) JobProcess::StartOneAhead();
    *answered = read;
    return read ? boxes : MovieBoxes();
  }
  LOG(WARNING) << status.message() << "; the movie boxes of " << path
               << " are read in the engine's own process";
  return MovieBoxesInThisProcess(path, until, answered);
}

// The answer of an injection into `path` itself whose job failed with
// `status`, the file's movie boxes having been `before` its start: a
// process that died mid-rewrite leaves it to a sweep, which settles it to
// one movie box, the new one where it was written whole. Once settled, the
// job completed exactly when that box is a new one; else it failed with
// its cause.
util::Status AnswerAfterFailedRewrite(const std::string& path, const CallContext& context,
                                      const MovieBoxes& before, const util::Status& status) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
  bool swept = false;
  while (true) {
    bool answered = false;
    const MovieBoxes now =
        MovieBoxesOf(path, context, Clock::now() + kAfterRewriteReadWait, &answered);
    // A share that stopped answering would hold each later reading too.
    if (!answered) break;
    // As it was: a failure that changed nothing, or one put back.
    if (now == before || now.AnotherFileThan(before)) return status;
    if (now.read && now.whole && now.moovs.size() == 1) {
      bool earlier = false;
      for (const auto& moov : before.moovs) earlier = earlier || moov == now.moovs[0];
      if (earlier) return status;
      LOG(WARNING) << "The metadata injection into " << path
                   << " was complete when its process ended (" << status.message()
                   << "): the file holds the new metadata";
      return util::OkStatus();
    }
    if (Clock::now() >= until) break;
    // The host's settling of the dead process found nothing to settle where
    // another sweep held the record: one more sweep, then its end awaited.
    if (!swept) {
      StartSweep();
      swept = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return util::Status(status.error_space(), status.code(),
                      absl::StrCat(status.message(), " (the rewrite of ", path,
                                   " it cut short is not settled yet: the engine's next start "
                                   "settles it)"));
}

// `path` without its empty and "." components: the same name however
// spelled that way, told without asking its file system ("..", which a
// link on the way may lead elsewhere, is kept).
std::string WithoutDots(const std::string& path) {
  std::string out = !path.empty() && path[0] == '/' ? "/" : "";
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    at = end + 1;
  }
  return out;
}

// Where the injection into `output` rewrites `input` in place, its movie
// boxes before, for the answer to look at what the rewrite left; else
// nothing read. Told here without asking the file system: a share that
// stopped answering would hold the job queue and the host's exit (a thread
// waiting on it holds the exit too). The job process decides by identity
// (a link, a case-folding spelling), and where that differs from this its
// answer stands. The boxes are read in a job process, waited for a few
// seconds.
MovieBoxes BeforeRewriteInPlace(const std::string& input, const std::string& output,
                                const CallContext& context) {
  if (output.empty() || WithoutDots(input) != WithoutDots(output)) return MovieBoxes();
  bool answered = false;
  MovieBoxes boxes = MovieBoxesOf(output, context, Clock::now() + kInPlaceAnswerWait, &answered);
  if (!answered) {
    LOG(WARNING) << "The movie boxes of " << output << " could not be read within "
                 << std::chrono::duration_cast<std::chrono::seconds>(kInPlaceAnswerWait).count()
                 << " s; the injection's own answer stands";
  }
  return boxes;
}

}  // namespace

util::StatusOr<std::unique_ptr<google::protobuf::Message>> InjectMetadataJob::Process() {
  // As the caller meant it at the call: a relative path names a file of the
  // caller's working folder then, not of this process's now.
  util::StatusOr<CallContext> context =
      context_.Now({options_.input_video_path}, {options_.output_video_path});
  if (!context.ok()) return context.status();
  const auto as_called = [&context](const std::string& named) {
    return named.empty() || named[0] == '/' ? named
           : context->folder.empty()        ? std::string()
                                            : context->folder + "/" + named;
  };
  const std::string path = as_called(options_.output_video_path);
  const MovieBoxes before =
      BeforeRewriteInPlace(as_called(options_.input_video_path), path, *context);
  std::string response;
  std::string usage;
  util::Status status = RunMediaCallInJobProcess(job_ipc::CallKind::kInject, request_, *context,
                                                 &response, usage_record() ? &usage : nullptr);
  if (usage_record() != nullptr) usage_record()->Set(std::move(usage));
  if (!status.ok() && before.read) {
    status = AnswerAfterFailedRewrite(path, *context, before, status);
  }
  if (!status.ok()) return status;
  return std::unique_ptr<google::protobuf::Message>();
}

util::Status ServeMovieBoxes(const std::string& request, std::string* response) {
  if (request.empty() || request[0] != '/' || request.find('\0') != std::string::npos) {
    return util::InternalError("The reading of the movie boxes received a malformed request");
  }
  job_ipc::Writer out;
  job_ipc::WriteMovieBoxes(ReadMovieBoxes(request), &out);
  *response = out.data();
  return util::OkStatus();
}

}  // namespace lathe
}  // namespace vr_pelton
