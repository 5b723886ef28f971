#include "vr/pelton/editor/ffmpeg/synchronized_decoder_list.h"

#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {

util::Status SynchronizedDecoderList::Init(const FfmpegDecoder::Options& options,
                                           const std::vector<std::string>& paths) {
  if (paths.empty()) {
    return util::InvalidArgumentError("At least one input video must be specified.");
  }
  paths_ = paths;
  for (const std::string& path : paths) {
    FfmpegDecoder::Options own = options;
    own.input_filename = path;
    decoders_.push_back(std::make_unique<FfmpegDecoder>(own));
    util::Status status = decoders_.back()->Init();
    if (!status.ok()) return status;
    if (options.types_to_decode.count(AVMEDIA_TYPE_VIDEO) > 0 && !decoders_.back()->HasVideoInfo()) {
      return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "File has no video track: " + path);
    }
  }
  const VideoInfo& first = decoders_.front()->GetVideoInfo();
  for (size_t i = 1; i < decoders_.size(); ++i) {
    if (!decoders_[i]->GetVideoInfo().HasSameFormat(first)) {
      return util::InvalidArgumentError("Input videos' VideoInfos do not match.");
    }
  }
  return util::OkStatus();
}

util::Status SynchronizedDecoderList::Seek(double position) {
  for (auto& decoder : decoders_) {
    util::Status status = decoder->Seek(position);
    if (!status.ok()) return status;
  }
  return util::OkStatus();
}

util::Status SynchronizedDecoderList::Read(const std::vector<AVDatagram*>& datagrams) {
  if (datagrams.size() != decoders_.size()) {
    return util::InvalidArgumentError("Number of datagrams does not match number of decoders.");
  }
  for (size_t i = 0; i < decoders_.size(); ++i) {
    util::Status status = decoders_[i]->Read(datagrams[i]);
    if (!status.ok()) return status;
  }
  return util::OkStatus();
}

util::StatusOr<VideoInfo> SynchronizedDecoderList::GetVideoInfo() const {
  if (decoders_.empty()) {
    return util::FailedPreconditionError(
        "GetDecoderVideoInfos() called before Init(). No decoders have been initialized.");
  }
  VideoInfo info = decoders_.front()->GetVideoInfo();
  info.file_path.clear();
  return info;
}

}  // namespace vr_pelton
