/*
 * Pulls camera rotations out of the motion track of a media file. The extractor owns the ffmpeg
 * context: opening picks the matching data streams and marks the others for discarding, and after
 * that it hands out packets one at a time. The decoder on top keeps to the first matching stream,
 * classifies its packets with the sample parser and counts them. The static readers run that
 * sequence on a new decoder and compare the count with the one the container lists, so a truncated
 * track is reported.
 */
#include "vr/pelton/video/ffmpeg_metadata_decoder.h"

#include <cmath>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"

namespace vr_pelton {
namespace {

std::string AvError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof(buf));
  return buf;
}

// Builds the value byte by byte, so neither host byte order nor alignment matters: bytes 02 01
// give 0x0102 = 258.
uint16_t ReadU16LE(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

float ReadF32LE(const uint8_t* p) {
  // The casts come before the shifts because a byte of 0x80 or more shifted by 24 as an int would
  // reach the sign bit.
  const uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  float f;
  // Copies the bit pattern without an aliasing violation; bytes 00 00 80 3F become 1.0.
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

int CammSampleSize(int type) {
  switch (type) {
    case 0:  // angle-axis rotation
    case 2:  // gyro
    case 3:  // acceleration
    case 4:  // position
    case 7:  // magnetic field
      // The 4 is the header of reserved field and type; 12 is three floats.
      return 4 + 12;
    case 1:  // exposure: int32 + int64
      return 4 + 12;
    case 5:  // GPS: three doubles
      return 4 + 24;
    case 6:  // full GPS record
      return 4 + 56;
    default:
      return 0;
  }
}

// An unknown type is settled before any length check, so it counts as kOther however short it is.
// A type 5 packet of 16 bytes is kShort, as it needs 28. Bytes beyond the needed size are ignored.
// `rotation` is written only for kRotation and must not be null when a type 0 sample can arrive.
CammPacket ParseCammPacket(const uint8_t* data, int size, double* rotation, int* type) {
  // -1 cannot collide with a real type, since those are 16-bit unsigned values.
  const int t = (data != nullptr && size >= 4) ? ReadU16LE(data + 2) : -1;
  if (type != nullptr) *type = t;
  if (t < 0) return CammPacket::kShort;
  const int needed = CammSampleSize(t);
  if (needed == 0) return CammPacket::kOther;
  if (size < needed) return CammPacket::kShort;
  if (t != 0) return CammPacket::kOther;
  const float v[3] = {ReadF32LE(data + 4), ReadF32LE(data + 8), ReadF32LE(data + 12)};
  // All three values are tested before the first is stored, so a rejected sample leaves `rotation`
  // as it was.
  if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) {
    return CammPacket::kShort;
  }
  for (int i = 0; i < 3; ++i) rotation[i] = v[i];
  return CammPacket::kRotation;
}

DataStreamExtractor::~DataStreamExtractor() {
  if (avformat_context_ != nullptr) avformat_close_input(&avformat_context_);
}

bool DataStreamExtractor::ShouldFilter(const AVCodecParameters& codec) const {
  if (codec.codec_type != AVMEDIA_TYPE_DATA) return true;
  if (codec_id_ == AV_CODEC_ID_NONE || static_cast<int>(codec.codec_id) == codec_id_) return false;
  // The tag as ffmpeg stores it: first character in the low byte.
  const uint32_t id = static_cast<uint32_t>(codec_id_);
  // MKTAG puts its first argument in the low byte, so the id is taken apart from the top. The camm
  // id 0x63616D6D becomes the tag 0x6D6D6163.
  const uint32_t tag = MKTAG((id >> 24) & 0xff, (id >> 16) & 0xff, (id >> 8) & 0xff, id & 0xff);
  return codec.codec_tag != tag;
}

// An empty result with an OK open_error() means the file opened but has no matching stream;
// callers tell the two cases apart that way. If reading the stream info fails, the context stays
// open until the destructor closes it.
std::vector<int> DataStreamExtractor::Open(const std::string& path) {
  CHECK(avformat_context_ == nullptr) << "nullptr == avformat_context_";
  std::vector<int> wanted;
  int r = avformat_open_input(&avformat_context_, path.c_str(), nullptr, nullptr);
  if (r < 0) {
    LOG(ERROR) << "Unable to open " << path << ", with error: " << r;
    open_error_ =
        util::InvalidArgumentError(absl::StrCat("Unable to open ", path, ": ", AvError(r)));
    // Null stands for "nothing open" in the destructor, GetStream and Extract.
    avformat_context_ = nullptr;
    return wanted;
  }
  r = avformat_find_stream_info(avformat_context_, nullptr);
  if (r < 0) {
    LOG(INFO) << "Failed to find stream info\n";
    open_error_ =
        util::DataLossError(absl::StrCat("Failed to find stream info in ", path, ": ", AvError(r)));
    return wanted;
  }
  for (unsigned i = 0; i < avformat_context_->nb_streams; ++i) {
    AVStream* stream = avformat_context_->streams[i];
    if (!ShouldFilter(*stream->codecpar)) {
      wanted.push_back(static_cast<int>(i));
    } else {
      stream->discard = AVDISCARD_ALL;
    }
  }
  return wanted;
}

AVStream* DataStreamExtractor::GetStream(int index) const {
  if (avformat_context_ == nullptr || index < 0 ||
      index >= static_cast<int>(avformat_context_->nb_streams)) {
    return nullptr;
  }
  return avformat_context_->streams[index];
}

bool DataStreamExtractor::Extract(AVPacket* packet) {
  if (avformat_context_ == nullptr) return false;
  while (true) {
    const int r = av_read_frame(avformat_context_, packet);
    if (r < 0) {
      // The end of the file is not recorded, so read_error() stays 0 for a normal finish.
      if (r != AVERROR_EOF) read_error_ = r;
      return false;
    }
    AVStream* stream = GetStream(packet->stream_index);
    if (stream != nullptr && !ShouldFilter(*stream->codecpar)) return true;
    // av_read_frame does not release what the packet already holds, so a skipped packet must be
    // unreferenced before the next read.
    av_packet_unref(packet);
  }
}

FfmpegMetadataDecoder::FfmpegMetadataDecoder()
    : extractor_(std::make_unique<DataStreamExtractor>(kCammCodecId)) {}

bool FfmpegMetadataDecoder::Open(const std::string& path, double* time_base) {
  const std::vector<int> indices = extractor_->Open(path);
  if (indices.empty()) {
    LOG(WARNING) << "No data streams found in " << path;
    return false;
  }
  if (indices.size() > 1) {
    LOG(WARNING) << "Found " << indices.size() << " data streams where only 1 was expected.\n";
    // Only the first stream's packets are read.
    for (size_t i = 1; i < indices.size(); ++i) {
      // These streams still pass the extractor's filter because their tag matches;
      // GetNextFrameRotation uses this flag to skip them.
      extractor_->GetStream(indices[i])->discard = AVDISCARD_ALL;
    }
  }
  expected_packets_ = extractor_->GetStream(indices[0])->nb_frames;
  if (time_base != nullptr) {
    // Seconds per tick: 1/90000 gives about 0.0000111. A zero denominator gives 0 instead of a
    // division by zero.
    const AVRational tb = extractor_->GetStream(indices[0])->time_base;
    *time_base = tb.den != 0 ? tb.num / static_cast<double>(tb.den) : 0.0;
  }
  return true;
}

// Needs a successful Open first. One packet is reused for the whole search and freed at the end;
// `pts` is written only when a rotation is found.
bool FfmpegMetadataDecoder::GetNextFrameRotation(long long* pts, double* rotation) {
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return false;
  bool found = false;
  while (!found && extractor_->Extract(packet)) {
    if (extractor_->GetStream(packet->stream_index)->discard == AVDISCARD_ALL) {
      av_packet_unref(packet);
      continue;
    }
    // Counts samples of other types and short ones too, because the container's count covers the
    // whole track.
    ++packets_read_;
    int type = -1;
    switch (ParseCammPacket(packet->data, packet->size, rotation, &type)) {
      case CammPacket::kRotation:
        *pts = packet->pts;
        found = true;
        break;
      case CammPacket::kOther:
        ++other_packets_;
        break;
      case CammPacket::kShort:
        ++short_packets_;
        LOG(WARNING) << "Skipping camera motion packet at pts " << packet->pts << ": "
                     << packet->size << " bytes of sample type " << type
                     << " do not hold a valid sample";
        break;
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return found;
}

// The map is cleared only once the track has opened. After a later error it keeps the rotations
// read up to then, which ExtractAllFrameRotations relies on.
util::Status FfmpegMetadataDecoder::ReadAllFrameRotations(
    const std::string& path, std::map<long long, std::array<double, 3>>* rotations,
    double* time_base) {
  FfmpegMetadataDecoder decoder;
  if (!decoder.Open(path, time_base)) {
    if (!decoder.open_error().ok()) return decoder.open_error();
    return util::NotFoundError(absl::StrCat("No camera motion track in ", path));
  }
  rotations->clear();
  long long pts = 0;
  double rotation[3];
  while (decoder.GetNextFrameRotation(&pts, rotation)) {
    (*rotations)[pts] = {rotation[0], rotation[1], rotation[2]};
  }
  if (decoder.read_error() != 0) {
    return util::DataLossError(absl::StrCat("Reading the camera motion track of ", path,
                                            " failed: ", AvError(decoder.read_error())));
  }
  // The demuxer ends quietly where the samples lie beyond the file's end.
  const int64_t expected = decoder.expected_packets_;
  // If the track lists 300 samples and 250 packets arrive, this is data loss even though ffmpeg
  // reported a normal end.
  if (expected > 0 && decoder.packets_read_ < expected) {
    return util::DataLossError(absl::StrCat("Only ", decoder.packets_read_, " of ", expected,
                                            " camera motion samples of ", path, " could be read"));
  }
  return util::OkStatus();
}

// More lenient than the status version: a track that breaks off after at least one rotation still
// returns true with what was read. Reading into locals keeps the caller's map and time base
// unchanged on false.
bool FfmpegMetadataDecoder::ExtractAllFrameRotations(
    const std::string& path, std::map<long long, std::array<double, 3>>* rotations,
    double* time_base) {
  std::map<long long, std::array<double, 3>> read;
  double tb = 0;
  const util::Status status = ReadAllFrameRotations(path, &read, &tb);
  if (util::IsNotFound(status) || (!status.ok() && read.empty())) return false;
  *rotations = std::move(read);
  if (time_base != nullptr) *time_base = tb;
  return true;
}

}  // namespace vr_pelton
