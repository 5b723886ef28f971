// One writer at an output's name at a time: a writer about to place a file
// settles first what ended processes left pending at that name, and a
// host settles what its dead job process left before it answers. Each
// record is acted on as the sweep acts on it (lock, read again under the
// lock, then act), so that a sweep and a writer never act on one record
// both, nor write one name at once.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "glog/logging.h"
#include "util/files/file_io.h"
#include "util/files/file_records.h"
#include "util/files/file_records_internal.h"
#include "util/files/output_files.h"
#include "util/files/record_lease.h"
#include "util/files/same_file.h"
#include "util/files/temp_files.h"
#include "util/files/writer_wait.h"

namespace dioptra {
namespace records {
namespace {

using Clock = std::chrono::steady_clock;

// Whether the record open at `fd` is still the one named `base` in the
// folder `dir_fd`: not dropped (and its name taken by another) meanwhile.
// Its maker may still renew it in place while this waits, so what it holds
// is no proof here: not judged as a file only this process writes.
bool StillNamed(int dir_fd, const std::string& base, int fd) {
  FileSeen seen;
  return SeeFile(fd, &seen) && NameHolds(dir_fd, base, seen, fd, /*written_by_us=*/false);
}

// The output a record puts a file at: where an aside file goes back, or
// what a finished file is copied over; empty for the other kinds.
std::string OutputOf(const FileRecord& record) {
  if (const auto* aside = std::get_if<FileRecord::Aside>(&record.part)) return aside->original;
  if (const auto* finished = std::get_if<FileRecord::Finished>(&record.part)) {
    return finished->original;
  }
  return std::string();
}

// The user's file a record's settling writes: its output, or the file a
// rewrite in place changes.
std::string WrittenBy(const FileRecord& record) {
  if (record.kind() == FileRecord::kRewrite) return record.file.path;
  return OutputOf(record);
}

// The name a placement settles (its target), told apart from the names the
// records in the cache folder write by their text alone: a record's output
// may lie on a share that does not answer, and a look at it (even an
// lstat) would hold a placement into another folder as long as that share.
// Only where a record may write the target is its name looked up, as
// IsOneName looks.
class PlacementName {
 public:
  explicit PlacementName(const std::string& target) : target_(target) {}

  bool MayWrite(const FileRecord& record) {
    const std::string written = records::WrittenBy(record);
    if (written.empty()) return false;
    if (!resolved_) {
      // The placement's own name, on its own storage: looked up once, and
      // only where a record names an output at all.
      resolved_ = true;
      std::string folder;
      if (!ResolveOutput(target_, &target_resolved_)) target_resolved_ = target_;
      SplitFolder(target_resolved_, &folder, &name_);
    }
    std::string folder, name;
    SplitFolder(written, &folder, &name);
    // One name is one name only in one folder, which IsOneName tells.
    if (written == target_ || name == name_) return IsOneName(written, target_);
    // Another name is the target's only through a link put at it since the
    // record was made (its output was the file the job's link led to). Of
    // the settles only a finished copy's follows such a link, and it then
    // writes only the very file its copy was cutting: that file at the
    // target is the one case left to look up.
    const auto* finished = std::get_if<FileRecord::Finished>(&record.part);
    if (finished == nullptr || finished->earlier.inode == 0 || !HoldsFile()) return false;
    return records::MayBeEarlierFile(finished->earlier, held_.device, held_.inode) &&
           IsOneName(written, target_);
  }

 private:
  // Whether a file is at the target: looked at once, where a record asks.
  bool HoldsFile() {
    if (!looked_) {
      looked_ = true;
      holds_ = records::Identify(target_resolved_, &held_, /*follow=*/true);
    }
    return holds_;
  }

  const std::string target_;
  bool resolved_ = false;
  std::string target_resolved_;
  std::string name_;
  bool looked_ = false;
  bool holds_ = false;
  records::FileId held_;
};

enum class Lease { kLapsed, kGone, kBusy };

// Reads the record `base` anew (open at `*fd`, read into `*read`) every
// lease period until its lease has stood still for the lapse: kLapsed with
// `*fd` open on it; kGone where it was dropped meanwhile; kBusy where its
// maker still renews it at `deadline`.
Lease WaitForLapse(int dir_fd, const std::string& base, int* fd, FileRecord* read,
                   Clock::time_point deadline) {
  int64_t lease = read->maker.lease;
  Clock::time_point since = Clock::now();
  for (;;) {
    if (Clock::now() - since >= LeaseLapse()) return Lease::kLapsed;
    if (Clock::now() >= deadline) {
      close(*fd);
      *fd = -1;
      return Lease::kBusy;
    }
    // One lease period, polled so that a cancel ends the wait at once.
    const Clock::time_point next = std::min<Clock::time_point>(Clock::now() + LeasePeriod(), deadline);
    while (Clock::now() < next) {
      if (!PollAnotherWriter(next) && WaitCancelled()) {
        close(*fd);
        *fd = -1;
        return Lease::kBusy;
      }
    }
    close(*fd);
    *fd = -1;
    bool gone = false;
    if (!ReadRecord(dir_fd, base, fd, read, &gone).empty()) return Lease::kGone;
    if (read->maker.lease != lease) {
      lease = read->maker.lease;
      since = Clock::now();
    }
  }
}

enum class Settled {
  kDone,    // settled and dropped
  kLeft,    // not wanted, dropped meanwhile, its maker alive, or waiting
  kBusy,    // its lock held by another until the deadline
  kVanished,  // gone while waited for: settled, or renamed by a settle that
              // claimed it and may still be acting (see SettleRewrite)
};

// The record `base` of the cache folder `folder` (open at `dir_fd`), where
// `wanted` picks it: its lock taken (waited for while another holds it, up
// to `deadline`), read again under the lock, and, where its maker has
// ended, settled as a sweep settles it, then dropped. A record whose
// maker's engine runs is that engine's: waited for as a held one unless
// this process settles for its maker (SettlerOf). `*holds_finished`
// tells a finished file's output that now holds its bytes; `*read` gets
// the record.
Settled SettleOne(int dir_fd, const std::string& folder, const std::string& base,
                  const std::function<bool(const FileRecord&)>& wanted,
                  Clock::time_point deadline, bool* holds_finished, FileRecord* read) {
  *holds_finished = false;
  int fd = -1;
  bool gone = false;
  if (!ReadRecord(dir_fd, base, &fd, read, &gone).empty()) return Settled::kLeft;
  // This process's own: its placement in hand decides what becomes of it
  // (a copy that failed keeps it), and waiting for its lock would wait for
  // itself.
  if (!wanted(*read) || (read->maker.pid == getpid() && read->maker.boot == BootId() &&
                          !InOtherPidNamespace(read->maker))) {
    close(fd);
    return Settled::kLeft;
  }
  Lock lock;
  bool lapsed = false;
  // The user sees the job stand still: the log says at once what for.
  bool told = false;
  const auto tell = [&told, &read, deadline] {
    if (told || Clock::now() >= deadline) return;
    told = true;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
    LOG(WARNING) << "Waiting for another writer of " << PathsForUser(WrittenBy(*read)) << " (process "
                 << read->maker.pid << ", or the engine that started it) to let it go, for at most "
                 << left.count() << " s";
  };
  for (;;) {
    while ((lock = TryLock(fd)) == Lock::kHeld) {
      // Its holder dropped it, or claimed it under another name.
      if (!StillNamed(dir_fd, base, fd)) {
        close(fd);
        return Settled::kVanished;
      }
      tell();
      if (!PollAnotherWriter(deadline)) {
        close(fd);
        return Settled::kBusy;
      }
    }
    // A sweep that held it may have settled and dropped it meanwhile, and
    // its name may since be another record's.
    if (!StillNamed(dir_fd, base, fd)) {
      close(fd);
      return Settled::kLeft;
    }
    // The engine's own settling of its job process, which it saw end (from
    // the engine itself, or the settling process it started): no lease
    // needs to tell it.
    const bool own_dead_job =
        (read->maker.engine == getpid() || read->maker.engine == getppid()) &&
        SettlerOf(read->maker) == Settler::kThisProcess;
    const bool ended = lapsed || own_dead_job || MakerEnded(read->maker, lock);
    if (!ended) {
      // A rewrite of a file is not begun while another may still be
      // rewriting it: where only the lease can tell, it is watched until it
      // stands still (then settled) or the wait ends.
      if (read->kind() != FileRecord::kRewrite || SightOf(read->maker, lock) != Sight::kWatch) {
        close(fd);
        return Settled::kLeft;
      }
      tell();
      switch (WaitForLapse(dir_fd, base, &fd, read, deadline)) {
        case Lease::kGone:
          return Settled::kVanished;
        case Lease::kBusy:
          return Settled::kBusy;
        case Lease::kLapsed:
          if (!wanted(*read)) {
            close(fd);
            return Settled::kLeft;
          }
          lapsed = true;
          continue;
      }
    }
    if (SettlerOf(read->maker) != Settler::kItsEngine) break;
    // Let go at once: the engine's settling needs the lock.
    close(fd);
    tell();
    if (!PollAnotherWriter(deadline)) return Settled::kBusy;
    if (!ReadRecord(dir_fd, base, &fd, read, &gone).empty()) return Settled::kLeft;
    if (!wanted(*read)) {
      close(fd);
      return Settled::kLeft;
    }
  }
  const FileRecord& record = *read;
  // Its name once claimed.
  std::string name = folder + base;
  int count = 0;
  const Outcome outcome = SettleByKind(&name, record, &count, holds_finished);
  // Dropped while still locked, as the sweep drops it.
  if (outcome == Outcome::kDone) DropFileRecord(name);
  close(fd);
  switch (outcome) {
    case Outcome::kDone:
      return Settled::kDone;
    case Outcome::kWait:
      return Settled::kLeft;
    case Outcome::kTaken:
      break;
  }
  return Settled::kVanished;
}

}  // namespace

bool ClaimRecord(std::string* name, const FileRecord& record, Outcome* otherwise) {
  // In the user's own cache folder, which no one else can write.
  std::string folder, base;
  SplitFolder(*name, &folder, &base);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string next = std::string(kRecordPrefix) + "XXXXXX";
    if (!PickUniqueName(&next[0], 0, attempt)) break;
    // Whatever the folder offers in place of an atomic rename, only one
    // rename of the record's name can succeed.
    if (RenameNoReplace(*name, folder + next)) {
      *name = folder + next;
      return true;
    }
    if (errno == ENOENT) {
      *otherwise = Outcome::kTaken;
      return false;
    }
    if (errno != EEXIST) break;
  }
  LogOnce(*name, "Cannot claim the record " + ForLog(*name) + " of " + ForLog(record.file.path) +
                     " for this sweep (" + strerror(errno) + "): it is kept for a later sweep");
  *otherwise = Outcome::kWait;
  return false;
}

}  // namespace records

using records::Clock;
using records::OutputOf;
using records::WrittenBy;
using records::SettleOne;
using records::Settled;

NameSettled SettleRecordsNaming(const std::string& target, std::chrono::milliseconds wait) {
  const std::string folder = records::UserCacheFolder();
  if (folder.empty()) return NameSettled::kClear;
  // The user's own cache folder, just proved so.
  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return NameSettled::kClear;
  const WaitingForAnotherWriter waiting;
  const Clock::time_point deadline = Clock::now() + wait;
  records::PlacementName placement(target);
  const auto names_target = [&placement](const FileRecord& record) {
    return placement.MayWrite(record);
  };
  NameSettled result = NameSettled::kClear;
  // A record that went while waited for may have been claimed under a new
  // name by a settle still acting on the name: the records are read again
  // until none goes that way.
  for (bool again = true; again && result == NameSettled::kClear;) {
    again = false;
    for (const std::string& base : records::RecordNames(folder)) {
      bool holds_finished = false;
      FileRecord record;
      const Settled settled = SettleOne(dir_fd, folder, base, names_target, deadline,
                                        &holds_finished, &record);
      if (settled == Settled::kBusy) {
        result = NameSettled::kBusy;
        break;
      }
      again = again || settled == Settled::kVanished;
    }
  }
  close(dir_fd);
  return result;
}

std::vector<std::string> SettleRecordsOfEndedProcess(pid_t pid, std::chrono::milliseconds wait) {
  std::vector<std::string> placed;
  // What cannot be settled now (held past the wait, or a lease still to
  // run out) is this process's sweeps' to settle later.
  records::SettleFor(pid);
  const std::string folder = records::UserCacheFolder();
  if (folder.empty()) return placed;
  // The user's own cache folder, just proved so.
  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return placed;
  const Clock::time_point deadline = Clock::now() + wait;
  // Its records of this boot: the process id of an earlier one is another
  // process's.
  const auto of_process = [pid](const FileRecord& record) {
    const RecordMaker& maker = record.maker;
    return maker.pid == pid && !records::InOtherPidNamespace(maker) &&
           (maker.boot.empty() || records::BootId().empty() || maker.boot == records::BootId());
  };
  for (const std::string& base : records::RecordNames(folder)) {
    bool holds_finished = false;
    FileRecord record;
    if (SettleOne(dir_fd, folder, base, of_process, deadline, &holds_finished, &record) ==
            Settled::kDone &&
        holds_finished) {
      placed.push_back(OutputOf(record));
    }
  }
  close(dir_fd);
  return placed;
}

}  // namespace dioptra
