// Reads the samples of one MP4 track from its file through the track
// cursor, a little ahead of the consumer, as decoded buffers.
//
//   MP4TrackDemuxer<CameraMotionBuffer> demuxer(std::move(cursor), path);
//   while (!demuxer.end_of_stream()) {
//     std::unique_ptr<CameraMotionBuffer> b = demuxer.GetNextBuffer();
//     if (b == nullptr) continue;  // a sample that failed to read or decode
//   }
//
// At most a little over five seconds of samples (by decode time) are queued.
// Each sample is checked against its chunk and the file's length before its
// bytes are read. A file that does not open reads as one without samples.
#ifndef VR_PELTON_VIDEO_MP4_MP4_TRACK_DEMUXER_H_
#define VR_PELTON_VIDEO_MP4_MP4_TRACK_DEMUXER_H_

#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "glog/logging.h"
#include "vr/pelton/video/mp4/mp4_track.h"
#include "vr/pelton/video/mp4/time.h"

namespace vr_pelton {

template <typename Buffer>
class MP4TrackDemuxer {
 public:
  // `track` must not be at end of stream (checked).
  MP4TrackDemuxer(std::unique_ptr<MP4Track> track, const std::string& path)
      : track_(std::move(track)), file_(path, std::ios::in | std::ios::binary) {
    CHECK(!track_->end_of_stream());
    if (file_.is_open()) {
      file_.seekg(0, std::ios::end);
      const std::streamoff end = file_.tellg();
      file_length_ = end < 0 ? 0 : static_cast<uint64_t>(end);
      file_.seekg(0, std::ios::beg);
    }
    EnqueueBuffers();
  }

  std::unique_ptr<Buffer> GetNextBuffer() {
    if (end_of_stream_) return Buffer::CreateEndOfStream();
    if (queue_.empty()) EnqueueBuffers();
    if (!queue_.empty()) {
      std::unique_ptr<Buffer> buffer = std::move(queue_.front());
      queue_.pop_front();
      if (buffer->end_of_stream()) return nullptr;
      return buffer;
    }
    if (track_->end_of_stream()) {
      end_of_stream_ = true;
      return Buffer::CreateEndOfStream();
    }
    return nullptr;
  }

  Duration GetTimeBuffered() const {
    if (queue_.empty()) return Duration(0);
    return queue_.back()->decode_timestamp() - queue_.front()->decode_timestamp();
  }

  void EnqueueBuffers() {
    while (!track_->end_of_stream()) {
      const MP4Track::SampleInfo& info = track_->GetCurrentSample();
      if (GetTimeBuffered() > Duration(kReadAhead)) return;
      uint64_t chunk_end;
      if (__builtin_add_overflow(info.chunk_position, info.chunk_size, &chunk_end) ||
          chunk_end > file_length_) {
        LOG_FIRST_N(ERROR, 10) << "ERROR: reached passed file size, sending EOS."
                               << " sample_info.chunk_position=" << info.chunk_position
                               << ", sample_info.chunk_size=" << info.chunk_size
                               << ", length=" << file_length_;
        queue_.push_back(Buffer::CreateEndOfStream());
        track_->AdvanceToNextSample();
        continue;
      }
      // Only the sample's own bytes are read once it is known to lie in its
      // chunk: a chunk may be as large as the file.
      const bool inside = info.position >= info.chunk_position &&
                          info.position - info.chunk_position <= info.chunk_size &&
                          info.size <= info.chunk_size - (info.position - info.chunk_position);
      std::vector<uint8_t> sample;
      if (inside) {
        sample.resize(info.size);
        file_.clear();
        file_.seekg(static_cast<std::streamoff>(info.position), std::ios::beg);
        file_.read(reinterpret_cast<char*>(sample.data()),
                   static_cast<std::streamsize>(sample.size()));
      }
      if (!inside || file_.gcount() != static_cast<std::streamsize>(sample.size())) {
        LOG_FIRST_N(ERROR, 10) << "Invalid chunk, doesn't contain sample,"
                               << " sending EOS.";
        queue_.push_back(Buffer::CreateEndOfStream());
        track_->AdvanceToNextSample();
        return;
      }
      queue_.push_back(
          Buffer::CreateBuffer(sample, info.decode_timestamp, info.presentation_timestamp));
      if (queue_.front()->end_of_stream()) {
        LOG_FIRST_N(ERROR, 10) << "ERROR: reached EOS too soon.";
      }
      track_->AdvanceToNextSample();
    }
  }

  bool end_of_stream() const { return end_of_stream_; }
  size_t queue_size() const { return queue_.size(); }

 private:
  static constexpr int64_t kReadAhead = 5000000;

  std::deque<std::unique_ptr<Buffer>> queue_;
  std::unique_ptr<MP4Track> track_;
  std::ifstream file_;
  uint64_t file_length_ = 0;
  bool end_of_stream_ = false;
};

}  // namespace vr_pelton

#endif  // VR_PELTON_VIDEO_MP4_MP4_TRACK_DEMUXER_H_
