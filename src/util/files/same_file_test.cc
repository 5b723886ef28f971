#include "util/files/same_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "gtest/gtest.h"

// Under a folder named "numbered", stat gives every spelling of a path its
// own inode number, as a FUSE driver for FAT does: hard links whose names
// differ by case or normalisation then stand for the spellings of one file.
// Its file system is a FUSE one; every other is ext4. Under "alike", a file's change time is its
// modification time, as a coarse clock gives two files made in one tick.
namespace {
bool Numbered(const char* path) { return std::string(path).find("/numbered/") != std::string::npos; }
}  // namespace

extern "C" int stat(const char* path, struct stat* buf) noexcept {
  const int result = fstatat(AT_FDCWD, path, buf, 0);
  if (result == 0 && Numbered(path)) buf->st_ino = std::hash<std::string>()(path) | 1u << 20;
  return result;
}

extern "C" int statx(int dir, const char* path, int flags, unsigned int mask,
                     struct statx* buf) noexcept {
  const int result = static_cast<int>(syscall(SYS_statx, dir, path, flags, mask, buf));
  if (result == 0 && Numbered(path)) buf->stx_ino = std::hash<std::string>()(path) | 1u << 20;
  if (result == 0 && std::string(path).find("/alike/") != std::string::npos) {
    buf->stx_ctime = buf->stx_mtime;
  }
  return result;
}

extern "C" int statfs(const char* path, struct statfs* buf) noexcept {
  const int result = static_cast<int>(syscall(SYS_statfs, path, buf));
  // The test's own folder as ext4 whatever holds it, so that the inode
  // number alone tells its files apart.
  if (result == 0 && std::string(path).find("/same_file_test_") != std::string::npos) {
    buf->f_type = 0xEF53;
  }
  if (result == 0 && Numbered((std::string(path) + "/").c_str())) buf->f_type = 0x65735546;
  return result;
}

namespace dioptra {
namespace {

class SameFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/same_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir(Path("numbered").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("numbered/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("real").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("real/alike").c_str(), 0700), 0);
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& contents) {
    std::ofstream(Path(name)) << contents;
    return Path(name);
  }
  std::string Link(const std::string& from, const std::string& to) {
    EXPECT_EQ(link(Path(from).c_str(), Path(to).c_str()), 0) << to;
    return Path(to);
  }

  std::string dir_;
};

TEST_F(SameFileTest, NamesFoldAwayCaseAndNormalisation) {
  struct Case {
    std::string a, b;
    bool alike;
  } cases[] = {
      {"IN.mp4", "in.mp4", true},
      {"Photo.JPG", "photo.jpg", true},
      {"caf\xC3\xA9.mp4", "CAFE\xCC\x81.MP4", true},  // composed and decomposed
      {"stra\xC3\x9F" "e.jpg", "STRASSE.jpg", true},
      {"\xEF\xAC\x81le.jpg", "FILE.jpg", true},  // a ligature
      {"A\xFF.mp4", "a\xFF.mp4", true},          // not UTF-8: ASCII letters only
      {"\xC3\x89.mp4", "\xC3\xA9.mp4", true},
      {"in.mp4", "in.mov", false},
      {"\xFF.mp4", "\xFE.mp4", false},
      {"a.mp4", "a .mp4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FoldedFileName(c.a) == FoldedFileName(c.b), c.alike) << c.a << " " << c.b;
  }
}

TEST_F(SameFileTest, SpellingsOfOneFileAreOneFileAndDifferentFilesAreNot) {
  Write("numbered/in.mp4", "the input");
  Link("numbered/in.mp4", "numbered/IN.mp4");
  Link("numbered/in.mp4", "numbered/In.mp4");
  Write("numbered/caf\xC3\xA9.jpg", "a photo");
  Link("numbered/caf\xC3\xA9.jpg", "numbered/CAFE\xCC\x81.JPG");
  // The same name in another folder: another file, whatever its inode.
  Link("numbered/in.mp4", "numbered/sub/in.mp4");
  // A link that leads to a spelling of the input.
  ASSERT_EQ(symlink(Path("numbered/IN.mp4").c_str(), Path("real/link.mp4").c_str()), 0);
  // Two files of a case-sensitive folder alike in size: their modification
  // times tell them apart.
  Write("real/in.mp4", "the input");
  Write("real/In.mp4", "the INPUT");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("real/in.mp4").c_str(), times, 0), 0);
  times[1].tv_sec += 2;
  ASSERT_EQ(utimensat(AT_FDCWD, Path("real/In.mp4").c_str(), times, 0), 0);
  Write("real/short.mp4", "short");
  Write("real/x.mp4", "x");

  // The stand-in gives the spellings inode numbers of their own.
  struct stat upper, lower;
  ASSERT_EQ(stat(Path("numbered/IN.mp4").c_str(), &upper), 0);
  ASSERT_EQ(stat(Path("numbered/in.mp4").c_str(), &lower), 0);
  ASSERT_NE(upper.st_ino, lower.st_ino);

  // Where the kernel's driver keeps one inode per file (the test's own
  // folder): a hard link, another spelling of the path, and two files that
  // differ only by the case of their names, with one size and one time.
  Link("real/x.mp4", "real/hard.mp4");
  Write("real/alike/clip.mp4", "one clip");
  Write("real/alike/Clip.mp4", "two clip");
  times[1].tv_sec = 1600000000;
  ASSERT_EQ(utimensat(AT_FDCWD, Path("real/alike/clip.mp4").c_str(), times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, Path("real/alike/Clip.mp4").c_str(), times, 0), 0);
  struct stat one, two;
  ASSERT_EQ(stat(Path("real/alike/clip.mp4").c_str(), &one), 0);
  ASSERT_EQ(stat(Path("real/alike/Clip.mp4").c_str(), &two), 0);
  ASSERT_EQ(one.st_size, two.st_size);

  using I = FileIdentity;
  struct Case {
    std::string a, b;
    FileIdentity identity;
  } cases[] = {
      {Path("numbered/in.mp4"), Path("numbered/IN.mp4"), I::kMaybeOneFile},
      {Path("numbered/In.mp4"), Path("numbered/IN.mp4"), I::kMaybeOneFile},
      {Path("numbered/caf\xC3\xA9.jpg"), Path("numbered/CAFE\xCC\x81.JPG"), I::kMaybeOneFile},
      {Path("real/link.mp4"), Path("numbered/in.mp4"), I::kMaybeOneFile},
      {Path("real/link.mp4"), Path("numbered/IN.mp4"), I::kOneName},
      {Path("numbered/./sub/../IN.mp4"), Path("numbered/in.mp4"), I::kMaybeOneFile},
      {Path("numbered/./sub/../IN.mp4"), Path("numbered/IN.mp4"), I::kOneName},
      {Path("numbered/sub/in.mp4"), Path("numbered/IN.mp4"), I::kTwoFiles},
      {Path("real/in.mp4"), Path("real/In.mp4"), I::kTwoFiles},
      {Path("real/in.mp4"), Path("real/short.mp4"), I::kTwoFiles},
      {Path("real/x.mp4"), Path("real/hard.mp4"), I::kOneFile},
      {Path("real/x.mp4"), dir_ + "/real/alike/../x.mp4", I::kOneName},
      {Path("real/alike/clip.mp4"), Path("real/alike/Clip.mp4"), I::kTwoFiles},
      // One exists and the other not: the folder tells the names apart.
      {Path("real/x.mp4"), Path("real/X.mp4"), I::kTwoFiles},
      {Path("numbered/in.mp4"), Path("numbered/iN.mov"), I::kTwoFiles},
      // Neither exists yet: writing one may make the other where the file
      // system may fold case; a folder that does not fold keeps two.
      {Path("numbered/new.jpg"), Path("numbered/NEW.jpg"), I::kMayBecomeOneFile},
      {Path("real/new.jpg"), Path("real/NEW.jpg"), I::kTwoFiles},
      {Path("real/new.jpg"), Path("numbered/sub/NEW.jpg"), I::kTwoFiles},
      {Path("real/new.jpg"), Path("real/new.jpg"), I::kOneName},
      {Path("real/new.jpg"), dir_ + "/real/alike/../new.jpg", I::kOneName},
      {Path("real/new.jpg"), Path("real/other.jpg"), I::kTwoFiles},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IdentityOf(c.a, c.b), c.identity) << c.a << " " << c.b;
    EXPECT_EQ(IdentityOf(c.b, c.a), c.identity) << c.b << " " << c.a;
    EXPECT_EQ(IsOneName(c.a, c.b), c.identity == I::kOneName) << c.a << " " << c.b;
    const bool may_be = c.identity == I::kOneName || c.identity == I::kOneFile ||
                        c.identity == I::kMaybeOneFile;
    EXPECT_EQ(MayBeSameFile(c.a, c.b), may_be) << c.a << " " << c.b;
    EXPECT_EQ(MayBecomeSameFile(c.a, c.b), c.identity != I::kTwoFiles) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace dioptra
