/*
 * Carries a response from the thread that computed it to the JavaScript thread, through a map
 * keyed by id. CreateApiCallback makes the entry, Signal fills it and wakes the loop, and the
 * closure passed along then calls Run, which removes it. Unregister takes out an entry that was
 * not yet signalled, TakeEndedLocked those whose environment is gone. The mutex guards the map and
 * the id counter.
 */
#include "vr/pelton/editor/api/api_callback_manager.h"

#include <string>
#include <utility>

#include "glog/logging.h"

namespace vr_pelton {
namespace lathe {

ApiCallbackManager::Delivery ApiCallbackManager::CreateApiCallback(
    std::unique_ptr<ClientCallback> callback, uint64_t* id) {
  if (callback == nullptr) {
    LOG(WARNING) << "ApiCallbackManager CreateApiCallback() called with null callback";
    return [](std::unique_ptr<google::protobuf::Message>) {};
  }
  uint64_t new_id;
  {
    absl::MutexLock lock(&mutex_);
    new_id = next_id_++;
    CallbackState& state = callbacks_[new_id];
    state.id = new_id;
    state.callback = std::move(callback);
  }
  if (id != nullptr) *id = new_id;
  // Captures the bare `this` and the id, not the entry, so the manager must outlive every copy of
  // this function; a call after the entry has gone only logs.
  return [this, new_id](std::unique_ptr<google::protobuf::Message> response) {
    Signal(new_id, std::move(response));
  };
}

std::unique_ptr<ClientCallback> ApiCallbackManager::Unregister(uint64_t id) {
  absl::MutexLock lock(&mutex_);
  auto it = callbacks_.find(id);
  // After Signal the entry belongs to the closure on its way to Run, so it is not handed back.
  if (it == callbacks_.end() || it->second.invoked) return nullptr;
  std::unique_ptr<ClientCallback> callback = std::move(it->second.callback);
  callbacks_.erase(it);
  return callback;
}

void ApiCallbackManager::Signal(uint64_t id, std::unique_ptr<google::protobuf::Message> response) {
  // Callbacks of ended environments are destroyed after the lock is gone.
  std::vector<std::unique_ptr<ClientCallback>> dropped;
  // Declared after `dropped` because locals are destroyed in reverse order: the lock is released
  // first, then the callbacks.
  absl::MutexLock lock(&mutex_);
  auto it = callbacks_.find(id);
  if (it == callbacks_.end()) {
    LOG(ERROR) << "ApiCallback invoked but does not exist. id: " << id;
    return;
  }
  CallbackState& state = it->second;
  if (state.invoked) {
    LOG(ERROR) << "ApiCallback invoked multiple times for id: " << id;
    return;
  }
  state.response = std::move(response);
  state.invoked = true;
  // Called with the mutex held, so the callback must not run the closure inside its own Signal:
  // Run locks the same mutex, which is not reentrant.
  util::Status status = state.callback->Signal([this, id] { Run(id); });
  if (util::IsCancelled(status)) {
    // The worker that asked has gone; so may others, whose answers were
    // already on their way when it went.
    VLOG(1) << "Dropping answer " << id << ": " << status.message();
    TakeEndedLocked(&dropped);
  } else if (!status.ok()) {
    // The entry stays with `invoked` set, so a later response for this id is refused and pending()
    // still counts it.
    LOG(ERROR) << status.message();
  }
}

void ApiCallbackManager::TakeEndedLocked(std::vector<std::unique_ptr<ClientCallback>>* dropped) {
  for (auto it = callbacks_.begin(); it != callbacks_.end();) {
    // Entries not yet invoked stay even if their environment has ended, since their work will
    // still come to Signal and look them up.
    if (it->second.invoked && it->second.callback != nullptr && it->second.callback->ended()) {
      dropped->push_back(std::move(it->second.callback));
      it = callbacks_.erase(it);
    } else {
      ++it;
    }
  }
}

void ApiCallbackManager::Run(uint64_t id) {
  std::unique_ptr<ClientCallback> callback;
  std::unique_ptr<google::protobuf::Message> response;
  {
    absl::MutexLock lock(&mutex_);
    auto it = callbacks_.find(id);
    if (it == callbacks_.end()) {
      LOG(ERROR) << "ApiCallback invoked but does not exist. id: " << id;
      return;
    }
    // Moving both out under the lock lets Call run without it, so the JavaScript function may
    // start new work that registers here.
    callback = std::move(it->second.callback);
    response = std::move(it->second.response);
    callbacks_.erase(it);
  }
  if (callback == nullptr) {
    LOG(ERROR) << "ApiCallbackManager Run() was called but callback is null. "
               << "Run() was already called for callback: " << id;
    return;
  }
  if (response == nullptr) {
    LOG(ERROR) << "Asynchronous response was not given";
    return;
  }
  std::string bytes;
  if (response->SerializeToString(&bytes)) {
    callback->Call(bytes);
  } else {
    LOG(ERROR) << "Failed to serialize ApiCallback response: " << response->DebugString();
  }
  response.reset();
  callback.reset();
}

size_t ApiCallbackManager::pending() const {
  absl::MutexLock lock(&mutex_);
  return callbacks_.size();
}

}  // namespace lathe
}  // namespace vr_pelton
