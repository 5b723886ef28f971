#include "trevis/platform.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "trevis/event_buffer.h"

namespace trevis {
namespace internal {

int64_t base_timestamp_nanos = 0;

namespace {
// Bumped by InvalidateThreadLocalEventBuffers(); a thread's pointer is valid
// only while its recorded generation is current.
std::atomic<uint64_t> buffer_generation{0};
}  // namespace

void InvalidateThreadLocalEventBuffers() {
  buffer_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace internal

namespace {

std::once_flag initialize_once_;

struct ThreadLocalStorage {
  EventBuffer* buffer = nullptr;
  uint64_t generation = 0;

  EventBuffer* Get() {
    if (buffer != nullptr &&
        generation != internal::buffer_generation.load(std::memory_order_acquire)) {
      buffer = nullptr;
    }
    return buffer;
  }

  // The buffer outlives the thread: it stays with the runtime and is saved.
  ~ThreadLocalStorage() {
    if (EventBuffer* b = Get()) b->MarkThreadEnded();
  }
};

thread_local ThreadLocalStorage storage_;

}  // namespace

void PlatformInitialize() { internal::base_timestamp_nanos = internal::SteadyNanos(); }

void PlatformInitializeThreading() { std::call_once(initialize_once_, PlatformInitialize); }

void PlatformSetThreadLocalEventBuffer(EventBuffer* buffer) {
  PlatformInitializeThreading();
  storage_.buffer = buffer;
  storage_.generation = internal::buffer_generation.load(std::memory_order_acquire);
}

EventBuffer* PlatformGetThreadLocalEventBuffer() { return storage_.Get(); }

std::string PlatformGetThreadName() {
  return std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

}  // namespace trevis
