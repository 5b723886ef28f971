#include "vr/pelton/editor/api/lathe_api.h"

#include <malloc.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/time/time.h"
#include "gflags/gflags.h"
#include "glog/logging.h"
#include "thread/run_catching.h"
#include "vr/pelton/editor/api/api_util.h"
#include "vr/pelton/editor/api/job_requests.h"
#include "vr/pelton/editor/api/nan_client_callback.h"
#include "vr/pelton/editor/api/pool_handlers.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/tallowin/log_util.h"
#include "vr/pelton/editor/tallowin/tallowin_logger.h"
#include "vr/pelton/editor/util/dioptra_transcoder.h"
#include "vr/pelton/editor/util/idle_processes.h"
#include "vr/pelton/editor/util/inject_metadata_job.h"
#include "vr/pelton/editor/util/job_process.h"
#include "vr/pelton/editor/util/lathe_config_util.h"
#include "vr/pelton/editor/util/service_addresses.h"

namespace vr_pelton {
namespace lathe {
namespace {

using CallbackSlot = std::unique_ptr<ClientCallback>;
using Info = Nan::FunctionCallbackInfo<v8::Value>;

constexpr int kApiThreadCount = 20;
// How long the settings' storage may leave getUiConfig's wait for the load
// (which starts as the module loads, and takes about a millisecond) without
// an answer before it counts as not answering. A network home answers each
// request within it, even over a slow link; a share that stopped answering
// holds the JavaScript thread no longer.
constexpr absl::Duration kSettingsStorageQuiet = absl::Milliseconds(250);

// Calls the JavaScript function in `slot`, if any, at once with the response.
template <typename Response>
bool MaybeInvokeCallback(CallbackSlot* slot, const Response& response) {
  if (slot == nullptr || *slot == nullptr) return false;
  std::string bytes;
  if (!response.SerializeToString(&bytes)) {
    LOG(ERROR) << "Failed to serialize response: " << response.DebugString();
    return false;
  }
  (*slot)->Call(bytes);
  return true;
}

void SetReturn(const Info& info, const google::protobuf::Message& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    LOG(ERROR) << "Failed to serialize response: " << message.DebugString();
    return;
  }
  info.GetReturnValue().Set(StringToUint8Array(bytes));
}

// A bare status record, not wrapped in the function's response.
void SetReturn(const Info& info, const util::Status& status) {
  SetReturn(info, ToEditorOperationResponse(status));
}

template <typename Response>
void SetReturn(const Info& info, Response* response, const util::Status& status) {
  *response->mutable_status() = ToEditorOperationResponse(status);
  SetReturn(info, *response);
}

// Wraps a function given as second argument. False when the call has been
// answered (the wrapper could not be made).
template <typename Response>
bool MaybeInitCallback(const Info& info, Response* response, CallbackSlot* slot) {
  if (info.Length() < 2 || !info[1]->IsFunction()) return true;
  // A function that will never be called needs no handle on the loop.
  if (slot == nullptr) return true;
  util::StatusOr<std::unique_ptr<NanClientCallback>> wrapper = NanClientCallback::CreateCallback(
      std::make_unique<Nan::Callback>(info[1].As<v8::Function>()));
  if (!wrapper.ok()) {
    SetReturn(info, response, wrapper.status());
    return false;
  }
  *slot = std::move(wrapper).value();
  return true;
}

// The argument protocol shared by all functions. True when `request` holds
// the parsed request and the method goes on; false when the call has been
// answered with an error (and a wrapped function called with it).
template <typename Request, typename Response>
bool InitArgs(const Info& info, Request* request, Response* response, CallbackSlot* slot,
              const std::string& method_name) {
  response->mutable_status()->set_success(true);
  if (!MaybeInitCallback(info, response, slot)) return false;
  util::Status error;
  if (info.Length() == 0) {
    error = util::InvalidArgumentError("No argument provided");
  } else if (!info[0]->IsUint8Array()) {
    error = util::InvalidArgumentError("First argument must be bytes");
  } else if (info.Length() >= 2 && !info[1]->IsFunction()) {
    error = util::InvalidArgumentError("Second argument must be a callback function");
  } else if (info.Length() >= 3) {
    error = util::InvalidArgumentError("More than 2 arguments provided");
  } else {
    // Only the array's own window: a Node Buffer is often a slice of a larger
    // shared pool whose other bytes belong to someone else.
    v8::Local<v8::Uint8Array> array = info[0].As<v8::Uint8Array>();
    std::string bytes(array->ByteLength(), '\0');
    if (!bytes.empty()) array->CopyContents(&bytes[0], bytes.size());
    if (!request->ParseFromString(bytes)) {
      LOG(ERROR) << "Error parsing request";
      error = util::InvalidArgumentError("Failed to parse " + method_name + " request");
    }
  }
  if (error.ok()) return true;
  SetReturn(info, response, error);
  MaybeInvokeCallback(slot, *response);
  return false;
}

// A pool function's call, from its first turn on the pool to its answer.
template <typename Response>
struct PoolCall {
  std::string method_name;
  std::function<Response()> work;
  ApiCallbackManager::Delivery deliver;
  std::shared_ptr<LoopHold> hold;
};

// Runs the call's work on this thread (inside the room `budget` took for it,
// when given) and delivers its response.
template <typename Response>
void Answer(PoolCall<Response>* call, IdleProcesses* budget = nullptr) {
  std::unique_ptr<Response> response;
  {
    std::optional<IdleProcesses::Taken> taken;
    if (budget != nullptr) taken.emplace(*budget);
    response = std::make_unique<Response>(AnswerCatching(call->method_name, call->work));
  }
  // What the call freed goes back to the system before it answers: each
  // pool thread allocates from an arena of its own, which glibc does not
  // shrink by itself, and one probe of a file with hundreds of tracks
  // would otherwise hold hundreds of megabytes for the life of the host.
  malloc_trim(0);
  call->deliver(std::move(response));
  call->hold.reset();
}

// How a pool function's work takes its turn.
enum class Turn {
  // At once, on the pool.
  kAny,
  // A short call (a call in a job process): it takes a pool thread for its
  // work only with room in the short calls' budget (IdleProcesses). While
  // the budget is taken it waits queued there, in its turn, holding no
  // thread: the pool's threads stay free for the calls that need no room.
  kShortCall,
};

// Queues `work` on the pool; its response goes to the callback, if any. An
// exception escaping `work` becomes the response's error status. For a
// short call, `at_once` (when given) runs first on the pool and answers
// without the budget's room where it can (a video information the host
// keeps): such an answer takes no turn behind the calls that wait.
template <typename Response>
void ScheduleAnswer(const std::string& method_name, CallbackSlot callback,
                    std::function<Response()> work, Turn turn = Turn::kAny,
                    std::function<std::optional<Response>()> at_once = nullptr) {
  LatheApi* api = LatheApi::GetInstance();
  // A pool the system left without threads (a task limit reached as it
  // started) is started again; while it has none, the call is answered at
  // once instead of never.
  if (api->thread_pool()->StartMissingWorkers() == 0) {
    auto refused = std::make_unique<Response>();
    *refused->mutable_status() = ToEditorOperationResponse(util::ResourceExhaustedError(
        method_name + " cannot run: the system refused a new thread: too many tasks"));
    api->callback_manager()->CreateApiCallback(std::move(callback))(std::move(refused));
    return;
  }
  auto owned = std::make_shared<CallbackSlot>(std::move(callback));
  // A call without a callback still writes files: the host does not end
  // in the middle of it.
  std::shared_ptr<LoopHold> hold = LoopHold::OfThisThread();
  api->thread_pool()->Schedule([api, owned, method_name, work = std::move(work), hold, turn,
                                at_once = std::move(at_once)]() mutable {
    auto call = std::make_shared<PoolCall<Response>>(
        PoolCall<Response>{method_name, std::move(work),
                           api->callback_manager()->CreateApiCallback(std::move(*owned)),
                           std::move(hold)});
    if (turn == Turn::kAny) return Answer(call.get());
    if (at_once) {
      std::optional<Response> answer;
      // One that fails is answered by the work, as it fails there.
      if (util::RunCatching(method_name, [&] { answer = at_once(); }).ok() && answer) {
        call->work = [answer = std::move(*answer)] { return answer; };
        return Answer(call.get());
      }
    }
    IdleProcesses& budget = IdleProcesses::Get();
    // Its turn comes on the pool again: a job process ends with the thread
    // that started it, and only the pool's threads live as long as the
    // engine.
    if (budget.StartOrQueue([api, call, &budget] {
          api->thread_pool()->Schedule([call, &budget] { Answer(call.get(), &budget); });
        })) {
      Answer(call.get(), &budget);
    }
  });
}

// The end callback of a job that logs its usage event: what the request
// says, and, for an event that is sent at all, the facts of its input
// videos, which the job reads where it runs. None of the user's storage is
// touched here, on the JavaScript thread: a share that stops answering
// would freeze the app.
template <typename Request>
JobManager::Callback UsageEventAtEnd(const Request& request, Job* job,
                                     scrivel::VREvent_EventType event_type) {
  scrivel::VREvent_DioptraLathe event = LogUtil::InitLatheEvent();
  if (!TallowinLogger::IsLogging()) {
    return TallowinLogger::CreateLoggingCallback<JobStatus>(event, event_type);
  }
  LogUtil::SetEventData(request, &event, /*read_videos=*/false);
  auto usage = std::make_shared<JobUsageRecord>();
  job->AskForUsageRecord(usage);
  return TallowinLogger::CreateLoggingCallback<JobStatus>(event, event_type,
                                                          [usage] { return usage->Get(); });
}

// The common frame of the pool functions that run a short call (the photo
// calls, the stitch calibration): the work goes to the pool in its turn
// (Turn::kShortCall), and the immediate answer only says the request was
// accepted. The work runs in the working folder and mask the caller had at
// its call (CallContext), not in those it has by the time a pool thread
// takes the work up.
template <typename Request, typename Response>
void PoolMethod(const Info& info, const std::string& method_name,
                Response (*handler)(const Request&)) {
  Request request;
  Response response;
  CallbackSlot callback;
  if (!InitArgs(info, &request, &response, &callback, method_name)) return;
  const CallContext context = CallContext::OfThisProcess();
  ScheduleAnswer<Response>(
      method_name, std::move(callback),
      [request, handler, context] {
        const ScopedCallContext scoped(context);
        return handler(request);
      },
      Turn::kShortCall);
  SetReturn(info, response);
}

}  // namespace

ABSL_CONST_INIT absl::Mutex LatheApi::instance_mutex_(absl::kConstInit);
LatheApi* LatheApi::instance_ = nullptr;

LatheApi* LatheApi::GetInstance() {
  absl::MutexLock lock(&instance_mutex_);
  if (instance_ == nullptr) instance_ = new LatheApi;
  return instance_;
}

LatheApi::LatheApi()
    : default_preview_provider_(/*drop_pending=*/false),
      thread_pool_("lt_api", kApiThreadCount) {
  // Informational lines would flood the shell's console.
  FLAGS_minloglevel = 1;
  thread_pool_.StartWorkers();
  TallowinLogger::Log(LogUtil::BuildLogEvent(LogUtil::InitLatheEvent(),
                                             scrivel::VREvent::DIOPTRA_LATHE_START, 0));
  // Loads the settings file now rather than inside a later call, and on
  // the settings' own thread: a home folder on a share that stops answering
  // holds neither the call that made this object nor a thread of the pool.
  LatheConfigUtil::StartLoading();
}

FramePreviewProvider* LatheApi::PreviewProviderFor(int32_t session_id) {
  if (session_id < 0) return &default_preview_provider_;
  auto it = session_preview_providers_.find(session_id);
  if (it != session_preview_providers_.end()) {
    session_use_order_.remove(session_id);
    session_use_order_.push_back(session_id);
    return it->second.get();
  }
  if (session_preview_providers_.size() >= kMaxPreviewSessions) {
    const int32_t oldest = session_use_order_.front();
    session_use_order_.pop_front();
    auto evicted = std::shared_ptr<FramePreviewProvider>(
        std::move(session_preview_providers_[oldest]));
    session_preview_providers_.erase(oldest);
    // Closing waits for the preview being rendered: do it off this thread.
    thread_pool_.Schedule([evicted]() mutable {
      static_cast<void>(util::RunCatching("closing a preview session", [&] { evicted.reset(); }));
    });
  }
  auto provider = std::make_unique<FramePreviewProvider>(/*drop_pending=*/true);
  FramePreviewProvider* result = provider.get();
  session_preview_providers_[session_id] = std::move(provider);
  session_use_order_.push_back(session_id);
  return result;
}

void LatheApi::GetApplicationInfo(const Info& info) {
  GetApplicationInfoRequest request;
  GetApplicationInfoResponse response;
  CallbackSlot callback;
  if (!InitArgs(info, &request, &response, &callback, "GetApplicationInfo")) return;
  ScheduleAnswer<GetApplicationInfoResponse>(
      "GetApplicationInfo", std::move(callback),
      [response] { return CheckForUpdate(response, LatestVersionUrl()); });
  SetReturn(info, response);
}

void LatheApi::GetVideoInfo(const Info& info) {
  GetVideoInfoRequest request;
  GetVideoInfoResponse response;
  CallbackSlot callback;
  if (!InitArgs(info, &request, &response, &callback, "GetVideoInfo")) return;
  if (callback == nullptr) {
    SetReturn(info, util::InvalidArgumentError("No callback passed for GetVideoInfoRequest"));
    return;
  }
  ScheduleAnswer<GetVideoInfoResponse>(
      "GetVideoInfo", std::move(callback), [request] { return HandleGetVideoInfo(request); },
      Turn::kShortCall, [request] { return KeptVideoInfo(request); });
}

void LatheApi::GetFramePreview(const Info& info) {
  GetFramePreviewRequest request;
  GetFramePreviewResponse response;
  CallbackSlot callback;
  if (!InitArgs(info, &request, &response, &callback, "GetFramePreview")) return;
  if (callback == nullptr) {
    SetReturn(info, util::InvalidArgumentError("No callback passed for GetFramePreviewRequest"));
    return;
  }
  LatheApi* api = GetInstance();
  uint64_t id = 0;
  ApiCallbackManager::Delivery deliver =
      api->callback_manager()->CreateApiCallback(std::move(callback), &id);
  util::Status queued;
  {
    // Worker threads of one process share the sessions.
    absl::MutexLock lock(&api->previews_mutex_);
    queued = api->PreviewProviderFor(request.session_id())->Request(request, deliver);
  }
  if (!queued.ok()) {
    // Nothing will ever answer a refused request: take its registration back
    // and close its handle here, on the JavaScript thread.
    api->callback_manager()->Unregister(id).reset();
  }
  SetReturn(info, &response, queued);
}

void LatheApi::GetUiConfig(const Info& info) {
  GetUiConfigRequest request;
  GetUiConfigResponse response;
  if (!InitArgs(info, &request, &response, nullptr, "GetUiConfig")) return;
  util::StatusOr<LatheUiConfig> ui_config = LatheConfigUtil::GetUiConfig(kSettingsStorageQuiet);
  if (!ui_config.ok()) {
    SetReturn(info, &response, ui_config.status());
    return;
  }
  *response.mutable_ui_config() = *std::move(ui_config);
  SetReturn(info, response);
}

void LatheApi::SetUiConfig(const Info& info) {
  SetUiConfigRequest request;
  SetUiConfigResponse response;
  if (!InitArgs(info, &request, &response, nullptr, "SetUiConfig")) return;
  SetReturn(info, &response, LatheConfigUtil::SetUiConfig(request.ui_config()));
}

void LatheApi::GetJobStatus(const Info& info) {
  GetJobStatusRequest request;
  GetJobStatusResponse response;
  if (!InitArgs(info, &request, &response, nullptr, "GetJobStatus")) return;
  *response.mutable_job_status() = GetInstance()->job_manager()->GetStatus(request.job_id());
  SetReturn(info, response);
}

void LatheApi::GetAllJobStatuses(const Info& info) {
  GetAllJobStatusesRequest request;
  GetAllJobStatusesResponse response;
  if (!InitArgs(info, &request, &response, nullptr, "GetAllJobStatuses")) return;
  *response.mutable_all_job_statuses() = GetInstance()->job_manager()->GetAllJobStatuses();
  SetReturn(info, response);
}

void LatheApi::CancelJob(const Info& info) {
  CancelJobRequest request;
  CancelJobResponse response;
  if (!InitArgs(info, &request, &response, nullptr, "CancelJob")) return;
  SetReturn(info, &response, GetInstance()->job_manager()->CancelJob(request.job_id()));
}

void LatheApi::CancelAllJobs(const Info& info) {
  CancelAllJobsRequest request;
  CancelAllJobsResponse response;
  if (!InitArgs(info, &request, &response, nullptr, "CancelAllJobs")) return;
  SetReturn(info, &response, GetInstance()->job_manager()->CancelAllJobs());
}

void LatheApi::PauseJobs(const Info& info) {
  PauseJobsRequest request;
  PauseJobsResponse response;
  if (!InitArgs(info, &request, &response, nullptr, "PauseJobs")) return;
  SetReturn(info, &response, GetInstance()->job_manager()->PauseJobs(request.is_paused()));
}

void LatheApi::ClearFinishedJobs(const Info& info) {
  ClearFinishedJobsRequest request;
  ClearFinishedJobsResponse response;
  if (!InitArgs(info, &request, &response, nullptr, "ClearFinishedJobs")) return;
  SetReturn(info, &response, GetInstance()->job_manager()->ClearFinishedJobs());
}

void LatheApi::AddInjectMetadataJob(const Info& info) {
  AddInjectMetadataJobRequest request;
  AddInjectMetadataJobResponse response;
  if (!InitArgs(info, &request, &response, nullptr, "AddInjectMetadataJob")) return;
  util::Status valid = ValidateOutputVideoExtension(request.output_video_path());
  if (!valid.ok()) {
    SetReturn(info, &response, valid);
    return;
  }
  util::StatusOr<InjectMeshOptions> options = InjectMeshOptionsFromRequest(request);
  if (!options.ok()) {
    SetReturn(info, &response, options.status());
    return;
  }
  auto job = std::make_unique<InjectMetadataJob>(options.value(), request);
  auto on_end = UsageEventAtEnd(request, job.get(), scrivel::VREvent::DIOPTRA_LATHE_VIDEO_PUBLISH);
  *response.mutable_job_status() =
      GetInstance()->job_manager()->AddJob(std::move(job), on_end, LoopHold::OfThisThread());
  SetReturn(info, response);
}

void LatheApi::AddTranscodeJob(const Info& info) {
  AddTranscodeJobRequest request;
  AddTranscodeJobResponse response;
  if (!InitArgs(info, &request, &response, nullptr, "AddTranscodeJob")) return;
  util::Status valid = ValidateOutputVideoExtension(request.output_video_path());
  if (!valid.ok()) {
    SetReturn(info, &response, valid);
    return;
  }
  util::StatusOr<std::unique_ptr<DioptraTranscoder>> job = MakeTranscodeJob(request);
  if (!job.ok()) {
    SetReturn(info, &response, job.status());
    return;
  }
  auto on_end =
      UsageEventAtEnd(request, job.value().get(), TranscodeEventType(request.user_flow()));
  *response.mutable_job_status() = GetInstance()->job_manager()->AddJob(
      std::move(job).value(), on_end, LoopHold::OfThisThread());
  SetReturn(info, response);
}

void LatheApi::SplitStereoPhoto(const Info& info) {
  PoolMethod(info, "SplitStereoPhoto", HandleSplitStereoPhoto);
}

void LatheApi::MergeStereoPhoto(const Info& info) {
  PoolMethod(info, "MergeStereoPhoto", HandleMergeStereoPhoto);
}

void LatheApi::ConvertStereoPhoto(const Info& info) {
  PoolMethod(info, "ConvertStereoPhoto", HandleConvertStereoPhoto);
}

void LatheApi::GetPhotoInfo(const Info& info) {
  PoolMethod(info, "GetPhotoInfo", HandleGetPhotoInfo);
}

void LatheApi::GetStitchCalibration(const Info& info) {
  PoolMethod(info, "GetStitchCalibration", HandleGetStitchCalibration);
}

}  // namespace lathe
}  // namespace vr_pelton
