#include "vr/pelton/editor/util/inject_metadata_job.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "util/files/file_records.h"
#include "util/files/undoable_write.h"
#include "vr/pelton/editor/util/job_process.h"
#include "vr/pelton/editor/util/media_calls.h"

extern char** environ;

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
  bool operator==(const MovieBoxes& other) const {
    return read == other.read && whole == other.whole && moovs == other.moovs;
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
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return boxes;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return boxes;
    std::vector<dioptra::TopLevelBox> top;
    uint64_t end = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        dioptra::ReadTopLevelBoxes(fd, static_cast<uint64_t>(st.st_size), &top, &end)) {
      boxes.read = true;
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

// Runs the sweep of the records of ended processes (file_records.h) in the
// job program's sweep mode and waits for it, a few seconds at most: a sweep
// a share holds is then left to end on its own. In this process where that
// program cannot start.
void SweepAndWait() {
  const std::string path = JobProcessPath();
  char* const argv[] = {const_cast<char*>(path.c_str()),
                        const_cast<char*>(job_ipc::kSweepArgument), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int result = path.empty() ? ENOENT
                                  : posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    dioptra::SweepRecordedFiles();
    return;
  }
  const Clock::time_point until = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < until) {
    const pid_t ended = waitpid(pid, nullptr, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  try {
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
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
    if (now == before) return status;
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
    if (!swept) {
      SweepAndWait();
      swept = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  return util::Status(status.error_space(), status.code(),
                      absl::StrCat(status.message(), " (the rewrite of ", path,
                                   " it cut short is not settled yet: the engine's next start "
                                   "settles it)"));
}

}  // namespace

util::StatusOr<std::unique_ptr<google::protobuf::Message>> InjectMetadataJob::Process() {
  // As the caller meant it at the call: a relative path names a file of the
  // caller's working folder then, not of this process's now.
  const std::string& named = options_.output_video_path;
  const std::string path = named.empty() || named[0] == '/' ? named
                           : context_.folder.empty()        ? std::string()
                                                            : context_.folder + "/" + named;
  const bool in_place = !path.empty() && named == options_.input_video_path;
  const MovieBoxes before = in_place ? MovieBoxesOf(path) : MovieBoxes();
  std::string response;
  util::Status status = RunMediaCallInJobProcess(job_ipc::CallKind::kInject, request_, context_,
                                                 &response);
  if (!status.ok() && before.read) status = AnswerAfterFailedRewrite(path, before, status);
  if (!status.ok()) return status;
  return std::unique_ptr<google::protobuf::Message>();
}

}  // namespace lathe
}  // namespace vr_pelton
