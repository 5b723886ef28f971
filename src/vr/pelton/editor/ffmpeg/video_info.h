// The facts of one decoded video stream (`VideoInfo`), the unit that travels
// between decoders, frame processors and the encoder (`AVDatagram`: one
// demuxed packet or one decoded frame with its input stream index), and the
// helpers that translate between ffmpeg's full-range "YUVJ" pixel formats and
// a plain YUV format with an explicit colour range.
//
//   AVDatagram datagram;                       // lives in place, never copied
//   util::Status s = decoder.Read(&datagram);
//   if (datagram.isDecoded()) use(*datagram.GetFrame());
//   other.SwapFrame(&datagram);                // frames move, pixels stay
//
// Full range travels as `AVCOL_RANGE_JPEG` next to a plain format everywhere
// in the pipeline; the YUVJ formats appear only where swscale needs them.
#ifndef VR_PELTON_EDITOR_FFMPEG_VIDEO_INFO_H_
#define VR_PELTON_EDITOR_FFMPEG_VIDEO_INFO_H_

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include "util/task/status.h"
#include "util/task/statusor.h"

namespace vr_pelton {

struct VideoInfo {
  int32_t width = 0;
  int32_t height = 0;
  // Never a YUVJ format when a decoder fills it.
  AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;
  AVColorRange color_range = AVCOL_RANGE_UNSPECIFIED;
  AVRational sample_aspect_ratio = {0, 1};
  std::string file_path;
  // Bits per second.
  int64_t bit_rate = 0;
  AVCodecID codec_id = AV_CODEC_ID_NONE;
  // The stream's real base frame rate.
  AVRational frame_rate = {0, 1};
  int64_t duration_ms = 0;
  // Seconds per tick of the stream's time base.
  double time_base = 0.0;
  // The stream's display matrix, when the container gives one (ffmpeg's
  // layout: 16.16 fixed point, the last column 2.30): players show the
  // decoded picture transformed by it, a camera mounted upside down turned
  // by 180 degrees. The decoded frames themselves are never turned.
  bool has_display_matrix = false;
  std::array<int32_t, 9> display_matrix = {};

  // Equal in everything but file_path, bit_rate, duration_ms and the display
  // matrix (time_base compared exactly), so two files of one format compare
  // equal.
  bool HasSameFormat(const VideoInfo& other) const;
  // The first property of the format that differs, with this value and
  // `other`'s as text ({"frame rate", "30/1", "30000/1001"}); empty texts
  // when HasSameFormat.
  struct Difference {
    std::string property;
    std::string mine;
    std::string other;
  };
  Difference FormatDifference(const VideoInfo& other) const;
};

// The clockwise turn in degrees (0, 90, 180 or 270) by which players show the
// decoded picture of `info`; 0 without a display matrix. INVALID_ARGUMENT
// naming the file and the matrix when it mirrors the picture or is no turn
// by a multiple of 90 degrees.
util::StatusOr<int> DisplayTurnDegrees(const VideoInfo& info);
// `info` as players show the picture: width and height swapped for a turn by
// 90 or 270 degrees, no display matrix. Unchanged when the matrix is not a
// plain turn (DisplayTurnDegrees says why).
VideoInfo AsDisplayed(const VideoInfo& info);

// One demuxed packet and/or one decoded frame. The packet comes first in the
// layout, so a datagram can stand where ffmpeg wants an AVPacket. Owns the
// packet's data reference and the frame.
class AVDatagram {
 public:
  AVDatagram();
  ~AVDatagram();
  AVDatagram(const AVDatagram&) = delete;
  AVDatagram& operator=(const AVDatagram&) = delete;

  // Releases the packet reference and the frame; the frame stream index
  // becomes -1.
  void Free();

  AVPacket* GetPacket() { return &packet_; }
  const AVPacket* GetPacket() const { return &packet_; }
  // The address of the frame pointer: decoders install frames through it.
  AVFrame** GetFrame() { return &frame_; }
  const AVFrame* frame() const { return frame_; }

  bool isDecoded() const { return frame_ != nullptr; }
  // The frame's stream index when a frame is held, else the packet's.
  int GetStreamIndex() const;
  void SetFrameStreamIndex(int index) { frame_stream_index_ = index; }

  // Exchanges frames and frame stream indices; packets stay.
  void SwapFrame(AVDatagram* other);

  // Replaces whatever the datagram holds by a new writable frame of one
  // contiguous buffer (rows packed, alignment 1) from AllocateFrameMemory. INVALID_ARGUMENT, leaving
  // the datagram as it was, for a size below 1 or no format.
  util::Status AllocateFrameBuffer(AVPixelFormat pix_fmt, int width, int height);

  // Copies `other`'s frame properties (timestamps, colour tags, side data
  // and metadata, in place of the frame's own; no pixels) and frame stream
  // index. INVALID_ARGUMENT when either holds no frame.
  util::Status CopyDecodedFrameProps(const AVDatagram& other);

 private:
  AVPacket packet_;  // first member: see the class comment
  AVFrame* frame_ = nullptr;
  int frame_stream_index_ = -1;
};

// YUVJ formats to their plain twins; every other value unchanged.
util::StatusOr<AVPixelFormat> ConvertToNonJpegPixelFormat(AVPixelFormat pix_fmt);
// Plain formats with a YUVJ twin to that twin, YUVJ unchanged; others are
// INVALID_ARGUMENT "Unable to convert to JPEG pixel format from: <number>".
util::StatusOr<AVPixelFormat> ConvertToJpegPixelFormat(AVPixelFormat pix_fmt);
// False only for AVCOL_RANGE_JPEG: unspecified means limited range.
bool IsStudioSwing(AVColorRange range);
// av_strerror's text of an ffmpeg error code.
std::string AVErrorToStr(int error);
// av_frame_copy_props, but `dst` ends with `src`'s side data and metadata
// only: av_frame_copy_props adds them to those `dst` already has, so a frame
// that is filled again and again would gather every earlier frame's. Returns
// av_frame_copy_props's result.
int ReplaceFrameProps(AVFrame* dst, const AVFrame* src);
// A reference-counted buffer of `size` bytes in fork-excluded memory (see
// base/fork_excluded_memory.h), for frames; nullptr when memory is exhausted.
// Also an allocator for av_buffer_pool_init.
AVBufferRef* AllocateFrameMemory(size_t size);

// The checks a video or photo function makes of a user's path before it
// opens it.
// What is not a regular file (a FIFO, a device, a socket, a folder) is
// refused by its kind, found with stat: opening a FIFO blocks until a writer
// comes, and a job waiting there would hold every later job back.
//
// `role` names the path in the message, e.g. "Input video": FILE_READ_ERROR
// (FILE_WRITE_ERROR when `output`) "<role> is a FIFO, not a file: <path>".
// OK for a regular file or a path that does not exist.
util::Status CheckFileKind(const std::string& path, const char* role, bool output);
// A path of an operation with the role its message names it by. Holds its own
// copy of the path, so a list of them may outlive the strings it was made
// from.
struct RolePath {
  const char* role;
  std::string path;
};

// FILE_READ_ERROR "<role> is a FIFO, not a file: <path>" (or a directory, a
// device, a socket) for the first input that is not a regular file, then
// FILE_WRITE_ERROR likewise for the outputs (CheckFileKind): opening a FIFO
// or a device for reading waits for a writer or reads without end, and
// renaming a new file over one replaces what is not the user's file.
// Looks without opening; empty paths and paths that do not exist pass, for
// the open to report.
util::Status CheckRegularFiles(const std::vector<RolePath>& inputs,
                               const std::vector<RolePath>& outputs);

// INVALID_ARGUMENT_ERROR "Output file is an input file: <output>" when a
// non-empty output names the same file as an input (by identity: same_file.h
// IdentityOf); where only the name test made them one, it goes on " may be
// the same file as <input>: " and why (also in the check below).
util::Status CheckOutputsAreNotInputs(const std::vector<std::string>& inputs,
                                      const std::vector<std::string>& outputs);

// INVALID_ARGUMENT_ERROR "Output file is another output file: <output>"
// when two non-empty outputs of one call name one file or may come to
// (same_file.h's MayBecomeSameFile): the second would replace the first.
util::Status CheckOutputsAreDistinct(const std::vector<std::string>& outputs);

// An input video the decoder may open: not empty, and its kind and
// readability as above. FILE_READ_ERROR "Unable to open file: <path>: " and
// the reason (the system's, or "the file is empty").
util::Status CheckInputVideoFile(const std::string& path);
// A finished output that plays: ffmpeg reads its header, and one of its
// streams is video of a known size. FILE_WRITE_ERROR naming `path` and what
// failed.
util::Status CheckPlayableVideoFile(const std::string& path);

// Sends ffmpeg's own messages (stream descriptions, encoder statistics,
// demuxer warnings) to the engine's log at the matching level instead of the
// host process's standard error. Idempotent; called before ffmpeg is used.
void RouteFfmpegLogToEngineLog();

// While it lives, holds the lines ffmpeg logs on the thread that made it
// instead of sending them to the engine's log: for a call whose failure the
// caller words itself (an encoder refusing its settings) or that may fail on
// purpose (a trial of the muxer that finds a stream to leave out). Lines of
// other threads go to the log as before. Captures nest; the innermost one
// holds the lines. Works once RouteFfmpegLogToEngineLog has run.
//
//   FfmpegLogCapture capture;
//   if (avcodec_open2(context, codec, &options) < 0) cause = capture.FirstError();
class FfmpegLogCapture {
 public:
  FfmpegLogCapture();
  // The lines still held are dropped.
  ~FfmpegLogCapture();
  FfmpegLogCapture(const FfmpegLogCapture&) = delete;
  FfmpegLogCapture& operator=(const FfmpegLogCapture&) = delete;

  // The first line held at AV_LOG_ERROR or worse, without the "[name @ 0x...] "
  // that names the ffmpeg object; empty when there is none.
  std::string FirstError() const;
  // Sends the lines held so far to the engine's log, as they would have gone.
  void Release();

 private:
  friend bool HoldFfmpegLogLine(int level, const std::string& line);
  std::vector<std::pair<int, std::string>> lines_;
  FfmpegLogCapture* outer_;
};

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_VIDEO_INFO_H_
