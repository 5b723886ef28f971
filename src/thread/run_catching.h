// The boundary where work handed to a thread turns an escaping C++ exception
// into an error status. `ThreadPool` does not catch: an exception leaving a
// pool task ends the host process. A task whose code may throw (a third-party
// library, an allocation too large for memory) wraps its body so that its
// caller receives an error instead:
//
//   pool->Schedule([=] {
//     util::StatusOr<VideoInfo> info =
//         util::RunCatching("getVideoInfo", [&] { return ReadVideoInfo(path); });
//     Reply(info);
//   });
#ifndef THREAD_RUN_CATCHING_H_
#define THREAD_RUN_CATCHING_H_

#include <exception>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "absl/strings/string_view.h"
#include "util/task/status.h"
#include "util/task/statusor.h"

namespace util {
namespace internal_run_catching {

// Logs the exception and returns the status that stands for it.
Status ExceptionStatus(absl::string_view task, const std::exception* exception);

}  // namespace internal_run_catching

// Runs `fn()` and returns its result. `fn` returns `util::Status`,
// `util::StatusOr<T>` or nothing (the result is then `util::Status`, OK when
// `fn` returns). An exception escaping `fn` is logged at ERROR and returned as
// RESOURCE_EXHAUSTED (`std::bad_alloc`) or INTERNAL (anything else), with a
// message naming `task` and the exception's text.
template <typename Fn>
auto RunCatching(absl::string_view task, Fn&& fn) {
  using Result = decltype(std::forward<Fn>(fn)());
  using Returned = std::conditional_t<std::is_void_v<Result>, Status, Result>;
  static_assert(std::is_constructible_v<Returned, Status>,
                "RunCatching needs work that returns util::Status, util::StatusOr or void");
  try {
    if constexpr (std::is_void_v<Result>) {
      std::forward<Fn>(fn)();
      return Returned(OkStatus());
    } else {
      return Returned(std::forward<Fn>(fn)());
    }
  } catch (const std::exception& e) {
    return Returned(internal_run_catching::ExceptionStatus(task, &e));
  } catch (...) {
    return Returned(internal_run_catching::ExceptionStatus(task, nullptr));
  }
}

// The cause of a thread or process the system refused to start (`error`,
// errno or a std::system_error's code), as the engine's answers name it:
// "the system refused a new thread: too many tasks" for EAGAIN (a task limit
// reached), the error's own text otherwise.
std::string RefusedCause(absl::string_view what, int error);

// Starts `*thread` running `body`. Any thread may fail to start (a task
// limit, a sandbox's): the refusal is RESOURCE_EXHAUSTED "<task> cannot run:
// <RefusedCause>" and `*thread` stays unjoinable, where std::thread alone
// would throw.
Status StartThread(absl::string_view task, std::function<void()> body, std::thread* thread);

// 0 where the system would start a thread for this process now, else the
// error it refuses one with (EAGAIN: a task limit reached): the cause for a
// library that starts threads of its own and, refused one, fails saying
// nothing of it.
int ThreadRefusal();

}  // namespace util

#endif  // THREAD_RUN_CATCHING_H_
