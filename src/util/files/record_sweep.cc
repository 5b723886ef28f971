#include "util/files/file_records_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "glog/logging.h"

namespace dioptra {
namespace records {
namespace {

// Set at exit: a sweep on a thread of its own stops before the next record.
std::atomic<bool> exiting{false};

// Whether the process that made the record may still be running on this
// machine: the same process id with the same start time, not a zombie, in
// this boot. Where that cannot be told, it is taken to run. Seen from this
// process's namespaces: a confirmation of what the record's lock says,
// never the proof that a maker ended.
bool MakerRuns(const FileRecord& record) {
  if (!record.boot.empty() && !BootId().empty() && record.boot != BootId()) return false;
  if (kill(record.pid, 0) != 0 && errno == ESRCH) return false;
  char state = '?';
  uint64_t start = 0;
  if (!ProcessState(record.pid, &state, &start)) return errno != ENOENT && errno != ESRCH;
  if (state == 'Z' || state == 'X') return false;
  return record.start_time == 0 || start == record.start_time;
}

// Whether the record was made before this boot, which both sides can tell.
bool OfAnEarlierBoot(const FileRecord& record) {
  return !record.boot.empty() && !BootId().empty() && record.boot != BootId();
}

// Whether the record was made on this machine: by its id where both sides
// have one (a renamed machine stays itself; another one with the same name
// is another), else by the host name.
bool ThisMachine(const FileRecord& record) {
  if (!record.machine.empty() && !MachineId().empty()) return record.machine == MachineId();
  return record.host == ThisHost();
}

// The sweep of the records in the cache folder `ours` (CachePath).
int SweepIn(const std::string& ours) {
  const std::string folder = UsableCacheFolder(ours);
  if (folder.empty()) return 0;
  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  int count = 0;
  for (const std::string& base : RecordNames(folder)) {
    if (exiting.load()) break;
    const std::string name = folder + base;
    FileRecord record;
    int fd = -1;
    bool gone = false;
    const std::string why = ReadRecord(dir_fd, base, &fd, &record, &gone);
    if (!why.empty()) {
      // Dropped since the listing by its maker or another sweep.
      if (gone) continue;
      LogOnce(name, "Cannot read the record " + name + " of a file this engine made: " + why +
                        "; it is left as it is");
      continue;
    }
    // Another machine's process cannot be looked at from here.
    if (!ThisMachine(record)) {
      close(fd);
      continue;
    }
    // Its maker's lock decides, which the record's process confirms; where
    // no lock can be taken, only another boot tells that the maker ended.
    const Lock lock = TryLock(fd);
    const bool ended = lock == Lock::kTaken   ? !MakerRuns(record)
                       : lock == Lock::kNoLock ? OfAnEarlierBoot(record)
                                               : false;
    if (!ended) {
      close(fd);
      continue;
    }
    // Dropped meanwhile by a sweep that had it locked before.
    struct stat held, named;
    if (fstat(fd, &held) != 0 || fstatat(dir_fd, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
      close(fd);
      continue;
    }
    const Outcome outcome = record.kind == FileRecord::kAside      ? SettleAside(name, record, &count)
                            : record.kind == FileRecord::kFinished ? SettleFinished(name, record, &count)
                            : record.kind == FileRecord::kRewrite  ? SettleRewrite(name, record, &count)
                                                                   : RemoveLeftover(name, record, &count);
    // Dropped while still locked: a sweep that opens it after finds it gone.
    if (outcome == Outcome::kDone) DropFileRecord(name);
    close(fd);
  }
  close(dir_fd);
  return count;
}

}  // namespace

}  // namespace records

using records::CachePath;
using records::SweepIn;
using records::exiting;

int SweepRecordedFiles() { return SweepIn(CachePath()); }

void StopSweepingAtExit() { exiting.store(true); }

}  // namespace dioptra
