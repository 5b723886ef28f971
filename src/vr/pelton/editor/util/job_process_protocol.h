// The wire between the engine and its job process ("dioptra_lathe_job"), in
// which every call that writes or reads the user's media runs whole
// (job_process.h): a conversion, a metadata injection, a photo split, merge
// or conversion, and the calls that only read: a photo's or a video's
// information, a rig's calibration, a frame preview.
// Length-prefixed messages over a Unix stream socket, each body written and
// read by one pair of functions below.
//
//   engine                                 job process
//                                      <-  kSweepStarted (at its start, once)
//   kRunJob (log settings, the call's
//            kind, request, working
//            folder and umask)         ->
//                                      <-  kOpened (its protocol version)
//   kPauseJob, kCancelJob              ->
//                                      <-  kJobProgress ..., kOutputWritten ...,
//                                          kPlacing, kOutputPlaced, kJobDone (status, response)
//                                          (after kCancelJob: kUsedProcessorTime ...)
//   (closes its end)                   ->  exits
//
// After a short call's (not a conversion's) kJobDone the engine may send the
// next kRunJob instead of closing: the same exchange again, kOpened first.
// A process that cannot serve another (its call raised an exception) leaves
// after its kJobDone instead of reading on.
//
// Both ends are built from the same sources and run on the same machine:
// integers travel in host byte order. Readers still check every length and
// value, so a broken peer yields an error, never a read out of bounds.
#ifndef VR_PELTON_EDITOR_UTIL_JOB_PROCESS_PROTOCOL_H_
#define VR_PELTON_EDITOR_UTIL_JOB_PROCESS_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/task/status.h"

namespace vr_pelton {
namespace lathe {
namespace job_ipc {

// Raised whenever a message's layout changes: the engine then refuses a job
// process of another build instead of misreading it.
constexpr uint32_t kProtocolVersion = 12;

// The executable's file name; it is installed beside the engine's module.
constexpr char kProgramFileName[] = "dioptra_lathe_job";

// The job program's one argument for its sweep mode: it goes through the
// records of the files ended processes left (file_records.h), then exits.
constexpr char kSweepArgument[] = "--sweep";

// The job program's one argument, followed by a process id, for settling
// what that ended job process left: the outputs that then hold its finished
// files are written to descriptor kSocketFd, each ending in a NUL, before
// it goes on as the sweep mode does.
constexpr char kSettleArgument[] = "--settle=";

// The descriptor on which the job process finds its socket.
constexpr int kSocketFd = 3;

// The largest message is the call's request (paths and options); a length
// beyond this means a broken peer.
constexpr uint64_t kMaxMessageBytes = uint64_t{64} << 20;

enum class MessageType : uint32_t {
  // Engine to job process.
  kRunJob = 1,
  kPauseJob = 2,
  kCancelJob = 3,
  // Job process to engine.
  kOpened = 16,
  kJobProgress = 17,
  kJobDone = 18,
  // Empty. After a cancel: at once, and then again whenever the process has
  // worked at closing since it last looked (read or written, or used
  // processor time in a job that reached a frame since the cancel or
  // shortly before it), until it leaves; and whenever a call waits for
  // another writer of its output. A job closing its output on a busy
  // machine is slow, not stuck, and the engine kills a cancelled process
  // when it falls silent; but processor time is not progress (a decoder
  // that loops, writes that fail and are retried use it too), so this holds
  // the kill off only up to the cancel's limit (job_process.h).
  kUsedProcessorTime = 19,
  // Empty. The call's new output holds its name (all of them, for a call
  // with several): from then on the call has completed whatever becomes of
  // the process, and what it leaves is the sweep's.
  kOutputPlaced = 20,
  // One of a short call's outputs holds its new file: its name as the user
  // gave it. A call that fails after some were written says which.
  kOutputWritten = 21,
  // For a call whose kRunJob asked (usage_record), before the call's work
  // starts: the serialized usage record (tallowin/usage_log.proto) of the
  // call, with the facts of its input videos, which the host does not read
  // itself (it would touch the user's storage on its JavaScript thread).
  kUsageRecord = 22,
  // Empty. Once, at the process's start, before anything else it sends: it
  // has forked its sweep of what ended processes left, which outlives the
  // engine. Until then the process ends with the engine, and a host that
  // exits at once may end it before it got that far.
  kSweepStarted = 23,
  // A conversion's frames are done (or it was cancelled or failed), and it
  // begins to put its video in place; a U32: 1 where it converted every
  // frame (its video may then replace an earlier file), 0 otherwise (only a
  // free name may take what it wrote). Until then a process killed leaves
  // its output's name as it was.
  kPlacing = 24,
};

// What a kRunJob asks for, and what its request is: a serialized
// AddTranscodeJobRequest, AddInjectMetadataJobRequest, SplitStereoPhotoRequest,
// MergeStereoPhotoRequest, ConvertStereoPhotoRequest, GetPhotoInfoRequest,
// GetVideoInfoRequest, GetStitchCalibrationRequest or GetFramePreviewRequest;
// kMovieBoxes' is a path.
// The reading calls answer in kJobDone's response, when the status is OK: a
// serialized GetPhotoInfoResponse_PhotoInfo, StereoCameraCalibration or
// JpegImage; getVideoInfo's the version of the file it read and its
// information (VideoInfoAnswer, media_calls.h); kMovieBoxes' a MovieBoxes
// (WriteMovieBoxes).
enum class CallKind : uint32_t {
  kTranscode = 1,
  kInject = 2,
  kSplitPhoto = 3,
  kMergePhoto = 4,
  kConvertPhoto = 5,
  kPhotoInfo = 6,
  kVideoInfo = 7,
  kStitchCalibration = 8,
  // One of a preview session's: the process keeps its decoders open for
  // the session's next, and serves no other call while it does.
  kFramePreview = 9,
  // The top-level box headers of the file at the request's path (absolute),
  // for an injection that rewrites its input in place: the engine tells
  // from them, before the rewrite and after one whose process died, whether
  // the new movie box stands, and never reads the user's file itself.
  kMovieBoxes = 10,
};
// The last kind: a reader refuses any beyond.
constexpr CallKind kLastCallKind = CallKind::kMovieBoxes;
// A name for log lines and messages ("conversion", "injection", ...).
const char* CallKindName(CallKind kind);
// A call that only reads the user's files: it writes nothing of theirs.
bool OnlyReads(CallKind kind);

// Appends values to a message body.
class Writer {
 public:
  void U32(uint32_t v) { Raw(&v, sizeof(v)); }
  void I32(int32_t v) { Raw(&v, sizeof(v)); }
  void I64(int64_t v) { Raw(&v, sizeof(v)); }
  void F64(double v) { Raw(&v, sizeof(v)); }
  // A length, then the bytes.
  void String(const std::string& s);
  const std::string& data() const { return data_; }

 private:
  void Raw(const void* p, size_t n) { data_.append(static_cast<const char*>(p), n); }
  std::string data_;
};

// Reads values back; once a read runs past the end every later read fails
// too, so a caller checks ok() once after a group of reads.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit Reader(const std::string& data)
      : Reader(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}
  // It reads in place: a temporary string would be gone before the reads.
  explicit Reader(std::string&&) = delete;
  uint32_t U32();
  int32_t I32();
  int64_t I64();
  double F64();
  std::string String();
  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && offset_ == size_; }

 private:
  bool Raw(void* p, size_t n);
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
  bool ok_ = true;
};

// The bodies. Each Read* is true only for a body that holds exactly what
// its Write* writes.

// kRunJob: what the job process needs to run the job and log as the engine
// does.
struct RunJob {
  uint32_t version = kProtocolVersion;
  int32_t min_log_level = 0;
  int32_t verbosity = 0;
  // The reader refuses a kind it does not know.
  CallKind kind = CallKind::kTranscode;
  // The call's serialized request (CallKind).
  std::string request;
  // What the caller's process meant by the call when it made it: the folder
  // its relative paths start from (empty: it had none, its working folder
  // was removed) and the mask of the files it makes. A process serves calls
  // of callers that moved on, and a queued job runs long after its call.
  std::string folder;
  uint32_t umask = 022;
  // A process started ahead, at the load, swept long before a conversion
  // takes it: it sweeps again as the conversion starts, as one started for
  // the conversion does, before the job can leave anything to sweep.
  bool sweep_first = false;
  // The host sends usage events: the process reads the facts of the
  // call's input videos for them and says them (kUsageRecord).
  bool usage_record = false;
};
void WriteRunJob(const RunJob& run, Writer* out);
bool ReadRunJob(Reader* in, RunJob* run);

// kOpened: the job process's protocol version.
void WriteOpened(Writer* out);
bool ReadOpened(Reader* in, uint32_t* version);

// kOutputWritten: the output's name, never empty.
void WriteOutputWritten(const std::string& output, Writer* out);
bool ReadOutputWritten(Reader* in, std::string* output);

// kPauseJob: pause (true) or resume. kCancelJob has an empty body.
void WritePause(bool paused, Writer* out);
bool ReadPause(Reader* in, bool* paused);

// kJobProgress: from 0 to 1. The writer sends what ClampProgress makes of
// the value (a progress computed from a file that grows while it is read can
// pass 1); the reader refuses any value outside.
void WriteProgress(double progress, Writer* out);
bool ReadProgress(Reader* in, double* progress);

// kJobDone: the job's status, by its space's name, code, canonical code and
// message. A space this build does not know (there is none between two
// ends of one build) keeps the canonical code.
void WriteStatus(const util::Status& status, Writer* out);
bool ReadStatus(Reader* in, util::Status* status);

// kJobDone: the call's status (as WriteStatus), then its serialized
// response (empty for a call whose response is its status alone).
void WriteDone(const util::Status& status, const std::string& response, Writer* out);
bool ReadDone(Reader* in, util::Status* status, std::string* response);

// kMovieBoxes' answer: what a file's top-level boxes say of its movie
// boxes, and which file was read.
struct MovieBoxes {
  // The headers could be read, each box whole; false for a file that could
  // not be opened or read (nothing else is then set).
  bool read = false;
  // The boxes cover the file to its end.
  bool whole = false;
  // Where each movie box starts, and its size, in order.
  std::vector<std::pair<uint64_t, uint64_t>> moovs;
  // The file read, and whether its file system keeps inode numbers.
  uint64_t device = 0;
  uint64_t inode = 0;
  bool numbers_kept = true;
  // The same boxes, whichever file holds them.
  bool operator==(const MovieBoxes& other) const {
    return read == other.read && whole == other.whole && moovs == other.moovs;
  }
  // Whether `other` was read from another file than this one: the name
  // then leads elsewhere (another user who may write the folder moved the
  // file away and put another at its name), and what it holds tells
  // nothing of the rewrite.
  bool AnotherFileThan(const MovieBoxes& other) const {
    return read && other.read &&
           (device != other.device || (numbers_kept && inode != other.inode));
  }
};
void WriteMovieBoxes(const MovieBoxes& boxes, Writer* out);
bool ReadMovieBoxes(Reader* in, MovieBoxes* boxes);

struct Message {
  MessageType type{};
  std::string body;
};

// The start of the job program's main: asks the kernel to end it with the
// engine's thread that started it, ignores the signals a write can raise
// (SIGPIPE, SIGXFSZ, a terminal's SIGTTOU), then checks that the engine did
// start it (its process id the one argument, the socket open). 0 when it
// did, else the code to exit with; a stray start also gets a line on
// standard error.
int AttachToEngine(int argc, char** argv);

// Writes one message whole (retrying short writes and interruptions; a
// closed peer is an error, never a SIGPIPE). False with the cause in
// `error`, also for a body beyond kMaxMessageBytes.
bool SendMessage(int fd, MessageType type, const std::string& body, std::string* error);

// What ReceiveMessage found.
enum class Received {
  // One message, in `message`.
  kMessage,
  // The peer closed the stream between two messages.
  kEnd,
  // Reading failed, or the stream ended inside a message (the peer died or
  // reset the socket); the cause in `error`.
  kBroken,
  // A message no peer of ours sends (too large); the cause in `error`.
  kMalformed,
};

// Reads one message.
Received ReceiveMessage(int fd, Message* message, std::string* error);

}  // namespace job_ipc
}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_JOB_PROCESS_PROTOCOL_H_
