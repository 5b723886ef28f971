// The JavaScript callbacks whose answers are still being computed, by id.
// Work registers its callback, computes on its own thread and hands the
// response to the function it got back; the manager keeps the response, wakes
// the JavaScript thread through the callback, and there serializes the
// response and calls the JavaScript function with the bytes:
//
//   ApiCallbackManager::Delivery deliver = manager->CreateApiCallback(std::move(callback));
//   ... on a pool thread:
//   deliver(std::move(response));   // JavaScript gets the bytes on a later tick
//
// Ids count from 1 and are never reused.
//
// A JavaScript environment (a worker thread) may end while answers for it
// are still being computed: its answers are then dropped when they arrive,
// and entries that were woken but never ran are forgotten along with them.
#ifndef VR_PELTON_EDITOR_API_API_CALLBACK_MANAGER_H_
#define VR_PELTON_EDITOR_API_API_CALLBACK_MANAGER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "google/protobuf/message.h"
#include "vr/pelton/editor/api/client_callback.h"

namespace vr_pelton {
namespace lathe {

class ApiCallbackManager {
 public:
  // Takes the final response; call it once, from any thread.
  using Delivery = std::function<void(std::unique_ptr<google::protobuf::Message>)>;

  ApiCallbackManager() = default;
  ApiCallbackManager(const ApiCallbackManager&) = delete;
  ApiCallbackManager& operator=(const ApiCallbackManager&) = delete;

  // Registers `callback` under a fresh id (stored in `*id` when given) and
  // answers the function that delivers a response to it. A null callback is
  // not registered: its function drops whatever it is given.
  Delivery CreateApiCallback(std::unique_ptr<ClientCallback> callback, uint64_t* id = nullptr);

  // Takes back a registration that was never signalled, when the work it
  // waited for was refused, and answers its callback for the caller to
  // destroy on the JavaScript thread (null when there is no such entry).
  // Afterwards the delivering function only logs.
  std::unique_ptr<ClientCallback> Unregister(uint64_t id);

  // Stores the response and wakes the JavaScript thread. Any thread. When
  // the callback's environment has ended, the response is dropped and the
  // entry forgotten, with every other entry of ended environments.
  void Signal(uint64_t id, std::unique_ptr<google::protobuf::Message> response);

  // Serializes the stored response and calls the JavaScript function with it,
  // then forgets the entry. JavaScript thread only.
  void Run(uint64_t id);

  // Entries still registered; for tests and diagnostics.
  size_t pending() const;

 private:
  struct CallbackState {
    uint64_t id = 0;
    std::unique_ptr<ClientCallback> callback;
    std::unique_ptr<google::protobuf::Message> response;
    bool invoked = false;
  };

  // Moves the entries whose environment has ended into `dropped`.
  void TakeEndedLocked(std::vector<std::unique_ptr<ClientCallback>>* dropped)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  mutable absl::Mutex mutex_;
  uint64_t next_id_ ABSL_GUARDED_BY(mutex_) = 1;
  std::map<uint64_t, CallbackState> callbacks_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_API_API_CALLBACK_MANAGER_H_
