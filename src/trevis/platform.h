// The tracing runtime's platform layer: the time base of trace timestamps and
// the calling thread's event buffer.
#ifndef TREVIS_PLATFORM_H_
#define TREVIS_PLATFORM_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace trevis {

class EventBuffer;

namespace internal {

// Steady-clock nanoseconds at the runtime's start; timestamps count from it.
extern int64_t base_timestamp_nanos;

inline int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Microseconds since the runtime's start, truncated to 32 bits.
inline uint32_t NowMicros32() {
  return static_cast<uint32_t>((SteadyNanos() - base_timestamp_nanos) / 1000);
}

// Makes every thread's installed buffer pointer read as null from now on, so
// that no thread keeps a pointer to a buffer that is about to be destroyed.
void InvalidateThreadLocalEventBuffers();

}  // namespace internal

// Sets the time base.
void PlatformInitialize();
// PlatformInitialize() exactly once per process.
void PlatformInitializeThreading();

// Installs (or, with null, removes) the calling thread's buffer.
void PlatformSetThreadLocalEventBuffer(EventBuffer* buffer);
// The calling thread's buffer, or null when it does not record.
EventBuffer* PlatformGetThreadLocalEventBuffer();

// Decimal text of the standard hash of the calling thread's id.
std::string PlatformGetThreadName();

}  // namespace trevis

#endif  // TREVIS_PLATFORM_H_
