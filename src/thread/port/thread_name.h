// Naming of the calling thread, so that debuggers, `top -H` and crash reports
// show which pool a thread belongs to. Linux keeps at most 15 bytes of a
// thread's name; longer names are cut rather than refused, and a failure to
// name a thread is only logged: a missing name must never stop the work.
//
//   thread_port::SetCurrentThreadName(
//       StringPrintf("%s/%lld", prefix.c_str(), thread_port::CurrentThreadId()));
#ifndef THREAD_PORT_THREAD_NAME_H_
#define THREAD_PORT_THREAD_NAME_H_

#include <cstddef>
#include <string>

#include "absl/strings/string_view.h"

namespace thread_port {

// The longest thread name the platform keeps, in bytes.
inline constexpr size_t kMaxThreadNameBytes = 15;

// The kernel's id of the calling thread (the id shown under /proc/<pid>/task).
long long CurrentThreadId();

// `name` cut to `max_bytes`; the cut backs off to the start of a UTF-8
// sequence so that no character is split.
std::string TruncateThreadName(absl::string_view name, size_t max_bytes = kMaxThreadNameBytes);

// Names the calling thread with `TruncateThreadName(name)`. On failure, logs
// a warning and returns false.
bool SetCurrentThreadName(absl::string_view name);

}  // namespace thread_port

#endif  // THREAD_PORT_THREAD_NAME_H_
