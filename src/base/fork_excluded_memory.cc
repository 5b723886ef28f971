#include "base/fork_excluded_memory.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/fault_in.h"
#include "glog/logging.h"

namespace {

constexpr size_t kHugePageBytes = size_t{2} << 20;

struct Pool {
  std::mutex mu;
  // Every mapped block handed out, with its mapped size.
  std::unordered_map<void*, size_t> live;
  // Freed blocks by mapped size.
  std::multimap<size_t, void*> idle;
  size_t idle_bytes = 0;
};

// Never destroyed: blocks may be freed by other objects' destructors at exit.
Pool& GetPool() {
  static Pool* pool = new Pool;
  return *pool;
}

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

size_t MappedSize(size_t bytes) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return bytes >= kHugePageBytes ? RoundUp(bytes, kHugePageBytes) : RoundUp(bytes, page);
}

void* Map(size_t size) {
  // Huge pages need a 2 MB aligned start: map a huge page more and trim.
  const size_t slack = size >= kHugePageBytes ? kHugePageBytes : 0;
  void* raw = mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = slack ? RoundUp(start, slack) : start;
  if (aligned > start) munmap(raw, aligned - start);
  if (start + slack > aligned) munmap(reinterpret_cast<void*>(aligned + size), start + slack - aligned);
  void* block = reinterpret_cast<void*>(aligned);
  if (madvise(block, size, MADV_DONTFORK) != 0) {
    LOG_FIRST_N(WARNING, 1) << "madvise(MADV_DONTFORK) failed (" << strerror(errno)
                            << "); the host's forks will copy frame buffers";
  }
  // Advice only: a kernel without transparent huge pages keeps small pages.
  // The block is unmapped when freed beyond the pool, so the advice leaves
  // with it.
  if (slack) madvise(block, size, MADV_HUGEPAGE);
  // Faulted in here, cheaper than a fault per page on first use.
  FaultIn(block, size);
  return block;
}

}  // namespace

void* AllocateForkExcluded(size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes < kForkExcludedMinimumBytes) {
    void* p = nullptr;
    return posix_memalign(&p, 64, bytes) == 0 ? p : nullptr;
  }
  if (bytes > (static_cast<size_t>(-1) >> 1)) return nullptr;
  const size_t size = MappedSize(bytes);
  Pool& pool = GetPool();
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    // A slightly larger idle block serves too: frames of one job differ in
    // size by at most their padding.
    auto found = pool.idle.lower_bound(size);
    if (found != pool.idle.end() && found->first <= size + size / 4) {
      void* block = found->second;
      pool.live.emplace(block, found->first);
      pool.idle_bytes -= found->first;
      pool.idle.erase(found);
      return block;
    }
  }
  void* block = Map(size);
  if (block == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(pool.mu);
  pool.live.emplace(block, size);
  return block;
}

void FreeForkExcluded(void* block) {
  if (block == nullptr) return;
  Pool& pool = GetPool();
  size_t size = 0;
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    auto found = pool.live.find(block);
    if (found != pool.live.end()) {
      size = found->second;
      pool.live.erase(found);
      if (pool.idle_bytes + size <= kForkExcludedIdleLimit) {
        pool.idle.emplace(size, block);
        pool.idle_bytes += size;
        return;
      }
    }
  }
  if (size == 0) {
    free(block);
  } else {
    munmap(block, size);
  }
}

size_t ForkExcludedIdleBytes() {
  Pool& pool = GetPool();
  std::lock_guard<std::mutex> lock(pool.mu);
  return pool.idle_bytes;
}

void ReleaseForkExcludedIdle() {
  Pool& pool = GetPool();
  std::multimap<size_t, void*> released;
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    released.swap(pool.idle);
    pool.idle_bytes = 0;
  }
  // Off the lock: unmapping hundreds of megabytes takes a while, and other
  // threads may be allocating meanwhile.
  for (const auto& [size, block] : released) munmap(block, size);
}
