#include "vr/pelton/editor/ffmpeg/frame_pairing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "absl/strings/str_format.h"
#include "glog/logging.h"

namespace vr_pelton {

FramePairing::FramePairing(std::vector<FfmpegDecoder*> decoders)
    : decoders_(std::move(decoders)),
      pending_(decoders_.size()),
      last_(decoders_.size()),
      repeating_(decoders_.size(), false),
      repeated_(decoders_.size(), 0),
      dropped_(decoders_.size(), 0) {
  if (decoders_.size() > 1) {
    // The mean rate: the base rate of a variable-rate stream can be far
    // above its pictures' pace, which would take jitter for a lost picture.
    AVRational rate = decoders_[0]->GetVideoInfo().frame_rate;
    const AVFormatContext* context = decoders_[0]->GetContext();
    const int index = decoders_[0]->video_stream_index();
    if (context != nullptr && index >= 0) {
      const AVRational mean = context->streams[index]->avg_frame_rate;
      if (mean.num > 0 && mean.den > 0) rate = mean;
    }
    if (rate.num > 0 && rate.den > 0) tolerance_ = 0.5 * rate.den / rate.num;
  }
}

void FramePairing::Restart() {
  for (auto& frame : pending_) frame.reset();
  for (auto& frame : last_) frame.reset();
  std::fill(repeating_.begin(), repeating_.end(), false);
  met_ = false;
}

double FramePairing::FrameSeconds(int input, const AVFrame* frame) const {
  const FfmpegDecoder& decoder = *decoders_[input];
  const AVFormatContext* context = decoder.GetContext();
  const int index = decoder.video_stream_index();
  if (frame == nullptr || frame->pts == AV_NOPTS_VALUE || context == nullptr || index < 0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const AVStream* stream = context->streams[index];
  const int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
  return static_cast<double>(frame->pts - start) * av_q2d(stream->time_base);
}

util::Status FramePairing::Fill(int input, const PacketSink& packets) {
  while (pending_[input] == nullptr) {
    auto datagram = std::make_unique<AVDatagram>();
    util::Status status = decoders_[input]->Read(datagram.get());
    if (!status.ok()) return status;
    if (datagram->isDecoded()) {
      pending_[input] = std::move(datagram);
    } else if (packets) {
      packets(input, std::move(datagram));
    }
  }
  return util::OkStatus();
}

void FramePairing::Deliver(int input, std::unique_ptr<AVDatagram>* out) {
  *out = std::move(pending_[input]);
  repeating_[input] = false;
  if (decoders_.size() < 2) return;
  // A second reference, for the time this input has no picture of its own.
  auto last = std::make_unique<AVDatagram>();
  AVFrame* copy = av_frame_clone((*out)->frame());
  if (copy != nullptr) {
    *last->GetFrame() = copy;
    last->SetFrameStreamIndex((*out)->GetStreamIndex());
    last_[input] = std::move(last);
  } else {
    last_[input].reset();
  }
}

util::Status FramePairing::Repeat(int input, std::unique_ptr<AVDatagram>* out) {
  auto again = std::make_unique<AVDatagram>();
  AVFrame* copy = av_frame_clone(last_[input]->frame());
  if (copy == nullptr) return util::ResourceExhaustedError("Failed to reference a frame");
  *again->GetFrame() = copy;
  again->SetFrameStreamIndex(last_[input]->GetStreamIndex());
  *out = std::move(again);
  ++repeated_[input];
  return util::OkStatus();
}

util::Status FramePairing::Read(std::vector<std::unique_ptr<AVDatagram>>* frames,
                                const PacketSink& packets) {
  const int n = static_cast<int>(decoders_.size());
  frames->clear();
  frames->resize(n);
  for (int i = 0; i < n; ++i) {
    util::Status status = Fill(i, packets);
    if (!status.ok()) return status;
  }
  bool timed = tolerance_ > 0;
  for (int i = 0; i < n && timed; ++i) timed = !std::isnan(PendingSeconds(i));
  if (!timed) {
    // Paired as read; what follows is not matched up again.
    met_ = true;
    for (int i = 0; i < n; ++i) Deliver(i, &(*frames)[i]);
    return util::OkStatus();
  }

  if (!met_) {
    // From the start or a seek, each input begins at a picture of its own
    // (its first, or the key frame before the target): the ones behind read
    // on to the latest of them, so that the pair is one a conversion makes.
    for (bool moved = true; moved;) {
      moved = false;
      double latest = PendingSeconds(0);
      for (int i = 1; i < n; ++i) latest = std::max(latest, PendingSeconds(i));
      for (int i = 0; i < n; ++i) {
        while (PendingSeconds(i) < latest - tolerance_) {
          pending_[i].reset();
          ++dropped_[i];
          moved = true;
          util::Status status = Fill(i, packets);
          if (!status.ok()) return status;
          if (std::isnan(PendingSeconds(i))) break;
        }
      }
    }
    met_ = true;
    for (int i = 0; i < n; ++i) Deliver(i, &(*frames)[i]);
    return util::OkStatus();
  }

  // The step's time is the earliest picture waiting; an input whose next
  // picture is later lost the one of this time and shows its last again.
  double now = PendingSeconds(0);
  for (int i = 1; i < n; ++i) now = std::min(now, PendingSeconds(i));
  for (int i = 0; i < n; ++i) {
    const double next = PendingSeconds(i);
    if (next <= now + tolerance_ || last_[i] == nullptr) {
      Deliver(i, &(*frames)[i]);
      continue;
    }
    if (!repeating_[i]) {
      LOG(WARNING) << absl::StrFormat(
          "%s has no picture at %.3f s (its next is at %.3f s): its last picture is shown "
          "again so that the inputs stay in step",
          decoders_[i]->options().input_filename, now, next);
      repeating_[i] = true;
    }
    util::Status status = Repeat(i, &(*frames)[i]);
    if (!status.ok()) return status;
  }
  return util::OkStatus();
}

}  // namespace vr_pelton
