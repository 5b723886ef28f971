/*
 * Callers hand events to static functions, which pass them to one process-wide queue; a single
 * sender thread swaps the queue out, turns it into one request and posts it until it gets an
 * answer it accepts. The cookie makes a round trip: it is read before each batch, sent in both
 * header and body, and replaced from the answer before the next batch is taken. One mutex guards
 * the waiting events and the stop flag, and it is not held during an upload, so a slow service
 * does not block callers. The job callbacks at the end build an event from a job's result and feed
 * the same path.
 */
#include "vr/pelton/editor/tallowin/tallowin_logger.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "glog/logging.h"
#include "thread/run_catching.h"
#include "vr/pelton/editor/tallowin/log_util.h"
#include "vr/pelton/editor/util/lathe_config_util.h"
#include "vr/pelton/editor/util/service_addresses.h"

namespace vr_pelton {
namespace lathe {
namespace {

constexpr char kCookiePrefix[] = "NID=";

// Shows a header value's shape without the secret after its first "=": the
// cookie's name, escaped and cut short.
std::string RedactCookieText(absl::string_view value) {
  // "NID=abc; path=/" comes out as "NID=<hidden>". A text without "=" may be all secret, so only
  // its length is shown: "abc123" gives "<6 bytes hidden>". Escaping keeps control bytes in a
  // received header from breaking up the log line.
  size_t equals = value.find('=');
  if (equals == absl::string_view::npos) return absl::StrCat("<", value.size(), " bytes hidden>");
  return absl::StrCat(absl::CHexEscape(value.substr(0, std::min<size_t>(equals, 64))), "=<hidden>");
}

TallowinQueue::Options ProcessOptions() {
  TallowinQueue::Options options;
  // The callbacks stay empty here, which makes the sender use the real HTTP post, the settings
  // store and a wait that can be interrupted.
  options.url = UsageLogUrl();
  return options;
}

class TallowinLoggerSingleton {
 public:
  static TallowinLoggerSingleton* GetInstance() {
    absl::MutexLock lock(&instance_mutex_);
    // Built on first use, which also starts the sender thread, and never deleted, so the returned
    // pointer stays valid after the lock is released.
    if (instance_ == nullptr) instance_ = new TallowinLoggerSingleton;
    return instance_;
  }

  TallowinQueue* queue() { return &queue_; }

 private:
  TallowinLoggerSingleton() : queue_(ProcessOptions()) {}

  static absl::Mutex instance_mutex_;
  static TallowinLoggerSingleton* instance_ ABSL_GUARDED_BY(instance_mutex_);

  TallowinQueue queue_;
};

// Constant initialization makes the mutex usable even by code that logs while other globals are
// still being constructed.
ABSL_CONST_INIT absl::Mutex TallowinLoggerSingleton::instance_mutex_(absl::kConstInit);
TallowinLoggerSingleton* TallowinLoggerSingleton::instance_ = nullptr;

}  // namespace

util::StatusOr<std::string> ParseQuenbyCookie(absl::string_view set_cookie) {
  size_t semicolon = set_cookie.find(';');
  if (semicolon == absl::string_view::npos) {
    return util::InvalidArgumentError(
        absl::StrCat("Failed to parse Set-Cookie header value: ", RedactCookieText(set_cookie)));
  }
  // The prefix holds no semicolon, so once this check passes the semicolon lies at index 4 or
  // later and the length computed below cannot wrap around.
  if (!absl::StartsWithIgnoreCase(set_cookie, kCookiePrefix)) {
    return util::InvalidArgumentError("Failed to parse key/value from Quenby cookie string");
  }
  // The array's size counts its terminating zero, hence the minus one: 4. For "NID=abc; path=/"
  // the semicolon is at 7, so 3 characters from index 4 are taken: "abc". "NID=;" gives an empty
  // cookie, which is a valid result.
  const size_t prefix = sizeof(kCookiePrefix) - 1;
  return std::string(set_cookie.substr(prefix, semicolon - prefix));
}

std::string RedactedDebugString(const scrivel::LogRequest& request) {
  if (request.quenby_cookie().empty()) return request.DebugString();
  // The cookie is hidden in a copy because the caller's request is still to be serialized with the
  // real one.
  scrivel::LogRequest copy = request;
  copy.set_quenby_cookie("<hidden>");
  return copy.DebugString();
}

TallowinQueue::TallowinQueue(Options options)
    : options_(std::move(options)), sender_("lt_log", 1) {
  sender_.StartWorkers();
  // The loop occupies the pool's one worker for the queue's whole life. With a single sender,
  // batches go out one after another, in the order they were taken.
  sender_.Schedule([this] { SenderLoop(); });
}

TallowinQueue::~TallowinQueue() {
  {
    absl::MutexLock lock(&mutex_);
    // Set before the shutdown and with the lock released again, since the sender needs the mutex
    // to wake up and see the flag.
    stop_ = true;
  }
  sender_.Shutdown();
}

bool TallowinQueue::Enqueue(const scrivel::LogEvent& event) {
  absl::MutexLock lock(&mutex_);
  // The size is compared before the event is added, so with a bound of 100 the queue still accepts
  // one more at 100 and ends at 101.
  if (queue_.size() > options_.max_queued) {
    LOG(WARNING) << "Tallowin event queue is full, dropping event";
    return false;
  }
  // No explicit signal is needed: absl::Mutex re-evaluates the sender's wait condition when this
  // lock is released.
  queue_.push_back(event);
  return true;
}

size_t TallowinQueue::queued() const {
  absl::MutexLock lock(&mutex_);
  return queue_.size();
}

bool TallowinQueue::stopping() const {
  absl::MutexLock lock(&mutex_);
  return stop_;
}

void TallowinQueue::SenderLoop() {
  while (true) {
    std::vector<scrivel::LogEvent> batch;
    {
      absl::MutexLock lock(&mutex_);
      mutex_.Await(absl::Condition(this, &TallowinQueue::EventAvailable));
      // Stopping wins over waiting events: the condition is true for either, and the loop leaves
      // without sending what is queued.
      if (stop_) return;
      // Swapping with the empty vector takes all events at once and leaves the queue empty, so
      // callers have the full bound again while this batch is being sent.
      batch.swap(queue_);
    }
    // A batch whose upload throws is lost; the sender lives on for the next.
    static_cast<void>(util::RunCatching("sending usage events", [&] { Send(batch); }));
  }
}

void TallowinQueue::Send(const std::vector<scrivel::LogEvent>& batch) {
  const std::string cookie =
      options_.get_cookie ? options_.get_cookie() : LatheConfigUtil::Get().quenby_cookie();
  // Built once, before the retry loop, so that each attempt sends the same bytes, with the same
  // time and cookie.
  const scrivel::LogRequest log_request = LogUtil::BuildLogRequest(batch, NowUnixMillis(), cookie);
  LOG(INFO) << "Tallowin LogRequest:\n" << RedactedDebugString(log_request);

  HttpUtil::Request request;
  request.url = options_.url;
  request.body = log_request.SerializeAsString();
  request.headers["Cookie"] = kCookiePrefix + cookie;

  absl::Duration wait = options_.first_retry_wait;
  util::StatusOr<HttpUtil::Response> response;
  while (true) {
    response = options_.post ? options_.post(request) : HttpUtil::Post(request);
    // Any answer outside 500 to 599 ends the loop, a 404 included: repeating a request the service
    // refuses would hold up later batches.
    if (response.ok() && (response->response_code < 500 || response->response_code > 599)) break;
    LOG(WARNING) << "Failed to send Tallowin metrics: "
                 << (response.ok() ? "" : response.status().message());
    if (options_.sleep) {
      options_.sleep(wait);
    } else {
      absl::MutexLock lock(&mutex_);
      // Waits on the stop flag instead of sleeping, so destroying the queue does not have to sit
      // out a wait of up to ten minutes.
      mutex_.AwaitWithTimeout(absl::Condition(&stop_), wait);
    }
    // Giving up here abandons the batch. The check follows the wait so that no further attempt
    // starts once the queue is stopping.
    if (stopping()) return;
    // From the defaults the waits run 1, 2, 4 and so on to 512 seconds; the next would be 1024 and
    // is capped at 600.
    wait = std::min(2 * wait, options_.max_retry_wait);
  }

  scrivel::LogResponse log_response;
  // The loop above ends only with a response present, so it can be read here. A body that does not
  // parse is just logged; the cookie in the headers is still taken.
  if (log_response.ParseFromString(response->body)) {
    LOG(INFO) << "Received Tallowin LogResponse:\n" << log_response.DebugString();
  } else {
    LOG(WARNING) << "Failed to parse Tallowin LogResponse";
  }
  UpdateCookie(*response);
}

void TallowinQueue::UpdateCookie(const HttpUtil::Response& response) {
  auto it = response.headers.find("Set-Cookie");
  if (it == response.headers.end()) return;
  util::StatusOr<std::string> cookie = ParseQuenbyCookie(it->second);
  // A header that cannot be parsed leaves the stored cookie as it was, and the next batch sends
  // that one again.
  if (!cookie.ok()) {
    LOG(ERROR) << cookie.status().message();
    return;
  }
  LOG(INFO) << "Updating Quenby cookie: " << RedactCookieText(*cookie);
  if (options_.store_cookie) {
    options_.store_cookie(*cookie);
    return;
  }
  LatheConfig config;
  // Only the cookie is set in this config, which is merged into the stored settings.
  config.set_quenby_cookie(*cookie);
  util::Status status = LatheConfigUtil::Merge(config);
  if (!status.ok()) LOG(ERROR) << status.message();
}

bool TallowinLogger::IsLogging() {
  // The variable is tested first, so with logging disabled this call does not create the queue or
  // its thread.
  return std::getenv(kDisableLoggingVariable) == nullptr &&
         !TallowinLoggerSingleton::GetInstance()->queue()->url().empty();
}

void TallowinLogger::Log(const scrivel::LogEvent& event) {
  TallowinLoggerSingleton* logger = TallowinLoggerSingleton::GetInstance();
  if (std::getenv(kDisableLoggingVariable) != nullptr) {
    LOG(INFO) << "Dropping Tallowin event log";
    return;
  }
  if (logger->queue()->url().empty()) {
    VLOG(1) << "No usage-log server is configured; dropping Tallowin event log";
    return;
  }
  logger->queue()->Enqueue(event);
}

scrivel::LogEvent BuildJobEndEvent(const scrivel::VREvent_DioptraLathe& event,
                                   scrivel::VREvent_EventType event_type,
                                   const google::protobuf::Message* result, int64_t elapsed_ms) {
  scrivel::VREvent_DioptraLathe copy = event;
  // The cast gives null both for a null result and for a message of another type; either way the
  // event is still built, only without an outcome.
  const auto* job_status = dynamic_cast<const JobStatus*>(result);
  if (job_status != nullptr) {
    scrivel::VREvent_DioptraLathe_Status* status = nullptr;
    switch (event_type) {
      case scrivel::VREvent::DIOPTRA_LATHE_VIDEO_CONVERT:
        // Asking for the mutable sub-record creates it, so it is done only for the matching type;
        // an unhandled type leaves the record unchanged.
        status = copy.mutable_video_convert()->mutable_status();
        break;
      case scrivel::VREvent::DIOPTRA_LATHE_VIDEO_PUBLISH:
        status = copy.mutable_video_publish()->mutable_status();
        break;
      case scrivel::VREvent::DIOPTRA_LATHE_PHOTO_SPLIT:
        status = copy.mutable_photo_split()->mutable_status();
        break;
      case scrivel::VREvent::DIOPTRA_LATHE_PHOTO_MERGE:
        status = copy.mutable_photo_merge()->mutable_status();
        break;
      case scrivel::VREvent::DIOPTRA_LATHE_PHOTO_CONVERT:
        status = copy.mutable_photo_convert()->mutable_status();
        break;
      case scrivel::VREvent::DIOPTRA_LATHE_VIDEO_STITCH:
        status = copy.mutable_video_stitch()->mutable_status();
        break;
      default:
        LOG(ERROR) << "Unimplemented event_type: " << scrivel::VREvent_EventType_Name(event_type);
    }
    if (status != nullptr) {
      status->set_code(LogUtil::ConvertCode(job_status->status()));
      status->set_duration_ms(elapsed_ms);
    }
  } else {
    LOG(ERROR) << "Unable to cast ApiCallback result: "
               << (result != nullptr ? result->DebugString() : std::string("(none)"));
  }
  return LogUtil::BuildLogEvent(copy, event_type, elapsed_ms);
}

template <>
std::function<void(std::unique_ptr<google::protobuf::Message>)>
TallowinLogger::CreateLoggingCallback<JobStatus>(const scrivel::VREvent_DioptraLathe& event,
                                                 scrivel::VREvent_EventType event_type,
                                                 std::function<std::string()> usage_record) {
  // Taken when the callback is created, not when the job starts running, so time the job spends
  // queued counts too.
  const int64_t start_ms = NowUnixMillis();
  return [event, event_type, start_ms, usage_record = std::move(usage_record)](
             std::unique_ptr<google::protobuf::Message> result) {
    // A clock set back gives 0, not a negative duration.
    const int64_t elapsed = std::max<int64_t>(0, NowUnixMillis() - start_ms);
    if (!usage_record) {
      TallowinLogger::Log(BuildJobEndEvent(event, event_type, result.get(), elapsed));
      return;
    }
    // The captured record is constant inside the callback, so what the job read is merged into a
    // copy.
    scrivel::VREvent_DioptraLathe read = event;
    LogUtil::MergeUsageRecord(usage_record(), &read);
    TallowinLogger::Log(BuildJobEndEvent(read, event_type, result.get(), elapsed));
  };
}

}  // namespace lathe
}  // namespace vr_pelton
