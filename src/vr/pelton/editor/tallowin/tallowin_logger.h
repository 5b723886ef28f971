// Uploads the editor's usage events to the maker's usage-logging service.
// `Log` queues a copy of an event and returns at once, from any thread; one
// sender thread of the logger's own takes everything queued as one batch,
// posts it as one `LogRequest` and retries with a doubling wait (1 s up to
// 600 s) while the transfer fails or the service answers 5xx. Nothing waits
// for the network and no caller learns whether an event was delivered.
//
//   TallowinLogger::Log(LogUtil::BuildLogEvent(record, event_type, duration_ms));
//   job_manager->AddJob(std::move(job),
//       TallowinLogger::CreateLoggingCallback<JobStatus>(record, event_type));
//
// Logging is off when "DIOPTRA_LATHE_DISABLE_LOGGING" is set (to anything) or
// when no usage-log server is configured (util/service_addresses.h); events
// are then dropped. At most 101 events wait; later ones are dropped until the
// sender takes the queue. The identity cookie the service hands out is kept
// in the settings store and sent back with every upload; it never appears in
// a log line.
#ifndef VR_PELTON_EDITOR_TALLOWIN_TALLOWIN_LOGGER_H_
#define VR_PELTON_EDITOR_TALLOWIN_TALLOWIN_LOGGER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "google/protobuf/message.h"
#include "thread/threadpool.h"
#include "util/task/statusor.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/tallowin/usage_log.pb.h"
#include "vr/pelton/editor/util/http_util.h"

namespace vr_pelton {
namespace lathe {

class TallowinLogger {
 public:
  static void Log(const scrivel::LogEvent& event);
  // Whether events are sent at all: callers skip gathering what an event
  // would hold (probing a video, say) when they would be dropped.
  static bool IsLogging();

  // A job's completion callback that logs `event` of `event_type` when the
  // job ends, with the job's outcome and the time since this call. Made for
  // `JobStatus` results. `usage_record`, when given, is asked at the job's
  // end for what the job read where it ran (LogUtil::UsageRecordOf), which
  // the event then carries too.
  template <typename Result>
  static std::function<void(std::unique_ptr<google::protobuf::Message>)> CreateLoggingCallback(
      const scrivel::VREvent_DioptraLathe& event, scrivel::VREvent_EventType event_type,
      std::function<std::string()> usage_record = nullptr);
};

template <>
std::function<void(std::unique_ptr<google::protobuf::Message>)>
TallowinLogger::CreateLoggingCallback<JobStatus>(const scrivel::VREvent_DioptraLathe& event,
                                                 scrivel::VREvent_EventType event_type,
                                                 std::function<std::string()> usage_record);

// The queue and sender behind `TallowinLogger`, with its collaborators
// replaceable so that tests can drive it with a fake service and clock.
class TallowinQueue {
 public:
  struct Options {
    // Full upload URL; the sender posts here.
    std::string url;
    // An event is refused when more than this many already wait.
    size_t max_queued = 100;
    absl::Duration first_retry_wait = absl::Seconds(1);
    absl::Duration max_retry_wait = absl::Seconds(600);
    // Defaults: HttpUtil::Post, the settings store's cookie, a wait that
    // ends early when the queue is destroyed.
    std::function<util::StatusOr<HttpUtil::Response>(const HttpUtil::Request&)> post;
    std::function<std::string()> get_cookie;
    std::function<void(const std::string&)> store_cookie;
    std::function<void(absl::Duration)> sleep;
  };

  // Starts the sender thread "lt_log/<thread id>".
  explicit TallowinQueue(Options options);
  // Stops the sender after its current attempt; events still queued are
  // lost. The process-wide queue is never destroyed.
  ~TallowinQueue();

  // False when the event was dropped because the queue is full.
  bool Enqueue(const scrivel::LogEvent& event);

  size_t queued() const;
  const std::string& url() const { return options_.url; }

 private:
  bool EventAvailable() const ABSL_SHARED_LOCKS_REQUIRED(mutex_) {
    return !queue_.empty() || stop_;
  }
  void SenderLoop();
  void Send(const std::vector<scrivel::LogEvent>& batch);
  void UpdateCookie(const HttpUtil::Response& response);
  bool stopping() const;

  const Options options_;
  mutable absl::Mutex mutex_;
  std::vector<scrivel::LogEvent> queue_ ABSL_GUARDED_BY(mutex_);
  bool stop_ ABSL_GUARDED_BY(mutex_) = false;
  ThreadPool sender_;
};

// The identity cookie in a "Set-Cookie" value "NID=<cookie>; attributes",
// the prefix in any letter case. INVALID_ARGUMENT for any other form; the
// message never holds the cookie.
util::StatusOr<std::string> ParseQuenbyCookie(absl::string_view set_cookie);

// The usage event of a job that ended with `result` (its `JobStatus`)
// `elapsed_ms` after it was requested: `event` with the job's outcome and
// duration in the sub-record of `event_type`. Exposed for tests.
scrivel::LogEvent BuildJobEndEvent(const scrivel::VREvent_DioptraLathe& event,
                                   scrivel::VREvent_EventType event_type,
                                   const google::protobuf::Message* result, int64_t elapsed_ms);

// The request's debug text with its identity cookie hidden.
std::string RedactedDebugString(const scrivel::LogRequest& request);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_TALLOWIN_TALLOWIN_LOGGER_H_
