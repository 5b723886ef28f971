// Reads one input file through libavformat and libavcodec: the streams of
// the wanted media types are decoded, every other stream's packets come out
// raw (for the transcoder to copy). One datagram per `Read`.
//
//   FfmpegDecoder::Options options;
//   options.input_filename = "clip.mp4";
//   options.types_to_decode = {AVMEDIA_TYPE_VIDEO};
//   FfmpegDecoder decoder(options);
//   util::Status s = decoder.Init();
//   AVDatagram datagram;
//   while ((s = decoder.Read(&datagram)).ok()) { ... }
//   if (!decoder.IsEof(s)) return s;  // a real failure, not the end
//
// One thread runs Init, Read and Seek; GetProgress may be called from any
// thread meanwhile.
#ifndef VR_PELTON_EDITOR_FFMPEG_FFMPEG_DECODER_H_
#define VR_PELTON_EDITOR_FFMPEG_FFMPEG_DECODER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "util/task/status.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"

namespace vr_pelton {

// The video stream a player shows: the first that the file marks as shown
// (default disposition) and is no attached picture (cover art), else the
// first that is no attached picture; -1 without one.
int ShownVideoStream(const AVFormatContext* context);

class FfmpegDecoder {
 public:
  struct Options {
    std::string input_filename;
    // Media types whose streams are decoded; the rest come out as packets.
    std::set<AVMediaType> types_to_decode;
    // Read returns decoded frames only, dropping raw packets.
    bool decoded_only = false;
  };

  explicit FfmpegDecoder(const Options& options);
  ~FfmpegDecoder();
  FfmpegDecoder(const FfmpegDecoder&) = delete;
  FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;

  // Opens the file and a decoder per wanted stream; once. Of the video
  // streams only ShownVideoStream's is decoded (its VideoInfo carries the
  // display matrix); the others come out raw. FILE_READ_ERROR "Unable to open file:
  // <path>" for a missing or empty file, FILE_FORMAT_ERROR naming the file
  // for one ffmpeg cannot open or probe, or whose video stream has no
  // readable picture; an MP4 or MOV file cut short says where it stops
  // among its boxes.
  util::Status Init();

  // The next decoded frame or raw packet. OUT_OF_RANGE "Decoder has reached
  // EOF" at the end (and on every later call), FILE_FORMAT_ERROR "No video
  // frame could be decoded from <path>" instead when the video stream gave
  // no frame at all; a read error of the file that is not its end is
  // FILE_READ_ERROR "Failed to read input file <path>: ...", so a damaged
  // input never looks like a finished one. That error (a file cut short
  // included) comes after every frame the decoders can still give from the
  // packets read before it, and stays.
  util::Status Read(AVDatagram* datagram);

  // Moves to the key frame at or before `position` (0 to 1) of the first
  // decoded stream's duration, or of the container's when the stream's is
  // unknown; FAILED_PRECONDITION when neither is known.
  util::Status Seek(double position);

  // Byte position of the last packet read over the file size.
  double GetProgress() const { return progress_.load(std::memory_order_relaxed); }

  // OUT_OF_RANGE: the end of the input.
  bool IsEof(const util::Status& status) const;

  bool HasVideoInfo() const { return video_info_.height > 0; }
  const VideoInfo& GetVideoInfo() const { return video_info_; }
  bool HasAudio() const { return has_audio_; }
  const Options& options() const { return options_; }
  // Not owned by the caller.
  AVFormatContext* GetContext() { return context_; }
  const AVFormatContext* GetContext() const { return context_; }
  // The input stream index of the video stream that fills the VideoInfo, or
  // -1.
  int video_stream_index() const { return video_stream_index_; }

 private:
  util::Status ReadInternal(AVDatagram* datagram);
  int GetDecodedFrame(AVDatagram* datagram);
  int ReadSendPacket(AVPacket* packet);
  void FlushDecoders();
  util::Status ReadError() const;
  // The reading failed, or the container's index reaches past the file's
  // end: the file was cut, and the decoders only drain what came before.
  bool CutShort() const {
    return read_error_ != 0 || indexed_data_end_ > file_size_ || !cut_movie_box_.empty();
  }

  const Options options_;
  double file_size_ = 0;
  int64_t frames_returned_ = 0;
  int64_t datagrams_returned_ = 0;
  VideoInfo video_info_;
  int video_stream_index_ = -1;
  bool has_audio_ = false;
  std::atomic<double> progress_{0.0};
  bool initialized_ = false;
  // Init succeeded: Read and Seek may run.
  bool ready_ = false;
  // Set once the demuxer reported a failure other than the end of the file.
  int read_error_ = 0;
  // The end of the last sample in the container's index, and whether the
  // file stops short of it.
  int64_t indexed_data_end_ = 0;
  bool truncated_ = false;
  // Where the file stops inside its movie box, when it does.
  std::string cut_movie_box_;
  AVFormatContext* context_ = nullptr;
  std::map<int, AVCodecContext*> codec_contexts_;
  // Streams of a decoded type that are not decoded (cover pictures, video
  // streams after the first): their packets come out raw.
  std::set<int> raw_streams_;
};

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_FFMPEG_DECODER_H_
