// The glibc tunables a job program runs with (JobProcessTunables).
#include "vr/pelton/editor/util/job_process.h"

#include <string.h>

#include <string>

namespace vr_pelton {
namespace lathe {

std::string JobProcessTunables(const std::string& host_tunables) {
  // One arena: otherwise each codec thread gets a heap of its own, fresh in
  // every job; in the shared one, memory freed by one thread serves the
  // next. No huge pages from the allocator (glibc.malloc.hugetlb=1): it
  // marks every mapped block for them, also the never-used alignment slack
  // of x264's 2 MB-aligned frames (about half of each 4 MB block), which the
  // kernel's khugepaged then backs with huge pages over the minutes of a long
  // job: some 20 MB that look like growth. The frames that gain from huge
  // pages ask for them themselves (x264's and the fork-excluded buffers);
  // the allocator's spared a job only some 8,000 small faults.
  static const char* const kDefaults[] = {"glibc.malloc.arena_max=1"};
  // A name is matched whole, at the start of one of the host's items.
  const std::string host_items = ":" + host_tunables;
  std::string tunables = host_tunables;
  for (const char* setting : kDefaults) {
    const std::string name = std::string(setting, strchr(setting, '=') + 1);
    if (host_items.find(":" + name) != std::string::npos) continue;
    if (!tunables.empty()) tunables += ':';
    tunables += setting;
  }
  return tunables;
}

}  // namespace lathe
}  // namespace vr_pelton
