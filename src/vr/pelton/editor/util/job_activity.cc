// What the kernel tells of a job process: its activity (which the stall
// watch judges), how it ended, and the out-of-memory kills it counted.
#include "vr/pelton/editor/util/job_process_internal.h"

#include <string.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/stringprintf.h"

namespace vr_pelton {
namespace lathe {

std::map<std::string, int64_t> OomKillCounts(pid_t pid) {
  std::map<std::string, int64_t> counts;
  const auto read_count = [&counts](const std::string& file) {
    std::ifstream in(file);
    std::string key;
    int64_t value = 0;
    while (in >> key >> value) {
      if (key == "oom_kill") {
        counts[file] = value;
        return;
      }
    }
  };
  read_count("/proc/vmstat");
  std::ifstream groups("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    // "ID:CONTROLLERS:PATH"; the unified hierarchy's has no controllers.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string group = line.substr(second + 1);
    std::vector<std::string> files;
    if (controllers.empty()) {
      for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        files.push_back(std::string(root) + "%s/memory.events");
      }
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      files.push_back("/sys/fs/cgroup/memory%s/memory.oom_control");
    }
    for (;;) {
      for (const std::string& format : files) {
        read_count(StringPrintf(format.c_str(), group == "/" ? "" : group.c_str()));
      }
      if (group.empty() || group == "/") break;
      group.resize(group.find_last_of('/'));
    }
  }
  return counts;
}

bool OomKillBetween(const std::map<std::string, int64_t>& before,
                    const std::map<std::string, int64_t>& after) {
  for (const auto& [file, count] : after) {
    const auto earlier = before.find(file);
    if (count > (earlier == before.end() ? 0 : earlier->second)) return true;
  }
  return false;
}

Activity ActivityOf(pid_t pid) {
  Activity activity;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold anything: fields are counted from
  // its closing parenthesis. State is field 3, utime and stime 14 and 15.
  const size_t paren = all.rfind(')');
  if (paren == std::string::npos) return activity;
  std::istringstream fields(all.substr(paren + 1));
  std::string field;
  for (int index = 3; index <= 15 && (fields >> field); ++index) {
    if (index == 3) activity.state = field[0];
    if (index == 14 || index == 15) activity.ticks += std::strtoll(field.c_str(), nullptr, 10);
    if (index == 15) activity.read = true;
  }
  std::ifstream io(dir + "/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:" || key == "wchar:") activity.bytes += value;
  }
  return activity;
}

std::string DescribeExit(int status) {
  if (WIFEXITED(status)) return StringPrintf("exited with status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = strsignal(signal);
    return StringPrintf("was killed by signal %d (%s)", signal, name ? name : "unknown");
  }
  return StringPrintf("ended with wait status %d", status);
}

}  // namespace lathe
}  // namespace vr_pelton
