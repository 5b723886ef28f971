#include "vr/pelton/editor/ffmpeg/ffmpeg_decoder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "base/stringprintf.h"
#include "glog/logging.h"
#include "vr/pelton/editor/ffmpeg/codec_threads.h"
#include "vr/pelton/editor/ffmpeg/cut_file.h"
#include "vr/pelton/proto/pelton_error_space.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace vr_pelton {
namespace {

constexpr char kEofMessage[] = "Decoder has reached EOF";

double MeasureFileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return 0;
  const std::streamoff size = in.tellg();
  return size > 0 ? static_cast<double>(size) : 0;
}

// The stream's duration in its own time base; the container's when the
// stream does not know its own (Matroska, for one, only states the latter),
// AV_NOPTS_VALUE when neither is known.
int64_t StreamDuration(const AVFormatContext* context, const AVStream* stream) {
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) return stream->duration;
  if (context->duration != AV_NOPTS_VALUE && context->duration > 0) {
    return av_rescale_q(context->duration, AV_TIME_BASE_Q, stream->time_base);
  }
  return AV_NOPTS_VALUE;
}

// A picture the container attaches to the file (cover art, a thumbnail),
// stored as a one-frame video stream.
bool IsAttachedPicture(const AVStream* stream) {
  return (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
}

}  // namespace

int ShownVideoStream(const AVFormatContext* context) {
  // A track the file marks as not shown (an MP4 track header without its
  // "enabled" flag, which ffmpeg reports as no default disposition) is
  // skipped for the first one that is, as players and ffmpeg's own stream
  // choice do; a file that marks none shows its first.
  int first = -1;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVStream* stream = context->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || IsAttachedPicture(stream)) continue;
    if (stream->disposition & AV_DISPOSITION_DEFAULT) return static_cast<int>(i);
    if (first < 0) first = static_cast<int>(i);
  }
  return first;
}

namespace {

// ffmpeg opens a video stream whose samples it could not read at all (sizes
// beyond the file, chunk tables pointing nowhere) without a size or a pixel
// format; say so here instead of letting a frame processor trip over it.
util::Status CheckVideoStream(const std::string& path, int index, const AVStream* stream,
                              const AVCodecContext* codec) {
  if (stream->time_base.num <= 0 || stream->time_base.den <= 0) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                        StringPrintf("The video stream %d of %s has no valid time scale (%d/%d)",
                                     index, path.c_str(), stream->time_base.num,
                                     stream->time_base.den));
  }
  if (codec->width <= 0 || codec->height <= 0 || codec->pix_fmt == AV_PIX_FMT_NONE) {
    return PeltonStatus(
        PeltonError::FILE_FORMAT_ERROR,
        StringPrintf("No picture could be decoded from the video stream %d of %s: its samples "
                     "are missing or unreadable",
                     index, path.c_str()));
  }
  return util::OkStatus();
}

// Decoded pictures go to fork-excluded memory, so that the host's forks
// neither copy nor write-protect them: one buffer pool per plane, made anew
// when the picture's size or format changes. Frame threads call in at once.
struct FramePools {
  std::mutex mu;
  int format = AV_PIX_FMT_NONE;
  int width = 0;
  int height = 0;
  int linesize[4] = {};
  AVBufferPool* pools[4] = {};

  ~FramePools() {
    for (AVBufferPool*& pool : pools) av_buffer_pool_uninit(&pool);
  }

  // ffmpeg's own default's layout: dimensions and strides padded as the
  // codec asks, every plane a separate pooled buffer.
  bool Remake(AVCodecContext* context, const AVFrame* frame) {
    for (AVBufferPool*& pool : pools) av_buffer_pool_uninit(&pool);
    format = AV_PIX_FMT_NONE;
    const auto pix_fmt = static_cast<AVPixelFormat>(frame->format);
    int w = frame->width;
    int h = frame->height;
    int align[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(context, &w, &h, align);
    for (bool unaligned = true; unaligned; w += w & ~(w - 1)) {
      if (av_image_fill_linesizes(linesize, pix_fmt, w) < 0) return false;
      unaligned = false;
      for (int i = 0; i < 4; ++i) unaligned |= linesize[i] % align[i] != 0;
    }
    ptrdiff_t strides[4];
    for (int i = 0; i < 4; ++i) strides[i] = linesize[i];
    size_t sizes[4];
    if (av_image_fill_plane_sizes(sizes, pix_fmt, h, strides) < 0) return false;
    for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
      // The decoders' own margin for reads past a plane's end.
      pools[i] = av_buffer_pool_init(sizes[i] + 16 + 64 - 1, AllocateFrameMemory);
      if (pools[i] == nullptr) return false;
    }
    format = frame->format;
    width = frame->width;
    height = frame->height;
    return true;
  }
};

int GetFrameBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  auto* pools = static_cast<FramePools*>(context->opaque);
  if (pools == nullptr || desc == nullptr || context->codec_type != AVMEDIA_TYPE_VIDEO ||
      (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL)) != 0) {
    return avcodec_default_get_buffer2(context, frame, flags);
  }
  std::lock_guard<std::mutex> lock(pools->mu);
  if ((pools->format != frame->format || pools->width != frame->width ||
       pools->height != frame->height) &&
      !pools->Remake(context, frame)) {
    return AVERROR(EINVAL);
  }
  for (int i = 0; i < 4 && pools->pools[i] != nullptr; ++i) {
    frame->buf[i] = av_buffer_pool_get(pools->pools[i]);
    if (frame->buf[i] == nullptr) {
      av_frame_unref(frame);
      return AVERROR(ENOMEM);
    }
    frame->data[i] = frame->buf[i]->data;
    frame->linesize[i] = pools->linesize[i];
  }
  frame->extended_data = frame->data;
  return 0;
}

}  // namespace

FfmpegDecoder::FfmpegDecoder(const Options& options) : options_(options) {}

FfmpegDecoder::~FfmpegDecoder() {
  for (auto& entry : codec_contexts_) {
    // Frames still out keep their pools alive on their own.
    auto* pools = static_cast<FramePools*>(entry.second->opaque);
    avcodec_free_context(&entry.second);
    delete pools;
  }
  codec_contexts_.clear();
  if (context_ != nullptr) avformat_close_input(&context_);
}

bool FfmpegDecoder::IsEof(const util::Status& status) const {
  return status.CanonicalCode() == util::error::OUT_OF_RANGE;
}

util::Status FfmpegDecoder::Init() {
  if (initialized_) return util::FailedPreconditionError("Init was already called");
  if (options_.input_filename.empty()) {
    return util::InvalidArgumentError("input_filename must not be empty");
  }
  const std::string& path = options_.input_filename;
  video_info_.file_path = path;
  // A FIFO or device would block the reads below for ever; an unreadable
  // or empty file is answered with the reason.
  util::Status readable = CheckInputVideoFile(path);
  if (!readable.ok()) return readable;
  file_size_ = MeasureFileSize(path);
  if (file_size_ <= 0) {
    LOG(ERROR) << "Unable to open file: " << path;
    return PeltonStatus(PeltonError::FILE_READ_ERROR, "Unable to open file: " + path);
  }
  RouteFfmpegLogToEngineLog();
  bool cut_in_moov = false;
  std::ifstream boxes(path, std::ios::binary);
  const std::string cut =
      DescribeCutBoxes(&boxes, static_cast<int64_t>(file_size_), &cut_in_moov);
  int result = avformat_open_input(&context_, path.c_str(), nullptr, nullptr);
  if (result < 0) {
    const std::string text = AVErrorToStr(result);
    LOG(ERROR) << StringPrintf("Unable to open file %s: %s ", path.c_str(), text.c_str());
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Unable to open file: " + text + ": " + path +
                                                            (cut.empty() ? "" : ": " + cut));
  }
  initialized_ = true;
  if (cut_in_moov) {
    // The demuxer reads what it finds of a movie box cut short: the tracks
    // before the cut whole, the one it went through in part or not at all.
    // What it finds is converted, and the cut ends the reading as an error.
    LOG(ERROR) << "Input file " << path << " is cut short: " << cut;
    cut_movie_box_ = cut;
  }
  result = avformat_find_stream_info(context_, nullptr);
  if (result < 0) {
    LOG(ERROR) << "Unable to find stream information in file: " << path;
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                        "Unable to find stream information in file: " + path);
  }
  // Where the container's own index says the media data ends: a file cut
  // short ends its packets early with a plain end of file, which must not
  // pass for the end of the video.
  for (unsigned i = 0; i < context_->nb_streams; ++i) {
    AVStream* stream = context_->streams[i];
    const int entries = avformat_index_get_entries_count(stream);
    for (int e = 0; e < entries; ++e) {
      const AVIndexEntry* entry = avformat_index_get_entry(stream, e);
      if (entry != nullptr && entry->pos >= 0) {
        indexed_data_end_ = std::max(indexed_data_end_, entry->pos + int64_t{entry->size});
      }
    }
  }
  for (unsigned i = 0; i < context_->nb_streams; ++i) {
    const AVStream* stream = context_->streams[i];
    const AVCodecParameters* params = stream->codecpar;
    if (params->codec_type == AVMEDIA_TYPE_AUDIO) has_audio_ = true;
    if (options_.types_to_decode.count(params->codec_type) == 0) continue;
    // Only the video stream a player shows is decoded; covers and the other
    // video streams pass through raw, like any stream not decoded.
    if (params->codec_type == AVMEDIA_TYPE_VIDEO &&
        static_cast<int>(i) != ShownVideoStream(context_)) {
      raw_streams_.insert(static_cast<int>(i));
      continue;
    }
    const AVCodec* codec = avcodec_find_decoder(params->codec_id);
    if (codec == nullptr) {
      return util::FailedPreconditionError(absl::StrCat(
          "Failed to find decoder for codec_id: ", static_cast<int>(params->codec_id)));
    }
    AVCodecContext* codec_context = avcodec_alloc_context3(codec);
    if (codec_context == nullptr) {
      return util::InternalError("Failed allocate memory for CodecContext");
    }
    codec_contexts_[static_cast<int>(i)] = codec_context;
    result = avcodec_parameters_to_context(codec_context, params);
    if (result < 0) {
      return util::InternalError("Failed construct CodecContext from CodecParams: " +
                                 AVErrorToStr(result));
    }
    codec_context->thread_count = DecoderThreads();
    codec_context->thread_type = FF_THREAD_FRAME;
    if (params->codec_type == AVMEDIA_TYPE_VIDEO && (codec->capabilities & AV_CODEC_CAP_DR1)) {
      codec_context->opaque = new FramePools;
      codec_context->get_buffer2 = GetFrameBuffer;
#if FF_API_THREAD_SAFE_CALLBACKS
      // It is (one lock per codec): this only keeps ffmpeg from warning.
      codec_context->thread_safe_callbacks = 1;
#endif
    }
    // The stream's time base, so that best-effort timestamps come out in it.
    codec_context->pkt_timebase = stream->time_base;
    result = avcodec_open2(codec_context, codec, nullptr);
    if (result < 0) {
      return util::InternalError(StringPrintf("Failed to open decoder for codec_id %d: %s",
                                              static_cast<int>(params->codec_id),
                                              AVErrorToStr(result).c_str()));
    }
    if (params->codec_type == AVMEDIA_TYPE_VIDEO) {
      util::Status usable = CheckVideoStream(path, static_cast<int>(i), stream, codec_context);
      if (!usable.ok()) return usable;
      VideoInfo& info = video_info_;
      info.width = codec_context->width;
      info.height = codec_context->height;
      info.pix_fmt = ConvertToNonJpegPixelFormat(codec_context->pix_fmt).value();
      if (info.pix_fmt != codec_context->pix_fmt) {
        if (codec_context->color_range != AVCOL_RANGE_JPEG) {
          LOG(WARNING) << "Deprecated JPEG pixel format used, but color range is not JPEG. "
                          "Forcing JPEG color range. pixel format: "
                       << static_cast<int>(codec_context->pix_fmt);
        }
        info.color_range = AVCOL_RANGE_JPEG;
      } else {
        info.color_range = codec_context->color_range;
      }
      info.sample_aspect_ratio = stream->sample_aspect_ratio;
      info.bit_rate = params->bit_rate;
      info.codec_id = codec_context->codec_id;
      info.frame_rate = stream->r_frame_rate;
      // Computed in double: the integer product of the spec-like formula
      // overflows for long streams with fine time bases.
      const int64_t duration = StreamDuration(context_, stream);
      info.duration_ms =
          duration == AV_NOPTS_VALUE
              ? 0
              : static_cast<int64_t>(static_cast<double>(stream->time_base.num) *
                                     static_cast<double>(duration) * 1000.0 /
                                     stream->time_base.den);
      info.time_base = static_cast<double>(stream->time_base.num) / stream->time_base.den;
      size_t matrix_size = 0;
      const uint8_t* matrix =
          av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
      if (matrix != nullptr && matrix_size >= sizeof(info.display_matrix)) {
        info.has_display_matrix = true;
        std::memcpy(info.display_matrix.data(), matrix, sizeof(info.display_matrix));
      }
      video_stream_index_ = static_cast<int>(i);
    }
    av_dump_format(context_, static_cast<int>(i), path.c_str(), 0);
  }
  if (!cut_movie_box_.empty() && video_stream_index_ < 0 &&
      options_.types_to_decode.count(AVMEDIA_TYPE_VIDEO) > 0) {
    return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                        "Unable to read the movie box of " + path + ": " + cut_movie_box_);
  }
  ready_ = true;
  return util::OkStatus();
}

util::Status FfmpegDecoder::Read(AVDatagram* datagram) {
  if (!ready_) {
    return util::FailedPreconditionError("FfmpegDecoder::Read() called without a successful Init()");
  }
  if (datagram == nullptr) return util::InvalidArgumentError("Read called with null datagram");
  if (!options_.decoded_only) return ReadInternal(datagram);
  for (;;) {
    util::Status status = ReadInternal(datagram);
    if (!status.ok() || datagram->isDecoded()) return status;
  }
}

util::Status FfmpegDecoder::ReadInternal(AVDatagram* datagram) {
  int frame_result = 0;
  bool end_of_input = false;
  for (;;) {
    datagram->Free();
    if (frame_result == AVERROR_EOF) {
      if (read_error_ != 0) return ReadError();
      if (frames_returned_ == 0 && video_stream_index_ >= 0) {
        // Packets that no decoder turns into a picture (an edit list past
        // the media, samples it cannot read) are a damaged file, not an
        // empty video.
        return PeltonStatus(PeltonError::FILE_FORMAT_ERROR,
                            "No video frame could be decoded from " + options_.input_filename);
      }
      LOG(INFO) << StringPrintf("Decoder stats> Frames decoded: %d, Total packets read: %d",
                                static_cast<int>(frames_returned_),
                                static_cast<int>(datagrams_returned_));
      return util::OutOfRangeError(kEofMessage);
    }
    frame_result = GetDecodedFrame(datagram);
    if (frame_result == 0) {
      ++frames_returned_;
      ++datagrams_returned_;
      return util::OkStatus();
    }
    if (frame_result < 0 && frame_result != AVERROR_EOF && frame_result != AVERROR(EAGAIN)) {
      datagram->Free();
      if (CutShort()) {
        // The picture the cut went through (or one that refers to it) is
        // lost; the pictures after it in the decoders still come out, and
        // the cut is reported once they have.
        LOG(WARNING) << "Skipping a picture of " << options_.input_filename
                     << " that cannot be decoded: " << AVErrorToStr(frame_result);
        continue;
      }
      return util::FailedPreconditionError("Failure decoding frame: " +
                                           AVErrorToStr(frame_result));
    }
    // After a read error the decoders are draining: nothing more is read.
    if (end_of_input || read_error_ != 0) continue;
    datagram->Free();
    const int read_result = ReadSendPacket(datagram->GetPacket());
    if (read_result > 0) {
      ++datagrams_returned_;
      return util::OkStatus();
    }
    if (read_result == AVERROR_EOF) end_of_input = true;
    // A read error does not end the reading here: the frames still queued
    // in the decoders (frame threads, reordering) were decoded from whole
    // packets and come out first; the error follows them instead of the end.
  }
}

int FfmpegDecoder::GetDecodedFrame(AVDatagram* datagram) {
  AVFrame** frame = datagram->GetFrame();
  av_frame_free(frame);
  *frame = av_frame_alloc();
  if (*frame == nullptr) return AVERROR(ENOMEM);
  int result = AVERROR_EOF;
  for (auto& entry : codec_contexts_) {
    const int received = avcodec_receive_frame(entry.second, *frame);
    if (received == 0) {
      (*frame)->pts = (*frame)->best_effort_timestamp;
      datagram->SetFrameStreamIndex(entry.first);
      return 0;
    }
    if (received == AVERROR(EAGAIN)) {
      result = AVERROR(EAGAIN);
    } else if (received != AVERROR_EOF) {
      return received;
    }
  }
  // No frame: the datagram must not report one.
  av_frame_free(frame);
  return result;
}

void FfmpegDecoder::FlushDecoders() {
  for (auto& entry : codec_contexts_) avcodec_send_packet(entry.second, nullptr);
}

int FfmpegDecoder::ReadSendPacket(AVPacket* packet) {
  const int result = av_read_frame(context_, packet);
  if (result == AVERROR_EOF && read_error_ == 0 && CutShort()) {
    read_error_ = AVERROR_EOF;
    truncated_ = true;
    LOG(ERROR) << ReadError().message();
  }
  if (result < 0) {
    if (result != AVERROR_EOF && read_error_ == 0) {
      LOG(ERROR) << "Failed to read input file " << options_.input_filename << ": "
                 << AVErrorToStr(result);
      read_error_ = result;
    }
    FlushDecoders();
    return result == AVERROR_EOF ? result : AVERROR_EOF;
  }
  progress_.store(static_cast<double>(packet->pos) / file_size_, std::memory_order_relaxed);
  const AVStream* stream = context_->streams[packet->stream_index];
  if (options_.types_to_decode.count(stream->codecpar->codec_type) == 0) return 1;
  if (raw_streams_.count(packet->stream_index) > 0) return 1;
  auto found = codec_contexts_.find(packet->stream_index);
  if (found == codec_contexts_.end()) {
    // A stream the container announced only after Init: nothing was opened
    // for it and the encoder does not know it either.
    av_packet_unref(packet);
    return 0;
  }
  const int sent = avcodec_send_packet(found->second, packet);
  av_packet_unref(packet);
  return sent;
}

util::Status FfmpegDecoder::ReadError() const {
  const std::string& path = options_.input_filename;
  if (truncated_ && indexed_data_end_ <= file_size_) {
    return PeltonStatus(PeltonError::FILE_READ_ERROR,
                        absl::StrCat("Failed to read input file ", path, ": ", cut_movie_box_));
  }
  if (truncated_) {
    return PeltonStatus(PeltonError::FILE_READ_ERROR,
                        absl::StrCat("Failed to read input file ", path, ": the file ends at byte ",
                                     static_cast<int64_t>(file_size_),
                                     " but its media data reaches byte ", indexed_data_end_));
  }
  return PeltonStatus(PeltonError::FILE_READ_ERROR,
                      absl::StrCat("Failed to read input file ", path, ": ",
                                   AVErrorToStr(read_error_)));
}

util::Status FfmpegDecoder::Seek(double position) {
  if (!ready_) {
    return util::FailedPreconditionError("FfmpegDecoder::Seek() called without a successful Init()");
  }
  if (!(position >= 0 && position <= 1)) {
    return util::InvalidArgumentError(
        absl::StrCat("FfmegDecoder::Seek invoked with invalid position", position));
  }
  if (codec_contexts_.empty()) {
    return util::FailedPreconditionError(
        "FfmpegDecoder::Seek() called but no stream open for decoding");
  }
  const int index = codec_contexts_.begin()->first;
  const int64_t duration = StreamDuration(context_, context_->streams[index]);
  if (duration == AV_NOPTS_VALUE) {
    return util::FailedPreconditionError(
        StringPrintf("Cannot seek in stream %d: its duration is unknown", index));
  }
  const int64_t target = static_cast<int64_t>(static_cast<double>(duration) * position);
  const int result =
      av_seek_frame(context_, index, target, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_FRAME);
  if (result < 0) {
    return util::InternalError(StringPrintf("Failed seek to position %zd in stream %d: %s",
                                            static_cast<ssize_t>(target), index,
                                            AVErrorToStr(result).c_str()));
  }
  avcodec_flush_buffers(codec_contexts_.begin()->second);
  return util::OkStatus();
}

}  // namespace vr_pelton
