#include "vr/pelton/editor/ffmpeg/decoder_process.h"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

#include "base/stringprintf.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/ffmpeg/codec_process_test_support.h"
#include "vr/pelton/editor/ffmpeg/ffmpeg_decoder.h"
#include "vr/pelton/editor/ffmpeg/test_clips.h"

namespace vr_pelton {
namespace {

using ::testing::HasSubstr;

// What a reader of a decoder sees, datagram by datagram: every decoded
// frame's pixels (hashed), shape and properties, the raw packets in between,
// and how reading ended.
struct Decoded {
  std::vector<std::string> datagrams;
  std::string end;
  int helpers_seen = 0;
};

// The first datagram where two readings part, for a short failure message.
void ExpectSameDatagrams(const Decoded& there, const Decoded& here) {
  EXPECT_EQ(there.datagrams.size(), here.datagrams.size());
  for (size_t i = 0; i < std::min(there.datagrams.size(), here.datagrams.size()); ++i) {
    if (there.datagrams[i] != here.datagrams[i]) {
      ADD_FAILURE() << "datagram " << i << ":\n" << there.datagrams[i] << "\n" << here.datagrams[i];
      return;
    }
  }
}

std::string Describe(const AVFrame* f) {
  const auto format = static_cast<AVPixelFormat>(f->format);
  const int bytes = av_image_get_buffer_size(format, f->width, f->height, 1);
  std::string pixels(bytes > 0 ? bytes : 0, '\0');
  av_image_copy_to_buffer(reinterpret_cast<uint8_t*>(&pixels[0]), bytes, f->data, f->linesize,
                          format, f->width, f->height, 1);
  uint8_t md5[16];
  av_md5_sum(md5, reinterpret_cast<const uint8_t*>(pixels.data()), static_cast<int>(pixels.size()));
  std::string text;
  for (uint8_t b : md5) text += StringPrintf("%02x", b);
  text += StringPrintf(
      " %s %dx%d pts %lld best %lld dts %lld pos %lld dur %lld key %d type %d range %d space %d "
      "pri %d trc %d sar %d/%d crop %zu,%zu,%zu,%zu",
      av_get_pix_fmt_name(format), f->width, f->height, static_cast<long long>(f->pts),
      static_cast<long long>(f->best_effort_timestamp), static_cast<long long>(f->pkt_dts),
      static_cast<long long>(f->pkt_pos), static_cast<long long>(f->pkt_duration), f->key_frame,
      f->pict_type, f->color_range, f->colorspace, f->color_primaries, f->color_trc,
      f->sample_aspect_ratio.num, f->sample_aspect_ratio.den, f->crop_top, f->crop_bottom,
      f->crop_left, f->crop_right);
  // Not decode_error_flags: on damaged input the H.264 decoder's frame
  // threads set them at varying moments, from run to run of one process.
  for (int i = 0; i < f->nb_side_data; ++i) {
    text += StringPrintf(" side %d:%zu", f->side_data[i]->type, f->side_data[i]->size);
  }
  return text;
}

class DecoderProcessFileTest : public test::ClipsFixture {
 protected:
  // Reads `path` to its end with the video decoded here or in the decoder
  // process; `step` runs after every frame, and may ask to seek to a
  // position by answering it.
  static Decoded Decode(const std::string& path, bool in_helper,
                        const std::function<double(int)>& step = nullptr) {
    FfmpegDecoder::Options options;
    options.input_filename = path;
    options.types_to_decode = {AVMEDIA_TYPE_VIDEO};
    options.video_in_helper_process = in_helper;
    FfmpegDecoder decoder(options);
    Decoded decoded;
    util::Status status = decoder.Init();
    decoded.helpers_seen = static_cast<int>(test::CodecProcesses().size());
    int frames = 0;
    AVDatagram datagram;
    while (status.ok() && (status = decoder.Read(&datagram)).ok()) {
      if (datagram.isDecoded()) {
        decoded.datagrams.push_back(Describe(datagram.frame()));
        const double seek = step ? step(++frames) : -1;
        if (seek >= 0) {
          status = decoder.Seek(seek);
          decoded.datagrams.push_back("seek " + status.ToString());
        }
      } else {
        decoded.datagrams.push_back(
            StringPrintf("packet %d %lld", datagram.GetPacket()->stream_index,
                         static_cast<long long>(datagram.GetPacket()->pts)));
      }
    }
    decoded.end = status.ToString();
    return decoded;
  }
};

// The frames a reader gets are the same, bit for bit and property for
// property, whether the video is decoded in the decoder process or here,
// for the shapes cameras write; one decoder process runs for the file.
TEST_F(DecoderProcessFileTest, FramesMatchTheDecoderInThisProcess) {
  struct Case {
    const char* name;
    const char* args;
  } cases[] = {
      {"h264_420.mp4",
       "-f lavfi -i testsrc2=duration=1:size=320x180:rate=30 -f lavfi -i sine=duration=1 "
       "-c:v libx264 -pix_fmt yuv420p -c:a aac"},
      {"h264_422_10.mp4",
       "-f lavfi -i testsrc2=duration=1:size=480x270:rate=30 -c:v libx264 -pix_fmt yuv422p10le "
       "-color_range tv -colorspace bt709 -color_primaries bt709 -color_trc bt709"},
      {"mjpeg_full.mov",
       "-f lavfi -i testsrc2=duration=1:size=320x240:rate=30 -c:v mjpeg -pix_fmt yuvj420p"},
      {"h264_444_odd.mkv",
       "-f lavfi -i testsrc2=duration=1:size=161x97:rate=25 -c:v libx264 -pix_fmt yuv444p "
       "-vf setsar=4/3"},
      {"hevc_420_10.mp4",
       "-f lavfi -i testsrc2=duration=1:size=320x180:rate=30 -c:v libx265 -pix_fmt yuv420p10le "
       "-tag:v hvc1 -x265-params log-level=error"},
      {"prores_422_10.mov",
       "-f lavfi -i testsrc2=duration=1:size=320x180:rate=30 -c:v prores_ks -profile:v 2 "
       "-pix_fmt yuv422p10le"},
      {"h264_cropped.mp4",
       "-f lavfi -i testsrc2=duration=1:size=200x120:rate=30 -c:v libx264 -pix_fmt yuvj420p "
       "-vf crop=200:118"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Ffmpeg(c.name, c.args);
    const Decoded here = Decode(path, false);
    const Decoded there = Decode(path, true);
    ASSERT_GE(here.datagrams.size(), 25u);
    EXPECT_THAT(here.end, HasSubstr("Decoder has reached EOF"));
    ExpectSameDatagrams(there, here);
    EXPECT_EQ(there.end, here.end);
    EXPECT_EQ(here.helpers_seen, 0);
    EXPECT_EQ(there.helpers_seen, 1);
  }
  EXPECT_TRUE(test::CodecProcesses().empty());
}

// Files cut short or damaged give the same error, or the same frames, as
// the decoder here gives.
TEST_F(DecoderProcessFileTest, DamagedFilesFailAsInThisProcess) {
  const std::string whole =
      Ffmpeg("whole.mp4", "-f lavfi -i testsrc2=duration=2:size=320x180:rate=30 -c:v libx264 "
                          "-pix_fmt yuv420p -movflags +faststart");
  const std::string bytes = test::FileContents(whole);
  const std::string cut = Path("cut.mp4");
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10);
  // The coded pictures' bytes scrambled in the middle of the file, the
  // container intact.
  std::string scrambled = bytes;
  for (size_t i = scrambled.size() / 3; i < scrambled.size() / 2; i += 7) scrambled[i] ^= 0x5a;
  const std::string damaged = Path("damaged.mp4");
  std::ofstream(damaged, std::ios::binary) << scrambled;
  for (const std::string& path : {cut, damaged}) {
    SCOPED_TRACE(path);
    const Decoded here = Decode(path, false);
    const Decoded there = Decode(path, true);
    ExpectSameDatagrams(there, here);
    EXPECT_EQ(there.end, here.end);
  }
  EXPECT_NE(Decode(cut, true).end.find("Failed to read input file"), std::string::npos);
}

// The decoder process killed mid-file fails the reading with the cause; the
// next file decodes as before.
TEST_F(DecoderProcessFileTest, AKilledDecoderProcessFailsTheReading) {
  const std::string path =
      Ffmpeg("kill.mp4", "-f lavfi -i testsrc2=duration=2:size=320x180:rate=30 -c:v libx264 "
                         "-pix_fmt yuv420p");
  const Decoded killed = Decode(path, true, [](int frame) {
    if (frame == 10) {
      for (pid_t pid : test::CodecProcesses()) kill(pid, SIGKILL);
    }
    return -1.0;
  });
  EXPECT_THAT(killed.end,
              HasSubstr("The video decoder process (dioptra_lathe_encoder, pid "));
  EXPECT_THAT(killed.end, HasSubstr("ended unexpectedly: it was killed by signal 9"));
  EXPECT_LT(killed.datagrams.size(), 60u);
  EXPECT_TRUE(test::CodecProcesses().empty());
  const Decoded next = Decode(path, true);
  EXPECT_EQ(next.datagrams.size(), 60u);
  EXPECT_THAT(next.end, HasSubstr("Decoder has reached EOF"));
  ExpectSameDatagrams(next, Decode(path, false));
}

// A seek drops what the decoder holds, there as here: the frames after it
// are the same.
TEST_F(DecoderProcessFileTest, ASeekGivesTheFramesItGivesHere) {
  const std::string path =
      Ffmpeg("seek.mp4", "-f lavfi -i testsrc2=duration=2:size=320x180:rate=30 -c:v libx264 "
                         "-pix_fmt yuv420p -g 15");
  const auto seek_once = [](int frame) { return frame == 5 ? 0.6 : -1.0; };
  const Decoded here = Decode(path, false, seek_once);
  const Decoded there = Decode(path, true, seek_once);
  ASSERT_GT(here.datagrams.size(), 20u);
  ExpectSameDatagrams(there, here);
  EXPECT_EQ(there.end, here.end);
}

// Without a usable decoder process the file is decoded here, the same.
TEST_F(DecoderProcessFileTest, AMissingProcessFallsBackToThisProcess) {
  const std::string path =
      Ffmpeg("alone.mp4", "-f lavfi -i testsrc2=duration=1:size=320x180:rate=30 -c:v libx264 "
                          "-pix_fmt yuv420p");
  const Decoded here = Decode(path, false);
  for (const std::string& helper : {std::string("/nonexistent/dioptra_lathe_encoder"),
                                    std::string("/bin/false")}) {
    SCOPED_TRACE(helper);
    test::HelperPath missing(helper);
    const Decoded fallback = Decode(path, true);
    EXPECT_EQ(fallback.helpers_seen, 0);
    ExpectSameDatagrams(fallback, here);
    EXPECT_EQ(fallback.end, here.end);
  }
}

}  // namespace
}  // namespace vr_pelton
