/*
 * Opens one decoder per path, checks that the inputs agree in format as a player would show them,
 * and then moves them together. Init fills the decoder list that the other calls work on; with
 * decoded-only options it also builds a pairing that borrows those decoders. Seek turns one
 * position into one common time, sends each decoder there and restarts the pairing. Read takes
 * frames from the pairing when there is one, and otherwise takes one datagram straight from each
 * decoder.
 */
#include "vr/pelton/editor/ffmpeg/synchronized_decoder_list.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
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
  // Compared as players show them: each picture is turned by its own display
  // matrix before it is used.
  const VideoInfo first = AsDisplayed(decoders_.front()->GetVideoInfo());
  // A single input passes without comparison. A file stored as 1920x1080 with a 90 degree turn
  // matches one stored as 1080x1920 without a matrix, if the rest of the format agrees.
  for (size_t i = 1; i < decoders_.size(); ++i) {
    const VideoInfo other = AsDisplayed(decoders_[i]->GetVideoInfo());
    if (!other.HasSameFormat(first)) {
      const VideoInfo::Difference difference = first.FormatDifference(other);
      return util::InvalidArgumentError(absl::StrCat(
          "Input videos' VideoInfos do not match: ", difference.property, " ", difference.mine,
          " (", paths_[0], ") and ", difference.other, " (", paths_[i], ")"));
    }
  }
  if (options.decoded_only) {
    std::vector<FfmpegDecoder*> decoders;
    // The raw pointers stay valid because the decoders are held by unique_ptr. pairing_ is
    // declared after decoders_, so it is destroyed first.
    for (auto& decoder : decoders_) decoders.push_back(decoder.get());
    pairing_ = std::make_unique<FramePairing>(std::move(decoders));
  }
  return util::OkStatus();
}

util::Status SynchronizedDecoderList::Seek(double position) {
  if (decoders_.size() > 1 && position >= 0 && position <= 1) {
    // The same time in every file, a fraction of the shortest: the pictures
    // a conversion pairs are those of one time, and it ends with the
    // shortest input.
    int64_t shortest = 0;
    for (auto& decoder : decoders_) {
      const int64_t duration = decoder->GetVideoInfo().duration_ms;
      // A duration of 0 or less counts as unknown and sets no limit; 0 in `shortest` means that
      // none has been found yet.
      if (duration > 0 && (shortest == 0 || duration < shortest)) shortest = duration;
    }
    if (shortest > 0) {
      // The end of the shortest is after its last picture: the time of that
      // picture is the latest every file has one for.
      const AVRational rate = decoders_.front()->GetVideoInfo().frame_rate;
      const double period_ms = rate.num > 0 && rate.den > 0 ? 1000.0 * rate.den / rate.num : 0;
      // With a shortest file of 10000 ms at 30/1, position 0.5 gives 5000 ms, and position 1 is
      // held back to about 9966.7 ms. The outer max keeps a clip shorter than one frame period at
      // 0.
      const double target_ms =
          std::max(0.0, std::min(position * static_cast<double>(shortest), shortest - period_ms));
      for (auto& decoder : decoders_) {
        const int64_t duration = decoder->GetVideoInfo().duration_ms;
        // Decoders take a fraction of their own length, so 5000 ms becomes 0.25 in a file of 20000
        // ms.
        const double own = duration > 0 ? std::min(1.0, target_ms / duration) : position;
        util::Status status = decoder->Seek(own);
        if (!status.ok()) return status;
      }
      if (pairing_ != nullptr) pairing_->Restart();
      return util::OkStatus();
    }
  }
  // Reached with one file, a position outside 0 to 1, or no known duration: the position is handed
  // on unchanged.
  for (auto& decoder : decoders_) {
    util::Status status = decoder->Seek(position);
    if (!status.ok()) return status;
  }
  if (pairing_ != nullptr) pairing_->Restart();
  return util::OkStatus();
}

util::Status SynchronizedDecoderList::Read(const std::vector<AVDatagram*>& datagrams) {
  if (datagrams.size() != decoders_.size()) {
    return util::InvalidArgumentError("Number of datagrams does not match number of decoders.");
  }
  if (pairing_ != nullptr) {
    std::vector<std::unique_ptr<AVDatagram>> frames;
    util::Status status = pairing_->Read(&frames, nullptr);
    if (!status.ok()) return status;
    for (size_t i = 0; i < decoders_.size(); ++i) {
      // Free also drops an old packet, which SwapFrame would leave in place. The swap moves the
      // frame without copying pixels.
      datagrams[i]->Free();
      datagrams[i]->SwapFrame(frames[i].get());
    }
    return util::OkStatus();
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
  // Size and display matrix are those of the stored picture, not of the displayed one that Init
  // compared.
  VideoInfo info = decoders_.front()->GetVideoInfo();
  info.file_path.clear();
  return info;
}

util::StatusOr<std::vector<VideoInfo>> SynchronizedDecoderList::GetVideoInfos() const {
  if (decoders_.empty()) {
    return util::FailedPreconditionError(
        "GetDecoderVideoInfos() called before Init(). No decoders have been initialized.");
  }
  std::vector<VideoInfo> infos;
  for (const auto& decoder : decoders_) infos.push_back(decoder->GetVideoInfo());
  return infos;
}

}  // namespace vr_pelton
