#include "vr/pelton/editor/util/output_placement.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/ffmpeg/test_clips.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> Hidden(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name[0] == '.' && name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

class OutputPlacementTest : public test::ClipsFixture {};

// What the job's end leaves at the output's name, by how the job ended, what
// its partial file holds and what is at the name by then: a completed job's
// file replaces anything; a file that came meanwhile outlives a job that did
// not complete; only a file that plays is ever placed.
TEST_F(OutputPlacementTest, TheJobsEndDecidesWhatTakesTheName) {
  // The job's file (10 frames) and another export's (5 frames).
  const std::string job_clip =
      Bytes(Ffmpeg("job.mp4", "-f lavfi -i testsrc=duration=0.4:size=64x32:rate=25 -c:v libx264"));
  const std::string other_clip =
      Bytes(Ffmpeg("other.mp4", "-f lavfi -i smptebars=duration=0.2:size=64x32:rate=25 -c:v libx264"));
  enum class Ends { kCompleted, kCancelled, kFailed };
  enum class Wrote { kClip, kGarbage, kNothing };
  enum class Holds { kNothing, kJobs, kOther };
  const struct {
    const char* name;
    Ends ends;
    Wrote wrote;
    bool other_came;
    Holds holds;
    const char* message;  // within the job's answer; "" for OK
  } kCases[] = {
      {"completed", Ends::kCompleted, Wrote::kClip, false, Holds::kJobs, ""},
      {"completed over a file that came", Ends::kCompleted, Wrote::kClip, true, Holds::kJobs, ""},
      {"cancelled, the name free", Ends::kCancelled, Wrote::kClip, false, Holds::kJobs, "cancelled"},
      {"cancelled, a file came", Ends::kCancelled, Wrote::kClip, true, Holds::kOther, "cancelled"},
      {"failed, a file came", Ends::kFailed, Wrote::kClip, true, Holds::kOther,
       "Failed to write <output>"},
      {"failed, nothing that plays", Ends::kFailed, Wrote::kGarbage, false, Holds::kNothing,
       "Failed to write <output>"},
      {"completed, nothing that plays", Ends::kCompleted, Wrote::kGarbage, true, Holds::kOther,
       "<output> was left as it was"},
      {"completed, nothing written", Ends::kCompleted, Wrote::kNothing, false, Holds::kNothing,
       "No video was written to <output>"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Path("case" + std::to_string(n++));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string output = folder + "/out.mp4";
    OutputPlacement placement(output);
    ASSERT_TRUE(placement.Begin().ok());
    ASSERT_THAT(placement.partial(), HasSubstr(".partial-"));
    if (c.wrote == Wrote::kClip) Write(placement.partial(), job_clip);
    if (c.wrote == Wrote::kGarbage) Write(placement.partial(), job_clip.substr(0, 2000));
    if (c.other_came) Write(output, other_clip);
    // The job's own message names the partial file it wrote.
    const util::Status job =
        c.ends == Ends::kCompleted ? util::OkStatus()
        : c.ends == Ends::kCancelled
            ? util::CancelledError("cancelled")
            : PeltonStatus(PeltonError::FILE_WRITE_ERROR, "Failed to write " + placement.partial());
    const util::Status status = placement.Finish(job);
    std::string message = c.message;
    const size_t at = message.find("<output>");
    if (at != std::string::npos) message.replace(at, 8, output);
    if (message.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_THAT(status.message(), HasSubstr(message));
      EXPECT_THAT(status.message(), Not(HasSubstr(".partial-")));
    }
    switch (c.holds) {
      case Holds::kNothing:
        EXPECT_NE(access(output.c_str(), F_OK), 0);
        break;
      case Holds::kJobs:
        EXPECT_EQ(Bytes(output), job_clip);
        EXPECT_EQ(test::CountFrames(output), 10);
        break;
      case Holds::kOther:
        EXPECT_EQ(Bytes(output), other_clip);
        break;
    }
    EXPECT_THAT(Hidden(folder), IsEmpty());
  }
}

// The partial file of a writer that was killed never takes the output's
// name, even where it plays and the name is free; it stays this process's
// (and on disk, for the writer may still write) until the action Abandon
// hands out runs.
TEST_F(OutputPlacementTest, AnAbandonedPartialFileNeverTakesTheName) {
  const std::string clip =
      Bytes(Ffmpeg("whole.mp4", "-f lavfi -i testsrc=duration=0.4:size=64x32:rate=25 -c:v libx264"));
  const std::string folder = Path("abandoned");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string output = folder + "/out.mp4";
  std::function<void()> remove;
  {
    OutputPlacement placement(output);
    ASSERT_TRUE(placement.Begin().ok());
    Write(placement.partial(), clip);
    remove = placement.Abandon();
    const util::Status status = placement.Finish(util::CancelledError("killed"));
    EXPECT_EQ(status.message(), "killed");
  }
  EXPECT_NE(access(output.c_str(), F_OK), 0);
  EXPECT_EQ(Hidden(folder).size(), 1u);
  remove();
  EXPECT_THAT(Hidden(folder), IsEmpty());
  EXPECT_NE(access(output.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
