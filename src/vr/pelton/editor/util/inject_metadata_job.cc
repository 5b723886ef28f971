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

// The movie boxes a file holds (where each starts, its size), and whether
// its top-level boxes cover it whole.
struct MovieBoxes {
  bool read = false;
  bool whole = false;
  std::vector<std::pair<uint64_t, uint64_t>> moovs;
  // The file read, and whether its file system keeps inode numbers.
  dev_t device = 0;
  ino_t inode = 0;
  bool numbers_kept = true;
  bool operator==(const MovieBoxes& other) const {
    return read == other.read && whole == other.whole && moovs == other.moovs;
  }
  // Whether `other` was read from another file than this one: the name
  // then leads elsewhere (another user who may write the folder moved the
  // file away and put another at its name), and what it holds tells
  // nothing of the rewrite.
  bool AnotherFileThan(const MovieBoxes& other) const {
    return read && other.read &&
           (device != other.device || (numbers_kept && inode != other.inode));
  }
};

// Reads the top-level box headers of `path` on a thread of its own, waited
// for a few seconds: a share that stops answering holds that thread, never
// the job. Unread (read false) when it cannot be told in time.
MovieBoxes MovieBoxesOf(const std::string& path) {
  auto task = std::make_shared<std::packaged_task<MovieBoxes()>>([path] {
    MovieBoxes boxes;
    struct stat st;
    // Only a regular file is opened: an open of a device may act on it.
    // Read only, to tell the answer after a failed rewrite; never written.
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
  });
  std::future<MovieBoxes> result = task->get_future();
  try {
    std::thread([task] { (*task)(); }).detach();
  } catch (const std::system_error&) {
    return MovieBoxes();
  }
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return MovieBoxes();
  return result.get();
}

// The answer of an injection into `path` itself whose job failed with
// `status`, the file's movie boxes having been `before` its start: a
// process that died mid-rewrite leaves it to a sweep, which settles it to
// one movie box, the new one where it was written whole. Once settled, the
// job completed exactly when that box is a new one; else it failed with
// its cause.
util::Status AnswerAfterFailedRewrite(const std::string& path, const MovieBoxes& before,
                                      const util::Status& status) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
  bool swept = false;
  while (true) {
    const MovieBoxes now = MovieBoxesOf(path);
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

// How long the engine waits for the file system to give the movie boxes of
// a file an injection rewrites in place.
constexpr auto kInPlaceAnswerWait = std::chrono::seconds(5);

// Where the injection into `output` rewrites `input` in place, its movie
// boxes before, for the answer to look at what the rewrite left; else
// nothing read. Told here without asking the file system: a share that
// stopped answering would hold the job queue and the host's exit (a thread
// waiting on it holds the exit too). The job process decides by identity
// (a link, a case-folding spelling), and where that differs from this its
// answer stands. The boxes are read on a thread of their own, waited for a
// few seconds.
MovieBoxes BeforeRewriteInPlace(const std::string& input, const std::string& output) {
  if (output.empty() || WithoutDots(input) != WithoutDots(output)) return MovieBoxes();
  struct Found {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    MovieBoxes boxes;
  };
  auto found = std::make_shared<Found>();
  // The thread may outlive whatever loaded this module.
  KeepThisModuleLoaded();
  try {
    std::thread([found, output] {
      MovieBoxes boxes = MovieBoxesOf(output);
      std::lock_guard<std::mutex> lock(found->mutex);
      found->boxes = std::move(boxes);
      found->done = true;
      found->done_changed.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    LOG(WARNING) << "Cannot read the movie boxes of " << output << " before its rewrite: " << e.what();
    return MovieBoxes();
  }
  std::unique_lock<std::mutex> lock(found->mutex);
  if (!found->done_changed.wait_for(lock, kInPlaceAnswerWait, [&found] { return found->done; })) {
    LOG(WARNING) << "The file system of " << output << " did not answer within "
                 << std::chrono::duration_cast<std::chrono::seconds>(kInPlaceAnswerWait).count()
                 << " s; the injection's own answer stands";
    return MovieBoxes();
  }
  return found->boxes;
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
  const MovieBoxes before = BeforeRewriteInPlace(as_called(options_.input_video_path), path);
  std::string response;
  std::string usage;
  util::Status status = RunMediaCallInJobProcess(job_ipc::CallKind::kInject, request_, *context,
                                                 &response, usage_record() ? &usage : nullptr);
  if (usage_record() != nullptr) usage_record()->Set(std::move(usage));
  if (!status.ok() && before.read) status = AnswerAfterFailedRewrite(path, before, status);
  if (!status.ok()) return status;
  return std::unique_ptr<google::protobuf::Message>();
}

}  // namespace lathe
}  // namespace vr_pelton
