// The job program: where it is (beside the loaded engine), and how it is
// started, with nothing of the host's but its standard error.
#include "vr/pelton/editor/util/job_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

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

}  // namespace

int SpawnJobProgram(const std::string& path, const std::string& argument, int socket,
                    pid_t* pid, const std::string& engine) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Node marks its standard error close-on-exec; a dup2 onto itself clears
  // that for the child alone.
  if (fcntl(2, F_GETFD) != -1) {
    posix_spawn_file_actions_adddup2(&actions, 2, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (socket >= 0) posix_spawn_file_actions_adddup2(&actions, socket, job_ipc::kSocketFd);
  // Each call brings its own folder (CallContext); the host's at the start
  // means nothing to the calls, and held by an idle process it would keep a
  // share the host has left from being unmounted.
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  posix_spawn_file_actions_addclosefrom_np(&actions, socket >= 0 ? job_ipc::kSocketFd + 1 : 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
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
  const int result = posix_spawn(pid, path.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return result;
}

std::string JobProcessPath() {
  {
    std::lock_guard<std::mutex> lock(path_mutex);
    if (path_for_testing != nullptr && !path_for_testing->empty()) return *path_for_testing;
  }
  char resolved[PATH_MAX];
  const std::string object = OwnObjectPath();
  if (realpath(object.c_str(), resolved) == nullptr) return std::string();
  std::string dir(resolved);
  dir.resize(dir.find_last_of('/') + 1);
  return dir + job_ipc::kProgramFileName;
}

void SetJobProcessPathForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(path_mutex);
  if (path_for_testing == nullptr) path_for_testing = new std::string;
  *path_for_testing = path;
}

}  // namespace lathe
}  // namespace vr_pelton
