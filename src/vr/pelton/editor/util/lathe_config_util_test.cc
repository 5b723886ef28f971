/*
 * Checks the settings file on real folders under a temporary directory, first through
 * ReadLatheConfigFile and WriteLatheConfigFile called directly, then through the process-wide
 * LatheConfigUtil store with its delayed write. Several file tests run a table of cases: a case's
 * lambda prepares the folder, the test records names, link texts or inodes, makes the call and
 * compares them afterwards. The helpers look at the disk on their own, so a result is not judged
 * by the code under test alone. The store's test must set XDG_CONFIG_HOME before its first
 * LatheConfigUtil call, because the file is loaded on first use.
 */
#include "vr/pelton/editor/util/lathe_config_util.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/files/file_io.h"
#include "vr/pelton/common/file_util.h"

namespace vr_pelton {
namespace lathe {
namespace {

std::string MakeTempDir() {
  const char* base = getenv("TEST_TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/lathe_config_XXXXXX";
  // mkdtemp replaces the six X in the string's own buffer and keeps its length, so `pattern` holds
  // the finished name afterwards. It makes the folder with mode 0700, which the tests that expect
  // a folder of the user's own depend on.
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

// Names starting with a dot are kept, since temporary files are named that way and a leftover must
// show up here.
std::set<std::string> ListFolder(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = opendir(folder.c_str());
  // A missing folder gives the same empty set as an empty one; the cases that have no settings
  // folder yet list its parent instead.
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return names;
}

// stat follows links, so for a link this is the mode of the file it leads to. The mask drops the
// file type: 0100600 becomes 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// "DIOPTRA Lathe" and "dotfiles" in `base`; answers the first.
std::string MakeSettingsAndDotfilesFolders(const std::string& base) {
  EXPECT_EQ(mkdir((base + "/dotfiles").c_str(), 0700), 0);
  const std::string folder = base + "/DIOPTRA Lathe";
  EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
  return folder;
}

// Fills the cookie as well as two nested records, so a round trip covers both levels. The read
// tests also start from it: only a config that was not empty before can show that a failed read
// clears it.
LatheConfig SampleConfig() {
  LatheConfig config;
  config.set_quenby_cookie("cookie-1");
  config.mutable_ui_config()->mutable_directory_config()->set_last_split_output("/videos/out");
  config.mutable_ui_config()->mutable_transcode_config()->set_codec(VIDEO_CODEC_ID_DNXHR);
  return config;
}

// Settings an earlier write left.
std::string OldSettings() {
  // This must be a message that parses. Bytes that do not would be moved aside as
  // "lathe.config.bad" by the next write, and the tests of replacing a file would meet an extra
  // name and a new file's mode.
  LatheConfig config;
  config.set_quenby_cookie("cookie-0");
  return config.SerializeAsString();
}

TEST(LatheConfigFileTest, WrittenFileReadsBackPrivateAndWithoutLeftovers) {
  const std::string folder = MakeTempDir() + "/DIOPTRA Lathe";
  ASSERT_TRUE(WriteLatheConfigFile(folder, SampleConfig()).ok());
  // Named as the engine names its temporary files, but recorded by none of
  // its processes (the user's own): the next write leaves it.
  const std::string left = folder + "/.lathe.config.partial-Ab12Cd.config";
  std::ofstream(left) << "the user's";
  // The second write finds a file in place and has to rename over it, where the first one only had
  // to create it.
  ASSERT_TRUE(WriteLatheConfigFile(folder, SampleConfig()).ok()) << "replacing works too";
  // The exact set proves two things at once: neither write left a temporary file of its own, and
  // the look-alike was not swept away with them.
  EXPECT_EQ(ListFolder(folder),
            (std::set<std::string>{".lathe.config.partial-Ab12Cd.config", "lathe.config"}));
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(folder + "/lathe.config"), 0600u);
  LatheConfig read;
  ASSERT_TRUE(ReadLatheConfigFile(folder, &read).ok());
  EXPECT_EQ(read.SerializeAsString(), SampleConfig().SerializeAsString());
}

TEST(LatheConfigFileTest, MissingFileGivesDefaults) {
  const std::string folder = MakeTempDir();
  LatheConfig read = SampleConfig();
  EXPECT_FALSE(ReadLatheConfigFile(folder, &read).ok());
  EXPECT_EQ(read.ByteSizeLong(), 0u);
  EXPECT_TRUE(ListFolder(folder).empty());
}

// Separates "nothing there yet", which is normal on a first start and must stay silent, from a
// name that exists but cannot be read, which must be logged. Both answer an error and an empty
// config, so only the captured log tells them apart.
TEST(LatheConfigFileTest, OnlyAFirstStartReadsWithoutAnErrorLine) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& base)> folder;  // prepares, answers the folder
    bool want_error_line;
  };
  const std::vector<Case> cases = {
      {"no settings file yet", [](const std::string& base) { return base; }, false},
      {"no settings folder yet", [](const std::string& base) { return base + "/DIOPTRA Lathe"; },
       false},
      // Nothing there to refuse: the folder's fault is told by the first
      // write, if any.
      {"no settings file yet in a folder its group may write",
       [](const std::string& base) {
         // Group write permission breaks the rule that the folder is the user's own, yet with no
         // file in it the load has nothing to report.
         EXPECT_EQ(chmod(base.c_str(), 0770), 0);
         return base;
       },
       false},
      {"settings name taken by a folder",
       [](const std::string& base) {
         EXPECT_EQ(mkdir((base + "/lathe.config").c_str(), 0700), 0);
         return base;
       },
       true},
      {"settings folder is a file",
       [](const std::string& base) {
         // With a plain file in the folder's place the lookup fails because it is not a directory,
         // which is different from a missing entry and so counts as an error.
         EXPECT_TRUE(SetFileContents(base + "/DIOPTRA Lathe", "x"));
         return base + "/DIOPTRA Lathe";
       },
       true},
      {"settings name is a link to itself",
       [](const std::string& base) {
         // symlink does not check its target, so a link may name itself; following it then ends in
         // a loop error and not in "no such file".
         EXPECT_EQ(symlink((base + "/lathe.config").c_str(), (base + "/lathe.config").c_str()), 0);
         return base;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = MakeTempDir();
    const std::string folder = c.folder(base);
    // Taken after the case has prepared the folder and before the read, so that the comparison
    // below shows only what the read did.
    const std::set<std::string> names = ListFolder(base);
    testing_util::LogCapture errors(google::GLOG_ERROR);
    LatheConfig read = SampleConfig();
    EXPECT_FALSE(ReadLatheConfigFile(folder, &read).ok());
    EXPECT_EQ(read.ByteSizeLong(), 0u);
    EXPECT_EQ(ListFolder(base), names) << "nothing moved or made";
    // Compared with the wanted flag in both directions: the line must appear in the last three
    // cases and must not in the first three.
    EXPECT_EQ(errors.Contains("Could not open " + folder + "/lathe.config", google::GLOG_ERROR),
              c.want_error_line)
        << errors.text();
    // Stricter than the check above: a silent case may not log an error of any wording.
    if (!c.want_error_line) {
      EXPECT_EQ(errors.text(), "");
    }
  }
}

// A plain open of a FIFO for reading blocks until some process opens it for writing. Nobody does
// here, so a reader that waited would hang this test instead of failing an expectation.
TEST(LatheConfigFileTest, AFifoAtTheSettingsNameIsNotWaitedOn) {
  const std::string folder = MakeTempDir();
  ASSERT_EQ(mkfifo((folder + "/lathe.config").c_str(), 0600), 0);
  testing_util::LogCapture errors(google::GLOG_ERROR);
  LatheConfig read = SampleConfig();
  const util::Status status = ReadLatheConfigFile(folder, &read);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(read.ByteSizeLong(), 0u);
  EXPECT_EQ(status.message(),
            "Failed to read LatheConfig from file: " + folder + "/lathe.config: it is a FIFO");
  EXPECT_EQ(ListFolder(folder), std::set<std::string>{"lathe.config"}) << "the FIFO stays";
}

std::string LinkText(const std::string& path) {
  char text[4096];
  const ssize_t n = readlink(path.c_str(), text, sizeof(text));
  // readlink adds no terminating zero, so the text is cut by the returned length. A path that is
  // no link gives the empty string, which lets the plain file case share the link check.
  return n < 0 ? std::string() : std::string(text, static_cast<size_t>(n));
}

// Runs three damaged contents through the same file, for a plain file and for three kinds of link.
// Rounds one and two are found by a load and must end as ".bad" and ".bad.2"; round three is found
// by a write and must end as ".bad.3" with the new settings in place. The contents with an
// explicit length need it where a zero byte would otherwise end the literal early.
TEST(LatheConfigFileTest, DamagedSettingsAreKeptBesideTheirFileEachUnderANameOfItsOwn) {
  struct Case {
    const char* name;
    // Makes "lathe.config" in `folder` lead to a file under `base` and
    // answers that file's path.
    std::function<std::string(const std::string& base, const std::string& folder)> prepare;
  };
  const std::vector<Case> cases = {
      {"a plain file", [](const std::string&, const std::string& folder) {
         return folder + "/lathe.config";
       }},
      {"a relative link", [](const std::string& base, const std::string& folder) {
         EXPECT_EQ(symlink("../dotfiles/lathe.config", (folder + "/lathe.config").c_str()), 0);
         return base + "/dotfiles/lathe.config";
       }},
      {"an absolute link to a file of another name", [](const std::string& base,
                                                         const std::string& folder) {
         EXPECT_EQ(symlink((base + "/dotfiles/settings.pb").c_str(),
                           (folder + "/lathe.config").c_str()), 0);
         return base + "/dotfiles/settings.pb";
       }},
      {"a chain of links", [](const std::string& base, const std::string& folder) {
         EXPECT_EQ(symlink("hop", (folder + "/lathe.config").c_str()), 0);
         EXPECT_EQ(symlink((base + "/dotfiles/lathe.config").c_str(), (folder + "/hop").c_str()), 0);
         return base + "/dotfiles/lathe.config";
       }},
  };
  // Each fails to parse: a length running past the end, a cut varint, a
  // field number 0.
  const std::vector<std::string> damaged = {std::string("\x12\x7f\x01\x02", 4), "\x0a\xff",
                                            std::string("\x00\x01", 2)};
  // Runs parallel to `damaged`: the content of index i must end up under the suffix of index i.
  const std::vector<std::string> kept_as = {".bad", ".bad.2", ".bad.3"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = MakeTempDir();
    const std::string folder = MakeSettingsAndDotfilesFolders(base);
    const std::string file = c.prepare(base, folder);
    const std::string link_text = LinkText(folder + "/lathe.config");
    std::string dir, name;
    dioptra::SplitFolder(file, &dir, &name);
    ASSERT_TRUE(SetFileContents(file, damaged[0]));
    const std::set<std::string> settings_names = ListFolder(folder);
    std::set<std::string> beside = ListFolder(dir);
    // `beside` holds what must be next to the file apart from the file itself, which is gone after
    // a load and back after a write. Each round adds one kept copy to it.
    beside.erase(name);
    for (size_t i = 0; i < damaged.size(); ++i) {
      SCOPED_TRACE("damaged file " + std::to_string(i + 1));
      // Creates the file anew in the second and third rounds, as the load before moved it away;
      // for a link this fills the target path and leaves the link alone.
      ASSERT_TRUE(SetFileContents(file, damaged[i]));
      // The last one is found by the next write instead of a load.
      const bool last = i + 1 == damaged.size();
      if (!last) {
        LatheConfig read = SampleConfig();
        EXPECT_TRUE(util::IsDataLoss(ReadLatheConfigFile(folder, &read)));
        EXPECT_EQ(read.ByteSizeLong(), 0u);
        EXPECT_NE(access(file.c_str(), F_OK), 0) << "moved aside, nothing in its place";
      } else {
        ASSERT_TRUE(WriteLatheConfigFile(folder, SampleConfig()).ok());
        EXPECT_EQ(GetFileContentsOrEmpty(file), SampleConfig().SerializeAsString());
      }
      beside.insert(name + kept_as[i]);
      std::set<std::string> want = beside;
      if (last) want.insert(name);
      EXPECT_EQ(ListFolder(dir), want);
      // Rereads the copies of earlier rounds too, so a later one that overwrote ".bad" would be
      // caught.
      for (size_t earlier = 0; earlier <= i; ++earlier) {
        EXPECT_EQ(GetFileContentsOrEmpty(file + kept_as[earlier]), damaged[earlier])
            << kept_as[earlier];
      }
      EXPECT_EQ(LinkText(folder + "/lathe.config"), link_text) << "a link stays a link";
      // SplitFolder leaves the slash on `dir`. In the plain case both are the same folder and its
      // names do change; for a link the settings folder must gain nothing, as the copies belong
      // beside the target.
      if (dir != folder + "/") EXPECT_EQ(ListFolder(folder), settings_names);
    }
  }
}

TEST(LatheConfigFileTest, FailedWriteLeavesNoTemporaryFile) {
  const std::string base = MakeTempDir();
  // The settings file's name is taken by a folder: the rename must fail.
  ASSERT_EQ(mkdir((base + "/lathe.config").c_str(), 0700), 0);
  // The entry inside makes sure the folder in the way is not an empty one that could simply be
  // removed.
  ASSERT_EQ(mkdir((base + "/lathe.config/x").c_str(), 0700), 0);
  const util::Status status = WriteLatheConfigFile(base, SampleConfig());
  // The answered message is fixed; path and reason go to the log. A folder that cannot be made,
  // below, is answered with both.
  EXPECT_EQ(status.message(), "Failed to write LatheConfig");
  EXPECT_EQ(ListFolder(base), std::set<std::string>{"lathe.config"});

  // A folder that cannot be created.
  ASSERT_TRUE(SetFileContents(base + "/plain", "x"));
  const util::Status no_folder = WriteLatheConfigFile(base + "/plain/DIOPTRA Lathe", SampleConfig());
  EXPECT_EQ(no_folder.message(), "Failed to create directory: " + base + "/plain/DIOPTRA Lathe: Not a directory");
}

// Each case answers the path where the settings must end up and the mode expected there: an
// existing file keeps its own (0640, 0644), one that the write creates gets 0600.
TEST(LatheConfigFileTest, WritesThroughLinksAndKeepsAReplacedFilesMode) {
  struct Case {
    const char* name;
    // Prepares `folder` and answers where the settings must end up.
    std::function<std::string(const std::string& base, const std::string& folder)> prepare;
    mode_t want_mode;
  };
  const std::vector<Case> cases = {
      {"a group-readable file", [](const std::string&, const std::string& folder) {
         EXPECT_TRUE(SetFileContents(folder + "/lathe.config", OldSettings()));
         EXPECT_EQ(chmod((folder + "/lathe.config").c_str(), 0640), 0);
         return folder + "/lathe.config";
       }, 0640},
      {"a relative link to a file", [](const std::string& base, const std::string& folder) {
         EXPECT_TRUE(SetFileContents(base + "/dotfiles/lathe.config", OldSettings()));
         EXPECT_EQ(chmod((base + "/dotfiles/lathe.config").c_str(), 0644), 0);
         // A relative target counts from the folder that holds the link, so ".." is `base` here
         // and not the working directory.
         EXPECT_EQ(symlink("../dotfiles/lathe.config", (folder + "/lathe.config").c_str()), 0);
         return base + "/dotfiles/lathe.config";
       }, 0644},
      {"a link to a link not made yet", [](const std::string& base, const std::string& folder) {
         EXPECT_EQ(symlink("hop", (folder + "/lathe.config").c_str()), 0);
         // The chain ends at a file that does not exist yet. The write has to follow both links by
         // their text and create "new" there, instead of replacing the first link by a file.
         EXPECT_EQ(symlink((base + "/dotfiles/new").c_str(), (folder + "/hop").c_str()), 0);
         return base + "/dotfiles/new";
       }, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = MakeTempDir();
    const std::string folder = MakeSettingsAndDotfilesFolders(base);
    const std::string want = c.prepare(base, folder);
    const std::set<std::string> names = ListFolder(folder);
    ASSERT_TRUE(WriteLatheConfigFile(folder, SampleConfig()).ok());
    EXPECT_EQ(GetFileContentsOrEmpty(want), SampleConfig().SerializeAsString());
    EXPECT_EQ(ModeOf(want), c.want_mode);
    EXPECT_EQ(ListFolder(folder), names) << "links kept, nothing left beside them";
  }
}

// The write must refuse these without touching anything: the same inode, mode and modification
// time, and no new name beside it.
TEST(LatheConfigFileTest, FileThatMustNotBeReplacedIsLeftAndNamed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> prepare;
    std::string want_reason;
  };
  const std::vector<Case> cases = {
      // Even for root, who may write it: chmod a-w asked for it to stay.
      {"read-only", [](const std::string& file) {
         // This text is no settings message either, yet the unchanged listing below shows that a
         // read-only file is not even moved aside.
         EXPECT_TRUE(SetFileContents(file, "old"));
         EXPECT_EQ(chmod(file.c_str(), 0444), 0);
       }, "the file is read-only"},
      {"a link to a folder", [](const std::string& file) {
         EXPECT_EQ(mkdir((file + ".d").c_str(), 0700), 0);
         EXPECT_EQ(symlink((file + ".d").c_str(), file.c_str()), 0);
       }, "it is not a regular file"},
      {"a link to itself", [](const std::string& file) {
         EXPECT_EQ(symlink(file.c_str(), file.c_str()), 0);
       }, "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = MakeTempDir();
    const std::string file = folder + "/lathe.config";
    c.prepare(file);
    const std::set<std::string> names = ListFolder(folder);
    struct stat before;
    // lstat describes the link itself. stat would look at the target, and would fail on the link
    // that leads to itself.
    ASSERT_EQ(lstat(file.c_str(), &before), 0);
    testing_util::LogCapture errors(google::GLOG_ERROR);
    EXPECT_EQ(WriteLatheConfigFile(folder, SampleConfig()).message(), "Failed to write LatheConfig");
    EXPECT_TRUE(errors.Contains("Failed to write LatheConfig to file: " + file, google::GLOG_ERROR))
        << errors.text();
    // The reason is searched in the log because the status carries only the fixed message.
    EXPECT_THAT(errors.text(), ::testing::HasSubstr(c.want_reason));
    struct stat after;
    ASSERT_EQ(lstat(file.c_str(), &after), 0);
    // A rename over the file would show as another inode, a write into it as another modification
    // time.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(ListFolder(folder), names);
  }
}

// Serves as existence test and identity in one: 0 means there is nothing at the path, and a
// changed number means a new file was renamed over the old one.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The process-wide store, end to end in this process's own app-data folder.
TEST(LatheConfigUtilTest, ChangesReachTheFileInOneDelayedWrite) {
  const std::string app_data = MakeTempDir();
  // Has to come before the first use of the store, which picks up the app-data folder for its
  // single load.
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", app_data.c_str(), 1), 0);
  const std::string path = app_data + "/DIOPTRA Lathe/lathe.config";

  EXPECT_EQ(LatheConfigUtil::Get().ByteSizeLong(), 0u) << "no file: defaults";
  LatheUiConfig first;
  first.mutable_dialog_config()->set_hide_no_stabilization_dialog(true);
  LatheUiConfig second;
  second.mutable_directory_config()->set_last_merge_output("/m");
  ASSERT_TRUE(LatheConfigUtil::SetUiConfig(first).ok());
  // Shorter than the half-second delay, so the second change arrives while the write for the first
  // is still pending.
  absl::SleepFor(absl::Milliseconds(100));
  ASSERT_TRUE(LatheConfigUtil::SetUiConfig(second).ok());
  EXPECT_EQ(InodeOf(path), 0u) << "the write waits half a second";

  // Polls with a generous limit, so a slow machine delays the test but does not fail it.
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  while (InodeOf(path) == 0 && absl::Now() < deadline) absl::SleepFor(absl::Milliseconds(10));
  const ino_t written = InodeOf(path);
  ASSERT_NE(written, 0u);
  // Longer than the delay: a separate write for the second change would have landed by now and
  // changed the inode.
  absl::SleepFor(absl::Milliseconds(800));
  EXPECT_EQ(InodeOf(path), written) << "two changes 0.1 s apart make one write";
  LatheConfig on_disk;
  ASSERT_TRUE(on_disk.ParseFromString(GetFileContentsOrEmpty(path)));
  EXPECT_FALSE(on_disk.ui_config().has_dialog_config()) << "the second record replaced the first";
  EXPECT_EQ(on_disk.ui_config().directory_config().last_merge_output(), "/m");

  // A cookie merge keeps the user-interface record; an empty record is
  // stored as present and empty.
  LatheConfig cookie;
  cookie.set_quenby_cookie("NID-1");
  ASSERT_TRUE(LatheConfigUtil::Merge(cookie).ok());
  EXPECT_EQ(LatheConfigUtil::Get().ui_config().directory_config().last_merge_output(), "/m");
  // The checks from here on read the copy in memory, so they need not wait for another write.
  ASSERT_TRUE(LatheConfigUtil::SetUiConfig(LatheUiConfig()).ok());
  const LatheConfig held = LatheConfigUtil::Get();
  EXPECT_TRUE(held.has_ui_config());
  EXPECT_EQ(held.ui_config().ByteSizeLong(), 0u);
  EXPECT_EQ(held.quenby_cookie(), "NID-1");
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
