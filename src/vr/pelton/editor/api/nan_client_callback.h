// The Node side of `ClientCallback`: one JavaScript function and one libuv
// async handle on the event loop of the thread that made it. Any thread may
// `Signal` it once; the closure then runs on that loop, and the handle is
// closed right after, so a finished call leaves nothing that keeps Node's
// loop alive. A wrapper destroyed without a signal closes its handle too.
//
// A Node environment (the main thread's, or a worker thread's) may end while
// answers for it are still being computed. A cleanup hook of the
// environment then closes the handles of all its callbacks and releases
// their JavaScript functions before the loop is closed; from then on
// `Signal` answers CANCELLED, the answer is dropped by the caller, and
// `ended()` is true.
//
// Made and called on the JavaScript thread only. Destroyed there while the
// environment lives; once it has ended, on any thread.
#ifndef VR_PELTON_EDITOR_API_NAN_CLIENT_CALLBACK_H_
#define VR_PELTON_EDITOR_API_NAN_CLIENT_CALLBACK_H_

#include <functional>
#include <memory>
#include <string>

#include <nan.h>

#include "util/task/statusor.h"
#include "vr/pelton/editor/api/client_callback.h"

namespace vr_pelton {
namespace lathe {

class NanClientCallback : public ClientCallback {
 public:
  // FAILED_PRECONDITION "uv_async_init failed with code: " and the code when
  // the loop refuses the handle.
  static util::StatusOr<std::unique_ptr<NanClientCallback>> CreateCallback(
      std::unique_ptr<Nan::Callback> function);

  ~NanClientCallback() override;

  util::Status Signal(std::function<void()> closure) override;
  bool ended() const override;
  void Call() const override;
  void Call(const std::string& bytes) const override;

  // The state shared with the loop and with the environment's cleanup hook;
  // it outlives this object until the loop has closed the handle.
  struct State;

 private:
  explicit NanClientCallback(std::shared_ptr<State> state);

  void CallWith(int argc, v8::Local<v8::Value>* argv) const;

  const std::shared_ptr<State> state_;
};

// A referenced handle on the event loop of the JavaScript thread that made
// it, for as long as it lives: that loop, and so its thread (the main
// thread's: the host), does not end while work the thread started is still
// pending, as Node's own pending work (a timer, a child process) keeps it. A
// script that queues a conversion and returns then lives until the job has
// ended, instead of exiting mid-job. One handle per environment, referenced
// while any hold of it lives and unreferenced once none does, so an idle
// module never keeps a loop alive. `process.exit` ends the process whatever
// is held; the end of a worker's environment lets go of its holds.
//
// Made on a JavaScript thread; destroyed on any thread.
class LoopHold {
 public:
  // Null (logged) where the loop refuses the handle: the work then does not
  // keep the loop alive, as before.
  static std::unique_ptr<LoopHold> OfThisThread();
  ~LoopHold();
  LoopHold(const LoopHold&) = delete;
  LoopHold& operator=(const LoopHold&) = delete;

  struct State;

 private:
  explicit LoopHold(std::shared_ptr<State> state);

  const std::shared_ptr<State> state_;
};

// A new Uint8Array over a new ArrayBuffer holding a copy of `bytes`.
v8::Local<v8::Uint8Array> StringToUint8Array(const std::string& bytes);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_API_NAN_CLIENT_CALLBACK_H_
