/*
 * Builds small clips with ffmpeg, sometimes cuts or fakes their bytes, and compares what
 * FfmpegDecoder reports and returns with what ffprobe or ffmpeg says of the same file. Most tests
 * follow the order the decoder needs: fill Options, call Init, then loop on Read until its status
 * is not ok, and check both the count and that last status. Seek is tested by the pts of the first
 * frame read after it. Damaged inputs are checked for the error code, the message and its
 * persistence, since a cut file must never pass for a finished one. The last test drives
 * SynchronizedDecoderList, which reads several files together.
 */
#include "vr/pelton/editor/ffmpeg/ffmpeg_decoder.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/ffmpeg/synchronized_decoder_list.h"
#include "vr/pelton/editor/ffmpeg/test_clips.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One second at 25 frames per second, so a clip made from this has 25 pictures, a count that later
// tests rely on. The trailing space lets another input or the codec arguments be appended
// directly; inputs have to come before the output options.
constexpr char kPicture[] = "-f lavfi -i testsrc=duration=1:size=160x96:rate=25 ";
constexpr char kTone[] = "-f lavfi -i sine=duration=1 ";

class FfmpegDecoderTest : public test::ClipsFixture {};

// Only video is decoded, so the packets of an audio stream come out raw, or are dropped when
// `decoded_only` is set.
FfmpegDecoder::Options VideoOptions(const std::string& path, bool decoded_only = false) {
  FfmpegDecoder::Options options;
  options.input_filename = path;
  options.types_to_decode = {AVMEDIA_TYPE_VIDEO};
  options.decoded_only = decoded_only;
  return options;
}

// Reads both forms that ffprobe prints: "25/1" for rates and time bases, "1:2" for aspect ratios.
// Text such as "N/A" also splits into two parts, but neither is a number, so it gives 0/1.
AVRational ParseRational(const std::string& text) {
  std::vector<std::string> parts = absl::StrSplit(text, absl::ByAnyChar("/:"));
  AVRational r{0, 1};
  if (parts.size() == 2 && absl::SimpleAtoi(parts[0], &r.num) && absl::SimpleAtoi(parts[1], &r.den)) {
    return r;
  }
  // A fresh value rather than `r`, because a failed parse may have filled the numerator already:
  // "30/x" would leave 30 in it.
  return AVRational{0, 1};
}

// The oracle is ffprobe: every field of the VideoInfo that ffprobe reports,
// with ffprobe's YUVJ formats read as the plain format with full range.
TEST_F(FfmpegDecoderTest, VideoInfoAgreesWithFfprobe) {
  // The expected format and range are written out here as well as taken from ffprobe, so the test
  // also notices when a clip was not encoded as its case intends.
  struct Case {
    const char* name;
    std::string args;
    AVPixelFormat want_format;
    bool full_range;
  } cases[] = {
      {"yuv420p.mp4", std::string(kPicture) + kTone + "-c:v libx264 -pix_fmt yuv420p -c:a aac",
       AV_PIX_FMT_YUV420P, false},
      {"yuvj420p.mp4", std::string(kPicture) + "-c:v libx264 -pix_fmt yuvj420p",
       AV_PIX_FMT_YUV420P, true},
      {"yuv422p.mov", std::string(kPicture) + "-c:v libx264 -pix_fmt yuv422p",
       AV_PIX_FMT_YUV422P, false},
      {"anamorphic.mp4", std::string(kPicture) + "-vf setsar=1/2 -c:v libx264 -pix_fmt yuv420p",
       AV_PIX_FMT_YUV420P, false},
      // Matroska states no duration per stream, only the container's.
      {"no_stream_duration.mkv", std::string(kPicture) + "-c:v libx264 -pix_fmt yuv420p",
       AV_PIX_FMT_YUV420P, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Ffmpeg(c.name, c.args);
    auto probe = test::Probe(path, "-select_streams v:0",
                             "stream=width,height,pix_fmt,color_range,codec_name,r_frame_rate,time_base,"
                             "duration,bit_rate,sample_aspect_ratio");
    // The container's duration is fetched apart from the stream's, as the fallback for files whose
    // stream has none.
    auto format = test::Probe(path, "", "format=duration");
    FfmpegDecoder decoder(VideoOptions(path));
    ASSERT_TRUE(decoder.Init().ok());
    ASSERT_TRUE(decoder.HasVideoInfo());
    const VideoInfo& info = decoder.GetVideoInfo();
    EXPECT_EQ(info.file_path, path);
    EXPECT_EQ(std::to_string(info.width), probe["width"]);
    EXPECT_EQ(std::to_string(info.height), probe["height"]);
    // ffprobe may answer with a YUVJ name, so its format goes through the same conversion before
    // the comparison. The next check against `want_format` does not depend on that conversion.
    EXPECT_EQ(info.pix_fmt,
              ConvertToNonJpegPixelFormat(av_get_pix_fmt(probe["pix_fmt"].c_str())).value());
    EXPECT_EQ(info.pix_fmt, c.want_format);
    // ffprobe names the range ("tv", "pc") only when the stream states one.
    const int range = av_color_range_from_name(probe["color_range"].c_str());
    // The lookup returns a negative number for a name it does not know, which here means that the
    // stream states no range.
    EXPECT_EQ(info.color_range, range < 0 ? AVCOL_RANGE_UNSPECIFIED : range)
        << probe["color_range"];
    EXPECT_EQ(info.color_range == AVCOL_RANGE_JPEG, c.full_range);
    EXPECT_EQ(avcodec_get_name(info.codec_id), probe["codec_name"]);
    const AVRational rate = ParseRational(probe["r_frame_rate"]);
    EXPECT_EQ(av_cmp_q(info.frame_rate, rate), 0) << probe["r_frame_rate"];
    const AVRational tb = ParseRational(probe["time_base"]);
    EXPECT_EQ(info.time_base, static_cast<double>(tb.num) / tb.den);
    const AVRational sar = ParseRational(probe["sample_aspect_ratio"]);
    EXPECT_EQ(av_cmp_q(info.sample_aspect_ratio, sar), 0) << probe["sample_aspect_ratio"];
    int64_t bit_rate = 0;
    // ffprobe prints a number only when the stream's bit rate is known; otherwise the parse fails
    // and the field is not compared.
    if (absl::SimpleAtoi(probe["bit_rate"], &bit_rate)) {
      EXPECT_EQ(info.bit_rate, bit_rate);
    }
    double seconds = 0;
    const bool stream_duration = absl::SimpleAtod(probe["duration"], &seconds);
    if (!stream_duration) {
      ASSERT_TRUE(absl::SimpleAtod(format["duration"], &seconds));
    }
    EXPECT_NEAR(info.duration_ms, seconds * 1000, 1.0);
    // Guards against both sides agreeing on a duration near zero: every clip here lasts about one
    // second.
    EXPECT_GT(info.duration_ms, 900);
  }
}

// Decoded pictures live in the decoder's own pooled buffers, with strides
// padded as each codec asks: every row of every plane must still hold what
// ffmpeg's command line decodes (its raw output is the oracle). Sizes are
// odd and planes above a megabyte, so the mapped buffers are the ones read.
TEST_F(FfmpegDecoderTest, DecodedPlanesMatchFfmpegRowForRow) {
  // The cases vary what the row arithmetic depends on: chroma halved both ways (4:2:0), halved in
  // width only (4:2:2), not halved (4:4:4), and samples of one or two bytes. MPEG-4 adds a second
  // codec.
  struct Case {
    const char* name;
    const char* codec;
    const char* pix_fmt;
  } cases[] = {
      {"rows_420.mp4", "libx264", "yuv420p"},
      {"rows_422p10.mp4", "libx264", "yuv422p10le"},
      {"rows_444.mkv", "libx264", "yuv444p"},
      {"rows_mpeg4.mp4", "mpeg4", "yuv420p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Ffmpeg(c.name, std::string("-f lavfi -i testsrc2=size=1202x998:rate=25 ") +
                                                "-frames:v 6 -g 3 -c:v " + c.codec + " -pix_fmt " +
                                                c.pix_fmt);
    // Raw video output holds the frames back to back, plane after plane, with no padding at the
    // row ends. It can therefore be walked with one running offset.
    const std::string raw = Ffmpeg(std::string(c.name) + ".raw",
                                   "-i '" + path + "' -f rawvideo -pix_fmt " + c.pix_fmt);
    std::ifstream in(raw, std::ios::binary);
    const std::vector<char> want((std::istreambuf_iterator<char>(in)), {});
    FfmpegDecoder decoder(VideoOptions(path, /*decoded_only=*/true));
    ASSERT_TRUE(decoder.Init().ok());
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(av_get_pix_fmt(c.pix_fmt));
    // Samples deeper than 8 bits are stored in two bytes each, so yuv422p10le doubles every row's
    // byte count.
    const int pixel_bytes = desc->comp[0].depth > 8 ? 2 : 1;
    size_t offset = 0;
    int frames = 0;
    AVDatagram datagram;
    for (util::Status status = decoder.Read(&datagram); status.ok();
         status = decoder.Read(&datagram), ++frames) {
      const AVFrame* frame = datagram.frame();
      ASSERT_EQ(frame->format, av_get_pix_fmt(c.pix_fmt));
      // All the listed formats are planar with exactly three planes; a format with interleaved
      // chroma or an alpha plane would need a different walk.
      for (int plane = 0; plane < 3; ++plane) {
        const int shift_x = plane == 0 ? 0 : desc->log2_chroma_w;
        const int shift_y = plane == 0 ? 0 : desc->log2_chroma_h;
        // The shift rounds up, as chroma sizes do. For 4:2:0 at 1202x998 the luma rows are 1202
        // bytes and the chroma planes 601x499; for 10-bit 4:2:2 a chroma row is 601 * 2 = 1202
        // bytes.
        const int row_bytes = AV_CEIL_RSHIFT(frame->width, shift_x) * pixel_bytes;
        for (int y = 0; y < AV_CEIL_RSHIFT(frame->height, shift_y); ++y) {
          // Must come before the comparison: a surplus decoded frame would otherwise make memcmp
          // read past the end of `want`.
          ASSERT_LE(offset + row_bytes, want.size());
          // The decoded side steps by linesize, which includes padding, while the expected side
          // steps by the visible bytes alone. Widening `y` keeps the product out of 32-bit
          // arithmetic.
          ASSERT_EQ(memcmp(frame->data[plane] + int64_t{y} * frame->linesize[plane],
                           want.data() + offset, row_bytes), 0)
              << "frame " << frames << " plane " << plane << " row " << y;
          offset += row_bytes;
        }
      }
    }
    EXPECT_EQ(frames, 6);
    // Together with the frame count this shows that neither side has pictures left over. The loop
    // ends on any status that is not ok, so an early failure shows up here too.
    EXPECT_EQ(offset, want.size());
  }
}

// Separates three outcomes: a missing or empty file is a read error, a file with unusable contents
// is a format error, and an audio-only file opens normally but has no VideoInfo.
TEST_F(FfmpegDecoderTest, FilesThatAreNotVideosAreRefusedOrHaveNoVideoInfo) {
  const std::string empty = Path("empty.mp4");
  std::ofstream(empty).close();
  const std::string text = Path("text.mp4");
  std::ofstream(text) << "this is not a video, only a few words of text\n";
  const std::string audio = Ffmpeg("audio_only.m4a", std::string(kTone) + "-c:a aac");
  struct Case {
    std::string path;
    bool ok;
    int code;  // editor code of a refusal
    const char* message_start;
  } cases[] = {
      {empty, false, PeltonError::FILE_READ_ERROR, "Unable to open file"},
      {Path("missing.mp4"), false, PeltonError::FILE_READ_ERROR, "Unable to open file"},
      {text, false, PeltonError::FILE_FORMAT_ERROR, "Unable to open file: "},
      {audio, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FfmpegDecoder decoder(VideoOptions(c.path));
    util::Status status = decoder.Init();
    EXPECT_EQ(status.ok(), c.ok) << status;
    if (!c.ok) {
      // Codes are numbers within one error space, so the space is checked before the code is given
      // a meaning.
      EXPECT_EQ(status.error_space(), PeltonErrorSpace::Get());
      EXPECT_EQ(status.code(), c.code);
      EXPECT_THAT(status.message(), StartsWith(c.message_start));
    }
    EXPECT_FALSE(decoder.HasVideoInfo());
  }
  FfmpegDecoder decoder(VideoOptions(audio));
  ASSERT_TRUE(decoder.Init().ok());
  EXPECT_TRUE(decoder.HasAudio());
  // A second Init on an open decoder is refused rather than reopening the file.
  EXPECT_EQ(decoder.Init().message(), "Init was already called");
}

// An MP4 file whose movie box came last and was cut off is refused with
// where the file stops among its boxes; other unreadable files keep
// ffmpeg's words alone.
TEST_F(FfmpegDecoderTest, AFileCutBeforeItsMovieBoxSaysWhereItStops) {
  // Without `+faststart` ffmpeg writes the movie box after the media data, which is the layout
  // these cuts need.
  const std::string whole = Ffmpeg(
      "moov_last.mp4", std::string(kPicture) + "-c:v libx264 -pix_fmt yuv420p");
  std::ifstream in(whole, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A box starts with a 4-byte size followed by its 4-byte type, so the box begins 4 bytes before
  // the name. The search runs backwards because the movie box is the last one.
  const size_t moov = bytes.rfind("moov") - 4;
  const size_t mdat = bytes.find("mdat") - 4;
  ASSERT_LT(mdat, moov);
  // A box header with a 64-bit size.
  auto large_box = [](const std::string& type, uint64_t size) {
    // A size field of 1 says that the real size follows the type as 64 bits. The length is passed
    // explicitly because the literal contains zero bytes, at which a plain C string would end.
    std::string header("\0\0\0\1", 4);
    header += type;
    // Most significant byte first, as MP4 stores its numbers: 1 << 20 becomes 00 00 00 00 00 10 00
    // 00.
    for (int i = 7; i >= 0; --i) header += static_cast<char>(size >> (8 * i) & 0xff);
    return header;
  };
  // Everything ahead of the media data, so that a made-up box appended to it starts exactly on a
  // box boundary.
  const std::string ftyp = bytes.substr(0, mdat);
  // The cuts fall halfway through 'mdat', exactly at its end, and inside a hand-made 'mdat' with a
  // 64-bit size. That one claims 1048576 bytes including its header but has only 1000 bytes after
  // it, so its stated end is the length of `ftyp` plus 1048576.
  struct Case {
    const char* name;
    std::string contents;
    std::string want;  // empty: no description of the boxes
  } cases[] = {
      {"in_mdat.mp4", bytes.substr(0, (mdat + moov) / 2),
       "inside its 'mdat' box, which reaches byte "},
      {"after_mdat.mp4", bytes.substr(0, moov), ": the file has no 'moov' box: it ends at byte "},
      {"in_large_mdat.mp4", ftyp + large_box("mdat", 1 << 20) + std::string(1000, '\0'),
       absl::StrCat("inside its 'mdat' box, which reaches byte ", ftyp.size() + (1 << 20),
                    ", and it has no 'moov' box")},
      {"text.mp4", "this is not a video, only a few words of text\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    std::ofstream(path, std::ios::binary) << c.contents;
    FfmpegDecoder decoder(VideoOptions(path));
    const util::Status status = decoder.Init();
    EXPECT_EQ(status.code(), PeltonError::FILE_FORMAT_ERROR) << status;
    EXPECT_THAT(status.message(), StartsWith("Unable to open file: "));
    if (!c.want.empty()) {
      EXPECT_THAT(status.message(), HasSubstr(path + ": "));
      EXPECT_THAT(status.message(), HasSubstr(c.want));
    } else {
      // A file that is not made of boxes must not get a description of them.
      EXPECT_THAT(status.message(), ::testing::Not(HasSubstr("box")));
    }
  }
  // The movie box cut before its video track: nothing to convert.
  const std::string early = Path("in_moov.mp4");
  // The 120 bytes count from the start of the movie box, so its 8-byte header leaves 112 bytes of
  // contents.
  std::ofstream(early, std::ios::binary) << bytes.substr(0, moov + 120);
  FfmpegDecoder decoder(VideoOptions(early));
  const util::Status status = decoder.Init();
  EXPECT_EQ(status.code(), PeltonError::FILE_FORMAT_ERROR) << status;
  // The movie box is the last in the whole file, so the end it claims is the size of the uncut
  // file.
  EXPECT_EQ(status.message(), absl::StrCat("Unable to read the movie box of ", early,
                                           ": the file ends at byte ", moov + 120,
                                           " inside its 'moov' box, which reaches byte ",
                                           bytes.size()));
}

// Runs one clip in three ways: video decoded with audio packets passed through, decoded frames
// only, and nothing decoded, so that every packet comes out raw.
TEST_F(FfmpegDecoderTest, ReadsEveryFrameThenEofForever) {
  const std::string path =
      Ffmpeg("read.mp4", std::string(kPicture) + kTone +
                             "-c:v libx264 -pix_fmt yuv420p -c:a aac -movflags +faststart");
  struct Case {
    bool decoded_only;
    std::set<AVMediaType> types;
  } cases[] = {{false, {AVMEDIA_TYPE_VIDEO}}, {true, {AVMEDIA_TYPE_VIDEO}}, {false, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.decoded_only << " " << c.types.size());
    FfmpegDecoder::Options options = VideoOptions(path, c.decoded_only);
    options.types_to_decode = c.types;
    FfmpegDecoder decoder(options);
    ASSERT_TRUE(decoder.Init().ok());
    EXPECT_EQ(decoder.GetProgress(), 0.0);
    AVDatagram d;
    int frames = 0, audio_packets = 0, video_packets = 0;
    util::Status status;
    while ((status = decoder.Read(&d)).ok()) {
      if (d.isDecoded()) {
        ++frames;
        EXPECT_EQ(d.GetStreamIndex(), decoder.video_stream_index());
        EXPECT_NE(d.frame()->pts, AV_NOPTS_VALUE);
      } else if (decoder.GetContext()->streams[d.GetStreamIndex()]->codecpar->codec_type ==
                 AVMEDIA_TYPE_AUDIO) {
        ++audio_packets;
      } else {
        ++video_packets;
      }
    }
    EXPECT_TRUE(decoder.IsEof(status)) << status;
    EXPECT_EQ(status.message(), "Decoder has reached EOF");
    EXPECT_EQ(decoder.Read(&d).message(), "Decoder has reached EOF");
    // `d` may have held a frame from the last successful Read; a Read that fails must not leave it
    // looking like a decoded one.
    EXPECT_FALSE(d.isDecoded());
    // Progress is the byte position of the last packet over the file size. With `+faststart` the
    // media data comes last, so the final packet lies close to the end of the file.
    EXPECT_GT(decoder.GetProgress(), 0.9);
    if (c.types.empty()) {
      EXPECT_EQ(frames, 0);
      // One packet per picture: 25 for the one-second clip.
      EXPECT_EQ(video_packets, 25);
      EXPECT_FALSE(decoder.HasVideoInfo());
      EXPECT_EQ(decoder.Seek(0).message(),
                "FfmpegDecoder::Seek() called but no stream open for decoding");
    } else {
      EXPECT_EQ(frames, 25);
      // Raw audio packets must appear when they are allowed and must be dropped when
      // `decoded_only` is set.
      EXPECT_EQ(audio_packets > 0, !c.decoded_only);
    }
  }
}

struct Keyframe {
  int64_t pts;
  bool key;
};

// The oracle is ffprobe's packet list: after a seek the first frame is the
// key frame at or before the target.
TEST_F(FfmpegDecoderTest, SeekLandsOnTheKeyFrameAtOrBeforeTheTarget) {
  // Fixing both key frame intervals at 10 and turning scene cuts off puts key frames at pictures
  // 0, 10, 20, 30 and 40 of the 50. Without B-frames the packets are also in display order, so the
  // collected pts ascend.
  const std::string path =
      Ffmpeg("gop.mp4", "-f lavfi -i testsrc=duration=2:size=160x96:rate=25 -c:v libx264 "
                        "-pix_fmt yuv420p -bf 0 -x264-params keyint=10:min-keyint=10:scenecut=0");
  std::vector<int64_t> keys;
  const std::vector<std::string> lines = absl::StrSplit(
           test::Run("ffprobe -v error -select_streams v:0 -show_entries packet=pts,flags -of "
                     "csv=p=0 '" + path + "'"),
           '\n');
  for (const std::string& line : lines) {
    std::vector<std::string> f = absl::StrSplit(line, ',');
    int64_t pts;
    // The size check skips the empty piece after the last newline; 'K' in the flags marks a key
    // frame.
    if (f.size() >= 2 && absl::SimpleAtoi(f[0], &pts) && f[1].find('K') != std::string::npos) {
      keys.push_back(pts);
    }
  }
  ASSERT_EQ(keys.size(), 5u);
  FfmpegDecoder decoder(VideoOptions(path, true));
  ASSERT_TRUE(decoder.Init().ok());
  const AVStream* stream = decoder.GetContext()->streams[decoder.video_stream_index()];
  // The order includes jumps backwards (0.55 to 0.5, 0.99 to 0.0), since one decoder serves them
  // all. In pictures, 0.3 is 15 and lands on 10, 0.55 is 27.5 and lands on 20, and 0.99 is 49.5
  // and lands on 40.
  for (double position : {0.0, 0.3, 0.55, 0.5, 0.99, 0.0}) {
    SCOPED_TRACE(position);
    ASSERT_TRUE(decoder.Seek(position).ok());
    const int64_t target = static_cast<int64_t>(stream->duration * position);
    // The keys ascend, so the last one not past the target wins; the first key is the answer when
    // no later one qualifies.
    int64_t want = keys[0];
    for (int64_t k : keys) {
      if (k <= target) want = k;
    }
    AVDatagram d;
    ASSERT_TRUE(decoder.Read(&d).ok());
    EXPECT_EQ(d.frame()->pts, want);
    EXPECT_TRUE(d.frame()->key_frame);
  }
  // Positions beyond either end of 0 to 1 are refused, not clamped.
  EXPECT_THAT(decoder.Seek(1.5).message(),
              testing::EndsWith("FfmegDecoder::Seek invoked with invalid position1.5"));
  EXPECT_FALSE(decoder.Seek(-0.1).ok());
}

TEST_F(FfmpegDecoderTest, SeeksByTheContainerDurationWhenTheStreamHasNone) {
  const std::string path =
      Ffmpeg("seek.mkv", "-f lavfi -i testsrc=duration=2:size=160x96:rate=25 -c:v libx264 "
                         "-pix_fmt yuv420p -bf 0 -x264-params keyint=10:min-keyint=10:scenecut=0");
  FfmpegDecoder decoder(VideoOptions(path, true));
  ASSERT_TRUE(decoder.Init().ok());
  // Makes sure that the fallback is really what is tested: if the stream had a duration, Seek
  // would use that instead.
  ASSERT_EQ(decoder.GetContext()->streams[0]->duration, AV_NOPTS_VALUE);
  ASSERT_TRUE(decoder.Seek(0.6).ok());
  AVDatagram d;
  ASSERT_TRUE(decoder.Read(&d).ok());
  // Key frames every 400 ms (Matroska's time base is 1 ms); 60% of 2 s is
  // 1.2 s, itself a key frame.
  EXPECT_EQ(d.frame()->pts, 1200);
}

// Packets of a file cut short: the demuxer's read error is an error, never
// the end of the input.
TEST_F(FfmpegDecoderTest, ATruncatedFileIsAnErrorNotAnEnd) {
  const std::string whole = Ffmpeg(
      "whole.mp4", "-f lavfi -i testsrc=duration=2:size=160x96:rate=25 -c:v libx264 "
                   "-pix_fmt yuv420p -movflags +faststart");
  std::ifstream in(whole, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string cut = Path("cut.mp4");
  // The index sits at the front thanks to `+faststart`, so a cut at 60% falls in the media data
  // and Init can still succeed.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10);
  FfmpegDecoder::Options options = VideoOptions(cut);
  // With nothing decoded, the count below is of the demuxer's packets alone, unaffected by any
  // decoder delay.
  options.types_to_decode.clear();
  FfmpegDecoder decoder(options);
  ASSERT_TRUE(decoder.Init().ok());
  AVDatagram d;
  util::Status status;
  int packets = 0;
  while ((status = decoder.Read(&d)).ok()) ++packets;
  EXPECT_GT(packets, 5);
  // The whole clip has 2 * 25 = 50 pictures, so fewer packets prove that the cut removed some.
  EXPECT_LT(packets, 50);
  EXPECT_EQ(status.error_space(), PeltonErrorSpace::Get()) << status;
  EXPECT_EQ(status.code(), PeltonError::FILE_READ_ERROR) << status;
  EXPECT_THAT(status.message(), StartsWith("Failed to read input file " + cut + ": "));
  EXPECT_FALSE(decoder.IsEof(decoder.Read(&d)));
}

// A file cut inside its media data still gives every picture that ffmpeg
// decodes from it, those queued in the frame threads and the reordering
// buffer included, and only then its read error.
TEST_F(FfmpegDecoderTest, ACutFileGivesEveryDecodablePictureBeforeItsError) {
  // The default x264 settings use B-frames, which hold pictures back for reordering; ultrafast
  // uses none. The fragmented file keeps its sample index in each fragment instead of one index at
  // the front, so a cut shows itself differently there.
  struct Case {
    const char* name;
    const char* args;
    int percent;
  } cases[] = {
      {"cut_bframes.mp4", "-c:v libx264 -pix_fmt yuv420p -movflags +faststart", 60},
      {"cut_bframes_late.mp4", "-c:v libx264 -pix_fmt yuv420p -movflags +faststart", 90},
      {"cut_ultrafast.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -movflags +faststart",
       60},
      {"cut_fragments.mp4",
       "-c:v libx264 -pix_fmt yuv420p -g 10 -movflags frag_keyframe+empty_moov", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = Ffmpeg(
        std::string("whole_") + c.name,
        std::string("-f lavfi -i testsrc=duration=2:size=160x96:rate=25 ") + c.args);
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string cut = Path(c.name);
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * c.percent / 100);
    // The count is taken from the cut file itself, because how many pictures survive depends on
    // where the cut falls among the packets.
    const int want = test::CountFrames(cut);
    ASSERT_GT(want, 0);
    // A case is useful only if the cut left some pictures and removed others.
    ASSERT_LT(want, 50);
    FfmpegDecoder decoder(VideoOptions(cut, /*decoded_only=*/true));
    ASSERT_TRUE(decoder.Init().ok());
    AVDatagram d;
    util::Status status;
    int frames = 0;
    while ((status = decoder.Read(&d)).ok()) ++frames;
    EXPECT_EQ(frames, want) << "ffprobe decodes " << want;
    EXPECT_EQ(status.code(), PeltonError::FILE_READ_ERROR) << status;
    EXPECT_THAT(status.message(), StartsWith("Failed to read input file " + cut + ": "));
    EXPECT_EQ(decoder.Read(&d).message(), status.message()) << "the error stays";
  }
}

// Calls Read and Seek both before Init and after an Init that failed on a missing file. The
// refusal must not count as the end of the input either, or a caller's read loop would take it for
// success.
TEST_F(FfmpegDecoderTest, ReadAndSeekNeedASuccessfulInit) {
  FfmpegDecoder decoder(VideoOptions(Path("never.mp4")));
  AVDatagram d;
  EXPECT_FALSE(decoder.Read(&d).ok());
  EXPECT_FALSE(decoder.Seek(0).ok());
  EXPECT_FALSE(decoder.Init().ok());
  EXPECT_FALSE(decoder.Read(&d).ok());
  EXPECT_FALSE(decoder.IsEof(decoder.Read(&d)));
}

TEST_F(FfmpegDecoderTest, SynchronizedListReadsInLockStepAndChecksFormats) {
  const std::string a = Ffmpeg("sync_a.mp4", std::string(kPicture) + "-c:v libx264 -pix_fmt yuv420p");
  // The bit rate differs from the first clip's on purpose: two files that differ in this way must
  // still be accepted together.
  const std::string b =
      Ffmpeg("sync_b.mp4", std::string(kPicture) + "-c:v libx264 -pix_fmt yuv420p -b:v 50k");
  const std::string small =
      Ffmpeg("sync_small.mp4", "-f lavfi -i testsrc=duration=1:size=80x48:rate=25 -c:v libx264 "
                               "-pix_fmt yuv420p");
  FfmpegDecoder::Options options = VideoOptions("", true);
  {
    SynchronizedDecoderList list;
    EXPECT_EQ(list.GetVideoInfo().status().message(),
              "GetDecoderVideoInfos() called before Init(). No decoders have been initialized.");
    EXPECT_EQ(list.Init(options, {}).message(), "At least one input video must be specified.");
  }
  {
    // Each refused Init gets a list of its own, so no state from one attempt can affect the next.
    SynchronizedDecoderList list;
    EXPECT_EQ(list.Init(options, {a, small}).message(),
              "Input videos' VideoInfos do not match: size 160x96 (" + a + ") and 80x48 (" + small +
                  ")");
  }
  SynchronizedDecoderList list;
  ASSERT_TRUE(list.Init(options, {a, b}).ok());
  EXPECT_EQ(list.NumDecoders(), 2);
  EXPECT_EQ(list.GetVideoInfo().value().file_path, "");
  AVDatagram da, db;
  // One datagram for two decoders is refused, and the datagram given stays without a frame.
  EXPECT_EQ(list.Read({&da}).message(), "Number of datagrams does not match number of decoders.");
  EXPECT_FALSE(da.isDecoded());
  // A single Seek serves the whole list, and the Read after it must fill both datagrams with
  // decoded frames.
  ASSERT_TRUE(list.Seek(0.5).ok());
  ASSERT_TRUE(list.Read({&da, &db}).ok());
  EXPECT_TRUE(da.isDecoded());
  EXPECT_TRUE(db.isDecoded());
}

}  // namespace
}  // namespace vr_pelton
