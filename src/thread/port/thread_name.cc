/*
 * Names the calling thread, cutting the name first to a length the kernel accepts.
 */
#include "thread/port/thread_name.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "glog/logging.h"

#if defined(__APPLE__)
#include <mach/mach.h>
#else
#include <sys/syscall.h>
#endif

namespace thread_port {

long long CurrentThreadId() {
#if defined(__APPLE__)
  return static_cast<long long>(pthread_mach_thread_np(pthread_self()));
#else
  return static_cast<long long>(syscall(SYS_gettid));
#endif
}

std::string TruncateThreadName(absl::string_view name, size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  // name[length] is the first byte dropped, in range because the name is longer than max_bytes.
  // With 14 letters followed by \xc3\xa9 and a limit of 15, name[15] is \xa9, so the length backs
  // off to 14.
  size_t length = max_bytes;
  // A byte 10xxxxxx continues a UTF-8 sequence; cutting before it would
  // leave half a character at the end.
  while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  return std::string(name.substr(0, length));
}

bool SetCurrentThreadName(absl::string_view name) {
  // Linux refuses a name over 15 bytes with an error, and the copy also supplies the terminating
  // null that a string_view may lack.
  const std::string cut = TruncateThreadName(name);
#if defined(__APPLE__)
  const int rv = pthread_setname_np(cut.c_str());
#else
  const int rv = pthread_setname_np(pthread_self(), cut.c_str());
#endif
  if (rv != 0) {
    LOG(WARNING) << "Could not name thread " << CurrentThreadId() << " \"" << cut
                 << "\": " << strerror(rv);
    return false;
  }
  return true;
}

}  // namespace thread_port
