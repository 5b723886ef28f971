// Registers the engine as the Node module "dioptra_editor" with its eighteen
// functions. Loading starts nothing else but the sweep of the files ended
// processes left (file_records.h), in a process of its own, a job process
// for the first short call (job_process.h), and the load of the settings on
// their own thread (lathe_config_util.h): the API object appears with the
// first call that needs it.
#include <nan.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "thread/run_catching.h"
#include "vr/pelton/editor/api/api_util.h"
#include "vr/pelton/editor/api/lathe_api.h"
#include "vr/pelton/editor/api/nan_client_callback.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/util/job_process.h"
#include "vr/pelton/editor/util/lathe_config_util.h"

namespace vr_pelton {
namespace lathe {
namespace {

struct Export {
  const char* name;
  Nan::FunctionCallback method;
};

// The order is the module's published order of functions.
constexpr Export kExports[] = {
    {"getApplicationInfo", &LatheApi::GetApplicationInfo},
    {"getVideoInfo", &LatheApi::GetVideoInfo},
    {"getFramePreview", &LatheApi::GetFramePreview},
    {"getUiConfig", &LatheApi::GetUiConfig},
    {"setUiConfig", &LatheApi::SetUiConfig},
    {"getJobStatus", &LatheApi::GetJobStatus},
    {"getAllJobStatuses", &LatheApi::GetAllJobStatuses},
    {"cancelJob", &LatheApi::CancelJob},
    {"cancelAllJobs", &LatheApi::CancelAllJobs},
    {"pauseJobs", &LatheApi::PauseJobs},
    {"clearFinishedJobs", &LatheApi::ClearFinishedJobs},
    {"addInjectMetadataJob", &LatheApi::AddInjectMetadataJob},
    {"addTranscodeJob", &LatheApi::AddTranscodeJob},
    {"splitStereoPhoto", &LatheApi::SplitStereoPhoto},
    {"mergeStereoPhoto", &LatheApi::MergeStereoPhoto},
    {"convertStereoPhoto", &LatheApi::ConvertStereoPhoto},
    {"getPhotoInfo", &LatheApi::GetPhotoInfo},
    {"getStitchCalibration", &LatheApi::GetStitchCalibration},
};

// Every exported function runs through here: an exception escaping the
// engine must not unwind into V8, which would end the host. The call is then
// answered with the error alone. Every response of the module carries its
// status as field 1, so these bytes read as the function's own response.
void CallCatching(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  const Export& entry = kExports[Nan::To<uint32_t>(info.Data()).FromJust()];
  const util::Status status = util::RunCatching(entry.name, [&] { entry.method(info); });
  if (status.ok()) return;
  GetJobStatusResponse status_only;
  *status_only.mutable_status() = ToEditorOperationResponse(status);
  std::string bytes;
  if (status_only.SerializeToString(&bytes)) info.GetReturnValue().Set(StringToUint8Array(bytes));
}

NAN_MODULE_INIT(Init) {
  // Once per process (worker threads load it again), and never waited for:
  // a folder on a share that stalls holds neither the load nor the exit.
  // The shell's first photo call would otherwise wait for the program's
  // start: one is started ahead, and its start sweeps (a fork of it made
  // first thing, which outlives a host that exits at once), so the load
  // starts one program, not two. A process ends with the thread that
  // started it: only the host's main thread lives as long as the host (a
  // worker's first load leaves it to that first call, and sweeps by a
  // process of its own, as does a load where the program cannot start).
  static std::once_flag ahead;
  static std::atomic<bool> ahead_sweeps{false};
  if (getpid() == static_cast<pid_t>(syscall(SYS_gettid))) {
    std::call_once(ahead, [] {
      ahead_sweeps.store(JobProcess::StartOneAhead());
      // That process ends with the host, which may exit before it has
      // forked its sweep: the host then sweeps as it exits.
      if (ahead_sweeps.load()) atexit(SweepAtExitInPlaceOfAhead);
      // A graceful exit ends the running conversions: what they wrote goes.
      atexit(SettleAtExitWhatJobsLeave);
    });
  }
  static std::once_flag sweep;
  if (!ahead_sweeps.load()) std::call_once(sweep, StartSweep);
  // The settings' own thread reads their file now, so that the shell's
  // first getUiConfig finds them in memory.
  LatheConfigUtil::StartLoading();
  for (uint32_t i = 0; i < sizeof(kExports) / sizeof(kExports[0]); ++i) {
    v8::Local<v8::String> name = Nan::New(kExports[i].name).ToLocalChecked();
    v8::Local<v8::FunctionTemplate> function =
        Nan::New<v8::FunctionTemplate>(&CallCatching, Nan::New<v8::Uint32>(i));
    Nan::Set(target, name, Nan::GetFunction(function).ToLocalChecked());
  }
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton

// Also loadable from worker threads.
NAN_MODULE_WORKER_ENABLED(dioptra_editor, vr_pelton::lathe::Init)
