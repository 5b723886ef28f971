#include "vr/pelton/editor/api/nan_client_callback.h"

#include <uv.h>

#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "glog/logging.h"
#include "thread/run_catching.h"

namespace vr_pelton {
namespace lathe {
namespace {

class CallbackEnvironment;

}  // namespace

struct NanClientCallback::State {
  absl::Mutex mutex;
  // From creation until the handle is closed: only then may it be woken.
  bool open ABSL_GUARDED_BY(mutex) = false;
  bool signalled ABSL_GUARDED_BY(mutex) = false;
  bool environment_ended ABSL_GUARDED_BY(mutex) = false;
  std::function<void()> closure ABSL_GUARDED_BY(mutex);

  // The rest belongs to the JavaScript thread.
  uv_async_t handle;
  CallbackEnvironment* environment = nullptr;
  // The environment waiting for this handle to close before its loop goes.
  CallbackEnvironment* closing_for = nullptr;
  std::unique_ptr<Nan::Callback> function;
  std::unique_ptr<Nan::AsyncResource> resource;
  // Keeps the handle's memory until the loop has finished closing it.
  std::shared_ptr<State> keep_alive;
};

namespace {

using State = NanClientCallback::State;

void CloseHandle(State* state);

// The open callbacks of one Node environment, and the cleanup hook that
// closes them when the environment ends. Node waits for the hook to report
// that every handle is closed before it closes the loop.
class CallbackEnvironment {
 public:
  // The environment of the calling JavaScript thread; the first use
  // registers its cleanup hook.
  static CallbackEnvironment* Current() {
    v8::Isolate* isolate = v8::Isolate::GetCurrent();
    node::Environment* key = node::GetCurrentEnvironment(isolate->GetCurrentContext());
    absl::MutexLock lock(&registry_mutex_);
    if (registry_ == nullptr) registry_ = new std::map<node::Environment*, CallbackEnvironment*>;
    CallbackEnvironment*& entry = (*registry_)[key];
    if (entry == nullptr) {
      entry = new CallbackEnvironment(key);
      entry->hook_ = node::AddEnvironmentCleanupHook(isolate, &CallbackEnvironment::Teardown, entry);
    }
    return entry;
  }

  void Add(State* state) { open_.insert(state); }
  void Remove(State* state) { open_.erase(state); }

  // Called by the loop for each handle the teardown closed.
  void HandleClosed() {
    if (--closing_ == 0) Finish();
  }

 private:
  explicit CallbackEnvironment(node::Environment* key) : key_(key) {}

  static void Teardown(void* arg, void (*done)(void*), void* done_arg) {
    auto* self = static_cast<CallbackEnvironment*>(arg);
    {
      absl::MutexLock lock(&registry_mutex_);
      registry_->erase(self->key_);
    }
    self->done_ = done;
    self->done_arg_ = done_arg;
    const std::vector<State*> open(self->open_.begin(), self->open_.end());
    // One extra count so that the last close cannot finish while this loop
    // still runs.
    self->closing_ = open.size() + 1;
    for (State* state : open) {
      {
        absl::MutexLock lock(&state->mutex);
        state->environment_ended = true;
      }
      state->closing_for = self;
      CloseHandle(state);
    }
    self->HandleClosed();
  }

  void Finish() {
    done_(done_arg_);
    delete this;
  }

  static absl::Mutex registry_mutex_;
  static std::map<node::Environment*, CallbackEnvironment*>* registry_
      ABSL_GUARDED_BY(registry_mutex_);

  node::Environment* const key_;
  node::AsyncCleanupHookHandle hook_;
  std::set<State*> open_;
  size_t closing_ = 0;
  void (*done_)(void*) = nullptr;
  void* done_arg_ = nullptr;
};

ABSL_CONST_INIT absl::Mutex CallbackEnvironment::registry_mutex_(absl::kConstInit);
std::map<node::Environment*, CallbackEnvironment*>* CallbackEnvironment::registry_ = nullptr;

void OnHandleClosed(uv_handle_t* handle) {
  auto* state = static_cast<State*>(handle->data);
  CallbackEnvironment* closing_for = state->closing_for;
  // Frees the state when no wrapper holds it any more.
  std::shared_ptr<State> last = std::move(state->keep_alive);
  if (closing_for != nullptr) closing_for->HandleClosed();
}

// Closes the handle and releases the JavaScript function; a second call does
// nothing. JavaScript thread only, while the environment lives.
void CloseHandle(State* state) {
  std::function<void()> dropped;
  {
    absl::MutexLock lock(&state->mutex);
    if (!state->open) return;
    state->open = false;
    dropped.swap(state->closure);
  }
  if (state->environment != nullptr) {
    state->environment->Remove(state);
    state->environment = nullptr;
  }
  state->function.reset();
  state->resource.reset();
  uv_close(reinterpret_cast<uv_handle_t*>(&state->handle), &OnHandleClosed);
}

void RunCallback(uv_async_t* handle) {
  auto* state = static_cast<State*>(handle->data);
  std::function<void()> closure;
  {
    absl::MutexLock lock(&state->mutex);
    closure.swap(state->closure);
  }
  if (closure) {
    Nan::HandleScope scope;
    // An exception must not unwind into libuv's C frames.
    static_cast<void>(util::RunCatching("an answer to JavaScript", closure));
  }
  // `state` stays valid: the loop holds it until the close completes.
  CloseHandle(state);
}

}  // namespace

v8::Local<v8::Uint8Array> StringToUint8Array(const std::string& bytes) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, bytes.size());
  if (!bytes.empty()) std::memcpy(buffer->GetBackingStore()->Data(), bytes.data(), bytes.size());
  return v8::Uint8Array::New(buffer, 0, bytes.size());
}

NanClientCallback::NanClientCallback(std::shared_ptr<State> state) : state_(std::move(state)) {}

util::StatusOr<std::unique_ptr<NanClientCallback>> NanClientCallback::CreateCallback(
    std::unique_ptr<Nan::Callback> function) {
  CallbackEnvironment* environment = CallbackEnvironment::Current();
  auto state = std::make_shared<State>();
  const int result = uv_async_init(Nan::GetCurrentEventLoop(), &state->handle, &RunCallback);
  if (result != 0) {
    // The loop never saw the handle: nothing to close.
    return util::FailedPreconditionError("uv_async_init failed with code: " +
                                         std::to_string(result));
  }
  state->handle.data = state.get();
  state->keep_alive = state;
  {
    absl::MutexLock lock(&state->mutex);
    state->open = true;
  }
  state->function = std::move(function);
  state->resource = std::make_unique<Nan::AsyncResource>("dioptra_editor:callback");
  state->environment = environment;
  environment->Add(state.get());
  return std::unique_ptr<NanClientCallback>(new NanClientCallback(std::move(state)));
}

NanClientCallback::~NanClientCallback() {
  bool open;
  {
    absl::MutexLock lock(&state_->mutex);
    open = state_->open;
  }
  // Still open means the environment lives, and then this is its thread.
  if (open) CloseHandle(state_.get());
}

util::Status NanClientCallback::Signal(std::function<void()> closure) {
  absl::MutexLock lock(&state_->mutex);
  if (state_->signalled) {
    return util::FailedPreconditionError("ClientCallback signalled more than once");
  }
  if (!state_->open) {
    return util::CancelledError("The JavaScript environment that made this call has ended");
  }
  state_->signalled = true;
  state_->closure = std::move(closure);
  // Under the lock, so that the handle cannot be closed meanwhile.
  const int result = uv_async_send(&state_->handle);
  if (result != 0) {
    return util::FailedPreconditionError("uv_async_send failed with code: " +
                                         std::to_string(result));
  }
  return util::OkStatus();
}

bool NanClientCallback::ended() const {
  absl::MutexLock lock(&state_->mutex);
  return state_->environment_ended;
}

void NanClientCallback::CallWith(int argc, v8::Local<v8::Value>* argv) const {
  if (state_->function == nullptr || state_->function->IsEmpty()) {
    LOG(ERROR) << "ClientCallback invoked but callback is null";
    return;
  }
  // An exception thrown by the function goes to Node's own handling, as for
  // any other callback.
  static_cast<void>(state_->function->Call(argc, argv, state_->resource.get()));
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

}  // namespace lathe
}  // namespace vr_pelton
