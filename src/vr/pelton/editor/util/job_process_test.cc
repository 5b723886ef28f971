#include "vr/pelton/editor/util/job_process.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "vr/pelton/editor/ffmpeg/helper_process.h"
#include "vr/pelton/editor/ffmpeg/test_clips.h"
#include "vr/pelton/editor/util/dioptra_transcoder.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {
namespace {

std::string BuiltJobProcess() {
  const char* dir = std::getenv("LATHE_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + encoder_ipc::kJobHelperFileName;
}

// Points the engine at `path` for the job process while it lives.
struct JobProcessPath {
  explicit JobProcessPath(const std::string& path) { SetJobProcessPathForTesting(path); }
  ~JobProcessPath() { SetJobProcessPathForTesting(""); }
};

TEST(JobProcessStatusTest, StatusesCrossTheWire) {
  util::Status overridden = PeltonStatus(PeltonError::FILE_READ_ERROR, "read");
  overridden.SetCanonicalCode(util::error::DATA_LOSS);
  const util::Status cases[] = {
      util::OkStatus(),
      util::CancelledError("TranscodeDioptra operation was cancelled"),
      util::InvalidArgumentError(""),
      PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "File has no video track: /a/b.mp4"),
      overridden,
  };
  for (const util::Status& status : cases) {
    SCOPED_TRACE(status.ToString());
    encoder_ipc::Writer out;
    WriteStatus(status, &out);
    encoder_ipc::Reader in(out.data());
    util::Status read;
    ASSERT_TRUE(ReadStatus(&in, &read));
    EXPECT_TRUE(in.AtEnd());
    EXPECT_EQ(read, status);
    EXPECT_EQ(read.CanonicalCode(), status.CanonicalCode());
  }
  // A space this build does not know keeps the canonical code.
  encoder_ipc::Writer out;
  out.String("no such space");
  out.I32(7);
  out.I32(util::error::NOT_FOUND);
  out.String("gone");
  encoder_ipc::Reader in(out.data());
  util::Status read;
  ASSERT_TRUE(ReadStatus(&in, &read));
  EXPECT_TRUE(util::IsNotFound(read)) << read;
  EXPECT_EQ(read.message(), "gone");
  // A cut body is refused.
  const std::string cut_body = out.data().substr(0, out.data().size() - 2);
  encoder_ipc::Reader cut(cut_body);
  EXPECT_FALSE(ReadStatus(&cut, &read));
}

class JobProcessTest : public test::ClipsFixture {
 protected:
  static AddTranscodeJobRequest Request(const std::string& in, const std::string& out) {
    AddTranscodeJobRequest request;
    request.add_input_video_paths(in);
    request.set_output_video_path(out);
    FrameProcessorOptions* processor = request.mutable_frame_processor_options();
    processor->set_processor_type(FrameProcessorOptions::TYPE_SCALE);
    processor->mutable_scale_frame_processor_options()->set_output_width(64);
    processor->mutable_scale_frame_processor_options()->set_output_height(32);
    request.mutable_encoder_options()->set_video_encoder_codec(VIDEO_CODEC_ID_H264);
    return request;
  }
  static std::string Clip() {
    return Ffmpeg("clip.mp4", "-f lavfi -i testsrc=duration=0.4:size=128x64:rate=25 -c:v libx264");
  }
};

// The job's end, success or failure with its own space and text, reaches the
// engine as the job process saw it.
TEST_F(JobProcessTest, TheJobRunsThereAndItsEndComesBack) {
  JobProcessPath built(BuiltJobProcess());
  const std::string in = Clip();
  const std::string out = Path("there.mp4");
  auto job = MakeTranscodeJob(Request(in, out));
  ASSERT_TRUE(job.ok()) << job.status();
  util::Status status = job.value()->Process().status();
  ASSERT_TRUE(status.ok()) << status;
  // The process's reports reached the engine.
  EXPECT_GT(job.value()->GetProgress(), 0.5);
  auto stream = test::Probe(out, "-select_streams v:0", "stream=width,height,nb_frames");
  EXPECT_EQ(stream["width"], "64");
  EXPECT_EQ(stream["height"], "32");
  EXPECT_EQ(stream["nb_frames"], "10");

  auto failing = MakeTranscodeJob(Request(Path("missing.mp4"), Path("never.mp4")));
  ASSERT_TRUE(failing.ok());
  status = failing.value()->Process().status();
  EXPECT_EQ(status.error_space(), PeltonErrorSpace::Get());
  EXPECT_EQ(status.code(), PeltonError::FILE_READ_ERROR);
  EXPECT_EQ(status.message(), "Unable to open file: " + Path("missing.mp4"));
}

// Without a job process that can serve, the engine converts in its own
// process, into the same frames.
TEST_F(JobProcessTest, WhereTheJobProcessCannotServeTheJobRunsHere) {
  const std::string in = Clip();
  const std::string garbage = Path("garbage");
  std::ofstream(garbage) << "neither ELF nor script\n";
  chmod(garbage.c_str(), 0755);
  const std::string refuses = Path("refuses");
  std::ofstream(refuses) << "#!/bin/sh\nexit 0\n";
  chmod(refuses.c_str(), 0755);
  for (const std::string& program : {Path("absent"), garbage, refuses}) {
    SCOPED_TRACE(program);
    JobProcessPath path(program);
    const std::string out = Path("here.mp4");
    auto job = MakeTranscodeJob(Request(in, out));
    ASSERT_TRUE(job.ok());
    util::Status status = job.value()->Process().status();
    ASSERT_TRUE(status.ok()) << status;
    EXPECT_EQ(test::Probe(out, "-select_streams v:0", "stream=nb_frames")["nb_frames"], "10");
  }
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
