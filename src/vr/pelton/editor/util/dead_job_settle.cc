// What the engine does before it answers for a job whose process died: it
// waits for the exit, then has what the process left settled.
#include "vr/pelton/editor/util/job_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "glog/logging.h"
#include "util/files/file_records.h"
#include "vr/pelton/editor/util/idle_processes.h"
#include "vr/pelton/editor/util/job_process_internal.h"

namespace vr_pelton {
namespace lathe {

namespace {

// How long the engine waits, before it answers for a job whose process
// died, for that process to exit, and then for what it left to be settled:
// a share that stops answering holds a sweep, never the answer for long.
constexpr auto kDeadJobExitWait = std::chrono::seconds(2);
// A process seen in an uninterruptible wait this many looks in a row, one
// every kHeldLook, is held by the kernel (on a share that does not answer):
// it will not exit before the share answers, and the answer does not wait.
constexpr auto kHeldLook = std::chrono::milliseconds(100);
constexpr int kHeldLooks = 3;
constexpr auto kDeadJobSettleWait = std::chrono::seconds(60);
// The memory a settling process is given room for before it starts, and
// how long it waits for that.
constexpr uint64_t kSettleRoom = 48ull << 20;
constexpr auto kSettleRoomWait = std::chrono::seconds(5);
// A cancelled job is answered at once after its kill, whatever the storage
// does: its answer waits for the settling only while that moves (uses
// processor time, reads or writes), and stops waiting once it has stood
// still this many looks in a row, one every kSettleLook (held by a share
// that stopped answering, or waiting for a record another holds), so that
// a cancel is answered within half a second of its kill. The settling goes
// on: it holds the record, and with it the output's name, until done.
constexpr auto kSettleLook = std::chrono::milliseconds(50);
constexpr int kSettleStillLooks = 4;

// Waits until `process` has exited and been collected, up to
// kDeadJobExitWait, less where the kernel holds it: false where it has not
// by then. A cancelled job's process was killed after a silence already:
// one held by the kernel at the first look is not waited for at all.
bool WaitForExit(JobProcess* process, bool cancelled) {
  struct Exit {
    std::mutex mutex;
    std::condition_variable changed;
    bool exited = false;
  };
  auto exit = std::make_shared<Exit>();
  process->WhenExited([exit] {
    std::lock_guard<std::mutex> lock(exit->mutex);
    exit->exited = true;
    exit->changed.notify_all();
  });
  const pid_t pid = process->pid();
  const auto until = std::chrono::steady_clock::now() + kDeadJobExitWait;
  int held = 0;
  const int held_looks = cancelled ? 1 : kHeldLooks;
  std::unique_lock<std::mutex> lock(exit->mutex);
  for (bool first = true; std::chrono::steady_clock::now() < until; first = false) {
    if (!first && exit->changed.wait_for(lock, kHeldLook, [&exit] { return exit->exited; })) {
      return true;
    }
    if (exit->exited) return true;
    // Not collected yet: the id is still its own.
    lock.unlock();
    const bool in_storage = HeldByTheKernel(pid);
    lock.lock();
    held = in_storage ? held + 1 : 0;
    if (held >= held_looks) break;
  }
  return exit->exited;
}

// Reads what the settling process tells on `fd` (outputs, each ending in a
// NUL) until it closes it, up to `deadline`, and while `worth_waiting`
// (unless empty), asked every kSettleLook, says so: false where either ended
// the wait first.
bool ReadSettled(int fd, std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& worth_waiting, std::vector<std::string>* placed) {
  std::string told;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto slice =
        worth_waiting ? std::min<std::chrono::milliseconds>(left, kSettleLook) : left;
    struct pollfd ready = {fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(slice.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return false;
    if (polled == 0) {
      if (worth_waiting && !worth_waiting()) return false;
      continue;
    }
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    told.append(buffer, static_cast<size_t>(n));
  }
  for (size_t at = 0, end; (end = told.find('\0', at)) != std::string::npos; at = end + 1) {
    placed->push_back(told.substr(at, end - at));
  }
  return true;
}

// Whether the settling process `settling` has moved since the last look
// (`*last`, `*still`: looks in a row without a move): true until it has
// stood still for kSettleStillLooks looks. A look that cannot be taken
// (the process ended, /proc unreadable) counts as a move: its end is
// what the wait is for.
bool SettlingMoves(SweepProcess* settling, Activity* last, int* still) {
  const Activity now = settling->Look();
  // Waiting for a processor (a loaded machine) is not standing still.
  const bool moved = !now.read || !last->read || now.state == 'R' || now.ticks != last->ticks ||
                     now.bytes != last->bytes;
  *last = now;
  *still = moved ? 0 : *still + 1;
  return *still < kSettleStillLooks;
}

// Waits, up to kSettleRoomWait, for the memory a settling process starts
// in. A job process the kernel killed for memory leaves its cgroup full
// for a moment (what it wrote still to reach the disk before its pages can
// go), and a process started then, whose first allocations come before it
// holds anything, can lose the kernel's choice to a host that holds about
// all the cgroup allows: the kernel then kills the host.
void WaitForRoomToSettle() {
  const auto until = std::chrono::steady_clock::now() + kSettleRoomWait;
  while (AvailableMemoryBytes() < kSettleRoom && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Settles what the ended job process `dead` left, then sweeps: no other
// sweep takes a dead job's records while its engine runs. In a process of
// its own that tells on `tell` (unless -1) which outputs then hold the
// job's files: true then, and that process into `*settling` (unless null).
bool StartSettle(pid_t dead, int tell, std::shared_ptr<SweepProcess>* settling = nullptr) {
  return StartSweepOrSettle(
      job_ipc::kSettleArgument + std::to_string(static_cast<long>(dead)), tell,
      "settling of what job process " + std::to_string(static_cast<long>(dead)) + " left",
      [dead] {
        dioptra::SettleRecordsOfEndedProcess(dead, kDeadJobSettleWait);
        dioptra::SweepRecordedFiles();
      },
      settling);
}

}  // namespace

bool HeldByTheKernel(pid_t pid, const std::string& root) {
  // Any of its threads: once killed, the others are gone and its first
  // thread may have ended ("Z") while one waits in the storage's request.
  const std::string tasks = root + "/proc/" + std::to_string(static_cast<long>(pid)) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (folder == nullptr) return false;
  bool held = false;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    std::string stat;
    if (!ReadKernelFile(tasks + "/" + entry->d_name + "/stat", &stat)) continue;
    // "TID (NAME) STATE ...": the name may hold anything, ")" included.
    const size_t close_paren = stat.rfind(')');
    if (close_paren != std::string::npos && close_paren + 2 < stat.size() &&
        stat[close_paren + 2] == 'D') {
      held = true;
      break;
    }
  }
  closedir(folder);
  return held;
}

std::string CancelledOnStalledStorage(const std::string& names, JobProcess::Placing placing) {
  const std::string stalled = "The conversion was cancelled, and the storage of " + names +
                              " stopped answering before the conversion was cleaned up";
  switch (placing) {
    case JobProcess::Placing::kNotYet:
      return stalled + ": each name holds what it held before the conversion, and the "
                       "unfinished video hidden beside it is removed once the storage answers "
                       "again";
    case JobProcess::Placing::kPartOnly:
      // A job that did not complete never replaces a file at its name.
      return stalled + ", as what it converted was being kept: each name holds what it held "
                       "before the conversion or, where it was free, may hold the part "
                       "converted, or a copy of it cut short, which is finished once the "
                       "storage answers again";
    case JobProcess::Placing::kWhole:
      break;
  }
  return stalled + ", as its video was being put in place: until the storage answers again, "
                   "each name may hold a copy cut short, which is finished then, or nothing "
                   "where the earlier file was moved aside, which is put back then";
}

std::vector<std::string> SettleAfterDeadJob(JobProcess* process, bool cancelled,
                                            bool* unsettled) {
  std::vector<std::string> placed;
  // Until the settling has told: what the process left may still wait on
  // its storage.
  const auto left = [unsettled](bool pending) {
    if (unsettled != nullptr) *unsettled = pending;
  };
  left(false);
  const pid_t dead = process->pid();
  if (dead <= 0) return placed;
  // A cancelled job's too: a copy over its output that had begun is
  // finished, and the answer says what the name then holds, never
  // CANCELLED for a name the settle then writes.
  if (cancelled) {
    LOG(INFO) << "The cancelled job's process " << dead << " ended before it reported its end: what "
              << "it left is settled before the answer";
  }
  // Held by the kernel (on a share that stopped answering): what it left is
  // swept whenever it exits, and the job's answer stays its failure.
  if (!WaitForExit(process, cancelled)) {
    process->WhenExited([dead] { StartSettle(dead, -1); });
    left(true);
    return placed;
  }
  WaitForRoomToSettle();
  // Settled in the job program's settling mode, which then sweeps the rest.
  int told[2];
  if (pipe2(told, O_CLOEXEC) != 0) {
    StartSettle(dead, -1);
    left(true);
    return placed;
  }
  std::shared_ptr<SweepProcess> settling;
  const bool started = StartSettle(dead, told[1], &settling);
  close(told[1]);
  if (!started) {
    close(told[0]);
    left(true);
    return placed;
  }
  const auto deadline = std::chrono::steady_clock::now() + kDeadJobSettleWait;
  std::function<bool()> worth_waiting;
  if (cancelled) {
    struct Watch {
      Activity last;
      int still = 0;
    };
    auto watch = std::make_shared<Watch>();
    worth_waiting = [settling, watch] {
      return SettlingMoves(settling.get(), &watch->last, &watch->still);
    };
  }
  if (!ReadSettled(told[0], deadline, worth_waiting, &placed)) {
    LOG(WARNING) << "What job process " << dead << " left is not settled yet; it is "
                 << "settled in the background";
    left(true);
  }
  // The settling, which may still be writing, ignores the end of this pipe
  // (SIGPIPE), and holds the record until it is done.
  close(told[0]);
  return placed;
}

}  // namespace lathe
}  // namespace vr_pelton
