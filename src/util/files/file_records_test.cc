#include "util/files/file_io.h"
#include "util/files/file_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "util/files/output_files.h"
#include "util/files/temp_files.h"

namespace dioptra {
namespace {

class FileRecordsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file_records_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* cache = getenv("XDG_CACHE_HOME");
    if (cache != nullptr) saved_cache_ = cache;
    had_cache_ = cache != nullptr;
    // The records of this test, apart from the user's.
    setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
    ASSERT_EQ(mkdir(Path("work").c_str(), 0755), 0);
  }
  void TearDown() override {
    if (had_cache_) {
      setenv("XDG_CACHE_HOME", saved_cache_.c_str(), 1);
    } else {
      unsetenv("XDG_CACHE_HOME");
    }
    // A FUSE mount a failed test left.
    std::system(("fusermount3 -u '" + Path("fuse") + "' 2>/dev/null; rm -rf '" + dir_ + "'").c_str());
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  // The recorded paths.
  static std::vector<std::string> RecordedPaths() {
    std::vector<std::string> paths;
    for (const auto& [name, record] : ReadFileRecords()) paths.push_back(record.path);
    return paths;
  }
  static bool Recorded(const std::string& path) {
    for (const std::string& p : RecordedPaths()) {
      if (p == path) return true;
    }
    return false;
  }
  // Runs `body` in a child that ends with _exit, as a killed process ends:
  // no exit handler removes its files. Returns its process id, gone by then.
  static pid_t RunAndVanish(const std::function<void()>& body) {
    const pid_t child = fork();
    if (child == 0) {
      body();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return child;
  }
  // A record of `path` as it is now, made by process `pid`.
  static std::string RecordAs(const std::string& path, pid_t pid, uint64_t start_time,
                              const std::string& host, FileRecord::Kind kind = FileRecord::kTemporary,
                              const std::string& original = std::string()) {
    FileRecord record;
    EXPECT_TRUE(RecordOfThisProcess(kind, path, &record, original)) << path;
    if (kind == FileRecord::kAside) record.original = original;
    record.pid = pid;
    record.start_time = start_time;
    record.host = host;
    return WriteFileRecord(record);
  }
  std::string dir_;
  std::string saved_cache_;
  bool had_cache_ = false;
};

TEST_F(FileRecordsTest, OnlyRecordedFilesOfEndedProcessesOnThisMachineAreRemoved) {
  FileRecord mine;
  ASSERT_TRUE(RecordOfThisProcess(FileRecord::kTemporary, dir_, &mine));
  ASSERT_GT(mine.start_time, 0u) << "no start time from /proc";
  const pid_t dead = RunAndVanish([] {});
  const std::string work = Path("work");
  int busy = -1;
  struct Case {
    std::string what;
    // Makes the file (or not) and its record; returns the file's path.
    std::function<std::string()> make;
    bool file_kept;
    bool record_kept;
  } cases[] = {
      {"made by a process killed before it removed it",
       [&] {
         const std::string path = work + "/.killed.mp4.partial-XXXXXX.mp4";
         std::string made;
         RunAndVanish([&] {
           std::string name = path;
           const int fd = CreateRegisteredTempFile(&name, 4);
           if (fd < 0 || write(fd, "partial", 7) != 7) _exit(2);
           Write(work + "/killed-name", name);
         });
         made = Read(work + "/killed-name");
         unlink((work + "/killed-name").c_str());
         EXPECT_TRUE(Recorded(made)) << "recorded when made";
         return made;
       },
       false, false},
      {"the user's file named as ours, with no record",
       [&] {
         Write(work + "/.holiday.mp4.partial-edited.mp4", "the user's");
         return work + "/.holiday.mp4.partial-edited.mp4";
       },
       true, false},
      {"this process's own, live",
       [&] {
         std::string name = work + "/.live.mp4.partial-XXXXXX.mp4";
         close(CreateRegisteredTempFile(&name, 4));
         return name;
       },
       true, true},
      {"this process's own in the cache folder, named like an hour-old record being written",
       [&] {
         std::string name = CacheFolder() + ".file-record-1.mp4.partial-XXXXXX.mp4";
         close(CreateRegisteredTempFile(&name, 4));
         const struct timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
         utimes(name.c_str(), old);
         return name;
       },
       true, true},
      {"another machine's",
       [&] {
         Write(work + "/.remote.partial-Ab12Cd", "theirs");
         RecordAs(work + "/.remote.partial-Ab12Cd", dead, 1, "elsewhere.example");
         return work + "/.remote.partial-Ab12Cd";
       },
       true, true},
      {"a process id used again by a process that started later",
       [&] {
         Write(work + "/.reused.partial-Ab12Cd", "left");
         RecordAs(work + "/.reused.partial-Ab12Cd", getpid(), mine.start_time - 1, mine.host);
         return work + "/.reused.partial-Ab12Cd";
       },
       false, false},
      {"made before the machine started again",
       [&] {
         Write(work + "/.rebooted.partial-Ab12Cd", "left");
         FileRecord record;
         RecordOfThisProcess(FileRecord::kTemporary, work + "/.rebooted.partial-Ab12Cd", &record);
         record.boot = "00000000-0000-0000-0000-000000000000";
         WriteFileRecord(record);
         return work + "/.rebooted.partial-Ab12Cd";
       },
       false, false},
      {"replaced by another file since",
       [&] {
         Write(work + "/.replaced.partial-Ab12Cd", "left");
         RecordAs(work + "/.replaced.partial-Ab12Cd", dead, 1, mine.host);
         Write(work + "/replacement", "the user's now");
         rename((work + "/replacement").c_str(), (work + "/.replaced.partial-Ab12Cd").c_str());
         return work + "/.replaced.partial-Ab12Cd";
       },
       true, false},
      {"replaced by a link",
       [&] {
         Write(work + "/.linked.partial-Ab12Cd", "left");
         RecordAs(work + "/.linked.partial-Ab12Cd", dead, 1, mine.host);
         unlink((work + "/.linked.partial-Ab12Cd").c_str());
         symlink((work + "/elsewhere").c_str(), (work + "/.linked.partial-Ab12Cd").c_str());
         return work + "/.linked.partial-Ab12Cd";
       },
       true, false},
      {"gone",
       [&] {
         Write(work + "/.gone.partial-Ab12Cd", "left");
         RecordAs(work + "/.gone.partial-Ab12Cd", dead, 1, mine.host);
         unlink((work + "/.gone.partial-Ab12Cd").c_str());
         return work + "/.gone.partial-Ab12Cd";
       },
       false, false},
      {"still locked by a process",
       [&] {
         Write(work + "/.locked.partial-Ab12Cd", "written");
         RecordAs(work + "/.locked.partial-Ab12Cd", dead, 1, mine.host);
         busy = open((work + "/.locked.partial-Ab12Cd").c_str(), O_RDONLY);
         flock(busy, LOCK_EX);
         return work + "/.locked.partial-Ab12Cd";
       },
       true, true},
  };
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  for (Case& c : cases) {
    paths.push_back(c.make());
    contents.push_back(Read(paths.back()));
  }
  EXPECT_EQ(SweepRecordedFiles(), 3);
  for (size_t i = 0; i < paths.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Exists(paths[i]), c.file_kept) << paths[i];
    if (c.file_kept && Exists(paths[i])) EXPECT_EQ(Read(paths[i]), contents[i]);
    EXPECT_EQ(Recorded(paths[i]), c.record_kept);
  }
  close(busy);
  EXPECT_EQ(SweepRecordedFiles(), 1) << "unlocked now";
  EXPECT_FALSE(Exists(paths[10]));
  EXPECT_EQ(RemoveRegisteredTempFiles(), 2);
  EXPECT_EQ(RecordedPaths(), std::vector<std::string>{paths[4]}) << "another machine's stays";
}

// A file moved aside while another took its name, by a process that ended
// between the two renames: put back where the name is free, never removed.
TEST_F(FileRecordsTest, AnEarlierFileMovedAsideIsPutBackAndNeverRemoved) {
  const pid_t dead = RunAndVanish([] {});
  FileRecord mine;
  ASSERT_TRUE(RecordOfThisProcess(FileRecord::kAside, dir_, &mine));
  struct Case {
    std::string what;
    bool name_taken;
    pid_t maker;
    bool put_back;
    bool record_kept;
  } cases[] = {
      {"name free", false, dead, true, false},
      {"name taken since", true, dead, false, false},
      {"its maker still running", false, getpid(), false, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string original = Path("work/out" + std::to_string(i) + ".mp4");
    const std::string aside = Path("work/.out" + std::to_string(i++) + ".mp4.earlier-Ab12Cd");
    Write(aside, "earlier");
    if (c.name_taken) Write(original, "newer");
    RecordAs(aside, c.maker, c.maker == getpid() ? mine.start_time : 1, mine.host, FileRecord::kAside,
             original);
    SweepRecordedFiles();
    EXPECT_EQ(Read(original), c.put_back ? "earlier" : (c.name_taken ? "newer" : ""));
    EXPECT_EQ(Exists(aside), !c.put_back);
    if (!c.put_back) EXPECT_EQ(Read(aside), "earlier");
    EXPECT_EQ(Recorded(aside), c.record_kept);
  }
}

TEST_F(FileRecordsTest, RenameOverViaAsideReplacesOrLeavesBothAsTheyWere) {
  const std::string to = Path("work/out.mp4");
  const std::string from = Path("work/.out.mp4.partial-Ab12Cd.mp4");
  struct Case {
    std::string what;
    bool from_exists;
    bool to_exists;
    bool ok;
    std::string result;
  } cases[] = {
      {"replaces the earlier file", true, true, true, "new"},
      {"nothing there yet", true, false, true, "new"},
      {"the new file missing: the earlier one is back", false, true, false, "earlier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(to.c_str());
    unlink(from.c_str());
    if (c.from_exists) Write(from, "new");
    if (c.to_exists) Write(to, "earlier");
    errno = 0;
    EXPECT_EQ(RenameOverViaAside(from, to), c.ok);
    if (!c.ok) EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Read(to), c.result);
    std::vector<std::string> hidden;
    DIR* d = opendir(Path("work").c_str());
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' && std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
        hidden.push_back(e->d_name);
      }
    }
    closedir(d);
    EXPECT_EQ(hidden, std::vector<std::string>());
    EXPECT_EQ(RecordedPaths(), std::vector<std::string>());
  }
}

TEST_F(FileRecordsTest, RecordsArePrivateAndKeepAnyPath) {
  const std::string odd = Path("work/a%0Aname\nwith a line.mp4");
  Write(odd, "x");
  const std::string name = RecordAs(odd, 1234, 5, "host");
  ASSERT_FALSE(name.empty());
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(RecordedPaths(), std::vector<std::string>{odd});
  DropFileRecord(name);
  EXPECT_EQ(RecordedPaths(), std::vector<std::string>());
}

// A removal that fails is logged with the path and the cause, and its
// record kept, so that a later sweep removes the file once it can.
TEST_F(FileRecordsTest, ARemovalThatFailsIsLoggedAndTriedAgain) {
  const std::string folder = Path("work/locked folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string left = folder + "/.out.mp4.partial-Ab12Cd.mp4";
  Write(left, "left");
  FileRecord mine;
  ASSERT_TRUE(RecordOfThisProcess(FileRecord::kTemporary, left, &mine));
  RecordAs(left, RunAndVanish([] {}), 1, mine.host);
  // Root may remove files from a folder it may not write: only an immutable
  // folder refuses it.
  const bool root = geteuid() == 0;
  auto refuse = [&](bool on) {
    if (!root) return chmod(folder.c_str(), on ? 0555 : 0755) == 0;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) close(fd);
    return ok;
  };
  if (!refuse(true)) GTEST_SKIP() << "this file system cannot make a folder immutable";
  testing::internal::CaptureStderr();
  EXPECT_EQ(SweepRecordedFiles(), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refuse(false));
  EXPECT_NE(log.find("Cannot remove " + left), std::string::npos) << log;
  EXPECT_NE(log.find(strerror(root ? EPERM : EACCES)), std::string::npos) << log;
  EXPECT_TRUE(Exists(left));
  EXPECT_TRUE(Recorded(left));
  EXPECT_EQ(SweepRecordedFiles(), 1);
  EXPECT_FALSE(Exists(left));
  EXPECT_FALSE(Recorded(left));
}

// Where the file system refuses the no-replace flag (bindfs answers EINVAL
// to a new name), the move goes through a link; a taken name is refused
// either way, and both files stay as they were.
TEST_F(FileRecordsTest, RenameNoReplaceNeverReplaces) {
  std::vector<std::string> folders = {Path("work")};
  const std::string mount = Path("fuse");
  ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("backing").c_str(), 0755), 0);
  const bool fuse = geteuid() == 0 &&
                    std::system(("bindfs '" + Path("backing") + "' '" + mount + "' 2>/dev/null").c_str()) == 0;
  if (fuse) folders.push_back(mount);
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    Write(folder + "/a", "a");
    Write(folder + "/taken", "taken");
    errno = 0;
    EXPECT_FALSE(RenameNoReplace(folder + "/a", folder + "/taken"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Read(folder + "/a"), "a");
    EXPECT_EQ(Read(folder + "/taken"), "taken");
    EXPECT_TRUE(RenameNoReplace(folder + "/a", folder + "/free")) << strerror(errno);
    EXPECT_FALSE(Exists(folder + "/a"));
    EXPECT_EQ(Read(folder + "/free"), "a");
  }
  if (fuse) {
    EXPECT_EQ(std::system(("fusermount3 -u '" + mount + "'").c_str()), 0);
  } else {
    std::cerr << "bindfs not mounted (needs root and bindfs): the FUSE case was not run\n";
  }
}

}  // namespace
}  // namespace dioptra
