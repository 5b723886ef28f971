#include "vr/pelton/editor/api/lathe_api.h"

#include <memory>
#include <string>
#include <utility>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "vr/pelton/editor/api/api_util.h"
#include "vr/pelton/editor/api/nan_client_callback.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/proto/lathe_constants.h"
#include "vr/pelton/editor/util/lathe_config_util.h"

namespace vr_pelton {
namespace lathe {
namespace {

using CallbackSlot = std::unique_ptr<ClientCallback>;
using Info = Nan::FunctionCallbackInfo<v8::Value>;

constexpr int kApiThreadCount = 20;
constexpr int64_t kApplicationBuildNumber = 224910143;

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

util::Status Unavailable(const std::string& what) {
  return util::UnimplementedError(what + " is not available in this build");
}

// Queues a task that answers the callback with `status` and nothing else:
// the road for pool functions whose working part of the engine is missing.
template <typename Response>
void ScheduleStatusAnswer(CallbackSlot callback, util::Status status) {
  LatheApi* api = LatheApi::GetInstance();
  auto owned = std::make_shared<CallbackSlot>(std::move(callback));
  api->thread_pool()->Schedule([api, owned, status] {
    ApiCallbackManager::Delivery deliver =
        api->callback_manager()->CreateApiCallback(std::move(*owned));
    auto response = std::make_unique<Response>();
    *response->mutable_status() = ToEditorOperationResponse(status);
    deliver(std::move(response));
  });
}

// The common frame of the pool functions: the work goes to the pool, and the
// immediate answer only says the request was accepted.
template <typename Request, typename Response>
void PoolMethod(const Info& info, const std::string& method_name, const std::string& what) {
  Request request;
  Response response;
  CallbackSlot callback;
  if (!InitArgs(info, &request, &response, &callback, method_name)) return;
  ScheduleStatusAnswer<Response>(std::move(callback), Unavailable(what));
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

LatheApi::LatheApi() : thread_pool_("lathe_api_threadpool_", kApiThreadCount) {
  // Informational lines would flood the shell's console.
  FLAGS_minloglevel = 1;
  thread_pool_.StartWorkers();
  // Loads the settings file now rather than inside a later call.
  LatheConfigUtil::Get();
}

void LatheApi::GetApplicationInfo(const Info& info) {
  GetApplicationInfoRequest request;
  GetApplicationInfoResponse response;
  CallbackSlot callback;
  if (!InitArgs(info, &request, &response, &callback, "GetApplicationInfo")) return;
  LatheApi* api = GetInstance();
  auto owned = std::make_shared<CallbackSlot>(std::move(callback));
  api->thread_pool()->Schedule([api, owned, response] {
    ApiCallbackManager::Delivery deliver =
        api->callback_manager()->CreateApiCallback(std::move(*owned));
    auto answer = std::make_unique<GetApplicationInfoResponse>(response);
    ApplicationVersionInfo* version = answer->mutable_info()->mutable_version_info();
    version->set_major_version(LatheConstants::kApplicationMajorVersion);
    version->set_minor_version(LatheConstants::kApplicationMinorVersion);
    version->set_patch_version(LatheConstants::kApplicationPatchVersion);
    version->set_build_number(kApplicationBuildNumber);
    // The running version is known; what is published is not checked yet.
    *answer->mutable_status() = ToEditorOperationResponse(Unavailable("The update check"));
    deliver(std::move(answer));
  });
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
  ScheduleStatusAnswer<GetVideoInfoResponse>(std::move(callback), Unavailable("Video information"));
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
  // As for a preview request the provider refuses: the status says so, and
  // the callback, destroyed with this frame, is never called.
  SetReturn(info, &response, Unavailable("Frame preview"));
}

void LatheApi::GetUiConfig(const Info& info) {
  GetUiConfigRequest request;
  GetUiConfigResponse response;
  if (!InitArgs(info, &request, &response, nullptr, "GetUiConfig")) return;
  *response.mutable_ui_config() = LatheConfigUtil::Get().ui_config();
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
  SetReturn(info, &response, Unavailable("Spherical metadata injection"));
}

void LatheApi::AddTranscodeJob(const Info& info) {
  AddTranscodeJobRequest request;
  AddTranscodeJobResponse response;
  if (!InitArgs(info, &request, &response, nullptr, "AddTranscodeJob")) return;
  SetReturn(info, &response, Unavailable("Video conversion"));
}

void LatheApi::SplitStereoPhoto(const Info& info) {
  PoolMethod<SplitStereoPhotoRequest, SplitStereoPhotoResponse>(info, "SplitStereoPhoto",
                                                                "Splitting stereo photos");
}

void LatheApi::MergeStereoPhoto(const Info& info) {
  PoolMethod<MergeStereoPhotoRequest, MergeStereoPhotoResponse>(info, "MergeStereoPhoto",
                                                                "Merging stereo photos");
}

void LatheApi::ConvertStereoPhoto(const Info& info) {
  PoolMethod<ConvertStereoPhotoRequest, ConvertStereoPhotoResponse>(info, "ConvertStereoPhoto",
                                                                    "Converting stereo photos");
}

void LatheApi::GetPhotoInfo(const Info& info) {
  PoolMethod<GetPhotoInfoRequest, GetPhotoInfoResponse>(info, "GetPhotoInfo", "Photo information");
}

void LatheApi::GetStitchCalibration(const Info& info) {
  PoolMethod<GetStitchCalibrationRequest, GetStitchCalibrationResponse>(
      info, "GetStitchCalibration", "Stereo rig calibration");
}

}  // namespace lathe
}  // namespace vr_pelton
