/*
 * Compares and describes video streams, manages the memory of packets and frames, checks the paths
 * of a job, and brings ffmpeg's messages into the engine's log. Frames allocated here live in
 * fork-excluded memory that is released through the buffer's own free callback. The path checks
 * stop at the first failure and return it as a status. An ffmpeg message is gathered into a whole
 * line per thread, offered to that thread's innermost capture, and logged if no capture takes it.
 * The playability check relies on this path to put ffmpeg's own complaint into its error text.
 */
#include "vr/pelton/editor/ffmpeg/video_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include "util/files/output_files.h"
#include "util/files/same_file.h"
#include "base/fork_excluded_memory.h"
#include "base/stringprintf.h"
#include "glog/logging.h"
#include "vr/pelton/proto/pelton_error_space.h"
#include "util/files/file_io.h"

namespace vr_pelton {
namespace {

struct JpegPair {
  AVPixelFormat plain;
  AVPixelFormat jpeg;
};

// Both conversion functions search this table. A format without a row passes unchanged through
// ConvertToNonJpegPixelFormat but is refused by ConvertToJpegPixelFormat.
constexpr JpegPair kJpegPairs[] = {
    {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P}, {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUVJ422P},
    {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUVJ444P}, {AV_PIX_FMT_YUV440P, AV_PIX_FMT_YUVJ440P},
    {AV_PIX_FMT_YUV411P, AV_PIX_FMT_YUVJ411P},
};

// Passed to av_buffer_create, because the default free function would not match
// AllocateForkExcluded.
void FreeFrameMemory(void*, uint8_t* data) { FreeForkExcluded(data); }

}  // namespace

AVBufferRef* AllocateFrameMemory(size_t size) {
  auto* data = static_cast<uint8_t*>(AllocateForkExcluded(size));
  if (data == nullptr) return nullptr;
  AVBufferRef* buffer = av_buffer_create(data, size, FreeFrameMemory, nullptr, 0);
  // A failed av_buffer_create does not take over the memory, so it is released here.
  if (buffer == nullptr) FreeForkExcluded(data);
  return buffer;
}

bool VideoInfo::HasSameFormat(const VideoInfo& other) const {
  // Rationals are compared term by term, so 30/1 and 60/2 count as different. An unspecified
  // colour range also differs from a limited one, although IsStudioSwing treats them alike.
  return width == other.width && height == other.height && pix_fmt == other.pix_fmt &&
         color_range == other.color_range &&
         sample_aspect_ratio.num == other.sample_aspect_ratio.num &&
         sample_aspect_ratio.den == other.sample_aspect_ratio.den &&
         codec_id == other.codec_id && frame_rate.num == other.frame_rate.num &&
         frame_rate.den == other.frame_rate.den && time_base == other.time_base;
}

// Tests the same fields as HasSameFormat. A field added to one must be added to the other, or a
// mismatch would be reported with empty texts. The order of the tests decides which of several
// differences is named.
VideoInfo::Difference VideoInfo::FormatDifference(const VideoInfo& other) const {
  auto rational = [](AVRational r) { return StringPrintf("%d/%d", r.num, r.den); };
  auto pixel_format = [](AVPixelFormat f) {
    const char* name = av_get_pix_fmt_name(f);
    // ffmpeg has no name for a value it does not know; the number is shown then.
    return name != nullptr ? std::string(name) : std::to_string(static_cast<int>(f));
  };
  auto range = [](AVColorRange r) {
    const char* name = av_color_range_name(r);
    return name != nullptr ? std::string(name) : std::to_string(static_cast<int>(r));
  };
  auto codec = [](AVCodecID id) {
    const char* name = avcodec_get_name(id);
    return name != nullptr ? std::string(name) : std::to_string(static_cast<int>(id));
  };
  if (width != other.width || height != other.height) {
    return {"size", StringPrintf("%dx%d", width, height),
            StringPrintf("%dx%d", other.width, other.height)};
  }
  if (pix_fmt != other.pix_fmt) {
    return {"pixel format", pixel_format(pix_fmt), pixel_format(other.pix_fmt)};
  }
  if (color_range != other.color_range) {
    return {"colour range", range(color_range), range(other.color_range)};
  }
  if (sample_aspect_ratio.num != other.sample_aspect_ratio.num ||
      sample_aspect_ratio.den != other.sample_aspect_ratio.den) {
    return {"sample aspect ratio", rational(sample_aspect_ratio),
            rational(other.sample_aspect_ratio)};
  }
  if (codec_id != other.codec_id) {
    return {"codec", codec(codec_id), codec(other.codec_id)};
  }
  if (frame_rate.num != other.frame_rate.num || frame_rate.den != other.frame_rate.den) {
    return {"frame rate", rational(frame_rate), rational(other.frame_rate)};
  }
  if (time_base != other.time_base) {
    // 17 significant digits are enough for two different doubles to print differently, so the
    // message cannot show two equal values.
    return {"time base", StringPrintf("%.17g s", time_base), StringPrintf("%.17g s", other.time_base)};
  }
  return {};
}

util::StatusOr<int> DisplayTurnDegrees(const VideoInfo& info) {
  if (!info.has_display_matrix) return 0;
  constexpr int32_t kOne = 1 << 16;
  const std::array<int32_t, 9>& m = info.display_matrix;
  // The 2x2 part maps a stored pixel (x, y) to (x*m[0] + y*m[3], x*m[1] +
  // y*m[4]); a plain clockwise turn by t has m[0] = m[4] = cos t and m[1] =
  // -m[3] = sin t. The translation only moves the turned picture back into
  // view; the projective column must be the identity's.
  struct Turn {
    int degrees;
    int32_t a, b, c, d;
  };
  // Entries are matched exactly, with 65536 standing for 1. A matrix with m[0] = 0, m[1] = 65536,
  // m[3] = -65536 and m[4] = 0 matches the second row and gives 90; a turn that is off by one unit
  // matches none.
  constexpr Turn kTurns[] = {{0, kOne, 0, 0, kOne},
                             {90, 0, kOne, -kOne, 0},
                             {180, -kOne, 0, 0, -kOne},
                             {270, 0, -kOne, kOne, 0}};
  // The last column is 2.30 fixed point, so its 1 is 1 << 30 rather than 1 << 16.
  if (m[2] == 0 && m[5] == 0 && m[8] == (1 << 30)) {
    for (const Turn& turn : kTurns) {
      if (m[0] == turn.a && m[1] == turn.b && m[3] == turn.c && m[4] == turn.d) {
        return turn.degrees;
      }
    }
  }
  // A negative determinant means a mirror image: m[0] = -65536 and m[4] = 65536 with zeros between
  // give -2^32. Even the product of two plain ones is 2^32, hence the 64-bit arithmetic.
  const int64_t determinant = int64_t{m[0]} * m[4] - int64_t{m[1]} * m[3];
  std::string entries;
  for (int32_t entry : m) entries += (entries.empty() ? "" : " ") + std::to_string(entry);
  return util::InvalidArgumentError(
      "The display matrix of " + info.file_path + " [" + entries + "] " +
      (determinant < 0 ? "mirrors the picture" : "is not a turn by 0, 90, 180 or 270 degrees") +
      "; only pictures turned by a multiple of 90 degrees can be reprojected");
}

VideoInfo AsDisplayed(const VideoInfo& info) {
  util::StatusOr<int> degrees = DisplayTurnDegrees(info);
  // A matrix that is no plain turn leaves the picture as stored, matrix included; callers that
  // need the reason ask DisplayTurnDegrees.
  if (!degrees.ok()) return info;
  VideoInfo shown = info;
  if (*degrees == 90 || *degrees == 270) std::swap(shown.width, shown.height);
  // The turn is now part of the size. Leaving the matrix would make a second call swap width and
  // height back.
  shown.has_display_matrix = false;
  shown.display_matrix = {};
  return shown;
}

AVDatagram::AVDatagram() {
  // av_init_packet is deprecated; a zeroed packet with no timestamps is what
  // it produced.
  packet_ = AVPacket();
  // Zero is a valid timestamp, so "none" has to be set explicitly.
  packet_.pts = AV_NOPTS_VALUE;
  packet_.dts = AV_NOPTS_VALUE;
  packet_.pos = -1;
  packet_.data = nullptr;
  packet_.size = 0;
}

AVDatagram::~AVDatagram() { Free(); }

void AVDatagram::Free() {
  // Both calls accept an empty packet or a null frame, and av_frame_free resets the pointer, so
  // Free may be repeated and the destructor may follow it.
  av_packet_unref(&packet_);
  av_frame_free(&frame_);
  frame_stream_index_ = -1;
}

int AVDatagram::GetStreamIndex() const {
  return frame_ != nullptr ? frame_stream_index_ : packet_.stream_index;
}

void AVDatagram::SwapFrame(AVDatagram* other) {
  std::swap(frame_, other->frame_);
  // The index has to travel with its frame, since GetStreamIndex reports it for whichever frame is
  // held.
  std::swap(frame_stream_index_, other->frame_stream_index_);
}

util::Status AVDatagram::AllocateFrameBuffer(AVPixelFormat pix_fmt, int width, int height) {
  if (width < 1 || pix_fmt == AV_PIX_FMT_NONE || height < 1) {
    return util::InvalidArgumentError(
        StringPrintf("AllocateFrameBuffer called with pix_fmt=%d height=%d width=%d",
                     static_cast<int>(pix_fmt), height, width));
  }
  // Comes after the argument check, so refused arguments cost nothing. A failure from here on has
  // already dropped the old contents.
  Free();
  frame_ = av_frame_alloc();
  if (frame_ == nullptr) return util::ResourceExhaustedError("Failed to av_frame_alloc()");
  frame_->width = width;
  frame_->height = height;
  frame_->format = pix_fmt;
  int result = av_image_fill_linesizes(frame_->linesize, pix_fmt, width);
  if (result < 0) {
    return util::FailedPreconditionError("Failed to copy linesizes: " + AVErrorToStr(result));
  }
  // With alignment 1, a 4x2 YUV420P picture takes 8 + 2 + 2 = 12 bytes. A negative result is an
  // error code and leads to the null buffer below.
  const int size = av_image_get_buffer_size(pix_fmt, width, height, 1);
  // The frame owns this reference, so av_frame_free releases the pixels through FreeFrameMemory.
  frame_->buf[0] = size > 0 ? AllocateFrameMemory(size) : nullptr;
  if (frame_->buf[0] == nullptr) {
    return util::FailedPreconditionError("Failed to allocate output buffer");
  }
  // Points the planes into the one buffer: for the 4x2 picture at offsets 0, 8 and 10, with line
  // sizes 4, 2 and 2.
  result = av_image_fill_arrays(frame_->data, frame_->linesize, frame_->buf[0]->data, pix_fmt,
                                width, height, 1);
  if (result < 0) {
    return util::FailedPreconditionError("Failed to set output buffer: " + AVErrorToStr(result));
  }
  return util::OkStatus();
}

util::Status AVDatagram::CopyDecodedFrameProps(const AVDatagram& other) {
  if (frame_ == nullptr || other.frame_ == nullptr) {
    return util::InvalidArgumentError("frames may not be null when calling CopyDecodedFrameProps");
  }
  frame_stream_index_ = other.frame_stream_index_;
  const int result = ReplaceFrameProps(frame_, other.frame_);
  if (result < 0) {
    return util::FailedPreconditionError("Failed to copy frame properties: " +
                                         AVErrorToStr(result));
  }
  return util::OkStatus();
}

util::StatusOr<AVPixelFormat> ConvertToNonJpegPixelFormat(AVPixelFormat pix_fmt) {
  for (const JpegPair& pair : kJpegPairs) {
    if (pair.jpeg == pix_fmt) return pair.plain;
  }
  return pix_fmt;
}

util::StatusOr<AVPixelFormat> ConvertToJpegPixelFormat(AVPixelFormat pix_fmt) {
  for (const JpegPair& pair : kJpegPairs) {
    // Either column matches, so a format that is already YUVJ comes back as it is.
    if (pair.plain == pix_fmt || pair.jpeg == pix_fmt) return pair.jpeg;
  }
  return util::InvalidArgumentError(StringPrintf(
      "Unable to convert to JPEG pixel format from: %d", static_cast<int>(pix_fmt)));
}

bool IsStudioSwing(AVColorRange range) { return range != AVCOL_RANGE_JPEG; }

std::string AVErrorToStr(int error) {
  char buffer[256] = {0};
  av_strerror(error, buffer, sizeof(buffer));
  return buffer;
}

int ReplaceFrameProps(AVFrame* dst, const AVFrame* src) {
  // Removing a type removes every entry of it.
  while (dst->nb_side_data > 0) {
    // One call may remove several entries, so the loop reads the count again each time instead of
    // stepping an index.
    av_frame_remove_side_data(dst, dst->side_data[dst->nb_side_data - 1]->type);
  }
  av_dict_free(&dst->metadata);
  return av_frame_copy_props(dst, src);
}

util::Status CheckFileKind(const std::string& path, const char* role, bool output) {
  std::string target;
  std::string refusal;
  // Another user's link at an output's name is refused before anything is
  // written (the job's own resolution refuses it again).
  if (output && !dioptra::ResolveOutput(path, &target, &refusal) && !refusal.empty()) {
    return PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                        std::string(role) + " is not written: " + path + ": " + refusal);
  }
  // An empty kind means there is nothing to refuse; a missing path gets through here and is left
  // for the open to report.
  const std::string kind = dioptra::NonRegularFileKind(path);
  if (kind.empty()) return util::OkStatus();
  const std::string message = std::string(role) + " is " + kind + ", not a file: " + path;
  LOG(ERROR) << message;
  return PeltonStatus(output ? PeltonError::FILE_WRITE_ERROR : PeltonError::FILE_READ_ERROR,
                      message);
}

util::Status CheckRegularFiles(const std::vector<RolePath>& inputs,
                               const std::vector<RolePath>& outputs) {
  for (const RolePath& input : inputs) {
    if (input.path.empty()) continue;
    util::Status status = CheckFileKind(input.path, input.role, false);
    if (!status.ok()) return status;
  }
  for (const RolePath& output : outputs) {
    if (output.path.empty()) continue;
    util::Status status = CheckFileKind(output.path, output.role, true);
    if (!status.ok()) return status;
  }
  return util::OkStatus();
}

namespace {

// "<prefix><output>", and where only the likeness of the names made the two
// one file, which file it was taken for and why.
util::Status RefusedAsOneFile(const char* prefix, const std::string& output,
                              const std::string& other, dioptra::FileIdentity identity) {
  std::string message = prefix + output;
  const std::string why = dioptra::WhyTakenForOneFile(identity);
  // An empty reason means the message needs no explanation and ends after the output's name.
  // Otherwise it goes on, as in "Output file is an input file: b.mp4 may be the same file as
  // a.mp4: " and the reason.
  if (!why.empty()) {
    message += (identity == dioptra::FileIdentity::kMayBecomeOneFile ? " may become the same file as "
                                                                      : " may be the same file as ") +
               other + ": " + why;
  }
  return PeltonStatus(PeltonError::INVALID_ARGUMENT_ERROR, message);
}

}  // namespace

util::Status CheckOutputsAreNotInputs(const std::vector<std::string>& inputs,
                                      const std::vector<std::string>& outputs) {
  for (const std::string& output : outputs) {
    if (output.empty()) continue;
    for (const std::string& input : inputs) {
      if (input.empty()) continue;
      const dioptra::FileIdentity identity = dioptra::IdentityOf(input, output);
      // Two names that may only become one file later are let through here, while
      // CheckOutputsAreDistinct refuses them.
      if (identity != dioptra::FileIdentity::kTwoFiles &&
          identity != dioptra::FileIdentity::kMayBecomeOneFile) {
        return RefusedAsOneFile("Output file is an input file: ", output, input, identity);
      }
    }
  }
  return util::OkStatus();
}

util::Status CheckOutputsAreDistinct(const std::vector<std::string>& outputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].empty()) continue;
    // Looks only at earlier outputs, so each pair is compared once: (1,0), (2,0), (2,1) for three.
    // The later output of a pair is the one named as refused.
    for (size_t j = 0; j < i; ++j) {
      if (outputs[j].empty()) continue;
      const dioptra::FileIdentity identity = dioptra::IdentityOf(outputs[j], outputs[i]);
      if (identity != dioptra::FileIdentity::kTwoFiles) {
        return RefusedAsOneFile("Output file is another output file: ", outputs[i], outputs[j],
                                identity);
      }
    }
  }
  return util::OkStatus();
}

util::Status CheckInputVideoFile(const std::string& path) {
  util::Status kind = CheckFileKind(path, "Input video", false);
  if (!kind.ok()) return kind;
  std::string reason;
  struct stat st;
  // A regular file (or nothing) by now, so the open cannot block.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    reason = std::strerror(errno);
  } else {
    // Asks the open descriptor, not the path, so the answer is about the very file that was
    // opened.
    if (fstat(fd, &st) != 0) {
      reason = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      // Swapped for something else since the check above.
      reason = "not a regular file";
    } else if (st.st_size <= 0) {
      reason = "the file is empty";
    }
    // Runs after errno has been turned into text, because close may change it.
    close(fd);
  }
  if (reason.empty()) return util::OkStatus();
  LOG(ERROR) << "Unable to open file: " << dioptra::PathsForUser(path) << ": " << reason;
  return PeltonStatus(PeltonError::FILE_READ_ERROR, "Unable to open file: " + path + ": " + reason);
}

util::Status CheckPlayableVideoFile(const std::string& path) {
  // Has to run before the capture can receive anything, since it installs the callback that feeds
  // it.
  RouteFfmpegLogToEngineLog();
  // ffmpeg's own complaint about a file that fails here becomes part of the
  // one message, not a separate error line.
  FfmpegLogCapture capture;
  AVFormatContext* context = nullptr;
  // On failure ffmpeg frees the context itself, so only the branch that opened the file closes it.
  int result = avformat_open_input(&context, path.c_str(), nullptr, nullptr);
  std::string failure;
  if (result < 0) {
    failure = "it does not open: " + AVErrorToStr(result);
    const std::string cause = capture.FirstError();
    if (!cause.empty()) failure += " (" + cause + ")";
  } else {
    // The header alone: what a player needs to open the file is there once
    // it reads. Decoding a first picture as well (stream info) would cost a
    // large output tens of milliseconds at the end of every job.
    const int video = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) {
      failure = "it holds no video stream";
    } else if (context->streams[video]->codecpar->width <= 0 ||
               context->streams[video]->codecpar->height <= 0) {
      failure = "its video stream has no picture size";
    }
    // Closes before `failure` is looked at, so a file that opened but was found unplayable is
    // released too.
    avformat_close_input(&context);
  }
  // Lines captured on the way are dropped when `capture` goes out of scope, so a playable file
  // leaves none of this thread's messages in the log.
  if (failure.empty()) return util::OkStatus();
  LOG(ERROR) << "The written video " << dioptra::PathsForUser(path)
             << " is not playable: " << failure;
  return PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                      "The written video " + path + " is not playable: " + failure);
}

namespace {

// ffmpeg hands a line over in pieces (a stream description is several
// calls); each thread gathers its own pieces until the line ends. True with
// the line, without its end, in `line` once one is complete (or has grown
// long without an end); false while pieces are still gathering or for a
// message above the log level.
bool GatherFfmpegLogLine(void* context, int level, const char* format, va_list args,
                         std::string* line) {
  if (level > av_log_get_level()) return false;
  thread_local std::string pending;
  // Kept between calls so that ffmpeg puts its "[name @ address]" prefix at the start of a line
  // and not before each piece.
  thread_local int print_prefix = 1;
  char piece[1024];
  av_log_format_line2(context, level, format, args, piece, sizeof(piece), &print_prefix);
  pending += piece;
  // The pieces "Stream #0" and ": Video\n" return false and then true with "Stream #0: Video".
  // Text without an end is handed over once it reaches 4096 bytes, which keeps `pending` from
  // growing without limit.
  if (pending.empty() || pending.back() != '\n') {
    if (pending.size() < 4096) return false;
  } else {
    pending.pop_back();
  }
  line->swap(pending);
  pending.clear();
  // A lone line end leaves nothing to log.
  return !line->empty();
}

void LogFfmpegLine(int level, const std::string& text) {
  // A muxer names the file it writes as it was given: through a held folder.
  const std::string line = dioptra::PathsForUser(text);
  // ffmpeg's levels fall as severity rises, so fatal and panic messages land here as well. They
  // are logged as ERROR because glog's FATAL would end the process.
  if (level <= AV_LOG_ERROR) {
    LOG(ERROR) << "ffmpeg: " << line;
  } else if (level <= AV_LOG_WARNING) {
    LOG(WARNING) << "ffmpeg: " << line;
  } else if (level <= AV_LOG_INFO) {
    LOG(INFO) << "ffmpeg: " << line;
  } else {
    VLOG(1) << "ffmpeg: " << line;
  }
}

// Head of this thread's chain of captures, linked through outer_; null when lines go straight to
// the log.
thread_local FfmpegLogCapture* innermost_capture = nullptr;

}  // namespace

// True when a capture of this thread took the line.
bool HoldFfmpegLogLine(int level, const std::string& line) {
  if (innermost_capture == nullptr) return false;
  // Needs the friend declaration in FfmpegLogCapture to reach lines_. Inside the unnamed namespace
  // this would be a different function without that access.
  innermost_capture->lines_.emplace_back(level, line);
  return true;
}

namespace {

void FfmpegLogCallback(void* context, int level, const char* format, va_list args) {
  std::string line;
  // The line carries the level of the piece that completed it. Holding is tried only for a
  // complete line, and a held line is not logged as well.
  if (GatherFfmpegLogLine(context, level, format, args, &line) && !HoldFfmpegLogLine(level, line)) {
    LogFfmpegLine(level, line);
  }
}

}  // namespace

FfmpegLogCapture::FfmpegLogCapture() : outer_(innermost_capture) { innermost_capture = this; }

// Restores the capture that was active before, so captures must end in reverse order and on the
// thread that made them. A local variable ensures both; otherwise the chain could point to a
// destroyed object.
FfmpegLogCapture::~FfmpegLogCapture() { innermost_capture = outer_; }

std::string FfmpegLogCapture::FirstError() const {
  for (const auto& entry : lines_) {
    // Larger numbers are less severe, so warnings and information are skipped.
    if (entry.first > AV_LOG_ERROR) continue;
    std::string text = entry.second;
    // "[libx264 @ 0x55d0c2a0] width not divisible by 2": the object's name
    // and address mean nothing to a user.
    while (text.size() > 1 && text[0] == '[') {
      const size_t end = text.find("] ");
      // A bracket is removed only if " @ " comes before its end. In the example above " @ " is at
      // 8 and "] " at 21, so 23 characters go; a text starting with "[0:1] " stays whole. The loop
      // also removes several such prefixes in a row.
      if (end == std::string::npos || text.find(" @ ") > end) break;
      text.erase(0, end + 2);
    }
    return text;
  }
  return "";
}

void FfmpegLogCapture::Release() {
  // Writes directly to the engine's log, even when another capture encloses this one.
  for (const auto& entry : lines_) LogFfmpegLine(entry.first, entry.second);
  // Prevents a second Release from logging the lines twice. FirstError no longer finds them
  // either, so it has to be asked first.
  lines_.clear();
}

void RouteFfmpegLogToEngineLog() {
  static std::once_flag once;
  // The callback is process-wide in ffmpeg, so it is installed once however many threads get here.
  // If other code replaces it later, calling this again does not put it back.
  std::call_once(once, [] { av_log_set_callback(FfmpegLogCallback); });
}

}  // namespace vr_pelton
