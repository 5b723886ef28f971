#include "util/files/output_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace dioptra {
namespace {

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
  std::string target, partial;
  ASSERT_TRUE(CreatePartialFileFor(Path("link.mp4"), &target, &partial));
  EXPECT_EQ(target, Path("real.mp4"));
  EXPECT_EQ(partial.rfind(Path(".real.mp4.partial-"), 0), 0u) << partial;
  EXPECT_EQ(partial.substr(partial.size() - 4), ".mp4");
  std::ofstream(partial, std::ios::binary) << "finished";
  EXPECT_EQ(Read(Path("real.mp4")), "earlier");
  ASSERT_TRUE(CommitTempFile(partial, target));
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
  EXPECT_NE(access(partial.c_str(), F_OK), 0);
  EXPECT_EQ(Read(Path("real.mp4")), "finished");
  // A partial file not committed is removed with the others.
  ASSERT_TRUE(CreatePartialFileFor(Path("new.mov"), &target, &partial));
  EXPECT_EQ(partial.substr(partial.size() - 4), ".mov");
  EXPECT_EQ(RemoveRegisteredTempFiles(), 1);
  EXPECT_NE(access(partial.c_str(), F_OK), 0);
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
    std::string target, partial;
    ASSERT_TRUE(CreatePartialFileFor(c.output, &target, &partial)) << strerror(errno);
    EXPECT_EQ(target, c.target);
    const std::string name = partial.substr(partial.find_last_of('/') + 1);
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.substr(name.size() - c.extension.size()), c.extension);
    // Valid UTF-8 up to the mark: no lone continuation byte before it.
    const size_t mark = name.rfind(".partial-");
    EXPECT_NE(static_cast<unsigned char>(name[mark - 1]) & 0xC0, 0xC0u) << "a sequence cut in two";
    std::ofstream(partial, std::ios::binary) << "finished";
    ASSERT_TRUE(CommitTempFile(partial, target));
    EXPECT_EQ(Read(c.output), "finished");
    unlink(target.c_str());
  }
  struct stat st;
  ASSERT_EQ(lstat(Path("dangling.mp4").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::string target, partial;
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
  std::string error;
  ASSERT_TRUE(ReplaceFileContents(Path("theirs.jpg"), "new", &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(Path("theirs.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Read(Path("theirs.jpg")), "new");
}

}  // namespace
}  // namespace dioptra
