#include "vr/pelton/editor/util/idle_processes.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "glog/logging.h"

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

// The first number of `path` (a cgroup file: "max" or bytes), kUnlimited
// when there is none.
uint64_t ReadBytes(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word.empty() || word[0] < '0' || word[0] > '9') return kUnlimited;
  return std::strtoull(word.c_str(), nullptr, 10);
}

// The value of `key` in a "key value" file (memory.stat), 0 when absent.
uint64_t ReadStat(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string name;
  uint64_t value = 0;
  while (in >> name >> value) {
    if (name == key) return value;
  }
  return 0;
}

// What the cgroup at `folder` and those above it leave, down to `root`.
uint64_t CgroupRoom(const std::string& root, std::string folder, const char* limit_file,
                    const char* usage_file, const char* inactive_key) {
  uint64_t room = kUnlimited;
  for (;;) {
    const std::string at = root + folder;
    const uint64_t limit = ReadBytes(at + "/" + limit_file);
    // v1 says "no limit" with a huge number.
    if (limit < (uint64_t{1} << 60)) {
      uint64_t used = ReadBytes(at + "/" + usage_file);
      if (used != kUnlimited) {
        const uint64_t inactive = ReadStat(at + "/memory.stat", inactive_key);
        used = used > inactive ? used - inactive : 0;
        room = std::min(room, limit > used ? limit - used : 0);
      }
    }
    if (folder.empty() || folder == "/") break;
    const size_t slash = folder.rfind('/');
    folder = slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
  }
  return room;
}

int UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

uint64_t AvailableMemoryBytes() {
  uint64_t room = kUnlimited;
  {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    uint64_t kib = 0;
    std::string unit;
    while (meminfo >> name >> kib) {
      std::getline(meminfo, unit);
      if (name == "MemAvailable:") {
        room = kib << 10;
        break;
      }
    }
  }
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroups, line)) {
    // "hierarchy:controllers:path"; v2's is "0::path".
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty() && line.compare(0, first, "0") == 0) {
      struct stat unified;
      const std::string root = stat("/sys/fs/cgroup/cgroup.controllers", &unified) == 0
                                   ? "/sys/fs/cgroup"
                                   : "/sys/fs/cgroup/unified";
      room = std::min(room, CgroupRoom(root, path, "memory.max", "memory.current", "inactive_file"));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      room = std::min(room, CgroupRoom("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes",
                                       "memory.usage_in_bytes", "total_inactive_file"));
    }
  }
  return room;
}

IdleProcesses& IdleProcesses::Get() {
  static IdleProcesses* const pool = new IdleProcesses;
  return *pool;
}

IdleProcesses::IdleProcesses() : cores_(UsableCores()) {}

bool IdleProcesses::RoomForAnother() {
  if (running_ == 0) return true;
  if (running_ >= cores_) return false;
  // Those running may not have reached their peak yet: each is counted
  // whole, on top of what it holds already.
  const uint64_t need = call_bytes_ != 0 ? call_bytes_ : kFirstCallBytes;
  return AvailableMemoryBytes() / need >= static_cast<uint64_t>(running_) + 1;
}

void IdleProcesses::CallStarted() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!RoomForAnother()) call_ended_.wait_for(lock, kMemoryRecheck);
  ++running_;
  most_at_once_ = std::max(most_at_once_, running_);
}

void IdleProcesses::CallEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  --running_;
  call_ended_.notify_one();
}

void IdleProcesses::NoteCallPeak(pid_t pid) {
  if (pid <= 0) return;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    const uint64_t bytes = std::strtoull(line.c_str() + 6, nullptr, 10) << 10;
    std::lock_guard<std::mutex> lock(mutex_);
    call_bytes_ = std::max(call_bytes_, bytes);
    return;
  }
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
