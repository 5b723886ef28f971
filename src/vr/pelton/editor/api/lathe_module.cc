// Registers the engine as the Node module "dioptra_editor" with its eighteen
// functions. Loading creates nothing else: the API object appears with the
// first call that needs it.
#include <nan.h>

#include "vr/pelton/editor/api/lathe_api.h"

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

NAN_MODULE_INIT(Init) {
  for (const Export& entry : kExports) {
    v8::Local<v8::String> name = Nan::New(entry.name).ToLocalChecked();
    v8::Local<v8::FunctionTemplate> function = Nan::New<v8::FunctionTemplate>(entry.method);
    Nan::Set(target, name, Nan::GetFunction(function).ToLocalChecked());
  }
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton

// Also loadable from worker threads.
NAN_MODULE_WORKER_ENABLED(dioptra_editor, vr_pelton::lathe::Init)
