#include "util/files/same_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "gtest/gtest.h"

// Under a folder named "numbered", stat gives every spelling of a path its
// own inode number, as a FUSE driver for FAT does: hard links whose names
// differ by case or normalisation then stand for the spellings of one file.
extern "C" int stat(const char* path, struct stat* buf) noexcept {
  const int result = fstatat(AT_FDCWD, path, buf, 0);
  if (result == 0 && std::string(path).find("/numbered/") != std::string::npos) {
    buf->st_ino = std::hash<std::string>()(path) | 1u << 20;
  }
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

  struct Case {
    std::string a, b;
    bool may_be, may_become;
  } cases[] = {
      {Path("numbered/in.mp4"), Path("numbered/IN.mp4"), true, true},
      {Path("numbered/In.mp4"), Path("numbered/IN.mp4"), true, true},
      {Path("numbered/caf\xC3\xA9.jpg"), Path("numbered/CAFE\xCC\x81.JPG"), true, true},
      {Path("real/link.mp4"), Path("numbered/in.mp4"), true, true},
      {Path("numbered/./sub/../IN.mp4"), Path("numbered/in.mp4"), true, true},
      {Path("numbered/sub/in.mp4"), Path("numbered/IN.mp4"), false, false},
      {Path("real/in.mp4"), Path("real/In.mp4"), false, false},
      {Path("real/in.mp4"), Path("real/short.mp4"), false, false},
      // One exists and the other not: the folder tells the names apart.
      {Path("real/x.mp4"), Path("real/X.mp4"), false, false},
      // Neither exists yet: writing one may make the other.
      {Path("real/new.jpg"), Path("real/NEW.jpg"), false, true},
      {Path("real/new.jpg"), Path("numbered/sub/NEW.jpg"), false, false},
      {Path("real/new.jpg"), Path("real/new.jpg"), true, true},
      {Path("real/new.jpg"), Path("real/other.jpg"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MayBeSameFile(c.a, c.b), c.may_be) << c.a << " " << c.b;
    EXPECT_EQ(MayBeSameFile(c.b, c.a), c.may_be) << c.b << " " << c.a;
    EXPECT_EQ(MayBecomeSameFile(c.a, c.b), c.may_become) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace dioptra
