// One writer at an output's name at a time: a writer about to place a file
// settles first what ended processes left pending at that name, and a
// host settles what its dead job process left before it answers. Each
// record is acted on as the sweep acts on it (lock, read again under the
// lock, then act), so that a sweep and a writer never act on one record
// both, nor write one name at once.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "glog/logging.h"
#include "util/files/file_io.h"
#include "util/files/file_records.h"
#include "util/files/file_records_internal.h"
#include "util/files/writer_wait.h"

namespace dioptra {
namespace records {
namespace {

using Clock = std::chrono::steady_clock;

// The canonical path of the folder that holds `path`; empty where it does
// not resolve.
std::string ResolvedFolderOf(const std::string& path) {
  char* resolved = realpath(FolderOf(path).c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string folder(resolved);
  free(resolved);
  return folder;
}

// Whether `a` and `b` name one entry: the same name in the same folder, the
// folder told by its identity (a folder held by a descriptor, a link on
// the way) or, where a file system numbers each spelling of it anew (FUSE),
// by its resolved path.
bool SameName(const std::string& a, const std::string& b) {
  std::string dir_a, base_a, dir_b, base_b;
  SplitFolder(a, &dir_a, &base_a);
  SplitFolder(b, &dir_b, &base_b);
  if (base_a.empty() || base_a != base_b) return false;
  struct stat sa, sb;
  if (stat(FolderOf(a).c_str(), &sa) == 0 && stat(FolderOf(b).c_str(), &sb) == 0 &&
      sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) {
    return true;
  }
  const std::string folder = ResolvedFolderOf(a);
  return !folder.empty() && folder == ResolvedFolderOf(b);
}

// Whether the record open at `fd` is still the one named `base` in the
// folder `dir_fd`: not dropped (and its name taken by another) meanwhile.
bool StillNamed(int dir_fd, const std::string& base, int fd) {
  struct stat held, named;
  return fstat(fd, &held) == 0 &&
         fstatat(dir_fd, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_ino == named.st_ino && held.st_dev == named.st_dev;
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

enum class Settled {
  kDone,    // settled and dropped
  kLeft,    // not wanted, dropped meanwhile, its maker alive, or waiting
  kBusy,    // its lock held by another until the deadline
};

// The record `base` of the cache folder `folder` (open at `dir_fd`), where
// `wanted` picks it: its lock taken (waited for while another holds it, up
// to `deadline`), read again under the lock, and, where its maker has
// ended, settled as a sweep settles it, then dropped. A record whose
// maker's engine runs is that engine's: waited for as a held one unless
// `for_engine` (the engine's own settling). `*holds_finished`
// tells a finished file's output that now holds its bytes; `*read` gets
// the record.
Settled SettleOne(int dir_fd, const std::string& folder, const std::string& base,
                  const std::function<bool(const FileRecord&)>& wanted, bool for_engine,
                  Clock::time_point deadline, bool* holds_finished, FileRecord* read) {
  *holds_finished = false;
  int fd = -1;
  bool gone = false;
  if (!ReadRecord(dir_fd, base, &fd, read, &gone).empty()) return Settled::kLeft;
  // This process's own: its placement in hand decides what becomes of it
  // (a copy that failed keeps it), and waiting for its lock would wait for
  // itself.
  if (!wanted(*read) || (read->maker.pid == getpid() && read->maker.boot == BootId())) {
    close(fd);
    return Settled::kLeft;
  }
  Lock lock;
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
      // Its holder dropped it: nothing left pending there.
      if (!StillNamed(dir_fd, base, fd)) {
        close(fd);
        return Settled::kLeft;
      }
      tell();
      if (!PollAnotherWriter(deadline)) {
        close(fd);
        return Settled::kBusy;
      }
    }
    // A sweep that held it may have settled and dropped it meanwhile, and
    // its name may since be another record's.
    if (!StillNamed(dir_fd, base, fd) || !MakerEnded(read->maker, lock)) {
      close(fd);
      return Settled::kLeft;
    }
    if (for_engine || !EngineRuns(read->maker)) break;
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
  const std::string name = folder + base;
  int count = 0;
  const Outcome outcome = SettleByKind(name, record, &count, holds_finished);
  // Dropped while still locked, as the sweep drops it.
  if (outcome == Outcome::kDone) DropFileRecord(name);
  close(fd);
  return outcome == Outcome::kDone ? Settled::kDone : Settled::kLeft;
}

}  // namespace
}  // namespace records

using records::Clock;
using records::OutputOf;
using records::WrittenBy;
using records::SameName;
using records::SettleOne;
using records::Settled;

NameSettled SettleRecordsNaming(const std::string& target, std::chrono::milliseconds wait) {
  const std::string folder = records::UserCacheFolder();
  if (folder.empty()) return NameSettled::kClear;
  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return NameSettled::kClear;
  const Clock::time_point deadline = Clock::now() + wait;
  const auto names_target = [&target](const FileRecord& record) {
    const std::string original = WrittenBy(record);
    return !original.empty() && SameName(original, target);
  };
  NameSettled result = NameSettled::kClear;
  for (const std::string& base : records::RecordNames(folder)) {
    bool holds_finished = false;
    FileRecord record;
    if (SettleOne(dir_fd, folder, base, names_target, false, deadline, &holds_finished,
                  &record) == Settled::kBusy) {
      result = NameSettled::kBusy;
      break;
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
  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return placed;
  const Clock::time_point deadline = Clock::now() + wait;
  // Its records of this boot: the process id of an earlier one is another
  // process's.
  const auto of_process = [pid](const FileRecord& record) {
    const RecordMaker& maker = record.maker;
    return maker.pid == pid &&
           (maker.boot.empty() || records::BootId().empty() || maker.boot == records::BootId());
  };
  for (const std::string& base : records::RecordNames(folder)) {
    bool holds_finished = false;
    FileRecord record;
    if (SettleOne(dir_fd, folder, base, of_process, true, deadline, &holds_finished, &record) ==
            Settled::kDone &&
        holds_finished) {
      placed.push_back(OutputOf(record));
    }
  }
  close(dir_fd);
  return placed;
}

}  // namespace dioptra
