// Several input files of one format, read and sought in lock step: one
// datagram per file per Read. With decoded-only options the frames are
// paired by presentation time (FramePairing), as a conversion pairs them;
// the frame preview reads its one or two inputs through it, the rig
// calibration its frame pairs.
//
//   SynchronizedDecoderList list;
//   util::Status s = list.Init(options, {"left.mp4", "right.mp4"});
//   AVDatagram left, right;
//   s = list.Read({&left, &right});
#ifndef VR_PELTON_EDITOR_FFMPEG_SYNCHRONIZED_DECODER_LIST_H_
#define VR_PELTON_EDITOR_FFMPEG_SYNCHRONIZED_DECODER_LIST_H_

#include <memory>
#include <string>
#include <vector>

#include "util/task/status.h"
#include "util/task/statusor.h"
#include "vr/pelton/editor/ffmpeg/ffmpeg_decoder.h"
#include "vr/pelton/editor/ffmpeg/frame_pairing.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"

namespace vr_pelton {

class SynchronizedDecoderList {
 public:
  // Opens one decoder per path with `options` (input_filename replaced);
  // the first failure is returned. Files whose VideoInfo (as players show
  // the picture) differs in format from the first are INVALID_ARGUMENT
  // "Input videos' VideoInfos do not match: " naming the property, both
  // values and both files.
  util::Status Init(const FfmpegDecoder::Options& options, const std::vector<std::string>& paths);
  // Every decoder to the key frame before one time: `position` (0 to 1) of
  // the shortest file's duration (one file: of its own); the first failure.
  // The next Read then meets the inputs up at one time.
  util::Status Seek(double position);
  // Decoder i into datagrams[i]; the first failure (any end of input ends it).
  util::Status Read(const std::vector<AVDatagram*>& datagrams);
  // The first file's VideoInfo with an empty file_path.
  util::StatusOr<VideoInfo> GetVideoInfo() const;
  // Every file's VideoInfo, in order, file_path included.
  util::StatusOr<std::vector<VideoInfo>> GetVideoInfos() const;
  std::vector<std::string> GetVideoFilePaths() const { return paths_; }
  int NumDecoders() const { return static_cast<int>(paths_.size()); }

 private:
  std::vector<std::string> paths_;
  std::vector<std::unique_ptr<FfmpegDecoder>> decoders_;
  // Set with decoded-only options; refers to decoders_.
  std::unique_ptr<FramePairing> pairing_;
};

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_SYNCHRONIZED_DECODER_LIST_H_
