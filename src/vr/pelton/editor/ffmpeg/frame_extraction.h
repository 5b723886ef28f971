// The decoded video frames of a file as planar 4:2:0 images: one plane
// buffer each for Y (full size) and U, V (half width and height, integer
// division). Other pixel formats are converted on the way; every frame keeps
// the video's colour range (the decoder's VideoInfo tells which).
//
//   FfmpegVideoFrameIterator frames;
//   util::Status s = frames.Init("clip.mp4");
//   std::array<WImageBufferC<uint8_t, 1>, 3> planes;
//   while ((s = frames.GetNext(&planes)).ok()) { ... }
//   if (!frames.IsEof(s)) return s;
#ifndef VR_PELTON_EDITOR_FFMPEG_FRAME_EXTRACTION_H_
#define VR_PELTON_EDITOR_FFMPEG_FRAME_EXTRACTION_H_

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "image/wimage/wimage.h"
#include "util/task/status.h"
#include "vr/pelton/editor/ffmpeg/ffmpeg_decoder.h"
#include "vr/pelton/editor/ffmpeg/frame_processor.h"

namespace vr_pelton {

using YuvPlanes = std::array<WImageBufferC<uint8_t, 1>, 3>;

class FfmpegVideoFrameIterator {
 public:
  util::Status Init(const std::string& path);
  // OUT_OF_RANGE "Decoder has reached EOF" after the last frame.
  util::Status GetNext(YuvPlanes* planes);
  bool IsEof(const util::Status& status) const;

 private:
  AVDatagram input_;
  AVDatagram output_;
  std::unique_ptr<FfmpegDecoder> decoder_;
  std::unique_ptr<ScaleFrameProcessor> converter_;
};

// Every frame of the file; frames read before a failure stay in `frames`.
// A file without frames gives an empty deque.
util::Status ExtractAllFrames(const std::string& path, std::deque<YuvPlanes>* frames);

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_FRAME_EXTRACTION_H_
