#include "vr/pelton/editor/ffmpeg/ffmpeg_encoder.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/version.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/timecode.h>
}

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "base/stringprintf.h"
#include "glog/logging.h"
#include "thread/run_catching.h"
#include "util/files/temp_files.h"
#include "util/files/written_blocks.h"
#include "vr/pelton/editor/ffmpeg/codec_threads.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {

const char kVideoCodecParamsX264Low[] = "crf=27";
const char kVideoCodecParamsX264Standard[] = "crf=23";
const char kVideoCodecParamsX264High[] = "crf=17";
const char kVideoCodecProfileDnxhdLow[] = "dnxhr_lb";
const char kVideoCodecProfileDnxhdStandard[] = "dnxhr_sq";
const char kVideoCodecProfileDnxhdHigh[] = "dnxhr_hq";
const char kVideoCodecProfileProresLow[] = "1";
const char kVideoCodecProfileProresStandard[] = "2";
const char kVideoCodecProfileProresHigh[] = "3";

namespace {

// Frees a dictionary on every path out of a scope.
struct DictOwner {
  AVDictionary* dict = nullptr;
  ~DictOwner() { av_dict_free(&dict); }
};

util::Status SetDictOpt(AVDictionary** dict, const std::string& name, const std::string& value) {
  const int result = av_dict_set(dict, name.c_str(), value.c_str(), 0);
  if (result < 0) {
    return util::FailedPreconditionError(StringPrintf("Failed to set encoder option %s=%s: %s",
                                                      name.c_str(), value.c_str(),
                                                      AVErrorToStr(result).c_str()));
  }
  return util::OkStatus();
}

std::string TagToString(uint32_t tag) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((tag >> (8 * i)) & 0xff);
  return out;
}

std::string LowerExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return absl::AsciiStrToLower(path.substr(dot + 1));
}

// The stream's frame rate: the average, else the real base rate.
AVRational StreamFrameRate(const AVStream* stream) {
  if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0) {
    return stream->avg_frame_rate;
  }
  return stream->r_frame_rate;
}

}  // namespace

// The muxer's own callbacks of its file, wrapped: each write is told, at the
// position the muxer's seeks left, to the hidden file's record of what was
// written (written_blocks.h), which proves that file where a descriptor
// does not pin it. The context's own pointer stays as it is (libavformat
// reads it as its own): the tap is found by it.
struct FfmpegEncoder::WriteTap {
  void* opaque = nullptr;
  int (*write)(void*, uint8_t*, int) = nullptr;
  int64_t (*seek)(void*, int64_t, int) = nullptr;
  int64_t position = 0;
  std::shared_ptr<dioptra::WrittenBlocks> written;

  ~WriteTap() {
    std::lock_guard<std::mutex> lock(Mutex());
    const auto at = Taps().find(opaque);
    if (at != Taps().end() && at->second == this) Taps().erase(at);
  }
  static std::mutex& Mutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
  }
  static std::map<void*, WriteTap*>& Taps() {
    static auto* taps = new std::map<void*, WriteTap*>();
    return *taps;
  }
  static WriteTap* Of(void* opaque) {
    std::lock_guard<std::mutex> lock(Mutex());
    return Taps().at(opaque);
  }
  static int Write(void* opaque, uint8_t* buffer, int size) {
    WriteTap* tap = Of(opaque);
    const int result = tap->write(opaque, buffer, size);
    if (result >= 0 && size > 0) {
      tap->written->Wrote(static_cast<uint64_t>(tap->position), buffer, static_cast<size_t>(size));
      tap->position += size;
    }
    return result;
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    WriteTap* tap = Of(opaque);
    const int64_t result = tap->seek(opaque, offset, whence);
    if (result >= 0 && (whence & ~AVSEEK_FORCE) != AVSEEK_SIZE) tap->position = result;
    return result;
  }
  // Installs itself on `pb`, just opened (and so emptied) for `written`.
  void Install(AVIOContext* pb) {
    written->Truncated(0);
    opaque = pb->opaque;
    write = pb->write_packet;
    seek = pb->seek;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      Taps()[opaque] = this;
    }
    pb->write_packet = &WriteTap::Write;
    if (seek != nullptr) pb->seek = &WriteTap::Seek;
  }
  // Gives `pb` its own callbacks back, once all it buffered is written.
  void Remove(AVIOContext* pb) {
    avio_flush(pb);
    pb->write_packet = write;
    pb->seek = seek;
    std::lock_guard<std::mutex> lock(Mutex());
    Taps().erase(opaque);
  }
};

namespace {

// Where the trial muxer writes: nowhere, but seekable, as a file is (the MOV
// muxer refuses output it cannot seek in).
struct NullSink {
  int64_t position = 0;
  int64_t size = 0;
};

int NullSinkWrite(void* opaque, uint8_t*, int size) {
  NullSink* sink = static_cast<NullSink*>(opaque);
  sink->position += size;
  sink->size = std::max(sink->size, sink->position);
  return size;
}

int64_t NullSinkSeek(void* opaque, int64_t offset, int whence) {
  NullSink* sink = static_cast<NullSink*>(opaque);
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return sink->size;
    case SEEK_SET:
      sink->position = offset;
      break;
    case SEEK_CUR:
      sink->position += offset;
      break;
    case SEEK_END:
      sink->position = sink->size + offset;
      break;
    default:
      return AVERROR(EINVAL);
  }
  return sink->position;
}

// "Audio stream 1 (opus)"; a stream without a codec of ffmpeg's by its tag.
std::string StreamName(int index, const AVCodecParameters* params) {
  const char* type = av_get_media_type_string(params->codec_type);
  std::string name = type != nullptr ? type : "Unknown";
  name[0] = absl::ascii_toupper(name[0]);
  const std::string codec = params->codec_id != AV_CODEC_ID_NONE || params->codec_tag == 0
                                ? avcodec_get_name(params->codec_id)
                                : TagToString(params->codec_tag);
  return absl::StrCat(name, " stream ", index, " (", codec, ")");
}

// The name whose extension picks the container.
const std::string& FormatName(const FfmpegEncoder::Options& options) {
  return options.named_as.empty() ? options.output_filename : options.named_as;
}

// ".mov" as the user named the file; the muxer's name without an extension.
std::string ContainerName(const std::string& path, const AVOutputFormat* format) {
  const std::string extension = LowerExtension(path);
  return extension.empty() ? std::string(format->name) : "." + extension;
}

bool IsTimecodeTrack(const AVStream* stream) {
  return stream->codecpar->codec_tag == MKTAG('t', 'm', 'c', 'd');
}

// A timecode track's sample description gives its rate in whole frames a
// second, in one byte.
bool TimecodeRateFits(AVRational rate) {
  if (rate.num <= 0 || rate.den <= 0) return false;
  const int64_t frames = (int64_t{rate.num} + rate.den / 2) / rate.den;
  return frames >= 1 && frames <= 255;
}

// The muxer writes a timecode track's sample description, which needs the
// track's frame rate, only with the movie box at the end of the file.
bool TimecodeRateUnusable(const AVStream* stream) {
  return IsTimecodeTrack(stream) && !TimecodeRateFits(stream->avg_frame_rate);
}

// The muxers of the MP4 family (.mp4 and .mov among them).
bool IsMovFamily(const AVOutputFormat* format) {
  for (const char* name : {"mov", "mp4", "ipod", "3gp", "3g2", "psp", "ismv", "f4v"}) {
    if (std::strcmp(format->name, name) == 0) return true;
  }
  return false;
}

// A copied track whose codec ffmpeg does not know (an action camera's
// 'fdsc', a drone's 'djmd') passes the .mov muxer's header, but the muxer
// writes its sample description as one entry without a body ("writing dummy
// values"): the output would hold a track that is not the input's. Of such
// tracks the muxer describes only timecode.
bool MuxerCannotDescribe(const AVStream* stream, const AVOutputFormat* format) {
  const AVCodecParameters* params = stream->codecpar;
  if (params->codec_id != AV_CODEC_ID_NONE || !IsMovFamily(format)) return false;
  if (params->codec_type == AVMEDIA_TYPE_VIDEO || params->codec_type == AVMEDIA_TYPE_AUDIO ||
      params->codec_type == AVMEDIA_TYPE_SUBTITLE) {
    return false;
  }
  return !IsTimecodeTrack(stream);
}

// The muxers that write a timecode track of their own for each video
// stream tagged with a timecode, as long as no timecode track is copied.
bool MuxerWritesTimecodeTracks(const AVOutputFormat* format) {
  return std::strcmp(format->name, "mov") == 0 || std::strcmp(format->name, "mp4") == 0;
}

const char* TagValue(const AVDictionary* tags, const char* key) {
  const AVDictionaryEntry* entry = av_dict_get(tags, key, nullptr, 0);
  return entry != nullptr && entry->value[0] != '\0' ? entry->value : nullptr;
}

bool IsChapterTextTrack(const AVFormatContext* input, const AVStream* stream) {
  return input->nb_chapters > 0 && stream->discard == AVDISCARD_ALL &&
         stream->codecpar->codec_type == AVMEDIA_TYPE_DATA;
}

// Gives `to` the chapters of `from` (times in their own time base, titles
// and other tags); avformat_free_context frees them.
int CopyChapters(const AVFormatContext* from, AVFormatContext* to) {
  for (unsigned i = 0; i < from->nb_chapters; ++i) {
    const AVChapter* in = from->chapters[i];
    AVChapter* out = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (out == nullptr) return AVERROR(ENOMEM);
    int nb_chapters = static_cast<int>(to->nb_chapters);
    const int result = av_dynarray_add_nofree(&to->chapters, &nb_chapters, out);
    if (result < 0) {
      av_free(out);
      return result;
    }
    to->nb_chapters = static_cast<unsigned>(nb_chapters);
    out->id = in->id;
    out->time_base = in->time_base;
    out->start = in->start;
    out->end = in->end;
    if (av_dict_copy(&out->metadata, in->metadata, 0) < 0) return AVERROR(ENOMEM);
  }
  return 0;
}

// How far apart in time the packets that the muxer holds to interleave the
// streams may be, in microseconds. The muxer writes the streams in time
// order, holding each packet until every stream has given one as late: with
// its 10-s default, a stream with few packets (a one-cue subtitle, a data
// track of one packet, a second timecode track, audio that ends early) keeps
// it holding every encoded frame for 10 s, 3 GB of DNxHR at 4096x4096. A
// tenth of a second holds a few frames at most and still keeps the file in
// time order where every stream has packets.
constexpr int64_t kMaxInterleaveDelta = 100000;

const char* QualityValue(int32_t quality, const char* low, const char* standard,
                         const char* high) {
  switch (quality) {
    case 1:
      return low;
    case 2:
      return standard;
    case 3:
      return high;
    default:
      return nullptr;
  }
}

// A copied timecode track loses its drop-frame flag (01:00:00;00 reads
// 00:59:56:12 afterwards), and an .mp4 cannot hold it as a copy. Where the
// muxer makes a timecode track itself from the converted video's timecode
// tag (ffmpeg's default), the track is left to it instead: the same start
// and drop-frame flag, at the video's frame rate.
struct TimecodeAnew {
  // The input's timecode track, left out, and the converted video stream,
  // whose output gets `value` as its tag.
  int timecode_index = -1;
  int video_index = -1;
  std::string value;
  std::string reel_name;
};

std::optional<TimecodeAnew> TimecodeTheMuxerWrites(const AVFormatContext* input,
                                                   const FfmpegEncoder::Options& options,
                                                   const AVOutputFormat* format) {
  // A container's own timecode tag would give every video stream a track.
  if (!MuxerWritesTimecodeTracks(format) || TagValue(input->metadata, "timecode") != nullptr) {
    return std::nullopt;
  }
  const auto kept = [&](const AVStream* stream) {
    return options.types_to_ignore.count(stream->codecpar->codec_type) == 0 &&
           options.codec_tags_to_drop.count(TagToString(stream->codecpar->codec_tag)) == 0;
  };
  TimecodeAnew anew;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    const int index = static_cast<int>(i);
    if (!kept(stream)) continue;
    if (IsTimecodeTrack(stream)) {
      // The muxer makes one track for the converted video: more are copied.
      if (anew.timecode_index >= 0) return std::nullopt;
      anew.timecode_index = index;
    } else if (anew.video_index < 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
               options.types_to_encode.count(AVMEDIA_TYPE_VIDEO) > 0 &&
               (options.encoded_stream_index < 0 || options.encoded_stream_index == index) &&
               !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      anew.video_index = index;
    }
  }
  if (anew.timecode_index < 0 || anew.video_index < 0) return std::nullopt;
  const AVStream* video = input->streams[anew.video_index];
  const AVStream* timecode = input->streams[anew.timecode_index];
  // The demuxer tags a video with the timecode of the track it refers to.
  const char* value = TagValue(video->metadata, "timecode");
  if (value == nullptr) value = TagValue(timecode->metadata, "timecode");
  if (value == nullptr) return std::nullopt;
  // The muxer reads the tag at the video's rate, which describes its track;
  // a timecode it cannot read (drop frame at 25 per second) would be lost.
  const AVRational rate = StreamFrameRate(video);
  if (!TimecodeRateFits(rate)) return std::nullopt;
  AVTimecode parsed;
  {
    FfmpegLogCapture log;
    if (av_timecode_init_from_string(&parsed, rate, value, nullptr) < 0) return std::nullopt;
  }
  anew.value = value;
  const char* reel = TagValue(timecode->metadata, "reel_name");
  if (reel != nullptr) anew.reel_name = reel;
  return anew;
}

}  // namespace

FfmpegEncoder::FfmpegEncoder(const Options& options) : options_(options) {}

FfmpegEncoder::~FfmpegEncoder() {
  util::Status status = Close();
  if (!status.ok()) LOG(ERROR) << "Closing the encoder failed: " << status;
}

util::Status FfmpegEncoder::Init(const AVFormatContext* input, const VideoInfo& video_info) {
  util::Status status = Prepare(input, video_info);
  if (!status.ok()) return status;
  return Open();
}

util::Status FfmpegEncoder::Prepare(const AVFormatContext* input, const VideoInfo& video_info) {
  if (initialized_.load()) return util::FailedPreconditionError("Init was already called");
  util::Status status = CheckArguments(input, video_info);
  if (!status.ok()) return status;
  RouteFfmpegLogToEngineLog();
  output_video_info_ = video_info;
  if (options_.pix_fmt == AV_PIX_FMT_NONE) options_.pix_fmt = video_info.pix_fmt;
  if (options_.color_range == AVCOL_RANGE_UNSPECIFIED) options_.color_range = video_info.color_range;
  if (initialized_.exchange(true)) return util::FailedPreconditionError("Init was already called");
  status = BuildOutputTheContainerHolds(input);
  if (!status.ok()) return status;
  prepared_.store(true);
  return util::OkStatus();
}

util::Status FfmpegEncoder::CheckArguments(const AVFormatContext* input,
                                           const VideoInfo& video_info) const {
  if (input == nullptr) return util::InvalidArgumentError("input AVFormatContext is null");
  if (options_.output_filename.empty()) {
    return util::InvalidArgumentError("output_filename must not be empty");
  }
  if (options_.types_to_encode.count(AVMEDIA_TYPE_VIDEO) > 0) {
    if (video_info.height < 1 || video_info.width < 1) {
      return util::InvalidArgumentError("height and width must set for video encoding");
    }
    if (video_info.pix_fmt < 0) {
      return util::InvalidArgumentError("video_format must be set for video encoding");
    }
  }
  for (AVMediaType type : options_.types_to_encode) {
    if (options_.types_to_ignore.count(type) > 0) {
      return util::InvalidArgumentError(
          "types_to_encode and types_to_ignore must not contain any types in common");
    }
  }
  return util::OkStatus();
}

util::Status FfmpegEncoder::BuildOutputTheContainerHolds(const AVFormatContext* input) {
  // Settled here, before the file exists: a muxer that refuses a stream at
  // its header would otherwise leave an empty file, and one that refuses it
  // at the trailer would waste the whole encode.
  std::set<int> left_out;
  for (;;) {
    util::Status status = BuildOutput(input, left_out);
    if (!status.ok()) return status;
    util::StatusOr<std::optional<int>> refused = FindStreamTheContainerRefuses();
    if (!refused.ok()) return refused.status();
    if (!refused.value().has_value()) return util::OkStatus();
    status = RefuseOrLeaveOut(input, input_stream_of_output_[*refused.value()], &left_out);
    if (!status.ok()) return status;
    DiscardOutput();
  }
}

util::Status FfmpegEncoder::RefuseOrLeaveOut(const AVFormatContext* input, int input_index,
                                             std::set<int>* left_out) const {
  const AVCodecParameters* params = input->streams[input_index]->codecpar;
  const std::string what = StreamName(input_index, params) + " cannot be stored in a " +
                           ContainerName(FormatName(options_), output_->oformat) + " file";
  if (params->codec_type == AVMEDIA_TYPE_VIDEO || params->codec_type == AVMEDIA_TYPE_AUDIO) {
    return PeltonStatus(PeltonError::INVALID_ARGUMENT_ERROR, what);
  }
  LOG(WARNING) << what << "; it is left out";
  left_out->insert(input_index);
  return util::OkStatus();
}

util::Status FfmpegEncoder::BuildOutput(const AVFormatContext* input,
                                        const std::set<int>& left_out) {
  // The muxer is the one the file's name asks for, also where it is written
  // through a descriptor's path.
  const AVOutputFormat* format =
      options_.named_as.empty() ? nullptr
                                : av_guess_format(nullptr, options_.named_as.c_str(), nullptr);
  avformat_alloc_output_context2(&output_, format, nullptr, options_.output_filename.c_str());
  if (output_ == nullptr) return util::FailedPreconditionError("Failed allocate output context");
  const std::optional<TimecodeAnew> timecode =
      TimecodeTheMuxerWrites(input, options_, output_->oformat);
  // The stream players show: the first encoded video stream that is not a
  // cover picture.
  int shown = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* in = input->streams[i];
    const int index = static_cast<int>(i);
    const AVMediaType type = in->codecpar->codec_type;
    input_time_bases_[index] = in->time_base;
    const std::string tag = TagToString(in->codecpar->codec_tag);
    LOG(INFO) << StringPrintf("Input Stream %d: type: %s, codec_id: %s, codec_tag: %s", index,
                              av_get_media_type_string(type) ? av_get_media_type_string(type)
                                                             : "unknown",
                              avcodec_get_name(in->codecpar->codec_id), tag.c_str());
    if (options_.types_to_ignore.count(type) > 0 || options_.codec_tags_to_drop.count(tag) > 0 ||
        left_out.count(index) > 0) {
      ignored_streams_.insert(index);
      continue;
    }
    // The text track of the chapters: the demuxer reads it into the
    // chapters and then discards it, so it delivers no packet; the muxer
    // writes it anew from the chapters this output keeps.
    if (IsChapterTextTrack(input, in)) {
      LOG(INFO) << StreamName(index, in->codecpar) << " holds the chapters, which are kept as such";
      ignored_streams_.insert(index);
      continue;
    }
    if (timecode.has_value() && index == timecode->timecode_index) {
      LOG(INFO) << StreamName(index, in->codecpar) << " is written anew from the timecode "
                << timecode->value << " of the converted video";
      ignored_streams_.insert(index);
      continue;
    }
    const bool encode = options_.types_to_encode.count(type) > 0 &&
                        (options_.encoded_stream_index < 0 ||
                         options_.encoded_stream_index == index);
    const AVCodec* encoder = nullptr;
    if (encode) {
      const AVCodecID codec_id =
          options_.codec_id != AV_CODEC_ID_NONE ? options_.codec_id : in->codecpar->codec_id;
      encoder = avcodec_find_encoder(codec_id);
      if (encoder == nullptr) {
        return util::FailedPreconditionError(
            StringPrintf("Failed to find encoder for stream %d", index));
      }
      LOG(INFO) << "Using encoder " << encoder->name << " for codec_id: "
                << avcodec_get_name(codec_id) << ", input stream: " << index;
    }
    AVStream* out = avformat_new_stream(output_, encoder);
    if (out == nullptr) {
      return util::FailedPreconditionError(StringPrintf(
          "Failed to create output stream for input stream: %d, codec_tag: %s, codec_type: %d",
          index, tag.c_str(), static_cast<int>(type)));
    }
    output_stream_of_input_[index] = out->index;
    input_stream_of_output_[out->index] = index;
    out->time_base = in->time_base;
    // What ffmpeg keeps of a stream it converts: its tags (language, handler
    // name, title) and dispositions, all but the tag naming the encoder,
    // which is the one this file was made with.
    av_dict_copy(&out->metadata, in->metadata, 0);
    out->disposition = in->disposition;
    if (timecode.has_value() && type == AVMEDIA_TYPE_VIDEO) {
      // The muxer makes a timecode track for each video stream so tagged:
      // only the converted one may keep the tag. Its track names its reel
      // from that stream's tags.
      const bool carrier = index == timecode->video_index;
      av_dict_set(&out->metadata, "timecode", carrier ? timecode->value.c_str() : nullptr, 0);
      if (carrier && !timecode->reel_name.empty()) {
        av_dict_set(&out->metadata, "reel_name", timecode->reel_name.c_str(), AV_DICT_DONT_OVERWRITE);
      }
    }
    if (encode) {
      av_dict_set(&out->metadata, "encoder",
                  (std::string(LIBAVCODEC_IDENT) + " " + encoder->name).c_str(), 0);
      if (type == AVMEDIA_TYPE_VIDEO && !(in->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
          shown < 0) {
        shown = out->index;
      }
    }
    util::Status status = encode ? SetUpEncodedStream(in, index, out, encoder, tag)
                                 : SetUpCopiedStream(in, index, out, tag);
    if (!status.ok()) return status;
  }
  // Players show a file's default video track (the muxer enables the first
  // default track of each type and no other): that is the converted picture,
  // whatever the input's flags said, and not a copy of another video track
  // beside it. Cover pictures are not tracks a player shows.
  if (shown >= 0) {
    for (unsigned k = 0; k < output_->nb_streams; ++k) {
      AVStream* out = output_->streams[k];
      const int index = static_cast<int>(k);
      if (index == shown) {
        out->disposition |= AV_DISPOSITION_DEFAULT;
      } else if (input->streams[input_stream_of_output_[index]]->codecpar->codec_type ==
                     AVMEDIA_TYPE_VIDEO &&
                 !(out->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        out->disposition &= ~AV_DISPOSITION_DEFAULT;
      }
    }
  }
  // Chapters as ffmpeg keeps them: the muxer writes them anew (a chapter
  // list and its text track), in the input's time line, which the output
  // keeps.
  const int result = CopyChapters(input, output_);
  if (result < 0) {
    return util::ResourceExhaustedError("Failed to copy the chapters: " + AVErrorToStr(result));
  }
  // The container's own tags as ffmpeg keeps them: dates and the names of
  // the program that wrote the input describe that file, not this one.
  av_dict_copy(&output_->metadata, input->metadata, 0);
  for (const char* key : {"creation_time", "company_name", "product_name", "product_version"}) {
    av_dict_set(&output_->metadata, key, nullptr, 0);
  }
  av_dict_set(&output_->metadata, "comment", "DIOPTRA Lathe", 0);
  return util::OkStatus();
}

void FfmpegEncoder::DiscardOutput() {
  FreeOutput();
  ignored_streams_.clear();
  output_stream_of_input_.clear();
  input_stream_of_output_.clear();
  frame_period_.clear();
}

util::StatusOr<std::optional<int>> FfmpegEncoder::FindStreamTheContainerRefuses() {
  std::vector<int> encoded;
  std::vector<int> copied;
  for (unsigned k = 0; k < output_->nb_streams; ++k) {
    const int index = static_cast<int>(k);
    if (encoders_.count(index) > 0) {
      encoded.push_back(index);
    } else if (TimecodeRateUnusable(output_->streams[k]) ||
               MuxerCannotDescribe(output_->streams[k], output_->oformat)) {
      return std::optional<int>(index);
    } else {
      copied.push_back(index);
    }
  }
  std::vector<int> all = encoded;
  all.insert(all.end(), copied.begin(), copied.end());
  {
    FfmpegLogCapture log;
    // The real header says again what the muxer says of one it accepts.
    if (TryMuxerHeader(all) >= 0) return std::optional<int>();
  }
  // Which one: the first that the container refuses beside the encoded
  // streams and the copied ones before it.
  std::vector<int> tried = encoded;
  {
    FfmpegLogCapture log;
    const int result = TryMuxerHeader(tried);
    if (result < 0) {
      // Not a stream to leave out: the muxer's own words are the cause.
      log.Release();
      return PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                          "Failed write header to output file: " + AVErrorToStr(result));
    }
  }
  for (int index : copied) {
    tried.push_back(index);
    FfmpegLogCapture log;
    if (TryMuxerHeader(tried) < 0) return std::optional<int>(index);
  }
  // Refused together though each was accepted: nothing to name; the header
  // of the file itself then gives the cause.
  return std::optional<int>();
}

int FfmpegEncoder::TryMuxerHeader(const std::vector<int>& output_indices) {
  AVFormatContext* trial = nullptr;
  int result = avformat_alloc_output_context2(&trial, output_->oformat, nullptr,
                                              options_.output_filename.c_str());
  if (trial == nullptr) return result < 0 ? result : AVERROR(ENOMEM);
  NullSink sink;
  constexpr int kBufferSize = 4096;
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
  AVIOContext* pb = buffer == nullptr ? nullptr
                                      : avio_alloc_context(buffer, kBufferSize, 1, &sink, nullptr,
                                                           NullSinkWrite, NullSinkSeek);
  if (pb == nullptr) {
    av_free(buffer);
    avformat_free_context(trial);
    return AVERROR(ENOMEM);
  }
  trial->pb = pb;
  trial->flags |= AVFMT_FLAG_CUSTOM_IO;
  trial->strict_std_compliance = output_->strict_std_compliance;
  result = av_dict_copy(&trial->metadata, output_->metadata, 0);
  if (result >= 0) result = CopyChapters(output_, trial);
  for (int index : output_indices) {
    if (result < 0) break;
    const AVStream* from = output_->streams[index];
    AVStream* to = avformat_new_stream(trial, nullptr);
    if (to == nullptr) {
      result = AVERROR(ENOMEM);
      break;
    }
    auto encoder = encoders_.find(index);
    result = encoder != encoders_.end()
                 ? avcodec_parameters_from_context(to->codecpar, encoder->second)
                 : avcodec_parameters_copy(to->codecpar, from->codecpar);
    if (result < 0) break;
    to->time_base = from->time_base;
    // An encoded stream gets its rate when its encoder opens; the muxer
    // makes a timecode track from the video's tag at that rate.
    to->avg_frame_rate =
        encoder != encoders_.end() ? encoder->second->framerate : from->avg_frame_rate;
    to->r_frame_rate = from->r_frame_rate;
    to->sample_aspect_ratio = from->sample_aspect_ratio;
    to->disposition = from->disposition;
    result = av_dict_copy(&to->metadata, from->metadata, 0);
  }
  if (result >= 0) result = avformat_write_header(trial, nullptr);
  avformat_free_context(trial);
  av_freep(&pb->buffer);
  avio_context_free(&pb);
  return result;
}

util::Status FfmpegEncoder::Open() {
  if (!prepared_.load() || output_ == nullptr || closed_.load()) {
    return util::FailedPreconditionError("Open needs a prepared encoder");
  }
  if (opened_.exchange(true)) return util::FailedPreconditionError("Open was already called");
  for (auto& entry : encoders_) {
    util::Status status = OpenEncoder(entry.first);
    if (!status.ok()) return status;
  }
  if (!(output_->oformat->flags & AVFMT_NOFILE)) {
    const int result = avio_open(&output_->pb, options_.output_filename.c_str(), AVIO_FLAG_WRITE);
    if (result < 0) {
      return PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                          "Failed to open output file: " + options_.output_filename + ": " +
                              AVErrorToStr(result));
    }
    created_output_file_.store(true);
    if (auto written = dioptra::WrittenBlocksAt(options_.output_filename)) {
      tap_ = std::make_unique<WriteTap>();
      tap_->written = std::move(written);
      tap_->Install(output_->pb);
    }
  }
  output_->max_interleave_delta = kMaxInterleaveDelta;
  const int result = avformat_write_header(output_, nullptr);
  if (result < 0) {
    return PeltonStatus(PeltonError::FILE_WRITE_ERROR, "Failed write header to output file: " +
                                                           options_.output_filename + ": " +
                                                           AVErrorToStr(result));
  }
  header_written_ = true;
  av_dump_format(output_, 0, options_.output_filename.c_str(), 1);
  return util::OkStatus();
}

util::Status FfmpegEncoder::SetUpEncodedStream(const AVStream* in, int input_index, AVStream* out,
                                               const AVCodec* encoder, const std::string& tag) {
  AVCodecContext* context = avcodec_alloc_context3(encoder);
  if (context == nullptr) {
    return util::InternalError("Failed allocate memory for CodecContext");
  }
  encoders_[out->index] = context;
  context->codec_tag = 0;
  DictOwner options;
  util::Status status = SetDictOpt(&options.dict, "threads", absl::StrCat(EncoderThreads()));
  if (!status.ok()) return status;
  status = SetDictOpt(&options.dict, "thread_type", "frame");
  if (!status.ok()) return status;
  const AVCodecParameters* params = in->codecpar;

  if (params->codec_type == AVMEDIA_TYPE_AUDIO) {
    context->sample_fmt = static_cast<AVSampleFormat>(params->format);
    context->sample_rate = params->sample_rate;
    context->time_base = AVRational{1, params->sample_rate};
    av_channel_layout_copy(&context->ch_layout, &params->ch_layout);
  } else if (params->codec_type == AVMEDIA_TYPE_VIDEO) {
    const char* value = nullptr;
    switch (encoder->id) {
      case AV_CODEC_ID_H264:
        status = SetDictOpt(&options.dict, "preset", "ultrafast");
        if (!status.ok()) return status;
        if (options_.quality != 0) {
          value = QualityValue(options_.quality, kVideoCodecParamsX264Low,
                               kVideoCodecParamsX264Standard, kVideoCodecParamsX264High);
          if (value == nullptr) {
            return util::InvalidArgumentError(absl::StrCat(
                "Invalid QualityProfile specified for h264 codec: ", options_.quality));
          }
          status = SetDictOpt(&options.dict, "x264-params", value);
          if (!status.ok()) return status;
        }
        break;
      case AV_CODEC_ID_DNXHD:
        options_.pix_fmt = AV_PIX_FMT_YUV422P;
        status = SetDictOpt(&options.dict, "thread_type", "slice");
        if (!status.ok()) return status;
        value = QualityValue(options_.quality, kVideoCodecProfileDnxhdLow,
                             kVideoCodecProfileDnxhdStandard, kVideoCodecProfileDnxhdHigh);
        if (value == nullptr) {
          return util::InvalidArgumentError(absl::StrCat(
              "Invalid QualityProfile specified for dnxhd codec: ", options_.quality));
        }
        status = SetDictOpt(&options.dict, "profile", value);
        if (!status.ok()) return status;
        break;
      case AV_CODEC_ID_PRORES:
        options_.pix_fmt = AV_PIX_FMT_YUV422P10LE;
        value = QualityValue(options_.quality, kVideoCodecProfileProresLow,
                             kVideoCodecProfileProresStandard, kVideoCodecProfileProresHigh);
        if (value == nullptr) {
          return util::InvalidArgumentError(absl::StrCat(
              "Invalid QualityProfile specified for prores codec: ", options_.quality));
        }
        status = SetDictOpt(&options.dict, "profile", value);
        if (!status.ok()) return status;
        break;
      case AV_CODEC_ID_VP9:
        if (LowerExtension(FormatName(options_)) == "mp4") {
          LOG(WARNING) << "Enabling VP9 encoding in MP4, this may not be"
                       << " supported in all players";
          output_->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
        }
        break;
      default:
        break;
    }
    ScaleFrameProcessor::Options scale;
    scale.width = output_video_info_.width;
    scale.height = output_video_info_.height;
    scale.pix_fmt = options_.pix_fmt;
    scale.color_range = options_.color_range;
    scale.sws_flags = SWS_BICUBIC;
    scale.keep_aspect_ratio = false;
    status = resampler_.Init(scale, output_video_info_);
    if (!status.ok()) return status;
    // The encoder works in the input stream's time base so that output
    // frames keep their decoded timestamps (variable frame rates stay in
    // step with copied audio); the frame rate still tells rate control the
    // nominal pace.
    const AVRational rate = StreamFrameRate(in);
    context->framerate = rate;
    context->time_base = in->time_base;
    if (context->time_base.num <= 0 || context->time_base.den <= 0) {
      context->time_base = rate.num > 0 ? av_inv_q(rate) : AVRational{1, 30};
    }
    frame_period_[out->index] =
        rate.num > 0 && rate.den > 0
            ? std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), context->time_base))
            : 1;
    if (options_.keep_display_matrix) {
      size_t size = 0;
      const uint8_t* matrix = av_stream_get_side_data(in, AV_PKT_DATA_DISPLAYMATRIX, &size);
      if (matrix != nullptr) {
        uint8_t* copy = av_stream_new_side_data(out, AV_PKT_DATA_DISPLAYMATRIX, size);
        if (copy == nullptr) return util::ResourceExhaustedError("Failed to copy the display matrix");
        std::copy(matrix, matrix + size, copy);
      }
    }
    context->color_primaries = params->color_primaries;
    context->color_trc = params->color_trc;
    context->colorspace = params->color_space;
    context->chroma_sample_location = params->chroma_location;
    context->sample_aspect_ratio = output_video_info_.sample_aspect_ratio;
    out->sample_aspect_ratio = output_video_info_.sample_aspect_ratio;
    context->width = output_video_info_.width;
    context->height = output_video_info_.height;
    context->bit_rate = options_.bit_rate;
    context->pix_fmt = options_.pix_fmt;
    context->color_range = options_.color_range;
  }
  if (output_->oformat->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  PendingEncoder& pending = pending_encoders_[out->index];
  pending.codec = encoder;
  pending.options = options.dict;
  options.dict = nullptr;
  pending.input_index = input_index;
  pending.tag = tag;
  return util::OkStatus();
}

namespace {

// "Failed to open the h264 encoder (libx264) for 2001x1001 yuv420p video:
// width not divisible by 2 (2001x1001)".
util::Status EncoderRefusal(const AVCodecContext* context, const AVCodec* encoder,
                            const std::string& cause) {
  std::string codec = std::string("the ") + avcodec_get_name(encoder->id) + " encoder";
  if (std::strcmp(encoder->name, avcodec_get_name(encoder->id)) != 0) {
    codec += std::string(" (") + encoder->name + ")";
  }
  std::string what;
  if (context->codec_type == AVMEDIA_TYPE_VIDEO) {
    const char* format = av_get_pix_fmt_name(context->pix_fmt);
    what = StringPrintf(" for %dx%d %s video", context->width, context->height,
                        format != nullptr ? format : "unknown");
  } else if (context->codec_type == AVMEDIA_TYPE_AUDIO) {
    what = StringPrintf(" for %d Hz audio", context->sample_rate);
  }
  return util::InternalError("Failed to open " + codec + what + ": " + cause);
}

}  // namespace

util::Status FfmpegEncoder::OpenEncoder(int output_index) {
  AVCodecContext* context = encoders_[output_index];
  AVStream* out = output_->streams[output_index];
  PendingEncoder& pending = pending_encoders_[output_index];
  const AVCodec* encoder = pending.codec;
  DictOwner options;
  std::swap(options.dict, pending.options);
  const int input_index = pending.input_index;
  const std::string tag = pending.tag;
  int result = 0;
  std::string cause;
  {
    // An encoder says why it refuses its settings only in its log ("width
    // not divisible by 2"); avcodec_open2 returns a bare "Invalid argument"
    // or "Generic error in an external library".
    FfmpegLogCapture log;
    result = avcodec_open2(context, encoder, &options.dict);
    if (result < 0) cause = log.FirstError();
    log.Release();
  }
  if (result < 0) {
    if (cause.empty()) cause = AVErrorToStr(result);
    // An encoder refused one of its threads (x264) says only that it failed.
    const int refused = util::ThreadRefusal();
    if (refused != 0) cause += " (" + util::RefusedCause("thread", refused) + ")";
    return EncoderRefusal(context, encoder, cause);
  }
  result = avcodec_parameters_from_context(out->codecpar, context);
  if (result < 0) {
    return util::InternalError(StringPrintf(
        "Failed to copy encoder parameters for input stream: %d codec_tag: %s. Error: %s",
        input_index, tag.c_str(), AVErrorToStr(result).c_str()));
  }
  out->time_base = context->time_base;
  out->avg_frame_rate = context->framerate;
  return util::OkStatus();
}

util::Status FfmpegEncoder::SetUpCopiedStream(const AVStream* in, int input_index, AVStream* out,
                                              const std::string& tag) {
  const int type = static_cast<int>(in->codecpar->codec_type);
  const int result = avcodec_parameters_copy(out->codecpar, in->codecpar);
  if (result < 0) {
    return util::FailedPreconditionError(StringPrintf(
        "Failed to copy codec parameters for input stream: %d codec_tag: %s, codec_type: %d. "
        "Error: %s",
        input_index, tag.c_str(), type, AVErrorToStr(result).c_str()));
  }
  const AVCodecID codec_id = in->codecpar->codec_id;
  if (codec_id != AV_CODEC_ID_NONE) {
    unsigned int own_tag = 0;
    if (output_->oformat->codec_tag != nullptr &&
        av_codec_get_tag2(output_->oformat->codec_tag, codec_id, &own_tag)) {
      out->codecpar->codec_tag = own_tag;
    } else {
      const std::string message =
          std::string("Failed to find codec tag for codec: ") + avcodec_get_name(codec_id);
      if (in->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ||
          in->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        LOG(ERROR) << message;
        return PeltonStatus(PeltonError::INVALID_ARGUMENT_ERROR,
                            message + ". " + StreamName(input_index, in->codecpar) +
                                " cannot be stored in a " +
                                ContainerName(FormatName(options_), output_->oformat) +
                                " file");
      }
      // Not a fault: the stream keeps its own tag, and the trial header
      // decides whether the container holds it.
      LOG(INFO) << message << "; " << StreamName(input_index, in->codecpar)
                << " keeps its tag '" << tag << "'";
    }
  }
  out->sample_aspect_ratio = in->sample_aspect_ratio;
  // A timecode track's sample description is written from its frame rate.
  out->avg_frame_rate = in->avg_frame_rate;
  out->r_frame_rate = in->r_frame_rate;
  return util::OkStatus();
}

util::Status FfmpegEncoder::PrepareVideoBuffer(AVDatagram* datagram) {
  if (datagram == nullptr) return util::InvalidArgumentError("PrepareVideoBuffer called with null");
  return datagram->AllocateFrameBuffer(options_.pix_fmt, output_video_info_.width,
                                       output_video_info_.height);
}

AVCodecContext* FfmpegEncoder::GetCodecContext(int output_stream_index) const {
  auto found = encoders_.find(output_stream_index);
  return found == encoders_.end() ? nullptr : found->second;
}

util::Status FfmpegEncoder::Write(AVDatagram* datagram) {
  if (datagram == nullptr) {
    return util::InvalidArgumentError("Write may not be called with null datagram");
  }
  if (!header_written_.load() || closed_.load()) {
    return util::FailedPreconditionError("Write called on an encoder that is not open");
  }
  const int input_index = datagram->GetStreamIndex();
  if (ignored_streams_.count(input_index) > 0) return util::OkStatus();
  util::Status status = WriteAllAvailablePackets();
  if (!status.ok()) return status;
  auto found = output_stream_of_input_.find(input_index);
  if (found == output_stream_of_input_.end()) {
    return util::FailedPreconditionError(
        StringPrintf("Received packet with an unknown stream index: %d", input_index));
  }
  const int output_index = found->second;
  if (datagram->isDecoded()) {
    if (encoders_.count(output_index) == 0) {
      return util::FailedPreconditionError(
          StringPrintf("Received a frame for stream %d, which is not encoded", input_index));
    }
    util::StatusOr<AVFrame**> frame = resampler_.Resample(datagram);
    if (!frame.ok()) return frame.status();
    AVFrame* converted = *frame.value();
    // The resampler's own frame carries no timestamps of its own.
    if (converted != *datagram->GetFrame()) {
      converted->pts = (*datagram->GetFrame())->pts;
    }
    return SendFrame(converted, output_index);
  }
  AVPacket* packet = datagram->GetPacket();
  packet->stream_index = output_index;
  av_packet_rescale_ts(packet, input_time_bases_[input_index],
                       output_->streams[output_index]->time_base);
  return WritePacket(packet);
}

util::Status FfmpegEncoder::SendFrame(AVFrame* frame, int output_index) {
  frames_sent_.fetch_add(1);
  int64_t pts = frame->pts;
  auto last = last_pts_.find(output_index);
  if (last != last_pts_.end() && (pts == AV_NOPTS_VALUE || pts <= last->second)) {
    pts = last->second + frame_period_[output_index];
  } else if (pts == AV_NOPTS_VALUE) {
    pts = 0;
  }
  last_pts_[output_index] = pts;
  frame->pts = pts;
  // Timestamps other than pts mean nothing to the encoder and mislead some.
  frame->pkt_dts = AV_NOPTS_VALUE;
  frame->pict_type = AV_PICTURE_TYPE_NONE;
  const int result = avcodec_send_frame(encoders_[output_index], frame);
  if (result < 0) {
    return util::FailedPreconditionError("Failed to send frame to encoder: " +
                                         AVErrorToStr(result));
  }
  return util::OkStatus();
}

util::Status FfmpegEncoder::WritePacket(AVPacket* packet) {
  const int result = av_interleaved_write_frame(output_, packet);
  if (result < 0) {
    return PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                        "Failed to write encoded packet to " + options_.output_filename + ": " +
                            AVErrorToStr(result));
  }
  packets_written_.fetch_add(1);
  return util::OkStatus();
}

int FfmpegEncoder::GetEncodedPacket(AVPacket* packet) {
  bool again = false;
  for (auto& entry : encoders_) {
    const int result = avcodec_receive_packet(entry.second, packet);
    if (result == 0) {
      packet->stream_index = entry.first;
      packets_received_.fetch_add(1);
      av_packet_rescale_ts(packet, entry.second->time_base,
                           output_->streams[entry.first]->time_base);
      return 0;
    }
    if (result == AVERROR(EAGAIN)) {
      again = true;
    } else if (result != AVERROR_EOF) {
      return result;
    }
  }
  return again ? AVERROR(EAGAIN) : AVERROR_EOF;
}

util::Status FfmpegEncoder::WriteAllAvailablePackets() {
  AVDatagram scratch;
  for (;;) {
    const int result = GetEncodedPacket(scratch.GetPacket());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return util::OkStatus();
    if (result < 0) {
      return util::FailedPreconditionError("Failed to get packet from encoder: " +
                                           AVErrorToStr(result));
    }
    util::Status status = WritePacket(scratch.GetPacket());
    av_packet_unref(scratch.GetPacket());
    if (!status.ok()) return status;
    encoded_packets_written_.fetch_add(1);
  }
}

util::Status FfmpegEncoder::Flush() {
  std::string first_failure;
  for (auto& entry : encoders_) {
    const int result = avcodec_send_frame(entry.second, nullptr);
    if (result < 0 && result != AVERROR_EOF) {
      const std::string text = AVErrorToStr(result);
      LOG(ERROR) << "Failed to close stream " << entry.first << ":" << text;
      if (first_failure.empty()) first_failure = text;
    }
  }
  if (!first_failure.empty()) {
    return util::FailedPreconditionError("Failed to flush one or more encoders: " + first_failure);
  }
  return util::OkStatus();
}

util::Status FfmpegEncoder::Close() {
  if (closed_.exchange(true)) return util::OkStatus();
  if (!initialized_.load()) return util::OkStatus();
  util::Status status;
  if (header_written_.load()) {
    status = WriteAllAvailablePackets();
    if (status.ok()) status = Flush();
    if (status.ok()) status = WriteAllAvailablePackets();
    LOG(INFO) << StringPrintf("Encoder stats> Frames encoded: %d, Total packets written: %d",
                              static_cast<int>(packets_received_.load()),
                              static_cast<int>(packets_written_.load()));
    // The trailer goes out even after a failed drain: the file then ends
    // properly with what was written.
    const int result = av_write_trailer(output_);
    if (result < 0 && status.ok()) {
      status = PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                            "Failed to write video trailer to " + options_.output_filename + ": " +
                                AVErrorToStr(result));
    }
  }
  if (output_ != nullptr && !(output_->oformat->flags & AVFMT_NOFILE) && output_->pb != nullptr) {
    if (tap_) tap_->Remove(output_->pb);
    tap_.reset();
    const int result = avio_closep(&output_->pb);
    if (result < 0 && status.ok()) {
      status = PeltonStatus(PeltonError::FILE_WRITE_ERROR,
                            "Failed to close video file " + options_.output_filename + ": " +
                                AVErrorToStr(result));
    }
  }
  FreeOutput();
  return status;
}

void FfmpegEncoder::FreeOutput() {
  for (auto& entry : pending_encoders_) av_dict_free(&entry.second.options);
  pending_encoders_.clear();
  for (auto& entry : encoders_) avcodec_free_context(&entry.second);
  encoders_.clear();
  if (output_ != nullptr) {
    avformat_free_context(output_);
    output_ = nullptr;
  }
}

}  // namespace vr_pelton
