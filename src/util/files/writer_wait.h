// Waiting for another writer of a file to let it go: a sweep finishing a
// copy over it that an ended process cut (at the pace of a slow drive),
// another job copying onto it, another process rewriting it in place.
// Every such wait is bounded by one deadline, and a job's cancel ends it.
//
//   dioptra::CancelReachesWaits reach([&] { return cancelled.load(); });
//   ... a placement that may wait ...
//   if (dioptra::WaitCancelled()) ...  // it stopped waiting for the cancel
//
// Thread-safe: the cancel is seen by the waits of the thread that set it.
#ifndef UTIL_FILES_WRITER_WAIT_H_
#define UTIL_FILES_WRITER_WAIT_H_

#include <chrono>
#include <functional>

namespace dioptra {

// The longest a writer waits for another writer of the same file, in all.
inline constexpr std::chrono::milliseconds kOtherWriterWait = std::chrono::minutes(5);

// While it lives, `cancelled` tells the waits of this thread that the job
// they serve was cancelled: they stop waiting within a poll's time. Nested
// ones restore the outer one.
class CancelReachesWaits {
 public:
  explicit CancelReachesWaits(std::function<bool()> cancelled);
  ~CancelReachesWaits();
  CancelReachesWaits(const CancelReachesWaits&) = delete;
  CancelReachesWaits& operator=(const CancelReachesWaits&) = delete;

 private:
  std::function<bool()> cancelled_;
  const std::function<bool()>* outer_;
};

// Whether the job served by this thread was cancelled (false where no
// CancelReachesWaits stands).
bool WaitCancelled();

// Sleeps one poll of a wait for another writer, until `deadline` at most:
// false once the deadline has passed or the job was cancelled.
bool PollAnotherWriter(std::chrono::steady_clock::time_point deadline);

// `beat` is called every few seconds while a wait for another writer goes
// on (from the waiting thread; null: none). A process whose watcher ends it
// when it shows no progress tells it so that it waits, not hangs.
void SetWaitHeartbeat(void (*beat)());

}  // namespace dioptra

#endif  // UTIL_FILES_WRITER_WAIT_H_
