// The glibc tunables a job program runs with (JobProcessTunables), and the
// bound of processor time of a call that only reads (ReadingCallCpuLimit).
#include "vr/pelton/editor/util/job_process.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <string>

#include "util/files/test_seams.h"
#include "vr/pelton/editor/util/job_process_internal.h"

namespace vr_pelton {
namespace lathe {

namespace {

// The most processor time a reading call was seen to spend without reading
// or writing 4 KiB: a few seconds for a photo's or a video's information or
// a preview (a 4K frame decoded after a 20 s group of pictures: under 1 s;
// one of 8K takes some times that), which read as they decode. A loaded
// machine slows them but does not make them spend more. A parser that loops
// spends this in as many seconds on a core of its own.
constexpr std::chrono::milliseconds kReadingCallCpuLimit = std::chrono::seconds(60);
// A calibration detects, matches and adjusts its frames' features after it
// has read them: three 2-megapixel frames of two eyes took 24 s of processor
// time without a read (and a minute of a loaded machine's clock); a hundred
// frames (the most it samples), or full-size ones, some times that.
constexpr std::chrono::milliseconds kCalibrationCpuLimit = std::chrono::minutes(20);
std::atomic<int64_t> reading_cpu_limit_for_testing_ms{0};

}  // namespace

std::chrono::milliseconds ReadingCallCpuLimit(job_ipc::CallKind kind) {
  const int64_t set = reading_cpu_limit_for_testing_ms.load();
  if (set > 0) return std::chrono::milliseconds(set);
  static const std::chrono::milliseconds limit =
      dioptra::ShortenedForTests("DIOPTRA_LATHE_TEST_READING_CPU_LIMIT_MS", kReadingCallCpuLimit);
  static const std::chrono::milliseconds calibration =
      dioptra::ShortenedForTests("DIOPTRA_LATHE_TEST_READING_CPU_LIMIT_MS", kCalibrationCpuLimit);
  return kind == job_ipc::CallKind::kStitchCalibration ? calibration : limit;
}

void SetReadingCallCpuLimitForTesting(std::chrono::milliseconds limit) {
  reading_cpu_limit_for_testing_ms.store(limit.count());
}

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
