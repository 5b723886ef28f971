#include "image/quarrin/image/sample_allocator.h"

#include <new>
#include <vector>

#include "base/fork_excluded_memory.h"

namespace quarrin {
namespace image {
namespace sample_cache {
namespace {

// Sample arrays of frames and pyramids are large: they go to memory the
// host's forks skip.
void* New(size_t bytes) {
  void* p = AllocateForkExcluded(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

struct Block {
  void* p;
  size_t bytes;
};

class Cache {
 public:
  ~Cache() {
    for (const Block& b : blocks_) FreeForkExcluded(b.p);
    alive_ = false;
  }
  static bool alive() { return alive_; }

  void* Take(size_t bytes) {
    for (size_t i = blocks_.size(); i-- > 0;) {
      if (blocks_[i].bytes == bytes) {
        void* p = blocks_[i].p;
        cached_ -= bytes;
        blocks_.erase(blocks_.begin() + i);
        return p;
      }
    }
    return New(bytes);
  }

  void Give(void* p, size_t bytes) {
    if (bytes > kMaxCachedBytes) {
      FreeForkExcluded(p);
      return;
    }
    // The oldest blocks go first.
    while (cached_ + bytes > kMaxCachedBytes && !blocks_.empty()) {
      FreeForkExcluded(blocks_.front().p);
      cached_ -= blocks_.front().bytes;
      blocks_.erase(blocks_.begin());
    }
    blocks_.push_back({p, bytes});
    cached_ += bytes;
  }

 private:
  std::vector<Block> blocks_;
  size_t cached_ = 0;
  // Buffers freed while the thread's cache is being destroyed (or after) go
  // straight back to the heap.
  static thread_local bool alive_;
};

thread_local bool Cache::alive_ = true;
thread_local Cache cache;

}  // namespace

void* Take(size_t bytes) { return Cache::alive() ? cache.Take(bytes) : New(bytes); }

void Give(void* block, size_t bytes) {
  if (Cache::alive()) {
    cache.Give(block, bytes);
  } else {
    FreeForkExcluded(block);
  }
}

}  // namespace sample_cache
}  // namespace image
}  // namespace quarrin
