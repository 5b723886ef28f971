#include "vr/pelton/editor/util/output_placement.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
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

// The policy alone: what each end of a job means for its partial file.
TEST(DecideFateTest, WhatTheJobsEndMeansForItsFile) {
  constexpr bool kDone = true, kStopped = false;
  const struct {
    bool completed;
    bool folder_gone;
    Written written;
    bool placement_failed;
    Fate fate;
  } kCases[] = {
      // What does not play never takes the name, and is not worth keeping.
      {kDone, false, Written::kNothing, false, Fate::kRemove},
      {kDone, false, Written::kUnplayable, false, Fate::kRemove},
      {kDone, true, Written::kUnplayable, false, Fate::kRemove},
      {kStopped, false, Written::kNothing, false, Fate::kRemove},
      {kStopped, false, Written::kUnplayable, false, Fate::kRemove},
      // A completed job's whole file replaces whatever is at the name...
      {kDone, false, Written::kWhole, false, Fate::kPlaceOver},
      // ...and is kept whole where it cannot: never discarded for that.
      {kDone, false, Written::kWhole, true, Fate::kKeep},
      {kDone, true, Written::kWhole, false, Fate::kKeep},
      {kDone, false, Written::kUnreadable, false, Fate::kKeep},
      // A job that did not complete takes the name only while it is free.
      {kStopped, false, Written::kWhole, false, Fate::kPlaceIfFree},
      {kStopped, false, Written::kWhole, true, Fate::kRemove},
      {kStopped, true, Written::kWhole, false, Fate::kRemove},
      {kStopped, false, Written::kUnreadable, false, Fate::kRemove},
  };
  for (const auto& c : kCases) {
    JobEnd end;
    end.completed = c.completed;
    end.folder_gone = c.folder_gone;
    end.written = c.written;
    end.placement_failed = c.placement_failed;
    EXPECT_EQ(DecideFate(end), c.fate)
        << "completed " << c.completed << ", folder gone " << c.folder_gone << ", written "
        << static_cast<int>(c.written) << ", placement failed " << c.placement_failed;
  }
}

class OutputPlacementTest : public test::ClipsFixture {};

// What the job's end leaves at the output's name, by how the job ended, what
// its partial file holds and what is at the name by then: a completed job's
// file replaces anything, also once its hidden name is gone (another process
// removed it: the job still holds the file); a file that came meanwhile
// outlives a job that did not complete; only a file that plays is ever
// placed. The placed listener hears of each completed job's output at its
// name once, and of nothing else.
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
    bool hidden_removed;
    Holds holds;
    const char* message;  // within the job's answer; "" for OK
    // With the hidden name removed: a link to a file of the user's put at
    // the output's name (by root, whose links are followed at the start):
    // the job's file is written anew in the held folder, over the link.
    bool link_came = false;
  } kCases[] = {
      {"completed", Ends::kCompleted, Wrote::kClip, false, false, Holds::kJobs, ""},
      {"completed over a file that came", Ends::kCompleted, Wrote::kClip, true, false, Holds::kJobs, ""},
      {"completed, its hidden name removed", Ends::kCompleted, Wrote::kClip, false, true, Holds::kJobs,
       ""},
      {"completed over a file that came, its hidden name removed", Ends::kCompleted, Wrote::kClip,
       true, true, Holds::kJobs, ""},
      {"cancelled, the name free", Ends::kCancelled, Wrote::kClip, false, false, Holds::kJobs,
       "cancelled"},
      {"cancelled, a file came", Ends::kCancelled, Wrote::kClip, true, false, Holds::kOther,
       "cancelled"},
      {"cancelled, its hidden name removed", Ends::kCancelled, Wrote::kClip, false, true,
       Holds::kNothing, "cancelled"},
      {"failed, a file came", Ends::kFailed, Wrote::kClip, true, false, Holds::kOther,
       "Failed to write <output>"},
      {"failed, nothing that plays", Ends::kFailed, Wrote::kGarbage, false, false, Holds::kNothing,
       "Failed to write <output>"},
      {"completed, nothing that plays", Ends::kCompleted, Wrote::kGarbage, true, false, Holds::kOther,
       "<output> was left as it was"},
      {"completed, nothing written", Ends::kCompleted, Wrote::kNothing, false, false, Holds::kNothing,
       "No video was written to <output>"},
      {"completed, its hidden name removed and a link put at the name", Ends::kCompleted,
       Wrote::kClip, false, true, Holds::kJobs, "", true},
  };
  const std::string secret = Path("secret.txt");
  Write(secret, "the user's secret");
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Path("case" + std::to_string(n++));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string output = folder + "/out.mp4";
    int placed = 0;
    OutputPlacement placement(output, [&placed] { ++placed; });
    ASSERT_TRUE(placement.Begin().ok());
    ASSERT_THAT(placement.partial(), HasSubstr(".partial-"));
    if (c.wrote == Wrote::kClip) Write(placement.partial(), job_clip);
    if (c.wrote == Wrote::kGarbage) Write(placement.partial(), job_clip.substr(0, 2000));
    if (c.other_came) Write(output, other_clip);
    if (c.hidden_removed) ASSERT_EQ(unlink(placement.partial().c_str()), 0);
    if (c.link_came) ASSERT_EQ(symlink(secret.c_str(), output.c_str()), 0);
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
      case Holds::kJobs: {
        struct stat at;
        ASSERT_EQ(lstat(output.c_str(), &at), 0);
        EXPECT_TRUE(S_ISREG(at.st_mode)) << "a file of its own at the name";
        EXPECT_EQ(Bytes(output), job_clip);
        EXPECT_EQ(test::CountFrames(output), 10);
        break;
      }
      case Holds::kOther:
        EXPECT_EQ(Bytes(output), other_clip);
        break;
    }
    EXPECT_EQ(placed, c.ends == Ends::kCompleted && c.holds == Holds::kJobs ? 1 : 0);
    EXPECT_THAT(Hidden(folder), IsEmpty());
    struct stat st;
    ASSERT_EQ(lstat(secret.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Bytes(secret), "the user's secret") << "the output's name is never looked up again";
  }
}

// The job holds its output's folder: one renamed while the job writes
// still receives the output, with nothing hidden left; one removed fails the
// job naming it, and a completed job's file is kept in the cache folder and
// named. No message shows the hidden file or the held folder.
TEST_F(OutputPlacementTest, TheOutputFollowsItsFolderAndAGoneFolderIsNamed) {
  const std::string clip =
      Bytes(Ffmpeg("moved.mp4", "-f lavfi -i testsrc=duration=0.4:size=64x32:rate=25 -c:v libx264"));
  const std::string cache = Path("cache");
  ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
  const std::string cache_before = std::getenv("XDG_CACHE_HOME");
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  const std::string kept = cache + "/DIOPTRA Lathe/out.mp4";
  const struct {
    const char* name;
    bool removed;
    bool completed;
    const char* message;  // <folder>, <output> and <kept> filled in; "" for OK
  } kCases[] = {
      {"renamed, completed", false, true, ""},
      {"renamed, failed", false, false, "Failed to write <output>"},
      {"removed, completed", true, true,
       "Cannot move the written video to <output>: the output's folder <folder> no longer "
       "exists; the finished video is kept at <kept>"},
      {"removed, failed", true, false,
       "Failed to write <output>; the output's folder <folder> no longer exists"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Path("moving" + std::to_string(n));
    const std::string moved = Path("moved" + std::to_string(n++));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string output = folder + "/out.mp4";
    OutputPlacement placement(output);
    ASSERT_TRUE(placement.Begin().ok());
    Write(placement.partial(), clip);
    if (c.removed) {
      ASSERT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
    } else {
      ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
    }
    const util::Status job =
        c.completed ? util::OkStatus()
                    : PeltonStatus(PeltonError::FILE_WRITE_ERROR, "Failed to write " + placement.partial());
    const util::Status status = placement.Finish(job);
    std::string message = c.message;
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"<output>", output},
                                      {"<folder>", folder},
                                      {"<kept>", kept}}) {
      const size_t at = message.find(mark);
      if (at != std::string::npos) message.replace(at, mark.size(), value);
    }
    EXPECT_EQ(status.ok() ? "" : status.message(), message);
    if (c.removed) {
      EXPECT_EQ(access(folder.c_str(), F_OK), -1);
      if (c.completed) EXPECT_EQ(Bytes(kept), clip);
    } else {
      // A failed job's file plays and the name is free: it is kept too.
      EXPECT_EQ(Bytes(moved + "/out.mp4"), clip);
      EXPECT_THAT(Hidden(moved), IsEmpty());
      EXPECT_EQ(access(folder.c_str(), F_OK), -1);
    }
  }
  setenv("XDG_CACHE_HOME", cache_before.c_str(), 1);
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
