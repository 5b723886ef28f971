// Large, page-aligned buffers that a fork of the host process neither copies
// nor write-protects. The engine lives inside the desktop shell's Node
// process; every child Node starts (a shell, ffprobe, an updater) begins as a
// fork of that process, which copies the page tables of all of its memory
// and write-protects every page, so each later write to a frame, a map or a
// photo takes a page fault. Memory from here is marked MADV_DONTFORK: the
// fork skips it. Blocks of 2 MB and more also ask for huge pages (one fault
// per 2 MB on first touch instead of one per 4 KB), and freed blocks are kept
// for the next request of the same size, so a job's per-frame buffers fault
// once, not once per frame.
//
//   void* p = AllocateForkExcluded(bytes);   // nullptr when out of memory
//   ...
//   FreeForkExcluded(p);
//
// Marked memory is absent in a forked child: a child that touches it dies of
// a segmentation fault. That is safe only because Node's children replace
// themselves with a new program at once (fork + exec) and because nothing in
// the engine forks and then keeps running its own code (system() and
// posix_spawn share the parent's memory until the exec). Code that forks
// without an exec must never read such a buffer in the child.
//
// Requests below `kForkExcludedMinimumBytes` come from the ordinary heap: a
// page table entry per small block costs the fork little, and marking it
// would waste the rest of its page. Thread-safe.
#ifndef BASE_FORK_EXCLUDED_MEMORY_H_
#define BASE_FORK_EXCLUDED_MEMORY_H_

#include <cstddef>
#include <new>

// Requests from this size on are mapped, marked and pooled.
constexpr size_t kForkExcludedMinimumBytes = size_t{1} << 20;

// At least `bytes` bytes, aligned to 64 bytes (and to a page when the block
// is mapped), contents undefined; nullptr when memory is exhausted or
// `bytes` is 0.
void* AllocateForkExcluded(size_t bytes);
// Returns a block from AllocateForkExcluded (nullptr is ignored).
void FreeForkExcluded(void* block);

// Bytes of freed blocks kept for reuse, and the limit above which freed
// blocks go back to the system.
size_t ForkExcludedIdleBytes();
constexpr size_t kForkExcludedIdleLimit = size_t{256} << 20;
// Gives every freed block kept for reuse back to the system: for a process
// that goes idle, whose next request may be long in coming.
void ReleaseForkExcludedIdle();

// A standard-library allocator on the functions above, for containers that
// hold large buffers (coordinate maps, feature arrays).
template <typename T>
struct ForkExcludedAllocator {
  using value_type = T;
  ForkExcludedAllocator() = default;
  template <typename U>
  ForkExcludedAllocator(const ForkExcludedAllocator<U>&) {}  // NOLINT: implicit by contract
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = AllocateForkExcluded(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { FreeForkExcluded(p); }
  template <typename U>
  bool operator==(const ForkExcludedAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const ForkExcludedAllocator<U>&) const { return false; }
};

#endif  // BASE_FORK_EXCLUDED_MEMORY_H_
