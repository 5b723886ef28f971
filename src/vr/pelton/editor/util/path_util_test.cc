/*
 * Runs PathUtil against the real file system, inside a fresh temporary folder for each test. The
 * fixture saves HOME and XDG_CONFIG_HOME before a test body changes them and puts them back
 * afterwards. Folder modes are checked with the umask cleared, and failures by their exact
 * message, which ends in the system's own text for the errno.
 */
#include "vr/pelton/editor/util/path_util.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "vr/pelton/common/file_util.h"

namespace {

using vr_pelton::lathe::PathUtil;

// Restores one environment variable when it goes out of scope.
class EnvRestorer {
 public:
  // Only the pointer to the name is kept, so it must outlive this object; the fixture passes
  // string literals. Being unset is remembered apart from being empty, because the destructor has
  // to bring back the right one of the two.
  explicit EnvRestorer(const char* name) : name_(name) {
    const char* value = getenv(name);
    had_ = value != nullptr;
    if (had_) value_ = value;
  }
  ~EnvRestorer() {
    if (had_) {
      setenv(name_, value_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_;
  std::string value_;
};

class PathUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string,
    // and `dir_` takes it only after the call has succeeded.
    std::string pattern = testing::TempDir() + "path_util_test.XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  static mode_t ModeOf(const std::string& path) {
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    // Drops the file type bits and keeps the permission bits with setuid, setgid and sticky, so a
    // folder made with 0700 compares equal to 0700.
    return info.st_mode & 07777;
  }

  // As members these are built before SetUp and destroyed after TearDown, so the variables come
  // back even when an assertion ends a test early.
  EnvRestorer home_{"HOME"};
  EnvRestorer config_home_{"XDG_CONFIG_HOME"};
  std::string dir_;
};

TEST_F(PathUtilTest, HomeComesFromTheEnvironmentElseTheUserDatabase) {
  setenv("HOME", dir_.c_str(), 1);
  util::StatusOr<std::string> home = PathUtil::GetHomeDir();
  ASSERT_TRUE(home.ok()) << home.status();
  EXPECT_EQ(*home, dir_);

  // The entry stays usable across the GetHomeDir calls below, since those use getpwuid_r with a
  // buffer of their own.
  const struct passwd* entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  for (bool set_empty : {true, false}) {
    if (set_empty) {
      setenv("HOME", "", 1);
    } else {
      unsetenv("HOME");
    }
    home = PathUtil::GetHomeDir();
    ASSERT_TRUE(home.ok()) << home.status();
    EXPECT_EQ(*home, entry->pw_dir);
  }
}

TEST_F(PathUtilTest, AppDataFolderFollowsTheXdgRulesAndIsNotCreated) {
  struct Case {
    const char* name;
    bool set_config_home;
    std::string config_home;
    std::string want;  // relative to the test folder, which is $HOME
  };
  const Case cases[] = {
      {"unset", false, "", "/.config"},
      {"empty", true, "", "/.config"},
      {"relative", true, "relative/config", "/.config"},
      {"absolute, with missing parents", true, dir_ + "/x/y/config", "/x/y/config"},
  };
  // Both variables are set or cleared anew for each case, so no case depends on the one before.
  // "relative/config" lacks the leading slash and therefore ends at the .config folder under HOME.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("HOME", dir_.c_str(), 1);
    if (c.set_config_home) {
      setenv("XDG_CONFIG_HOME", c.config_home.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    util::StatusOr<std::string> folder = PathUtil::GetAppDataDir();
    ASSERT_TRUE(folder.ok()) << folder.status();
    EXPECT_EQ(*folder, dir_ + c.want);
    // Finding the folder must not touch the disk: a home on slow storage
    // would hold up the caller.
    struct stat info;
    // "/x" is the topmost missing folder of the absolute case, so its absence shows that no part
    // of "/x/y/config" was made.
    EXPECT_NE(stat((dir_ + "/x").c_str(), &info), 0);
    EXPECT_NE(stat((dir_ + "/.config").c_str(), &info), 0);
  }
  // Even where the name is taken by a file: the writer finds that out.
  setenv("HOME", dir_.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(vr_pelton::SetFileContents(dir_ + "/.config", std::string("not a folder")));
  util::StatusOr<std::string> folder = PathUtil::GetAppDataDir();
  ASSERT_TRUE(folder.ok()) << folder.status();
  EXPECT_EQ(*folder, dir_ + "/.config");
}

TEST_F(PathUtilTest, CreateDirectoriesMakesOnlyTheMissingFoldersPrivate) {
  ASSERT_EQ(mkdir((dir_ + "/kept").c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask; chmod sets exactly 0755, which the later comparison
  // relies on.
  ASSERT_EQ(chmod((dir_ + "/kept").c_str(), 0755), 0);
  const std::string folder = dir_ + "/kept/x/y/DIOPTRA Lathe";
  // With no umask, the 0700 found below can only come from the mode passed to mkdir. The old mask
  // returns before the first assertion, which could leave the test early.
  const mode_t old_mask = umask(0);
  const util::Status created = PathUtil::CreateDirectories(folder);
  umask(old_mask);
  ASSERT_TRUE(created.ok()) << created;
  EXPECT_EQ(ModeOf(dir_ + "/kept"), 0755u) << "an existing folder is left as it is";
  for (const std::string& made : {dir_ + "/kept/x", dir_ + "/kept/x/y", folder}) {
    EXPECT_EQ(ModeOf(made), 0700u) << made;
  }
  EXPECT_TRUE(PathUtil::CreateDirectories(folder).ok()) << "an existing tree is success";
  EXPECT_TRUE(PathUtil::CreateDirectories(dir_ + "/kept/x/").ok()) << "a trailing slash too";
}

TEST_F(PathUtilTest, CreateDirectoriesNamesTheFolderThatCannotBeMade) {
  ASSERT_TRUE(vr_pelton::SetFileContents(dir_ + "/file", std::string("x")));
  struct Case {
    std::string path;
    std::string want_message;
  };
  // Neither case climbs, as neither error is ENOENT: the file itself gives EEXIST, and a path
  // below it gives ENOTDIR. The second message therefore names the whole path and not "/file/a".
  const Case cases[] = {
      {dir_ + "/file", "Failed to create directory: " + dir_ + "/file: File exists"},
      {dir_ + "/file/a/b", "Failed to create directory: " + dir_ + "/file/a/b: Not a directory"},
  };
  for (const Case& c : cases) {
    const util::Status status = PathUtil::CreateDirectories(c.path);
    EXPECT_TRUE(util::IsFailedPrecondition(status)) << c.path << ": " << status;
    EXPECT_EQ(status.message(), c.want_message) << c.path;
  }
  EXPECT_EQ(vr_pelton::GetFileContentsOrEmpty(dir_ + "/file"), "x");
}

TEST_F(PathUtilTest, CreateDirectoryMakesOnePrivateFolder) {
  const std::string folder = dir_ + "/DIOPTRA Lathe";
  const mode_t old_mask = umask(0);
  const util::Status created = PathUtil::CreateDirectory(folder);
  umask(old_mask);
  ASSERT_TRUE(created.ok()) << created;
  EXPECT_EQ(ModeOf(folder), 0700u);

  // Existing folders, and links to them, are success.
  EXPECT_TRUE(PathUtil::CreateDirectory(folder).ok());
  // mkdir reports EEXIST for the link, and stat then follows it to the folder, which turns the
  // result into success.
  ASSERT_EQ(symlink(folder.c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_TRUE(PathUtil::CreateDirectory(dir_ + "/link").ok());
}

TEST_F(PathUtilTest, CreateDirectoryFailures) {
  ASSERT_TRUE(vr_pelton::SetFileContents(dir_ + "/file", std::string("x")));
  // mkdir does not follow the dangling link and reports EEXIST, while stat fails on its missing
  // target. The expected text is "File exists" because the errno of mkdir is kept, not that of
  // stat.
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()), 0);
  struct Case {
    std::string path;
    std::string want_message;
  };
  // The first case shows the difference from CreateDirectories: a missing parent is reported as
  // ENOENT and not made.
  const Case cases[] = {
      {dir_ + "/missing/child",
       "Failed to create directory: " + dir_ + "/missing/child: No such file or directory"},
      // Any existing entry used to count as success; only a folder may.
      {dir_ + "/file", "Failed to create directory: " + dir_ + "/file: File exists"},
      {dir_ + "/dangling", "Failed to create directory: " + dir_ + "/dangling: File exists"},
      {dir_ + "/file/child", "Failed to create directory: " + dir_ + "/file/child: Not a directory"},
  };
  for (const Case& c : cases) {
    const util::Status status = PathUtil::CreateDirectory(c.path);
    EXPECT_TRUE(util::IsFailedPrecondition(status)) << c.path << ": " << status;
    EXPECT_EQ(status.message(), c.want_message) << c.path;
  }
  EXPECT_EQ(vr_pelton::GetFileContentsOrEmpty(dir_ + "/file"), "x");
}

}  // namespace
