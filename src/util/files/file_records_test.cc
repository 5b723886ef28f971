#include "util/files/file_io.h"
#include "util/files/file_records.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "gtest/gtest.h"
#include "util/files/file_records_internal.h"
#include "util/files/output_files.h"
#include "util/files/record_lease.h"
#include "util/files/temp_files.h"

// Leases renewed every 200 ms here, so that one runs out (12 periods) within
// a test. Set before anything reads it.
static const bool kShortLeases = setenv("DIOPTRA_LATHE_TEST_LEASE_MS", "200", 1) == 0;

// Runs before each creation of a new file (O_EXCL) where a test sets it: the
// moment between a file's record and the file.
namespace {
std::function<void(const char* path)> before_exclusive_create;
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if ((flags & O_EXCL) != 0 && before_exclusive_create) before_exclusive_create(path);
  static const auto next = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
  return next(path, flags, mode);
}

extern "C" int openat(int dir, const char* name, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if ((flags & O_EXCL) != 0 && before_exclusive_create) {
    // The path the name has, spelled through its folder's own.
    char folder[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(dir);
    const ssize_t n = name[0] == '/' || dir == AT_FDCWD
                          ? 0
                          : readlink(link.c_str(), folder, sizeof(folder) - 1);
    const std::string path = n > 0 ? std::string(folder, static_cast<size_t>(n)) + "/" + name
                                   : std::string(name);
    before_exclusive_create(path.c_str());
  }
  static const auto next =
      reinterpret_cast<int (*)(int, const char*, int, ...)>(dlsym(RTLD_NEXT, "openat"));
  return next(dir, name, flags, mode);
}

namespace dioptra {
namespace {

// Whether this build lets a test shorten the leases: only the tests' build
// (LATHE_TEST_SEAMS) reads the variable.
bool ShortLeases() { return kShortLeases && records::LeasePeriod() < std::chrono::seconds(1); }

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
    unsetenv("TMPDIR");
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
    for (const auto& [name, record] : ReadFileRecords()) paths.push_back(record.file.path);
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
  // Runs `body` in a child that then stays, as a live maker does, until it
  // is killed; returns once `body` is done (false from it ends the child).
  static pid_t StartLiveMaker(const std::function<bool()>& body) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t maker = fork();
    if (maker == 0) {
      if (!body() || write(ready[1], "r", 1) != 1) _exit(2);
      for (;;) pause();
    }
    close(ready[1]);
    char byte;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    return maker;
  }
  // Writes `record` as a process that has ended leaves it: published by a
  // child that then vanishes, its lock gone with it. The record's name.
  static std::string WriteLeftRecord(const FileRecord& record) {
    int pipes[2];
    EXPECT_EQ(pipe(pipes), 0);
    RunAndVanish([&] {
      const std::string name = WriteFileRecord(record);
      if (write(pipes[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) _exit(2);
    });
    close(pipes[1]);
    std::string name;
    char buffer[512];
    for (ssize_t n; (n = read(pipes[0], buffer, sizeof(buffer))) > 0;) name.append(buffer, n);
    close(pipes[0]);
    EXPECT_FALSE(name.empty());
    return name;
  }
  // A record of `path` as it is now, made by process `pid`.
  static std::string RecordAs(const std::string& path, pid_t pid, uint64_t start_time,
                              const std::string& host, FileRecord::Kind kind = FileRecord::kTemporary,
                              const std::string& original = std::string()) {
    FileRecord record;
    EXPECT_TRUE(RecordOfThisProcess(kind, path, &record, original)) << path;
    if (kind == FileRecord::kAside) std::get<FileRecord::Aside>(record.part).original = original;
    record.maker.pid = pid;
    record.maker.start_time = start_time;
    record.maker.host = host;
    return WriteLeftRecord(record);
  }
  // A temporary file's case for the sweep: makes the file (or not) and its
  // record, and returns the file's path; what one sweep then leaves.
  struct SweepCase {
    std::string what;
    std::function<std::string()> make;
    bool file_kept;
    bool record_kept;
  };
  // Makes every case, sweeps once and checks each; the paths, the sweep's
  // count and its log.
  template <size_t N>
  static std::vector<std::string> MakeSweepAndCheck(SweepCase (&cases)[N], int* count,
                                                    std::string* log) {
    std::vector<std::string> paths;
    std::vector<std::string> contents;
    for (SweepCase& c : cases) {
      paths.push_back(c.make());
      contents.push_back(Read(paths.back()));
    }
    testing::internal::CaptureStderr();
    *count = SweepRecordedFiles();
    *log = testing::internal::GetCapturedStderr();
    for (size_t i = 0; i < N; ++i) {
      const SweepCase& c = cases[i];
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Exists(paths[i]), c.file_kept) << paths[i];
      if (c.file_kept && Exists(paths[i])) EXPECT_EQ(Read(paths[i]), contents[i]);
      EXPECT_EQ(Recorded(paths[i]), c.record_kept);
    }
    return paths;
  }
  // Gives `path` the ACL entries `entries` (setfacl's words).
  static void SetAcl(const std::string& path, const std::string& entries) {
    ASSERT_EQ(std::system(("setfacl -m '" + entries + "' '" + path + "'").c_str()), 0) << entries;
  }
  // What a FUSE file system without birth times says of a file after a
  // remount: another device and inode.
  static void RenumberedByFuseRemount(FileRecord* record) {
    record->file.device += 7;
    record->file.inode += 1000;
    record->file.birth = 0;
    record->file.stable_id = false;
  }
  std::string dir_;
  std::string saved_cache_;
  bool had_cache_ = false;
};

TEST_F(FileRecordsTest, OnlyRecordedFilesOfEndedProcessesOnThisMachineAreRemoved) {
  FileRecord mine;
  ASSERT_TRUE(RecordOfThisProcess(FileRecord::kTemporary, dir_, &mine));
  ASSERT_GT(mine.maker.start_time, 0u) << "no start time from /proc";
  const pid_t dead = RunAndVanish([] {});
  const std::string work = Path("work");
  int busy = -1;
  SweepCase cases[] = {
      {"made by a process killed before it removed it",
       [&] {
         const std::string path = work + "/.killed.mp4.partial-XXXXXX.mp4";
         std::string made;
         RunAndVanish([&] {
           std::string name = path;
           NewFile file;
           const int fd = CreateRegisteredTempFile(&name, &file, 4);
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
         NewFile file;
         close(CreateRegisteredTempFile(&name, &file, 4));
         return name;
       },
       true, true},
      {"this process's own in the cache folder, named like an hour-old record being written",
       [&] {
         std::string name = CacheFolder() + ".file-record-1.mp4.partial-XXXXXX.mp4";
         NewFile file;
         close(CreateRegisteredTempFile(&name, &file, 4));
         const struct timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
         utimes(name.c_str(), old);
         return name;
       },
       true, true},
      {"another machine's",
       [&] {
         Write(work + "/.remote.partial-Ab12Cd", "theirs");
         FileRecord record;
         RecordOfThisProcess(FileRecord::kTemporary, work + "/.remote.partial-Ab12Cd", &record);
         record.maker.machine = "0123456789abcdef0123456789abcdef";
         record.maker.host = "elsewhere.example";
         record.maker.pid = dead;
         WriteLeftRecord(record);
         return work + "/.remote.partial-Ab12Cd";
       },
       true, true},
      {"a process id used again by a process that started later",
       [&] {
         Write(work + "/.reused.partial-Ab12Cd", "left");
         RecordAs(work + "/.reused.partial-Ab12Cd", getpid(), mine.maker.start_time - 1,
                  mine.maker.host);
         return work + "/.reused.partial-Ab12Cd";
       },
       false, false},
      {"made before the machine started again",
       [&] {
         Write(work + "/.rebooted.partial-Ab12Cd", "left");
         FileRecord record;
         RecordOfThisProcess(FileRecord::kTemporary, work + "/.rebooted.partial-Ab12Cd", &record);
         record.maker.boot = "00000000-0000-0000-0000-000000000000";
         WriteLeftRecord(record);
         return work + "/.rebooted.partial-Ab12Cd";
       },
       false, false},
      {"replaced by another file since",
       [&] {
         Write(work + "/.replaced.partial-Ab12Cd", "left");
         RecordAs(work + "/.replaced.partial-Ab12Cd", dead, 1, mine.maker.host);
         Write(work + "/replacement", "the user's now");
         rename((work + "/replacement").c_str(), (work + "/.replaced.partial-Ab12Cd").c_str());
         return work + "/.replaced.partial-Ab12Cd";
       },
       true, false},
      {"replaced by a link",
       [&] {
         Write(work + "/.linked.partial-Ab12Cd", "left");
         RecordAs(work + "/.linked.partial-Ab12Cd", dead, 1, mine.maker.host);
         unlink((work + "/.linked.partial-Ab12Cd").c_str());
         symlink((work + "/elsewhere").c_str(), (work + "/.linked.partial-Ab12Cd").c_str());
         return work + "/.linked.partial-Ab12Cd";
       },
       true, false},
      {"gone",
       [&] {
         Write(work + "/.gone.partial-Ab12Cd", "left");
         RecordAs(work + "/.gone.partial-Ab12Cd", dead, 1, mine.maker.host);
         unlink((work + "/.gone.partial-Ab12Cd").c_str());
         return work + "/.gone.partial-Ab12Cd";
       },
       false, false},
      // No lock of any process's keeps it: the record decides.
      {"locked by a process whose record says it ended",
       [&] {
         Write(work + "/.locked.partial-Ab12Cd", "written");
         RecordAs(work + "/.locked.partial-Ab12Cd", dead, 1, mine.maker.host);
         busy = open((work + "/.locked.partial-Ab12Cd").c_str(), O_RDONLY);
         flock(busy, LOCK_EX);
         return work + "/.locked.partial-Ab12Cd";
       },
       false, false},
  };
  int count = 0;
  std::string log;
  const std::vector<std::string> paths = MakeSweepAndCheck(cases, &count, &log);
  EXPECT_EQ(count, 4);
  close(busy);
  EXPECT_EQ(SweepRecordedFiles(), 0) << "nothing left to do";
  EXPECT_EQ(RemoveRegisteredTempFiles(), 2);
  EXPECT_EQ(RecordedPaths(), std::vector<std::string>{paths[4]}) << "another machine's stays";
}

// An earlier file moved aside while a new file took its name, by a process
// that ended between the steps: put back where the name is free (a cut
// between the two renames, also after a remount that renumbered the files);
// where the name holds the new file, the aside copy goes.
// The earlier file moved aside is put back only at a free name, removed
// only where the name holds the new file its record names, and otherwise
// kept at a visible name in the cache folder: a file the user (or another
// writer) put at the name meanwhile is never replaced, nor does it cost the
// user the earlier file.
TEST_F(FileRecordsTest, AnEarlierFileMovedAsideIsPutBackOrGoesOnceTheNewFileHoldsTheName) {
  const pid_t dead = RunAndVanish([] {});
  FileRecord mine;
  ASSERT_TRUE(RecordOfThisProcess(FileRecord::kAside, dir_, &mine));
  // What the name holds when the sweep comes, and what the record says of
  // the new file that was to take it.
  enum Name { kFree, kTheNewFile, kAnotherFile, kAnotherOfTheSameSize };
  enum Placed { kRecorded, kUnknown };
  struct Case {
    std::string what;
    Name name;
    Placed placed;
    pid_t maker;
    // Changes the record as a remount, or the aside file as the user, would.
    std::function<void(FileRecord*, const std::string& aside)> change;
    std::string at_name;  // "" for nothing
    std::string at_aside;
    std::string kept;  // in the cache folder, "" for nothing
    bool record_kept;
  } cases[] = {
      {"name free", kFree, kRecorded, dead, nullptr, "earlier", "", "", false},
      {"name taken by the new file", kTheNewFile, kRecorded, dead, nullptr, "newer", "", "", false},
      {"name taken by the user's file", kAnotherFile, kRecorded, dead, nullptr, "the user's", "",
       "earlier", false},
      {"name taken by the user's file of the new file's size", kAnotherOfTheSameSize, kRecorded, dead,
       nullptr, "mine!", "", "earlier", false},
      {"name taken, a record that tells nothing of the new file", kTheNewFile, kUnknown, dead, nullptr,
       "newer", "", "earlier", false},
      {"its maker still running", kFree, kRecorded, getpid(), nullptr, "", "earlier", "", true},
      {"name free after a FUSE remount renumbered it",
       kFree, kRecorded, dead,
       [](FileRecord* r, const std::string&) { RenumberedByFuseRemount(r); },
       "earlier", "", "", false},
      {"name taken after a FUSE remount renumbered it",
       kTheNewFile, kRecorded, dead,
       [](FileRecord* r, const std::string&) { RenumberedByFuseRemount(r); },
       "newer", "", "", false},
      {"the aside name now holds another file",
       kFree, kRecorded, dead, [](FileRecord*, const std::string& aside) { Write(aside, "the user's, longer"); },
       "", "the user's, longer", "", false},
      {"the aside name now holds another file, the name taken",
       kTheNewFile, kRecorded, dead,
       [](FileRecord*, const std::string& aside) { Write(aside, "the user's, longer"); },
       "newer", "the user's, longer", "", false},
  };
  const std::string cache = CacheFolder();
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = "out" + std::to_string(i) + ".mp4";
    const std::string original = Path("work/" + base);
    const std::string aside = Path("work/.out" + std::to_string(i++) + ".mp4.earlier-Ab12Cd");
    const std::string fresh = Path("work/.out.mp4.partial-Ab12Cd.mp4");
    Write(aside, "earlier");
    Write(fresh, "newer");
    FileRecord record;
    ASSERT_TRUE(RecordOfThisProcess(FileRecord::kAside, aside, &record, original));
    // The new file as the engine saw it before its rename.
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    if (c.placed == kRecorded) {
      FileRecord::Earlier& placed = std::get<FileRecord::Aside>(record.part).placed;
      placed.device = st.st_dev;
      placed.inode = st.st_ino;
      placed.size = st.st_size;
      placed.mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
    switch (c.name) {
      case kFree:
        break;
      case kTheNewFile:
        ASSERT_EQ(rename(fresh.c_str(), original.c_str()), 0);
        break;
      case kAnotherFile:
        Write(original, "the user's");
        break;
      case kAnotherOfTheSameSize: {
        // The new file's size and time, another file.
        Write(original, "mine!");
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, original.c_str(), times, 0), 0);
        break;
      }
    }
    unlink(fresh.c_str());
    record.maker.pid = c.maker;
    record.maker.start_time = c.maker == getpid() ? mine.maker.start_time : 1;
    if (c.change) {
      unlink(aside.c_str());
      Write(aside, "earlier");
      c.change(&record, aside);
    }
    WriteLeftRecord(record);
    SweepRecordedFiles();
    EXPECT_EQ(Exists(original) ? Read(original) : "", c.at_name);
    EXPECT_EQ(Exists(aside) ? Read(aside) : "", c.at_aside);
    EXPECT_EQ(Exists(cache + base) ? Read(cache + base) : "", c.kept);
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

// A record is read whole or not at all; the earlier form (no machine id,
// size or file system) is still read, its inode trusted as it was then.
TEST_F(FileRecordsTest, ARecordIsReadWholeInEitherForm) {
  FileRecord written;
  written.part = FileRecord::Aside{"/clips/out.mp4"};
  written.file.path = "/clips/.out.mp4.earlier-Ab12Cd";
  written.file.size = 1234;
  written.maker.machine = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  written.maker.pid = 42;
  const std::string now = FormatFileRecord(written);
  const std::string first =
      "DIOPTRA Lathe file record 1\nkind temporary\npath /clips/.a.partial-Ab12Cd\noriginal \n"
      "device 2049\ninode 7\nbirth 0\nhost studio\nboot b\npid 42\nstart 9\nend\n";
  // The fifth form, without a sum of its own: each field's rule is tried on
  // it, where no sum refuses the change first.
  std::string fifth = now;
  fifth.replace(0, fifth.find('\n'), "DIOPTRA Lathe file record 5");
  fifth.erase(fifth.find("rewrite-proof "), fifth.find("end\n") - fifth.find("rewrite-proof "));
  auto with = [&](const std::string& key, const std::string& value, const std::string& in = "") {
    std::string text = in.empty() ? fifth : in;
    const size_t at = text.find("\n" + key + " ") + 1;
    return text.replace(at, text.find('\n', at) - at, key + " " + value);
  };
  // A text of the sixth form changed in one field, its sum made anew: each
  // field's own rule is tried, not the sum's.
  auto summed = [](std::string text) {
    const size_t check = text.find("\ncheck ") + 1;
    const size_t lease = text.find("\nlease ") + 7;
    uint64_t sum = RewriteSum(text.data(), lease);
    sum = RewriteSum(text.data() + lease + 20, check - lease - 20, sum);
    char digits[17];
    std::snprintf(digits, sizeof(digits), "%016llx", static_cast<unsigned long long>(sum));
    return text.replace(check + 6, 16, digits);
  };
  // The third form: no lease, no rewrite in place.
  std::string third = now;
  third.replace(0, third.find('\n'), "DIOPTRA Lathe file record 3");
  third.erase(third.find("lease "), third.find("end\n") - third.find("lease "));
  // The second form: no earlier file of a finished copy.
  std::string second = now;
  second.replace(0, second.find('\n'), "DIOPTRA Lathe file record 2");
  second.erase(second.find("earlier-device "), second.find("end\n") - second.find("earlier-device "));
  FileRecord rewrite = written;
  rewrite.part = FileRecord::Rewrite{-1, 924, 842, 18446744073709551557ull, 0, 1766};
  const std::string rewritten = FormatFileRecord(rewrite);
  std::string rewrite_third = rewritten;
  rewrite_third.replace(0, rewrite_third.find('\n'), "DIOPTRA Lathe file record 3");
  rewrite_third.erase(rewrite_third.find("lease "),
                      rewrite_third.find("end\n") - rewrite_third.find("lease "));
  struct Case {
    std::string what, text;
    bool read;
  } cases[] = {
      {"whole", now, true},
      {"the fifth form", fifth, true},
      {"one digit changed", with("pid", "43", now), false},
      {"its sum changed", with("check", "0000000000000000", now), false},
      {"without its sum", "DIOPTRA Lathe file record 6" + fifth.substr(fifth.find('\n')), false},
      {"its lease renewed in place", with("lease", "00000000000000000042", now), true},
      {"the earlier form", first, true},
      {"the second form", second, true},
      {"the third form", third, true},
      {"a later form", "DIOPTRA Lathe file record 8" + now.substr(now.find('\n')), false},
      {"a pid namespace", summed(with("pid-namespace", "4 4026531836", now)), true},
      {"a pid namespace without its device", summed(with("pid-namespace", "4026531836", now)), false},
      {"a pid namespace of inode 0", summed(with("pid-namespace", "4 0", now)), false},
      {"a pid namespace with a sign", summed(with("pid-namespace", "4 +4026531836", now)), false},
      {"the fourth form with an engine", "DIOPTRA Lathe file record 4" + fifth.substr(fifth.find('\n')),
       false},
      {"an engine's process id beyond any", with("engine-pid", "4294967296"), false},
      {"an engine's start with a sign", with("engine-start", "-1"), false},
      {"a lease of another width", with("lease", "12"), false},
      {"a lease with a sign", with("lease", "+0000000000000000001"), false},
      {"the third form with a lease", "DIOPTRA Lathe file record 3" + fifth.substr(fifth.find('\n')), false},
      {"a rewrite", rewritten, true},
      {"a rewrite in a form that has none", rewrite_third, false},
      {"a rewrite place with a sign", with("rewrite-at", "+5"), false},
      {"a rewrite's proof", summed(with("rewrite-proof", "100 700 99 2608 12345", now)), true},
      {"a rewrite's proof with a sign",
       summed(with("rewrite-proof", "100 700 +99 2608 12345", now)), false},
      {"a rewrite's proof cut short", summed(with("rewrite-proof", "100 700 99 2608", now)), false},
      {"a rewrite's proof of the fifth form",
       "DIOPTRA Lathe file record 5" + now.substr(now.find('\n')), false},
      {"an earlier size below zero", with("earlier-size", "-3"), false},
      {"an earlier time too large", with("earlier-mtime", "99999999999999999999"), false},
      {"cut short", now.substr(0, now.size() - 4), false},
      {"without its end", now.substr(0, now.rfind("end")), false},
      {"a size below zero", with("size", "-1"), false},
      {"a size with a sign", with("size", "+5"), false},
      {"stability neither 0 nor 1", with("stable", "2"), false},
      {"process 0", with("pid", "0"), false},
      {"a relative path", with("path", "clips/x"), false},
      {"an unknown kind", with("kind", "later"), false},
      {"an aside file without its name", with("original", ""), false},
  };
  for (const Case& c : cases) {
    FileRecord read;
    EXPECT_EQ(ParseFileRecord(c.text, &read), c.read) << c.what << ":\n" << c.text;
  }
  FileRecord read;
  ASSERT_TRUE(ParseFileRecord(now, &read));
  EXPECT_EQ(read.file.size, 1234);
  EXPECT_EQ(read.maker.machine, written.maker.machine);
  EXPECT_EQ(std::get<FileRecord::Aside>(read.part).original, "/clips/out.mp4");
  EXPECT_EQ(read.maker.lease, 0);
  ASSERT_TRUE(ParseFileRecord(third, &read));
  EXPECT_EQ(read.maker.lease, -1) << "no maker renews it";
  ASSERT_TRUE(ParseFileRecord(with("lease", "00000000000000000042", now), &read));
  EXPECT_EQ(read.maker.lease, 42);
  ASSERT_TRUE(ParseFileRecord(rewritten, &read));
  ASSERT_EQ(read.kind(), FileRecord::kRewrite);
  const FileRecord::Rewrite& rewritten_read = std::get<FileRecord::Rewrite>(read.part);
  EXPECT_EQ(rewritten_read.size_before, -1) << "not recorded";
  EXPECT_EQ(rewritten_read.at, 924u);
  EXPECT_EQ(rewritten_read.size, 842u);
  EXPECT_EQ(rewritten_read.sum, 18446744073709551557ull);
  EXPECT_EQ(rewritten_read.room, 0u);
  EXPECT_EQ(rewritten_read.end, 1766u);
  ASSERT_TRUE(ParseFileRecord(third, &read));
  EXPECT_EQ(read.kind(), FileRecord::kAside);
  ASSERT_TRUE(ParseFileRecord(second, &read));
  EXPECT_EQ(read.file.size, 1234);
  ASSERT_TRUE(ParseFileRecord(first, &read));
  EXPECT_EQ(read.file.size, -1) << "not recorded";
  EXPECT_TRUE(read.file.stable_id);
  EXPECT_EQ(read.maker.machine, "") << "the host name decides";
  EXPECT_EQ(read.maker.host, "studio");
}

// Records on users' disks outlive the release that wrote them: each kind is
// stored in exactly this text, and every earlier form is read as it was
// (each field a form lacks taking its default).
TEST(RecordFormTest, EachKindIsStoredAsBeforeAndEarlierFormsReadAsBefore) {
  const auto maker = [](FileRecord* record) {
    record->file.device = 2049;
    record->file.inode = 7;
    record->file.stable_id = true;
    record->file.birth = 1700000000123456789;
    record->file.file_system = 0xEF53;
    record->maker.machine = "3d1219c7c4c5404aaa1f6d2a48adfda4";
    record->maker.host = "studio";
    record->maker.boot = "0b7e";
    record->maker.pid = 42;
    record->maker.start_time = 9;
  };
  FileRecord temporary;
  maker(&temporary);
  temporary.file.path = "/clips/.a 100%\nodd.mp4.partial-Ab12Cd";
  FileRecord aside;
  maker(&aside);
  aside.part = FileRecord::Aside{"/clips/out.mp4"};
  aside.file.path = "/clips/.out.mp4.earlier-Ab12Cd";
  aside.file.size = 1234;
  aside.maker.lease = 77;
  aside.maker.engine = 4321;
  aside.maker.engine_start = 88;
  FileRecord finished;
  maker(&finished);
  finished.part =
      FileRecord::Finished{"/clips/out.mp4", {2050, 8, 1234, 1700000000987654321, 1000}};
  finished.file.path = "/clips/.out.mp4.partial-Ab12Cd";
  finished.file.size = 5678;
  FileRecord rewrite;
  maker(&rewrite);
  rewrite.part = FileRecord::Rewrite{1766, 924, 842, 18446744073709551557ull, 900, 1766};
  rewrite.file.path = "/clips/take.mp4";
  rewrite.maker.lease = 42;
  FileRecord proved = rewrite;
  FileRecord::Rewrite& proof = std::get<FileRecord::Rewrite>(proved.part);
  proof.proved = true;
  proof.earlier_at = 100;
  proof.earlier_size = 700;
  proof.earlier_sum = 99;
  proof.grown = 2608;
  proof.volume = 12345;
  const std::string maker_lines =
      "machine 3d1219c7c4c5404aaa1f6d2a48adfda4\nhost studio\nboot 0b7e\npid 42\nstart 9\n";
  const std::string no_earlier =
      "earlier-device 0\nearlier-inode 0\nearlier-size none\nearlier-mtime 0\n"
      "earlier-alike none\n";
  const std::string no_rewrite =
      "rewrite-at 0\nrewrite-size 0\nrewrite-sum 0\nrewrite-room 0\nrewrite-end 0\n";
  const std::string unleased = "lease 00000000000000000000\n";
  const std::string no_engine = "engine-pid 0\nengine-start 0\n";
  const std::string no_proof = "rewrite-proof none\n";
  const std::string form = "DIOPTRA Lathe file record ";
  // The seventh form (now): the maker's pid namespace and the file
  // system's id follow the sixth form's fields.
  const std::string unplaced = "pid-namespace none\nfilesystem-id \n";
  const auto seventh = [&](std::string text, const std::string& more) {
    text.replace(form.size(), 1, "7");
    return text.insert(text.size() - 4, more);
  };
  std::string temporary_text =
      form + "6\nkind temporary\npath /clips/.a 100%25%0Aodd.mp4.partial-Ab12Cd\noriginal \n"
      "device 2049\ninode 7\nstable 1\nbirth 1700000000123456789\nsize none\nfilesystem 61267\n" +
      maker_lines + no_earlier + unleased + no_rewrite + no_engine + no_proof + "end\n";
  const std::string aside_head =
      "kind aside\npath /clips/.out.mp4.earlier-Ab12Cd\noriginal /clips/out.mp4\ndevice 2049\n"
      "inode 7\nstable 1\nbirth 1700000000123456789\nsize 1234\nfilesystem 61267\n" +
      maker_lines;
  std::string aside_text = form + "6\n" + aside_head + no_earlier +
                                 "lease 00000000000000000077\n" + no_rewrite +
                                 "engine-pid 4321\nengine-start 88\n" + no_proof + "end\n";
  const std::string finished_head =
      "kind finished\npath /clips/.out.mp4.partial-Ab12Cd\noriginal /clips/out.mp4\n"
      "device 2049\ninode 7\nstable 1\nbirth 1700000000123456789\nsize 5678\nfilesystem 61267\n" +
      maker_lines;
  const std::string finished_earlier =
      "earlier-device 2050\nearlier-inode 8\nearlier-size 1234\n"
      "earlier-mtime 1700000000987654321\nearlier-alike 1000\n";
  std::string finished_text = form + "6\n" + finished_head + finished_earlier + unleased +
                                    no_rewrite + no_engine + no_proof + "end\n";
  std::string rewrite_text =
      form + "6\nkind rewrite\npath /clips/take.mp4\noriginal \ndevice 2049\ninode 7\n"
      "stable 1\nbirth 1700000000123456789\nsize none\nfilesystem 61267\n" +
      maker_lines +
      "earlier-device 0\nearlier-inode 0\nearlier-size 1766\nearlier-mtime 0\n"
      "earlier-alike none\nlease 00000000000000000042\nrewrite-at 924\nrewrite-size 842\n"
      "rewrite-sum 18446744073709551557\nrewrite-room 900\nrewrite-end 1766\n" + no_engine +
      no_proof + "end\n";
  std::string proved_text = rewrite_text;
  proved_text.replace(proved_text.find(no_proof), no_proof.size(),
                      "rewrite-proof 100 700 99 2608 12345\n");
  // Those texts are the sixth form's fields; each record of that form ends
  // in its sum (of every byte before it but the lease's digits), which is
  // pinned here too.
  const auto sixth = [&](std::string text, const std::string& check) {
    return text.insert(text.size() - 4, "check " + check + "\n");
  };
  const auto without_check = [&](std::string text) {
    const size_t at = text.find("\ncheck ");
    if (at != std::string::npos) text.erase(at + 1, text.find('\n', at + 1) - at);
    return text;
  };
  // The fifth form: no proof of a rewritten file, no sum.
  const auto fifth = [&](std::string text) {
    text.replace(form.size(), 1, "5");
    const size_t at = text.find("\nrewrite-proof ");
    return text.erase(at + 1, text.find('\n', at + 1) - at);
  };
  // As the sixth form stored them, sums and all: still read.
  const std::string sixth_stored[] = {
      sixth(temporary_text, "5f04e64e3e39611b"), sixth(aside_text, "c8326a18d289b7c0"),
      sixth(finished_text, "b113d1ed67ec3ae6"), sixth(rewrite_text, "1de22334649d6727"),
      sixth(proved_text, "67db9f10a13fadb6")};
  FileRecord placed = aside;
  placed.maker.pid_namespace_device = 4;
  placed.maker.pid_namespace = 4026531836;
  placed.file.file_system_id = "serial:1234abcd";
  const std::string placed_text =
      seventh(aside_text, "pid-namespace 4 4026531836\nfilesystem-id serial:1234abcd\n");
  temporary_text = seventh(temporary_text, unplaced);
  aside_text = seventh(aside_text, unplaced);
  finished_text = seventh(finished_text, unplaced);
  rewrite_text = seventh(rewrite_text, unplaced);
  proved_text = seventh(proved_text, unplaced);
  struct Stored {
    const char* what;
    const FileRecord& record;
    std::string text;
  } stored[] = {
      {"temporary", temporary, sixth(temporary_text, "6abe9924a24f0d1c")},
      {"aside", aside, sixth(aside_text, "681914281d8621b1")},
      {"finished", finished, sixth(finished_text, "6709e4af0d40364b")},
      {"rewrite", rewrite, sixth(rewrite_text, "a6b8a2ff54ff7bb4")},
      {"rewrite with its proof", proved, sixth(proved_text, "f8797f452990117b")},
      {"aside with its maker's pid namespace and its file system", placed,
       sixth(placed_text, "999587b79787654b")},
  };
  for (const Stored& c : stored) EXPECT_EQ(FormatFileRecord(c.record), c.text) << c.what;
  // Each text as read, then written again in the form of now.
  struct Read {
    const char* what;
    std::string text, again;
  } reads[] = {
      {"a temporary file of the first form",
       form + "1\nkind temporary\npath /clips/.a.partial-Ab12Cd\noriginal \ndevice 2049\n"
              "inode 7\nbirth 0\nhost studio\nboot b\npid 42\nstart 9\nend\n",
       seventh(form + "6\nkind temporary\npath /clips/.a.partial-Ab12Cd\noriginal \ndevice 2049\n"
                      "inode 7\nstable 1\nbirth 0\nsize none\nfilesystem 0\nmachine \nhost studio\n"
                      "boot b\npid 42\nstart 9\n" + no_earlier + unleased + no_rewrite + no_engine +
                      no_proof + "end\n", unplaced)},
      {"an aside file of the first form",
       form + "1\nkind aside\npath /clips/.out.mp4.earlier-Ab12Cd\noriginal /clips/out.mp4\n"
              "device 2049\ninode 7\nbirth 5\nhost studio\nboot b\npid 42\nstart 9\nend\n",
       seventh(form + "6\nkind aside\npath /clips/.out.mp4.earlier-Ab12Cd\noriginal /clips/out.mp4\n"
                      "device 2049\ninode 7\nstable 1\nbirth 5\nsize none\nfilesystem 0\nmachine \n"
                      "host studio\nboot b\npid 42\nstart 9\n" + no_earlier + unleased + no_rewrite +
                      no_engine + no_proof + "end\n", unplaced)},
      {"an aside file of the second form", form + "2\n" + aside_head + "end\n",
       seventh(form + "6\n" + aside_head + no_earlier + unleased + no_rewrite + no_engine + no_proof +
                   "end\n", unplaced)},
      {"a finished file of the second form", form + "2\n" + finished_head + "end\n",
       seventh(form + "6\n" + finished_head + no_earlier + unleased + no_rewrite + no_engine + no_proof +
                   "end\n", unplaced)},
      {"an aside file of the third form", form + "3\n" + aside_head + no_earlier + "end\n",
       seventh(form + "6\n" + aside_head + no_earlier + unleased + no_rewrite + no_engine + no_proof +
                   "end\n", unplaced)},
      {"a finished file of the third form",
       form + "3\n" + finished_head + finished_earlier + "end\n", finished_text},
      {"a finished file of the third form before its copy knew the earlier file",
       form + "3\n" + finished_head +
           "earlier-device 0\nearlier-inode 0\nearlier-size 1234\nearlier-mtime 5\n"
           "earlier-alike none\nend\n",
       seventh(form + "6\n" + finished_head +
                   "earlier-device 0\nearlier-inode 0\nearlier-size 1234\nearlier-mtime 5\n"
                   "earlier-alike none\n" + unleased + no_rewrite + no_engine + no_proof + "end\n",
               unplaced)},
      {"a finished file of the fourth form",
       form + "4\n" + finished_head + finished_earlier + unleased + no_rewrite + "end\n",
       finished_text},
      {"a rewrite of the fourth form",
       rewrite_text.substr(0, rewrite_text.size() - unplaced.size() - no_engine.size() -
                                  no_proof.size() - 4)
               .replace(form.size(), 1, "4") + "end\n",
       rewrite_text},
      {"each kind of the fifth form, temporary", fifth(without_check(sixth_stored[0])), temporary_text},
      {"each kind of the fifth form, aside", fifth(without_check(sixth_stored[1])), aside_text},
      {"each kind of the fifth form, finished", fifth(without_check(sixth_stored[2])), finished_text},
      {"each kind of the fifth form, rewrite", fifth(without_check(sixth_stored[3])), rewrite_text},
      {"each kind of the sixth form, temporary", sixth_stored[0], temporary_text},
      {"each kind of the sixth form, aside", sixth_stored[1], aside_text},
      {"each kind of the sixth form, finished", sixth_stored[2], finished_text},
      {"each kind of the sixth form, rewrite", sixth_stored[3], rewrite_text},
      {"each kind of the sixth form, rewrite with its proof", sixth_stored[4], proved_text},
      {"each kind of the seventh form, temporary", stored[0].text, temporary_text},
      {"each kind of the seventh form, rewrite with its proof", stored[4].text, proved_text},
      {"the seventh form with a pid namespace and a file system", stored[5].text, placed_text},
  };
  for (const Read& c : reads) {
    FileRecord read;
    ASSERT_TRUE(ParseFileRecord(c.text, &read)) << c.what;
    const std::string again = FormatFileRecord(read);
    EXPECT_EQ(without_check(again), c.again) << c.what;
    EXPECT_EQ(again.substr(0, form.size() + 2), form + "7\n") << c.what;
  }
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
  RecordAs(left, RunAndVanish([] {}), 1, mine.maker.host);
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

// The rules of the sweep for a temporary file of an ended process, by what
// the record and the file system say now.
TEST_F(FileRecordsTest, TheSweepGoesByTheMachineIdTheNameAndWhatSurvivesARemount) {
  const pid_t dead = RunAndVanish([] {});
  const std::string work = Path("work");
  // A file at `name` in work and its record, changed by `change`, made by
  // the ended process.
  auto left = [&](const std::string& name, const std::function<void(FileRecord*)>& change) {
    const std::string path = work + "/" + name;
    Write(path, "left");
    FileRecord record;
    EXPECT_TRUE(RecordOfThisProcess(FileRecord::kTemporary, path, &record));
    record.maker.pid = dead;
    if (change) change(&record);
    WriteLeftRecord(record);
    return path;
  };
  // A record of a file not made, at `path`, changed by `change`, made by the
  // ended process.
  auto ahead = [&](const std::string& path, const std::function<void(FileRecord*)>& change) {
    FileRecord record;
    EXPECT_TRUE(RecordAheadOfThisProcess(FileRecord::kTemporary, work + "/x", &record));
    record.file.path = path;
    record.maker.pid = dead;
    if (change) change(&record);
    WriteLeftRecord(record);
    return path;
  };
  // A record written ahead by a process killed before it made the file.
  auto cut = [&](const std::string& path) {
    RunAndVanish([&] {
      FileRecord ahead;
      if (!RecordAheadOfThisProcess(FileRecord::kTemporary, path, &ahead)) _exit(2);
      WriteFileRecord(ahead);
    });
    EXPECT_TRUE(Recorded(path));
    return path;
  };
  SweepCase cases[] = {
      {"a cut between the record and the file: only the record",
       [&] { return cut(work + "/.cut.mp4.partial-Ab12Cd.mp4"); }, false, false},
      {"the machine renamed since",
       [&] {
         return left(".renamed.partial-Ab12Cd", [](FileRecord* r) { r->maker.host = "old-name"; });
       },
       false, false},
      {"another machine with this host name",
       [&] {
         return left(".twin.partial-Ab12Cd",
                     [](FileRecord* r) { r->maker.machine = "0123456789abcdef0123456789abcdef"; });
       },
       true, true},
      {"renumbered by a FUSE remount, no birth time kept",
       [&] {
         return left(".remount.partial-Ab12Cd", RenumberedByFuseRemount);
       },
       false, false},
      {"another inode on a disk that keeps them, no birth time kept",
       [&] {
         return left(".other.partial-Ab12Cd", [](FileRecord* r) {
           r->file.inode += 1000;
           r->file.birth = 0;
         });
       },
       true, false},
      {"another device of a disk, no birth time kept",
       [&] {
         return left(".disk.partial-Ab12Cd", [](FileRecord* r) {
           r->file.device = makedev(8, 17);
           r->file.birth = 0;
         });
       },
       true, false},
      {"another birth time",
       [&] { return left(".reborn.partial-Ab12Cd", [](FileRecord* r) { r->file.birth += 1; }); },
       true, false},
      {"renumbered, the same birth time",
       [&] {
         return left(".same.partial-Ab12Cd", [](FileRecord* r) {
           r->file.device += 3;
           r->file.inode += 1000;
         });
       },
       false, false},
      {"its folder away (a drive unmounted)",
       [&] { return ahead(work + "/away/.drive.partial-Ab12Cd", nullptr); }, false, true},
      {"its folder an empty mount point on another file system",
       [&] {
         return ahead(work + "/.mountpoint.partial-Ab12Cd",
                      [](FileRecord* r) { r->file.file_system ^= 0x5a5a; });
       },
       false, true},
      {"a cut between the record and the file, its folder named through a link",
       [&] {
         EXPECT_EQ(symlink(work.c_str(), Path("linked").c_str()), 0);
         return cut(Path("linked/.cut.mp4.partial-Ab12Cd.mp4"));
       },
       false, false},
  };
  int count = 0;
  std::string log;
  const std::vector<std::string> paths = MakeSweepAndCheck(cases, &count, &log);
  EXPECT_NE(log.find("The folder of " + paths[8]), std::string::npos) << log;
  // The drive back: what waited is swept.
  ASSERT_EQ(mkdir((work + "/away").c_str(), 0755), 0);
  Write(paths[8], "left");
  SweepRecordedFiles();
  EXPECT_FALSE(Exists(paths[8]));
  EXPECT_FALSE(Recorded(paths[8]));
  std::vector<std::string> kept = RecordedPaths();
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> want = {paths[2], paths[9]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want) << "another machine's, and one whose drive is away";
}

// A FUSE mount numbers its files anew at each mount, and may show another
// owner: after a remount the sweep still finds a killed process's files by
// their names, removes its partial file and puts an earlier file back.
TEST_F(FileRecordsTest, FilesOnAFuseMountAreFoundAgainAfterARemount) {
  const std::string backing = Path("backing");
  const std::string mount = Path("fuse");
  ASSERT_EQ(mkdir(backing.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
  auto bind = [&](const std::string& options) {
    return std::system(("bindfs " + options + " '" + backing + "' '" + mount + "' 2>/dev/null").c_str()) == 0;
  };
  if (geteuid() != 0 || !bind("")) GTEST_SKIP() << "needs root and bindfs to mount a FUSE file system";
  const pid_t dead = RunAndVanish([] {});
  const std::string partial = mount + "/.out.mp4.partial-Ab12Cd.mp4";
  const std::string aside = mount + "/.earlier.mp4.earlier-Ab12Cd";
  const std::string original = mount + "/earlier.mp4";
  struct stat before;
  for (const auto& [path, kind] : {std::make_pair(partial, FileRecord::kTemporary),
                                   std::make_pair(aside, FileRecord::kAside)}) {
    Write(path, "left");
    FileRecord record;
    ASSERT_TRUE(RecordOfThisProcess(kind, path, &record, kind == FileRecord::kAside ? original : ""));
    EXPECT_FALSE(record.file.stable_id) << "FUSE numbers its files at each mount";
    record.maker.pid = dead;
    WriteLeftRecord(record);
  }
  ASSERT_EQ(lstat(partial.c_str(), &before), 0);
  ASSERT_EQ(std::system(("fusermount3 -u '" + mount + "'").c_str()), 0);
  ASSERT_TRUE(bind("--force-user=nobody --force-group=nogroup")) << "the remount";
  struct stat after;
  ASSERT_EQ(lstat(partial.c_str(), &after), 0);
  EXPECT_NE(after.st_uid, before.st_uid) << "shown with another owner";
  EXPECT_EQ(SweepRecordedFiles(), 2);
  EXPECT_EQ(std::system(("fusermount3 -u '" + mount + "'").c_str()), 0);
  EXPECT_FALSE(Exists(backing + "/.out.mp4.partial-Ab12Cd.mp4"));
  EXPECT_FALSE(Exists(backing + "/.earlier.mp4.earlier-Ab12Cd"));
  EXPECT_EQ(Read(backing + "/earlier.mp4"), "left");
  EXPECT_EQ(RecordedPaths(), std::vector<std::string>());
}

// The moment between a temporary file's record and the file: the record
// names the chosen path already; a process killed there leaves only the
// record, which the sweep drops; a name taken meanwhile is chosen again,
// with a record of its own.
TEST_F(FileRecordsTest, ATemporaryFileIsRecordedBeforeItIsMade) {
  const std::string pattern = Path("work/.out.mp4.partial-XXXXXX.mp4");
  struct Case {
    std::string what;
    // At the moment of the creation: what the record says, and what is
    // done.
    std::function<void(const char* path)> at_creation;
    bool killed;
  } cases[] = {
      {"recorded first",
       [&](const char* path) { EXPECT_TRUE(Recorded(path)) << path; }, false},
      {"the name taken meanwhile",
       [&](const char* path) {
         static bool taken = false;
         if (!taken) Write(path, "came meanwhile");
         taken = true;
       },
       false},
      {"killed between the record and the file", [](const char*) { _exit(0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string made = pattern;
    NewFile file;
    int fd = -1;
    if (c.killed) {
      RunAndVanish([&] {
        before_exclusive_create = c.at_creation;
        CreateRegisteredTempFile(&made, &file, 4);
      });
      EXPECT_EQ(RecordedPaths().size(), 1u) << "the record alone";
      SweepRecordedFiles();
    } else {
      before_exclusive_create = c.at_creation;
      fd = CreateRegisteredTempFile(&made, &file, 4);
      before_exclusive_create = nullptr;
      ASSERT_GE(fd, 0) << strerror(errno);
      close(fd);
      // One record, naming the file made, with what tells it from another
      // file at that name later.
      const std::map<std::string, FileRecord> records = ReadFileRecords();
      ASSERT_EQ(records.size(), 1u);
      const FileRecord& record = records.begin()->second;
      EXPECT_EQ(record.file.path, made);
      struct stat st;
      ASSERT_EQ(stat(made.c_str(), &st), 0);
      EXPECT_EQ(record.file.inode, st.st_ino);
      DiscardTempFile(file);
    }
    EXPECT_EQ(RecordedPaths(), std::vector<std::string>());
    std::vector<std::string> left;
    DIR* d = opendir(Path("work").c_str());
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.' || std::string(e->d_name) == "." || std::string(e->d_name) == "..") {
        continue;
      }
      left.push_back(Read(Path("work/") + e->d_name));
      unlink((Path("work/") + e->d_name).c_str());
    }
    closedir(d);
    EXPECT_EQ(left, c.what == "the name taken meanwhile" ? std::vector<std::string>{"came meanwhile"}
                                                         : std::vector<std::string>());
  }
}

// A record the sweep will never read (damaged, not a file, another user's)
// is set aside once, with one line naming it, and never acted on; so is
// what it may name. One of a newer release is left to it, and said to be.
TEST_F(FileRecordsTest, AnUnreadableRecordIsSetAsideOnceWithOneLineAndNeverActedOn) {
  const std::string target = Path("work/.linked.partial-Ab12Cd");
  Write(target, "left");
  FileRecord valid;
  ASSERT_TRUE(RecordOfThisProcess(FileRecord::kTemporary, target, &valid));
  valid.maker.pid = RunAndVanish([] {});
  const std::string whole = FormatFileRecord(valid);
  // One digit of its maker's start changed: still a record in every field.
  std::string damaged = whole;
  const size_t start = damaged.find("\nstart ") + 7;
  damaged[start] = damaged[start] == '9' ? '1' : static_cast<char>(damaged[start] + 1);
  Write(Path("record elsewhere"), whole);
  const std::string folder = Path("cache/DIOPTRA Lathe/");
  CacheFolder();
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
  } cases[] = {
      {"file-record-Garbg1", [](const std::string& p) { Write(p, "\x89PNG\r\n not a record"); }},
      {"file-record-CutSh1", [&](const std::string& p) { Write(p, whole.substr(0, whole.size() / 2)); }},
      {"file-record-Digit1", [&](const std::string& p) { Write(p, damaged); }},
      {"file-record-Link01",
       [&](const std::string& p) { ASSERT_EQ(symlink(Path("record elsewhere").c_str(), p.c_str()), 0); }},
      {"file-record-Folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
      {"file-record-Theirs",
       [&](const std::string& p) {
         Write(p, whole);
         if (geteuid() == 0) {
           ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         } else {
           ASSERT_EQ(chmod(p.c_str(), 0), 0);
         }
       }},
      {"file-record-Open01",
       [&](const std::string& p) {
         Write(p, whole);
         ASSERT_EQ(chmod(p.c_str(), 0622), 0);
       }},
  };
  for (const Case& c : cases) c.make(folder + c.name);
  const std::string newer = folder + "file-record-Newer1";
  Write(newer, "DIOPTRA Lathe file record 9\nkind temporary\npath " + target + "\nend\n");
  testing::internal::CaptureStderr();
  SweepRecordedFiles();
  SweepRecordedFiles();
  const std::string log = testing::internal::GetCapturedStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = "Set aside the record " + folder + c.name + " as " + folder +
                             "unreadable-" + c.name + ": ";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(folder + c.name, at + line.size()), std::string::npos) << "one line: " << log;
    EXPECT_FALSE(Exists(folder + c.name));
    EXPECT_TRUE(Exists(folder + "unreadable-" + c.name));
  }
  EXPECT_NE(log.find("file-record-Newer1: it was written by a newer release of the engine (record form 9)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Set aside the record " + newer), std::string::npos) << log;
  EXPECT_TRUE(Exists(newer)) << "left to its release";
  EXPECT_EQ(Read(target), "left") << "no unreadable record is acted on";
  // Set aside, none is read again.
  testing::internal::CaptureStderr();
  SweepRecordedFiles();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("unreadable-"), std::string::npos);
}

// The finished file an ended process was copying over the earlier output:
// the copy is finished where the name holds the file it was writing; the
// finished file goes where the copy never began or the name holds its
// bytes; where that cannot be told, it is kept at a visible name in the
// cache folder and the log says where. Nothing stays hidden.
TEST_F(FileRecordsTest, AnInterruptedCopyIsFinishedOrItsFinishedFileKeptInSight) {
  const pid_t dead = RunAndVanish([] {});
  const std::string finished_bytes = "NEW finished output, whole";
  const std::string earlier_bytes = "OLD earlier output, quite a bit longer than the new";
  struct Case {
    std::string what;
    // What happened to the earlier file at the name after the record.
    std::function<void(const std::string& output)> change;
    // Whether the record says what the earlier file was (earlier forms do
    // not).
    bool identity;
    std::string output_after;
    // Where the finished file's bytes are kept, in the cache folder ("":
    // nowhere).
    std::string kept_as;
    std::string logged;
  } cases[] = {
      {"cut after the earlier file was emptied",
       [&](const std::string& output) {
         const int fd = open(output.c_str(), O_WRONLY | O_TRUNC);
         EXPECT_EQ(write(fd, finished_bytes.data(), 7), 7);
         close(fd);
       },
       true, finished_bytes, "", "finished copying it over"},
      {"cut while written in place: old bytes after a new prefix",
       [&](const std::string& output) {
         const int fd = open(output.c_str(), O_WRONLY);
         EXPECT_EQ(pwrite(fd, finished_bytes.data(), 9, 0), 9);
         close(fd);
       },
       true, finished_bytes, "", "finished copying it over"},
      {"cut where the user's link at the name leads",
       [&](const std::string& output) {
         const std::string kept = Path("work/kept.mp4");
         ASSERT_EQ(rename(output.c_str(), kept.c_str()), 0);
         ASSERT_EQ(symlink("kept.mp4", output.c_str()), 0);
         const int fd = open(kept.c_str(), O_WRONLY);
         EXPECT_EQ(pwrite(fd, finished_bytes.data(), 9, 0), 9);
         close(fd);
       },
       true, finished_bytes, "", "finished copying it over"},
      {"emptied, nothing written yet",
       [&](const std::string& output) { EXPECT_EQ(truncate(output.c_str(), 0), 0); },
       true, finished_bytes, "", "finished copying it over"},
      {"the copy never began", nullptr, true, earlier_bytes, "",
       "before its copy over"},
      {"the copy completed", [&](const std::string& output) {
         const int fd = open(output.c_str(), O_WRONLY | O_TRUNC);
         EXPECT_EQ(write(fd, finished_bytes.data(), finished_bytes.size()),
                   static_cast<ssize_t>(finished_bytes.size()));
         close(fd);
       },
       true, finished_bytes, "", "which holds the same bytes"},
      {"the name holds another file now",
       [&](const std::string& output) {
         Write(output + ".new", "the user's own new file");
         rename((output + ".new").c_str(), output.c_str());
       },
       true, "the user's own new file", "out.mp4", "cannot be told: the finished file is kept at "},
      {"an earlier form of record",
       [&](const std::string& output) {
         const int fd = open(output.c_str(), O_WRONLY);
         EXPECT_EQ(pwrite(fd, finished_bytes.data(), 9, 0), 9);
         close(fd);
       },
       false, finished_bytes.substr(0, 9) + earlier_bytes.substr(9), "out.mp4",
       "cannot be told: the finished file is kept at "},
      {"the name holds nothing now",
       [&](const std::string& output) { unlink(output.c_str()); }, true, "", "out.mp4",
       "cannot be told: the finished file is kept at "},
      {"the name holds a folder now",
       [&](const std::string& output) {
         unlink(output.c_str());
         mkdir(output.c_str(), 0755);
       },
       true, "", "out.mp4", "cannot be told: the finished file is kept at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string finished = CacheFolder() + ".out.mp4.partial-Ab12Cd.mp4";
    const std::string output = Path("work/out.mp4");
    Write(finished, finished_bytes);
    Write(output, earlier_bytes);
    FileRecord record;
    ASSERT_TRUE(RecordOfThisProcess(FileRecord::kFinished, finished, &record, output));
    record.maker.pid = dead;
    if (c.identity) {
      struct stat st;
      ASSERT_EQ(stat(output.c_str(), &st), 0);
      const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
      std::get<FileRecord::Finished>(record.part).earlier = {st.st_dev, st.st_ino, st.st_size,
                                                             mtime, 0};
    }
    if (c.change) c.change(output);
    WriteLeftRecord(record);
    testing::internal::CaptureStderr();
    EXPECT_EQ(SweepRecordedFiles(), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_FALSE(Exists(finished)) << "nothing stays hidden";
    EXPECT_EQ(Read(output), c.output_after);
    if (!c.kept_as.empty()) {
      EXPECT_EQ(Read(CacheFolder() + c.kept_as), finished_bytes);
      EXPECT_NE(log.find(CacheFolder() + c.kept_as), std::string::npos) << log;
      unlink((CacheFolder() + c.kept_as).c_str());
    }
    EXPECT_EQ(RecordedPaths(), std::vector<std::string>());
    unlink(output.c_str());
    rmdir(output.c_str());
    unlink(Path("work/kept.mp4").c_str());
  }
}

// A live job is never taken for ended: its maker holds its record's lock,
// whatever the record's process id says from here (another pid namespace,
// or a time namespace that shifts its start time). Once the maker is
// killed, the kernel lets go of the lock and the sweep acts.
TEST_F(FileRecordsTest, ARecordWhoseMakerHoldsItsLockIsLeftUntilTheMakerDies) {
  const pid_t dead = RunAndVanish([] {});
  const std::string work = Path("work");
  const pid_t maker = StartLiveMaker([&] {
    // Its own temporary file, and one whose record names a process that
    // ended, as a maker in another pid namespace looks from here.
    std::string own = work + "/.own.mp4.partial-XXXXXX.mp4";
    NewFile file;
    const int fd = CreateRegisteredTempFile(&own, &file, 4);
    Write(work + "/.foreign.mp4.partial-Ab12Cd.mp4", "being written");
    FileRecord foreign;
    if (fd < 0 || !RecordOfThisProcess(FileRecord::kTemporary,
                                       work + "/.foreign.mp4.partial-Ab12Cd.mp4", &foreign)) {
      return false;
    }
    foreign.maker.pid = dead;
    foreign.maker.start_time = 1;
    if (WriteFileRecord(foreign).empty()) return false;
    Write(work + "/own-name", own);
    return true;
  });
  const std::string own = Read(work + "/own-name");
  const std::string foreign = work + "/.foreign.mp4.partial-Ab12Cd.mp4";
  EXPECT_EQ(SweepRecordedFiles(), 0);
  EXPECT_TRUE(Exists(own));
  EXPECT_TRUE(Exists(foreign));
  EXPECT_TRUE(Recorded(own));
  EXPECT_TRUE(Recorded(foreign));
  kill(maker, SIGKILL);
  int status = 0;
  waitpid(maker, &status, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(SweepRecordedFiles(), 2);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(Exists(own));
  EXPECT_FALSE(Exists(foreign));
  EXPECT_EQ(RecordedPaths(), std::vector<std::string>());
  EXPECT_NE(log.find("Removed " + foreign), std::string::npos) << log;
}

// What a sweep makes of a record's maker at first sight: a free lock ends
// it at once only on a local disk of this machine, where every process that
// may hold it shares it; elsewhere the lease decides, and a record without
// one (an earlier release's) is never taken for ended there.
TEST(FirstSightTest, AFreeLockEndsAMakerOnlyWhereEveryProcessSharesIt) {
  using records::Lock;
  using records::Sight;
  struct Case {
    const char* what;
    Lock lock;
    bool shared_locks, maker_runs, leased, published;
    Sight want;
  } cases[] = {
      {"held, on a local disk", Lock::kHeld, true, false, true, true, Sight::kLive},
      {"held, on a share", Lock::kHeld, false, false, true, true, Sight::kLive},
      {"free on a local disk, its process gone", Lock::kTaken, true, false, true, true, Sight::kEnded},
      {"free on a local disk, an earlier form", Lock::kTaken, true, false, false, true, Sight::kEnded},
      {"free on a local disk, its process seen running", Lock::kTaken, true, true, true, true, Sight::kLive},
      {"free on a share (another mount's, or a link's new inode)", Lock::kTaken, false, false, true, true,
       Sight::kWatch},
      {"no locks in the folder", Lock::kNoLock, true, false, true, true, Sight::kWatch},
      {"free on a share, an earlier form", Lock::kTaken, false, false, false, true, Sight::kUnjudged},
      {"no locks, an earlier form", Lock::kNoLock, false, false, false, true, Sight::kUnjudged},
      {"a hidden record being written, free on a local disk", Lock::kTaken, true, false, true, false,
       Sight::kWatch},
      {"a hidden record being written, held", Lock::kHeld, true, false, true, false, Sight::kLive},
  };
  for (const Case& c : cases) {
    records::MakerFacts facts;
    facts.lock = c.lock;
    facts.shared_locks = c.shared_locks;
    facts.this_machine = true;
    facts.maker_runs = c.maker_runs;
    facts.leased = c.leased;
    facts.published = c.published;
    EXPECT_EQ(records::FirstSight(facts), c.want) << c.what;
  }
}

// The cache folder on FUSE, seen through a second mount of the same folder
// (another machine's, a sandbox's own): the maker's lock is not seen there.
// Its record stays while it renews it; once it is killed, the sweep that
// watched its lease stand still removes its file. A record of an earlier
// form, which no maker renews, stays whatever its lock says.
TEST_F(FileRecordsTest, OnAnotherMountARecordLivesWhileItsLeaseIsRenewed) {
  if (!ShortLeases()) GTEST_SKIP() << "needs the tests' build (LATHE_TEST_SEAMS) to shorten the leases";
  const std::string backing = Path("cache-backing");
  const std::string mine = Path("fuse");
  const std::string theirs = Path("fuse2");
  for (const std::string& folder : {backing, mine, theirs}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  auto bind = [&](const std::string& at) {
    return std::system(("bindfs '" + backing + "' '" + at + "' 2>/dev/null").c_str()) == 0;
  };
  if (geteuid() != 0 || !bind(mine)) GTEST_SKIP() << "needs root and bindfs to mount a FUSE file system";
  struct Unmount {
    std::string at;
    ~Unmount() { std::system(("fusermount3 -u '" + at + "' 2>/dev/null").c_str()); }
  } unmount_mine{mine}, unmount_theirs{theirs};
  ASSERT_TRUE(bind(theirs));
  const std::string work = Path("work");
  const pid_t dead = RunAndVanish([] {});

  // An earlier form's record of an ended process, left where only a lock
  // could tell.
  Write(work + "/.earlier-form.partial-Ab12Cd", "left");
  setenv("XDG_CACHE_HOME", mine.c_str(), 1);
  FileRecord old;
  ASSERT_TRUE(RecordOfThisProcess(FileRecord::kTemporary, work + "/.earlier-form.partial-Ab12Cd", &old));
  old.maker.pid = dead;
  std::string text = FormatFileRecord(old);
  text.replace(0, text.find('\n'), "DIOPTRA Lathe file record 3");
  text.erase(text.find("lease "), text.find("end\n") - text.find("lease "));
  Write(CacheFolder() + "file-record-Old123", text);

  const pid_t maker = StartLiveMaker([&] {
    std::string own = work + "/.live.mp4.partial-XXXXXX.mp4";
    NewFile file;
    if (CreateRegisteredTempFile(&own, &file, 4) < 0) return false;
    Write(work + "/live-name", own);
    return true;
  });
  const std::string live = Read(work + "/live-name");

  setenv("XDG_CACHE_HOME", theirs.c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(SweepRecordedFiles(), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Exists(live));
  EXPECT_TRUE(Recorded(live));
  EXPECT_NE(log.find("renews it"), std::string::npos) << "logged as left, and why:\n" << log;
  EXPECT_NE(log.find("an earlier release keeps no lease"), std::string::npos) << log;

  kill(maker, SIGKILL);
  int status = 0;
  waitpid(maker, &status, 0);
  EXPECT_EQ(SweepRecordedFiles(), 1) << "once its lease stood still";
  EXPECT_FALSE(Exists(live));
  EXPECT_EQ(RecordedPaths(), std::vector<std::string>{work + "/.earlier-form.partial-Ab12Cd"});
  EXPECT_EQ(Read(work + "/.earlier-form.partial-Ab12Cd"), "left");
}

// A hidden record a writer left whole before it could publish it (killed
// while a lock call stalled on a share) goes once a sweep has watched it
// stand still and its lock is free; the file it names was never made. The
// user's file named so, which holds no record, stays.
TEST_F(FileRecordsTest, AWholeRecordLeftUnpublishedGoesOnceItsMakerEnded) {
  if (!ShortLeases()) GTEST_SKIP() << "needs the tests' build (LATHE_TEST_SEAMS) to shorten the leases";
  FileRecord record;
  ASSERT_TRUE(RecordAheadOfThisProcess(FileRecord::kTemporary, Path("work/.x.partial-Ab12Cd"), &record));
  record.maker.pid = RunAndVanish([] {});
  record.maker.lease = 0;
  const std::string left = CacheFolder() + ".file-record-Zz9Yy8";
  Write(left, FormatFileRecord(record));
  const std::string users = CacheFolder() + ".file-record-Ab12Cd";
  Write(users, "the user's own");
  Write(Path("work/.x.partial-Ab12Cd"), "the user's, named as the record says");
  EXPECT_EQ(SweepRecordedFiles(), 0);
  EXPECT_FALSE(Exists(left));
  EXPECT_EQ(Read(users), "the user's own");
  EXPECT_EQ(Read(Path("work/.x.partial-Ab12Cd")), "the user's, named as the record says");
}

// Why a cache folder cannot hold records is told as it is: a read-only home
// says so when a record cannot be written, and a folder that cannot be
// listed is named by the sweep instead of passing in silence.
TEST_F(FileRecordsTest, ACacheFolderThatCannotBeUsedIsNamedWithItsCause) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a read-only folder and to act as another user";
  const std::string read_only = Path("read-only");
  ASSERT_EQ(mkdir(read_only.c_str(), 0755), 0);
  if (std::system(("mount -t tmpfs -o ro lathe-ro '" + read_only + "'").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a read-only tmpfs here";
  }
  setenv("XDG_CACHE_HOME", (read_only + "/cache").c_str(), 1);
  FileRecord record;
  ASSERT_TRUE(RecordAheadOfThisProcess(FileRecord::kTemporary, Path("work/.y.partial-Ab12Cd"), &record));
  errno = 0;
  EXPECT_EQ(WriteFileRecord(record), "");
  EXPECT_EQ(errno, EROFS) << strerror(errno);
  std::system(("umount '" + read_only + "'").c_str());

  // Writable and searchable, not readable, by the user it belongs to.
  const std::string unlisted = Path("unlisted");
  ASSERT_EQ(mkdir(unlisted.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((unlisted + "/DIOPTRA Lathe").c_str(), 0300), 0);
  const uid_t nobody = 65534;
  ASSERT_EQ(chown(unlisted.c_str(), nobody, nobody), 0);
  ASSERT_EQ(chown((unlisted + "/DIOPTRA Lathe").c_str(), nobody, nobody), 0);
  chmod(dir_.c_str(), 0755);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 2);
    if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) _exit(2);
    setenv("XDG_CACHE_HOME", unlisted.c_str(), 1);
    SweepRecordedFiles();
    _exit(0);
  }
  close(out[1]);
  std::string log;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) log.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_NE(log.find("Cannot read the cache folder " + unlisted + "/DIOPTRA Lathe/ (Permission denied)"),
            std::string::npos)
      << log;
}

// A card whose file system keeps no owners (exFAT, here through FUSE,
// mounted for another user, who may write every file on it) is no folder
// of the user's own: its records go to the user's private folder, and a
// killed process's file there is still removed.
TEST_F(FileRecordsTest, OnACardWithoutOwnersAKilledProcesssFileGoes) {
  if (!ShortLeases()) GTEST_SKIP() << "needs the tests' build (LATHE_TEST_SEAMS) to shorten the leases";
  const std::string image = Path("card.img");
  const std::string card = Path("card");
  const std::string device = Path("card-device");
  ASSERT_EQ(mkdir(card.c_str(), 0755), 0);
  if (geteuid() != 0 ||
      std::system(("truncate -s 8M '" + image + "' && mkfs.exfat '" + image + "' >/dev/null 2>&1 && " +
                   "losetup -f --show '" + image + "' > '" + device + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "needs root, mkfs.exfat (exfatprogs) and loop devices to make an exFAT card";
  }
  std::string loop = Read(device);
  while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  struct Detach {
    std::string card, loop;
    ~Detach() { std::system(("umount '" + card + "' 2>/dev/null; losetup -d '" + loop + "'").c_str()); }
  } detach{card, loop};
  if (std::system(("mount.exfat-fuse -o uid=12345,gid=12345 '" + loop + "' '" + card + "' >/dev/null 2>&1")
                      .c_str()) != 0) {
    GTEST_SKIP() << "cannot mount exFAT through FUSE here (exfat-fuse)";
  }
  setenv("XDG_CACHE_HOME", card.c_str(), 1);
  // The private folder of this test's own.
  ASSERT_EQ(mkdir(Path("tmp").c_str(), 0755), 0);
  setenv("TMPDIR", Path("tmp").c_str(), 1);
  const std::string left = Path("work/.card.mp4.partial-Ab12Cd.mp4");
  Write(left, "left");
  RecordAs(left, RunAndVanish([] {}), 1, records::ThisHost());
  struct stat st;
  ASSERT_EQ(stat(card.c_str(), &st), 0);
  ASSERT_NE(st.st_uid, geteuid()) << "the card shows its files as another user's";
  // Judged before anything is made in it: nothing of the engine's there.
  EXPECT_NE(access((card + "/DIOPTRA Lathe").c_str(), F_OK), 0);
  EXPECT_EQ(CacheFolder(), Path("tmp/dioptra-lathe-0/"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(SweepRecordedFiles(), 1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(Exists(left)) << log;
  EXPECT_EQ(RecordedPaths(), std::vector<std::string>());
}

// A record is seen only once whole: a writer killed at any moment leaves
// whole records or none, and nothing hidden. Nothing in the cache folder is
// removed by its name: a user's file named as a record being written, old,
// stays.
TEST_F(FileRecordsTest, RecordsArePublishedWholeAndNothingIsRemovedByItsName) {
  const std::string users = CacheFolder() + ".file-record-Ab12Cd";
  Write(users, "the user's own");
  const struct timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  utimes(users.c_str(), old);
  FileRecord record;
  ASSERT_TRUE(RecordAheadOfThisProcess(FileRecord::kTemporary, Path("work/.x.partial-Ab12Cd"),
                                       &record));
  for (int kill_after = 0; kill_after < 24; ++kill_after) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t writer = fork();
    if (writer == 0) {
      for (;;) {
        WriteFileRecord(record);
        if (write(progress[1], "w", 1) != 1) _exit(2);
      }
    }
    close(progress[1]);
    char byte;
    for (int i = 0; i < kill_after; ++i) ASSERT_EQ(read(progress[0], &byte, 1), 1);
    kill(writer, SIGKILL);
    int status = 0;
    waitpid(writer, &status, 0);
    close(progress[0]);
  }
  DIR* dir = opendir(CacheFolder().c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> hidden;
  int whole = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name[0] == '.') {
      hidden.push_back(name);
      continue;
    }
    FileRecord read;
    EXPECT_TRUE(ParseFileRecord(Read(CacheFolder() + name), &read)) << name;
    ++whole;
  }
  closedir(dir);
  EXPECT_EQ(hidden, std::vector<std::string>{".file-record-Ab12Cd"});
  EXPECT_GT(whole, 0);
  SweepRecordedFiles();
  EXPECT_EQ(Read(users), "the user's own");
}

// A removal reaches the file through the folder it was made in, wherever
// that folder went: a folder renamed meanwhile loses the file all the same,
// and the record goes with it; nothing is left for a sweep, and nothing of
// the same name at the folder's old place is touched.
TEST_F(FileRecordsTest, ARemovalReachesTheFileWhereverItsFolderWent) {
  const std::string folder = Path("work/clips");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::string made = folder + "/.out.mp4.partial-XXXXXX.mp4";
  RunAndVanish([&] {
    NewFile file;
    const int fd = CreateRegisteredTempFile(&made, &file, 4);
    if (fd < 0) _exit(2);
    close(fd);
    Write(Path("work/made-name"), made);
    rename(folder.c_str(), Path("work/renamed").c_str());
    // Another folder, with a file at the same name, where it was.
    mkdir(folder.c_str(), 0755);
    Write(made, "another file");
    DiscardTempFile(file);
  });
  made = Read(Path("work/made-name"));
  const std::string base = made.substr(folder.size());
  EXPECT_FALSE(Exists(Path("work/renamed") + base)) << "removed where its folder went";
  EXPECT_EQ(Read(made), "another file") << "the name's new meaning untouched";
  EXPECT_EQ(RecordedPaths(), std::vector<std::string>());
  EXPECT_EQ(SweepRecordedFiles(), 0);
  EXPECT_EQ(Read(made), "another file");
}

// The job's listener hears that the output holds the new file the moment
// it does, on every route: before the record of the finished file goes.
TEST_F(FileRecordsTest, TheListenerHearsOfTheOutputOnceItHoldsTheNewFile) {
  struct Case {
    std::string what;
    bool in_cache;
  } cases[] = {{"renamed over", false}, {"copied over", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = Path("work/out.mp4");
    Write(output, "earlier");
    std::string temp = (c.in_cache ? CacheFolder() : Path("work/")) + ".out.mp4.partial-XXXXXX.mp4";
    NewFile file;
    const int fd = CreateRegisteredTempFile(&temp, &file, 4);
    ASSERT_TRUE(AimAt(file, output)) << strerror(errno);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    int heard = 0;
    std::string held, recorded_then;
    const CommitResult result = CommitTempFile(file, [&] {
      ++heard;
      held = Read(output);
      recorded_then = Recorded(temp) ? "recorded" : "not recorded";
    });
    EXPECT_TRUE(result);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(held, "new");
    if (c.in_cache) EXPECT_EQ(recorded_then, "recorded");
    EXPECT_EQ(RecordedPaths(), std::vector<std::string>());
    EXPECT_FALSE(Exists(temp));
  }
}

// A path through a descriptor this process holds on a folder is recorded by
// where that folder is: the sweep runs in another process.
TEST_F(FileRecordsTest, APathThroughAFolderDescriptorIsRecordedByTheFolder) {
  Write(Path("work/.out.mp4.partial-Ab12Cd.mp4"), "x");
  const int folder = open(Path("work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // Renamed while held: the record names where it is now.
  ASSERT_EQ(rename(Path("work").c_str(), Path("moved").c_str()), 0);
  const std::string fd = std::to_string(folder);
  const std::string pid = std::to_string(getpid());
  struct Case {
    std::string given, recorded;
  } cases[] = {
      {"/proc/self/fd/" + fd + "/.out.mp4.partial-Ab12Cd.mp4",
       Path("moved/.out.mp4.partial-Ab12Cd.mp4")},
      {"/proc/" + pid + "/fd/" + fd + "/.out.mp4.partial-Ab12Cd.mp4",
       Path("moved/.out.mp4.partial-Ab12Cd.mp4")},
      {"/proc/self/fd/" + fd + "/", Path("moved/")},
  };
  for (const Case& c : cases) {
    FileRecord record;
    ASSERT_TRUE(RecordOfThisProcess(FileRecord::kAside, c.given, &record, c.given)) << c.given;
    EXPECT_EQ(record.file.path, c.recorded);
    EXPECT_EQ(std::get<FileRecord::Aside>(record.part).original, c.recorded);
  }
  close(folder);
  ASSERT_EQ(rename(Path("moved").c_str(), Path("work").c_str()), 0);
}

// Two sweeps at once (two processes) act on each record once.
TEST_F(FileRecordsTest, TwoSweepsAtOnceActOnEachRecordOnce) {
  const pid_t dead = RunAndVanish([] {});
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    const bool aside = i % 2 == 1;
    const std::string path = Path("work/.out" + n + (aside ? ".mp4.earlier-Ab12Cd" : ".mp4.partial-Ab12Cd"));
    Write(path, "left " + n);
    FileRecord record;
    ASSERT_TRUE(RecordOfThisProcess(aside ? FileRecord::kAside : FileRecord::kTemporary, path, &record,
                                    aside ? Path("work/out" + n + ".mp4") : std::string()));
    record.maker.pid = dead;
    WriteLeftRecord(record);
  }
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  pid_t sweepers[2];
  for (pid_t& sweeper : sweepers) {
    sweeper = fork();
    if (sweeper == 0) {
      const int count = SweepRecordedFiles();
      if (write(pipes[1], &count, sizeof(count)) != sizeof(count)) _exit(2);
      _exit(0);
    }
  }
  close(pipes[1]);
  int total = 0;
  for (const pid_t sweeper : sweepers) {
    int status = 0;
    waitpid(sweeper, &status, 0);
    EXPECT_EQ(status, 0);
    int count = 0;
    ASSERT_EQ(read(pipes[0], &count, sizeof(count)), static_cast<ssize_t>(sizeof(count)));
    total += count;
  }
  close(pipes[0]);
  EXPECT_EQ(total, kFiles);
  EXPECT_EQ(RecordedPaths(), std::vector<std::string>());
  for (int i = 1; i < kFiles; i += 2) {
    EXPECT_EQ(Read(Path("work/out" + std::to_string(i) + ".mp4")), "left " + std::to_string(i));
  }
}


// Where the cache folder takes no locks, two sweeps may judge one record
// ended at once and both set out to act on it: each kind of record that
// acts on a file is claimed (renamed) first, and only the settle whose claim
// succeeds acts. Played out as it happens (one settle has claimed the
// record, the other comes with the name it read), then with two settles
// released together in two processes: exactly one acts, once.
TEST_F(FileRecordsTest, TwoSettlesOfOneRecordActOnce) {
  const pid_t dead = RunAndVanish([] {});
  const std::string finished_bytes = "NEW finished output, whole";
  const std::string earlier_bytes = "OLD earlier output, quite a bit longer than the new";
  struct Case {
    std::string what;
    // Makes the files of case `n` and returns its record.
    std::function<FileRecord(const std::string& n)> make;
    // What the files of case `n` hold, in one line.
    std::function<std::string(const std::string& n)> state;
    std::string settled;
  };
  const auto out = [this](const std::string& n) { return Path("work/out" + n + ".mp4"); };
  const auto hidden = [this](const std::string& n, const char* mark) {
    return Path("work/.out" + n + ".mp4" + mark);
  };
  const auto held = [](const std::string& path) { return Exists(path) ? Read(path) : "-"; };
  // Kept in sight in the cache folder, once or twice.
  const auto kept = [&held](const std::string& n) {
    std::string all;
    for (const std::string& name : {"out" + n + ".mp4", "out" + n + " (2).mp4"}) {
      all += " " + held(CacheFolder() + name);
    }
    return all;
  };
  const auto made = [dead](FileRecord::Kind kind, const std::string& path, const std::string& original) {
    FileRecord record;
    EXPECT_TRUE(RecordOfThisProcess(kind, path, &record, original)) << path;
    record.maker.pid = dead;
    record.maker.start_time = 1;
    return record;
  };
  const Case cases[] = {
      {"a leftover removed",
       [&](const std::string& n) {
         Write(hidden(n, ".partial-Ab12Cd.mp4"), "left");
         return made(FileRecord::kTemporary, hidden(n, ".partial-Ab12Cd.mp4"), "");
       },
       [&](const std::string& n) { return held(hidden(n, ".partial-Ab12Cd.mp4")); }, "-"},
      {"an earlier file put back at its free name",
       [&](const std::string& n) {
         Write(hidden(n, ".earlier-Ab12Cd"), "earlier");
         return made(FileRecord::kAside, hidden(n, ".earlier-Ab12Cd"), out(n));
       },
       [&](const std::string& n) { return held(hidden(n, ".earlier-Ab12Cd")) + " " + held(out(n)); },
       "- earlier"},
      {"an earlier file kept in sight, the user's file at its name",
       [&](const std::string& n) {
         Write(hidden(n, ".earlier-Ab12Cd"), "earlier");
         Write(out(n), "the user's");
         return made(FileRecord::kAside, hidden(n, ".earlier-Ab12Cd"), out(n));
       },
       [&](const std::string& n) {
         return held(hidden(n, ".earlier-Ab12Cd")) + " " + held(out(n)) + kept(n);
       },
       "- the user's earlier -"},
      {"a cut copy finished",
       [&](const std::string& n) {
         const std::string finished = CacheFolder() + ".out" + n + ".mp4.partial-Ab12Cd.mp4";
         Write(finished, finished_bytes);
         Write(out(n), earlier_bytes);
         FileRecord record = made(FileRecord::kFinished, finished, out(n));
         struct stat st;
         EXPECT_EQ(stat(out(n).c_str(), &st), 0);
         std::get<FileRecord::Finished>(record.part).earlier = {
             st.st_dev, st.st_ino, st.st_size,
             int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, 0};
         // Cut after its first bytes: old bytes after a new prefix.
         const int fd = open(out(n).c_str(), O_WRONLY);
         EXPECT_EQ(pwrite(fd, finished_bytes.data(), 9, 0), 9);
         close(fd);
         return record;
       },
       [&](const std::string& n) {
         return held(CacheFolder() + ".out" + n + ".mp4.partial-Ab12Cd.mp4") + " " + held(out(n)) +
                kept(n);
       },
       "- " + finished_bytes + " - -"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One settle claimed the record; the other comes with the name it read.
    {
      const std::string key = std::to_string(n++);
      const FileRecord record = c.make(key);
      const std::string name = WriteLeftRecord(record);
      const std::string before = c.state(key);
      std::string first = name;
      records::Outcome otherwise;
      ASSERT_TRUE(records::ClaimRecord(&first, record, &otherwise));
      std::string second = name;
      int count = 0;
      EXPECT_EQ(records::SettleByKind(&second, record, &count), records::Outcome::kTaken);
      EXPECT_EQ(count, 0);
      EXPECT_EQ(c.state(key), before) << "the settle that lost the claim acted";
      EXPECT_EQ(records::SettleByKind(&first, record, &count), records::Outcome::kDone);
      DropFileRecord(first);
      EXPECT_EQ(count, 1);
      EXPECT_EQ(c.state(key), c.settled);
      EXPECT_EQ(RecordedPaths(), std::vector<std::string>());
    }
    // Two settles released together.
    {
      const std::string key = std::to_string(n++);
      const FileRecord record = c.make(key);
      const std::string name = WriteLeftRecord(record);
      int go[2], counts[2];
      ASSERT_EQ(pipe(go), 0);
      ASSERT_EQ(pipe(counts), 0);
      pid_t settles[2];
      for (pid_t& settle : settles) {
        settle = fork();
        if (settle == 0) {
          char byte;
          if (read(go[0], &byte, 1) != 1) _exit(2);
          std::string mine = name;
          int count = 0;
          if (records::SettleByKind(&mine, record, &count) == records::Outcome::kDone) {
            DropFileRecord(mine);
          }
          if (write(counts[1], &count, sizeof(count)) != sizeof(count)) _exit(2);
          _exit(0);
        }
      }
      close(go[0]);
      close(counts[1]);
      ASSERT_EQ(write(go[1], "gg", 2), 2);
      close(go[1]);
      int total = 0;
      for (const pid_t settle : settles) {
        int status = 0;
        waitpid(settle, &status, 0);
        EXPECT_EQ(status, 0);
        int count = 0;
        ASSERT_EQ(read(counts[0], &count, sizeof(count)), static_cast<ssize_t>(sizeof(count)));
        total += count;
      }
      close(counts[0]);
      EXPECT_EQ(total, 1);
      EXPECT_EQ(c.state(key), c.settled);
      EXPECT_EQ(RecordedPaths(), std::vector<std::string>());
    }
  }
}

// Records are kept, and acted on, only in a cache folder that is the user's
// own and that no one else can write, reached through no folder or link
// another user could change. Elsewhere a private folder under the system's
// temporary folder holds them, and what the other folder's records name is
// left as it is.
TEST_F(FileRecordsTest, OnlyACacheFolderOfTheUsersOwnHoldsRecords) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make folders and links of another user";
  if (std::system("setfacl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs setfacl (acl)";
  const uid_t nobody = 65534;
  chmod(dir_.c_str(), 0755);
  const auto folder = [&](const std::string& path, mode_t mode, uid_t owner) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  struct Case {
    std::string what;
    // Makes the case's folders; the cache folder it sets ($XDG_CACHE_HOME)
    // and the one the records are found in.
    std::function<void(const std::string& key, std::string* xdg, std::string* seen)> make;
    bool own;
  } cases[] = {
      {"another user's folder in a shared sticky folder",
       [&](const std::string& key, std::string* xdg, std::string* seen) {
         *xdg = Path(key);
         folder(*xdg, 01777, 0);
         *seen = *xdg + "/DIOPTRA Lathe";
         folder(*seen, 0700, nobody);
       },
       false},
      {"a folder above that others can write",
       [&](const std::string& key, std::string* xdg, std::string* seen) {
         *xdg = Path(key);
         folder(*xdg, 0777, 0);
         *seen = *xdg + "/DIOPTRA Lathe";
         folder(*seen, 0700, 0);
       },
       false},
      {"the folder others can write",
       [&](const std::string& key, std::string* xdg, std::string* seen) {
         *xdg = Path(key);
         folder(*xdg, 0755, 0);
         *seen = *xdg + "/DIOPTRA Lathe";
         folder(*seen, 0733, 0);
       },
       false},
      {"a link another user owns",
       [&](const std::string& key, std::string* xdg, std::string* seen) {
         const std::string real = Path(key + "-real");
         folder(real, 0755, 0);
         *seen = real + "/DIOPTRA Lathe";
         folder(*seen, 0700, 0);
         *xdg = Path(key);
         ASSERT_EQ(symlink(real.c_str(), xdg->c_str()), 0);
         ASSERT_EQ(lchown(xdg->c_str(), nobody, nobody), 0);
       },
       false},
      {"a link of the user's into another user's folder",
       [&](const std::string& key, std::string* xdg, std::string* seen) {
         const std::string theirs = Path(key + "-theirs");
         folder(theirs, 0755, nobody);
         *seen = theirs + "/DIOPTRA Lathe";
         folder(*seen, 0755, nobody);
         *xdg = Path(key);
         ASSERT_EQ(symlink(theirs.c_str(), xdg->c_str()), 0);
       },
       false},
      {"a group that may write it, the user's primary group",
       [&](const std::string& key, std::string* xdg, std::string* seen) {
         *xdg = Path(key);
         folder(*xdg, 0755, 0);
         *seen = *xdg + "/DIOPTRA Lathe";
         folder(*seen, 02770, 0);
         ASSERT_EQ(chown(seen->c_str(), 0, getegid()), 0);
       },
       false},
      {"an ACL entry that lets another user write it",
       [&](const std::string& key, std::string* xdg, std::string* seen) {
         *xdg = Path(key);
         folder(*xdg, 0755, 0);
         *seen = *xdg + "/DIOPTRA Lathe";
         folder(*seen, 0700, 0);
         SetAcl(*seen, "u:65534:rwx");
       },
       false},
      {"an ACL entry that lets another group write it",
       [&](const std::string& key, std::string* xdg, std::string* seen) {
         *xdg = Path(key);
         folder(*xdg, 0755, 0);
         *seen = *xdg + "/DIOPTRA Lathe";
         folder(*seen, 0700, 0);
         SetAcl(*seen, "g:65534:rwx");
       },
       false},
      {"a folder above with an ACL entry that lets another user write it",
       [&](const std::string& key, std::string* xdg, std::string* seen) {
         *xdg = Path(key);
         folder(*xdg, 0755, 0);
         SetAcl(*xdg, "u:65534:rwx");
         *seen = *xdg + "/DIOPTRA Lathe";
         folder(*seen, 0700, 0);
       },
       false},
      {"the user's own, its ACL's write for another user masked out",
       [&](const std::string& key, std::string* xdg, std::string* seen) {
         *xdg = Path(key);
         folder(*xdg, 0755, 0);
         *seen = *xdg + "/DIOPTRA Lathe";
         folder(*seen, 0700, 0);
         SetAcl(*seen, "u:65534:rwx,m::r-x");
       },
       true},
      {"the user's own, its ACL naming the user and others only reading",
       [&](const std::string& key, std::string* xdg, std::string* seen) {
         *xdg = Path(key);
         folder(*xdg, 0755, 0);
         *seen = *xdg + "/DIOPTRA Lathe";
         folder(*seen, 0700, 0);
         SetAcl(*seen, "u:" + std::to_string(geteuid()) + ":rwx,u:65534:r-x,m::rwx");
       },
       true},
      {"the user's own in a folder of root's with the sticky bit",
       [&](const std::string& key, std::string* xdg, std::string* seen) {
         *xdg = Path(key);
         folder(*xdg, 01777, 0);
         *seen = *xdg + "/DIOPTRA Lathe";
         folder(*seen, 0700, 0);
       },
       true},
      {"the user's own, through a link of the user's",
       [&](const std::string& key, std::string* xdg, std::string* seen) {
         const std::string real = Path(key + "-real");
         folder(real, 0755, 0);
         *seen = real + "/DIOPTRA Lathe";
         folder(*seen, 0700, 0);
         *xdg = Path(key);
         ASSERT_EQ(symlink(real.c_str(), xdg->c_str()), 0);
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = "trust-" + std::to_string(++n);
    std::string xdg, seen;
    c.make(key, &xdg, &seen);
    const std::string tmp = Path(key + "-tmp");
    folder(tmp, 0755, 0);
    setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    // A leftover of an ended process, recorded by the folder's owner.
    const std::string left = Path("work/." + key + ".mp4.partial-Ab12Cd.mp4");
    Write(left, "left");
    FileRecord record;
    ASSERT_TRUE(RecordOfThisProcess(FileRecord::kTemporary, left, &record));
    record.maker.pid = RunAndVanish([] {});
    const std::string planted = seen + "/file-record-" + key.substr(key.size() - 1) + "Ab12C";
    Write(planted, FormatFileRecord(record));
    struct stat st;
    ASSERT_EQ(stat(seen.c_str(), &st), 0);
    ASSERT_EQ(chown(planted.c_str(), st.st_uid, st.st_gid), 0);
    ASSERT_EQ(chmod(planted.c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    SweepRecordedFiles();
    const std::string used = CacheFolder();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Exists(left), !c.own) << log;
    EXPECT_TRUE(Exists(planted) || c.own) << "another's records are not touched";
    EXPECT_EQ(used, c.own ? xdg + "/DIOPTRA Lathe/" : tmp + "/dioptra-lathe-0/");
    EXPECT_EQ(log.find("is not the user's own") != std::string::npos, !c.own) << log;
    // The user's records go where they are safe.
    FileRecord mine;
    ASSERT_TRUE(RecordAheadOfThisProcess(FileRecord::kTemporary, Path("work/.m.partial-Ab12Cd"), &mine));
    const std::string name = WriteFileRecord(mine);
    EXPECT_EQ(name.compare(0, used.size(), used), 0) << name;
    DropFileRecord(name);
    unsetenv("TMPDIR");
  }
  // Where even the private folder is another's, nothing is recorded.
  const std::string tmp = Path("taken-tmp");
  folder(tmp, 01777, 0);
  folder(tmp + "/dioptra-lathe-0", 0700, nobody);
  setenv("TMPDIR", tmp.c_str(), 1);
  setenv("XDG_CACHE_HOME", Path("trust-1").c_str(), 1);
  FileRecord mine;
  ASSERT_TRUE(RecordAheadOfThisProcess(FileRecord::kTemporary, Path("work/.m.partial-Ab12Cd"), &mine));
  EXPECT_EQ(WriteFileRecord(mine), "");
  unsetenv("TMPDIR");
}

// A record names only files the engine makes: a temporary file by the
// names it gives them, a finished copy's source in its cache folder or
// beside the output, and a record that tells nothing of its file (no
// device, inode or birth) stands for no other name. A user's file named
// otherwise stays as it is.
TEST_F(FileRecordsTest, ARecordActsOnlyOnNamesTheEngineMakes) {
  const pid_t dead = RunAndVanish([] {});
  struct Case {
    std::string what;
    std::string path;
    FileRecord::Kind kind;
    bool told;  // the record keeps the file's identity
    bool removed;
  } cases[] = {
      {"a user's file as a temporary one", "work/notes.txt", FileRecord::kTemporary, true, false},
      {"a user's file, nothing told of it", "work/notes2.txt", FileRecord::kTemporary, false, false},
      {"a hidden name without the mark", "work/.bashrc", FileRecord::kTemporary, true, false},
      {"the mark with too few letters", "work/.a.mp4.partial-Ab12.mp4", FileRecord::kTemporary, true,
       false},
      {"two extensions after the mark", "work/.a.mp4.partial-Ab12Cd.tar.gz", FileRecord::kTemporary,
       true, false},
      {"the engine's name", "work/.a.mp4.partial-Ab12Cd.mp4", FileRecord::kTemporary, true, true},
      {"the engine's name, nothing told of it", "work/.b.mp4.partial-Ab12Cd.mp4",
       FileRecord::kTemporary, false, true},
      {"the engine's name without extension", "work/.c.partial-Ab12Cd", FileRecord::kTemporary, true,
       true},
      {"the engine's aside name", "work/.d.mp4.earlier-Ab12Cd", FileRecord::kTemporary, true, true},
      {"an aside name with an extension", "work/.e.mp4.earlier-Ab12Cd.mp4", FileRecord::kTemporary,
       true, false},
  };
  for (const Case& c : cases) {
    const std::string path = Path(c.path);
    Write(path, "the user's " + c.what);
    FileRecord record;
    ASSERT_TRUE(RecordOfThisProcess(c.kind, path, &record));
    if (!c.told) {
      record.file.device = 0;
      record.file.inode = 0;
      record.file.birth = 0;
    }
    record.maker.pid = dead;
    WriteLeftRecord(record);
  }
  // A rewrite in place of a user's file, nothing told of it: its file is
  // not that one.
  const std::string movie = Path("work/x.mp4");
  Write(movie, std::string(64, 'm'));
  FileRecord rewrite;
  ASSERT_TRUE(RecordOfThisProcess(FileRecord::kRewrite, movie, &rewrite));
  rewrite.part = FileRecord::Rewrite{0, 64, 8, 0, 0, 0};
  rewrite.file.device = 0;
  rewrite.file.inode = 0;
  rewrite.file.birth = 0;
  rewrite.maker.pid = dead;
  WriteLeftRecord(rewrite);
  // A finished copy whose source is the user's file elsewhere.
  ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0755), 0);
  const std::string source = Path("elsewhere/.out.mp4.partial-Ab12Cd.mp4");
  const std::string output = Path("work/out.mp4");
  Write(source, "not the engine's");
  Write(output, "the user's output");
  FileRecord finished;
  ASSERT_TRUE(RecordOfThisProcess(FileRecord::kFinished, source, &finished, output));
  finished.maker.pid = dead;
  WriteLeftRecord(finished);
  testing::internal::CaptureStderr();
  SweepRecordedFiles();
  const std::string log = testing::internal::GetCapturedStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Exists(Path(c.path)), !c.removed) << log;
    if (!c.removed) EXPECT_EQ(Read(Path(c.path)), "the user's " + c.what);
  }
  EXPECT_EQ(Read(movie), std::string(64, 'm')) << log;
  EXPECT_EQ(Read(output), "the user's output") << log;
  EXPECT_EQ(Read(source), "not the engine's") << log;
  // The rewrite's record waits for the file it means (a card may be away);
  // every other is dropped.
  EXPECT_EQ(RecordedPaths(), std::vector<std::string>{movie}) << "dropped: " << log;
}


// A job whose records could not be renewed for as long as a sweep that sees
// no lock waits proves its file before it places it: still its own, it is
// placed; taken by a sweep and another file at its name, the placement
// fails with the cause, and the other file and the output's name stay.
TEST_F(FileRecordsTest, AFileWhoseLeaseLapsedIsProvedItsOwnBeforeItIsPlaced) {
  if (!ShortLeases()) GTEST_SKIP() << "needs the tests' build (LATHE_TEST_SEAMS) to shorten the leases";
  std::string kept = Path("work/.kept.mp4.partial-XXXXXX.mp4");
  std::string taken = Path("work/.taken.mp4.partial-XXXXXX.mp4");
  NewFile kept_file, taken_file;
  for (auto [temp, file] : {std::pair{&kept, &kept_file}, std::pair{&taken, &taken_file}}) {
    const int fd = CreateRegisteredTempFile(temp, file, 4, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
  }
  std::vector<std::string> names;
  for (const auto& [name, record] : ReadFileRecords()) names.push_back(name);
  ASSERT_EQ(names.size(), 2u);
  // Each renewal fails from now on, as on a share that stopped answering:
  // the records are made immutable.
  const auto immutable = [&](bool on) {
    for (const std::string& name : names) {
      const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
      int flags = 0;
      const bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                       ioctl(fd, FS_IOC_SETFLAGS, &(flags = on ? flags | FS_IMMUTABLE_FL
                                                               : flags & ~FS_IMMUTABLE_FL)) == 0;
      if (fd >= 0) close(fd);
      if (!set) return false;
    }
    return true;
  };
  if (!immutable(true)) {
    immutable(false);
    ForgetTempFile(kept_file);
    ForgetTempFile(taken_file);
    GTEST_SKIP() << "needs root and a file system with immutable files to make renewals fail";
  }
  testing::internal::CaptureStderr();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!records::LeaseLapsed(names[0]) || !records::LeaseLapsed(names[1])) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(records::LeaseLapsed(names[0]) && records::LeaseLapsed(names[1]));
  // What a sweep of another mount did meanwhile, and a file that came since.
  ASSERT_EQ(unlink(taken.c_str()), 0);
  Write(taken, "someone else's");
  ASSERT_TRUE(AimAt(kept_file, Path("work/kept.mp4")));
  ASSERT_TRUE(AimAt(taken_file, Path("work/taken.mp4")));
  const CommitResult placed = CommitTempFile(kept_file);
  const CommitResult refused = CommitTempFile(taken_file);
  const std::string log = testing::internal::GetCapturedStderr();
  immutable(false);
  EXPECT_TRUE(placed) << placed.reason;
  EXPECT_EQ(Read(Path("work/kept.mp4")), "new");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error, ESTALE);
  EXPECT_FALSE(Exists(Path("work/taken.mp4")));
  EXPECT_EQ(Read(taken), "someone else's");
  EXPECT_NE(log.find(taken + " is no longer the file this job wrote"), std::string::npos) << log;
  EXPECT_NE(log.find("Cannot renew the record "), std::string::npos) << log;
  ForgetTempFile(taken_file);
}

}  // namespace
}  // namespace dioptra

namespace dioptra {
namespace {

// The sandbox case: two starts with pid namespaces of their own share a
// home, and each sees itself as the same process id (and, in a time
// namespace, the same start time). A record whose maker ran in another pid
// namespace names its engine by an id that means another process here: it
// is never left to "its engine" when that id is this process's own, but
// judged by its lock, and settled once its maker has ended.
TEST_F(FileRecordsTest, ARecordMadeInAnotherPidNamespaceIsNeverTakenForThisProcesssOwn) {
  ASSERT_NE(records::ThisPidNamespace().inode, 0u) << "/proc/self/ns/pid cannot be read";
  char state;
  uint64_t start = 0;
  ASSERT_TRUE(records::ProcessState(getpid(), &state, &start));
  struct Case {
    const char* what;
    bool other_namespace;
    records::Settler settler;
    bool file_kept;
  } cases[] = {
      {"made in this namespace: left to its engine, this process", false,
       records::Settler::kItsEngine, true},
      {"made in another namespace: judged as any other", true, records::Settler::kAnyone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string left =
        Path(std::string("work/.ns") + (c.other_namespace ? "other" : "same") + ".mp4.partial-Ab12Cd.mp4");
    Write(left, "left");
    FileRecord record;
    ASSERT_TRUE(RecordOfThisProcess(FileRecord::kTemporary, left, &record));
    EXPECT_EQ(record.maker.pid_namespace, records::ThisPidNamespace().inode);
    record.maker.pid = RunAndVanish([] {});
    // Its engine, as its maker saw it: this process's id and start time.
    record.maker.engine = getpid();
    record.maker.engine_start = start;
    if (c.other_namespace) ++record.maker.pid_namespace;
    const std::string name = WriteLeftRecord(record);
    FileRecord read;
    ASSERT_TRUE(ParseFileRecord(Read(name), &read));
    EXPECT_EQ(records::SettlerOf(read.maker), c.settler);
    testing::internal::CaptureStderr();
    SweepRecordedFiles();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Exists(left), c.file_kept) << log;
    EXPECT_EQ(Exists(name), c.file_kept) << log;
    // Its engine settles it.
    if (c.file_kept) SettleRecordsOfEndedProcess(record.maker.pid, std::chrono::seconds(1));
    EXPECT_FALSE(Exists(left));
  }
}

// The serial a FAT or exFAT card's boot sector names, read as blkid (an
// independent reader) tells it: "1234-ABCD" is "serial:1234abcd".
TEST(FileSystemIdTest, TheSerialOfABootSectorIsTheOneBlkidTells) {
  char tmpl[] = "/tmp/file_system_id_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Case {
    const char* what;
    std::string make;
  } cases[] = {
      {"FAT12", "truncate -s 4M IMG && mkfs.vfat -i 1234ABCD IMG"},
      {"FAT16", "truncate -s 32M IMG && mkfs.vfat -F 16 -i 0A0B0C0D IMG"},
      {"FAT32", "truncate -s 40M IMG && mkfs.vfat -F 32 -i DEADBEEF IMG"},
      {"exFAT", "truncate -s 8M IMG && mkfs.exfat IMG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir + "/card.img";
    std::string make = c.make;
    for (size_t at; (at = make.find("IMG")) != std::string::npos;) make.replace(at, 3, "'" + image + "'");
    if (std::system((make + " >/dev/null 2>&1").c_str()) != 0) {
      ADD_FAILURE() << "cannot make the image (dosfstools, exfatprogs): " << make;
      continue;
    }
    FILE* blkid = popen(("blkid -o value -s UUID '" + image + "'").c_str(), "r");
    ASSERT_NE(blkid, nullptr);
    std::string told;
    for (int ch; (ch = fgetc(blkid)) != EOF;) {
      if (isxdigit(ch)) told += static_cast<char>(tolower(ch));
    }
    pclose(blkid);
    if (told.empty()) GTEST_SKIP() << "blkid tells no UUID here";
    std::string sector(512, '\0');
    std::ifstream(image, std::ios::binary).read(&sector[0], 512);
    EXPECT_EQ(records::SerialOfBootSector(sector), "serial:" + told);
    // Anything else names none.
    std::string other = sector;
    other[510] = 0;
    EXPECT_EQ(records::SerialOfBootSector(other), "");
    EXPECT_EQ(records::SerialOfBootSector(sector.substr(0, 100)), "");
    unlink(image.c_str());
  }
  EXPECT_EQ(records::SerialOfBootSector(std::string(512, '\0')), "");
  rmdir(dir.c_str());
}

// An access control list this engine cannot read lets anyone write, as far
// as it can tell.
TEST(CacheFolderRuleTest, AnAclThatCannotBeReadIsNoUsersOwn) {
  EXPECT_NE(records::OthersMayWrite(0700, std::string("\x02\0\0\0\x01\0", 6), 0), "");
  EXPECT_NE(records::OthersMayWrite(0700, std::string("\x03\0\0\0", 4), 0), "");
  EXPECT_EQ(records::OthersMayWrite(0700, std::string(), 0), "");
  EXPECT_NE(records::OthersMayWrite(0720, std::string(), 0), "");
}

// The source of a mount is found by its device among the mount table's
// lines, with the optional fields before the separator and the escapes of
// spaces and backslashes undone.
TEST(MountSourceTest, TheSourceOfTheMountOfADevice) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "45 27 0:40 / /media/card rw,nosuid - fuse.fusefat fusefat rw,user_id=0\n"
      "46 27 0:41 / /media/my\\040card rw master:3 shared:7 - fuse /home/me/my\\040card\\134x.img rw\n"
      "47 27 0:42 / /broken rw";
  EXPECT_EQ(records::MountSourceIn(table, makedev(8, 1)), "/dev/sda1");
  EXPECT_EQ(records::MountSourceIn(table, makedev(0, 40)), "fusefat");
  EXPECT_EQ(records::MountSourceIn(table, makedev(0, 41)), "/home/me/my card\\x.img");
  EXPECT_EQ(records::MountSourceIn(table, makedev(0, 42)), "");
  EXPECT_EQ(records::MountSourceIn(table, makedev(0, 43)), "");
  EXPECT_EQ(records::MountSourceIn("", makedev(0, 40)), "");
}

// A card swapped for another at the same mount point: a killed process's
// record of a file on the first card waits (its file system's id is not
// the one mounted there, or none can be read), whatever the second card
// holds; once the first card is back, its leftover goes. Two cards, each
// its own volume serial, through FUSE: exFAT on loop devices of their own
// (the mount names the device), FAT images through fusefat naming the
// image as the mount's source (its boot sector tells the card), and
// through fusefat as it mounts by default, whose source names nothing.
TEST_F(FileRecordsTest, ARecordWaitsWhileAnotherCardIsInItsPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount cards";
  struct Case {
    const char* what;
    const char* make;     // IMG: the image
    const char* device;   // what is mounted, of IMG; "": IMG itself
    const char* mount;    // SOURCE: the device or image, CARD: the mount point
    bool id;              // whether the record names the card by its serial
  } cases[] = {
      {"exFAT on loop devices", "truncate -s 8M IMG && mkfs.exfat IMG", "losetup -f --show IMG",
       "mount.exfat-fuse SOURCE CARD", true},
      {"FAT images through fusefat naming them", "truncate -s 8M IMG && mkfs.vfat IMG", "",
       "fusefat -o rw+,fsname=SOURCE SOURCE CARD", true},
      {"FAT images through fusefat", "truncate -s 8M IMG && mkfs.vfat IMG", "",
       "fusefat -o rw+ SOURCE CARD", false},
  };
  const auto with = [](std::string command, const std::string& key, const std::string& value) {
    for (size_t at; (at = command.find(key)) != std::string::npos;) {
      command.replace(at, key.size(), "'" + value + "'");
    }
    return command;
  };
  int n = 0;
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string card = Path("card" + std::to_string(n));
    ASSERT_EQ(mkdir(card.c_str(), 0755), 0);
    std::string sources[2];
    std::string loops[2];
    struct Detach {
      std::string card;
      std::string* loops;
      ~Detach() {
        std::system(("fusermount -u '" + card + "' 2>/dev/null").c_str());
        for (int i = 0; i < 2; ++i) {
          if (!loops[i].empty()) std::system(("losetup -d '" + loops[i] + "'").c_str());
        }
      }
    } detach{card, loops};
    bool made = true;
    for (int i = 0; i < 2 && made; ++i) {
      const std::string image = Path("card" + std::to_string(n) + "-" + std::to_string(i) + ".img");
      made = std::system((with(c.make, "IMG", image) + " >/dev/null 2>&1").c_str()) == 0;
      sources[i] = image;
      if (made && c.device[0] != '\0') {
        const std::string told = image + ".device";
        made = std::system((with(c.device, "IMG", image) + " > '" + told + "' 2>/dev/null").c_str()) == 0;
        sources[i] = Read(told);
        while (!sources[i].empty() && sources[i].back() == '\n') sources[i].pop_back();
        loops[i] = sources[i];
      }
    }
    ++n;
    if (!made) {
      skipped += std::string(c.what) + ": cannot make the cards (exfatprogs, dosfstools, loop devices); ";
      continue;
    }
    const auto insert = [&](int i) {
      std::system(("fusermount -u '" + card + "' 2>/dev/null").c_str());
      return std::system((with(with(c.mount, "SOURCE", sources[i]), "CARD", card) + " >/dev/null 2>&1")
                             .c_str()) == 0;
    };
    if (!insert(0)) {
      skipped += std::string(c.what) + ": cannot mount the card through FUSE here (exfat-fuse, fusefat); ";
      continue;
    }
    const std::string left = card + "/.clip.mp4.partial-Ab12Cd.mp4";
    Write(left, "left on the first card");
    RecordAs(left, RunAndVanish([] {}), 1, records::ThisHost());
    ASSERT_EQ(RecordedPaths(), std::vector<std::string>{left});
    const std::string first_id = ReadFileRecords().begin()->second.file.file_system_id;
    EXPECT_EQ(first_id.compare(0, 7, "serial:") == 0, c.id) << first_id;

    ASSERT_TRUE(insert(1));
    if (c.id) EXPECT_NE(records::FileSystemIdOf(card), first_id);
    Write(card + "/notes.txt", "the second card's");
    testing::internal::CaptureStderr();
    EXPECT_EQ(SweepRecordedFiles(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(RecordedPaths(), std::vector<std::string>{left}) << "the record waits: " << log;
    EXPECT_EQ(Read(card + "/notes.txt"), "the second card's");

    ASSERT_TRUE(insert(0));
    ASSERT_TRUE(Exists(left));
    testing::internal::CaptureStderr();
    EXPECT_EQ(SweepRecordedFiles(), 1);
    log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(Exists(left)) << log;
    EXPECT_EQ(RecordedPaths(), std::vector<std::string>()) << log;
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace dioptra
