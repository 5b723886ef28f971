// Waiting for another writer of a file to let it go: a sweep finishing a
// copy over it that an ended process cut (at the pace of a slow drive),
// another job copying onto it, another process rewriting it in place.
// The waits of one job share one bound, and a job's cancel ends them.
//
//   const dioptra::OneBoundForWaits bound;
//   dioptra::CancelReachesWaits reach([&] { return cancelled.load(); });
//   ... placements that may wait, each up to OtherWriterWaitLeft() ...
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

// kOtherWriterWait. The tests' build (LATHE_TEST_SEAMS) lets a test shorten
// it (only ever shorter) by the environment variable
// DIOPTRA_LATHE_TEST_WRITER_WAIT_MS, read once; no other build reads it.
std::chrono::milliseconds OtherWriterWait();

// While it lives, the waits of this thread for other writers share one
// bound (`bound`): a job that waits at its placement and again at the
// fallback that writes its file anew, or before a rewrite and again at its
// copy, waits no longer in all than one wait may. Only the time spent
// waiting counts (WaitingForAnotherWriter). Nested ones share the outer
// one's.
class OneBoundForWaits {
 public:
  explicit OneBoundForWaits(std::chrono::milliseconds bound = OtherWriterWait());
  ~OneBoundForWaits();
  OneBoundForWaits(const OneBoundForWaits&) = delete;
  OneBoundForWaits& operator=(const OneBoundForWaits&) = delete;

 private:
  bool outermost_;
};

// How long a wait for another writer that begins now may last: what is
// left of this thread's OneBoundForWaits, or OtherWriterWait() where none
// stands.
std::chrono::milliseconds OtherWriterWaitLeft();

// While it lives, the time goes against this thread's OneBoundForWaits: a
// wait for another writer, from its start to its end (the settling of what
// it waited for too, which its deadline bounds as well).
class WaitingForAnotherWriter {
 public:
  WaitingForAnotherWriter();
  ~WaitingForAnotherWriter();
  WaitingForAnotherWriter(const WaitingForAnotherWriter&) = delete;
  WaitingForAnotherWriter& operator=(const WaitingForAnotherWriter&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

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
