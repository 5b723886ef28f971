// The process-wide object behind the eighteen functions of the Node module
// "dioptra_editor". Each static method is one exported function: it checks
// its arguments and parses its request (bytes of a protobuf message), then
// answers at once, or queues the work and answers through the JavaScript
// callback later. `getUiConfig` and `setUiConfig` work without the object;
// every other accepted call creates it on first use, with its job manager,
// callback table and worker pool, and it lives until the process ends.
//
// Calls whose work belongs to a part of the engine that this build lacks are
// answered with UNIMPLEMENTED in their response's status (through the
// callback for the functions that answer there), never with a success.
//
// The static methods run on the JavaScript thread; `GetInstance` and the
// accessors may be used from the worker pool too.
#ifndef VR_PELTON_EDITOR_API_LATHE_API_H_
#define VR_PELTON_EDITOR_API_LATHE_API_H_

#include <nan.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "thread/threadpool.h"
#include "vr/pelton/editor/api/api_callback_manager.h"
#include "vr/pelton/editor/util/job_manager.h"

namespace vr_pelton {
namespace lathe {

class LatheApi {
 public:
  static LatheApi* GetInstance();

  static void GetApplicationInfo(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void GetVideoInfo(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void GetFramePreview(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void GetUiConfig(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void SetUiConfig(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void GetJobStatus(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void GetAllJobStatuses(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void CancelJob(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void CancelAllJobs(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void PauseJobs(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void ClearFinishedJobs(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void AddInjectMetadataJob(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void AddTranscodeJob(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void SplitStereoPhoto(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void MergeStereoPhoto(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void ConvertStereoPhoto(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void GetPhotoInfo(const Nan::FunctionCallbackInfo<v8::Value>& info);
  static void GetStitchCalibration(const Nan::FunctionCallbackInfo<v8::Value>& info);

  JobManager* job_manager() { return &job_manager_; }
  ApiCallbackManager* callback_manager() { return &callback_manager_; }
  ThreadPool* thread_pool() { return &thread_pool_; }

 private:
  LatheApi();

  static absl::Mutex instance_mutex_;
  static LatheApi* instance_ ABSL_GUARDED_BY(instance_mutex_);

  JobManager job_manager_;
  ApiCallbackManager callback_manager_;
  ThreadPool thread_pool_;
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_API_LATHE_API_H_
