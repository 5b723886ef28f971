#include "util/files/file_records_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "glog/logging.h"
#include "util/files/file_io.h"
#include "util/files/record_lease.h"
#include "util/files/temp_files.h"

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
bool MakerRuns(const RecordMaker& maker) {
  if (!maker.boot.empty() && !BootId().empty() && maker.boot != BootId()) return false;
  // Its process id names another process here, if any: its lock decides.
  if (InOtherPidNamespace(maker)) return false;
  if (kill(maker.pid, 0) != 0 && errno == ESRCH) return false;
  char state = '?';
  uint64_t start = 0;
  if (!ProcessState(maker.pid, &state, &start)) return errno != ENOENT && errno != ESRCH;
  if (state == 'Z' || state == 'X') return false;
  return maker.start_time == 0 || start == maker.start_time;
}

using Clock = std::chrono::steady_clock;

// Waits `how_long`, or less once the process exits.
void Pause(Clock::duration how_long) {
  const Clock::time_point until = Clock::now() + how_long;
  while (!exiting.load() && Clock::now() < until) {
    std::this_thread::sleep_for(
        std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(100)));
  }
}

// Whether ReadRecord's `why` tells a record of a newer release.
bool RecordNamesNewerForm(const std::string& why) {
  return why.find("newer release") != std::string::npos;
}

// Moves the record `base` in `folder`, which will never be read (`why`),
// out of the sweeps' sight, once: renamed beside itself under a name no
// sweep lists, what it names left as it is.
void SetAside(const std::string& folder, const std::string& base, const std::string& why) {
  // In the user's own cache folder, which no one else can write.
  const std::string name = folder + base;
  for (int n = 1; n < 100; ++n) {
    const std::string aside =
        folder + "unreadable-" + base + (n == 1 ? std::string() : "-" + std::to_string(n));
    if (RenameNoReplace(name, aside)) {
      LOG(WARNING) << "Set aside the record " << ForLog(name) << " as " << ForLog(aside) << ": "
                   << why << "; the file it may name is left as it is";
      return;
    }
    if (errno == ENOENT) return;  // another sweep set it aside, or its maker dropped it
    if (errno != EEXIST) break;
  }
  LogOnce(name, "Cannot read the record " + ForLog(name) + " of a file this engine made: " + why +
                    "; it is left as it is, and cannot be set aside: " + strerror(errno));
}

// Acts on the record `base` in `folder` (open at `dir_fd`) whose maker has
// ended, holding its lock at `fd` where the folder takes locks.
void Settle(int dir_fd, const std::string& folder, const std::string& base, bool published,
            int fd, const FileRecord& record, int* count) {
  const std::string name = folder + base;
  // Dropped meanwhile by a sweep that had it locked before. Its maker has
  // ended, so no one else writes it now: what it holds is compared too.
  FileSeen seen;
  if (!SeeFile(fd, &seen) || !NameHolds(dir_fd, base, seen, fd, /*written_by_us=*/true)) return;
  if (published && SettlerOf(record.maker) == Settler::kItsEngine) {
    LogOnce(name, "The record " + ForLog(name) + " of " + ForLog(record.file.path) + " is left to the process " +
                      "that started its maker (pid " + std::to_string(record.maker.engine) +
                      "), which settles it");
    return;
  }
  if (!published) {
    // Never published: the file it names was never made.
    if (unlinkat(dir_fd, base.c_str(), 0) == 0) {
      LOG(INFO) << "Removed " << ForLog(name) << ", a record " << Maker(record.maker)
                << " was still writing";
    } else if (errno != ENOENT) {
      LOG(WARNING) << "Cannot remove " << ForLog(name) << ", left by " << Maker(record.maker) << ": "
                   << strerror(errno);
    }
    return;
  }
  // Its name once claimed.
  std::string settled = name;
  const Outcome outcome = SettleByKind(&settled, record, count);
  // Dropped while still locked: a sweep that opens it after finds it gone.
  if (outcome == Outcome::kDone) DropFileRecord(settled);
}

// A record whose lease decides, as first read.
struct Watched {
  std::string base;
  bool published;
  int64_t lease;
  Clock::time_point since;
};

// Reads each watched record again, opened anew, every lease period: one
// renewed is its live maker's (and logged as left); one gone is forgotten;
// one that stood still for the lapse is settled once its lock is taken.
void Watch(int dir_fd, const std::string& folder, std::vector<Watched> watched, int* count) {
  while (!watched.empty() && !exiting.load()) {
    Pause(LeasePeriod());
    for (auto it = watched.begin(); it != watched.end() && !exiting.load();) {
      const std::string name = folder + it->base;
      FileRecord record;
      int fd = -1;
      bool gone = false;
      if (!ReadRecord(dir_fd, it->base, &fd, &record, &gone).empty()) {
        // Dropped by its maker or another sweep, or no longer one to act on.
        it = watched.erase(it);
        continue;
      }
      bool forget = true;
      if (record.maker.lease != it->lease) {
        LogOnce(name, "The record " + ForLog(name) + " of " + ForLog(record.file.path) +
                          " is left: its maker (pid " + std::to_string(record.maker.pid) + " on " +
                          record.maker.host +
                          ") renews it, from where its lock cannot be seen");
      } else if (Clock::now() - it->since < LeaseLapse()) {
        forget = false;
      } else if (TryLock(fd) != Lock::kHeld) {
        // Read again under the lock: one renewal since, and it stays.
        FileRecord locked;
        if (ReadOpenRecord(dir_fd, fd, &locked).empty() && locked.maker.lease == it->lease) {
          Settle(dir_fd, folder, it->base, it->published, fd, locked, count);
        }
      }
      close(fd);
      it = forget ? watched.erase(it) : it + 1;
    }
  }
  for (const Watched& left : watched) {
    LogOnce(folder + left.base, "The record " + ForLog(folder) + left.base +
                                    " is left for a later sweep: this one stopped before its "
                                    "lease could run out");
  }
}

// The sweep of the records in the cache folder `ours` (CachePath).
int SweepIn(const std::string& ours) {
  int cause = 0;
  const std::string folder = UsableCacheFolder(ours, &cause);
  struct stat st;
  if (folder.empty()) {
    // Said where records may be there; nothing to say of a folder never made.
    if (!ours.empty() && stat(ours.c_str(), &st) == 0) {
      LogOnce("cache " + ours, "Cannot use the cache folder " + ForLog(ours) + " (" + strerror(cause) +
                                   "): the files recorded there are left as they are");
    }
    return 0;
  }
  // The user's own cache folder, just proved so (UsableCacheFolder); the
  // stat above only chooses a log line.
  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> unpublished;
  std::string unlisted = dir_fd < 0 ? strerror(errno) : "";
  const std::vector<std::string> names =
      dir_fd < 0 ? std::vector<std::string>() : RecordNames(folder, &unpublished, &unlisted);
  if (!unlisted.empty()) {
    LogOnce("cache " + ours, "Cannot read the cache folder " + ForLog(folder) + " (" + unlisted +
                                 "): the files recorded there are left as they are");
  }
  if (dir_fd < 0) return 0;
  const bool shared_locks = SharesLocksOnThisMachine(FileSystemOf(folder));
  int count = 0;
  int newer = 0;
  int elsewhere = 0;
  std::string first_newer;
  std::vector<Watched> watched;
  const size_t published_count = names.size();
  std::vector<std::string> all = names;
  all.insert(all.end(), unpublished.begin(), unpublished.end());
  for (size_t i = 0; i < all.size() && !exiting.load(); ++i) {
    const std::string& base = all[i];
    const bool published = i < published_count;
    const std::string name = folder + base;
    FileRecord record;
    int fd = -1;
    bool gone = false;
    bool lasting = false;
    const std::string why = ReadRecord(dir_fd, base, &fd, &record, &gone, &lasting);
    if (!why.empty()) {
      // Dropped since the listing by its maker or another sweep; a hidden
      // name that holds no whole record may be the user's own, or one being
      // written.
      if (gone || !published) continue;
      if (lasting) {
        SetAside(folder, base, why);
      } else if (RecordNamesNewerForm(why)) {
        ++newer;
        if (first_newer.empty()) first_newer = ForLog(name) + ": " + why;
      } else {
        LogOnce(name, "Cannot read the record " + ForLog(name) + " of a file this engine made: " +
                          why + "; it is left as it is");
      }
      continue;
    }
    // Another machine's process cannot be looked at from here.
    if (!ThisMachine(record.maker)) {
      close(fd);
      ++elsewhere;
      continue;
    }
    MakerFacts facts;
    facts.lock = TryLock(fd);
    facts.shared_locks = shared_locks;
    facts.this_machine = true;
    facts.maker_runs = facts.lock == Lock::kTaken && MakerRuns(record.maker);
    facts.leased = record.maker.lease >= 0;
    facts.published = published;
    switch (FirstSight(facts)) {
      case Sight::kLive:
        break;
      case Sight::kEnded:
        Settle(dir_fd, folder, base, published, fd, record, &count);
        break;
      case Sight::kWatch:
        if (published) {
          LogOnce("watch " + name,
                  "The record " + ForLog(name) + " of " + ForLog(record.file.path) +
                      " waits: its lock cannot tell here whether its maker (pid " +
                      std::to_string(record.maker.pid) + " on " + ForLog(record.maker.host) +
                      ") ended; it is acted on once its lease has stood still for " +
                      std::to_string(LeaseLapse().count() / 1000) + " s");
        }
        watched.push_back({base, published, record.maker.lease, Clock::now()});
        break;
      case Sight::kUnjudged:
        if (published) {
          LogOnce(name, "The record " + ForLog(name) + " of " + ForLog(record.file.path) +
                            " is left as it is: its lock cannot tell here whether its maker (pid " +
                            std::to_string(record.maker.pid) + " on " + ForLog(record.maker.host) +
                            ") ended, and an earlier release keeps no lease that could");
        }
        break;
    }
    // Not held while watched: a sweep elsewhere on this machine may settle
    // it meanwhile, which this one then finds gone.
    close(fd);
  }
  if (newer > 0) {
    LogOnce("newer " + folder, std::to_string(newer) + " record(s) in " + ForLog(folder) +
                                   " (as " + first_newer +
                                   ") were written by a newer release of the engine: they are "
                                   "left to it");
  }
  if (elsewhere > 0) {
    LogOnce("elsewhere " + folder,
            std::to_string(elsewhere) + " record(s) in " + ForLog(folder) +
                " were made on another machine: they are left to its sweeps");
  }
  Watch(dir_fd, folder, std::move(watched), &count);
  close(dir_fd);
  return count;
}

}  // namespace

Sight FirstSight(const MakerFacts& facts) {
  if (facts.lock == Lock::kHeld) return Sight::kLive;
  // A free lock proves the end only where every process that may hold it
  // shares it: a published record on a local disk of this machine (the
  // kernel lets go of a lock with its process, whatever namespace or boot).
  if (facts.lock == Lock::kTaken && facts.shared_locks && facts.this_machine && facts.published) {
    return facts.maker_runs ? Sight::kLive : Sight::kEnded;
  }
  return facts.leased ? Sight::kWatch : Sight::kUnjudged;
}

Outcome SettleByKind(std::string* name, const FileRecord& record, int* count,
                     bool* holds_finished) {
  bool finished = false;
  switch (record.kind()) {
    case FileRecord::kAside:
      return SettleAside(name, record, std::get<FileRecord::Aside>(record.part), count);
    case FileRecord::kFinished:
      return SettleFinished(name, record, std::get<FileRecord::Finished>(record.part), count,
                            holds_finished != nullptr ? holds_finished : &finished);
    case FileRecord::kRewrite:
      return SettleRewrite(name, record, std::get<FileRecord::Rewrite>(record.part), count);
    case FileRecord::kTemporary:
      break;
  }
  return RemoveLeftover(name, record, count);
}

Sight SightOf(const RecordMaker& maker, Lock lock) {
  if (!ThisMachine(maker)) return Sight::kLive;
  MakerFacts facts;
  facts.lock = lock;
  facts.shared_locks = SharesLocksOnThisMachine(FileSystemOf(UserCacheFolder()));
  facts.this_machine = true;
  facts.maker_runs = lock == Lock::kTaken && MakerRuns(maker);
  facts.leased = maker.lease >= 0;
  return FirstSight(facts);
}

bool MakerEnded(const RecordMaker& maker, Lock lock) {
  return SightOf(maker, lock) == Sight::kEnded;
}

}  // namespace records

using records::CachePath;
using records::SweepIn;
using records::exiting;

int SweepRecordedFiles() { return SweepIn(CachePath()); }

void StopSweepingAtExit() { exiting.store(true); }

}  // namespace dioptra
