// The job processes kept idle for the next short call (job_process.h), and
// what the engine's threads that outlive a job need of the module.
#ifndef VR_PELTON_EDITOR_UTIL_IDLE_PROCESSES_H_
#define VR_PELTON_EDITOR_UTIL_IDLE_PROCESSES_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/task/status.h"
#include "vr/pelton/editor/util/job_process.h"

namespace vr_pelton {
namespace lathe {

// The code a thread that outlives its job runs stays loaded as long as the
// host: a host that unloads the module (a worker thread's environment
// ending) must not pull it from under that thread. Called before each such
// thread starts; the module is pinned once.
void KeepThisModuleLoaded();

// Processes for short calls, idle: started ahead, or done with a call that
// ended cleanly. No more of them than the most short calls that ran at
// once; beyond the kKeptIdle used last, one idle for kIdleLinger ends (each
// holds some tens of megabytes for nothing). Never destroyed: those still
// idle when the host exits end with it (their socket's end, the
// parent-death signal), nothing waits for them.
//
// Short calls run at once no more than make them faster: about one per
// core, and no more than the memory left holds, as much as the biggest
// call seen took (before any, kFirstCallBytes), with what a running
// conversion may still take set aside. A call runs whatever the memory
// only when no other call and no conversion runs: it is then the engine's
// only work, and the host's last chance to serve it; its process may then
// take what is left and no more (RoomForCall, LimitJobMemory). The rest
// wait, first come first served, for a call's or a conversion's end (or
// for memory to come free): on a thread of their own in CallStarted, or,
// for a call whose thread serves others meanwhile (the API's pool: a burst
// waiting there would hold every thread of the pool, and the calls that
// need no memory behind it), queued by StartOrQueue without a thread.
class IdleProcesses {
 public:
  static IdleProcesses& Get();

  // A budget of its own, for tests: `cores` calls at most, and the memory
  // `available_memory` answers (AvailableMemoryBytes for the engine's).
  IdleProcesses(int cores, std::function<uint64_t()> available_memory);

  // Waits for room for one more call (none where a Taken scope on this
  // thread holds it already).
  void CallStarted();
  void CallEnded();

  // Room for one more call, without waiting: true when taken now (nobody
  // waits ahead); otherwise false, and `resume` runs once room is taken for
  // the call, in its turn, on whichever thread gave room back (or the one
  // that watches the memory), never under the budget's lock. `resume` only
  // hands the call to the thread that runs it (a process started from a
  // thread ends with that thread, and these come and go), which runs it
  // inside a Taken scope. Calls queued when the host exits are dropped.
  bool StartOrQueue(std::function<void()> resume);

  // On the thread that runs a call StartOrQueue took room for, around the
  // call: the call's CallStarted takes that room without waiting, and room
  // left untaken at the scope's end (a call that needed no process after
  // all) is given back.
  class Taken {
   public:
    explicit Taken(IdleProcesses& budget);
    ~Taken();
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;

   private:
    IdleProcesses& budget_;
  };

  // The calls waiting for room now, on threads or queued.
  size_t CallsWaiting();

  // After a call served by the job process `pid`: what it took at most.
  void NoteCallPeak(pid_t pid);

  // The memory the short call about to start (counted among those running)
  // may take: what is left beside the host and everything else running,
  // less what the conversions running may still take and what each other
  // call running may (the most a call was seen to take; CallMemoryShare).
  uint64_t RoomForCall();
  // What a short call is taken to need: the most a call was seen to take,
  // or a big photo's before any was.
  uint64_t CallNeedNow();

  // The job process `pid` runs a conversion, from its call's start until
  // the process has exited: short calls count it (ConversionEnded, once
  // it is gone). A conversion never waits for them.
  void ConversionStarted(pid_t pid);
  void ConversionEnded(pid_t pid);
  // The job processes that run a conversion now.
  std::vector<pid_t> Conversions();

  bool Empty();

  // The one idle the shortest while (the likeliest still warm) of those
  // `wanted` accepts (all, without it), or null.
  std::unique_ptr<JobProcess> Take(
      const std::function<bool(const JobProcess&)>& wanted = nullptr);

  // Keeps `process` idle when there is room (with `only_when_empty`, only
  // when none is idle); otherwise hands it back.
  std::unique_ptr<JobProcess> Keep(std::unique_ptr<JobProcess> process, bool only_when_empty);

 private:
  using Clock = std::chrono::steady_clock;
  // What a burst leaves: the processes a host's calls one after another
  // use (one, and one started ahead meanwhile).
  static constexpr size_t kKeptIdle = 2;
  static constexpr auto kIdleLinger = std::chrono::seconds(5);
  // What a call is taken to need until one has been seen: a big photo's.
  static constexpr uint64_t kFirstCallBytes = uint64_t{512} << 20;
  // How often a call waiting for memory looks again: memory other
  // processes (or idle ones of ours) give back tells nobody.
  static constexpr auto kMemoryRecheck = std::chrono::milliseconds(100);

  struct Idle {
    std::unique_ptr<JobProcess> process;
    Clock::time_point since;
  };

  // A call waiting for room: a thread in CallStarted (no `resume`), or one
  // StartOrQueue queued.
  struct Waiting {
    std::function<void()> resume;
    bool admitted = false;
  };

  // With the lock held. One thread at a time, only while there are more
  // than kKeptIdle; it ends with them.
  void StartTrimming();
  void Trim();
  // With the lock held: one more call may start now.
  bool RoomForAnother();
  // With the lock held: the memory left, less what the conversions running
  // may still take.
  uint64_t RoomBesideConversions();
  // With the lock held: what a short call is taken to need.
  uint64_t CallNeed() const;
  // With the lock held: room taken for one more call.
  void TakeRoom();
  // With the lock held: room taken for those waiting, in their turn, as
  // long as there is some. Wakes the threads admitted; answers the resumes
  // of those queued, to run once the lock is let go (RunResumes).
  std::vector<std::function<void()>> AdmitWaiting();
  static void RunResumes(std::vector<std::function<void()>> resumes);
  // With the lock held, while calls are queued: a thread that looks at the
  // memory every kMemoryRecheck until none is (it then ends). Without one
  // (the system refused it), the queued calls still start at the next end
  // of a call or a conversion.
  void StartWatching();
  void Watch();

  const int cores_;
  const std::function<uint64_t()> available_memory_;

  std::mutex mutex_;
  // Oldest first.
  std::vector<Idle> idle_;
  int running_ = 0;
  int most_at_once_ = 1;
  bool trimming_ = false;
  // Oldest first.
  std::deque<std::shared_ptr<Waiting>> waiting_;
  bool watching_ = false;
  // Signalled as threads waiting in CallStarted are admitted.
  std::condition_variable admitted_;
  // The most a short call's job process was seen to hold; 0 before any
  // was.
  uint64_t call_bytes_ = 0;
  // The job processes running conversions, and the most one was seen to
  // hold (0 before any was).
  std::vector<pid_t> conversions_;
  uint64_t conversion_bytes_ = 0;
};

// Bytes this process (and the job processes it starts) may still take
// before the system, or the memory cgroup it runs in, runs out: the
// system's MemAvailable, or less where a cgroup leaves less, its own or any
// above it, by the lowest of its limits (v2 memory.max and memory.high, v1
// memory.limit_in_bytes), its reclaimable file cache counted as free.
// `root` is prefixed to /proc and /sys (tests point it at a tree of their
// own). A file that cannot be read is a limit not known: it leaves the rest.
uint64_t AvailableMemoryBytes(const std::string& root = "");

// The memory a call may take out of `room`, with `others` calls running
// beside it that may each still take `need`: what they leave, at least
// nothing.
uint64_t CallMemoryShare(uint64_t room, int others, uint64_t need);

// The least memory left for a call (RoomForCall) with which it runs at
// all: below, not even a small photo's information fits beside its
// process, and the call is refused at once (CheckRoomForCall).
inline constexpr uint64_t kLeastCallBytes = uint64_t{8} << 20;
// The memory a job process is to leave untaken of its room, for what the
// kernel takes on its behalf (its page tables, its socket's buffers, the
// pages it writes before they reach storage).
inline constexpr uint64_t kKernelShareBytes = uint64_t{4} << 20;
// The data limit (RLIMIT_DATA; 0: none) of a job process that holds `data`
// bytes of private writable memory now, may take `room` bytes more, and
// whose threads yet to start may take `stacks` bytes of address space: the
// memory beyond is refused to it (ENOMEM: its call fails, the process
// lives) before the kernel's out-of-memory killer wakes, which in a cgroup the
// host nearly fills may take the host instead. The limit counts address
// space, of which a thread's stack is mapped whole and written only as deep
// as it goes: the stacks get an allowance beyond the room, but no more than
// an eighth of it, so that a call that spends the allowance on data instead
// still stops near its room. `room` unknown (UINT64_MAX) or beyond all
// memory: no limit.
uint64_t JobDataLimit(uint64_t data, uint64_t room, uint64_t stacks);

// Limits the job process `pid`, about to serve a call that may take `room`
// bytes more (UINT64_MAX: not known), to that memory (JobDataLimit), never
// above this process's own limit. A process whose limit cannot be set runs
// without.
void LimitJobMemory(pid_t pid, uint64_t room);

// OK where `room` bytes may hold the call `call` (kLeastCallBytes), else
// RESOURCE_EXHAUSTED naming the memory left.
util::Status CheckRoomForCall(const std::string& call, uint64_t room);

// The failure `failed` of a call that ran with `room` bytes left for it,
// where a call is taken to need `need`: with less, a failure that does not
// name memory may well be its (a decoder refused its buffer says only that
// it could not decode), and says what was left.
util::Status NotingLittleMemory(const util::Status& failed, uint64_t room, uint64_t need);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_IDLE_PROCESSES_H_
