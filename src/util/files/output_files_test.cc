#include "util/files/output_files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "util/files/more_links_cases.h"
#include "util/files/file_attributes.h"
#include "util/files/file_io.h"
#include "util/files/file_records.h"
#include "util/files/writer_wait.h"

// Storage the copy over an earlier file meets, for the cases that need it:
// a copy-on-write file system (btrfs: no reservation holds), one that
// reports no size (an SMB mount through smbnetfs), and a truncation that
// answers an error once made (smbnetfs through a write-only descriptor).
// The program's own definitions come before the C library's.
namespace {
struct Storage {
  bool copy_on_write = false;
  bool no_size = false;
  // ftruncate to 0 empties the file, then fails with this errno (0: works).
  int empty_fails = 0;
  // Set at each ftruncate to 0: whether a record then named `watched` as
  // the only whole copy of the output.
  std::string watched;
  bool recorded_when_emptied = false;
  int emptied = 0;
  // Every file on a FUSE file system, which may reach a file by its path.
  bool path_based = false;
} storage;

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int fstatfs(int fd, struct statfs* buf) noexcept {
  static const auto next = Next<int (*)(int, struct statfs*)>("fstatfs");
  const int result = next(fd, buf);
  if (result == 0 && storage.copy_on_write) buf->f_type = 0x9123683E;
  if (result == 0 && storage.path_based) buf->f_type = 0x65735546;
  return result;
}

extern "C" int fstatvfs(int fd, struct statvfs* buf) noexcept {
  static const auto next = Next<int (*)(int, struct statvfs*)>("fstatvfs");
  const int result = next(fd, buf);
  if (result == 0 && storage.no_size) buf->f_blocks = buf->f_bfree = buf->f_bavail = 0;
  return result;
}

extern "C" int ftruncate(int fd, off_t length) noexcept {
  if (length == 0 && !storage.watched.empty()) {
    ++storage.emptied;
    for (const auto& [name, record] : dioptra::ReadFileRecords()) {
      if (record.kind() == dioptra::FileRecord::kFinished && record.file.path == storage.watched) {
        storage.recorded_when_emptied = true;
      }
    }
  }
  static const auto next = Next<int (*)(int, off_t)>("ftruncate");
  const int result = next(fd, length);
  if (result == 0 && length == 0 && !storage.watched.empty() && storage.empty_fails != 0) {
    errno = storage.empty_fails;
    return -1;
  }
  return result;
}

// Another writer at the moment a copy over an output is synced (`on_sync`,
// run once at the sync of a descriptor of `sync_path`), and a share that
// loses the answer to a partial file's rename (`rename_lost`: done, then
// EIO) or goes away before it (`rename_dropped`: EIO, not done).
namespace {
struct Share {
  std::string sync_path;
  std::function<void()> on_sync;
  bool rename_lost = false;
  bool rename_dropped = false;
  // Run once right after a partial file's rename succeeded: another user
  // acting between the rename and the proof after it.
  std::function<void()> after_rename;
} share;
}  // namespace

extern "C" int fsync(int fd) {
  static const auto next = Next<int (*)(int)>("fsync");
  const int result = next(fd);
  if (share.on_sync) {
    char link[64];
    char named[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, named, sizeof(named) - 1);
    if (n > 0 && std::string(named, static_cast<size_t>(n)) == share.sync_path) {
      const std::function<void()> act = std::move(share.on_sync);
      share.on_sync = nullptr;
      act();
    }
  }
  return result;
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  static const auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  const bool partial = strstr(from, ".partial-") != nullptr;
  if (partial && share.rename_dropped) {
    errno = EIO;
    return -1;
  }
  const int result = next(from_dir, from, to_dir, to);
  if (result == 0 && partial && share.after_rename) {
    const std::function<void()> act = std::move(share.after_rename);
    share.after_rename = nullptr;
    act();
  }
  if (result == 0 && partial && share.rename_lost) {
    errno = EIO;
    return -1;
  }
  return result;
}

namespace dioptra {
namespace {

// `file` aimed at the output `target` instead of the one it was made for.
const NewFile& Aimed(const NewFile& file, const std::string& target) {
  EXPECT_TRUE(AimAt(file, target)) << strerror(errno);
  return file;
}

class OutputFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/output_files_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* before = getenv("XDG_CACHE_HOME");
    if (before != nullptr) cache_before_ = before;
    setenv("XDG_CACHE_HOME", Path("cache").c_str(), 1);
    ASSERT_EQ(mkdir(Path("cache").c_str(), 0700), 0);
  }
  void TearDown() override {
    storage = Storage();
    share = Share();
    if (cache_before_.empty()) {
      unsetenv("XDG_CACHE_HOME");
    } else {
      setenv("XDG_CACHE_HOME", cache_before_.c_str(), 1);
    }
    std::system(("umount -l '" + dir_ + "/disk' 2>/dev/null; rm -rf '" + dir_ + "'").c_str());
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
  static std::vector<std::string> Hidden(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name[0] == '.' && name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
  }
  // A registered temporary file for `output` holding `bytes`, closed.
  static void Written(const std::string& output, const std::string& bytes, std::string* target,
                      NewFile* temp) {
    const int fd = CreateTempFileFor(output, target, temp);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(WriteAll(fd, bytes.data(), bytes.size()));
    close(fd);
  }
  std::string dir_;
  std::string cache_before_;
};

// A new file that has no ACL, replacing an earlier one that has none, has
// no ACL to drop: nothing is said of dropping one, however the file system
// answers an attempt (here a file that takes no change at all, immutable,
// as FAT answers for attributes it does not keep).
TEST_F(OutputFilesTest, ANewFileWithoutAnAclSaysNothingOfDroppingOne) {
  Write(Path("earlier.bin"), "earlier");
  Write(Path("new.bin"), "new");
  chmod(Path("earlier.bin").c_str(), 0644);
  chmod(Path("new.bin").c_str(), 0644);
  const int fd = open(Path("new.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file flags here";
  const int immutable = flags | FS_IMMUTABLE_FL;
  if (ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0) {
    close(fd);
    GTEST_SKIP() << "a file cannot be made immutable here: " << strerror(errno);
  }
  // The route is reached: the file refuses the removal, and has no ACL.
  EXPECT_NE(fremovexattr(fd, "system.posix_acl_access"), 0);
  EXPECT_NE(errno, ENODATA);
  struct stat earlier;
  ASSERT_EQ(stat(Path("earlier.bin").c_str(), &earlier), 0);
  const int held = open(Path("earlier.bin").c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(held, 0);
  testing::internal::CaptureStderr();
  KeepWhatTheEarlierFileHas(fd, held, Path("earlier.bin"), earlier);
  close(held);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("ACL"), std::string::npos) << log;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
}

// A job holds its output's folder by a descriptor and names its files
// through /proc/self/fd: a folder renamed while the job runs still
// receives the output, by every route the output takes its name.
TEST_F(OutputFilesTest, PathsThroughAHeldFolderLandInItWhereverItMoved) {
  ASSERT_EQ(mkdir(Path("exports").c_str(), 0755), 0);
  const int held = open(Path("exports").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string via = "/proc/self/fd/" + std::to_string(held) + "/";
  enum Route { kCommit, kPlace, kAside };
  struct Case {
    const char* name;
    Route route;
    bool earlier;
  } cases[] = {
      {"a new output", kCommit, false},
      {"over an earlier output", kCommit, true},
      {"a partial placed at a free name", kPlace, false},
      {"the earlier file moved aside", kAside, true},
  };
  std::string folder = Path("exports");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "out" + std::to_string(n) + ".bin";
    if (c.earlier) Write(folder + "/" + name, "earlier");
    std::string target;
    NewFile temp;
    Written(via + name, "new", &target, &temp);
    EXPECT_EQ(FolderOf(temp.path()), FolderOf(target)) << "written beside the output: " << temp.path();
    // Tidied away while the job runs.
    const std::string moved = Path("moved" + std::to_string(n++));
    ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
    folder = moved;
    switch (c.route) {
      case kCommit: {
        const CommitResult result = CommitTempFile(temp);
        EXPECT_EQ(result.how, CommitResult::How::kRenamed) << result.reason;
        break;
      }
      case kPlace:
        EXPECT_TRUE(PlaceTempFileIfFree(temp)) << strerror(errno);
        break;
      case kAside:
        ASSERT_TRUE(RenameOverViaAside(temp.path(), target)) << strerror(errno);
        ForgetTempFile(temp);
        break;
    }
    EXPECT_EQ(Read(folder + "/" + name), "new");
    EXPECT_EQ(Hidden(folder), std::vector<std::string>());
  }
  close(held);
  EXPECT_EQ(RemoveRegisteredTempFiles(), 0) << "nothing left tracked";
}

// Where no reservation holds (copy-on-write: a reservation over the
// earlier file's own blocks keeps none for the new ones), the earlier file
// is emptied first, as cp does, so that a new file that fits once the
// earlier one is gone is written; before that, the finished file is
// recorded as the only whole copy. A disk that reports no size at all is of
// unknown size, not full. A new file that cannot fit even then leaves the
// earlier one whole; one that fails after the earlier file was emptied
// says so and where the finished file is kept.
TEST_F(OutputFilesTest, ACopyWhereNoReservationHoldsEmptiesTheEarlierFileFirst) {
  const std::string disk = Path("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "a small tmpfs cannot be mounted here: " << strerror(errno);
  }
  const std::string out = disk + "/out.bin";
  const std::string kept = Path("cache/DIOPTRA Lathe/out.bin");
  struct Case {
    const char* name;
    bool no_size;
    int empty_fails;
    size_t earlier, fresh;
    int error;  // 0: copied
  } cases[] = {
      {"fits once the earlier file is gone", false, 0, 600 << 10, 700 << 10, 0},
      {"a disk of no size", true, 0, 200 << 10, 300 << 10, 0},
      {"too big even then: nothing written", false, 0, 200 << 10, 1200 << 10, ENOSPC},
      {"failing once emptied", false, EIO, 200 << 10, 100 << 10, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(kept.c_str());
    Write(out, std::string(c.earlier, 'e'));
    struct stat before;
    ASSERT_EQ(stat(out.c_str(), &before), 0);
    // The finished file lies in the user's cache folder: on its own disk,
    // it needs no room on the output's.
    std::string target;
    NewFile temp;
    Written(Path("cache/out.bin"), std::string(c.fresh, 'n'), &target, &temp);
    storage.copy_on_write = true;
    storage.no_size = c.no_size;
    storage.empty_fails = c.empty_fails;
    storage.watched = temp.path();
    storage.recorded_when_emptied = false;
    storage.emptied = 0;
    const CommitResult result = CopyTempFileOver(Aimed(temp, out));
    storage = Storage();
    struct stat after;
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "written through, the same file";
    EXPECT_NE(access(temp.path().c_str(), F_OK), 0) << "no temporary file left";
    EXPECT_EQ(ReadFileRecords().size(), 0u) << "no record left";
    if (c.error == 0) {
      EXPECT_EQ(result.how, CommitResult::How::kCopied) << result.reason;
      EXPECT_TRUE(Read(out) == std::string(c.fresh, 'n'));
      continue;
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.kept_at, kept);
    EXPECT_TRUE(Read(kept) == std::string(c.fresh, 'n')) << "the finished file, kept";
    if (c.empty_fails == 0) {
      EXPECT_TRUE(Read(out) == std::string(c.earlier, 'e')) << "the earlier file, whole";
      EXPECT_EQ(result.reason,
                std::string(strerror(c.error)) + "; the finished file is kept at " + kept);
    } else {
      EXPECT_EQ(result.reason, std::string(strerror(c.error)) +
                                   "; the earlier file there is no longer whole"
                                   "; the finished file is kept at " +
                                   kept);
    }
  }
  EXPECT_EQ(RemoveRegisteredTempFiles(), 0) << "nothing left tracked";
}

// The finished file is the only whole copy from the moment the earlier
// file is first changed: recorded so before it is emptied.
TEST_F(OutputFilesTest, TheFinishedFileIsRecordedBeforeTheEarlierFileIsEmptied) {
  Write(Path("out.bin"), "earlier");
  std::string target;
  NewFile temp;
  Written(Path("cache/out.bin"), "finished", &target, &temp);
  storage.copy_on_write = true;
  storage.watched = temp.path();
  const CommitResult result = CopyTempFileOver(Aimed(temp, Path("out.bin")));
  const Storage seen = storage;
  storage = Storage();
  EXPECT_EQ(result.how, CommitResult::How::kCopied) << result.reason;
  EXPECT_EQ(seen.emptied, 1);
  EXPECT_TRUE(seen.recorded_when_emptied);
  EXPECT_EQ(Read(Path("out.bin")), "finished");
  EXPECT_EQ(ReadFileRecords().size(), 0u) << "dropped once the copy is complete";
  EXPECT_NE(access(temp.path().c_str(), F_OK), 0);
}

// The answer of a copy over the earlier output is what the name holds once
// the copy is synced, looked at afresh: another writer that renamed its own
// file over the name meanwhile, or wrote into the same file, leaves the
// copy's file unplaced, kept at a visible name in the cache folder, and
// the other writer's file as it left it.
TEST_F(OutputFilesTest, ACopyAnswersWhatTheNameHoldsOnceSynced) {
  const std::string out = Path("out.bin");
  const std::string kept = Path("cache/DIOPTRA Lathe/out.bin");
  const std::string finished(300 << 10, 'n');
  const struct Case {
    const char* what;
    // What another writer does to the name at the copy's sync; nothing
    // where empty.
    std::function<void()> other;
    bool placed;
    std::string after;
  } cases[] = {
      {"no other writer", nullptr, true, finished},
      {"another file renamed over the name",
       [&] {
         Write(Path("other.bin"), "other writer's file");
         ASSERT_EQ(::rename(Path("other.bin").c_str(), out.c_str()), 0);
       },
       false, "other writer's file"},
      {"another writer's bytes in the same file",
       [&] {
         const int fd = open(out.c_str(), O_WRONLY);
         ASSERT_EQ(pwrite(fd, "OTHER", 5, 150 << 10), 5);
         close(fd);
       },
       false, finished.substr(0, 150 << 10) + "OTHER" + finished.substr((150 << 10) + 5)},
      {"the name removed", [&] { unlink(out.c_str()); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(kept.c_str());
    Write(out, "earlier");
    std::string target;
    NewFile temp;
    Written(Path("cache/out.bin"), finished, &target, &temp);
    share.sync_path = out;
    share.on_sync = c.other;
    bool told = false;
    const CommitResult result = CopyTempFileOver(Aimed(temp, out), [&told] { told = true; });
    share = Share();
    EXPECT_EQ(static_cast<bool>(result), c.placed) << result.reason;
    EXPECT_EQ(told, c.placed) << "placed is told only where the name holds the copy";
    EXPECT_TRUE(Read(out) == c.after) << "the other writer's file as it left it";
    EXPECT_NE(access(temp.path().c_str(), F_OK), 0) << "no temporary file left";
    EXPECT_EQ(ReadFileRecords().size(), 0u) << "no record left";
    if (c.placed) continue;
    EXPECT_TRUE(result.overtaken);
    EXPECT_EQ(result.kept_at, kept);
    EXPECT_TRUE(Read(kept) == finished) << "the finished file, kept whole";
    EXPECT_EQ(result.reason, "another program wrote " + out +
                                 " while this export was being placed; the finished file is kept at " +
                                 kept);
  }
  unlink(kept.c_str());
  EXPECT_EQ(RemoveRegisteredTempFiles(), 0) << "nothing left tracked";
}

// A rename whose answer the share lost is judged by what the names hold
// afterwards: done (the hidden name gone, the output's name holding the new
// file) is a placement; not done leaves both files as they were.
TEST_F(OutputFilesTest, ARenameWhoseAnswerWasLostIsJudgedByTheNames) {
  const struct Case {
    const char* what;
    bool lost;
    bool dropped;
    bool placed;
  } cases[] = {
      {"done, its answer lost", true, false, true},
      {"not done", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = Path("out.bin");
    Write(out, "earlier");
    std::string target;
    NewFile temp;
    Written(out, "new", &target, &temp);
    share.rename_lost = c.lost;
    share.rename_dropped = c.dropped;
    bool told = false;
    const CommitResult result = CommitTempFile(temp, [&told] { told = true; });
    share = Share();
    EXPECT_EQ(static_cast<bool>(result), c.placed) << result.reason;
    EXPECT_EQ(told, c.placed);
    EXPECT_EQ(Read(out), c.placed ? "new" : "earlier");
    if (!c.placed) {
      EXPECT_EQ(result.error, EIO);
      EXPECT_EQ(Read(temp.path()), "new") << "the new file, still there for the caller";
      DiscardTempFile(temp);
    }
    EXPECT_EQ(Hidden(dir_), std::vector<std::string>());
    EXPECT_EQ(ReadFileRecords().size(), 0u) << "no record left";
  }
}

// Another user who may write the output's folder swaps the hidden file
// being written, before the commit or right after its rename: the commit
// fails saying so, keeps the finished file (copied from the descriptor of
// its creation) in the cache folder, and does nothing to what the names
// lead to: the user's private file keeps its bytes and mode, the other
// user's file stays theirs; the discard that follows removes nothing.
TEST_F(OutputFilesTest, TheCommitProvesTheNameHoldsTheFileItMade) {
  const std::string out = Path("out.bin");
  const std::string precious = Path("precious.txt");
  const std::string kept = Path("cache/DIOPTRA Lathe/out.bin");
  const struct Case {
    const char* what;
    bool before;  // swapped before the commit, else right after the rename
    bool link;    // a link to the private file, else another file
    std::string out_after;
  } cases[] = {
      {"a link at the hidden name before the commit", true, true, "earlier"},
      {"another file at the hidden name before the commit", true, false, "earlier"},
      {"another file renamed over the output right after the rename", false, false, "theirs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(kept.c_str());
    Write(precious, "TOP SECRET");
    chmod(precious.c_str(), 0600);
    Write(out, "earlier");
    chmod(out.c_str(), 0666);
    ASSERT_EQ(setxattr(out.c_str(), "user.theirs", "x", 1, 0), 0) << strerror(errno);
    std::string target;
    NewFile temp;
    Written(out, "finished", &target, &temp);
    const auto swap = [&](const std::string& at) {
      if (c.link) {
        unlink(at.c_str());
        ASSERT_EQ(symlink(precious.c_str(), at.c_str()), 0);
      } else {
        Write(Path("theirs.bin"), "theirs");
        ASSERT_EQ(::rename(Path("theirs.bin").c_str(), at.c_str()), 0);
      }
    };
    if (c.before) {
      // Aside, so that the file made is still reachable by a name of theirs.
      ASSERT_EQ(::rename(temp.path().c_str(), Path("moved.bin").c_str()), 0);
      swap(temp.path());
    } else {
      share.after_rename = [&] { swap(out); };
    }
    bool told = false;
    const CommitResult result = CommitTempFile(temp, [&told] { told = true; });
    share = Share();
    EXPECT_FALSE(result);
    EXPECT_FALSE(told) << "never told placed";
    EXPECT_TRUE(result.replaced);
    EXPECT_EQ(result.kept_at, kept);
    EXPECT_EQ(Read(kept), "finished") << "the finished file, copied from its own descriptor";
    EXPECT_NE(result.reason.find("another program replaced the file being written for " + out),
              std::string::npos)
        << result.reason;
    DiscardTempFile(temp);
    struct stat st;
    ASSERT_EQ(stat(precious.c_str(), &st), 0);
    EXPECT_EQ(Read(precious), "TOP SECRET");
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the private file's mode as it was";
    EXPECT_EQ(getxattr(precious.c_str(), "user.theirs", nullptr, 0), -1) << "no attribute given";
    EXPECT_EQ(Read(out), c.out_after);
    if (c.before) {
      struct stat there;
      EXPECT_EQ(lstat(temp.path().c_str(), &there), 0) << "what they put at the hidden name stays";
      unlink(temp.path().c_str());
      unlink(Path("moved.bin").c_str());
    }
    EXPECT_EQ(ReadFileRecords().size(), 0u) << "no record left";
  }
  unlink(kept.c_str());
  EXPECT_EQ(RemoveRegisteredTempFiles(), 0) << "nothing left tracked";
}

// The output's folder, held from the job's start: renamed away meanwhile
// and another folder (or a link to one) put at its name, as another user
// who may write the folder above can do. The new file goes to the folder
// held, wherever it went, by every route; nothing is written in, read from
// or removed from what stands at the folder's name now.
TEST_F(OutputFilesTest, TheOutputGoesToItsHeldFolderWhateverStandsAtItsName) {
  enum Route { kCommit, kCopy, kPlace };
  const struct Case {
    const char* what;
    Route route;
    // Their folder is put at the name as a link to it, else moved there.
    bool link;
    // An earlier output in the user's folder, and one of theirs in the
    // folder put at its name.
    bool earlier;
  } cases[] = {
      {"renamed over, their folder at its name", kCommit, false, true},
      {"renamed to a new name, a link to their folder at its name", kCommit, true, false},
      {"copied over, a link to their folder at its name", kCopy, true, true},
      {"copied to a new file, their folder at its name", kCopy, false, false},
      {"placed where the name is free, a link to their folder at its name", kPlace, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string mine = Path("mine" + std::to_string(n));
    const std::string moved = Path("moved" + std::to_string(n));
    const std::string theirs = Path("theirs" + std::to_string(n++));
    ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    if (c.earlier) {
      Write(mine + "/out.bin", "earlier");
      Write(theirs + "/out.bin", "theirs");
    }
    Write(theirs + "/note.txt", "their note");
    std::string target;
    NewFile temp;
    Written(mine + "/out.bin", "new", &target, &temp);
    ASSERT_EQ(rename(mine.c_str(), moved.c_str()), 0);
    if (c.link) {
      ASSERT_EQ(symlink(theirs.c_str(), mine.c_str()), 0);
    } else {
      ASSERT_EQ(rename(theirs.c_str(), mine.c_str()), 0);
    }
    const std::string planted = c.link ? theirs : mine;
    bool placed = false;
    switch (c.route) {
      case kCommit: {
        const CommitResult result = CommitTempFile(temp);
        EXPECT_TRUE(result) << result.reason;
        placed = static_cast<bool>(result);
        break;
      }
      case kCopy: {
        const CommitResult result = CopyTempFileOver(temp);
        EXPECT_EQ(result.how, CommitResult::How::kCopied) << result.reason;
        placed = static_cast<bool>(result);
        break;
      }
      case kPlace:
        placed = PlaceTempFileIfFree(temp);
        EXPECT_TRUE(placed) << strerror(errno);
        break;
    }
    if (!placed) DiscardTempFile(temp);
    EXPECT_EQ(Read(moved + "/out.bin"), "new") << "in the folder held";
    EXPECT_EQ(Hidden(moved), std::vector<std::string>());
    EXPECT_EQ(Read(planted + "/note.txt"), "their note");
    EXPECT_EQ(Read(planted + "/out.bin"), c.earlier ? "theirs" : "") << "nothing written there";
    EXPECT_EQ(access((planted + "/out.bin").c_str(), F_OK) == 0, c.earlier);
    EXPECT_EQ(Hidden(planted), std::vector<std::string>());
  }
  EXPECT_EQ(RemoveRegisteredTempFiles(), 0) << "nothing left tracked";
}

// Only a link the user (effective uid) or root made is followed at an
// output's name, each link of a chain judged: another user's is refused
// before any file is made, naming the link and its owner, and the file it
// leads to is left as it was.
TEST_F(OutputFilesTest, OnlyTheUsersOwnLinksAndRootsAreFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links other owners";
  constexpr uid_t kRoot = 0, kUser = 4242, kOther = 4343;
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  char* real = realpath(dir_.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string canonical = real;
  free(real);
  const struct Case {
    const char* what;
    uid_t euid;
    // The owners of the chain's links, the first at the output's name.
    std::vector<uid_t> links;
    // The file at the chain's end is there.
    bool there;
    // The link refused (its index in `links`), or -1 where the chain is
    // followed.
    int refused;
  } cases[] = {
      {"root's own link", kRoot, {kRoot}, true, -1},
      {"another user's link, for root", kRoot, {kOther}, true, 0},
      {"another user's link to a file not there yet", kRoot, {kOther}, false, 0},
      {"the user's own link", kUser, {kUser}, true, -1},
      {"root's link, for the user", kUser, {kRoot}, true, -1},
      {"the user's own link to a file not there yet", kUser, {kUser}, false, -1},
      {"another user's link, for the user", kUser, {kOther}, true, 0},
      {"the user's own link to another user's link", kUser, {kUser, kOther}, true, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(n++);
    const std::string file = Path("file" + tag + ".bin");
    if (c.there) Write(file, "the user's");
    // link0 -> link1 -> ... -> the file, each relative to its folder.
    std::vector<std::string> links;
    for (size_t i = 0; i < c.links.size(); ++i) links.push_back(Path("link" + tag + "_" + std::to_string(i)));
    for (size_t i = 0; i < links.size(); ++i) {
      const std::string to = i + 1 < links.size() ? links[i + 1] : file;
      ASSERT_EQ(symlink(to.substr(dir_.size() + 1).c_str(), links[i].c_str()), 0);
      ASSERT_EQ(lchown(links[i].c_str(), c.links[i], 0), 0);
    }
    std::string target, refusal;
    ASSERT_EQ(seteuid(c.euid), 0);
    errno = 0;
    const bool resolved = ResolveOutput(links[0], &target, &refusal);
    const int error = errno;
    ASSERT_EQ(seteuid(0), 0);
    if (c.refused < 0) {
      EXPECT_TRUE(resolved) << strerror(error);
      EXPECT_EQ(target, c.there ? canonical + "/file" + tag + ".bin" : file);
      EXPECT_EQ(refusal, "");
      continue;
    }
    EXPECT_FALSE(resolved);
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(refusal, links[c.refused] + " is a symbolic link of another user's (uid " +
                           std::to_string(c.links[c.refused]) +
                           "), which is not followed: only the user's own links and root's are");
    if (c.euid != kRoot) continue;
    // Refused before a file is made, by every writer, in the same words.
    NewFile temp;
    EXPECT_EQ(CreateTempFileFor(links[0], &target, &temp), -1);
    EXPECT_EQ(LastLinkRefusal(), refusal);
    const ReplaceResult replaced = ReplaceFileContents(links[0], "new");
    EXPECT_FALSE(replaced.ok);
    EXPECT_EQ(replaced.reason, refusal);
    EXPECT_EQ(Hidden(dir_), std::vector<std::string>());
    EXPECT_EQ(access(file.c_str(), F_OK) == 0, c.there);
    if (c.there) EXPECT_EQ(Read(file), "the user's");
  }
}

// The writer of a partial file reaches it through the descriptor of its
// creation: a link put at its hidden name meanwhile is never written
// through.
TEST_F(OutputFilesTest, TheFileMadeIsReachedThroughItsCreation) {
  const std::string precious = Path("precious.txt");
  Write(precious, "TOP SECRET");
  std::string target;
  NewFile partial;
  ASSERT_TRUE(CreatePartialFileFor(Path("out.mp4"), &target, &partial)) << strerror(errno);
  const std::string held = TempFileHeldPath(partial);
  ASSERT_FALSE(held.empty());
  ASSERT_EQ(unlink(partial.path().c_str()), 0);
  ASSERT_EQ(symlink(precious.c_str(), partial.path().c_str()), 0);
  const int fd = open(held.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_TRUE(WriteAll(fd, "video", 5));
  close(fd);
  EXPECT_EQ(Read(precious), "TOP SECRET");
  EXPECT_EQ(OpenTempFile(partial, O_RDONLY) >= 0, true) << "still the file made";
  EXPECT_FALSE(NameHoldsTempFile(partial.folder(), partial.name(), partial));
  EXPECT_EQ(errno, ESTALE);
  DiscardTempFile(partial);
  struct stat st;
  EXPECT_EQ(lstat(partial.path().c_str(), &st), 0) << "their link is not removed";
  unlink(partial.path().c_str());
}

// Whether a name holds the file made is told by what the name holds now,
// never by the name's earlier answers: the file itself under another name
// is still it; another file, a link to it, or nothing is not.
TEST_F(OutputFilesTest, ANameHoldsTheFileMadeOnlyWhileItIsThatFile) {
  const std::string other = Path("other.bin");
  const std::string moved = Path("moved.bin");
  const struct Case {
    const char* what;
    // Done to the partial file `p`; returns the name to ask about.
    std::function<std::string(const std::string& p)> change;
    bool holds;
    int error;
  } cases[] = {
      {"untouched", [](const std::string& p) { return p; }, true, 0},
      {"renamed",
       [&](const std::string& p) {
         EXPECT_EQ(rename(p.c_str(), moved.c_str()), 0);
         return moved;
       },
       true, 0},
      {"another file moved over it",
       [&](const std::string& p) {
         Write(other, "theirs");
         EXPECT_EQ(rename(other.c_str(), p.c_str()), 0);
         return p;
       },
       false, ESTALE},
      {"a link to it in its place",
       [&](const std::string& p) {
         EXPECT_EQ(rename(p.c_str(), moved.c_str()), 0);
         EXPECT_EQ(symlink(moved.c_str(), p.c_str()), 0);
         return p;
       },
       false, ESTALE},
      {"removed",
       [](const std::string& p) {
         EXPECT_EQ(unlink(p.c_str()), 0);
         return p;
       },
       false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string target;
    NewFile partial;
    ASSERT_TRUE(CreatePartialFileFor(Path("out.mp4"), &target, &partial)) << strerror(errno);
    const std::string name = c.change(partial.path());
    errno = 0;
    EXPECT_EQ(NameHoldsTempFile(AT_FDCWD, name, partial), c.holds);
    if (!c.holds) EXPECT_EQ(errno, c.error);
    ForgetTempFile(partial);
    unlink(partial.path().c_str());
    unlink(moved.c_str());
  }
}

// The copy over an output writes only the file checked when the job began:
// a link or a hard link to the user's private file put at the output's name
// meanwhile is never opened for writing; the finished file is kept. A name
// that was merely freed takes a new file.
TEST_F(OutputFilesTest, ACopyWritesOnlyTheFileCheckedAtTheStart) {
  const std::string out = Path("out.bin");
  const std::string precious = Path("precious.txt");
  const std::string kept = Path("cache/DIOPTRA Lathe/out.bin");
  const struct Case {
    const char* what;
    std::function<void()> other;
    bool placed;
  } cases[] = {
      {"nothing changed", [] {}, true},
      {"a link to a private file",
       [&] {
         unlink(out.c_str());
         ASSERT_EQ(symlink(precious.c_str(), out.c_str()), 0);
       },
       false},
      {"a hard link to a private file",
       [&] {
         unlink(out.c_str());
         ASSERT_EQ(link(precious.c_str(), out.c_str()), 0);
       },
       false},
      {"the name freed", [&] { unlink(out.c_str()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(kept.c_str());
    unlink(out.c_str());
    Write(precious, "TOP SECRET");
    chmod(precious.c_str(), 0600);
    Write(out, "earlier");
    std::string target;
    NewFile temp;
    Written(out, "finished", &target, &temp);
    c.other();
    const CommitResult result = CopyTempFileOver(temp);
    EXPECT_EQ(static_cast<bool>(result), c.placed) << result.reason;
    EXPECT_EQ(Read(precious), "TOP SECRET");
    if (c.placed) {
      EXPECT_EQ(Read(out), "finished");
    } else {
      EXPECT_TRUE(result.overtaken);
      EXPECT_EQ(Read(kept), "finished");
      DiscardTempFile(temp);
    }
    EXPECT_EQ(ReadFileRecords().size(), 0u) << "no record left";
  }
  unlink(kept.c_str());
  EXPECT_EQ(RemoveRegisteredTempFiles(), 0) << "nothing left tracked";
}

// No file the engine writes carries a set-user-id or set-group-id bit,
// whoever owned the earlier one, by the rename route or the copy through
// the earlier file (where root's write leaves them); the permission bits
// are kept otherwise.
TEST_F(OutputFilesTest, ASetIdBitIsNeverKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs another user's file";
  const struct Case {
    uid_t owner;
    mode_t mode;
    bool copied;
    mode_t after;
  } cases[] = {
      {65534, 06777, false, 0777}, {65534, 02775, false, 0775}, {0, 04755, false, 0755},
      {0, 06775, false, 0775},     {0, 02765, false, 0765},     {0, 06775, true, 0775},
      {0, 02765, true, 0765},
  };
  const std::string out = Path("out.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.copied ? " copied" : " renamed"));
    unlink(out.c_str());
    Write(out, "earlier");
    ASSERT_EQ(chown(out.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
    if (c.copied) {
      std::string target;
      NewFile temp;
      Written(Path("cache/out.bin"), "new", &target, &temp);
      const CommitResult result = CopyTempFileOver(Aimed(temp, out));
      ASSERT_TRUE(result) << result.reason;
    } else {
      const ReplaceResult result = ReplaceFileContents(out, "new");
      ASSERT_TRUE(result.ok) << result.reason;
    }
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(Read(out), "new");
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(st.st_uid, c.owner);
  }
}

// Nothing of the earlier file is given to a new file that is not this
// process's own with one link (where a file system reaches a file by its
// path, another user may have put a hard link to a file of the user's at
// its name): its mode, owner and attributes stay as they are.
TEST_F(OutputFilesTest, NothingIsGivenToAFileOfMoreLinksOrAnotherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs another user's file";
  Write(Path("earlier.bin"), "earlier");
  ASSERT_EQ(chmod(Path("earlier.bin").c_str(), 0666), 0);
  ASSERT_EQ(chown(Path("earlier.bin").c_str(), 65534, 65534), 0);
  struct stat earlier;
  ASSERT_EQ(stat(Path("earlier.bin").c_str(), &earlier), 0);
  const int held = open(Path("earlier.bin").c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(held, 0);
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "two links" : "another user's");
    const std::string precious = Path("precious.bin");
    unlink(precious.c_str());
    unlink(Path("link.bin").c_str());
    Write(precious, "precious");
    ASSERT_EQ(chmod(precious.c_str(), 0600), 0);
    if (linked) {
      ASSERT_EQ(link(precious.c_str(), Path("link.bin").c_str()), 0);
    } else {
      ASSERT_EQ(chown(precious.c_str(), 1234, 1234), 0);
    }
    const int fd = open(precious.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    KeepWhatTheEarlierFileHas(fd, held, Path("earlier.bin"), earlier);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(precious.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, linked ? 0u : 1234u);
  }
  close(held);
}

// A copy over an output writes through a file of more links only where it
// is the user's and its folder is the user's own: another user's hard link
// to the user's file, in a folder of theirs, is not written; the finished
// file is kept, and the reason says why.
TEST_F(OutputFilesTest, ACopyWritesThroughAHardLinkOnlyInTheUsersOwnFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a folder of another user";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string kept = Path("cache/DIOPTRA Lathe/out.bin");
  int n = 0;
  for (const MoreLinksCase& c : kMoreLinksCases) {
    SCOPED_TRACE(c.what);
    const std::string folder = Path("f" + std::to_string(++n));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    const std::string precious = Path("precious" + std::to_string(n));
    const std::string out = folder + "/out.bin";
    const std::string& earlier = c.linked ? precious : out;
    Write(earlier, "precious");
    ASSERT_EQ(chown(earlier.c_str(), c.file_owner, c.file_owner), 0);
    ASSERT_EQ(chmod(earlier.c_str(), 0600), 0);
    if (c.linked) ASSERT_EQ(link(precious.c_str(), out.c_str()), 0);
    struct stat before;
    ASSERT_EQ(stat(earlier.c_str(), &before), 0);
    std::string target;
    NewFile temp;
    Written(Path("cache/out.bin"), "finished", &target, &temp);
    const CommitResult result = CopyTempFileOver(Aimed(temp, out));
    struct stat after;
    ASSERT_EQ(stat(earlier.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (std::string(c.why).empty()) {
      EXPECT_TRUE(result) << result.reason;
      EXPECT_EQ(Read(earlier), "finished");
      continue;
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(Read(earlier), "precious");
    EXPECT_NE(result.reason.find(c.why), std::string::npos) << result.reason;
    EXPECT_NE(result.reason.find("; the finished file is kept at " + kept), std::string::npos)
        << result.reason;
    EXPECT_EQ(Read(kept), "finished");
    unlink(kept.c_str());
    DiscardTempFile(temp);
  }
  EXPECT_EQ(ReadFileRecords().size(), 0u) << "no record left";
  EXPECT_EQ(RemoveRegisteredTempFiles(), 0) << "nothing left tracked";
}

// A finished file is kept only in a folder of the user's own that no one
// else may write, with no more permission than the umask gives and no
// set-id bit; where neither the cache folder nor the private one in the
// temporary folder is such a folder, it is not kept at all (never at the
// top of a temporary folder every user shares).
TEST_F(OutputFilesTest, AFinishedFileIsKeptOnlyInAFolderOfTheUsersOwn) {
  const mode_t umask_before = umask(022);
  const char* tmp = getenv("TMPDIR");
  const std::string tmp_before = tmp != nullptr ? tmp : "";
  const std::string shared = Path("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  setenv("TMPDIR", shared.c_str(), 1);
  const std::string cache = Path("cache/DIOPTRA Lathe/");
  const struct Case {
    const char* what;
    mode_t mode;
    bool copy;
    mode_t cache_mode;  // of the cache folder's parent
    mode_t kept;        // 0: not kept
  } cases[] = {
      {"linked", 0666, false, 0700, 0644},
      {"copied", 0666, true, 0700, 0644},
      {"set-id bits", 06777, false, 0700, 0755},
      {"no folder of the user's own", 0600, false, 0777, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod(Path("cache").c_str(), c.cache_mode), 0);
    const std::string file = Path("finished.bin");
    unlink(file.c_str());
    Write(file, "finished");
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string kept = KeepFinishedFile(fd, "/somewhere/out.bin", c.copy);
    close(fd);
    if (c.kept == 0) {
      EXPECT_EQ(kept, "");
      EXPECT_EQ(errno, EPERM);
      EXPECT_NE(access((shared + "/out.bin").c_str(), F_OK), 0) << "nothing in the shared folder";
      continue;
    }
    EXPECT_EQ(kept, cache + "out.bin");
    struct stat st;
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.kept);
    EXPECT_EQ(Read(kept), "finished");
    unlink(kept.c_str());
  }
  chmod(Path("cache").c_str(), 0700);
  umask(umask_before);
  if (tmp == nullptr) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", tmp_before.c_str(), 1);
  }
}

// Where a descriptor does not pin its file, the commit proves the hidden
// file by what its writer told it wrote: a file whose bytes are not those
// is given nothing of the earlier file's (its owner, here) and never placed;
// one that is takes the earlier file's owner and still proves itself after
// the rename.
TEST_F(OutputFilesTest, WhereADescriptorDoesNotPinItsFileItsBytesProveIt) {
  const struct Case {
    const char* name;
    std::string told, written;
    bool placed;
  } cases[] = {
      {"as told", "new bytes", "new bytes", true},
      {"other bytes of the same length", "new bytes", "NEW BYTES", false},
      {"more bytes than told", "new bytes", "new bytes!", false},
  };
  storage.path_based = true;
  const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path("out.bin");
    unlink(out.c_str());
    Write(out, "earlier");
    ASSERT_EQ(chown(out.c_str(), owner, static_cast<gid_t>(-1)), 0);
    std::string target;
    NewFile temp;
    const int fd = CreateTempFileFor(out, &target, &temp);
    ASSERT_GE(fd, 0) << strerror(errno);
    const auto blocks = WrittenBlocksOf(temp);
    ASSERT_NE(blocks, nullptr);
    blocks->Wrote(0, c.told.data(), c.told.size());
    ASSERT_TRUE(WriteAll(fd, c.written.data(), c.written.size()));
    close(fd);
    const std::string hidden = temp.path();
    const CommitResult committed = CommitTempFile(temp);
    EXPECT_EQ(static_cast<bool>(committed), c.placed) << committed.reason;
    EXPECT_EQ(Read(out), c.placed ? c.written : "earlier");
    struct stat st;
    ASSERT_EQ(stat(c.placed ? out.c_str() : hidden.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.placed ? owner : geteuid());
    if (!c.placed) {
      EXPECT_TRUE(committed.replaced);
      unlink(hidden.c_str());
    }
  }
}

// The only whole copy of an output is never removed by the registry: not
// by a caller's discard after a copy that failed midway and could not move
// it to the cache folder, nor at exit. Its record names it to the next
// start.
TEST_F(OutputFilesTest, TheOnlyWholeCopyOutlivesADiscard) {
  Write(Path("out.bin"), "earlier");
  std::string target;
  NewFile temp;
  Written(Path("cache/out.bin"), "finished", &target, &temp);
  ASSERT_TRUE(MarkTempFileFinished(temp, Path("out.bin"))) << strerror(errno);
  DiscardTempFile(temp);
  EXPECT_EQ(RemoveRegisteredTempFiles(), 0);
  EXPECT_EQ(Read(temp.path()), "finished");
  const auto records = ReadFileRecords();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records.begin()->second.kind(), FileRecord::kFinished);
  EXPECT_EQ(std::get<FileRecord::Finished>(records.begin()->second.part).original, Path("out.bin"));
  DropFileRecord(records.begin()->first);
}

// What an ended process left while it copied its finished file over the
// earlier output: the finished file in the cache folder, its record (the
// earlier file as it was before the copy), and the earlier file cut by the
// copy: the finished file's first bytes over its own.
class PendingCopyTest : public OutputFilesTest {
 protected:
  static constexpr char kFinished[] = "NEW finished output of the ended process";
  static constexpr char kEarlier[] = "OLD earlier output, longer than the finished one was";
  // A process id that ended.
  static pid_t Dead() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
  }
  // Which engine the maker of a record answered to.
  enum class Engine { kNone, kThisProcess, kThisIdReused };
  // The record of a copy of a finished file over `output` by `maker`,
  // written by a child (which holds its lock until it ends: `*live` keeps
  // it running, else it ends at once). The finished file's path.
  std::string LeaveCutCopy(const std::string& output, pid_t maker, bool cut = true,
                           pid_t* live = nullptr, Engine engine = Engine::kNone) {
    const std::string finished = CacheFolder() + ".out.bin.partial-Ab12Cd.bin";
    Write(finished, kFinished);
    Write(output, kEarlier);
    FileRecord record;
    EXPECT_TRUE(RecordOfThisProcess(FileRecord::kFinished, finished, &record, output));
    if (engine != Engine::kNone) {
      record.maker.engine = getpid();
      record.maker.engine_start =
          record.maker.start_time + (engine == Engine::kThisIdReused ? 1 : 0);
    }
    struct stat st;
    EXPECT_EQ(stat(output.c_str(), &st), 0);
    FileRecord::Earlier& earlier = std::get<FileRecord::Finished>(record.part).earlier;
    earlier.device = st.st_dev;
    earlier.inode = st.st_ino;
    earlier.size = st.st_size;
    earlier.mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    earlier.alike = 0;
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      record.maker.pid = live != nullptr ? getpid() : maker;
      if (WriteFileRecord(record).empty() || write(ready[1], "r", 1) != 1) _exit(2);
      if (live == nullptr) _exit(0);
      for (;;) pause();
    }
    close(ready[1]);
    char byte;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    if (live != nullptr) {
      *live = child;
    } else {
      waitpid(child, nullptr, 0);
    }
    if (cut) {
      const int fd = open(output.c_str(), O_WRONLY);
      EXPECT_EQ(pwrite(fd, kFinished, 9, 0), 9);
      close(fd);
    }
    return finished;
  }
  // What the cache folder holds beside records, hidden names too.
  static std::vector<std::string> CacheFolderFiles() {
    std::vector<std::string> names;
    DIR* d = opendir(CacheFolder().c_str());
    while (const dirent* e = d != nullptr ? readdir(d) : nullptr) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name.rfind("file-record-", 0) != 0) names.push_back(name);
    }
    if (d != nullptr) closedir(d);
    return names;
  }
};

// A placement onto a name where an ended process cut its copy over the
// earlier file settles that first, as a sweep would: the cut copy is
// finished (the earlier file, still linked elsewhere, holds the finished
// bytes), its finished file and record go, and only then does the new file
// take the name. No sweep is left to write the name after the placement.
TEST_F(PendingCopyTest, APlacementFinishesTheCopyAnEndedProcessCutFirst) {
  const pid_t dead = Dead();
  const int held = open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string through_held = "/proc/self/fd/" + std::to_string(held) + "/out.bin";
  const struct Case {
    std::string what;
    // Places "new" at the output; what it answered.
    std::function<bool(const std::string& output)> place;
    std::string output_after;
    // Whether the earlier file is another file than the output's after.
    bool renamed;
  } cases[] = {
      {"renamed over",
       [](const std::string& output) {
         std::string target;
         NewFile temp;
         Written(output, "new", &target, &temp);
         return static_cast<bool>(CommitTempFile(temp));
       },
       "new", true},
      {"renamed over, through a held folder",
       [&](const std::string&) {
         std::string target;
         NewFile temp;
         Written(through_held, "new", &target, &temp);
         return static_cast<bool>(CommitTempFile(temp));
       },
       "new", true},
      {"copied over from the cache folder",
       [](const std::string& output) {
         std::string target;
         NewFile temp;
         Written(CacheFolder() + "out.bin", "new", &target, &temp);
         return static_cast<bool>(CopyTempFileOver(Aimed(temp, output)));
       },
       "new", false},
      {"a partial file only where the name is free",
       [](const std::string& output) {
         std::string target;
         NewFile temp;
         Written(output, "new", &target, &temp);
         const bool placed = PlaceTempFileIfFree(temp);
         EXPECT_EQ(errno, EEXIST);
         DiscardTempFile(temp);
         return placed;
       },
       kFinished, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = Path("out.bin");
    const std::string finished = LeaveCutCopy(output, dead);
    ASSERT_EQ(link(output.c_str(), Path("earlier-link").c_str()), 0);
    EXPECT_EQ(c.place(output), c.output_after == "new");
    EXPECT_EQ(Read(output), c.output_after);
    if (c.renamed) EXPECT_EQ(Read(Path("earlier-link")), kFinished) << "the cut copy finished first";
    EXPECT_EQ(access(finished.c_str(), F_OK), -1);
    EXPECT_EQ(ReadFileRecords().size(), 0u);
    EXPECT_EQ(CacheFolderFiles(), std::vector<std::string>());
    EXPECT_EQ(Hidden(dir_), std::vector<std::string>());
    unlink(Path("earlier-link").c_str());
    unlink(output.c_str());
  }
  close(held);
}

// A record of another name is looked up only where it may write the
// placement's name (a look at its output may wait on a share that does not
// answer): where a link took its output's name since, its settle follows
// the link, and writes what it leads to only where that is the very file
// its copy cut. That file moved to the placement's name, the placement
// settles the record first (the copy finished); another file there, the
// placement goes on, and the record, untouched, waits for a sweep.
TEST_F(PendingCopyTest, ARecordOfAnotherNameIsSettledOnlyWhereItMayWriteTheName) {
  struct Case {
    const char* what;
    bool cut_file_there;
  };
  // In this order: the second leaves its record.
  for (const Case& c : {Case{"the cut file moved to the name", true},
                        Case{"another file at the name", false}}) {
    SCOPED_TRACE(c.what);
    const std::string output = Path("out.bin");
    const std::string name = Path("moved.bin");
    const std::string finished = LeaveCutCopy(output, Dead());
    const std::string cut = Read(output);
    if (c.cut_file_there) {
      ASSERT_EQ(rename(output.c_str(), name.c_str()), 0);
    } else {
      ASSERT_EQ(rename(output.c_str(), Path("cut.bin").c_str()), 0);
      Write(name, kEarlier);
    }
    ASSERT_EQ(link(name.c_str(), Path("earlier-link").c_str()), 0);
    ASSERT_EQ(symlink("moved.bin", output.c_str()), 0);
    std::string target;
    NewFile temp;
    Written(name, "new", &target, &temp);
    const CommitResult placed = CommitTempFile(temp);
    EXPECT_TRUE(placed) << placed.reason;
    EXPECT_EQ(Read(name), "new");
    if (c.cut_file_there) {
      EXPECT_EQ(Read(Path("earlier-link")), kFinished) << "the cut copy finished first";
      EXPECT_EQ(access(finished.c_str(), F_OK), -1);
      EXPECT_EQ(ReadFileRecords().size(), 0u);
    } else {
      EXPECT_EQ(Read(Path("earlier-link")), kEarlier) << "the other file was not written";
      EXPECT_EQ(Read(Path("cut.bin")), cut);
      EXPECT_EQ(Read(finished), kFinished);
      EXPECT_EQ(ReadFileRecords().size(), 1u) << "the record waits for a sweep";
    }
    for (const char* left : {"out.bin", "moved.bin", "earlier-link", "cut.bin"}) {
      unlink(Path(left).c_str());
    }
  }
}

// A record of the same name that a live writer holds (another job copying
// onto it, a sweep finishing a copy there) is waited for: the placement
// goes on only once the writer let it go, and settles it then. Where the
// wait passes, the name is busy and nothing changes; another name's record
// is no reason to wait.
TEST_F(PendingCopyTest, ARecordAnotherWriterHoldsIsWaitedFor) {
  const std::string output = Path("out.bin");
  pid_t writer = -1;
  const std::string finished = LeaveCutCopy(output, 0, /*cut=*/true, &writer);
  EXPECT_EQ(SettleRecordsNaming(Path("other.bin"), std::chrono::milliseconds(0)),
            NameSettled::kClear);
  EXPECT_EQ(SettleRecordsNaming(output, std::chrono::milliseconds(200)), NameSettled::kBusy);
  EXPECT_EQ(Read(output).substr(9), std::string(kEarlier).substr(9)) << "nothing changed";
  std::string target;
  NewFile temp;
  Written(output, "new", &target, &temp);
  std::atomic<bool> returned{false};
  CommitResult result;
  std::thread placing([&] {
    result = CommitTempFile(temp);
    returned.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned.load()) << "placed while another writer held the name";
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  placing.join();
  EXPECT_TRUE(result) << result.reason;
  EXPECT_EQ(Read(output), "new");
  EXPECT_EQ(access(finished.c_str(), F_OK), -1);
  EXPECT_EQ(ReadFileRecords().size(), 0u);
  EXPECT_EQ(CacheFolderFiles(), std::vector<std::string>());
}

// A cancel of the job reaches its wait for another writer: the placement
// ends within a poll's time, with ECANCELED, and changes nothing.
TEST_F(PendingCopyTest, ACancelEndsTheWaitForAnotherWriter) {
  const std::string output = Path("out.bin");
  pid_t writer = -1;
  LeaveCutCopy(output, 0, /*cut=*/true, &writer);
  const std::string before = Read(output);
  std::string target;
  NewFile temp;
  Written(output, "new", &target, &temp);
  std::atomic<bool> cancelled{false};
  CommitResult result;
  std::atomic<bool> returned{false};
  std::thread placing([&] {
    const CancelReachesWaits reach([&cancelled] { return cancelled.load(); });
    result = CommitTempFile(temp);
    returned.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned.load()) << "placed while another writer held the name";
  cancelled.store(true);
  const auto cancel = std::chrono::steady_clock::now();
  placing.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancel, std::chrono::seconds(30));
  EXPECT_FALSE(result);
  EXPECT_EQ(result.error, ECANCELED);
  EXPECT_EQ(Read(output), before) << "nothing changed";
  EXPECT_FALSE(WaitCancelled()) << "the cancel belongs to the thread that waited";
  DiscardTempFile(temp);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
}

// The waits of one job share one bound: where another writer holds the
// name through a whole wait, the job's next wait for it (the fallback that
// writes the file anew after a placement, the copy after a rewrite's
// settle) gives up at once, where it waited the whole bound again before;
// the next job waits its own bound.
TEST_F(PendingCopyTest, TheWaitsOfOneJobShareOneBound) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kBound = std::chrono::milliseconds(1500);
  const std::string output = Path("out.bin");
  pid_t writer = -1;
  LeaveCutCopy(output, 0, /*cut=*/true, &writer);
  const std::string before = Read(output);
  struct Case {
    const char* what;
    std::function<bool(const NewFile& temp, const std::string& target)> first_wait;
  };
  const std::vector<Case> cases = {
      {"a placement, then the fallback that writes the file anew",
       [](const NewFile& temp, const std::string&) {
         return static_cast<bool>(CommitTempFile(temp));
       }},
      {"a settle before a rewrite, then the placement of its copy",
       [](const NewFile&, const std::string& target) {
         return SettleRecordsNaming(target, OtherWriterWaitLeft()) == NameSettled::kClear;
       }},
  };
  std::string target;
  NewFile temp;
  Written(output, "new", &target, &temp);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OneBoundForWaits bound(kBound);
    const auto start = Clock::now();
    EXPECT_FALSE(c.first_wait(temp, target)) << "placed while another writer held the name";
    const auto first = Clock::now() - start;
    EXPECT_GE(first, kBound) << "the first wait was cut short";
    EXPECT_EQ(OtherWriterWaitLeft(), std::chrono::milliseconds(0));
    const CommitResult again = CommitTempFile(temp);
    EXPECT_FALSE(again);
    EXPECT_EQ(again.error, EBUSY);
    EXPECT_LT(Clock::now() - start - first, kBound / 2) << "the second wait began the bound anew";
    EXPECT_EQ(Read(output), before) << "nothing changed";
  }
  {
    const OneBoundForWaits next_job(kBound);
    const auto start = Clock::now();
    EXPECT_FALSE(CommitTempFile(temp));
    EXPECT_GE(Clock::now() - start, kBound) << "the next job's wait was cut short";
  }
  EXPECT_EQ(OtherWriterWaitLeft(), OtherWriterWait()) << "the bound belongs to the job that set it";
  EXPECT_EQ(Read(output), before) << "nothing changed";
  DiscardTempFile(temp);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
}

// A wait for another writer may last minutes: the process tells whoever
// watches it for progress that it waits, every few seconds, or it would be
// ended as one that hangs.
std::atomic<int> wait_beats{0};

TEST_F(PendingCopyTest, AWaitForAnotherWriterSaysItWaits) {
  const std::string output = Path("out.bin");
  pid_t writer = -1;
  LeaveCutCopy(output, 0, /*cut=*/true, &writer);
  std::string target;
  NewFile temp;
  Written(output, "new", &target, &temp);
  SetWaitHeartbeat([] { wait_beats.fetch_add(1); });
  std::atomic<bool> cancelled{false};
  std::thread placing([&] {
    const CancelReachesWaits reach([&cancelled] { return cancelled.load(); });
    EXPECT_FALSE(CommitTempFile(temp));
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (wait_beats.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(wait_beats.load(), 0) << "a wait of 30 s said nothing";
  cancelled.store(true);
  placing.join();
  SetWaitHeartbeat(nullptr);
  DiscardTempFile(temp);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
}

// The host of a job process that died settles what it left before it
// answers: the outputs its copies reach are told, those it never began to
// change are not; another process's records are left to their sweep.
TEST_F(PendingCopyTest, TheOutputsAnEndedProcessFinishedAreTold) {
  const struct Case {
    std::string what;
    bool cut;
    bool told;
    std::string output_after;
  } cases[] = {
      {"cut: the copy is finished", true, true, kFinished},
      {"never began: the earlier file stays", false, false, kEarlier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t dead = Dead();
    const std::string output = Path("out.bin");
    const std::string finished = LeaveCutCopy(output, dead, c.cut);
    EXPECT_EQ(SettleRecordsOfEndedProcess(Dead(), std::chrono::milliseconds(0)),
              std::vector<std::string>());
    EXPECT_EQ(ReadFileRecords().size(), 1u) << "another process's record stays";
    EXPECT_EQ(SettleRecordsOfEndedProcess(dead, std::chrono::milliseconds(0)),
              c.told ? std::vector<std::string>{output} : std::vector<std::string>());
    EXPECT_EQ(Read(output), c.output_after);
    EXPECT_EQ(access(finished.c_str(), F_OK), -1);
    EXPECT_EQ(ReadFileRecords().size(), 0u);
    unlink(output.c_str());
  }
}

// A dead job process's records are its engine's while that engine runs: no
// sweep takes them and a placement at the name waits for them, so that the
// engine's own settling finds them and tells what the name holds. An
// engine's id that another process now has (its start time differs) is no
// engine's.
TEST_F(PendingCopyTest, ADeadJobsRecordsAreSettledByItsLiveEngineAlone) {
  const struct Case {
    std::string what;
    Engine engine;
    bool left_to_engine;
  } cases[] = {
      {"its engine runs", Engine::kThisProcess, true},
      {"its engine's id is another process's now", Engine::kThisIdReused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t dead = Dead();
    const std::string output = Path("out.bin");
    const std::string finished = LeaveCutCopy(output, dead, true, nullptr, c.engine);
    testing::internal::CaptureStderr();
    SweepRecordedFiles();
    const std::string log = testing::internal::GetCapturedStderr();
    if (!c.left_to_engine) {
      EXPECT_EQ(Read(output), kFinished) << "the sweep finished the copy\n" << log;
      EXPECT_EQ(ReadFileRecords().size(), 0u);
      unlink(output.c_str());
      continue;
    }
    EXPECT_EQ(ReadFileRecords().size(), 1u) << log;
    EXPECT_NE(log.find("is left to the process that started its maker (pid " +
                       std::to_string(getpid()) + ")"),
              std::string::npos)
        << log;
    EXPECT_EQ(SettleRecordsNaming(output, std::chrono::milliseconds(200)), NameSettled::kBusy);
    EXPECT_EQ(Read(output).substr(9), std::string(kEarlier).substr(9)) << "nothing changed";
    EXPECT_EQ(SettleRecordsOfEndedProcess(dead, std::chrono::milliseconds(0)),
              std::vector<std::string>{output});
    EXPECT_EQ(Read(output), kFinished);
    EXPECT_EQ(access(finished.c_str(), F_OK), -1);
    EXPECT_EQ(ReadFileRecords().size(), 0u);
    unlink(output.c_str());
  }
}

// What the engine's settling could not take at once (its lock still held,
// or on a share its lease still running) its later sweeps take, though the
// engine runs: it settles for that process.
TEST_F(PendingCopyTest, WhatTheEnginesSettlingLeftItsSweepsTakeLater) {
  const std::string output = Path("out.bin");
  pid_t maker = -1;
  const std::string finished = LeaveCutCopy(output, 0, true, &maker, Engine::kThisProcess);
  EXPECT_EQ(SettleRecordsOfEndedProcess(maker, std::chrono::milliseconds(0)),
            std::vector<std::string>());
  EXPECT_EQ(ReadFileRecords().size(), 1u) << "its maker still holds it";
  kill(maker, SIGKILL);
  waitpid(maker, nullptr, 0);
  SweepRecordedFiles();
  EXPECT_EQ(Read(output), kFinished);
  EXPECT_EQ(access(finished.c_str(), F_OK), -1);
  EXPECT_EQ(ReadFileRecords().size(), 0u);
}

}  // namespace
}  // namespace dioptra

// Messages and log lines name held folders and files as the user knows
// them: a folder by its prefix, a file only where its descriptor's number
// ends (not the start of another number or of a path through a folder);
// once let go, a number names nothing, and one taken again names the new.
TEST(PathsForUserTest, HeldFoldersAndFilesAreNamedAsTheUserKnowsThem) {
  dioptra::HeldPath folder = dioptra::HeldPath::Folder("/", "videos/");
  dioptra::HeldPath file = dioptra::HeldPath::File("/dev/null", "videos/out.mp4");
  ASSERT_TRUE(folder.held() && file.held());
  const std::string f = folder.path();
  const std::string h = file.path();
  ASSERT_EQ(f, "/proc/self/fd/" + std::to_string(folder.fd()) + "/");
  ASSERT_EQ(h, "/proc/self/fd/" + std::to_string(file.fd()));
  const std::string unheld = "/proc/self/fd/" + std::to_string(file.fd() + folder.fd() + 1000);
  const struct {
    std::string text, want;
  } cases[] = {
      {"Cannot write " + f + "out.mp4: EIO", "Cannot write videos/out.mp4: EIO"},
      {"Carried 1 track over into " + h, "Carried 1 track over into videos/out.mp4"},
      {h + ": not playable", "videos/out.mp4: not playable"},
      {h + "1 and " + h + "/x", h + "1 and " + h + "/x"},
      {unheld + "/out.mp4", unheld + "/out.mp4"},
      {"no path at all", "no path at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(dioptra::PathsForUser(c.text), c.want) << c.text;

  // Moved, the name goes with the hold.
  dioptra::HeldPath moved = std::move(file);
  EXPECT_FALSE(file.held());
  EXPECT_EQ(dioptra::PathsForUser(h), "videos/out.mp4");
  const int number = moved.fd();
  moved.Release();
  EXPECT_EQ(dioptra::PathsForUser(h), h);
  dioptra::HeldPath again = dioptra::HeldPath::File("/dev/null", "other.mp4");
  ASSERT_EQ(again.fd(), number) << "the lowest free number is taken again";
  EXPECT_EQ(dioptra::PathsForUser(h), "other.mp4");
  folder.Release();
  EXPECT_EQ(dioptra::PathsForUser(f + "a"), f + "a");
}
