// The job program: where it is (beside the loaded engine), and how it is
// started, with nothing of the host's but its standard error.
#include "vr/pelton/editor/util/job_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "glog/logging.h"
#include "vr/pelton/editor/util/job_process_internal.h"

extern char** environ;

namespace vr_pelton {
namespace lathe {

namespace {

std::mutex path_mutex;
std::string* path_for_testing = nullptr;

// The file of the loaded object that holds this function: the Node module,
// or the executable when the engine is linked into one.
std::string OwnObjectPath() {
  Dl_info info;
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&OwnObjectPath), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    return map->l_name;
  }
  return "/proc/self/exe";
}

constexpr char kTunablesVariable[] = "GLIBC_TUNABLES=";

// The job program's file as it was first asked for (at the load): every
// start of it execs this descriptor, so that an update that deletes or
// replaces the file on disk while the host runs changes nothing of what
// the engine starts. Never closed while its path is the one asked for.
struct HeldProgram {
  // Close-on-exec, above the numbers a child's descriptors take (0 to 3).
  int fd = -1;
  // Why it could not be held (errno), 0 where it is.
  int error = 0;
  // It starts with "#!": its interpreter opens it by /dev/fd, so the
  // child's copy of the descriptor must outlive the exec.
  bool script = false;
  struct stat file = {};
};

// Never destroyed: a job process may be started while the host exits.
std::mutex held_mutex;
std::map<std::string, HeldProgram>* held_programs = nullptr;

HeldProgram Hold(const std::string& path) {
  HeldProgram held;
  if (path.empty()) {
    held.error = ENOENT;
    return held;
  }
  // Not a program the host may run: as an exec would have refused it.
  if (access(path.c_str(), X_OK) != 0) {
    held.error = errno;
    return held;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Run, not read: a program without the read bit is held for the exec alone.
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    held.error = errno;
    return held;
  }
  if (fstat(fd, &held.file) != 0 || !S_ISREG(held.file.st_mode)) {
    held.error = S_ISDIR(held.file.st_mode) ? EISDIR : EACCES;
    close(fd);
    return held;
  }
  held.fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (held.fd < 0) held.error = errno;
  close(fd);
  char start[2];
  held.script = held.fd >= 0 && pread(held.fd, start, sizeof(start), 0) == 2 &&
                start[0] == '#' && start[1] == '!';
  return held;
}

bool IsShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR ||
         error == EAGAIN;
}

// The program at `path` as first asked for; held then.
HeldProgram HeldAt(const std::string& path) {
  std::lock_guard<std::mutex> lock(held_mutex);
  if (held_programs == nullptr) held_programs = new std::map<std::string, HeldProgram>;
  auto it = held_programs->find(path);
  if (it == held_programs->end()) {
    HeldProgram held = Hold(path);
    // A shortage of the host's (descriptors, memory) says nothing of the
    // program: asked again next time.
    if (IsShortage(held.error)) return held;
    it = held_programs->emplace(path, held).first;
    if (it->second.error != 0) {
      LOG(WARNING) << "The job program \"" << path << "\" cannot be run ("
                   << strerror(it->second.error)
                   << "): until the host exits, every call runs in the engine's own process";
    }
  }
  return it->second;
}

}  // namespace

bool JobProgramShortage(int error) { return IsShortage(error); }

int JobProgramHeld(const std::string& path, struct stat* file) {
  const HeldProgram held = HeldAt(path);
  if (held.error == 0 && file != nullptr) *file = held.file;
  return held.error;
}

namespace {

// What the child does between its start and the program's, prepared by the
// parent: the child shares the parent's memory until its exec (as
// posix_spawn's does), so it allocates nothing and calls nothing but the
// kernel.
struct ChildPlan {
  const char* path;
  // The program's held file (-1: none, `path` is run), and whether it is a
  // script.
  int program;
  bool script;
  char* const* argv;
  char* const* envp;
  // -1: none.
  int socket;
  // The host's standard error is open (else /dev/null takes its place).
  bool stderr_open;
  // Ends with the thread that starts it.
  bool ends_with_parent;
  pid_t parent;
  // Set by the child where it fails before the program starts.
  int error;
};

// The kernel's own sigaction (what rt_sigaction takes), to set a signal to
// its default without the C library's wrapper.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// Puts `/dev/null` opened with `flags` at descriptor `target`.
__attribute__((no_sanitize_address)) __attribute__((no_sanitize_thread)) bool NullAt(
    int target, int flags) {
  const long fd = syscall(SYS_openat, AT_FDCWD, "/dev/null", flags, 0);
  if (fd < 0) return false;
  if (fd == target) return true;
  const long moved = syscall(SYS_dup3, fd, target, 0);
  syscall(SYS_close, fd);
  return moved == target;
}

__attribute__((no_sanitize_address)) __attribute__((no_sanitize_thread)) int RunChild(void* arg) {
  ChildPlan* plan = static_cast<ChildPlan*>(arg);
  // The host's handlers are not the program's, nor its blocked signals.
  KernelSigaction fallback = {SIG_DFL, 0, nullptr, 0};
  for (int signal = 1; signal < 65; ++signal) {
    // The C library's own (thread cancellation, set*id) stay as they are.
    if (signal == SIGKILL || signal == SIGSTOP || signal == 32 || signal == 33) continue;
    syscall(SYS_rt_sigaction, signal, &fallback, nullptr, sizeof(uint64_t));
  }
  const uint64_t none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(uint64_t));
  syscall(SYS_setpgid, 0, 0);
  // Before the program runs a single instruction of its own: a program
  // that never gets to ask for this itself (one that sleeps instead) does
  // not outlive the host.
  if (plan->ends_with_parent) syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (plan->ends_with_parent && syscall(SYS_getppid) != plan->parent) {
    plan->error = ESRCH;
    syscall(SYS_exit, 127);
  }
  bool placed = NullAt(0, O_RDONLY) && NullAt(1, O_WRONLY);
  if (placed && plan->stderr_open) {
    // Node marks its standard error close-on-exec: cleared for the child
    // alone (its descriptor flags are its own).
    placed = syscall(SYS_fcntl, 2, F_SETFD, 0) == 0;
  } else if (placed) {
    placed = NullAt(2, O_WRONLY);
  }
  if (placed && plan->socket >= 0) {
    placed = syscall(SYS_dup3, plan->socket, job_ipc::kSocketFd, 0) == job_ipc::kSocketFd;
  }
  if (!placed) {
    plan->error = errno;
    syscall(SYS_exit, 127);
  }
  // Each call brings its own folder (CallContext); the host's at the start
  // means nothing to the calls, and held by an idle process it would keep a
  // share the host has left from being unmounted.
  syscall(SYS_chdir, "/");
  unsigned first = plan->socket >= 0 ? job_ipc::kSocketFd + 1 : 3;
  // The program's own file, whatever the path holds now. An ELF's copy
  // closes with the exec; a script's interpreter reads it by /dev/fd, so
  // there it stays open.
  long program = -1;
  if (plan->program >= 0) {
    program = syscall(SYS_dup3, plan->program, first, plan->script ? 0 : O_CLOEXEC);
    if (program != static_cast<long>(first)) {
      plan->error = errno;
      syscall(SYS_exit, 127);
    }
    ++first;
  }
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, ~0U, 0) != 0)
#endif
  {
    // A kernel before close_range: the host's are close-on-exec but for
    // what a library opened without.
    for (unsigned fd = first; fd < 4096; ++fd) syscall(SYS_close, fd);
  }
  if (program >= 0) {
    syscall(SYS_execveat, program, "", plan->argv, plan->envp, AT_EMPTY_PATH);
    // A kernel before execveat: the path, as it is now.
    if (errno != ENOSYS) {
      plan->error = errno;
      syscall(SYS_exit, 127);
    }
  }
  syscall(SYS_execve, plan->path, plan->argv, plan->envp);
  plan->error = errno;
  syscall(SYS_exit, 127);
  return 127;
}

// Raises the out-of-memory score of the job process `child`, just past its
// exec (the vfork ends there): the program raises its own as it starts,
// but the dynamic loader's and the program's first allocations come
// before, and in a memory cgroup a process the kernel has just killed left
// full (its dirty pages not yet written back), the kernel would find the
// host the one to kill for them. Never before the exec: until then the
// child shares the host's memory, and the kernel kills every process that
// shares a victim's memory. Where the files cannot be read or written, the
// program's own raise stands.
void RaiseOomScoreOf(pid_t child) {
  std::string own;
  int host = 0;
  if (!ReadKernelFile("/proc/self/oom_score_adj", &own) ||
      !absl::SimpleAtoi(absl::StripAsciiWhitespace(own), &host)) {
    return;
  }
  const int fd = open(("/proc/" + std::to_string(child) + "/oom_score_adj").c_str(),
                      O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const std::string raised = std::to_string(JobProcessOomScore(host));
  while (write(fd, raised.data(), raised.size()) < 0 && errno == EINTR) {
  }
  close(fd);
}

}  // namespace

int SpawnJobProgram(const std::string& path, const std::string& argument, int socket,
                    pid_t* pid, const std::string& engine) {
  const HeldProgram held = HeldAt(path);
  if (held.error != 0) return held.error;
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(argument.c_str()),
                  engine.empty() ? nullptr : const_cast<char*>(engine.c_str()), nullptr};
  // The host's environment, with glibc's allocator tuned (JobProcessTunables).
  std::vector<std::string> environment;
  std::string host_tunables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string variable(*entry);
    if (variable.rfind(kTunablesVariable, 0) != 0) {
      environment.push_back(variable);
    } else {
      host_tunables = variable.substr(sizeof(kTunablesVariable) - 1);
    }
  }
  environment.push_back(kTunablesVariable + JobProcessTunables(host_tunables));
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(&variable[0]);
  envp.push_back(nullptr);

  // A job process ends with the thread that starts it; a sweep or a
  // settling (told its engine) is to outlive it, and may be started from a
  // thread that ends at once.
  ChildPlan plan = {path.c_str(), held.fd, held.script, argv, envp.data(), socket,
                    fcntl(2, F_GETFD) != -1, engine.empty(), getpid(), 0};
  // The child's stack until its exec; the parent's thread waits meanwhile
  // (CLONE_VFORK), its memory shared (CLONE_VM): nothing is copied, however
  // big the host.
  constexpr size_t kStack = 64 * 1024;
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  // No handler of the host's may run in the child before it has set them
  // all to their defaults.
  sigset_t all;
  sigset_t earlier;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &earlier);
  const pid_t child = clone(RunChild, static_cast<char*>(stack) + kStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &earlier, nullptr);
  munmap(stack, kStack);
  if (child < 0) return clone_error;
  if (plan.error != 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return plan.error;
  }
  RaiseOomScoreOf(child);
  *pid = child;
  return 0;
}

int JobProcessOomScore(int host) {
  // The kernel kills the process with the highest score: the memory it
  // holds, plus its oom_score_adj thousandths of all the memory there is
  // (its memory cgroup's limit, or the machine's). The host is the user's
  // app, holding the user's unsaved work; a job process holds a call that
  // can be answered "out of memory" and made again. A step of all the
  // memory outweighs any difference in what the two hold: the job process
  // goes first however small it is and however much the host holds. Added
  // to the host's own score: a host that made itself harder to kill (a
  // negative score) still has its job processes go before it.
  constexpr int kAboveHost = 1000;
  constexpr int kHighest = 1000;
  return std::min(host + kAboveHost, kHighest);
}

std::string JobProcessPath() {
  {
    std::lock_guard<std::mutex> lock(path_mutex);
    if (path_for_testing != nullptr && !path_for_testing->empty()) return *path_for_testing;
  }
  // Where the module was as it loaded (the first ask is its load's): an
  // install moved or renamed since keeps the program it was found with.
  static const std::string loaded = [] {
    char resolved[PATH_MAX];
    const std::string object = OwnObjectPath();
    if (realpath(object.c_str(), resolved) == nullptr) return std::string();
    std::string dir(resolved);
    dir.resize(dir.find_last_of('/') + 1);
    return dir + job_ipc::kProgramFileName;
  }();
  return loaded;
}

void SetJobProcessPathForTesting(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(path_mutex);
    if (path_for_testing == nullptr) path_for_testing = new std::string;
    *path_for_testing = path;
  }
  {
    // Each program a test names is held anew: tests write one path over
    // and over. The descriptors stay open (a start may be using one).
    std::lock_guard<std::mutex> lock(held_mutex);
    if (held_programs != nullptr) held_programs->clear();
  }
  ForgetUnusableProgramForTesting();
}

}  // namespace lathe
}  // namespace vr_pelton
