// What the kernel tells of a job process: its activity (which the stall
// watch judges), how it ended, and the out-of-memory kills it counted.
#include "vr/pelton/editor/util/job_process_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "base/stringprintf.h"

namespace vr_pelton {
namespace lathe {

bool ReadKernelFile(const std::string& path, std::string* text) {
  text->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  bool read_whole = false;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      read_whole = n == 0;
      break;
    }
    try {
      text->append(buffer, static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  close(fd);
  if (!read_whole) text->clear();
  return read_whole;
}

int64_t KernelFileValue(absl::string_view text, absl::string_view key) {
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    if (!absl::ConsumePrefix(&line, key)) continue;
    // The key whole: "oom_kill" is not "oom_kill_disable".
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) continue;
    line = absl::StripLeadingAsciiWhitespace(line);
    const size_t end = line.find_first_not_of("0123456789");
    int64_t value = 0;
    if (!absl::SimpleAtoi(line.substr(0, end), &value)) return -1;
    return value;
  }
  return -1;
}

std::map<std::string, int64_t> OomKillCounts(pid_t pid, const std::string& root) {
  std::map<std::string, int64_t> counts;
  std::string text;
  const auto read_count = [&counts, &text](const std::string& file) {
    if (!ReadKernelFile(file, &text)) return;
    const int64_t value = KernelFileValue(text, "oom_kill");
    if (value >= 0) counts[file] = value;
  };
  read_count(root + "/proc/vmstat");
  std::string groups;
  ReadKernelFile(root + "/proc/" + std::to_string(pid) + "/cgroup", &groups);
  for (absl::string_view line : absl::StrSplit(groups, '\n', absl::SkipEmpty())) {
    // "ID:CONTROLLERS:PATH"; the unified hierarchy's has no controllers.
    const std::vector<absl::string_view> parts = absl::StrSplit(line, absl::MaxSplits(':', 2));
    if (parts.size() != 3) continue;
    const std::string controllers(parts[1]);
    std::string group(parts[2]);
    std::vector<std::string> files;
    if (controllers.empty()) {
      for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        files.push_back(root + mount + "%s/memory.events");
      }
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      files.push_back(root + "/sys/fs/cgroup/memory%s/memory.oom_control");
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

Activity ActivityOf(pid_t pid, const std::string& root) {
  Activity activity;
  const std::string dir = root + "/proc/" + std::to_string(pid);
  std::string text;
  if (!ReadKernelFile(dir + "/stat", &text)) return activity;
  // The command name (field 2) may hold anything: fields are counted from
  // its closing parenthesis. State is field 3, utime and stime 14 and 15.
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return activity;
  const std::vector<absl::string_view> fields =
      absl::StrSplit(absl::string_view(text).substr(paren + 1), ' ', absl::SkipEmpty());
  // fields[0] is field 3.
  if (fields.size() < 13 || fields[0].empty()) return activity;
  int64_t user = 0;
  int64_t system = 0;
  if (!absl::SimpleAtoi(fields[11], &user) || !absl::SimpleAtoi(fields[12], &system)) return activity;
  activity.state = fields[0][0];
  activity.ticks = user + system;
  activity.read = true;
  // Without its reads and writes (a process of another user's, a kernel
  // without them) the sample is its processor time alone.
  if (ReadKernelFile(dir + "/io", &text)) {
    for (const char* key : {"rchar:", "wchar:"}) {
      const int64_t bytes = KernelFileValue(text, key);
      if (bytes > 0) activity.bytes += bytes;
    }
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
