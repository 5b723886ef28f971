#include "vr/pelton/editor/api/nan_client_callback.h"

#include <cstring>
#include <utility>

#include "glog/logging.h"

namespace vr_pelton {
namespace lathe {

v8::Local<v8::Uint8Array> StringToUint8Array(const std::string& bytes) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, bytes.size());
  if (!bytes.empty()) std::memcpy(buffer->GetBackingStore()->Data(), bytes.data(), bytes.size());
  return v8::Uint8Array::New(buffer, 0, bytes.size());
}

NanClientCallback::NanClientCallback(std::unique_ptr<Nan::Callback> function)
    : function_(std::move(function)),
      resource_(std::make_unique<Nan::AsyncResource>("dioptra_editor:callback")) {}

util::StatusOr<std::unique_ptr<NanClientCallback>> NanClientCallback::CreateCallback(
    std::unique_ptr<Nan::Callback> function) {
  std::unique_ptr<NanClientCallback> callback(new NanClientCallback(std::move(function)));
  util::Status status = callback->InitAsyncState();
  if (!status.ok()) return status;
  return callback;
}

util::Status NanClientCallback::InitAsyncState() {
  auto* state = new AsyncState;
  const int result = uv_async_init(Nan::GetCurrentEventLoop(), &state->handle, &RunCallback);
  if (result != 0) {
    // The loop never saw the handle: nothing to close, the state is ours.
    delete state;
    return util::FailedPreconditionError("uv_async_init failed with code: " +
                                         std::to_string(result));
  }
  state->handle.data = state;
  async_state_ = state;
  return util::OkStatus();
}

NanClientCallback::~NanClientCallback() {
  if (async_state_ != nullptr) AsyncStateCloser closer(&async_state_->handle);
  // `resource_` and `function_` go with the members, on this (JavaScript)
  // thread.
}

util::Status NanClientCallback::Signal(std::function<void()> closure) {
  if (async_state_ == nullptr) {
    return util::FailedPreconditionError("ClientCallback signalled more than once");
  }
  async_state_->closure = std::move(closure);
  const int result = uv_async_send(&async_state_->handle);
  if (result != 0) {
    return util::FailedPreconditionError("uv_async_send failed with code: " +
                                         std::to_string(result));
  }
  async_state_ = nullptr;
  return util::OkStatus();
}

void NanClientCallback::CallWith(int argc, v8::Local<v8::Value>* argv) const {
  if (function_ == nullptr || function_->IsEmpty()) {
    LOG(ERROR) << "ClientCallback invoked but callback is null";
    return;
  }
  // An exception thrown by the function goes to Node's own handling, as for
  // any other callback.
  static_cast<void>(function_->Call(argc, argv, resource_.get()));
}

void NanClientCallback::Call() const {
  Nan::HandleScope scope;
  CallWith(0, nullptr);
}

void NanClientCallback::Call(const std::string& bytes) const {
  Nan::HandleScope scope;
  v8::Local<v8::Value> argv[] = {StringToUint8Array(bytes)};
  CallWith(1, argv);
}

NanClientCallback::AsyncStateCloser::~AsyncStateCloser() {
  uv_close(reinterpret_cast<uv_handle_t*>(handle_), &NanClientCallback::FreeAsyncState);
}

void NanClientCallback::FreeAsyncState(uv_handle_t* handle) {
  auto* state = static_cast<AsyncState*>(handle->data);
  if (state == nullptr) return;
  delete state;
}

void NanClientCallback::RunCallback(uv_async_t* handle) {
  AsyncStateCloser closer(handle);
  auto* state = static_cast<AsyncState*>(handle->data);
  if (state == nullptr) {
    LOG(ERROR) << "NanClientApi Run() called with null callback state";
    return;
  }
  if (state->closure) {
    Nan::HandleScope scope;
    state->closure();
  }
}

}  // namespace lathe
}  // namespace vr_pelton
