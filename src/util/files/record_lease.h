// A record's lease: what tells that its maker still runs where its lock
// cannot. A lock is seen only by the processes of one mount of one kernel:
// another machine, another mount of the same share (a sandbox with a FUSE
// mount of its own), or a FUSE file system that gives a linked name an inode
// of its own never sees it. So the maker also rewrites a count in each of
// its records every LeasePeriod(), from a thread of the records library that
// nothing else holds or waits for (a share that stops answering stalls only
// it); a sweep that sees the count stand still for LeaseLapse(), by its own
// monotonic clock across reads that each open the record again (no client
// cache answers for the file then), takes the maker for ended. Nothing
// compares a time written by another machine or namespace with this one's.
//
//   const size_t at = LeaseOffset(text);   // where the count is in a record
//   RenewWhileHeld(name, fd, at);          // from its publication
//   StopRenewing(name);                    // before it is dropped
#ifndef UTIL_FILES_RECORD_LEASE_H_
#define UTIL_FILES_RECORD_LEASE_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace dioptra {
namespace records {

// How often a maker renews its records: 5 s. The tests' build (built with
// LATHE_TEST_SEAMS) lets a test shorten it (only ever shorter) by the
// environment variable DIOPTRA_LATHE_TEST_LEASE_MS, read once; no other
// build reads it.
std::chrono::milliseconds LeasePeriod();

// How long a lease must stand still, seen by one sweep, before its maker
// is taken for ended: 12 periods (a minute), well above the client caches
// of shares (sshfs keeps attributes 20 s, NFS up to 60 s, though a new open
// revalidates) and a loaded machine's pauses.
std::chrono::milliseconds LeaseLapse();

// A lease count as a record holds it: always the same width, so that a
// renewal rewrites it in place and a reader meets a whole record of the
// same size whenever it reads.
inline constexpr int kLeaseDigits = 20;
std::string FormatLease(uint64_t count);

// Where the count's digits are in the formatted record `text`; npos where
// it holds none.
size_t LeaseOffset(const std::string& text);

// Renews the record `name`, held open at `fd` by this process, every
// LeasePeriod() at `offset`, until StopRenewing(name); starts the renewal
// thread of this process at the first record. `fd` stays the caller's: it
// is not closed here, and must stay open until StopRenewing returns.
void RenewWhileHeld(const std::string& name, int fd, size_t offset);
void StopRenewing(const std::string& name);
// Whether the record `name` this process renews went unrenewed (every
// renewal failed, or the process was stopped) for LeaseLapse() or longer,
// now or at any time since it was written: a sweep that sees no lock may
// have taken its file since.
bool LeaseLapsed(const std::string& name);

}  // namespace records
}  // namespace dioptra

#endif  // UTIL_FILES_RECORD_LEASE_H_
