// Camera-motion ("camm") samples read through the ffmpeg demuxer.
//
//   std::map<long long, std::array<double, 3>> rotations;
//   double time_base = 0;
//   util::Status s = FfmpegMetadataDecoder::ReadAllFrameRotations(path, &rotations, &time_base);
//   if (util::IsNotFound(s)) ... no motion track: nothing to stabilise by
//
// ffmpeg has no codec id for camm: its streams demux as data streams with
// codec id NONE and the sample-entry tag "camm", so a stream is recognised
// by its codec id or by its tag. Each packet is one sample: a 16-bit
// reserved field, a 16-bit sample type, then the type's payload. Only
// type 0 (an angle-axis rotation, three little-endian floats in radians) is
// a rotation; gyro, acceleration, position, GPS, exposure and magnetic
// field samples are skipped.
#ifndef VR_PELTON_VIDEO_FFMPEG_METADATA_DECODER_H_
#define VR_PELTON_VIDEO_FFMPEG_METADATA_DECODER_H_

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/task/status.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace vr_pelton {

// Delivers the packets of the data streams of one codec (or of every data
// stream for AV_CODEC_ID_NONE) and has the demuxer drop all others.
class DataStreamExtractor {
 public:
  DataStreamExtractor() : DataStreamExtractor(AV_CODEC_ID_NONE) {}
  // A codec id outside ffmpeg's list is also matched against the streams'
  // tags, read as four characters with the first in the high byte. Kept as
  // an int: such ids are not values of the AVCodecID enumeration.
  explicit DataStreamExtractor(int codec_id) : codec_id_(codec_id) {}
  ~DataStreamExtractor();
  DataStreamExtractor(const DataStreamExtractor&) = delete;
  DataStreamExtractor& operator=(const DataStreamExtractor&) = delete;

  // The wanted streams' indices in index order; empty on failure (see
  // open_error()). Called once per extractor.
  std::vector<int> Open(const std::string& path);
  // True when streams with these parameters are not wanted.
  bool ShouldFilter(const AVCodecParameters& codec) const;
  AVStream* GetStream(int index) const;
  // The next packet of a wanted stream (the caller unrefs it); false at the
  // end of the file or on a read error (see read_error()).
  bool Extract(AVPacket* packet);

  // The failure of Open, OK when it opened the file.
  const util::Status& open_error() const { return open_error_; }
  // The ffmpeg code that ended Extract other than the end of the file, else 0.
  int read_error() const { return read_error_; }

 private:
  int codec_id_;
  AVFormatContext* avformat_context_ = nullptr;
  util::Status open_error_;
  int read_error_ = 0;
};

class FfmpegMetadataDecoder {
 public:
  // "camm" packed into 32 bits, first character in the high byte.
  static constexpr int kCammCodecId = 1667329389;

  FfmpegMetadataDecoder();
  // False when the file cannot be opened or has no camm stream; with several
  // the first is read. `time_base` (may be null) receives seconds per tick.
  bool Open(const std::string& path, double* time_base);
  // The next rotation sample; samples of other types and packets too short
  // for their type are skipped (the latter with a warning). False at the end.
  bool GetNextFrameRotation(long long* pts, double* rotation);

  // All rotation samples of a file by pts (a later sample of the same pts
  // replaces the earlier one). False, with `rotations` untouched, when the
  // file has no readable camm stream.
  static bool ExtractAllFrameRotations(const std::string& path,
                                       std::map<long long, std::array<double, 3>>* rotations,
                                       double* time_base);
  // The same as a status: NotFound when the file opens but has no camm
  // stream; another error when the file or the track cannot be read (also
  // a read error part-way through the track, or fewer samples than the
  // track lists).
  static util::Status ReadAllFrameRotations(const std::string& path,
                                            std::map<long long, std::array<double, 3>>* rotations,
                                            double* time_base);

  // Skipped packets of the last reading: too short for their type, and of
  // a type other than rotation.
  int short_packets() const { return short_packets_; }
  int other_packets() const { return other_packets_; }
  int read_error() const { return extractor_->read_error(); }
  const util::Status& open_error() const { return extractor_->open_error(); }

 private:
  std::unique_ptr<DataStreamExtractor> extractor_;
  int short_packets_ = 0;
  int other_packets_ = 0;
  int64_t packets_read_ = 0;
  // The stream's sample count, 0 when the container does not tell.
  int64_t expected_packets_ = 0;
};

// Bytes a camm sample of `type` needs, header included; 0 for an unknown type.
int CammSampleSize(int type);

enum class CammPacket {
  kRotation,  // `rotation` filled
  kOther,     // a whole sample of another (or an unknown) type
  kShort,     // fewer bytes than its type needs, or a non-finite rotation
};
// Reads one camm packet of `size` bytes; never reads past them. `type`
// (may be null) receives the sample type, -1 when not even that is there.
CammPacket ParseCammPacket(const uint8_t* data, int size, double* rotation, int* type);

}  // namespace vr_pelton

#endif  // VR_PELTON_VIDEO_FFMPEG_METADATA_DECODER_H_
