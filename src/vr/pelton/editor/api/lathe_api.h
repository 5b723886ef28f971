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
// Preview sessions: a request with a negative `session_id` goes to the
// shared provider, which renders every request; each other id gets a
// provider of its own where a newer request replaces the waiting ones. At
// most `kMaxPreviewSessions` session providers live at once; a new session
// beyond that closes the one used least recently (its waiting requests are
// answered busy).
//
// The static methods run on a JavaScript thread: the main thread's or any
// worker thread's, all sharing the one object. `GetInstance` and the
// accessors may be used from the worker pool too.
#ifndef VR_PELTON_EDITOR_API_LATHE_API_H_
#define VR_PELTON_EDITOR_API_LATHE_API_H_

#include <nan.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "thread/threadpool.h"
#include "vr/pelton/editor/api/api_callback_manager.h"
#include "vr/pelton/editor/util/frame_preview_provider.h"
#include "vr/pelton/editor/util/job_manager.h"

namespace vr_pelton {
namespace lathe {

class LatheApi {
 public:
  static constexpr size_t kMaxPreviewSessions = 4;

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

  // The provider that serves `session_id`.
  FramePreviewProvider* PreviewProviderFor(int32_t session_id)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(previews_mutex_);

  static absl::Mutex instance_mutex_;
  static LatheApi* instance_ ABSL_GUARDED_BY(instance_mutex_);

  FramePreviewProvider default_preview_provider_;
  absl::Mutex previews_mutex_;
  // Session providers and their ids from least to most recently used.
  std::map<int32_t, std::unique_ptr<FramePreviewProvider>> session_preview_providers_
      ABSL_GUARDED_BY(previews_mutex_);
  std::list<int32_t> session_use_order_ ABSL_GUARDED_BY(previews_mutex_);
  JobManager job_manager_;
  ApiCallbackManager callback_manager_;
  ThreadPool thread_pool_;
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_API_LATHE_API_H_
