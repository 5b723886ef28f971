#include "util/files/undoable_write.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "util/files/more_links_cases.h"

namespace dioptra {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct timespec ModifiedTime(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

// A file of more links is rewritten in place only where it is the user's
// and its folder is the user's own: another user's hard link to the
// user's file, in a folder of theirs, fails before a byte changes, naming
// why.
TEST(UndoableWriteTest, RewritesAFileOfMoreLinksOnlyInTheUsersOwnFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a folder of another user";
  char made[] = "/tmp/undoable_links_XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string at = made;
  ASSERT_EQ(chmod(at.c_str(), 0755), 0);
  int n = 0;
  for (const MoreLinksCase& c : kMoreLinksCases) {
    SCOPED_TRACE(c.what);
    const std::string folder = at + "/" + std::to_string(++n);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    const std::string precious = at + "/precious" + std::to_string(n);
    const std::string named = folder + "/v.mp4";
    std::ofstream(c.linked ? precious : named, std::ios::binary) << "precious";
    ASSERT_EQ(chown((c.linked ? precious : named).c_str(), c.file_owner, c.file_owner), 0);
    if (c.linked) ASSERT_EQ(link(precious.c_str(), named.c_str()), 0);
    {
      UndoableWrite file(named);
      EXPECT_EQ(file.ok(), std::string(c.why).empty()) << file.error();
      EXPECT_NE(file.error().find(c.why), std::string::npos) << file.error();
      EXPECT_EQ(file.Write(0, "changed!"), file.ok());
    }
    EXPECT_EQ(ReadAll(named), std::string(c.why).empty() ? "changed!" : "precious");
  }
  std::system(("rm -rf '" + at + "'").c_str());
}

// What a rewrite keeps to undo stays within a few header's worth of the old
// file: appends cost nothing, overwrites and cuts their size, and an
// overwrite past the limit fails before a byte changes. Restore puts the
// file back, its modification time included.
TEST(UndoableWriteTest, KeepsOnlyWhatItOverwritesAndNoMoreThanTheLimit) {
  const uint64_t kLimit = UndoableWrite::kMaxKeptBytes;
  const std::string before(2 * kLimit, 'o');
  // A write, or with `cut` a truncation to `offset`.
  struct Write {
    uint64_t offset;
    uint64_t size;
    bool cut = false;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    bool ok;
    uint64_t kept;
  };
  const Case cases[] = {
      {"an append", {{before.size(), 3 * kLimit}}, true, 0},
      {"a header, then an append", {{100, 4}, {before.size(), 1000}}, true, 4},
      {"a write across the old end", {{before.size() - 8, 16}}, true, 8},
      {"overwrites up to the limit", {{0, kLimit / 2}, {kLimit, kLimit / 2}}, true, kLimit},
      {"one byte past the limit", {{0, kLimit}, {kLimit, 1}}, false, kLimit},
      {"one large overwrite", {{0, kLimit + 1}}, false, 0},
      {"an append cut off again", {{before.size(), 100}, {before.size(), 0, true}}, true, 0},
      {"a cut into the old file", {{before.size() - 10, 0, true}}, true, 10},
      {"a header, then a cut before it",
       {{before.size() - 20, 4}, {before.size() - 30, 0, true}},
       true,
       4 + 30},
      {"a cut past the limit", {{kLimit - 1, 0, true}}, false, 0},
  };
  char tmpl[] = "/tmp/undoable_write_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << before;
    // A time the writes below cannot fall on.
    const struct timespec long_ago[2] = {{0, UTIME_OMIT}, {978307200, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
    UndoableWrite file(path);
    ASSERT_TRUE(file.ok());
    std::string written = before;
    bool ok = true;
    for (const Write& w : c.writes) {
      if (w.cut) {
        if (!file.Truncate(w.offset)) {
          ok = false;
          break;
        }
        written.resize(w.offset);
        continue;
      }
      const std::string bytes(w.size, 'n');
      if (!file.Write(w.offset, bytes)) {
        ok = false;
        break;
      }
      if (written.size() < w.offset + w.size) written.resize(w.offset + w.size);
      written.replace(w.offset, w.size, bytes);
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(file.kept_bytes(), c.kept);
    // A refused overwrite changes nothing.
    EXPECT_EQ(ReadAll(path), written);
    if (!c.ok) EXPECT_NE(file.error().find("more than a rewrite can undo"), std::string::npos);
    EXPECT_EQ(file.Restore(), "");
    EXPECT_EQ(ReadAll(path), before);
    const struct timespec restored = ModifiedTime(path);
    EXPECT_EQ(restored.tv_sec, long_ago[1].tv_sec);
    EXPECT_EQ(restored.tv_nsec, long_ago[1].tv_nsec);
  }
  unlink(path.c_str());
  rmdir(tmpl);
}

// Each rewrite shows its steps to its own observer only, so that rewrites on
// other threads never reach a test's record.
TEST(UndoableWriteTest, ShowsItsStepsToItsOwnObserverOnly) {
  char tmpl[] = "/tmp/undoable_write_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string watched = std::string(tmpl) + "/watched";
  const std::string other = std::string(tmpl) + "/other";
  std::ofstream(watched, std::ios::binary) << std::string(100, 'o');
  std::ofstream(other, std::ios::binary) << std::string(100, 'o');
  std::vector<UndoableWrite::Step> seen;
  const UndoableWrite::StepObserver observer = [&seen](const UndoableWrite::Step& step) {
    seen.push_back(step);
  };
  {
    UndoableWrite file(watched, UndoableWrite::kMaxKeptBytes, &observer);
    UndoableWrite unwatched(other);
    ASSERT_TRUE(file.Write(100, "new") && unwatched.Write(100, "new") && file.Sync() &&
                unwatched.Sync() && file.Write(4, "free") && file.Truncate(50) &&
                unwatched.Truncate(50));
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].kind, UndoableWrite::Step::kWrite);
  EXPECT_EQ(seen[0].offset, 100u);
  EXPECT_EQ(seen[0].bytes, "new");
  EXPECT_EQ(seen[1].kind, UndoableWrite::Step::kSync);
  EXPECT_EQ(seen[2].kind, UndoableWrite::Step::kWrite);
  EXPECT_EQ(seen[2].offset, 4u);
  EXPECT_EQ(seen[3].kind, UndoableWrite::Step::kTruncate);
  EXPECT_EQ(seen[3].offset, 50u);
  unlink(watched.c_str());
  unlink(other.c_str());
  rmdir(tmpl);
}

// The top-level boxes as their headers say, without parsing one: 32-bit,
// 64-bit and to-the-end sizes; the walk stops at a box that runs past the
// end or reads as less than a header, and says where.
TEST(UndoableWriteTest, ReadTopLevelBoxesWalksByHeadersAlone) {
  const auto box = [](const std::string& type, uint32_t size) {
    std::string bytes(size, 'x');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(size >> (24 - 8 * i));
    return bytes.replace(4, 4, type);
  };
  std::string large = box("mdat", 24);
  large.replace(0, 4, std::string("\0\0\0\1", 4));
  large.replace(8, 8, std::string("\0\0\0\0\0\0\0\x18", 8));
  std::string to_end = box("free", 8) + std::string(12, 'z');
  to_end.replace(0, 4, std::string(4, '\0'));
  struct Case {
    std::string what, bytes, listing;
    uint64_t end;
  } cases[] = {
      {"32-bit sizes", box("ftyp", 16) + box("moov", 40), "ftyp@0:16 moov@16:40", 56},
      {"a 64-bit size", box("ftyp", 16) + large, "ftyp@0:16 mdat@16:24", 40},
      {"a last box to the end", box("moov", 12) + to_end, "moov@0:12 free@12:20", 32},
      {"a box cut short", box("moov", 12) + box("moov", 40).substr(0, 30), "moov@0:12", 12},
      {"a size below a header", box("moov", 12) + box("free", 4) + "abcd", "moov@0:12", 12},
      {"fewer bytes than a header", box("moov", 12) + "abc", "moov@0:12", 12},
  };
  char tmpl[] = "/tmp/undoable_write_test_XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
    std::vector<TopLevelBox> boxes;
    uint64_t end = 0;
    ASSERT_TRUE(ReadTopLevelBoxes(fd, c.bytes.size(), &boxes, &end)) << c.what;
    std::string listing;
    for (const TopLevelBox& b : boxes) {
      listing += (listing.empty() ? "" : " ") + b.type + "@" + std::to_string(b.at) + ":" +
                 std::to_string(b.size);
    }
    EXPECT_EQ(listing, c.listing) << c.what;
    EXPECT_EQ(end, c.end) << c.what;
  }
  close(fd);
  unlink(tmpl);
}

}  // namespace
}  // namespace dioptra
