#include "vr/pelton/editor/ffmpeg/ffmpeg_transcoder.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <set>

#include "absl/strings/str_split.h"
#include "base/stringprintf.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/ffmpeg/frame_extraction.h"
#include "vr/pelton/editor/ffmpeg/test_clips.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace {

using ::testing::HasSubstr;

class FfmpegTranscoderTest : public test::ClipsFixture {};

// Passes the first of any number of inputs through, as a stitcher of two
// eyes would combine them.
class TakeFirst : public FrameProcessor {
 public:
  util::Status ValidateNumVideoInputs(int) const override { return util::OkStatus(); }
  util::Status ValidateNumVideoInputsOutputs(int, int) const override { return util::OkStatus(); }
  std::vector<VideoInfo> GetOutputVideoInfos() const override { return {info_}; }

 protected:
  util::Status InitImpl(const std::vector<VideoInfo>& inputs) override {
    info_ = inputs[0];
    return util::OkStatus();
  }
  util::Status ProcessImpl(const std::vector<AVDatagram*>& inputs,
                           const std::vector<AVDatagram*>& outputs) override {
    outputs[0]->SwapFrame(inputs[0]);
    return util::OkStatus();
  }

 private:
  VideoInfo info_;
};

FfmpegDecoder::Options Input(const std::string& path) {
  FfmpegDecoder::Options options;
  options.input_filename = path;
  options.types_to_decode = {AVMEDIA_TYPE_VIDEO};
  return options;
}

FfmpegEncoder::Options Output(const std::string& path, AVCodecID codec = AV_CODEC_ID_H264,
                              int quality = 2) {
  FfmpegEncoder::Options options;
  options.output_filename = path;
  options.types_to_encode = {AVMEDIA_TYPE_VIDEO};
  options.codec_id = codec;
  options.quality = quality;
  options.color_range = AVCOL_RANGE_MPEG;
  return options;
}

std::string AudioMd5(const std::string& path) {
  return test::Run("ffmpeg -v error -i '" + path + "' -map 0:a -c copy -f md5 -");
}

TEST_F(FfmpegTranscoderTest, ScalesToH264AndCopiesTheAudioBitExact) {
  const std::string in = Ffmpeg(
      "in.mp4", "-f lavfi -i testsrc=duration=1:size=320x160:rate=25 -f lavfi -i sine=duration=1 "
                "-c:v libx264 -pix_fmt yuv420p -c:a aac");
  const std::string out = Path("scaled.mp4");
  ScaleFrameProcessor::Options scale;
  scale.width = 160;
  scale.height = 80;
  scale.pix_fmt = AV_PIX_FMT_YUV420P;
  scale.sws_flags = SWS_BILINEAR;
  scale.keep_aspect_ratio = true;
  ScaleFrameProcessor processor(scale);
  {
    FfmpegTranscoder transcoder;
    EXPECT_EQ(transcoder.GetProgress(), 0.0);
    EXPECT_EQ(transcoder.GetOutputVideoInfo().status().message(),
              "FfmpegTranscoder: GetOutputVideoInfo() called before Process()");
    ASSERT_TRUE(transcoder.AddDecoder(Input(in)).ok());
    ASSERT_TRUE(transcoder.AddProcessor(&processor).ok());
    ASSERT_TRUE(transcoder.InitEncoder(Output(out)).ok());
    int steps = 0;
    ASSERT_TRUE(transcoder.Process([&] {
                  ++steps;
                  return util::OkStatus();
                }).ok());
    EXPECT_EQ(steps, 26);  // one per frame and the one that finds the end
    EXPECT_EQ(transcoder.GetOutputVideoInfo().value().width, 160);
    EXPECT_GT(transcoder.GetProgress(), 0.5);
    EXPECT_EQ(transcoder.AddDecoder(Input(in)).message(),
              "Cannot AddDecoder when Process has already been called");
    EXPECT_EQ(transcoder.Process(nullptr).message(),
              "FfmpegTranscoder::Process has already been called");
  }
  auto probe = test::Probe(out, "-select_streams v:0",
                           "stream=codec_name,profile,pix_fmt,width,height");
  EXPECT_EQ(probe["codec_name"], "h264");
  EXPECT_EQ(probe["pix_fmt"], "yuv420p");
  EXPECT_EQ(probe["width"], "160");
  EXPECT_EQ(probe["height"], "80");
  EXPECT_EQ(test::CountFrames(out), 25);
  EXPECT_EQ(AudioMd5(out), AudioMd5(in));
  EXPECT_EQ(test::Probe(out, "", "format_tags=comment")["TAG:comment"], "DIOPTRA Lathe");
}

TEST_F(FfmpegTranscoderTest, DnxhrGoesToMovIn422) {
  const std::string in = Ffmpeg("dnx_in.mp4", "-f lavfi -i testsrc=duration=0.2:size=320x160:rate=25 "
                                              "-c:v libx264 -pix_fmt yuv420p");
  const std::string out = Path("dnx.mov");
  {
    FfmpegTranscoder transcoder;
    ASSERT_TRUE(transcoder.AddDecoder(Input(in)).ok());
    ASSERT_TRUE(transcoder.InitEncoder(Output(out, AV_CODEC_ID_DNXHD, 2)).ok());
    ASSERT_TRUE(transcoder.Process(nullptr).ok());
  }
  auto probe = test::Probe(out, "-select_streams v:0", "stream=codec_name,profile,pix_fmt");
  EXPECT_EQ(probe["codec_name"], "dnxhd");
  EXPECT_EQ(probe["profile"], "DNXHR SQ");
  EXPECT_EQ(probe["pix_fmt"], "yuv422p");
  EXPECT_EQ(test::CountFrames(out), 5);
}

// The input's chapters reach every output, and its converted video is the
// track players show even where the input had it disabled (ffprobe reads
// both back).
TEST_F(FfmpegTranscoderTest, ChaptersAndTheShownTrackAreKept) {
  const std::string list = Path("chapters.txt");
  std::ofstream(list) << ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=100\ntitle=Harbour\n"
                         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=100\nEND=200\ntitle=Lighthouse\n";
  const std::string in = Ffmpeg(
      "chapters.mp4", "-f lavfi -i testsrc=duration=0.2:size=64x32:rate=25 -f lavfi -i "
                      "smptebars=duration=0.2:size=64x32:rate=25 -i '" + list + "' -map 0 -map 1 "
                      "-map_metadata 2 -c:v mpeg4 -disposition:v:0 0 "
                      "-disposition:v:1 default");
  for (const char* name : {"chapters_out.mp4", "chapters_out.mov"}) {
    SCOPED_TRACE(name);
    const std::string out = Path(name);
    {
      FfmpegTranscoder transcoder;
      ASSERT_TRUE(transcoder.AddDecoder(Input(in)).ok());
      ASSERT_TRUE(transcoder.InitEncoder(Output(out)).ok());
      ASSERT_TRUE(transcoder.Process(nullptr).ok());
    }
    EXPECT_EQ(test::Run("ffprobe -v error -show_entries chapter=start_time,end_time:chapter_tags=title "
                        "-of csv=p=0 '" + out + "'"),
              "0.000000,0.100000,Harbour\n0.100000,0.200000,Lighthouse\n");
    // The converted track is the H.264 one, whichever input track was
    // converted; the other is copied as MPEG-4.
    const std::string tracks = test::Run("ffprobe -v error -select_streams v -show_entries "
                                         "stream=codec_name:stream_disposition=default -of csv=p=0 '" +
                                         out + "'");
    EXPECT_THAT(tracks, HasSubstr("h264,1\n"));
    EXPECT_THAT(tracks, HasSubstr("mpeg4,0\n"));
  }
}

TEST_F(FfmpegTranscoderTest, EncoderRefusesBadQualityAndSharedTypes) {
  const std::string in = Ffmpeg("q_in.mp4", "-f lavfi -i testsrc=duration=0.2:size=320x160:rate=25 "
                                            "-c:v libx264 -pix_fmt yuv420p");
  FfmpegDecoder decoder(Input(in));
  ASSERT_TRUE(decoder.Init().ok());
  struct Case {
    AVCodecID codec;
    int quality;
    const char* message;  // empty: accepted
  } cases[] = {
      {AV_CODEC_ID_DNXHD, 0, "Invalid QualityProfile specified for dnxhd codec: 0"},
      {AV_CODEC_ID_PRORES, 0, "Invalid QualityProfile specified for prores codec: 0"},
      {AV_CODEC_ID_H264, 7, "Invalid QualityProfile specified for h264 codec: 7"},
      {AV_CODEC_ID_H264, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FfmpegEncoder encoder(Output(Path("q.mov"), c.codec, c.quality));
    EXPECT_EQ(encoder.Init(decoder.GetContext(), decoder.GetVideoInfo()).message(), c.message);
  }
  FfmpegEncoder::Options shared = Output(Path("shared.mp4"));
  shared.types_to_ignore = {AVMEDIA_TYPE_VIDEO};
  FfmpegEncoder encoder(shared);
  EXPECT_EQ(encoder.Init(decoder.GetContext(), decoder.GetVideoInfo()).message(),
            "types_to_encode and types_to_ignore must not contain any types in common");
  EXPECT_NE(access(Path("shared.mp4").c_str(), F_OK), 0);
  EXPECT_TRUE(encoder.Close().ok());
  EXPECT_TRUE(encoder.Close().ok());

  // DNxHR frames are 4:2:2 whatever the frames handed in.
  FfmpegEncoder dnx(Output(Path("prepare.mov"), AV_CODEC_ID_DNXHD, 1));
  ASSERT_TRUE(dnx.Init(decoder.GetContext(), decoder.GetVideoInfo()).ok());
  AVDatagram buffer;
  ASSERT_TRUE(dnx.PrepareVideoBuffer(&buffer).ok());
  EXPECT_EQ(buffer.frame()->format, AV_PIX_FMT_YUV422P);

  // An encoder that refuses the size says why only in its log: the message
  // carries that reason, and no file is created.
  FfmpegDecoder small(Input(Ffmpeg("small.mp4", "-f lavfi -i testsrc=duration=0.2:size=64x32:rate=25 "
                                                 "-c:v libx264 -pix_fmt yuv420p")));
  ASSERT_TRUE(small.Init().ok());
  FfmpegEncoder refused(Output(Path("small_out.mov"), AV_CODEC_ID_DNXHD, 1));
  EXPECT_EQ(refused.Init(small.GetContext(), small.GetVideoInfo()).message(),
            "Failed to open the dnxhd encoder for 64x32 yuv422p video: Input dimensions too small, "
            "input must be at least 256x120");
  EXPECT_NE(access(Path("small_out.mov").c_str(), F_OK), 0);
}

TEST_F(FfmpegTranscoderTest, TheShortestInputEndsTheOutput) {
  const std::string a = Ffmpeg("a100.mp4", "-f lavfi -i testsrc=size=64x32:rate=25 -frames:v 100 "
                                           "-c:v libx264 -pix_fmt yuv420p");
  const std::string b = Ffmpeg("b90.mp4", "-f lavfi -i testsrc=size=64x32:rate=25 -frames:v 90 "
                                          "-c:v libx264 -pix_fmt yuv420p");
  const std::string out = Path("shortest.mp4");
  TakeFirst processor;
  {
    FfmpegTranscoder transcoder;
    ASSERT_TRUE(transcoder.AddDecoder(Input(a)).ok());
    ASSERT_TRUE(transcoder.AddDecoder(Input(b)).ok());
    ASSERT_TRUE(transcoder.AddProcessor(nullptr).ok());
    ASSERT_TRUE(transcoder.AddProcessor(&processor).ok());
    EXPECT_EQ(transcoder.AddProcessor(&processor).message(),
              "Support for more than 1 FrameProcessor not implemented");
    ASSERT_TRUE(transcoder.InitEncoder(Output(out)).ok());
    EXPECT_EQ(transcoder.InitEncoder(Output(out)).message(), "Encoder already initialized");
    ASSERT_TRUE(transcoder.Process(nullptr).ok());
    EXPECT_EQ(transcoder.GetDecoderVideoInfos().value().size(), 2u);
  }
  EXPECT_EQ(test::CountFrames(out), 90);

  FfmpegTranscoder two;
  ASSERT_TRUE(two.AddDecoder(Input(a)).ok());
  ASSERT_TRUE(two.AddDecoder(Input(b)).ok());
  ASSERT_TRUE(two.InitEncoder(Output(Path("two.mp4"))).ok());
  EXPECT_EQ(two.Process(nullptr).message(),
            "FfmpegTranscoder supports 1 output video info. 2 specified.");
}

// The output mirrors the streams of the first input with audio, by that
// file's own stream order, and its timing follows that file's frames.
TEST_F(FfmpegTranscoderTest, StreamsComeFromTheAudioSourceByItsOwnIndices) {
  const std::string silent = Ffmpeg("silent.mp4", "-f lavfi -i testsrc=duration=1:size=64x32:rate=25 "
                                                  "-c:v libx264 -pix_fmt yuv420p");
  const std::string audio_first = Ffmpeg(
      "audio_first.mp4", "-f lavfi -i testsrc=duration=1:size=64x32:rate=25 -f lavfi -i "
                         "sine=duration=1 -map 1:a -map 0:v -c:v libx264 -pix_fmt yuv420p -c:a aac");
  const std::string out = Path("routed.mp4");
  TakeFirst processor;
  {
    FfmpegTranscoder transcoder;
    ASSERT_TRUE(transcoder.AddDecoder(Input(silent)).ok());
    ASSERT_TRUE(transcoder.AddDecoder(Input(audio_first)).ok());
    ASSERT_TRUE(transcoder.AddProcessor(&processor).ok());
    ASSERT_TRUE(transcoder.InitEncoder(Output(out)).ok());
    ASSERT_TRUE(transcoder.Process(nullptr).ok());
    EXPECT_EQ(transcoder.audio_source_index(), 1);
  }
  EXPECT_EQ(AudioMd5(out), AudioMd5(audio_first));
  EXPECT_EQ(test::Probe(out, "-select_streams 0", "stream=codec_type")["codec_type"], "audio");
  EXPECT_EQ(test::CountFrames(out), 25);
}

// Variable frame rate: the output frames keep the input's times, so they
// stay in step with the copied audio.
// Writes each input frame's pixels into the output frame the transcoder
// hands it, and notes what that frame still carries from its last use.
class CopyPixels : public TakeFirst {
 public:
  int calls = 0;
  std::set<const AVFrame*> frames_given;
  int side_data_found = 0;

 protected:
  util::Status ProcessImpl(const std::vector<AVDatagram*>& inputs,
                           const std::vector<AVDatagram*>& outputs) override {
    ++calls;
    frames_given.insert(outputs[0]->frame());
    side_data_found += outputs[0]->frame()->nb_side_data;
    const int result = av_frame_copy(*outputs[0]->GetFrame(), inputs[0]->frame());
    return result < 0 ? util::InternalError(AVErrorToStr(result)) : util::OkStatus();
  }
};

TEST_F(FfmpegTranscoderTest, ReusedOutputFramesCarryOnlyTheirOwnFramesSideData) {
  // x264 puts its settings in an SEI message of the first frame, which the
  // decoder hands out as that frame's side data; the other frames have none.
  const std::string in = Ffmpeg("sei.mp4", "-f lavfi -i testsrc=duration=1:size=64x32:rate=25 "
                                           "-c:v libx264 -pix_fmt yuv420p");
  ASSERT_THAT(test::Run("ffprobe -v error -select_streams v:0 -show_entries "
                        "frame=key_frame:frame_side_data_list -of compact '" + in + "'"),
              HasSubstr("User Data Unregistered"));
  const std::string out = Path("sei_out.mp4");
  CopyPixels processor;
  {
    FfmpegTranscoder transcoder;
    ASSERT_TRUE(transcoder.AddDecoder(Input(in)).ok());
    ASSERT_TRUE(transcoder.AddProcessor(&processor).ok());
    ASSERT_TRUE(transcoder.InitEncoder(Output(out)).ok());
    ASSERT_TRUE(transcoder.Process(nullptr).ok());
  }
  EXPECT_EQ(processor.calls, 25);
  // The output frames go round: each is filled again once the encoder is
  // done with it.
  EXPECT_LT(processor.frames_given.size(), 10u);
  // At most the one frame that carried the first frame's message brings it
  // back once; kept messages would pile up by one a frame.
  EXPECT_LE(processor.side_data_found, 1);
  EXPECT_EQ(test::CountFrames(out), 25);
}

TEST_F(FfmpegTranscoderTest, TheRecordOfFrameTimesStaysBoundedOverALongJob) {
  constexpr int kFrames = 2100;
  const std::string in = Ffmpeg("long.mp4", "-f lavfi -i testsrc=size=32x16:rate=100 -frames:v " +
                                                std::to_string(kFrames) +
                                                " -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  FfmpegTranscoder transcoder;
  ASSERT_TRUE(transcoder.AddDecoder(Input(in)).ok());
  ASSERT_TRUE(transcoder.InitEncoder(Output(Path("long_out.mp4"))).ok());
  ASSERT_TRUE(transcoder.Process(nullptr).ok());
  const FfmpegTranscoder::StageTimes& t = transcoder.stage_times();
  EXPECT_EQ(t.frames, kFrames);
  EXPECT_LE(t.frame_done_ns.size(), FfmpegTranscoder::StageTimes::kFrameDoneTimes);
  // Still a time for frames across the whole job, in order: 0, 4, ..., 2096.
  EXPECT_EQ(t.frame_done_stride, 4);
  EXPECT_EQ(t.frame_done_ns.size(), static_cast<size_t>((kFrames - 1) / 4 + 1));
  EXPECT_TRUE(std::is_sorted(t.frame_done_ns.begin(), t.frame_done_ns.end()));
}

TEST_F(FfmpegTranscoderTest, OutputTimesFollowTheDecodedFrames) {
  const std::string in = Ffmpeg(
      "vfr.mp4", "-f lavfi -i testsrc=duration=2:size=64x32:rate=25 "
                 "-vf \"select='lt(mod(n\\,5)\\,2)'\" -fps_mode vfr -c:v libx264 -bf 0 "
                 "-pix_fmt yuv420p");
  const std::string query = "ffprobe -v error -select_streams v:0 -show_entries frame=pts_time "
                            "-of csv=p=0 '";
  const std::string want = test::Run(query + in + "'");
  EXPECT_GE(std::count(want.begin(), want.end(), '\n'), 20);
  // Without a processor; with one that only swaps frames (nothing to
  // scale); with one that writes new frames.
  for (int width : {0, 64, 32}) {
    SCOPED_TRACE(width);
    ScaleFrameProcessor::Options options;
    options.width = width;
    options.height = width / 2;
    options.pix_fmt = AV_PIX_FMT_YUV420P;
    ScaleFrameProcessor scale(options);
    const std::string out = Path("vfr_out_" + std::to_string(width) + ".mp4");
    {
      FfmpegTranscoder transcoder;
      ASSERT_TRUE(transcoder.AddDecoder(Input(in)).ok());
      if (width > 0) {
        ASSERT_TRUE(transcoder.AddProcessor(&scale).ok());
      }
      ASSERT_TRUE(transcoder.InitEncoder(Output(out)).ok());
      ASSERT_TRUE(transcoder.Process(nullptr).ok());
    }
    EXPECT_EQ(test::Run(query + out + "'"), want);
  }
}

TEST_F(FfmpegTranscoderTest, ADamagedInputFailsInsteadOfEndingEarly) {
  const std::string whole = Ffmpeg(
      "whole.mp4", "-f lavfi -i testsrc=duration=2:size=160x96:rate=25 -c:v libx264 "
                   "-pix_fmt yuv420p -movflags +faststart");
  std::ifstream in(whole, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string cut = Path("cut.mp4");
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10);
  FfmpegTranscoder transcoder;
  ASSERT_TRUE(transcoder.AddDecoder(Input(cut)).ok());
  ASSERT_TRUE(transcoder.InitEncoder(Output(Path("cut_out.mp4"))).ok());
  util::Status status = transcoder.Process(nullptr);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(FfmpegDecoder(Input(cut)).IsEof(status)) << status;
}

// A stop before the first frame leaves nothing that could pass for a
// conversion: the file it created goes, also one that was there before and
// that opening it truncated.
TEST_F(FfmpegTranscoderTest, AStopBeforeTheFirstFrameLeavesNoFile) {
  const std::string in = Ffmpeg("stop_in.mp4", "-f lavfi -i testsrc=duration=1:size=64x32:rate=25 "
                                               "-c:v libx264 -pix_fmt yuv420p");
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing output" : "new output");
    const std::string out = Path("stopped.mp4");
    if (existed) std::ofstream(out) << "an earlier conversion";
    {
      FfmpegTranscoder transcoder;
      ASSERT_TRUE(transcoder.AddDecoder(Input(in)).ok());
      ASSERT_TRUE(transcoder.InitEncoder(Output(out)).ok());
      EXPECT_TRUE(util::IsCancelled(
          transcoder.Process([] { return util::CancelledError("stop"); })));
      EXPECT_NE(access(out.c_str(), F_OK), 0) << "removed before Process returned";
    }
  }
}

// What the container cannot hold is settled before the file is created: an
// audio stream refuses the output, naming itself; a timecode track that a
// .mp4 cannot hold as a copy is left out, and the muxer writes the timecode
// anew from the video's tag, as ffprobe shows.
TEST_F(FfmpegTranscoderTest, StreamsTheContainerCannotHoldAreSettledBeforeTheFile) {
  const std::string clip = "-f lavfi -i testsrc=duration=0.2:size=64x32:rate=25 -f lavfi -i "
                           "sine=duration=0.2 -c:v libx264 -pix_fmt yuv420p ";
  struct Case {
    std::string input;
    std::string output;
    std::string message;  // empty: converted
  } cases[] = {
      {Ffmpeg("opus.mp4", clip + "-c:a libopus"), "opus_out.mov",
       "Audio stream 1 (opus) cannot be stored in a .mov file"},
      {Ffmpeg("pcm.mov", clip + "-c:a pcm_s16le"), "pcm_out.mp4",
       "Failed to find codec tag for codec: pcm_s16le. Audio stream 1 (pcm_s16le) cannot be "
       "stored in a .mp4 file"},
      {Ffmpeg("tc.mp4", clip + "-c:a aac -timecode 01:02:03:04"), "tc_out.mp4", ""},
      {Path("tc.mp4"), "tc_out.mov", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string out = Path(c.output);
    {
      FfmpegTranscoder transcoder;
      ASSERT_TRUE(transcoder.AddDecoder(Input(c.input)).ok());
      ASSERT_TRUE(transcoder.InitEncoder(Output(out)).ok());
      util::Status status = transcoder.Process(nullptr);
      EXPECT_EQ(status.message(), c.message);
      if (!c.message.empty()) {
        EXPECT_EQ(status.code(), PeltonError::INVALID_ARGUMENT_ERROR);
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "no file was created";
        continue;
      }
    }
    EXPECT_EQ(test::CountFrames(out), 5);
    EXPECT_EQ(test::Probe(out, "-select_streams d:0", "stream_tags=timecode")["TAG:timecode"],
              "01:02:03:04");
  }
}

// A timecode track holds no encoded frame back: a muxer that interleaves by
// time would wait for the track's next sample (it has one) up to its 10-s
// limit, and a 3-s clip would reach the file only at its end. The muxer
// writes the track anew from the video's timecode, drop frame and all, as
// ffprobe reads it, and a .mov's name of the reel. Two timecode tracks, of
// which the muxer would make one, are copied, and hold nothing back either.
TEST_F(FfmpegTranscoderTest, ATimecodeTrackHoldsNoFrameBackAndKeepsItsStart) {
  // Noise, so that H.264 frames too fill the file's write buffer.
  const std::string clip = "-f lavfi -i testsrc=duration=3:size=256x128:rate=30000/1001 "
                           "-vf noise=alls=30:allf=t -c:v libx264 -preset ultrafast "
                           "-pix_fmt yuv420p ";
  // The muxer names the reel from the video's tags; the demuxer puts the
  // name on the timecode track.
  const std::string drop_frame =
      Ffmpeg("tc_df.mov", clip + "-timecode '01:00:00;00' -metadata:s:v reel_name=Reel7");
  ASSERT_EQ(test::Probe(drop_frame, "-select_streams d:0", "stream_tags=reel_name")["TAG:reel_name"],
            "Reel7");
  const std::string two = Ffmpeg(
      "tc_two.mov", "-i '" + Ffmpeg("tc_one.mov", clip + "-timecode 01:02:03:04") +
                        "' -map 0:v -map 0:d -map 0:d -c copy");
  ASSERT_EQ(test::Run("ffprobe -v error -select_streams d -show_entries stream_tags=timecode "
                      "-of csv=p=0 '" + two + "'"),
            "01:02:03:04\n01:02:03:04\n");
  struct Case {
    std::string input;
    std::string output;
    AVCodecID codec;
    int quality;
    std::string timecodes;  // of the output's timecode tracks, as ffprobe reads them
    std::string reel;       // .mp4 has no place for it
  } cases[] = {
      {drop_frame, "tc_df_dnxhr.mov", AV_CODEC_ID_DNXHD, 1, "01:00:00;00\n", "Reel7"},
      {drop_frame, "tc_df_h264.mp4", AV_CODEC_ID_H264, 2, "01:00:00;00\n", ""},
      {drop_frame, "tc_df_h264.mov", AV_CODEC_ID_H264, 2, "01:00:00;00\n", "Reel7"},
      {two, "tc_two_out.mov", AV_CODEC_ID_H264, 2, "01:02:03:04\n01:02:03:04\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string out = Path(c.output);
    const int frames = test::CountFrames(c.input);
    ASSERT_GT(frames, 80);
    int steps = 0;
    off_t written_before_last = -1;
    {
      FfmpegTranscoder transcoder;
      ASSERT_TRUE(transcoder.AddDecoder(Input(c.input)).ok());
      ASSERT_TRUE(transcoder.InitEncoder(Output(out, c.codec, c.quality)).ok());
      const util::Status status = transcoder.Process([&] {
        if (++steps == frames) {
          struct stat st;
          written_before_last = stat(out.c_str(), &st) == 0 ? st.st_size : 0;
        }
        return util::OkStatus();
      });
      ASSERT_TRUE(status.ok()) << status;
    }
    EXPECT_EQ(test::CountFrames(out), frames);
    EXPECT_EQ(test::Run("ffprobe -v error -select_streams d -show_entries stream_tags=timecode "
                        "-of csv=p=0 '" + out + "'"),
              c.timecodes);
    EXPECT_EQ(test::Probe(out, "-select_streams d:0", "stream_tags=reel_name")["TAG:reel_name"],
              c.reel);
    // The encoder runs a few frames behind; most frames are in the file.
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_GT(written_before_last, st.st_size / 2) << "of " << st.st_size << " bytes";
    if (c.input == two) continue;
    EXPECT_EQ(test::Probe(out, "-select_streams v:0", "stream_tags=timecode")["TAG:timecode"],
              "01:00:00;00");
  }
}

// The encoder runs a few frames behind on its own thread, and x264's frame
// threads hold one frame each before the first packet comes out: a stop in
// the middle still writes every frame handed over before it, with or without
// a processor (whose output buffers the encoder hands back for reuse). A
// stop right after the first frame finds it still in the encoder, which is
// drained before the trailer; the file keeps it.
TEST_F(FfmpegTranscoderTest, AStopInTheMiddleKeepsEveryFrameBeforeIt) {
  const std::string in = Ffmpeg("middle_in.mp4", "-f lavfi -i testsrc=duration=1:size=64x32:rate=25 "
                                                 "-c:v libx264 -pix_fmt yuv420p");
  const struct {
    int frames;  // handed to the encoder before the stop
    bool with_processor;
  } cases[] = {{1, false}, {1, true}, {10, false}, {10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(StringPrintf("%d frames, %s", c.frames, c.with_processor ? "processor" : "no processor"));
    const std::string out =
        Path(StringPrintf("middle_%d%s.mp4", c.frames, c.with_processor ? "_processed" : ""));
    {
      TakeFirst take_first;
      FfmpegTranscoder transcoder;
      ASSERT_TRUE(transcoder.AddDecoder(Input(in)).ok());
      if (c.with_processor) ASSERT_TRUE(transcoder.AddProcessor(&take_first).ok());
      ASSERT_TRUE(transcoder.InitEncoder(Output(out)).ok());
      int steps = 0;
      EXPECT_TRUE(util::IsCancelled(transcoder.Process(
          [&] { return ++steps > c.frames ? util::CancelledError("stop") : util::OkStatus(); })));
      EXPECT_EQ(transcoder.stage_times().frames, c.frames);
    }
    // ffprobe decodes the finished file: every frame, in order.
    EXPECT_EQ(test::Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                        "stream=nb_read_frames -of csv=p=0 '" + out + "'"),
              StringPrintf("%d\n", c.frames));
    const std::string times = test::Run("ffprobe -v error -select_streams v:0 -show_entries "
                                        "frame=pts -of csv=p=0 '" + out + "'");
    std::vector<std::string> pts = absl::StrSplit(times, '\n', absl::SkipEmpty());
    ASSERT_EQ(pts.size(), static_cast<size_t>(c.frames));
    for (size_t i = 1; i < pts.size(); ++i) EXPECT_LT(std::stoll(pts[i - 1]), std::stoll(pts[i]));
  }
}

TEST_F(FfmpegTranscoderTest, FailuresBeforeTheLoop) {
  FfmpegTranscoder none;
  EXPECT_EQ(none.InitEncoder(Output(Path("x.mp4"))).message(), "Decoder(s) have not been initialized");
  EXPECT_EQ(none.Process(nullptr).message(), "Decoder(s) have not been initialized");
  EXPECT_EQ(none.GetDecoderVideoInfos().status().message(),
            "FfmpegTranscoder: GetDecoderVideoInfos() called before Process(). No decoders have "
            "been initialized");

  FfmpegTranscoder missing;
  ASSERT_TRUE(missing.AddDecoder(Input(Path("missing.mp4"))).ok());
  ASSERT_TRUE(missing.InitEncoder(Output(Path("x.mp4"))).ok());
  EXPECT_EQ(missing.Process(nullptr).message(),
            "Unable to open file: " + Path("missing.mp4") + ": No such file or directory");
  EXPECT_EQ(missing.GetOutputVideoInfo().status().message(),
            "FfmpegTranscoder: Output video info not initialized");
}

// A disk that fills up at the header, at a packet or at the trailer: the
// encoder names the file it could not write and still releases everything
// it allocated (the sanitizer build checks for leaks). /dev/full refuses the
// header, which the muxer writes out at once; a limit on the file's size
// lets the header through and refuses the DNxHR frames once they fill the
// file's write buffer (256 kB), or, for H.264 frames that all fit in it,
// the trailer.
TEST_F(FfmpegTranscoderTest, AFullDiskNamesTheFileAndStillFreesTheOutput) {
  const std::string in = Ffmpeg("full_in.mp4", "-f lavfi -i testsrc=duration=1.2:size=320x160:rate=25 "
                                               "-c:v libx264 -pix_fmt yuv420p");
  const struct {
    std::string output;
    AVCodecID codec;
    rlim_t size_limit;  // 0: the output is /dev/full
    std::string message;
  } cases[] = {
      {"full.mp4", AV_CODEC_ID_H264, 0, "Failed write header to output file: %s: No space left on device"},
      {"big_frames.mov", AV_CODEC_ID_DNXHD, 4096, "Failed to write encoded packet to %s: File too large"},
      {"small_frames.mp4", AV_CODEC_ID_H264, 4096, "Failed to write video trailer to %s: File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string out = Path(c.output);
    if (c.size_limit == 0) ASSERT_EQ(symlink("/dev/full", out.c_str()), 0);
    FfmpegTranscoder transcoder;
    ASSERT_TRUE(transcoder.AddDecoder(Input(in)).ok());
    ASSERT_TRUE(transcoder.InitEncoder(Output(out, c.codec, 2)).ok());
    util::Status status;
    if (c.size_limit == 0) {
      status = transcoder.Process(nullptr);
    } else {
      // A write past the limit fails with EFBIG once the signal it raises
      // is ignored; the limit holds only while the conversion runs.
      struct rlimit before;
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
      struct rlimit limited = before;
      limited.rlim_cur = c.size_limit;
      void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
      status = transcoder.Process(nullptr);
      setrlimit(RLIMIT_FSIZE, &before);
      signal(SIGXFSZ, handler);
    }
    EXPECT_EQ(status.error_space(), PeltonErrorSpace::Get()) << status;
    EXPECT_EQ(status.code(), PeltonError::FILE_WRITE_ERROR) << status;
    EXPECT_EQ(status.message(), StringPrintf(c.message.c_str(), out.c_str()));
  }
}

// The encoder opens the file while the decoder already reads: a file that
// cannot be opened still ends the conversion with that cause, and the
// reading stops with it (the sanitizer build checks for leaks and races).
TEST_F(FfmpegTranscoderTest, AnOutputThatCannotBeOpenedIsTheCause) {
  const std::string in = Ffmpeg("open_in.mp4", "-f lavfi -i testsrc=duration=2:size=320x160:rate=25 "
                                               "-c:v libx264 -pix_fmt yuv420p");
  const std::string out = Path("no_such_folder/out.mp4");
  for (bool with_processor : {false, true}) {
    FfmpegTranscoder transcoder;
    ASSERT_TRUE(transcoder.AddDecoder(Input(in)).ok());
    ScaleFrameProcessor::Options half;
    half.width = 160;
    half.height = 80;
    half.pix_fmt = AV_PIX_FMT_YUV420P;
    ScaleFrameProcessor scale(half);
    if (with_processor) ASSERT_TRUE(transcoder.AddProcessor(&scale).ok());
    ASSERT_TRUE(transcoder.InitEncoder(Output(out)).ok());
    util::Status status = transcoder.Process(nullptr);
    EXPECT_EQ(status.error_space(), PeltonErrorSpace::Get()) << status;
    EXPECT_EQ(status.code(), PeltonError::FILE_WRITE_ERROR) << status;
    EXPECT_EQ(status.message(), "Failed to open output file: " + out + ": No such file or directory");
    EXPECT_EQ(transcoder.GetOutputVideoInfo().status().message(),
              "FfmpegTranscoder: Output video info not initialized");
  }
}

TEST_F(FfmpegTranscoderTest, ExtractsFramesAs420Planes) {
  const std::string a = Ffmpeg("x420.mp4", "-f lavfi -i testsrc=duration=0.2:size=64x30:rate=25 "
                                           "-c:v libx264 -pix_fmt yuv420p");
  const std::string b = Ffmpeg("x422.mp4", "-f lavfi -i testsrc=duration=0.2:size=64x30:rate=25 "
                                           "-c:v libx264 -pix_fmt yuv422p");
  const std::string none = Ffmpeg("x_none.mp4", "-f lavfi -i sine=duration=0.2 -c:a aac");
  for (const std::string& path : {a, b}) {
    std::deque<YuvPlanes> frames;
    ASSERT_TRUE(ExtractAllFrames(path, &frames).ok());
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0][0].Width(), 64);
    EXPECT_EQ(frames[0][0].Height(), 30);
    EXPECT_EQ(frames[0][1].Width(), 32);
    EXPECT_EQ(frames[0][2].Height(), 15);
  }
  std::deque<YuvPlanes> frames;
  EXPECT_TRUE(ExtractAllFrames(none, &frames).ok());
  EXPECT_TRUE(frames.empty());
  FfmpegVideoFrameIterator iterator;
  YuvPlanes planes;
  EXPECT_EQ(iterator.GetNext(&planes).message(), "Decoder is not initialized");
}

}  // namespace
}  // namespace vr_pelton
