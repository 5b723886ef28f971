/*
 * Hands out the pictures of a file one at a time as three planes with storage of their own. Init
 * opens the file for video only and sets up a same-size converter when the stream is not plain
 * yuv420p. GetNext then reads a frame into input_, passes it through the converter into output_ if
 * there is one, and copies the planes out. ExtractAllFrames repeats that until the decoder reports
 * its end, which it turns into success.
 */
#include "vr/pelton/editor/ffmpeg/frame_extraction.h"

namespace vr_pelton {

util::Status FfmpegVideoFrameIterator::Init(const std::string& path) {
  FfmpegDecoder::Options options;
  options.input_filename = path;
  options.types_to_decode = {AVMEDIA_TYPE_VIDEO};
  options.decoded_only = true;
  // GetNext converts whenever converter_ is set, so one left from an earlier Init must go before a
  // file that needs none.
  converter_.reset();
  decoder_ = std::make_unique<FfmpegDecoder>(options);
  util::Status status = decoder_->Init();
  if (!status.ok()) return status;
  const VideoInfo& video = decoder_->GetVideoInfo();
  // A file without a video stream simply has no frames to hand out.
  if (decoder_->HasVideoInfo() && video.pix_fmt != AV_PIX_FMT_YUV420P) {
    ScaleFrameProcessor::Options scale;
    scale.width = video.width;
    scale.height = video.height;
    scale.pix_fmt = AV_PIX_FMT_YUV420P;
    scale.color_range = AVCOL_RANGE_UNSPECIFIED;
    scale.sws_flags = SWS_BICUBIC;
    scale.keep_aspect_ratio = false;
    converter_ = std::make_unique<ScaleFrameProcessor>(scale);
    VideoInfo input;
    input.width = video.width;
    input.height = video.height;
    input.pix_fmt = video.pix_fmt;
    input.color_range = video.color_range;
    status = converter_->Init({input});
    if (!status.ok()) return status;
    status = output_.AllocateFrameBuffer(AV_PIX_FMT_YUV420P, video.width, video.height);
    if (!status.ok()) return status;
  }
  return util::OkStatus();
}

bool FfmpegVideoFrameIterator::IsEof(const util::Status& status) const {
  return status.CanonicalCode() == util::error::OUT_OF_RANGE;
}

util::Status FfmpegVideoFrameIterator::GetNext(YuvPlanes* planes) {
  if (planes == nullptr) return util::InvalidArgumentError("Frame may not be null");
  if (decoder_ == nullptr) return util::FailedPreconditionError("Decoder is not initialized");
  util::Status status = decoder_->Read(&input_);
  if (!status.ok()) return status;
  const AVFrame* frame = *input_.GetFrame();
  if (converter_ != nullptr) {
    status = converter_->Process({&input_}, {&output_});
    if (!status.ok()) return status;
    frame = *output_.GetFrame();
  }
  // The views point into input_ or output_, which the next call uses again, so the pixels are
  // copied into buffers that belong to the caller.
  std::array<WImageViewC<uint8_t, 1>, 3> views;
  AVFrameToWimageView(frame, &views);
  for (int i = 0; i < 3; ++i) {
    (*planes)[i].ReleaseImage();
    if (!(*planes)[i].TryAllocate(views[i].Width(), views[i].Height())) {
      return util::ResourceExhaustedError("Failed to allocate a frame plane");
    }
    (*planes)[i].CopyFrom(views[i]);
  }
  return util::OkStatus();
}

util::Status ExtractAllFrames(const std::string& path, std::deque<YuvPlanes>* frames) {
  if (frames == nullptr) return util::InvalidArgumentError("Frame may not be null");
  frames->clear();
  FfmpegVideoFrameIterator iterator;
  util::Status status = iterator.Init(path);
  if (!status.ok()) return status;
  for (;;) {
    YuvPlanes planes;
    status = iterator.GetNext(&planes);
    // The end of the file also arrives as a failed status, so it has to be picked out before the
    // general failure check.
    if (iterator.IsEof(status)) return util::OkStatus();
    if (!status.ok()) return status;
    frames->push_back(std::move(planes));
  }
}

}  // namespace vr_pelton
