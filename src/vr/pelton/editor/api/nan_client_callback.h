// The Node side of `ClientCallback`: one JavaScript function and one libuv
// async handle on the event loop of the thread that made it. Any thread may
// `Signal` it once; the closure then runs on that loop, and the handle is
// closed right after, so a finished call leaves nothing that keeps Node's
// loop alive. A wrapper destroyed without a signal closes its handle too.
//
// Made, called and destroyed on the JavaScript thread only.
#ifndef VR_PELTON_EDITOR_API_NAN_CLIENT_CALLBACK_H_
#define VR_PELTON_EDITOR_API_NAN_CLIENT_CALLBACK_H_

#include <functional>
#include <memory>
#include <string>

#include <nan.h>
#include <uv.h>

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
  void Call() const override;
  void Call(const std::string& bytes) const override;

 private:
  struct AsyncState {
    uv_async_t handle;
    std::function<void()> closure;
  };

  // Closes the handle when it goes out of scope; the state is freed once the
  // loop has finished closing it.
  class AsyncStateCloser {
   public:
    explicit AsyncStateCloser(uv_async_t* handle) : handle_(handle) {}
    ~AsyncStateCloser();

   private:
    uv_async_t* handle_;
  };

  explicit NanClientCallback(std::unique_ptr<Nan::Callback> function);

  util::Status InitAsyncState();
  void CallWith(int argc, v8::Local<v8::Value>* argv) const;
  static void RunCallback(uv_async_t* handle);
  static void FreeAsyncState(uv_handle_t* handle);

  std::unique_ptr<Nan::Callback> function_;
  std::unique_ptr<Nan::AsyncResource> resource_;
  // Null once `Signal` has handed the state to the loop.
  AsyncState* async_state_ = nullptr;
};

// A new Uint8Array over a new ArrayBuffer holding a copy of `bytes`.
v8::Local<v8::Uint8Array> StringToUint8Array(const std::string& bytes);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_API_NAN_CLIENT_CALLBACK_H_
