// The allocator of image samples. Large sample arrays (a pyramid level, a
// copy of a frame) are kept in a small per-thread cache when freed and handed
// out again for the next array of exactly the same size: a detector that
// runs frame after frame on a worker thread then reuses the memory of its
// previous frame instead of asking the system for fresh pages, whose first
// touch is what dominates the cost of large buffers on some machines.
//
// At most kMaxCachedBytes stay cached per thread; the cache is freed when its
// thread ends. Small arrays go straight to operator new.
#ifndef IMAGE_QUARRIN_IMAGE_SAMPLE_ALLOCATOR_H_
#define IMAGE_QUARRIN_IMAGE_SAMPLE_ALLOCATOR_H_

#include <cstddef>
#include <new>

namespace quarrin {
namespace image {

namespace sample_cache {
constexpr size_t kMinCachedBytes = size_t{256} << 10;
constexpr size_t kMaxCachedBytes = size_t{96} << 20;
// A cached block of exactly `bytes`, or a new one.
void* Take(size_t bytes);
// Keeps the block for reuse, or frees it when the cache is full.
void Give(void* block, size_t bytes);
}  // namespace sample_cache

template <typename T>
struct SampleAllocator {
  using value_type = T;
  SampleAllocator() = default;
  template <typename U>
  SampleAllocator(const SampleAllocator<U>&) {}  // NOLINT: allocators convert implicitly

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes >= sample_cache::kMinCachedBytes) return static_cast<T*>(sample_cache::Take(bytes));
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes >= sample_cache::kMinCachedBytes) {
      sample_cache::Give(p, bytes);
    } else {
      ::operator delete(p);
    }
  }
  template <typename U>
  bool operator==(const SampleAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const SampleAllocator<U>&) const { return false; }
};

}  // namespace image
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_IMAGE_SAMPLE_ALLOCATOR_H_
