#include "base/fault_in.h"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// A range from this size on is faulted in by several threads, each a piece
// of at least this size: a thread costs tens of microseconds.
constexpr size_t kPieceBytes = size_t{4} << 20;
// More threads than this contend for the same locks and gain nothing.
constexpr size_t kMostThreads = 4;
constexpr size_t kReserveFaultedInMinimum = size_t{1} << 20;

void Populate(char* at, size_t bytes) {
  if (bytes > 0) madvise(at, bytes, MADV_POPULATE_WRITE);
}

// `start` and `bytes` page-aligned.
void PopulateInParallel(char* start, size_t bytes) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min({kMostThreads, cores, bytes / kPieceBytes});
  if (threads <= 1) {
    Populate(start, bytes);
    return;
  }
  const size_t share = (bytes / threads + kHugePage - 1) / kHugePage * kHugePage;
  // The helpers begin together, once all are made: making a thread maps its
  // stack, which waits for every fault-in under way to end.
  std::mutex mu;
  std::condition_variable go;
  bool started = false;
  std::vector<std::thread> helpers;
  size_t made_to = share;
  for (; made_to < bytes; made_to += share) {
    const size_t at = made_to;
    const size_t length = std::min(share, bytes - at);
    try {
      helpers.emplace_back([&, at, length] {
        {
          std::unique_lock<std::mutex> lock(mu);
          go.wait(lock, [&] { return started; });
        }
        Populate(start + at, length);
      });
    } catch (const std::system_error&) {
      break;  // No thread to spare: this one faults the rest.
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    started = true;
  }
  go.notify_all();
  Populate(start, std::min(share, bytes));
  if (made_to < bytes) Populate(start + made_to, bytes - made_to);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace

void FaultIn(void* data, size_t bytes) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  if (bytes == 0 || begin + bytes < begin) return;
  const uintptr_t page_begin = (begin + kPage - 1) & ~(kPage - 1);
  const uintptr_t page_end = (begin + bytes) & ~(kPage - 1);
  if (page_end > page_begin) {
    PopulateInParallel(reinterpret_cast<char*>(page_begin), page_end - page_begin);
  }
}

void ReserveFaultedIn(size_t bytes, std::string* out) {
  out->clear();
  out->reserve(bytes);
  // No huge-page advice: a string of megabytes comes from the heap once one
  // of its size was freed, and advice there outlives the string; the
  // kernel's khugepaged then fills the small blocks that later lie there
  // into whole huge pages.
  if (bytes >= kReserveFaultedInMinimum) FaultIn(&(*out)[0], bytes);
}
