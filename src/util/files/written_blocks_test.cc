#include "util/files/written_blocks.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "gtest/gtest.h"

namespace dioptra {
namespace {

class WrittenBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/written_blocks_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string Bytes(size_t size, int seed) {
    std::string bytes(size, '\0');
    uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
    for (char& c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return bytes;
  }

  static void Put(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }

  std::string dir_;
};

// A writer's record against what the name holds after another program's
// move: only the file written, untouched, is proven.
TEST_F(WrittenBlocksTest, ProvesOnlyTheFileWritten) {
  struct Case {
    const char* name;
    size_t size;
    // What is done to the name after the writes.
    std::function<void(const std::string& path, const std::string& dir)> move;
    uid_t owner_delta;
    bool proven;
    const char* why;
  };
  const Case cases[] = {
      {"unchanged, small", 100000, nullptr, 0, true, ""},
      {"unchanged, large", 5 * 1024 * 1024 + 17, nullptr, 0, true, ""},
      {"replaced, same size, small", 100000,
       [](const std::string& p, const std::string&) { Put(p, Bytes(100000, 9)); }, 0, false,
       "are not those written"},
      // Every block differs: whichever are picked tell it.
      {"replaced, same size, large", 3 * 1024 * 1024,
       [](const std::string& p, const std::string&) { Put(p, Bytes(3 * 1024 * 1024, 9)); }, 0,
       false, "are not those written"},
      {"truncated", 100000, [](const std::string& p, const std::string&) { truncate(p.c_str(), 99999); },
       0, false, "99999 bytes where 100000"},
      {"hard link to another file", 4096,
       [](const std::string& p, const std::string& d) {
         const std::string other = d + "/secret.txt";
         Put(other, Bytes(4096, 0));
         unlink(p.c_str());
         link(other.c_str(), p.c_str());
       },
       0, false, "2 links"},
      {"another owner", 4096, nullptr, 1, false, "owned by user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("out");
    const std::string bytes = Bytes(c.size, 0);
    WrittenBlocks written(geteuid() + c.owner_delta);
    // Written as a muxer does: in pieces, the first header patched last.
    Put(path, bytes);
    for (size_t at = 0; at < bytes.size(); at += 32768) {
      written.Wrote(at, bytes.data() + at, std::min<size_t>(32768, bytes.size() - at));
    }
    written.Wrote(4, bytes.data() + 4, 4);
    if (c.move) c.move(path, dir_);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string why;
    EXPECT_EQ(written.Holds(fd, &why), c.proven) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    close(fd);
    unlink(path.c_str());
    unlink(Path("secret.txt").c_str());
  }
}

// Blocks a writer rewrote in part, or changed unseen, are not compared;
// the rest still are, and the count follows every change.
TEST_F(WrittenBlocksTest, RewritesKeepTheCountAndTheBlocksSeenWhole) {
  const std::string path = Path("out");
  std::string bytes = Bytes(3 * WrittenBlocks::kBlock + 100, 1);
  WrittenBlocks written(geteuid());
  written.Wrote(0, bytes.data(), bytes.size());
  // Part of block 1 rewritten, as a muxer patches a size field.
  bytes.replace(WrittenBlocks::kBlock + 10, 3, "abc");
  written.Wrote(WrittenBlocks::kBlock + 10, "abc", 3);
  // Block 2 changed by a copy within the kernel.
  bytes.replace(2 * WrittenBlocks::kBlock, 5, "zzzzz");
  written.Changed(2 * WrittenBlocks::kBlock, 5);
  // Cut in its last block: its first bytes still stand.
  bytes.resize(3 * WrittenBlocks::kBlock + 50);
  written.Truncated(bytes.size());
  Put(path, bytes);
  EXPECT_EQ(written.size(), bytes.size());
  std::string why;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_TRUE(written.Holds(fd, &why)) << why;
  close(fd);
  // Block 0 and the tail are still compared.
  for (const uint64_t at : {uint64_t{7}, 3 * WrittenBlocks::kBlock + 20}) {
    std::string other = bytes;
    other[at] ^= 1;
    Put(path, other);
    fd = open(path.c_str(), O_RDONLY);
    EXPECT_FALSE(written.Holds(fd, &why)) << at;
    close(fd);
  }
  // A writer that kept nothing: kind, link and owner only.
  written.Unknown();
  written.Wrote(0, "x", 1);
  EXPECT_FALSE(written.kept());
  fd = open(path.c_str(), O_RDONLY);
  EXPECT_TRUE(written.Holds(fd, &why)) << why;
  close(fd);
}

}  // namespace
}  // namespace dioptra
