#include "util/files/output_files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

// A file system that lacks what the code under test tries first, for the
// cases that need it: renameat2's flags refused as an older NFS or FUSE
// mount refuses them, hard links refused as FAT refuses them, no
// reservation of room (FUSE, NFS), chmod refused (SMB, bindfs with chmod
// denied), an attribute refused. The program's own definitions come before
// the C library's.
namespace {
struct Refusals {
  int rename_flags = 0;  // errno of renameat2 with a flag; 0: works
  int link = 0;
  int fallocate = 0;
  int fchmod = 0;
  std::string attribute;  // fsetxattr of this name fails with EOPNOTSUPP
  int pwrite = 0;
} refused;

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) noexcept {
  if (flags != 0 && refused.rename_flags != 0) {
    errno = refused.rename_flags;
    return -1;
  }
  static const auto next =
      Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return next(from_dir, from, to_dir, to, flags);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to,
                      int flags) noexcept {
  if (refused.link != 0) {
    errno = refused.link;
    return -1;
  }
  static const auto next = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
  return next(from_dir, from, to_dir, to, flags);
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
  if (refused.fallocate != 0) {
    errno = refused.fallocate;
    return -1;
  }
  static const auto next = Next<int (*)(int, int, off_t, off_t)>("fallocate");
  return next(fd, mode, offset, length);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  if (refused.pwrite != 0) {
    errno = refused.pwrite;
    return -1;
  }
  static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return next(fd, data, size, offset);
}

extern "C" int fchmod(int fd, mode_t mode) noexcept {
  if (refused.fchmod != 0) {
    errno = refused.fchmod;
    return -1;
  }
  static const auto next = Next<int (*)(int, mode_t)>("fchmod");
  return next(fd, mode);
}

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size,
                         int flags) noexcept {
  if (!refused.attribute.empty() && refused.attribute == name) {
    errno = EOPNOTSUPP;
    return -1;
  }
  static const auto next = Next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  return next(fd, name, value, size, flags);
}

namespace dioptra {
namespace {

// The user's cache folder moved to `folder` for as long as it lives.
class CacheHome {
 public:
  explicit CacheHome(const std::string& folder) {
    const char* before = getenv("XDG_CACHE_HOME");
    had_ = before != nullptr;
    if (had_) before_ = before;
    setenv("XDG_CACHE_HOME", folder.c_str(), 1);
  }
  ~CacheHome() {
    if (had_) {
      setenv("XDG_CACHE_HOME", before_.c_str(), 1);
    } else {
      unsetenv("XDG_CACHE_HOME");
    }
  }

 private:
  bool had_ = false;
  std::string before_;
};

class TempFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/temp_files_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string dir_;
};

TEST_F(TempFilesTest, SameFileByEveryName) {
  Write("a.mp4", "a");
  Write("b.mp4", "b");
  ASSERT_EQ(link(Path("a.mp4").c_str(), Path("hard.mp4").c_str()), 0);
  ASSERT_EQ(symlink(Path("a.mp4").c_str(), Path("soft.mp4").c_str()), 0);
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {Path("a.mp4"), Path("a.mp4"), true},
      {Path("a.mp4"), Path("hard.mp4"), true},
      {Path("a.mp4"), Path("soft.mp4"), true},
      {Path("a.mp4"), dir_ + "/sub/..//./a.mp4", true},
      {Path("a.mp4"), Path("b.mp4"), false},
      // Neither exists: the resolved names decide.
      {Path("new.mp4"), dir_ + "/sub/../new.mp4", true},
      {Path("new.mp4"), Path("other.mp4"), false},
      {Path("a.mp4"), Path("new.mp4"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSameFile(c.a, c.b), c.same) << c.a << " " << c.b;
  }
}

TEST_F(TempFilesTest, NonRegularFilesAreNamedByTheirKind) {
  Write("plain", "x");
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string sock_path = Path("sock");
  ASSERT_LT(sock_path.size(), sizeof(address.sun_path));
  sock_path.copy(address.sun_path, sock_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(symlink(Path("fifo").c_str(), Path("to_fifo").c_str()), 0);
  struct Case {
    std::string path, kind;
  } cases[] = {
      {Path("plain"), ""},        {Path("missing"), ""},         {Path("fifo"), "a FIFO"},
      {Path("to_fifo"), "a FIFO"}, {dir_, "a directory"},        {"/dev/null", "a character device"},
      {Path("sock"), "a socket"},
  };
  for (const Case& c : cases) EXPECT_EQ(NonRegularFileKind(c.path), c.kind) << c.path;
  close(sock);
}

TEST_F(TempFilesTest, APartialFileKeepsTheExtensionAndTakesTheOutputsPlaceWhenCommitted) {
  Write("real.mp4", "earlier");
  ASSERT_EQ(chmod(Path("real.mp4").c_str(), 0640), 0);
  ASSERT_EQ(symlink(Path("real.mp4").c_str(), Path("link.mp4").c_str()), 0);
  std::string target;
  NewFile partial;
  ASSERT_TRUE(CreatePartialFileFor(Path("link.mp4"), &target, &partial));
  EXPECT_EQ(target, Path("real.mp4"));
  EXPECT_EQ(partial.path().rfind(Path(".real.mp4.partial-"), 0), 0u) << partial.path();
  EXPECT_EQ(partial.path().substr(partial.path().size() - 4), ".mp4");
  std::ofstream(partial.path(), std::ios::binary) << "finished";
  EXPECT_EQ(Read(Path("real.mp4")), "earlier");
  ASSERT_TRUE(CommitTempFile(partial));
  EXPECT_EQ(Read(Path("link.mp4")), "finished");
  struct stat st;
  ASSERT_EQ(lstat(Path("link.mp4").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(Path("real.mp4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Committed files are no longer removed at exit.
  EXPECT_EQ(RemoveRegisteredTempFiles(), 0);

  ASSERT_TRUE(CreatePartialFileFor(Path("real.mp4"), &target, &partial));
  DiscardTempFile(partial);
  EXPECT_NE(access(partial.path().c_str(), F_OK), 0);
  EXPECT_EQ(Read(Path("real.mp4")), "finished");
  // A partial file not committed is removed with the others.
  ASSERT_TRUE(CreatePartialFileFor(Path("new.mov"), &target, &partial));
  EXPECT_EQ(partial.path().substr(partial.path().size() - 4), ".mov");
  EXPECT_EQ(RemoveRegisteredTempFiles(), 1);
  EXPECT_NE(access(partial.path().c_str(), F_OK), 0);
}


// The temporary file's name fits the folder's limit whatever the output's
// name, and keeps the extension; links are followed to files not there yet.
TEST_F(TempFilesTest, NamesFitTheFolderAndLinksAreFollowed) {
  const std::string long_name = std::string(251, 'n') + ".mov";
  // Multi-byte characters are never cut in two.
  std::string accented;
  for (int i = 0; i < 125; ++i) accented += "\xc3\xa9";
  accented += ".mp4";
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub/later.mp4", Path("dangling.mp4").c_str()), 0);
  ASSERT_EQ(symlink("dangling.mp4", Path("chain.mp4").c_str()), 0);
  ASSERT_EQ(symlink("loop.mp4", Path("loop.mp4").c_str()), 0);
  struct Case {
    std::string output, target, extension;
  } cases[] = {
      {Path(long_name), Path(long_name), ".mov"},
      {Path(accented), Path(accented), ".mp4"},
      {Path("dangling.mp4"), Path("sub/later.mp4"), ".mp4"},
      {Path("chain.mp4"), Path("sub/later.mp4"), ".mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::string target;
    NewFile partial;
    ASSERT_TRUE(CreatePartialFileFor(c.output, &target, &partial)) << strerror(errno);
    EXPECT_EQ(target, c.target);
    const std::string name = partial.path().substr(partial.path().find_last_of('/') + 1);
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.substr(name.size() - c.extension.size()), c.extension);
    // Valid UTF-8 up to the mark: no lone continuation byte before it.
    const size_t mark = name.rfind(".partial-");
    EXPECT_NE(static_cast<unsigned char>(name[mark - 1]) & 0xC0, 0xC0u) << "a sequence cut in two";
    std::ofstream(partial.path(), std::ios::binary) << "finished";
    ASSERT_TRUE(CommitTempFile(partial));
    EXPECT_EQ(Read(c.output), "finished");
    unlink(target.c_str());
  }
  struct stat st;
  ASSERT_EQ(lstat(Path("dangling.mp4").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::string target;
  NewFile partial;
  EXPECT_FALSE(CreatePartialFileFor(Path("loop.mp4"), &target, &partial));
  EXPECT_EQ(errno, ELOOP);
  // A name the folder cannot hold is refused before any work.
  EXPECT_FALSE(CreatePartialFileFor(Path(std::string(252, 'n') + ".mov"), &target, &partial));
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// A replaced file keeps its owner and group where the process may set them
// (root here), and its mode.
TEST_F(TempFilesTest, AReplacedFileKeepsItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  Write("theirs.jpg", "earlier");
  ASSERT_EQ(chown(Path("theirs.jpg").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(Path("theirs.jpg").c_str(), 0640), 0);
  const ReplaceResult result = ReplaceFileContents(Path("theirs.jpg"), "new");
  ASSERT_TRUE(result.ok) << result.place << ": " << result.reason;
  struct stat st;
  ASSERT_EQ(stat(Path("theirs.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Read(Path("theirs.jpg")), "new");
}

// The partial file of a job that did not complete takes the name only where
// nothing is there, whichever of the file system's means decides it.
TEST_F(TempFilesTest, APartialFileTakesOnlyAFreeName) {
  struct Case {
    const char* name;
    bool taken;
    int rename_flags_refused;  // errno of renameat2 with a flag, 0: works
    int link_refused;          // errno of link, 0: works
  } cases[] = {
      {"free", false, 0, 0},
      {"taken", true, 0, 0},
      {"free, no flags", false, EINVAL, 0},
      {"taken, no flags", true, EINVAL, 0},
      {"free, no flags nor links", false, EINVAL, EPERM},
      {"taken, no flags nor links", true, ENOSYS, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(Path("out.mp4").c_str());
    if (c.taken) Write("out.mp4", "came meanwhile");
    std::string target;
    NewFile partial;
    ASSERT_TRUE(CreatePartialFileFor(Path("out.mp4"), &target, &partial));
    std::ofstream(partial.path(), std::ios::binary) << "partial";
    refused.rename_flags = c.rename_flags_refused;
    refused.link = c.link_refused;
    errno = 0;
    const bool placed = PlaceTempFileIfFree(partial);
    const int error = errno;
    refused = Refusals();
    EXPECT_EQ(placed, !c.taken);
    EXPECT_EQ(Read(Path("out.mp4")), c.taken ? "came meanwhile" : "partial");
    if (c.taken) {
      EXPECT_EQ(error, EEXIST);
      EXPECT_EQ(Read(partial.path()), "partial") << "left to the caller";
      DiscardTempFile(partial);
    } else {
      EXPECT_NE(access(partial.path().c_str(), F_OK), 0) << "only the output's name is left";
    }
    EXPECT_EQ(RemoveRegisteredTempFiles(), 0) << "nothing else tracked";
  }
}

// The temporary file has the output's mode from its creation on, so that a
// file system refusing chmod still ends with it.
TEST_F(TempFilesTest, TheTemporaryFileIsMadeWithTheOutputsMode) {
  const mode_t umask_before = umask(022);
  struct Case {
    const char* name;
    mode_t earlier;  // 0: no earlier file
    mode_t new_file_mode;
    bool chmod_refused;
    bool by_name;  // a partial file, which its writer opens by its name
    mode_t want;
    mode_t while_written;
  } cases[] = {
      {"new, under the umask", 0, kUmaskFileMode, false, false, 0644, 0644},
      {"new, chmod refused", 0, kUmaskFileMode, true, false, 0644, 0644},
      {"new, private", 0, 0600, true, false, 0600, 0600},
      {"replacing 0640, chmod refused", 0640, kUmaskFileMode, true, false, 0640, 0640},
      {"replacing 0664, wider than the umask", 0664, kUmaskFileMode, false, false, 0664, 0664},
      {"replacing 0644, private asked for a new file only", 0644, 0600, false, false, 0644, 0644},
      {"a partial replacing 0640", 0640, kUmaskFileMode, true, true, 0640, 0640},
      {"a partial replacing a read-only 0444", 0444, kUmaskFileMode, false, true, 0444, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(Path("out.bin").c_str());
    if (c.earlier != 0) {
      Write("out.bin", "earlier");
      ASSERT_EQ(chmod(Path("out.bin").c_str(), c.earlier), 0);
    }
    refused.fchmod = c.chmod_refused ? EPERM : 0;
    std::string target;
    NewFile temp;
    int fd = -1;
    if (c.by_name) {
      ASSERT_TRUE(CreatePartialFileFor(Path("out.bin"), &target, &temp)) << strerror(errno);
      fd = open(temp.path().c_str(), O_WRONLY | O_TRUNC);
    } else {
      fd = CreateTempFileFor(Path("out.bin"), &target, &temp, c.new_file_mode);
    }
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.while_written) << "while it is written";
    ASSERT_TRUE(WriteAll(fd, "new", 3));
    close(fd);
    ASSERT_TRUE(CommitTempFile(temp));
    refused = Refusals();
    ASSERT_EQ(stat(Path("out.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << "committed";
  }
  umask(umask_before);
}

// A copy over the earlier file (no rename reaches it) reserves the room
// first: a disk too full for it fails before a byte of the earlier file
// changes, and the finished file is kept in the cache folder.
TEST_F(TempFilesTest, ACopyWithoutRoomLeavesTheEarlierFileAndKeepsTheFinishedOne) {
  const std::string disk = Path("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "a small tmpfs cannot be mounted here: " << strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string cache = Path("cache");
  const CacheHome cache_home(cache);
  const std::string out = disk + "/out.bin";
  const std::string kept = cache + "/DIOPTRA Lathe/out.bin";
  struct Case {
    const char* name;
    int fallocate_refused;  // 0: the room is reserved; else free space is compared
    size_t earlier, fresh;
    bool fits;
  } cases[] = {
      {"reserved, no room", 0, 200 << 10, 600 << 10, false},
      {"free space compared, no room", EOPNOTSUPP, 200 << 10, 600 << 10, false},
      {"reserved, room", 0, 200 << 10, 300 << 10, true},
      {"free space compared, smaller", EOPNOTSUPP, 600 << 10, 100 << 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(kept.c_str());
    {
      std::ofstream(out, std::ios::binary) << std::string(c.earlier, 'e');
    }
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(stat(out.c_str(), &before), 0);
    std::string target;
    NewFile temp;
    const int fd = CreateTempFileFor(out, &target, &temp);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string fresh(c.fresh, 'n');
    ASSERT_TRUE(WriteAll(fd, fresh.data(), fresh.size())) << strerror(errno);
    close(fd);
    refused.fallocate = c.fallocate_refused;
    const CommitResult result = CopyTempFileOver(temp);
    refused = Refusals();
    struct stat after;
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "written through, the same file";
    EXPECT_NE(access(temp.path().c_str(), F_OK), 0) << "nothing left beside";
    if (c.fits) {
      EXPECT_EQ(result.how, CommitResult::How::kCopied) << result.reason;
      EXPECT_EQ(Read(out), fresh);
      EXPECT_EQ(after.st_mode & 07777, 0640u);
      continue;
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error, ENOSPC);
    EXPECT_TRUE(Read(out) == std::string(c.earlier, 'e')) << "the earlier file, byte for byte";
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(result.kept_at, kept);
    EXPECT_TRUE(Read(kept) == fresh) << "the finished file, kept";
    EXPECT_NE(result.reason.find("No space left on device; the finished file is kept at " + kept),
              std::string::npos)
        << result.reason;
  }
  EXPECT_EQ(RemoveRegisteredTempFiles(), 0) << "nothing left tracked";
}

// A copy that fails midway (a device error) keeps the finished file: moved
// from beside the output into the cache folder, and named.
TEST_F(TempFilesTest, ACopyThatFailsKeepsTheFinishedFileInTheCacheFolder) {
  const std::string cache = Path("cache");
  const CacheHome cache_home(cache);
  Write("out.bin", "earlier");
  // One kept already: the next is numbered.
  ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((cache + "/DIOPTRA Lathe").c_str(), 0700), 0);
  std::ofstream(cache + "/DIOPTRA Lathe/out.bin") << "kept before";
  std::string target;
  NewFile temp;
  const int fd = CreateTempFileFor(Path("out.bin"), &target, &temp);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, "finished", 8));
  close(fd);
  refused.pwrite = EIO;
  const CommitResult result = CopyTempFileOver(temp);
  refused = Refusals();
  const std::string kept = cache + "/DIOPTRA Lathe/out (2).bin";
  EXPECT_FALSE(result);
  EXPECT_EQ(result.error, EIO);
  EXPECT_EQ(result.kept_at, kept);
  EXPECT_EQ(result.reason, std::string(strerror(EIO)) + "; the finished file is kept at " + kept);
  EXPECT_EQ(Read(kept), "finished");
  EXPECT_EQ(Read(cache + "/DIOPTRA Lathe/out.bin"), "kept before");
  EXPECT_NE(access(temp.path().c_str(), F_OK), 0) << "nothing left beside the output";
  EXPECT_EQ(RemoveRegisteredTempFiles(), 0) << "the kept file is the user's, not a temporary one";
  EXPECT_EQ(Read(kept), "finished");
}

// The attribute "system.posix_acl_access" as the kernel keeps an ACL: a
// version, then tag, permissions and id per entry, little-endian.
std::string AccessAcl(std::initializer_list<std::array<uint32_t, 3>> entries) {
  std::string bytes = {2, 0, 0, 0};
  for (const auto& [tag, perm, id] : entries) {
    for (uint32_t v : {tag, perm}) {
      bytes += {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
    }
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((id >> (8 * i)) & 0xff);
  }
  return bytes;
}

std::string Attribute(const std::string& path, const char* name) {
  std::string value(4096, '\0');
  const ssize_t n = getxattr(path.c_str(), name, &value[0], value.size());
  return n < 0 ? std::string() : value.substr(0, static_cast<size_t>(n));
}

// A replaced output keeps the earlier file's extended attributes and ACL;
// where the ACL cannot be kept, the group keeps what its own entry gave it,
// not what the mask allowed the named entries.
TEST_F(TempFilesTest, AReplacedFileKeepsItsAttributesAndACL) {
  constexpr uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
  constexpr uint32_t kUndefined = 0xffffffff;
  // group::r-- and a named user with rw-, so the mask is rw-.
  const std::string acl = AccessAcl({{kUserObj, 6, kUndefined},
                                     {kUser, 6, 65534},
                                     {kGroupObj, 4, kUndefined},
                                     {kMask, 6, kUndefined},
                                     {kOther, 4, kUndefined}});
  struct Case {
    const char* name;
    bool acl_refused;
    mode_t want;  // the group bits are the mask with an ACL, the group's own without
  } cases[] = {
      {"kept", false, 0664},
      {"the ACL refused", true, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(Path("out.mp4").c_str());
    Write("out.mp4", "earlier");
    ASSERT_EQ(chmod(Path("out.mp4").c_str(), 0644), 0);
    if (setxattr(Path("out.mp4").c_str(), "user.xdg.tags", "holiday", 7, 0) != 0) {
      GTEST_SKIP() << "this file system keeps no user attributes: " << strerror(errno);
    }
    if (setxattr(Path("out.mp4").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) !=
        0) {
      GTEST_SKIP() << "this file system keeps no ACLs: " << strerror(errno);
    }
    struct stat st;
    ASSERT_EQ(stat(Path("out.mp4").c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0664u) << "the group bits show the mask";
    refused.attribute = c.acl_refused ? "system.posix_acl_access" : "";
    const ReplaceResult result = ReplaceFileContents(Path("out.mp4"), "new");
    refused = Refusals();
    ASSERT_TRUE(result.ok) << result.place << ": " << result.reason;
    EXPECT_EQ(Read(Path("out.mp4")), "new");
    EXPECT_EQ(Attribute(Path("out.mp4"), "user.xdg.tags"), "holiday");
    EXPECT_EQ(Attribute(Path("out.mp4"), "system.posix_acl_access"), c.acl_refused ? "" : acl);
    ASSERT_EQ(stat(Path("out.mp4").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want);
  }
}

// Messages never show the hidden name, and a full disk is named, so that a
// full cache folder is not blamed on the output's disk.
TEST_F(TempFilesTest, MessagesNameTheFileAsTheUserKnowsItAndTheFullDisk) {
  const std::string out = Path("out.mp4");
  const std::string beside = Path(".out.mp4.partial-Ab12Cd.mp4");
  const std::string cached = "/home/u/.cache/DIOPTRA Lathe/.out.mp4.partial-Ab12Cd.mp4";
  const std::string cached_name = out + " (written first in /home/u/.cache/DIOPTRA Lathe)";
  struct Case {
    std::string temp, message, want;
  } cases[] = {
      {beside, "Error in PutData: " + beside + ": Input/output error",
       "Error in PutData: " + out + ": Input/output error"},
      {cached, "Error in PutData: " + cached + ": No space left on device",
       "Error in PutData: " + cached_name + ": No space left on device"},
      {cached, "Failed to write encoded packet: No space left on device",
       "Failed to write encoded packet: " + cached_name + ": No space left on device"},
      {beside, "Failed write header to output file: Disk quota exceeded",
       "Failed write header to output file: " + out + ": Disk quota exceeded"},
      {beside, "Cannot move the written video to " + out + ": No space left on device",
       "Cannot move the written video to " + out + ": No space left on device"},
      {cached, "Cannot move the written video to " + out + ": No space left on device",
       "Cannot move the written video to " + out + ": No space left on device"},
      {cached, "TranscodeDioptra operation was cancelled",
       "TranscodeDioptra operation was cancelled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageForUser(c.message, c.temp, out), c.want) << c.message;
  }
}

}  // namespace
}  // namespace dioptra
