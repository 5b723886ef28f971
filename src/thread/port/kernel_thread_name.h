// For tests: the kernel's record of a thread's name, the one `ps`, `top -H`
// and crash reports show. Empty when the thread is gone.
#ifndef THREAD_PORT_KERNEL_THREAD_NAME_H_
#define THREAD_PORT_KERNEL_THREAD_NAME_H_

#include <fstream>
#include <string>

namespace thread_port {

inline std::string KernelThreadName(long long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace thread_port

#endif  // THREAD_PORT_KERNEL_THREAD_NAME_H_
