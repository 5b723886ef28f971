#include "vr/pelton/editor/util/idle_processes.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "glog/logging.h"
#include "thread/cpu_budget.h"
#include "vr/pelton/editor/util/job.h"
#include "vr/pelton/editor/util/job_process_internal.h"

namespace vr_pelton {
namespace lathe {

void KeepThisModuleLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&KeepThisModuleLoaded), &info) != 0 &&
        info.dli_fname != nullptr) {
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
  });
}

namespace {

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

// The first number of the cgroup file `path` ("max", or bytes), kUnlimited
// where there is none (a file this kernel or this level lacks, or one that
// cannot be read now).
uint64_t ReadBytes(const std::string& path) {
  std::string text;
  uint64_t bytes = 0;
  if (!ReadKernelFile(path, &text)) return kUnlimited;
  const absl::string_view word = absl::StripAsciiWhitespace(text);
  return absl::SimpleAtoi(word, &bytes) ? bytes : kUnlimited;
}

// What one cgroup leaves below the lowest of its limits (`limit_files`),
// with what it holds in `usage_file`, less the reclaimable file cache
// (`inactive_key` in its memory.stat), taken as used. kUnlimited where it
// has no limit, or where what it holds cannot be read.
uint64_t RoomInCgroup(const std::string& at, std::initializer_list<const char*> limit_files,
                      const char* usage_file, const char* inactive_key) {
  uint64_t limit = kUnlimited;
  for (const char* file : limit_files) limit = std::min(limit, ReadBytes(at + "/" + file));
  // v1 says "no limit" with a huge number.
  if (limit >= (uint64_t{1} << 60)) return kUnlimited;
  uint64_t used = ReadBytes(at + "/" + usage_file);
  if (used == kUnlimited) return kUnlimited;
  std::string stat;
  if (ReadKernelFile(at + "/memory.stat", &stat)) {
    const int64_t inactive = KernelFileValue(stat, inactive_key);
    if (inactive > 0) used = used > static_cast<uint64_t>(inactive) ? used - inactive : 0;
  }
  return limit > used ? limit - used : 0;
}

// What the cgroup at `folder` (a path in the hierarchy mounted at `mount`)
// and every one above it leave: the least of them.
uint64_t CgroupRoom(const std::string& mount, std::string folder,
                    std::initializer_list<const char*> limit_files, const char* usage_file,
                    const char* inactive_key) {
  uint64_t room = kUnlimited;
  for (;;) {
    room = std::min(room, RoomInCgroup(mount + (folder == "/" ? "" : folder), limit_files,
                                       usage_file, inactive_key));
    if (folder.empty() || folder == "/") break;
    const size_t slash = folder.rfind('/');
    folder = slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
  }
  return room;
}

// What a process holds now (VmRSS) and held at most (VmHWM), in bytes; 0
// for each that cannot be read (the process gone, the kernel short of
// memory).
struct ProcessMemory {
  uint64_t now = 0;
  uint64_t peak = 0;
};

ProcessMemory MemoryOf(pid_t pid) {
  ProcessMemory memory;
  std::string status;
  if (pid <= 0 || !ReadKernelFile("/proc/" + std::to_string(pid) + "/status", &status)) {
    return memory;
  }
  const int64_t now_kib = KernelFileValue(status, "VmRSS:");
  const int64_t peak_kib = KernelFileValue(status, "VmHWM:");
  if (now_kib > 0) memory.now = static_cast<uint64_t>(now_kib) << 10;
  if (peak_kib > 0) memory.peak = static_cast<uint64_t>(peak_kib) << 10;
  return memory;
}

}  // namespace

uint64_t AvailableMemoryBytes(const std::string& root) {
  uint64_t room = kUnlimited;
  std::string text;
  if (ReadKernelFile(root + "/proc/meminfo", &text)) {
    const int64_t kib = KernelFileValue(text, "MemAvailable:");
    if (kib >= 0) room = static_cast<uint64_t>(kib) << 10;
  }
  ReadKernelFile(root + "/proc/self/cgroup", &text);
  for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
    // "hierarchy:controllers:path"; v2's is "0::path".
    const std::vector<absl::string_view> parts = absl::StrSplit(line, absl::MaxSplits(':', 2));
    if (parts.size() != 3) continue;
    const std::string controllers(parts[1]);
    const std::string path(parts[2]);
    if (controllers.empty() && parts[0] == "0") {
      // A desktop session's slice limits with memory.high alone: above it
      // the kernel throttles and reclaims, and a call that needs more
      // crawls; it is as much a limit as memory.max.
      struct stat unified;
      const std::string mount =
          root + (stat((root + "/sys/fs/cgroup/cgroup.controllers").c_str(), &unified) == 0
                      ? "/sys/fs/cgroup"
                      : "/sys/fs/cgroup/unified");
      room = std::min(room, CgroupRoom(mount, path, {"memory.max", "memory.high"},
                                       "memory.current", "inactive_file"));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      room = std::min(room, CgroupRoom(root + "/sys/fs/cgroup/memory", path,
                                       {"memory.limit_in_bytes"}, "memory.usage_in_bytes",
                                       "total_inactive_file"));
    }
  }
  return room;
}

uint64_t CallMemoryShare(uint64_t room, int others, uint64_t need) {
  if (room == kUnlimited) return kUnlimited;
  const uint64_t kept = others > 0 && need > room / static_cast<uint64_t>(others)
                            ? room
                            : static_cast<uint64_t>(std::max(others, 0)) * need;
  return room - std::min(room, kept);
}

namespace {

// Beyond this much room, nothing is known of a limit: no machine has it.
constexpr uint64_t kBeyondAnyMemory = uint64_t{1} << 60;

// The address space the stacks of a call's threads take: one per core and
// two more, each as big as a thread's stack is made here.
uint64_t CallStacks() {
  struct rlimit stack;
  uint64_t one = uint64_t{8} << 20;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) {
    one = std::min<uint64_t>(one, stack.rlim_cur);
  }
  return static_cast<uint64_t>(UsableCores() + 2) * one;
}

}  // namespace

uint64_t JobDataLimit(uint64_t data, uint64_t room, uint64_t stacks) {
  if (room >= kBeyondAnyMemory) return 0;
  const uint64_t usable = room > kKernelShareBytes ? room - kKernelShareBytes : 0;
  return data + usable + std::min(stacks, usable / 8);
}

void LimitJobMemory(pid_t pid, uint64_t room) {
  if (pid <= 0) return;
  struct rlimit limit;
  if (prlimit(pid, RLIMIT_DATA, nullptr, &limit) != 0) return;
  std::string status;
  int64_t data_kib = -1;
  if (room < kBeyondAnyMemory) {
    if (!ReadKernelFile("/proc/" + std::to_string(pid) + "/status", &status)) return;
    data_kib = KernelFileValue(status, "VmData:");
    if (data_kib < 0) return;
  }
  const uint64_t bytes =
      JobDataLimit(static_cast<uint64_t>(std::max<int64_t>(data_kib, 0)) << 10, room,
                   CallStacks());
  // Never above what the host's own processes get (the app may limit
  // them): each call sets its own, and a process idle since a call in
  // little memory is not held to that one's.
  struct rlimit own;
  rlim_t ceiling = limit.rlim_max;
  if (getrlimit(RLIMIT_DATA, &own) == 0 && own.rlim_cur < ceiling) ceiling = own.rlim_cur;
  limit.rlim_cur = bytes == 0 ? ceiling : std::min<rlim_t>(bytes, ceiling);
  if (prlimit(pid, RLIMIT_DATA, &limit, nullptr) != 0) {
    PLOG(WARNING) << "Cannot limit the memory of the job process " << pid;
  }
}

util::Status CheckRoomForCall(const std::string& call, uint64_t room) {
  if (room >= kLeastCallBytes) return util::OkStatus();
  return util::ResourceExhaustedError(
      absl::StrCat("The ", call, " cannot run: the system has ", room >> 20,
                   " MiB of memory left for it beside the app, too little"));
}

util::Status NotingLittleMemory(const util::Status& failed, uint64_t room, uint64_t need) {
  if (failed.ok() || room >= need) return failed;
  const std::string message(failed.message());
  if (absl::AsciiStrToLower(message).find("memory") != std::string::npos) return failed;
  return util::Status(failed.error_space(), failed.code(),
                      absl::StrCat(message, " (the system had ", room >> 20,
                                   " MiB of memory left for the call beside the app, possibly "
                                   "too little)"));
}

IdleProcesses& IdleProcesses::Get() {
  static IdleProcesses* const pool =
      new IdleProcesses(UsableCores(), [] { return AvailableMemoryBytes(); });
  return *pool;
}

IdleProcesses::IdleProcesses(int cores, std::function<uint64_t()> available_memory)
    : cores_(cores), available_memory_(std::move(available_memory)) {}

namespace {

// The budget whose room, taken by StartOrQueue, this thread's next call
// holds (IdleProcesses::Taken); null for none.
thread_local IdleProcesses* room_taken_for_this_thread = nullptr;

}  // namespace

IdleProcesses::Taken::Taken(IdleProcesses& budget) : budget_(budget) {
  room_taken_for_this_thread = &budget_;
}

IdleProcesses::Taken::~Taken() {
  if (room_taken_for_this_thread != &budget_) return;
  room_taken_for_this_thread = nullptr;
  budget_.CallEnded();
}

uint64_t IdleProcesses::CallNeed() const {
  return call_bytes_ != 0 ? call_bytes_ : kFirstCallBytes;
}

uint64_t IdleProcesses::RoomBesideConversions() {
  uint64_t room = available_memory_();
  // What a conversion holds is used already; what it may still take, up
  // to the most a conversion was seen to hold, is set aside too.
  for (const pid_t pid : conversions_) {
    const ProcessMemory memory = MemoryOf(pid);
    conversion_bytes_ = std::max(conversion_bytes_, memory.peak);
    const uint64_t more = conversion_bytes_ > memory.now ? conversion_bytes_ - memory.now : 0;
    room = room > more ? room - more : 0;
  }
  return room;
}

bool IdleProcesses::RoomForAnother() {
  if (running_ == 0 && conversions_.empty()) return true;
  if (running_ >= cores_) return false;
  // Short calls running may not have reached their peak yet: each is
  // counted whole, on top of what it holds already.
  return RoomBesideConversions() / CallNeed() >= static_cast<uint64_t>(running_) + 1;
}

uint64_t IdleProcesses::CallNeedNow() {
  std::lock_guard<std::mutex> lock(mutex_);
  return CallNeed();
}

uint64_t IdleProcesses::RoomForCall() {
  std::lock_guard<std::mutex> lock(mutex_);
  return CallMemoryShare(RoomBesideConversions(), std::max(running_ - 1, 0), CallNeed());
}

void IdleProcesses::TakeRoom() {
  ++running_;
  most_at_once_ = std::max(most_at_once_, running_);
}

std::vector<std::function<void()>> IdleProcesses::AdmitWaiting() {
  std::vector<std::function<void()>> resumes;
  bool woken = false;
  while (!waiting_.empty() && RoomForAnother()) {
    const std::shared_ptr<Waiting> next = std::move(waiting_.front());
    waiting_.pop_front();
    TakeRoom();
    next->admitted = true;
    if (next->resume) {
      resumes.push_back(std::move(next->resume));
    } else {
      woken = true;
    }
  }
  if (woken) admitted_.notify_all();
  return resumes;
}

void IdleProcesses::RunResumes(std::vector<std::function<void()>> resumes) {
  for (std::function<void()>& resume : resumes) resume();
}

void IdleProcesses::CallStarted() {
  if (room_taken_for_this_thread == this) {
    room_taken_for_this_thread = nullptr;
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<std::function<void()>> resumes = AdmitWaiting();
  if (waiting_.empty() && RoomForAnother()) {
    TakeRoom();
  } else {
    const auto waiting = std::make_shared<Waiting>();
    waiting_.push_back(waiting);
    while (!waiting->admitted) {
      // A job cancelled while it waits waits no more: its call, given the
      // room for a moment, answers CANCELLED before any process starts.
      if (JobCancel::ThisThreadCancelled()) {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), waiting));
        TakeRoom();
        break;
      }
      // Those admitted ahead of this call start now, not once it does.
      if (!resumes.empty()) {
        lock.unlock();
        RunResumes(std::exchange(resumes, {}));
        lock.lock();
        continue;
      }
      if (admitted_.wait_for(lock, kMemoryRecheck) == std::cv_status::timeout) {
        resumes = AdmitWaiting();
      }
    }
  }
  lock.unlock();
  RunResumes(std::move(resumes));
}

void IdleProcesses::CallEnded() {
  std::unique_lock<std::mutex> lock(mutex_);
  --running_;
  std::vector<std::function<void()>> resumes = AdmitWaiting();
  lock.unlock();
  RunResumes(std::move(resumes));
}

bool IdleProcesses::StartOrQueue(std::function<void()> resume) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<std::function<void()>> resumes = AdmitWaiting();
  const bool now = waiting_.empty() && RoomForAnother();
  if (now) {
    TakeRoom();
  } else {
    waiting_.push_back(std::make_shared<Waiting>(Waiting{std::move(resume)}));
    if (!watching_) StartWatching();
  }
  lock.unlock();
  RunResumes(std::move(resumes));
  return now;
}

void IdleProcesses::StartWatching() {
  KeepThisModuleLoaded();
  try {
    std::thread([this] { Watch(); }).detach();
    watching_ = true;
  } catch (const std::system_error& e) {
    // Tried again with the next call queued.
    LOG(WARNING) << "Cannot watch the memory for the calls that wait for it: " << e.what();
  }
}

void IdleProcesses::Watch() {
  // Not the name of the thread that started it (an API pool thread's).
  pthread_setname_np(pthread_self(), "lathe_memwait");
  std::unique_lock<std::mutex> lock(mutex_);
  const auto queued = [](const std::shared_ptr<Waiting>& waiting) {
    return waiting->resume != nullptr;
  };
  while (std::any_of(waiting_.begin(), waiting_.end(), queued)) {
    lock.unlock();
    std::this_thread::sleep_for(kMemoryRecheck);
    lock.lock();
    std::vector<std::function<void()>> resumes = AdmitWaiting();
    if (resumes.empty()) continue;
    lock.unlock();
    RunResumes(std::move(resumes));
    lock.lock();
  }
  watching_ = false;
}

size_t IdleProcesses::CallsWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

void IdleProcesses::NoteCallPeak(pid_t pid) {
  const uint64_t bytes = MemoryOf(pid).peak;
  if (bytes == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  call_bytes_ = std::max(call_bytes_, bytes);
}

void IdleProcesses::ConversionStarted(pid_t pid) {
  if (pid <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  conversions_.push_back(pid);
}

std::vector<pid_t> IdleProcesses::Conversions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return conversions_;
}

void IdleProcesses::ConversionEnded(pid_t pid) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto it = std::find(conversions_.begin(), conversions_.end(), pid);
  if (it == conversions_.end()) return;
  conversions_.erase(it);
  std::vector<std::function<void()>> resumes = AdmitWaiting();
  lock.unlock();
  RunResumes(std::move(resumes));
}

bool IdleProcesses::Empty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.empty();
}

std::unique_ptr<JobProcess> IdleProcesses::Take(
    const std::function<bool(const JobProcess&)>& wanted) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (wanted && !wanted(*it->process)) continue;
    std::unique_ptr<JobProcess> taken = std::move(it->process);
    idle_.erase(std::next(it).base());
    return taken;
  }
  return nullptr;
}

std::unique_ptr<JobProcess> IdleProcesses::Keep(std::unique_ptr<JobProcess> process,
                                                bool only_when_empty) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (only_when_empty ? !idle_.empty() : static_cast<int>(idle_.size()) >= most_at_once_) {
    return process;
  }
  idle_.push_back({std::move(process), Clock::now()});
  if (idle_.size() > kKeptIdle && !trimming_) StartTrimming();
  return nullptr;
}

void IdleProcesses::StartTrimming() {
  KeepThisModuleLoaded();
  try {
    std::thread([this] { Trim(); }).detach();
    trimming_ = true;
  } catch (const std::system_error& e) {
    // Tried again with the next process kept.
    LOG(WARNING) << "Cannot end idle job processes later: " << e.what();
  }
}

void IdleProcesses::Trim() {
  // Not the name of the thread that started it (an API pool thread's).
  pthread_setname_np(pthread_self(), "lathe_idle");
  std::unique_lock<std::mutex> lock(mutex_);
  while (idle_.size() > kKeptIdle) {
    // The one idle the longest; those taken meanwhile leave the rest.
    const Clock::time_point due = idle_.front().since + kIdleLinger;
    if (Clock::now() < due) {
      lock.unlock();
      std::this_thread::sleep_until(due);
      lock.lock();
      continue;
    }
    std::unique_ptr<JobProcess> ended = std::move(idle_.front().process);
    idle_.erase(idle_.begin());
    // Its end (as the destructor's, without waiting for its exit) off
    // the lock: calls meanwhile take and give back others.
    lock.unlock();
    ended.reset();
    lock.lock();
  }
  trimming_ = false;
}

}  // namespace lathe
}  // namespace vr_pelton
