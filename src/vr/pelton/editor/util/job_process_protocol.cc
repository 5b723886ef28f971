#include "vr/pelton/editor/util/job_process_protocol.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vr/pelton/editor/ffmpeg/progress.h"

namespace vr_pelton {
namespace lathe {
namespace job_ipc {
namespace {

struct Header {
  uint32_t type;
  uint32_t reserved;
  uint64_t length;
};

// Reads exactly `size` bytes: kEnd when the stream ends before the first.
Received ReadFull(int fd, void* buffer, size_t size, std::string* error) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = recv(fd, p + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      if (done == 0) return Received::kEnd;
      *error = "the stream ended inside a message";
      return Received::kBroken;
    } else if (errno != EINTR) {
      *error = std::string("reading failed: ") + std::strerror(errno);
      return Received::kBroken;
    }
  }
  return Received::kMessage;
}

}  // namespace

void Writer::String(const std::string& s) {
  U32(static_cast<uint32_t>(s.size()));
  data_.append(s);
}

bool Reader::Raw(void* p, size_t n) {
  if (!ok_ || size_ - offset_ < n) {
    ok_ = false;
    std::memset(p, 0, n);
    return false;
  }
  std::memcpy(p, data_ + offset_, n);
  offset_ += n;
  return true;
}

uint32_t Reader::U32() {
  uint32_t v;
  Raw(&v, sizeof(v));
  return v;
}

int32_t Reader::I32() {
  int32_t v;
  Raw(&v, sizeof(v));
  return v;
}

int64_t Reader::I64() {
  int64_t v;
  Raw(&v, sizeof(v));
  return v;
}

double Reader::F64() {
  double v;
  Raw(&v, sizeof(v));
  return v;
}

std::string Reader::String() {
  const uint32_t n = U32();
  if (!ok_ || size_ - offset_ < n) {
    ok_ = false;
    return std::string();
  }
  std::string s(reinterpret_cast<const char*>(data_ + offset_), n);
  offset_ += n;
  return s;
}

const char* CallKindName(CallKind kind) {
  switch (kind) {
    case CallKind::kTranscode: return "conversion";
    case CallKind::kInject: return "metadata injection";
    case CallKind::kSplitPhoto: return "photo split";
    case CallKind::kMergePhoto: return "photo merge";
    case CallKind::kConvertPhoto: return "photo conversion";
    case CallKind::kPhotoInfo: return "photo information";
    case CallKind::kVideoInfo: return "video information";
    case CallKind::kStitchCalibration: return "stitch calibration";
    case CallKind::kFramePreview: return "frame preview";
    case CallKind::kMovieBoxes: return "reading of the movie boxes";
  }
  return "call";
}

bool OnlyReads(CallKind kind) {
  return kind == CallKind::kPhotoInfo || kind == CallKind::kVideoInfo ||
         kind == CallKind::kStitchCalibration || kind == CallKind::kFramePreview ||
         kind == CallKind::kMovieBoxes;
}

void WriteRunJob(const RunJob& run, Writer* out) {
  out->U32(run.version);
  out->I32(run.min_log_level);
  out->I32(run.verbosity);
  out->U32(static_cast<uint32_t>(run.kind));
  out->String(run.request);
  out->String(run.folder);
  out->U32(run.umask);
  out->U32(run.sweep_first ? 1 : 0);
  out->U32(run.usage_record ? 1 : 0);
}

bool ReadRunJob(Reader* in, RunJob* run) {
  run->version = in->U32();
  run->min_log_level = in->I32();
  run->verbosity = in->I32();
  const uint32_t kind = in->U32();
  run->request = in->String();
  run->folder = in->String();
  run->umask = in->U32();
  const uint32_t sweep_first = in->U32();
  if (sweep_first > 1) return false;
  run->sweep_first = sweep_first == 1;
  const uint32_t usage_record = in->U32();
  if (usage_record > 1) return false;
  run->usage_record = usage_record == 1;
  // A folder is a path the kernel takes: no NUL inside, absolute when given.
  if (run->folder.find('\0') != std::string::npos ||
      (!run->folder.empty() && run->folder[0] != '/') || (run->umask & ~0777u) != 0) {
    return false;
  }
  if (kind < static_cast<uint32_t>(CallKind::kTranscode) ||
      kind > static_cast<uint32_t>(kLastCallKind)) {
    return false;
  }
  run->kind = static_cast<CallKind>(kind);
  return in->AtEnd();
}

void WriteOpened(Writer* out) { out->U32(kProtocolVersion); }

bool ReadOpened(Reader* in, uint32_t* version) {
  *version = in->U32();
  return in->AtEnd();
}

void WriteOutputWritten(const std::string& output, Writer* out) { out->String(output); }

bool ReadOutputWritten(Reader* in, std::string* output) {
  *output = in->String();
  return in->AtEnd() && !output->empty();
}

void WriteMovieBoxes(const MovieBoxes& boxes, Writer* out) {
  out->U32(boxes.read ? 1 : 0);
  out->U32(boxes.whole ? 1 : 0);
  out->U32(static_cast<uint32_t>(boxes.moovs.size()));
  for (const auto& [at, size] : boxes.moovs) {
    out->I64(static_cast<int64_t>(at));
    out->I64(static_cast<int64_t>(size));
  }
  out->I64(static_cast<int64_t>(boxes.device));
  out->I64(static_cast<int64_t>(boxes.inode));
  out->U32(boxes.numbers_kept ? 1 : 0);
}

bool ReadMovieBoxes(Reader* in, MovieBoxes* boxes) {
  const uint32_t read = in->U32();
  const uint32_t whole = in->U32();
  const uint32_t count = in->U32();
  if (!in->ok() || read > 1 || whole > 1) return false;
  boxes->read = read == 1;
  boxes->whole = whole == 1;
  // Each box takes 16 bytes: a count beyond what the body holds stops at
  // its end.
  boxes->moovs.clear();
  for (uint32_t i = 0; i < count && in->ok(); ++i) {
    const uint64_t at = static_cast<uint64_t>(in->I64());
    const uint64_t size = static_cast<uint64_t>(in->I64());
    if (in->ok()) boxes->moovs.push_back({at, size});
  }
  boxes->device = static_cast<uint64_t>(in->I64());
  boxes->inode = static_cast<uint64_t>(in->I64());
  const uint32_t numbers_kept = in->U32();
  boxes->numbers_kept = numbers_kept == 1;
  // A file that could not be read says nothing of its boxes.
  return in->AtEnd() && numbers_kept <= 1 && (boxes->read || (!boxes->whole && count == 0));
}

void WritePause(bool paused, Writer* out) { out->I32(paused ? 1 : 0); }

bool ReadPause(Reader* in, bool* paused) {
  const int32_t value = in->I32();
  *paused = value != 0;
  return in->AtEnd() && (value == 0 || value == 1);
}

void WriteProgress(double progress, Writer* out) {
  out->F64(ClampProgress(progress));
}

bool ReadProgress(Reader* in, double* progress) {
  *progress = in->F64();
  // NaN fails both comparisons.
  return in->AtEnd() && *progress >= 0.0 && *progress <= 1.0;
}

void WriteStatus(const util::Status& status, Writer* out) {
  const util::ErrorSpace* space = status.error_space();
  out->String(space != nullptr ? space->SpaceName() : std::string());
  out->I32(status.code());
  out->I32(status.RawCanonicalCode());
  out->String(std::string(status.message()));
}

bool ReadStatus(Reader* in, util::Status* status) {
  const std::string space_name = in->String();
  const int code = in->I32();
  const int canonical = in->I32();
  const std::string message = in->String();
  if (!in->AtEnd()) return false;
  if (code == 0) {
    *status = util::OkStatus();
    return true;
  }
  const util::ErrorSpace* space = util::ErrorSpace::Find(space_name);
  if (space == nullptr) {
    *status = util::Status(util::Status::canonical_space(), canonical != 0 ? canonical : code,
                           message);
    return true;
  }
  *status = util::Status(space, code, message);
  if (space != util::Status::canonical_space() && status->RawCanonicalCode() != canonical) {
    status->SetCanonicalCode(canonical);
  }
  return true;
}

void WriteDone(const util::Status& status, const std::string& response, Writer* out) {
  WriteStatus(status, out);
  out->String(response);
}

bool ReadDone(Reader* in, util::Status* status, std::string* response) {
  const std::string space_name = in->String();
  const int32_t code = in->I32();
  const int32_t canonical = in->I32();
  const std::string message = in->String();
  *response = in->String();
  if (!in->AtEnd()) return false;
  // The status's part alone, read as ReadStatus reads it.
  Writer part;
  part.String(space_name);
  part.I32(code);
  part.I32(canonical);
  part.String(message);
  Reader again(part.data());
  return ReadStatus(&again, status);
}

int AttachToEngine(int argc, char** argv) {
  // First, before anything can go wrong: the engine's end is this one's.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A write must fail with an error the job reports, never end the
  // process: SIGPIPE comes with a standard error whose reader has gone (the
  // host's log piped into a program that ended), SIGXFSZ with an output
  // beyond the file-size limit. Node, the host, ignores both (the engine's
  // spawn resets them); a conversion in the host's own process then loses
  // the log line, or fails "File too large", and so must one here.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // The process leads a group of its own, apart from the terminal's
  // foreground group, while its standard error may still be that terminal;
  // with the terminal's "tostop" set, each write would stop the process.
  signal(SIGTTOU, SIG_IGN);
  char* end = nullptr;
  const long engine = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
  struct stat socket;
  if (argc != 2 || end == argv[1] || *end != '\0' || fstat(kSocketFd, &socket) != 0 ||
      !S_ISSOCK(socket.st_mode)) {
    std::fprintf(stderr, "%s: started by the DIOPTRA Lathe engine only\n", kProgramFileName);
    return 2;
  }
  // The engine ended before the death signal was asked for.
  if (getppid() != static_cast<pid_t>(engine)) return 3;
  return 0;
}

bool SendMessage(int fd, MessageType type, const std::string& body, std::string* error) {
  if (body.size() > kMaxMessageBytes) {
    *error = "a message of " + std::to_string(body.size()) + " bytes exceeds the limit";
    return false;
  }
  Header header{static_cast<uint32_t>(type), 0, body.size()};
  iovec parts[2] = {{&header, sizeof(header)},
                    {const_cast<char*>(body.data()), body.size()}};
  size_t index = 0;
  while (index < 2) {
    msghdr message{};
    message.msg_iov = parts + index;
    message.msg_iovlen = 2 - index;
    const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = std::string("writing failed: ") + std::strerror(errno);
      return false;
    }
    size_t left = static_cast<size_t>(n);
    while (index < 2 && left >= parts[index].iov_len) {
      left -= parts[index].iov_len;
      ++index;
    }
    if (index < 2) {
      parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + left;
      parts[index].iov_len -= left;
    }
  }
  return true;
}

Received ReceiveMessage(int fd, Message* message, std::string* error) {
  Header header;
  const Received got = ReadFull(fd, &header, sizeof(header), error);
  if (got != Received::kMessage) return got;
  if (header.length > kMaxMessageBytes) {
    *error = "a message of " + std::to_string(header.length) + " bytes exceeds the limit";
    return Received::kMalformed;
  }
  message->type = static_cast<MessageType>(header.type);
  message->body.resize(header.length);
  if (header.length == 0) return Received::kMessage;
  // An end here is inside the message.
  if (ReadFull(fd, &message->body[0], header.length, error) == Received::kMessage) {
    return Received::kMessage;
  }
  if (error->empty()) *error = "the stream ended inside a message";
  return Received::kBroken;
}

}  // namespace job_ipc
}  // namespace lathe
}  // namespace vr_pelton
