/*
 * Runs whole-file writes and reads against a real temporary folder that the fixture makes before a
 * test and deletes after it. Success is checked by reading back what was written, and failure by
 * comparing the result and the exact ERROR lines captured during the call. The error cases lean on
 * Linux behaviour, such as /dev/full and the wording of the system's error messages.
 */
#include "vr/pelton/common/file_util.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "base/testing/log_capture.h"
#include "glog/logging.h"
#include "gtest/gtest.h"

namespace {

// Collects the ERROR lines logged while it lives.

class FileUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the string must be writable, and dir_
    // is set only once the name is final.
    std::string pattern = testing::TempDir() + "file_util_test.XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  std::string dir_;
};

TEST_F(FileUtilTest, RoundTripsBinaryBytes) {
  const std::string path = dir_ + "/bytes.bin";
  std::string bytes;
  // The cast keeps the low 8 bits, so i = 37 gives 259 and stores 3. As 7 is odd, 256 consecutive
  // values of i cover all byte values, zero and newline included.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(vr_pelton::SetFileContents(path, bytes));
  // Starts non-empty to show that a read replaces the old text and does not append to it.
  std::string read = "old contents";
  ASSERT_TRUE(vr_pelton::GetFileContents(path, &read));
  EXPECT_EQ(read, bytes);
  EXPECT_EQ(vr_pelton::GetFileContentsOrEmpty(path), bytes);

  // Writing again truncates.
  ASSERT_TRUE(vr_pelton::SetFileContents(path, "ab", 2));
  EXPECT_EQ(vr_pelton::GetFileContentsOrEmpty(path), "ab");
}

TEST_F(FileUtilTest, EmptyFilesReadAndWrite) {
  const std::string path = dir_ + "/empty";
  // With size 0 the pointer is not used, so null is accepted here; opening for writing is what
  // creates the file.
  ASSERT_TRUE(vr_pelton::SetFileContents(path, nullptr, 0));
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  std::string read = "not empty";
  ASSERT_TRUE(vr_pelton::GetFileContents(path, &read));
  EXPECT_EQ(read, "");
}

TEST_F(FileUtilTest, ReadFailuresLogOneLineNamingThePath) {
  struct Case {
    std::string path;
    std::string want_line;
  };
  const std::string missing = dir_ + "/missing";
  const Case cases[] = {
      {missing, "Could not open " + missing + ": No such file or directory"},
      // A folder opens for reading on Linux; it must still fail, not size a
      // buffer from its bogus end position.
      {dir_, "Could not open " + dir_ + ": Is a directory"},
  };
  for (const Case& c : cases) {
    testing_util::LogCapture log(google::GLOG_ERROR);
    std::string contents;
    EXPECT_FALSE(vr_pelton::GetFileContents(c.path, &contents)) << c.path;
    // Compared before the next call, which fails on the same path and logs its line again.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.want_line});
    EXPECT_EQ(vr_pelton::GetFileContentsOrEmpty(c.path), "");
  }

  testing_util::LogCapture log(google::GLOG_ERROR);
  // The null check comes before the open, so the missing file adds no line of its own.
  EXPECT_FALSE(vr_pelton::GetFileContents(dir_ + "/x", nullptr));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"NULL pointer passed for contents"});
}

TEST_F(FileUtilTest, WriteFailuresLogOneLineNamingThePath) {
  struct Case {
    std::string path;
    std::string want_line;
  };
  // Opening for writing creates a file but not its parent folders.
  const std::string no_parent = dir_ + "/no/such/folder/file";
  const Case cases[] = {
      {no_parent, "Could not open " + no_parent + ": No such file or directory"},
      {dir_, "Could not open " + dir_ + ": Is a directory"},
      // The bytes only reach the device when the stream is flushed at close.
      {"/dev/full", "Could not close /dev/full: No space left on device"},
  };
  for (const Case& c : cases) {
    testing_util::LogCapture log(google::GLOG_ERROR);
    EXPECT_FALSE(vr_pelton::SetFileContents(c.path, std::string("payload"))) << c.path;
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.want_line});
  }
}

TEST_F(FileUtilTest, StatusFormsAddALineAndAFixedMessage) {
  const std::string missing = dir_ + "/missing";
  {
    testing_util::LogCapture log(google::GLOG_ERROR);
    std::string contents;
    const util::Status status = file::GetContents(missing, &contents, file::Defaults());
    EXPECT_TRUE(util::IsFailedPrecondition(status));
    EXPECT_EQ(status.message(), "Failed to get file contents");
    // The inner function logs the system's reason first, then the status form adds its line; the
    // path appears in the log but not in the status message.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Could not open " + missing + ": No such file or directory",
                               "Failed to get file contents: " + missing}));
  }
  {
    testing_util::LogCapture log(google::GLOG_ERROR);
    const std::string no_parent = dir_ + "/no/file";
    const util::Status status = file::SetContents(no_parent, "x", file::Defaults());
    EXPECT_TRUE(util::IsFailedPrecondition(status));
    EXPECT_EQ(status.message(), "Failed to set file contents");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Could not open " + no_parent + ": No such file or directory",
                               "Failed to set file contents: " + no_parent}));
  }
  const std::string path = dir_ + "/ok";
  // The explicit length 3 keeps the zero byte; built from the literal alone, the string would stop
  // at "a".
  EXPECT_TRUE(file::SetContents(path, std::string("a\0b", 3), file::Defaults()).ok());
  std::string contents;
  EXPECT_TRUE(file::GetContents(path, &contents, file::Defaults()).ok());
  EXPECT_EQ(contents, std::string("a\0b", 3));
}

}  // namespace
