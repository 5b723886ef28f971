// What the engine reads of the kernel about its job processes, on trees of
// made-up kernel files: the memory room short calls are budgeted by
// (idle_processes.h), a process's activity and out-of-memory kills
// (job_process_internal.h), and that a read that fails is a missing value.
// And the short calls' turns in a budget whose memory the test sets.
#include "vr/pelton/editor/util/idle_processes.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "vr/pelton/editor/util/job_process_internal.h"

namespace vr_pelton {
namespace lathe {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t MiB(uint64_t count) { return count * kMiB; }
constexpr uint64_t kNoLimit = UINT64_MAX;
// What v1 says for "no limit".
const char kV1Unlimited[] = "9223372036854771712";

// A tree of made-up kernel files: /proc and /sys/fs/cgroup as a reader sees
// them, under a folder of the test's own. A value of "<dir>" makes a
// folder in place of the file: one that opens but cannot be read, as a
// kernel file the kernel refuses to read under memory pressure.
std::string FakeKernelTree(const std::map<std::string, std::string>& files) {
  std::string base = ::testing::TempDir() + "/kernel-XXXXXX";
  EXPECT_NE(mkdtemp(base.data()), nullptr);
  for (const auto& [path, text] : files) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      mkdir((base + path.substr(0, slash)).c_str(), 0755);
    }
    if (text == "<dir>") {
      mkdir((base + path).c_str(), 0755);
    } else {
      std::ofstream(base + path) << text;
    }
  }
  return base;
}

std::string Bytes(uint64_t mib) { return std::to_string(mib * kMiB) + "\n"; }

TEST(AvailableMemoryBytesTest, TheLowestLimitOfTheHostsCgroupsAndThoseAboveWins) {
  const std::string meminfo =
      "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    8388608 kB\n";
  const std::string v2 = "0::/user.slice/app\n";
  const std::string v1 = "4:memory:/group/host\n3:cpuset:/\n0::/\n";
  const std::string app = "/sys/fs/cgroup/user.slice/app/";
  const std::string slice = "/sys/fs/cgroup/user.slice/";
  const std::string v1_host = "/sys/fs/cgroup/memory/group/host/";
  const std::string v1_group = "/sys/fs/cgroup/memory/group/";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    uint64_t want;
  };
  const Case cases[] = {
      {"no cgroup limit: the system's",
       {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", v2},
        {"/sys/fs/cgroup/cgroup.controllers", "memory\n"}, {app + "memory.max", "max\n"},
        {app + "memory.high", "max\n"}, {app + "memory.current", Bytes(100)}},
       MiB(8192)},
      {"v2 memory.max alone, its inactive file cache free",
       {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", v2},
        {"/sys/fs/cgroup/cgroup.controllers", "memory\n"}, {app + "memory.max", Bytes(300)},
        {app + "memory.high", "max\n"}, {app + "memory.current", Bytes(100)},
        {app + "memory.stat", "anon 1000\nfile 2000\ninactive_file " + Bytes(20) + "active_file 0\n"}},
       MiB(220)},
      {"v2 memory.high alone (a desktop slice's limit)",
       {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", v2},
        {"/sys/fs/cgroup/cgroup.controllers", "memory\n"}, {app + "memory.max", "max\n"},
        {app + "memory.high", Bytes(250)}, {app + "memory.current", Bytes(100)}},
       MiB(150)},
      {"v2 memory.high under memory.max",
       {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", v2},
        {"/sys/fs/cgroup/cgroup.controllers", "memory\n"}, {app + "memory.max", Bytes(400)},
        {app + "memory.high", Bytes(300)}, {app + "memory.current", Bytes(100)}},
       MiB(200)},
      {"v2 a limit above the host's cgroup, under its own",
       {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", v2},
        {"/sys/fs/cgroup/cgroup.controllers", "memory\n"}, {app + "memory.max", Bytes(1024)},
        {app + "memory.current", Bytes(100)}, {slice + "memory.max", "max\n"},
        {slice + "memory.high", Bytes(200)}, {slice + "memory.current", Bytes(150)}},
       MiB(50)},
      {"v2 mounted beside v1 (the unified hierarchy)",
       {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", "0::/app\n"},
        {"/sys/fs/cgroup/unified/app/memory.high", Bytes(64)},
        {"/sys/fs/cgroup/unified/app/memory.current", Bytes(4)}},
       MiB(60)},
      {"v1 limit_in_bytes, its total inactive file cache free",
       {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", v1},
        {v1_host + "memory.limit_in_bytes", Bytes(256)},
        {v1_host + "memory.usage_in_bytes", Bytes(56)},
        {v1_host + "memory.stat", "cache 0\ninactive_file 0\ntotal_inactive_file " + Bytes(6)}},
       MiB(206)},
      {"v1 unlimited where the host is, limited above",
       {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", v1},
        {v1_host + "memory.limit_in_bytes", kV1Unlimited},
        {v1_host + "memory.usage_in_bytes", Bytes(56)},
        {v1_group + "memory.limit_in_bytes", Bytes(128)},
        {v1_group + "memory.usage_in_bytes", Bytes(100)}},
       MiB(28)},
      {"the system's, where it leaves less than the cgroup",
       {{"/proc/meminfo", "MemAvailable:      65536 kB\n"}, {"/proc/self/cgroup", v1},
        {v1_host + "memory.limit_in_bytes", Bytes(256)},
        {v1_host + "memory.usage_in_bytes", Bytes(56)}},
       MiB(64)},
      {"a limit already passed leaves nothing",
       {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", v2},
        {"/sys/fs/cgroup/cgroup.controllers", "memory\n"}, {app + "memory.high", Bytes(100)},
        {app + "memory.current", Bytes(120)}},
       MiB(0)},
      {"a file that cannot be read is a limit not known, the rest still counts",
       {{"/proc/meminfo", meminfo}, {"/proc/self/cgroup", v2},
        {"/sys/fs/cgroup/cgroup.controllers", "memory\n"}, {app + "memory.max", "<dir>"},
        {app + "memory.high", Bytes(300)}, {app + "memory.current", Bytes(100)},
        {app + "memory.stat", "<dir>"}, {slice + "memory.max", Bytes(150)},
        {slice + "memory.current", "<dir>"}},
       MiB(200)},
      {"nothing readable: no limit known",
       {{"/proc/meminfo", "<dir>"}, {"/proc/self/cgroup", "<dir>"}},
       kNoLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = FakeKernelTree(c.files);
    const uint64_t got = AvailableMemoryBytes(root);
    EXPECT_EQ(got, c.want) << got / kMiB << " MiB";
  }
}

TEST(AvailableMemoryBytesTest, ThisMachineLeavesSomething) {
  const uint64_t available = AvailableMemoryBytes();
  EXPECT_GT(available, 0u);
  EXPECT_LT(available, kNoLimit);
}

// A stat line as the kernel writes it for a process named `name`, in
// `state`, with `user` and `system` ticks.
std::string StatLine(const std::string& name, char state, int user, int system) {
  std::string line = "4242 (" + name + ") " + state;
  // Fields 4 to 13, then utime and stime (14, 15), then the rest.
  for (int field = 4; field <= 13; ++field) line += " " + std::to_string(field);
  return line + " " + std::to_string(user) + " " + std::to_string(system) + " 0 0 20 0 1\n";
}

TEST(ActivityOfTest, ASampleIsTakenWholeOrNotAtAll) {
  const std::string io = "rchar: 1000\nwchar: 24\nsyscr: 5\nread_bytes: 0\n";
  struct Case {
    const char* name;
    std::string stat;
    std::string io;
    bool read;
    char state;
    int64_t ticks;
    int64_t bytes;
  };
  const Case cases[] = {
      {"a running process", StatLine("dioptra_lathe_j", 'R', 30, 12), io, true, 'R', 42, 1024},
      {"a name holding parentheses and blanks", StatLine("a) S (b c", 'T', 1, 2), io, true, 'T', 3, 1024},
      {"its reads and writes unreadable: processor time alone",
       StatLine("x", 'D', 5, 5), "<dir>", true, 'D', 10, 0},
      // What the kernel short of memory does (ENOMEM), as a folder does
      // (EISDIR): a read that fails. Once the job's failure ("basic_filebuf::
      // underflow error reading the file").
      {"its stat unreadable", "<dir>", io, false, '?', 0, 0},
      {"its stat cut short", "4242 (x) R 4 5 6", io, false, '?', 0, 0},
      {"gone", "", "", false, '?', 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> files;
    if (!c.stat.empty()) files["/proc/4242/stat"] = c.stat;
    if (!c.io.empty()) files["/proc/4242/io"] = c.io;
    files["/proc/4242/comm"] = "x\n";
    const std::string root = FakeKernelTree(files);
    Activity got;
    EXPECT_NO_THROW(got = ActivityOf(4242, root));
    EXPECT_EQ(got.read, c.read);
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.ticks, c.ticks);
    EXPECT_EQ(got.bytes, c.bytes);
  }
}

TEST(ActivityOfTest, ReadsThisProcess) {
  const Activity self = ActivityOf(getpid());
  EXPECT_TRUE(self.read);
  EXPECT_EQ(self.state, 'R');
  EXPECT_GT(self.bytes, 0);
}

TEST(OomKillCountsTest, CountsEachGroupUpToTheRootAndSkipsWhatCannotBeRead) {
  const std::string root = FakeKernelTree({
      {"/proc/vmstat", "pgfault 99\noom_kill 7\n"},
      {"/proc/4242/cgroup", "4:memory:/group/host\n0::/app\n"},
      {"/sys/fs/cgroup/memory/group/host/memory.oom_control",
       "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n"},
      {"/sys/fs/cgroup/memory/group/memory.oom_control", "<dir>"},
      {"/sys/fs/cgroup/memory/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\n"},
      {"/sys/fs/cgroup/unified/app/memory.events", "low 0\nhigh 3\nmax 1\noom 1\noom_kill 1\n"},
  });
  std::map<std::string, int64_t> counts;
  EXPECT_NO_THROW(counts = OomKillCounts(4242, root));
  const std::map<std::string, int64_t> want = {
      {root + "/proc/vmstat", 7},
      {root + "/sys/fs/cgroup/memory/group/host/memory.oom_control", 2},
      {root + "/sys/fs/cgroup/unified/app/memory.events", 1},
  };
  EXPECT_EQ(counts, want);
  std::map<std::string, int64_t> later = want;
  EXPECT_FALSE(OomKillBetween(want, later));
  ++later[root + "/sys/fs/cgroup/memory/group/host/memory.oom_control"];
  EXPECT_TRUE(OomKillBetween(want, later));
}


// A budget of `cores` calls whose memory is what `*memory` holds. Never
// destroyed (kept where the leak checker finds it): the thread that watches
// its memory may look at it for a while after a case ends.
IdleProcesses& Budget(int cores, std::shared_ptr<std::atomic<uint64_t>> memory) {
  static auto* const kept = new std::vector<std::unique_ptr<IdleProcesses>>;
  kept->push_back(
      std::make_unique<IdleProcesses>(cores, [memory] { return memory->load(); }));
  return *kept->back();
}

// Whether `holds` comes true within a few seconds.
bool Eventually(const std::function<bool()>& holds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The calls that started, in order.
class Starts {
 public:
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

TEST(ShortCallTurnsTest, CallsWaitingStartFirstComeFirstServedOnThreadsOrQueued) {
  // No memory to spare: a call runs only when nothing else does.
  IdleProcesses& budget = Budget(8, std::make_shared<std::atomic<uint64_t>>(0));
  budget.CallStarted();
  Starts starts;
  std::vector<std::thread> threads;
  const std::vector<std::string> order = {"thread 1", "queued 1", "thread 2", "queued 2",
                                          "queued 3"};
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string& name = order[i];
    if (name.rfind("thread", 0) == 0) {
      threads.emplace_back([&budget, &starts, name] {
        budget.CallStarted();
        starts.Add(name);
      });
    } else {
      EXPECT_FALSE(budget.StartOrQueue([&starts, name] { starts.Add(name); })) << name;
    }
    ASSERT_TRUE(Eventually([&] { return budget.CallsWaiting() == i + 1; })) << name;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(starts.names().empty()) << "a call started while another ran";
  // Each end starts the next in line, and only that one.
  for (size_t i = 0; i < order.size(); ++i) {
    budget.CallEnded();
    ASSERT_TRUE(Eventually([&] { return starts.names().size() >= i + 1; })) << order[i];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(starts.names().size(), i + 1) << "more than one started for one end";
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(starts.names(), order);
  budget.CallEnded();
  EXPECT_EQ(budget.CallsWaiting(), 0u);
}

TEST(ShortCallTurnsTest, AQueuedCallStartsWhenRoomComesFree) {
  using Memory = std::atomic<uint64_t>;
  struct Case {
    const char* name;
    std::function<void(IdleProcesses&)> take;
    std::function<void(IdleProcesses&, Memory&)> give_back;
  };
  const Case cases[] = {
      {"a call ends", [](IdleProcesses& budget) { budget.CallStarted(); },
       [](IdleProcesses& budget, Memory&) { budget.CallEnded(); }},
      {"a conversion ends", [](IdleProcesses& budget) { budget.ConversionStarted(getpid()); },
       [](IdleProcesses& budget, Memory&) { budget.ConversionEnded(getpid()); }},
      // Memory another program gave back, which tells nobody.
      {"memory comes free while a call runs", [](IdleProcesses& budget) { budget.CallStarted(); },
       [](IdleProcesses&, Memory& memory) { memory = uint64_t{1} << 40; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto memory = std::make_shared<Memory>(0);
    IdleProcesses& budget = Budget(8, memory);
    c.take(budget);
    const auto started = std::make_shared<std::atomic<bool>>(false);
    // Queued: the caller's thread goes on.
    EXPECT_FALSE(budget.StartOrQueue([started] { *started = true; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(*started);
    c.give_back(budget, *memory);
    EXPECT_TRUE(Eventually([&] { return started->load(); }));
    EXPECT_EQ(budget.CallsWaiting(), 0u);
  }
}

TEST(ShortCallTurnsTest, RoomTakenForAQueuedCallIsItsCallsOrGivenBack) {
  IdleProcesses& budget = Budget(8, std::make_shared<std::atomic<uint64_t>>(0));
  budget.CallStarted();
  Starts starts;
  for (const char* name : {"first", "second"}) {
    EXPECT_FALSE(budget.StartOrQueue([&starts, name] { starts.Add(name); }));
  }
  budget.CallEnded();
  ASSERT_TRUE(Eventually([&] { return starts.names().size() == 1; }));
  // The first's call, on a thread of its own as on the pool: it starts at
  // once in the room taken for it (without it, it would wait behind the
  // second for ever). Its end starts the second.
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  std::thread([&budget, ran = std::move(ran)]() mutable {
    const IdleProcesses::Taken taken(budget);
    budget.CallStarted();
    budget.CallEnded();
    ran.set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(Eventually([&] { return starts.names().size() == 2; }));
  // The second needs no process after all: its room is given back, and the
  // next call starts at once.
  { const IdleProcesses::Taken unused(budget); }
  EXPECT_TRUE(budget.StartOrQueue([] { ADD_FAILURE() << "queued though nothing ran"; }));
  budget.CallEnded();
  EXPECT_EQ(budget.CallsWaiting(), 0u);
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton

namespace vr_pelton {
namespace lathe {
namespace {

// The memory a call may take, and the data limit its process gets from it:
// what the calls beside it may still take is theirs; the kernel's share
// stays untaken; the stacks of its threads get an allowance of address
// space, bounded by an eighth of the room; nothing known is no limit.
TEST(CallMemoryTest, ACallsShareAndItsProcesssLimitComeFromOneBudget) {
  const struct {
    const char* name;
    uint64_t room;
    int others;
    uint64_t need;
    uint64_t share;
  } kShares[] = {
      {"alone", MiB(1000), 0, MiB(300), MiB(1000)},
      {"beside two calls", MiB(1000), 2, MiB(300), MiB(400)},
      {"beside more than the room holds", MiB(1000), 4, MiB(300), 0},
      {"need so big a product overflows", MiB(1000), 3, UINT64_MAX / 2, 0},
      {"nothing known", kNoLimit, 5, MiB(300), kNoLimit},
  };
  for (const auto& c : kShares) {
    EXPECT_EQ(CallMemoryShare(c.room, c.others, c.need), c.share) << c.name;
  }
  const struct {
    const char* name;
    uint64_t data;
    uint64_t room;
    uint64_t stacks;
    uint64_t limit;
  } kLimits[] = {
      {"stacks within an eighth", MiB(30), MiB(804), MiB(80), MiB(30 + 800 + 80)},
      {"stacks beyond an eighth", MiB(30), MiB(164), MiB(80), MiB(30 + 160 + 20)},
      {"a room the kernel's share takes", MiB(30), MiB(3), MiB(80), MiB(30)},
      {"no room at all", MiB(30), 0, MiB(80), MiB(30)},
      {"nothing known", MiB(30), kNoLimit, MiB(80), 0},
      {"more than any machine has", MiB(30), uint64_t{1} << 62, MiB(80), 0},
  };
  for (const auto& c : kLimits) {
    EXPECT_EQ(JobDataLimit(c.data, c.room, c.stacks), c.limit) << c.name;
  }
  EXPECT_TRUE(CheckRoomForCall("photo conversion", kLeastCallBytes).ok());
  const util::Status refused = CheckRoomForCall("photo conversion", MiB(2) + 5);
  EXPECT_TRUE(util::IsResourceExhausted(refused));
  EXPECT_EQ(refused.message(),
            "The photo conversion cannot run: the system has 2 MiB of memory left for it beside "
            "the app, too little");
  // A failure in less memory than a call needs says what was left, unless
  // it names memory already; in enough memory it stands as it is.
  const util::Status undecoded = util::InternalError("Error decoding left eye JPEG");
  const struct {
    const char* name;
    util::Status failed;
    uint64_t room;
    std::string message;
  } kFailures[] = {
      {"in little memory", undecoded, MiB(20),
       "Error decoding left eye JPEG (the system had 20 MiB of memory left for the call beside "
       "the app, possibly too little)"},
      {"in enough memory", undecoded, MiB(200), "Error decoding left eye JPEG"},
      {"naming memory already", util::ResourceExhaustedError("Out of Memory"), MiB(20),
       "Out of Memory"},
  };
  for (const auto& c : kFailures) {
    const util::Status noted = NotingLittleMemory(c.failed, c.room, MiB(150));
    EXPECT_EQ(noted.message(), c.message) << c.name;
    EXPECT_EQ(noted.code(), c.failed.code()) << c.name;
  }
  EXPECT_TRUE(NotingLittleMemory(util::OkStatus(), 0, MiB(150)).ok());
}

// The room of the call about to start: the memory left, less what each
// other call running may take (the most a call took, here the first
// call's guess, 512 MiB).
TEST(CallMemoryTest, RoomForACallLeavesTheOthersRunningTheirs) {
  const auto memory = std::make_shared<std::atomic<uint64_t>>(MiB(2048));
  IdleProcesses& budget = Budget(8, memory);
  budget.CallStarted();
  EXPECT_EQ(budget.RoomForCall(), MiB(2048));
  budget.CallStarted();
  EXPECT_EQ(budget.RoomForCall(), MiB(2048 - 512));
  *memory = MiB(100);
  EXPECT_EQ(budget.RoomForCall(), 0u);
  budget.CallEnded();
  EXPECT_EQ(budget.RoomForCall(), MiB(100));
  budget.CallEnded();
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LATHE_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(LATHE_ADDRESS_SANITIZER)
constexpr bool kAllocatorReturnsNull = false;
#else
constexpr bool kAllocatorReturnsNull = true;
#endif

// A process limited to a room fails an allocation beyond it (ENOMEM) and
// lives, where the memory is there: never killed for it. Each call sets
// its own limit: a room unknown lifts it again.
TEST(CallMemoryTest, AProcessLimitedToItsRoomIsRefusedMemoryBeyondIt) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(3);
    // 256 MiB in one mapping, as a big block is taken, and in small blocks
    // from the heap.
    void* big = mmap(nullptr, MiB(256), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (big != MAP_FAILED || errno != ENOMEM) _exit(1);
    // A sanitizer's allocator ends the process where malloc would fail.
    if (kAllocatorReturnsNull) {
      size_t small = 0;
      while (small < MiB(256) && malloc(64 << 10) != nullptr) small += 64 << 10;
      if (small >= MiB(256) || errno != ENOMEM) _exit(2);
    }
    _exit(0);
  }
  const auto limit_of = [child] {
    std::ifstream limits("/proc/" + std::to_string(child) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
      if (line.rfind("Max data size", 0) == 0) return line;
    }
    return std::string();
  };
  const std::string before = limit_of();
  LimitJobMemory(child, MiB(64));
  const std::string limited = limit_of();
  EXPECT_NE(limited, before);
  LimitJobMemory(child, kNoLimit);
  EXPECT_EQ(limit_of(), before);
  LimitJobMemory(child, MiB(64));
  ASSERT_EQ(write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(go[0]);
  close(go[1]);
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
