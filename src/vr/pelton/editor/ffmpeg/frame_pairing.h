// Pairs the decoded video frames of several inputs (the two eyes of a rig)
// by presentation time, so that a picture one input lost (a damaged stretch
// the decoder skips) never shifts that input against the others for the
// rest of the clip. Each `Read` hands out one frame per input, all of about
// the same time: an input whose next picture lies later than the others'
// gets its last picture again; after a seek (`Restart`) the inputs that are
// behind drop frames until they meet the one furthest on.
//
//   FramePairing pairing({&left, &right});
//   std::vector<std::unique_ptr<AVDatagram>> frames;
//   while ((s = pairing.Read(&frames, keep_packet)).ok()) Process(frames);
//   // s: the first decoder failure, end of input (any input's) included
//
// Times count from each stream's start; two pictures less than half the
// first input's mean frame period apart are of the same instant.
// Without a known frame rate, or for a frame without a timestamp, the frames
// are paired by count. One input is read as it is, frame after frame.
// The decoders belong to the caller; one thread uses the object.
#ifndef VR_PELTON_EDITOR_FFMPEG_FRAME_PAIRING_H_
#define VR_PELTON_EDITOR_FFMPEG_FRAME_PAIRING_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "util/task/status.h"
#include "vr/pelton/editor/ffmpeg/ffmpeg_decoder.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"

namespace vr_pelton {

class FramePairing {
 public:
  // Receives the raw packets read on the way, with the index of their input.
  using PacketSink = std::function<void(int input, std::unique_ptr<AVDatagram> packet)>;

  explicit FramePairing(std::vector<FfmpegDecoder*> decoders);
  FramePairing(const FramePairing&) = delete;
  FramePairing& operator=(const FramePairing&) = delete;

  // One decoded frame per input into `frames` (resized to the input count).
  // A repeated picture is a new reference to the same frame. Fails with the
  // first decoder failure; the frames already paired are then dropped.
  util::Status Read(std::vector<std::unique_ptr<AVDatagram>>* frames, const PacketSink& packets);

  // The decoders were sought: the frames held are dropped and the next Read
  // meets the inputs up again.
  void Restart();

  // Pictures handed out again for an input that had none at that time, and
  // frames dropped to meet the others, per input, since construction.
  const std::vector<int64_t>& repeated() const { return repeated_; }
  const std::vector<int64_t>& dropped() const { return dropped_; }

  // Seconds from the start of input `input`'s stream to `frame`; NaN without
  // a timestamp.
  double FrameSeconds(int input, const AVFrame* frame) const;

 private:
  util::Status Fill(int input, const PacketSink& packets);
  double PendingSeconds(int input) const { return FrameSeconds(input, pending_[input]->frame()); }
  void Deliver(int input, std::unique_ptr<AVDatagram>* out);
  util::Status Repeat(int input, std::unique_ptr<AVDatagram>* out);

  const std::vector<FfmpegDecoder*> decoders_;
  // Half the first input's mean frame period in seconds; 0 pairs by count.
  double tolerance_ = 0;
  bool met_ = false;
  // The next frame of each input, read but not handed out.
  std::vector<std::unique_ptr<AVDatagram>> pending_;
  // A reference to the frame each input handed out last, for repeating.
  std::vector<std::unique_ptr<AVDatagram>> last_;
  // Whether the input's last picture is being repeated (logged once a gap).
  std::vector<bool> repeating_;
  std::vector<int64_t> repeated_;
  std::vector<int64_t> dropped_;
};

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_FRAME_PAIRING_H_
