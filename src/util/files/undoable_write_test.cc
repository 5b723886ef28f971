#include "util/files/undoable_write.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace dioptra {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a rewrite keeps to undo stays within a few header's worth of the old
// file: appends cost nothing, overwrites their size, and an overwrite past
// the limit fails before a byte changes. Restore puts the file back.
TEST(UndoableWriteTest, KeepsOnlyWhatItOverwritesAndNoMoreThanTheLimit) {
  const uint64_t kLimit = UndoableWrite::kMaxKeptBytes;
  const std::string before(2 * kLimit, 'o');
  struct Write {
    uint64_t offset;
    uint64_t size;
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
  };
  char tmpl[] = "/tmp/undoable_write_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << before;
    UndoableWrite file(path);
    ASSERT_TRUE(file.ok());
    std::string written = before;
    bool ok = true;
    for (const Write& w : c.writes) {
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
  }
  unlink(path.c_str());
  rmdir(tmpl);
}

}  // namespace
}  // namespace dioptra
