// One JavaScript function waiting for an answer. Work finishing on any thread
// calls `Signal` once with a closure; the closure then runs on the JavaScript
// thread, where it may `Call` the function. The Node module implements it in
// `NanClientCallback`; tests use fakes.
#ifndef VR_PELTON_EDITOR_API_CLIENT_CALLBACK_H_
#define VR_PELTON_EDITOR_API_CLIENT_CALLBACK_H_

#include <functional>
#include <string>

#include "util/task/status.h"

namespace vr_pelton {
namespace lathe {

class ClientCallback {
 public:
  virtual ~ClientCallback() = default;

  // Arranges for `closure` to run once on the JavaScript thread. Safe from
  // any thread; at most once per callback. CANCELLED when the JavaScript
  // environment that made the callback has ended: the closure will never
  // run, and the callback may then be destroyed on any thread.
  virtual util::Status Signal(std::function<void()> closure) = 0;

  // True once the JavaScript environment that made the callback has ended;
  // a closure signalled before that will never run. Any thread.
  virtual bool ended() const { return false; }

  // Calls the function without an argument, or with `bytes` as one
  // Uint8Array. JavaScript thread only.
  virtual void Call() const = 0;
  virtual void Call(const std::string& bytes) const = 0;
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_API_CLIENT_CALLBACK_H_
