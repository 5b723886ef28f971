// The calls that write the user's media other than a conversion: a metadata
// injection (into another file or into the input itself) and the photo
// split, merge and conversion; and those that only read it: a photo's or a
// video's information, a rig's calibration, a frame preview. Each runs in
// a job process (job_process.h;
// one that served a short call cleanly may serve the next), so that nothing
// of the host's opens the user's files; in the host's own process only
// where the job program was not found as the module loaded, or cannot
// serve (ProgramUnusable), never after a fault of one of its processes.
//
// Wherever it runs, a call holds the folder of each of its outputs (and,
// for an injection into the input, the input's) by a descriptor from its
// start, and writes through it ("/proc/self/fd/N/NAME"): a folder renamed
// or moved mid-call, or a share detached and mounted again, still receives
// the output where the held folder is, as a conversion's output does.
// Messages name the paths as the user gave them.
//
//   std::string response;
//   util::Status status = RunMediaCall(job_ipc::CallKind::kSplitPhoto,
//                                      request.SerializeAsString(), nullptr, nullptr,
//                                      &response);
//
//   util::Status status = RunMediaCallInJobProcess(job_ipc::CallKind::kInject, bytes,
//                                                  CallContext::OfCaller(), &response);
#ifndef VR_PELTON_EDITOR_UTIL_MEDIA_CALLS_H_
#define VR_PELTON_EDITOR_UTIL_MEDIA_CALLS_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/task/status.h"
#include "vr/pelton/editor/proto/editor.pb.h"
#include "vr/pelton/editor/util/job_process.h"
#include "vr/pelton/editor/util/job_process_protocol.h"
#include "vr/pelton/editor/video_metadata_provider.h"

namespace vr_pelton {
namespace lathe {

// Runs the call of `kind` (not a conversion) whose serialized request is
// `request` in this process: its checks, its work, its outputs' placement.
// `written`, when set, is called with each output (named as the user knows
// it) the moment it holds its new file, and `placed` once every output
// does: before the folder's sync and the rest of the call's end. The
// call's status (a request that does not parse is INTERNAL); `*response`
// gets the serialized response (empty: the status is the whole answer).
// Whatever it held of the outputs' folders is let go at its end.
util::Status RunMediaCall(job_ipc::CallKind kind, const std::string& request,
                          const std::function<void(const std::string& output)>& written,
                          const std::function<void()>& placed, std::string* response);

// getVideoInfo's answer where it ran: the version of the file as it was
// before it was read (the host keeps the information under it, and answers
// the file from there while it is unchanged), then the information.
std::string VideoInfoAnswer(const FileVersion& version, const GetVideoInfoResponse_VideoInfo& info);
// False for bytes VideoInfoAnswer does not write.
bool ReadVideoInfoAnswer(const std::string& bytes, FileVersion* version,
                         GetVideoInfoResponse_VideoInfo* info);

// What the message of a call whose process died adds when `written` (some
// of its outputs, as the process said) hold their new files already.
std::string WrittenBefore(const std::vector<std::string>& written);

// The same call in a job process of its own, waited for here; in this
// process, with a warning, only where the job program was not found at the
// load or cannot serve (JobProcess::Start's UnavailableError), not where the
// system refuses a new process or thread (a task limit reached) or the host
// is short of descriptors: the call then fails with that cause
// (ResourceExhaustedError). A process killed, stopped or crashed before it
// answers fails the call naming the cause, as one that does so later does:
// the next call gets a new process, and the user's file is never parsed
// here after such a fault. A process
// stopped or stuck mid-call fails it once it has made no progress for a
// minute (JobProcess::Wait). A process
// that dies before its outputs hold their names fails the call with the
// cause, naming those it had written (WrittenBefore); what it leaves is
// swept once it has exited. Wherever it runs, the call's relative paths
// start from `context`'s folder and its new files get `context`'s mask.
// With `usage_record`, the facts of the call's input videos for its usage
// event are read where it runs, and their record (LogUtil::UsageRecordOf)
// put there.
util::Status RunMediaCallInJobProcess(job_ipc::CallKind kind, const std::string& request,
                                      const CallContext& context, std::string* response,
                                      std::string* usage_record = nullptr);

// The call in a job process, as RunMediaCallInJobProcess runs it, but never
// in this one: `*served` false, with the cause (UnavailableError, or
// ResourceExhaustedError), where no job process took the call. With
// `kept` (a session's calls, a preview's: its decoders stay open in the
// process), the process `*kept` holds serves first when it is still alive;
// the process that served is left there for the next call when it can
// serve again (else `*kept` is null), never given to another caller. A
// reading call (a photo's or video's information, a calibration, a
// preview) whose process died answers naming the files it read.
util::Status RunCallInJobProcess(job_ipc::CallKind kind, const std::string& request,
                                 const CallContext& context, std::string* response,
                                 std::unique_ptr<JobProcess>* kept, bool* served,
                                 std::string* usage_record = nullptr);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_MEDIA_CALLS_H_
