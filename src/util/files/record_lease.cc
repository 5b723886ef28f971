#include "util/files/record_lease.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "glog/logging.h"
#include "util/files/file_records_internal.h"
#include "util/files/test_seams.h"

namespace dioptra {
namespace records {
namespace {

constexpr std::chrono::milliseconds kPeriod = std::chrono::seconds(5);
constexpr int kLapsePeriods = 12;
constexpr char kLeaseKey[] = "\nlease ";

using Clock = std::chrono::steady_clock;

struct Lease {
  int fd;
  size_t offset;
  uint64_t count;
  // The last renewal that reached the record (or its publication).
  Clock::time_point renewed;
  // Whether the last renewal failed (said once until one succeeds again).
  bool failing = false;
  // Whether the record once went unrenewed for the lapse (the process
  // stopped, renewals failing): a sweep may have taken its file then, and
  // a renewal since does not undo that.
  bool lapsed = false;
  // Why a renewal could not even begin.
  int error = 0;
};

// The records this process renews, by name. Never destroyed: the thread
// runs until the process ends, past static destruction.
std::mutex& LeaseMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::map<std::string, Lease>& Leases() {
  static auto* leases = new std::map<std::string, Lease>;
  return *leases;
}
// The process whose renewal thread runs: a forked child has none of its
// parent's threads, and starts its own at its first record.
pid_t renewing_in = 0;

// A fork while the renewal thread holds the lock would leave it held for
// good in the child; and the parent's records are the parent's to renew.
void LockBeforeFork() { LeaseMutex().lock(); }
void UnlockInParent() { LeaseMutex().unlock(); }
void UnlockInChild() {
  Leases().clear();
  LeaseMutex().unlock();
}

// Each renewal writes through a duplicate taken under the lock, so that a
// record dropped meanwhile never has its descriptor's number reused under
// the write; closing it hands the count to the server on shares that keep
// writes until a close (NFS, SMB), so a close that fails is a renewal that
// failed. No sync: a renewal lost in a crash of the machine is a lease that
// has run out anyway. A renewal that fails is said when it starts failing
// and when it works again; meanwhile the record's lease may run out for a
// sweep that cannot see its lock (LeaseLapsed).
void RenewForever() {
  for (;;) {
    std::this_thread::sleep_for(LeasePeriod());
    std::vector<std::pair<std::string, Lease>> due;
    {
      std::lock_guard<std::mutex> lock(LeaseMutex());
      for (auto& [name, lease] : Leases()) {
        const int copy = fcntl(lease.fd, F_DUPFD_CLOEXEC, 0);
        Lease renewal = lease;
        renewal.fd = copy;
        renewal.count = ++lease.count;
        renewal.error = copy < 0 ? errno : 0;
        due.push_back({name, renewal});
      }
    }
    for (const auto& [name, lease] : due) {
      const std::string digits = FormatLease(lease.count);
      int error = lease.error;
      if (lease.fd >= 0) {
        if (pwrite(lease.fd, digits.data(), digits.size(), static_cast<off_t>(lease.offset)) !=
            static_cast<ssize_t>(digits.size())) {
          error = errno != 0 ? errno : EIO;
        }
        if (close(lease.fd) != 0 && error == 0) error = errno;
      }
      std::lock_guard<std::mutex> lock(LeaseMutex());
      const auto it = Leases().find(name);
      // Dropped meanwhile: nothing to say of it.
      if (it == Leases().end()) continue;
      if (error == 0) {
        if (Clock::now() - it->second.renewed >= LeaseLapse()) it->second.lapsed = true;
        if (it->second.failing) {
          LOG(WARNING) << "Renewed the record " << ForLog(name) << " again";
        }
        it->second.failing = false;
        it->second.renewed = Clock::now();
      } else if (!it->second.failing) {
        it->second.failing = true;
        LOG(WARNING) << "Cannot renew the record " << ForLog(name) << ": " << strerror(error)
                     << "; where its lock cannot be seen, its file may be taken for one an ended "
                     << "process left, and is proved its own before it is placed";
      }
    }
  }
}

}  // namespace

std::chrono::milliseconds LeasePeriod() {
  static const std::chrono::milliseconds period =
      ShortenedForTests("DIOPTRA_LATHE_TEST_LEASE_MS", kPeriod);
  return period;
}

std::chrono::milliseconds LeaseLapse() { return LeasePeriod() * kLapsePeriods; }

std::string FormatLease(uint64_t count) {
  char digits[kLeaseDigits + 1];
  std::snprintf(digits, sizeof(digits), "%020llu", static_cast<unsigned long long>(count));
  return digits;
}

size_t LeaseOffset(const std::string& text) {
  const size_t at = text.rfind(kLeaseKey);
  if (at == std::string::npos) return at;
  const size_t offset = at + std::strlen(kLeaseKey);
  return offset + kLeaseDigits < text.size() && text[offset + kLeaseDigits] == '\n'
             ? offset
             : std::string::npos;
}

void RenewWhileHeld(const std::string& name, int fd, size_t offset) {
  static const int fork_handlers = pthread_atfork(LockBeforeFork, UnlockInParent, UnlockInChild);
  (void)fork_handlers;
  std::lock_guard<std::mutex> lock(LeaseMutex());
  Leases()[name] = {fd, offset, 0, Clock::now()};
  if (renewing_in == getpid()) return;
  try {
    std::thread(RenewForever).detach();
    renewing_in = getpid();
  } catch (const std::system_error& e) {
    LogOnce("lease thread", std::string("Cannot start renewing the records of this process (") +
                                e.what() +
                                "): where their locks cannot be seen, their files may be taken "
                                "for ones an ended process left");
  }
}

bool LeaseLapsed(const std::string& name) {
  std::lock_guard<std::mutex> lock(LeaseMutex());
  const auto it = Leases().find(name);
  if (it == Leases().end()) return false;
  // A thread that never started renews nothing: it lapses from the start.
  const bool renewing = renewing_in == getpid();
  return !renewing || it->second.lapsed || Clock::now() - it->second.renewed >= LeaseLapse();
}

void StopRenewing(const std::string& name) {
  std::lock_guard<std::mutex> lock(LeaseMutex());
  Leases().erase(name);
}

}  // namespace records
}  // namespace dioptra
