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
  // Set until the loop has finished closing the handle.
  CallbackEnvironment* environment = nullptr;
  std::unique_ptr<Nan::Callback> function;
  std::unique_ptr<Nan::AsyncResource> resource;
  // Keeps the handle's memory until the loop has finished closing it.
  std::shared_ptr<State> keep_alive;
};

// One environment's handle behind its loop holds.
struct LoopHold::State {
  absl::Mutex mutex;
  // Holds alive; the handle is referenced while there are any.
  int64_t holds ABSL_GUARDED_BY(mutex) = 0;
  // From creation until the environment's end closes the handle.
  bool open ABSL_GUARDED_BY(mutex) = false;

  // The rest belongs to the JavaScript thread.
  uv_async_t handle;
  CallbackEnvironment* environment = nullptr;
  // Keeps the handle's memory until the loop has finished closing it.
  std::shared_ptr<State> keep_alive;
};

namespace {

using State = NanClientCallback::State;

void CloseHandle(State* state);

// The handles of one Node environment, and the cleanup hook that closes them
// when the environment ends. Node waits until the hook reports that the loop
// has finished closing every one of them (also those a finished call closed
// just before) before it closes the loop.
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

  void Opened(State* state) { open_.insert(state); }

  void Closing(State* state) {
    open_.erase(state);
    ++closing_;
  }

  // The environment's loop-hold handle, made on first use; null where the
  // loop refuses it.
  std::shared_ptr<LoopHold::State> Hold() {
    if (hold_ != nullptr) return hold_;
    auto hold = std::make_shared<LoopHold::State>();
    const int result = uv_async_init(Nan::GetCurrentEventLoop(), &hold->handle, &OnHoldChanged);
    if (result != 0) {
      LOG(WARNING) << "The engine's work cannot keep the event loop alive: uv_async_init failed "
                   << "with code " << result;
      return nullptr;
    }
    // Held only while some work is pending.
    uv_unref(reinterpret_cast<uv_handle_t*>(&hold->handle));
    hold->handle.data = hold.get();
    hold->environment = this;
    hold->keep_alive = hold;
    {
      absl::MutexLock lock(&hold->mutex);
      hold->open = true;
    }
    hold_ = hold;
    return hold_;
  }

  // The loop has finished closing one handle.
  void Closed() {
    --closing_;
    if (done_ != nullptr && closing_ == 0) Finish();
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
    for (State* state : open) {
      {
        absl::MutexLock lock(&state->mutex);
        state->environment_ended = true;
      }
      CloseHandle(state);
    }
    if (self->hold_ != nullptr) {
      {
        absl::MutexLock lock(&self->hold_->mutex);
        self->hold_->open = false;
      }
      ++self->closing_;
      uv_close(reinterpret_cast<uv_handle_t*>(&self->hold_->handle), &OnHoldClosed);
      self->hold_.reset();
    }
    // Close callbacks only ever run from the loop, never from uv_close.
    if (self->closing_ == 0) self->Finish();
  }

  // On the loop, after a hold was let go of: the handle is referenced as
  // long as holds remain.
  static void OnHoldChanged(uv_async_t* handle) {
    auto* hold = static_cast<LoopHold::State*>(handle->data);
    int64_t holds;
    {
      absl::MutexLock lock(&hold->mutex);
      holds = hold->holds;
    }
    if (holds > 0) {
      uv_ref(reinterpret_cast<uv_handle_t*>(handle));
    } else {
      uv_unref(reinterpret_cast<uv_handle_t*>(handle));
    }
  }

  static void OnHoldClosed(uv_handle_t* handle) {
    auto* hold = static_cast<LoopHold::State*>(handle->data);
    CallbackEnvironment* environment = hold->environment;
    hold->environment = nullptr;
    hold->keep_alive.reset();
    environment->Closed();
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
  std::shared_ptr<LoopHold::State> hold_;
  // Handles whose close the loop has not finished yet.
  size_t closing_ = 0;
  // Set once the environment ends.
  void (*done_)(void*) = nullptr;
  void* done_arg_ = nullptr;
};

ABSL_CONST_INIT absl::Mutex CallbackEnvironment::registry_mutex_(absl::kConstInit);
std::map<node::Environment*, CallbackEnvironment*>* CallbackEnvironment::registry_ = nullptr;

void OnHandleClosed(uv_handle_t* handle) {
  auto* state = static_cast<State*>(handle->data);
  CallbackEnvironment* environment = state->environment;
  state->environment = nullptr;
  // Frees the state when no wrapper holds it any more.
  state->keep_alive.reset();
  environment->Closed();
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
  state->environment->Closing(state);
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
  environment->Opened(state.get());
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

std::unique_ptr<LoopHold> LoopHold::OfThisThread() {
  std::shared_ptr<State> state = CallbackEnvironment::Current()->Hold();
  if (state == nullptr) return nullptr;
  {
    absl::MutexLock lock(&state->mutex);
    ++state->holds;
  }
  // This is the loop's thread: the reference is taken at once.
  uv_ref(reinterpret_cast<uv_handle_t*>(&state->handle));
  return std::unique_ptr<LoopHold>(new LoopHold(std::move(state)));
}

LoopHold::LoopHold(std::shared_ptr<State> state) : state_(std::move(state)) {}

LoopHold::~LoopHold() {
  absl::MutexLock lock(&state_->mutex);
  --state_->holds;
  // The loop's thread drops the reference when none remain; after the
  // environment's end there is no handle left to wake.
  if (state_->open) uv_async_send(&state_->handle);
}

}  // namespace lathe
}  // namespace vr_pelton
