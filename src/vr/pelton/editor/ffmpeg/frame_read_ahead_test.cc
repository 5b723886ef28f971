#include "vr/pelton/editor/ffmpeg/frame_read_ahead.h"

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/ffmpeg/frame_pairing.h"
#include "vr/pelton/editor/ffmpeg/test_clips.h"

namespace vr_pelton {
namespace {

class FrameReadAheadTest : public test::ClipsFixture {};

std::vector<std::unique_ptr<FfmpegDecoder>> Open(const std::vector<std::string>& paths) {
  std::vector<std::unique_ptr<FfmpegDecoder>> decoders;
  for (const std::string& path : paths) {
    FfmpegDecoder::Options options;
    options.input_filename = path;
    options.types_to_decode = {AVMEDIA_TYPE_VIDEO};
    decoders.push_back(std::make_unique<FfmpegDecoder>(options));
    EXPECT_TRUE(decoders.back()->Init().ok()) << path;
  }
  return decoders;
}

std::vector<FfmpegDecoder*> Pointers(const std::vector<std::unique_ptr<FfmpegDecoder>>& owned) {
  std::vector<FfmpegDecoder*> decoders;
  for (const auto& decoder : owned) decoders.push_back(decoder.get());
  return decoders;
}

std::string Describe(const AVDatagram& datagram) {
  if (datagram.isDecoded()) {
    return absl::StrCat("frame ", datagram.GetStreamIndex(), " @", datagram.frame()->pts, " ",
                        datagram.frame()->width, "x", datagram.frame()->height);
  }
  return absl::StrCat("packet ", datagram.GetStreamIndex(), " @", datagram.GetPacket()->pts, " ",
                      datagram.GetPacket()->size);
}

// What reading the inputs in turn on one thread gives, as the consumer
// writes it out: per step, the kept packets (written before the step's
// output frame), then one frame per input; a step whose reading fails gives
// its packets and the failure, and no frame.
std::vector<std::string> ReadInTurn(const std::vector<FfmpegDecoder*>& decoders, int source) {
  std::vector<std::string> events;
  for (;;) {
    std::vector<std::string> frames;
    for (size_t i = 0; i < decoders.size(); ++i) {
      for (;;) {
        AVDatagram datagram;
        util::Status status = decoders[i]->Read(&datagram);
        if (!status.ok()) {
          events.push_back("end: " + status.ToString());
          return events;
        }
        if (datagram.isDecoded()) {
          frames.push_back(Describe(datagram));
          break;
        }
        if (static_cast<int>(i) == source) events.push_back(Describe(datagram));
      }
    }
    events.insert(events.end(), frames.begin(), frames.end());
  }
}

std::vector<std::string> ReadAhead(const std::vector<FfmpegDecoder*>& decoders, int source,
                                   size_t depth) {
  std::vector<std::string> events;
  FrameReadAhead ahead(decoders, source, depth);
  for (;;) {
    std::unique_ptr<FrameReadAhead::Step> step = ahead.Next();
    for (const auto& packet : step->packets) events.push_back(Describe(*packet));
    if (!step->status.ok()) {
      EXPECT_TRUE(step->frames.empty());
      events.push_back("end: " + step->status.ToString());
      // Nothing is read after the end: every later call answers the same.
      for (int k = 0; k < 2; ++k) {
        std::unique_ptr<FrameReadAhead::Step> again = ahead.Next();
        EXPECT_EQ(again->status, step->status);
        EXPECT_TRUE(again->frames.empty() && again->packets.empty());
      }
      return events;
    }
    EXPECT_EQ(step->frames.size(), decoders.size());
    for (const auto& frame : step->frames) events.push_back(Describe(*frame));
  }
}

// Reading ahead on another thread must hand over exactly what reading in
// turn gives: the same frames in the same order, the copy-through input's
// packets before its frame and no other input's, the shortest input's end.
TEST_F(FrameReadAheadTest, GivesWhatReadingInTurnGives) {
  const std::string with_audio =
      Ffmpeg("with_audio.mp4",
             "-f lavfi -i testsrc=duration=1:size=64x32:rate=25 -f lavfi -i "
             "sine=duration=1.2:sample_rate=8000 -c:v libx264 -pix_fmt yuv420p -c:a aac");
  const std::string short_silent =
      Ffmpeg("short_silent.mp4", "-f lavfi -i testsrc=size=64x32:rate=25 -frames:v 20 "
                                 "-c:v libx264 -bf 2 -pix_fmt yuv420p");
  struct Case {
    std::vector<std::string> inputs;
    int source;
    size_t depth;
    size_t frames;  // frame events expected
  };
  const Case cases[] = {
      {{with_audio}, 0, 2, 25},
      {{with_audio}, 0, 1, 25},
      {{short_silent, with_audio}, 1, 2, 2 * 20},
      {{with_audio, short_silent}, 0, 3, 2 * 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.inputs.size(), " inputs, source ", c.source, ", depth ", c.depth));
    auto reference = Open(c.inputs);
    auto ahead = Open(c.inputs);
    const std::vector<std::string> expected = ReadInTurn(Pointers(reference), c.source);
    const std::vector<std::string> got = ReadAhead(Pointers(ahead), c.source, c.depth);
    EXPECT_EQ(got, expected);
    size_t frames = 0, packets = 0;
    for (const std::string& e : got) {
      frames += e.rfind("frame", 0) == 0;
      packets += e.rfind("packet", 0) == 0;
    }
    EXPECT_EQ(frames, c.frames);
    // The audio of the copy-through input, when it is the file with audio.
    EXPECT_EQ(packets > 0, c.inputs[c.source] == with_audio);
  }
}

// An input that lost pictures (frames 8 and 9 left out, the others keeping
// their times) shows its last picture again in their place, so that every
// later step pairs pictures of one time; the other input is untouched.
TEST_F(FrameReadAheadTest, PairsInputsByTimeAndRepeatsALostPicture) {
  const std::string whole = Ffmpeg("whole.mp4", "-f lavfi -i testsrc=size=64x32:rate=25 -frames:v 20 "
                                                "-c:v libx264 -pix_fmt yuv420p");
  const std::string gapped =
      Ffmpeg("gapped.mp4", "-i " + whole + " -vf \"select='not(between(n,8,9))'\" -fps_mode "
                                           "passthrough -c:v libx264 -pix_fmt yuv420p");
  for (bool gapped_first : {false, true}) {
    SCOPED_TRACE(gapped_first ? "gapped left" : "gapped right");
    auto decoders = Open(gapped_first ? std::vector<std::string>{gapped, whole}
                                      : std::vector<std::string>{whole, gapped});
    const int lossy = gapped_first ? 0 : 1;
    FramePairing times(Pointers(decoders));  // only for FrameSeconds
    FrameReadAhead ahead(Pointers(decoders), 0, 2);
    std::vector<std::pair<int, int>> shown;  // frame numbers of both inputs
    for (;;) {
      std::unique_ptr<FrameReadAhead::Step> step = ahead.Next();
      if (!step->status.ok()) {
        EXPECT_TRUE(decoders[0]->IsEof(step->status)) << step->status;
        break;
      }
      int numbers[2];
      for (int i = 0; i < 2; ++i) {
        numbers[i] = static_cast<int>(std::lround(times.FrameSeconds(i, step->frames[i]->frame()) * 25));
      }
      shown.emplace_back(numbers[0], numbers[1]);
    }
    ASSERT_EQ(shown.size(), 20u);
    for (int k = 0; k < 20; ++k) {
      const int want_lossy = k == 8 || k == 9 ? 7 : k;
      EXPECT_EQ(lossy == 0 ? shown[k].first : shown[k].second, want_lossy) << "step " << k;
      EXPECT_EQ(lossy == 0 ? shown[k].second : shown[k].first, k) << "step " << k;
    }
  }
}

// After a seek, the inputs start at key frames of different times: the ones
// behind read on to the one furthest on.
TEST_F(FrameReadAheadTest, PairingMeetsTheInputsUpAfterASeek) {
  const std::string every = Ffmpeg("every.mp4", "-f lavfi -i testsrc=size=64x32:rate=25 -frames:v 50 "
                                                "-c:v libx264 -g 1 -pix_fmt yuv420p");
  const std::string sparse = Ffmpeg("sparse.mp4", "-f lavfi -i testsrc=size=64x32:rate=25 -frames:v 50 "
                                                  "-c:v libx264 -g 20 -pix_fmt yuv420p");
  auto decoders = Open({sparse, every});
  FramePairing pairing(Pointers(decoders));
  for (auto& decoder : decoders) ASSERT_TRUE(decoder->Seek(0.5).ok());
  pairing.Restart();
  std::vector<std::unique_ptr<AVDatagram>> frames;
  ASSERT_TRUE(pairing.Read(&frames, nullptr).ok());
  const double left = pairing.FrameSeconds(0, frames[0]->frame());
  const double right = pairing.FrameSeconds(1, frames[1]->frame());
  // The sparse input's key frame before 1 s is frame 20 (0.8 s); the other
  // input sought to frame 25 and reads on from there.
  EXPECT_NEAR(left, 1.0, 1e-6);
  EXPECT_NEAR(right, 1.0, 1e-6);
  EXPECT_EQ(pairing.dropped()[0], 5);
  EXPECT_EQ(pairing.dropped()[1], 0);
}

// A consumer that stops early (a cancelled job, a failed frame) destroys the
// reader while its thread waits for room or is inside a decoder: that must
// neither hang nor touch the decoders afterwards.
TEST_F(FrameReadAheadTest, StopsWhenTheConsumerLeavesEarly) {
  const std::string clip = Ffmpeg("clip.mp4", "-f lavfi -i testsrc=size=64x32:rate=25 -frames:v 60 "
                                              "-c:v libx264 -pix_fmt yuv420p");
  for (int taken : {0, 1, 5}) {
    auto decoders = Open({clip});
    {
      FrameReadAhead ahead(Pointers(decoders), 0, 1);
      for (int k = 0; k < taken; ++k) ASSERT_TRUE(ahead.Next()->status.ok());
    }
    // The decoder is the caller's again and goes on where the reader left.
    AVDatagram datagram;
    EXPECT_TRUE(decoders[0]->Read(&datagram).ok()) << taken;
  }
}

}  // namespace
}  // namespace vr_pelton
