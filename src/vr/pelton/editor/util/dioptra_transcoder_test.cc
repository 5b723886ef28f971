/*
 * Runs real conversions on small generated clips and checks what a job leaves on disk, which
 * errors it answers and how pause and cancel act on it. Stub frame processors stand in for the
 * real ones: they pass frames through, and can slow down, break or report a projection at a chosen
 * point, while the fixture makes the input clips and the default options. Those options carry no
 * serialized request, so the conversion runs in the test's own process, where the stub's frame
 * counter can be read while the job works. Finished files are judged from outside, by ffprobe,
 * byte comparison and file modes. The last tests need no video: they check how requests, processor
 * types and user flows are mapped.
 */
#include "vr/pelton/editor/util/dioptra_transcoder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/ffmpeg/test_clips.h"
#include "vr/pelton/editor/util/frame_processor_factory.h"
#include "vr/pelton/proto/pelton_error_space.h"
#include "vr/pelton/video/mp4/camm_test_util.h"

namespace vr_pelton {
namespace lathe {
namespace {

using ::testing::HasSubstr;

// Passes frames through, counts them, can hold each frame for a while and
// reports a projection when given one.
class PassThrough : public VrFrameProcessor {
 public:
  // The defaults make a plain copy: no projection to write into the file and no delay. A hold
  // slows every frame by that time, which gives another thread a chance to act in the middle of a
  // conversion.
  explicit PassThrough(absl::optional<ProjectionMetadata> projection = {},
                       std::chrono::milliseconds hold = std::chrono::milliseconds(0))
      : projection_(std::move(projection)), hold_(hold) {}
  util::Status ValidateNumVideoInputs(int) const override { return util::OkStatus(); }
  util::Status ValidateNumVideoInputsOutputs(int, int) const override { return util::OkStatus(); }
  // Answers with the first input's description, so it means something only after Init has run
  // InitImpl.
  std::vector<VideoInfo> GetOutputVideoInfos() const override { return {info_}; }
  util::StatusOr<absl::optional<ProjectionMetadata>> GetOutputProjectionMetadata() const override {
    return projection_;
  }
  // Atomic because the pause test reads it from its own thread while the job's thread counts.
  std::atomic<int> frames{0};

 protected:
  util::Status InitImpl(const std::vector<VideoInfo>& inputs) override {
    info_ = inputs[0];
    return util::OkStatus();
  }
  util::Status ProcessImpl(const std::vector<AVDatagram*>& inputs,
                           const std::vector<AVDatagram*>& outputs) override {
    // The hold comes first and the count last, so `frames` counts finished frames: one still being
    // held has not been counted.
    std::this_thread::sleep_for(hold_);
    // The frame is exchanged, not copied, so the input datagram no longer holds its own picture
    // afterwards. Only the first input and the first output are used.
    outputs[0]->SwapFrame(inputs[0]);
    ++frames;
    return util::OkStatus();
  }

 private:
  VideoInfo info_;
  absl::optional<ProjectionMetadata> projection_;
  std::chrono::milliseconds hold_;
};

// Fails the conversion at frame `fail_at` (counted from 0).
class FailsAt : public PassThrough {
 public:
  explicit FailsAt(int fail_at) : fail_at_(fail_at) {}

 protected:
  util::Status ProcessImpl(const std::vector<AVDatagram*>& inputs,
                           const std::vector<AVDatagram*>& outputs) override {
    // `frames` still holds the number finished before this one. With fail_at 4, the calls that
    // find 0, 1, 2 and 3 pass and the fifth fails, leaving four frames written; with 0 the first
    // call fails and nothing is written.
    if (frames == fail_at_) return util::InternalError("the processor broke");
    return PassThrough::ProcessImpl(inputs, outputs);
  }

 private:
  const int fail_at_;
};

// Reads in binary so that two files can be compared byte for byte. A file that cannot be opened
// gives an empty string, not an error.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The names in a folder that a conversion left beside its outputs.
std::vector<std::string> PartialFiles(const std::string& folder) {
  // A folder that cannot be opened gives an empty list, the same answer as a folder without
  // partial files. The names come from readdir, which lists hidden files as well.
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.find(".partial-") != std::string::npos) names.push_back(name);
  }
  closedir(dir);
  return names;
}

class DioptraTranscoderTest : public test::ClipsFixture {
 protected:
  // A test picture with a sine tone at 25 frames a second, so the length sets the frame count that
  // the tests expect: 0.4 s gives 10 frames and 2 s gives 50. The tests give their clips and
  // outputs different names, so that none meets a file left by another.
  static std::string Clip(const std::string& name, double seconds = 1) {
    return Ffmpeg(name, "-f lavfi -i testsrc=duration=" + std::to_string(seconds) +
                            ":size=128x64:rate=25 -f lavfi -i sine=duration=" +
                            std::to_string(seconds) +
                            " -c:v libx264 -pix_fmt yuv420p -c:a aac -movflags +faststart");
  }
  // The codec must be set here, since the default is the unspecified one. The member function
  // hides the type's name inside the fixture, which is why the tests write
  // DioptraTranscoder::Options in full.
  static DioptraTranscoder::Options Options(const std::string& in, const std::string& out) {
    DioptraTranscoder::Options options;
    options.input_video_paths = {in};
    options.output_video_path = out;
    options.quality = 2;
    options.codec = VIDEO_CODEC_ID_H264;
    return options;
  }
};

TEST_F(DioptraTranscoderTest, RefusesBeforeOpeningAnything) {
  // Nothing creates this file. A job that opened its input before checking the request would
  // answer with a read error instead of the messages below.
  const std::string in = Path("never_opened.mp4");
  struct Case {
    DioptraTranscoder::Options options;
    bool processor;
    std::string message;
  } cases[] = {
      {Options("", Path("o.mp4")), true, "input_video_path(s) must be specified"},
      {Options(in, ""), true, "output_video_path must be specified"},
      {Options(in, Path("o.mp4")), false, "frame_processor must be specified"},
  };
  // The helper always puts one path in the list, here an empty one; clearing it makes the case
  // about a list with no inputs at all.
  cases[0].options.input_video_paths.clear();
  for (const Case& c : cases) {
    DioptraTranscoder job(c.options, c.processor ? std::make_unique<PassThrough>() : nullptr);
    util::StatusOr<std::unique_ptr<google::protobuf::Message>> result = job.Process();
    EXPECT_TRUE(util::IsInvalidArgument(result.status()));
    EXPECT_EQ(result.status().message(), c.message);
  }
  // 9 lies outside the profile numbers 0 to 3. The clip is a real one, so that a missing input
  // cannot be what ends this job.
  DioptraTranscoder::Options quality = Options(Clip("q.mp4", 0.2), Path("q_out.mp4"));
  quality.quality = 9;
  DioptraTranscoder job(quality, std::make_unique<PassThrough>());
  EXPECT_EQ(job.Process().status().message(), "Failed to convert CodecQualityProfile: 9");
}

TEST_F(DioptraTranscoderTest, AFailingInputEndsWithTheDecodersError) {
  DioptraTranscoder job(Options(Path("missing.mp4"), Path("missing_out.mp4")),
                        std::make_unique<PassThrough>());
  util::Status status = job.Process().status();
  // The decoder's failure keeps its own error space through the job. The code is a PeltonError
  // number, which has its meaning only together with that space, so both are compared.
  EXPECT_EQ(status.error_space(), PeltonErrorSpace::Get());
  EXPECT_EQ(status.code(), PeltonError::FILE_READ_ERROR);
  EXPECT_EQ(status.message(), "Unable to open file: " + Path("missing.mp4") +
                                  ": No such file or directory");
}

// The output's name only ever holds the earlier file or a finished one: a
// job that does not complete leaves an earlier file as it was, and leaves
// what it wrote only where nothing was. ffprobe is the oracle for
// "finished".
TEST_F(DioptraTranscoderTest, AnExistingOutputIsReplacedOnlyByACompletedJob) {
  // The two clips differ in length, 10 frames against 5, so a replaced output cannot be mistaken
  // for the earlier file.
  const std::string in = Clip("replace_in.mp4", 0.4);
  const std::string earlier = Clip("replace_earlier.mp4", 0.2);
  const std::string kept = FileBytes(earlier);
  struct Case {
    const char* name;
    bool earlier;
    int fail_at;  // -1: never
    int frames;   // at the output's name; -1: the earlier file
  } cases[] = {
      {"fails before the first frame", true, 0, -1},
      {"fails after frames", true, 4, -1},
      {"completes", true, -1, 10},
      {"fails before the first frame, nothing there", false, 0, 0},
      {"fails after frames, nothing there: what was written is kept", false, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is built from the case's own values, for example replace_e4.mp4 or replace_n0.mp4,
    // so each case starts with its output present or absent as its `earlier` says. A new case that
    // repeats both values would find the file of the one before it.
    const std::string out = Path(std::string("replace_") + (c.earlier ? "e" : "n") +
                                 std::to_string(c.fail_at) + ".mp4");
    if (c.earlier) {
      // 604 is a mode that a newly made file would hardly get by itself, so finding it on the
      // result shows that the replaced file's mode was carried over.
      ASSERT_EQ(std::system(("cp '" + earlier + "' '" + out + "' && chmod 604 '" + out + "'").c_str()), 0);
    }
    DioptraTranscoder job(Options(in, out), c.fail_at < 0 ? std::make_unique<PassThrough>()
                                                          : std::make_unique<FailsAt>(c.fail_at));
    const util::Status status = job.Process().status();
    EXPECT_EQ(status.ok(), c.fail_at < 0) << status;
    if (c.frames < 0) {
      EXPECT_EQ(FileBytes(out), kept);
    } else if (c.frames == 0) {
      EXPECT_NE(access(out.c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(test::CountFrames(out), c.frames);
      struct stat st;
      ASSERT_EQ(stat(out.c_str(), &st), 0);
      // The process's mask can be read only by setting it, so it is set to 0 and put back at once.
      // With a mask of 022 a new output is expected to have 0666 & ~022 = 0644; the & belongs to
      // the last operand of the conditional alone, and a replaced file keeps 0604.
      const mode_t mask = umask(0);
      umask(mask);
      EXPECT_EQ(st.st_mode & 0777, c.earlier ? 0604u : 0666u & ~mask);
    }
    // Checked after every case, because the partial file must be gone whether the job completed,
    // failed with frames to keep or failed with none.
    EXPECT_THAT(PartialFiles(*dir_), ::testing::IsEmpty());
  }
}

TEST_F(DioptraTranscoderTest, OutputsThatAreInputsOrNotFilesAreRefused) {
  const std::string in = Clip("refused_in.mp4", 0.2);
  const std::string kept = FileBytes(in);
  // The link gives the input a second name, which a comparison of path texts alone would not
  // recognise. The same goes for the case below that spells the input's path with "/./" and
  // matches the second of two inputs.
  ASSERT_EQ(std::system(("ln -sf '" + in + "' '" + Path("refused_link.mp4") + "' && mkfifo '" +
                         Path("refused_fifo.mp4") + "'").c_str()), 0);
  struct Case {
    std::vector<std::string> inputs;
    std::string output;
    std::string message;
  } cases[] = {
      {{in}, in, "Output file is an input file: " + in},
      {{in}, Path("refused_link.mp4"), "Output file is an input file: " + Path("refused_link.mp4")},
      {{Path("refused_in.mp4"), in}, *dir_ + "/./refused_in.mp4",
       "Output file is an input file: " + *dir_ + "/./refused_in.mp4"},
      {{in}, Path("refused_fifo.mp4"), "Output video is a FIFO, not a file: " + Path("refused_fifo.mp4")},
      {{Path("refused_fifo.mp4")}, Path("refused_out.mp4"),
       "Input video is a FIFO, not a file: " + Path("refused_fifo.mp4")},
      {{in}, *dir_, "Output video is a directory, not a file: " + *dir_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    DioptraTranscoder::Options options = Options(c.inputs[0], c.output);
    options.input_video_paths = c.inputs;
    DioptraTranscoder job(options, std::make_unique<PassThrough>());
    // The message must repeat the path as the caller wrote it, not the resolved one: the link's
    // case names the link.
    EXPECT_EQ(job.Process().status().message(), c.message);
    // The input is compared after each case, since opening it as an output would already have
    // emptied it.
    EXPECT_EQ(FileBytes(in), kept);
  }
  EXPECT_THAT(PartialFiles(*dir_), ::testing::IsEmpty());
}

TEST_F(DioptraTranscoderTest, PauseHoldsTheFramesAndCancelEndsTheJob) {
  // 50 frames held 10 ms each keep the job busy for at least half a second, so that a pause sent
  // after the fifth frame still finds frames left to convert.
  const std::string in = Clip("long.mp4", 2);
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    auto processor = std::make_unique<PassThrough>(absl::nullopt, std::chrono::milliseconds(10));
    // Taken before the job takes over the processor. It stays valid as long as the job does, which
    // is to the end of this round of the loop.
    PassThrough* counter = processor.get();
    DioptraTranscoder job(Options(in, Path(cancel ? "cancelled.mp4" : "paused.mp4")),
                          std::move(processor));
    EXPECT_TRUE(job.HasProgress() && job.IsCancellable() && job.IsPausable());
    util::Status result;
    // The worker writes `result` and this thread reads it only after the join, so it needs no
    // lock.
    std::thread worker([&] { result = job.Process().status(); });
    while (counter->frames < 5) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(job.Pause(true).ok());
    EXPECT_TRUE(job.IsPaused());
    // The frame in flight when the pause arrives is finished first.
    int held = counter->frames;
    // Waits until the count stands still for 150 ms, many times the 10 ms hold, and gives up after
    // 50 rounds, or 7.5 s. A fixed single wait could take `held` too early on a slow machine.
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (counter->frames == held) break;
      held = counter->frames;
    }
    const double progress = job.GetProgress();
    // Long enough for some 30 more frames at 10 ms each if the pause did not hold them. As nothing
    // moves, the progress can be compared for exact equality.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(counter->frames, held);
    EXPECT_EQ(job.GetProgress(), progress);
    EXPECT_GT(progress, 0.0);
    // The cancel is sent while the job is still paused, and the pause is lifted after it. The job
    // therefore meets the cancel before it can take another frame, which the unchanged count below
    // confirms.
    if (cancel) EXPECT_TRUE(job.Cancel().ok());
    EXPECT_TRUE(job.Pause(false).ok());
    worker.join();
    if (cancel) {
      EXPECT_TRUE(util::IsCancelled(result)) << result;
      EXPECT_EQ(result.message(), "TranscodeDioptra operation was cancelled");
      EXPECT_EQ(counter->frames, held);  // no frame decoded after the cancel
    } else {
      EXPECT_TRUE(result.ok()) << result;
      EXPECT_EQ(counter->frames, 50);
      EXPECT_GT(job.GetProgress(), progress);
    }
  }
}

// The oracle is ffprobe: the side data that the injection wrote after the
// encode.
TEST_F(DioptraTranscoderTest, InjectsTheProcessorsProjection) {
  const std::string in = Clip("plain.mp4", 0.4);
  VrFrameProcessor::ProjectionMetadata projection;
  // Half a sphere for each eye, side by side. Since 180 degrees covers only part of the full
  // equirectangular picture, ffprobe reports the projection as tiled.
  projection.stereo_mode = dioptra::kLeftRight;
  projection.fov_x = 180;
  projection.fov_y = 180;
  const std::string out = Path("injected.mp4");
  // The processor gets a copy of the projection, so changing the variable further down affects the
  // second job only.
  DioptraTranscoder job(Options(in, out), std::make_unique<PassThrough>(projection));
  ASSERT_TRUE(job.Process().ok());
  const std::string probe = test::Run(
      "ffprobe -v error -select_streams v:0 -show_entries stream_side_data -of default=nw=1 '" +
      out + "'");
  EXPECT_THAT(probe, HasSubstr("side_data_type=Stereo 3D"));
  EXPECT_THAT(probe, HasSubstr("type=side by side"));
  EXPECT_THAT(probe, HasSubstr("side_data_type=Spherical Mapping"));
  EXPECT_THAT(probe, HasSubstr("projection=tiled equirectangular"));

  // A projection the injection refuses: the encoded file stays, the job
  // fails with the injection's own code under the prefix.
  projection.fov_x = 400;
  // A name that is still free: a failed job's video is placed only where nothing is, and the frame
  // count below needs it there.
  const std::string bad = Path("bad_projection.mp4");
  DioptraTranscoder failing(Options(in, bad), std::make_unique<PassThrough>(projection));
  util::Status status = failing.Process().status();
  EXPECT_FALSE(status.ok());
  EXPECT_THAT(status.message(), testing::StartsWith(
                                    "Failed to inject spherical metadata after transcode: "));
  EXPECT_EQ(test::CountFrames(bad), 10);
}

// The oracle is ffprobe's reading of the data stream (tag, sample count,
// times and sizes).
TEST_F(DioptraTranscoderTest, TheCameraMotionTrackIsKeptUnlessDropped) {
  const std::string in = Clip("motion.mp4", 0.4);
  std::vector<std::vector<uint8_t>> samples;
  // Each sample has a different first angle, from 0 to 0.9 in steps of 0.1.
  for (int i = 0; i < 10; ++i) samples.push_back(test::CammRotationSample(0.1f * i, 0, 0));
  ASSERT_TRUE(test::AddCameraMotionTrack(in, samples));
  // The query ends with an opening quote, which the callers close after the path.
  const std::string query = "ffprobe -v error -select_streams d -show_entries "
                            "stream=codec_tag_string,nb_frames:packet=pts_time,size -of csv=p=0 '";
  const std::string want = test::Run(query + in + "'");
  // Guards the comparison below: if the input had no motion track, two empty answers would match
  // and the test would show nothing.
  ASSERT_THAT(want, HasSubstr("camm,10"));
  for (bool drop : {false, true}) {
    const std::string out = Path(drop ? "dropped.mp4" : "kept.mp4");
    DioptraTranscoder::Options options = Options(in, out);
    options.drop_motion_track = drop;
    // A real scaler to 64x32 is used here, so the frames are truly changed while the motion track
    // must come through with the same times and sizes.
    auto scale = CreateFrameProcessor([] {
      FrameProcessorOptions o;
      o.set_processor_type(FrameProcessorOptions::TYPE_SCALE);
      o.mutable_scale_frame_processor_options()->set_output_width(64);
      o.mutable_scale_frame_processor_options()->set_output_height(32);
      return o;
    }(), false);
    ASSERT_TRUE(scale.ok());
    DioptraTranscoder job(options, std::move(scale).value());
    ASSERT_TRUE(job.Process().ok());
    // With the track dropped the output has no data stream to select, so ffprobe prints nothing.
    EXPECT_EQ(test::Run(query + out + "'"), drop ? "" : want);
    EXPECT_EQ(test::Probe(out, "-select_streams v:0", "stream=width")["width"], "64");
  }
}

TEST(MakeTranscodeJobTest, ChecksTheRequest) {
  // A request that is accepted as it stands. Each case below copies it and changes one thing, so a
  // refusal can come only from that change. Making the job does not need the input to exist.
  AddTranscodeJobRequest good;
  good.add_input_video_paths("in.mp4");
  good.set_output_video_path("out.mov");
  good.mutable_frame_processor_options()->set_processor_type(FrameProcessorOptions::TYPE_SCALE);
  good.mutable_encoder_options()->set_video_encoder_codec(VIDEO_CODEC_ID_DNXHR);
  good.mutable_encoder_options()->set_video_quality_profile(CODEC_QUALITY_PROFILE_HIGH);
  good.mutable_encoder_options()->set_video_kbitrate(5000);
  struct Case {
    const char* name;
    std::function<void(AddTranscodeJobRequest*)> change;
    std::string message;  // empty: accepted
  } cases[] = {
      {"accepted", [](AddTranscodeJobRequest*) {}, ""},
      {"no processor: fails when run", [](AddTranscodeJobRequest* r) { r->clear_frame_processor_options(); }, ""},
      {"unspecified processor",
       [](AddTranscodeJobRequest* r) { r->mutable_frame_processor_options()->clear_processor_type(); },
       "Unsupported ProcessorType: TYPE_UNSPECIFIED"},
      {"no encoder options", [](AddTranscodeJobRequest* r) { r->clear_encoder_options(); },
       "AddTranscodeJobRequest must contain EncoderOptions"},
      {"H.265", [](AddTranscodeJobRequest* r) {
         // The message shows the codec by its enum number, here 2. The next case writes its
         // extension in capitals to show that the container is recognised whatever the case of its
         // letters.
         r->mutable_encoder_options()->set_video_encoder_codec(VIDEO_CODEC_ID_H265);
       },
       "Unsupported video_encoder_codec: 2"},
      {"DNxHR into mp4", [](AddTranscodeJobRequest* r) { r->set_output_video_path("out.MP4"); },
       "Video codec DNxHR cannot be written to a '.mp4' file. Supported: '.mov'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddTranscodeJobRequest request = good;
    c.change(&request);
    util::StatusOr<std::unique_ptr<DioptraTranscoder>> job = MakeTranscodeJob(request);
    if (c.message.empty()) {
      ASSERT_TRUE(job.ok()) << job.status();
      EXPECT_EQ(job.value()->options().kbitrate, 5000);
      // CODEC_QUALITY_PROFILE_HIGH arrives as the plain number 3 that the options use.
      EXPECT_EQ(job.value()->options().quality, 3);
      EXPECT_TRUE(job.value()->options().inject_spherical_metadata);
    } else {
      EXPECT_EQ(job.status().message(), c.message);
    }
  }
  AddTranscodeJobRequest no_processor = good;
  no_processor.clear_frame_processor_options();
  // A request without a processor passes MakeTranscodeJob and fails only when the job runs, with
  // the same message as a job built directly with a null processor.
  EXPECT_EQ(MakeTranscodeJob(no_processor).value()->Process().status().message(),
            "frame_processor must be specified");
}

TEST(CreateFrameProcessorTest, ScaleAndOtherTypes) {
  FrameProcessorOptions options;
  options.set_processor_type(FrameProcessorOptions::TYPE_SCALE);
  // An odd width on purpose: the same options pass with false as the second argument and are
  // refused with true.
  options.mutable_scale_frame_processor_options()->set_output_width(641);
  options.mutable_scale_frame_processor_options()->set_output_height(320);
  EXPECT_TRUE(CreateFrameProcessor(options, false).ok());
  EXPECT_EQ(CreateFrameProcessor(options, true).status().message(),
            "Output height and width must be even for ScaleFrameProcessor");
  auto scale = CreateFrameProcessor(options, false);
  VideoInfo input;
  input.width = 1280;
  input.height = 640;
  input.pix_fmt = AV_PIX_FMT_YUV420P;
  // The input is 2:1, so a height of 320 gives a width of 640, which is even and fits within the
  // 641 asked for.
  ASSERT_TRUE(scale.value()->Init({input}).ok());
  // Bilinear scaling to 4:2:0 with the aspect kept.
  EXPECT_EQ(scale.value()->GetOutputVideoInfos()[0].width, 640);
  EXPECT_EQ(scale.value()->GetOutputVideoInfos()[0].height, 320);
  EXPECT_FALSE(scale.value()->GetOutputProjectionMetadata().value().has_value());

  // A stitch processor is made as asked; its options are checked when it
  // meets its inputs.
  options.set_processor_type(FrameProcessorOptions::TYPE_STITCH);
  auto stitch = CreateFrameProcessor(options, true);
  ASSERT_TRUE(stitch.ok()) << stitch.status();
  // Making the processor succeeded without any stitch options; their absence shows only here, at
  // Init.
  EXPECT_EQ(stitch.value()->Init({input, input}).message(),
            "Either calibration or camera profile must be specified.");
  // 42 has no name in the enum, so the message ends after the colon, while an unset type is
  // printed as TYPE_UNSPECIFIED.
  options.set_processor_type(static_cast<FrameProcessorOptions::Type>(42));
  EXPECT_EQ(CreateFrameProcessor(options, false).status().message(), "Unsupported ProcessorType: ");
}

TEST(TranscodeEventTypeTest, ByUserFlow) {
  EXPECT_EQ(TranscodeEventType(USER_FLOW_VIDEO_CONVERT), scrivel::VREvent::DIOPTRA_LATHE_VIDEO_CONVERT);
  EXPECT_EQ(TranscodeEventType(USER_FLOW_VIDEO_PUBLISH), scrivel::VREvent::DIOPTRA_LATHE_VIDEO_PUBLISH);
  EXPECT_EQ(TranscodeEventType(USER_FLOW_VIDEO_STITCH), scrivel::VREvent::DIOPTRA_LATHE_VIDEO_STITCH);
  // The fallback covers both an unset flow and one that has a meaning of its own but is not among
  // the three above.
  EXPECT_EQ(TranscodeEventType(USER_FLOW_UNSPECIFIED), scrivel::VREvent::DIOPTRA_LATHE_VIDEO_CONVERT);
  EXPECT_EQ(TranscodeEventType(USER_FLOW_PHOTO_SPLIT), scrivel::VREvent::DIOPTRA_LATHE_VIDEO_CONVERT);
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
