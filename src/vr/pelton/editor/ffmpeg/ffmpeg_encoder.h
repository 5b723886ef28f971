// Writes the output file of a conversion. It mirrors the streams of one input
// file: streams of the types to encode get an encoder (codec, quality and
// pixel format from the options), other streams are copied packet by packet,
// ignored types and dropped codec tags are left out. Frames are brought to
// the output format by a FrameResampler (the size stays the one given to
// Init), encoded, and muxed with the copied packets into the container that
// the output file name's extension picks, in the order they come: the muxer
// holds nothing back to interleave the streams by time, as waiting for a
// stream with few packets (a one-cue subtitle) would hold every encoded
// frame for seconds, gigabytes at 4K. Every kept stream keeps its metadata
// (language, handler name, title) and dispositions, except that the encoded
// video becomes the one video track players show; the container keeps its
// chapters and its own metadata beside the engine's comment. A timecode
// track that the .mov or .mp4 muxer can make itself from the converted
// video's timecode is left to it (the same start and drop-frame flag, which
// a copy would not keep). Whether the container can hold every stream is
// settled before the file is created: an audio or video stream it cannot
// hold refuses the conversion, naming the stream; another stream (a
// timecode track, a data track whose codec ffmpeg does not know, which the
// muxer would describe wrongly) is left out with one warning, and ffmpeg's
// refusals on the way there are not logged as errors. An encoder that
// refuses its settings is named with the size asked for and its own reason.
// A failure to write the file names it.
//
//   FfmpegEncoder encoder(options);
//   util::Status s = encoder.Init(decoder.GetContext(), output_video_info);
//   s = encoder.Write(&datagram);   // a frame to encode or a packet to copy
//   s = encoder.Close();            // drains the encoders, writes the trailer
//
// One thread uses an encoder; its flags and counters are atomic.
#ifndef VR_PELTON_EDITOR_FFMPEG_FFMPEG_ENCODER_H_
#define VR_PELTON_EDITOR_FFMPEG_FFMPEG_ENCODER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "util/task/status.h"
#include "util/task/statusor.h"
#include "vr/pelton/editor/ffmpeg/frame_processor.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"

namespace vr_pelton {

// Values handed to the encoders for the quality profiles low, standard, high.
extern const char kVideoCodecParamsX264Low[];
extern const char kVideoCodecParamsX264Standard[];
extern const char kVideoCodecParamsX264High[];
extern const char kVideoCodecProfileDnxhdLow[];
extern const char kVideoCodecProfileDnxhdStandard[];
extern const char kVideoCodecProfileDnxhdHigh[];
extern const char kVideoCodecProfileProresLow[];
extern const char kVideoCodecProfileProresStandard[];
extern const char kVideoCodecProfileProresHigh[];

class FfmpegEncoder {
 public:
  struct Options {
    // ffmpeg picks the container from its extension.
    std::string output_filename;
    // Where `output_filename` reaches a file made by its caller through a
    // descriptor ("/proc/self/fd/N"): the file's own name, whose extension
    // picks the container. A file named so is its maker's to remove.
    std::string named_as;
    std::set<AVMediaType> types_to_encode;
    // Stream types left out of the output.
    std::set<AVMediaType> types_to_ignore;
    // Four-character codec tags ("camm") whose streams are left out.
    std::set<std::string> codec_tags_to_drop;
    // When set, the one input stream that is encoded; the other streams of
    // `types_to_encode` (cover pictures, further video streams) are copied.
    int encoded_stream_index = -1;
    // 0 unspecified, 1 low, 2 standard, 3 high.
    int32_t quality = 0;
    // Bits per second of encoded video; 0 leaves it to the encoder.
    int64_t bit_rate = 0;
    // AV_CODEC_ID_NONE keeps each input stream's codec.
    AVCodecID codec_id = AV_CODEC_ID_NONE;
    // AV_PIX_FMT_NONE: the format of the frames given to Init (DNxHR and
    // ProRes override it with the format their encoder takes).
    AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;
    // Unspecified: the range of the frames given to Init.
    AVColorRange color_range = AVCOL_RANGE_UNSPECIFIED;
    // Keep the input video's display matrix (a phone clip's rotation) on the
    // encoded video: right where the frames keep the input's orientation
    // (scaling), wrong where they are reprojected, which leaves them upright.
    bool keep_display_matrix = false;
  };

  explicit FfmpegEncoder(const Options& options);
  // Closes the encoder if Close was not called (its status is dropped).
  ~FfmpegEncoder();
  FfmpegEncoder(const FfmpegEncoder&) = delete;
  FfmpegEncoder& operator=(const FfmpegEncoder&) = delete;

  // Builds the output from the streams of `input`; `video_info` describes
  // the frames Write will receive. Once, even when it fails. Failures to
  // open or start the file are FILE_WRITE_ERROR. The same as Prepare, then
  // Open.
  util::Status Init(const AVFormatContext* input, const VideoInfo& video_info);

  // Init in two steps. Prepare reads what it needs of `input` and sets the
  // output up; Open opens the encoders (the slow part: x264 allocates its
  // pictures there) and the file, and no longer reads `input`, so that the
  // input's demuxer may already be reading packets on another thread. Each
  // once, Open after a successful Prepare.
  util::Status Prepare(const AVFormatContext* input, const VideoInfo& video_info);
  util::Status Open();

  // One frame to encode or one packet to copy, by its input stream index.
  // Frames keep their decoded timestamps (in the input stream's time base),
  // made strictly increasing; frames without one follow the last at the
  // stream's frame rate.
  util::Status Write(AVDatagram* datagram);

  // A frame of the output size in the encoder's pixel format.
  util::Status PrepareVideoBuffer(AVDatagram* datagram);

  // Drains the encoders and finishes the file; effective once. The output
  // context is released whether or not finishing succeeded.
  util::Status Close();

  // The encoder of an output stream, or null.
  AVCodecContext* GetCodecContext(int output_stream_index) const;

  // Open created (or truncated) the output file.
  bool created_output_file() const { return created_output_file_.load(); }
  // Packets of encoded streams that reached the file: none means the file
  // holds nothing of the conversion.
  int64_t encoded_packets_written() const { return encoded_packets_written_.load(); }

  const Options& options() const { return options_; }
  const VideoInfo& output_video_info() const { return output_video_info_; }

 private:
  // Init's arguments against the options, before anything is built.
  util::Status CheckArguments(const AVFormatContext* input, const VideoInfo& video_info) const;
  // Builds the output with the streams of `input` that the container holds.
  // Each round builds it whole, asks which stream the container refuses and
  // hands that stream to RefuseOrLeaveOut; a refused conversion ends it, a
  // stream left out starts the next round without it.
  util::Status BuildOutputTheContainerHolds(const AVFormatContext* input);
  // The output context from `input`: its streams (encoders set up, not
  // opened), chapters and tags. Leaves out the ignored streams, the text
  // track of the chapters (the muxer writes its own) and the input streams
  // in `left_out`.
  util::Status BuildOutput(const AVFormatContext* input, const std::set<int>& left_out);
  // Frees all that BuildOutput made (the output context, the encoders and
  // their pending options, the maps between input and output streams), so
  // that it can build again from the start.
  void DiscardOutput();
  // Which stream the container cannot hold, found without a file: first the
  // streams whose copy the muxer would accept but write wrongly, then trial
  // headers on a muxer that writes nowhere. The output index of the first
  // such stream; nullopt when the container holds every stream (or refuses
  // only a combination, which the real header then reports); a
  // FILE_WRITE_ERROR when it refuses the encoded streams alone. ffmpeg's
  // lines of the trials are not logged (a refusal is what is looked for
  // here), except those of that last case, which give its cause.
  util::StatusOr<std::optional<int>> FindStreamTheContainerRefuses();
  // An audio or video stream that the container cannot hold refuses the
  // conversion, naming the stream (INVALID_ARGUMENT_ERROR); any other stream
  // is added to `left_out` with one WARNING naming it.
  util::Status RefuseOrLeaveOut(const AVFormatContext* input, int input_index,
                                std::set<int>* left_out) const;
  // avformat_write_header's result for these output streams, with the
  // output's chapters and tags, on a muxer that writes nowhere.
  int TryMuxerHeader(const std::vector<int>& output_indices);
  util::Status SetUpEncodedStream(const AVStream* in, int input_index, AVStream* out,
                                  const AVCodec* encoder, const std::string& tag);
  util::Status OpenEncoder(int output_index);
  util::Status SetUpCopiedStream(const AVStream* in, int input_index, AVStream* out,
                                 const std::string& tag);
  util::Status SendFrame(AVFrame* frame, int output_index);
  util::Status WritePacket(AVPacket* packet);
  int GetEncodedPacket(AVPacket* packet);
  util::Status WriteAllAvailablePackets();
  util::Status Flush();
  void FreeOutput();

  Options options_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> prepared_{false};
  std::atomic<bool> opened_{false};
  std::atomic<bool> header_written_{false};
  std::atomic<bool> closed_{false};
  VideoInfo output_video_info_;
  std::atomic<int64_t> frames_sent_{0};
  std::atomic<int64_t> packets_written_{0};
  std::atomic<int64_t> packets_received_{0};
  std::atomic<int64_t> encoded_packets_written_{0};
  std::atomic<bool> created_output_file_{false};
  AVFormatContext* output_ = nullptr;
  // Between the muxer and its file, where that file is an output's hidden
  // file: what it writes is told to the file (ffmpeg_encoder.cc).
  struct WriteTap;
  std::unique_ptr<WriteTap> tap_;
  std::set<int> ignored_streams_;
  std::map<int, AVRational> input_time_bases_;
  std::map<int, int> output_stream_of_input_;
  std::map<int, int> input_stream_of_output_;
  // Output stream index -> its encoder.
  std::map<int, AVCodecContext*> encoders_;
  // Output stream index -> the options its encoder opens with (until Open),
  // and what names it in a failure.
  struct PendingEncoder {
    const AVCodec* codec = nullptr;
    AVDictionary* options = nullptr;
    int input_index = 0;
    std::string tag;
  };
  std::map<int, PendingEncoder> pending_encoders_;
  // Output stream index -> pts of the last frame sent, in the encoder's
  // time base, and one frame period in it.
  std::map<int, int64_t> last_pts_;
  std::map<int, int64_t> frame_period_;
  FrameResampler resampler_;
};

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_FFMPEG_ENCODER_H_
