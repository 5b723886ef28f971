/*
 * Drives the path helpers mostly with tables of inputs and expected results, streaming the input
 * into the failure message so that a mismatch names its row. The split helpers are also checked
 * for returning views into their argument, and CleanPath for leaving its own output unchanged. The
 * inputs are plain strings, so no file or folder has to exist.
 */
#include "vr/pelton/common/path.h"

#include <string>

#include "gtest/gtest.h"

namespace {

// True when `view` lies inside `whole`: the split helpers must not copy.
bool PointsInto(absl::string_view view, absl::string_view whole) {
  // The end bound is inclusive, because an empty view at the very end of the string, such as the
  // base name of "a/b/", still counts as inside.
  return view.data() >= whole.data() && view.data() + view.size() <= whole.data() + whole.size();
}

TEST(PathTest, JoinPathPutsExactlyOneSlashAtTheSeam) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  // A seam loses at most one slash, taken from the front of b: "a/" and "//b" keep two, while
  // "a//" and "b/" pass through whole.
  const Case cases[] = {
      {"a/", "/b", "a/b"}, {"a", "b", "a/b"},    {"a", "/b", "a/b"},  {"a/", "b", "a/b"},
      {"", "b", "b"},      {"a", "", "a"},       {"", "", ""},        {"a/", "//b", "a//b"},
      {"/", "b", "/b"},    {"/", "/", "/"},      {"", "/b", "/b"},    {"a//", "b/", "a//b/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file::JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
    EXPECT_EQ(file::internal::JoinPathImpl(false, {c.a, c.b}), c.want) << c.a << " + " << c.b;
  }
}

TEST(PathTest, JoinPathImplHonoursAbsolutePartsOnlyWhenAsked) {
  EXPECT_EQ(file::internal::JoinPathImpl(true, {"a", "/b", "c"}), "/b/c");
  EXPECT_EQ(file::internal::JoinPathImpl(false, {"a", "/b", "c"}), "a/b/c");
  // Empty parts are skipped before the slash logic, so they neither add a slash nor reset what is
  // known about the previous part.
  EXPECT_EQ(file::internal::JoinPathImpl(true, {"a", "", "/b", "", "c", ""}), "/b/c");
  EXPECT_EQ(file::internal::JoinPathImpl(false, {"", "a", "", "/b", "", "c"}), "a/b/c");
  EXPECT_EQ(file::internal::JoinPathImpl(false, {"a/", "/", "/c"}), "a/c");
  EXPECT_EQ(file::internal::JoinPathImpl(true, {"/x/", "y/", "/z/"}), "/z/");
  EXPECT_EQ(file::internal::JoinPathImpl(true, {}), "");
}

TEST(PathTest, SplitsIntoDirectoryAndBaseName) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  };
  // "//a" is cut at its second slash, index 1, which leaves "/" as the directory; "/a" gets there
  // by the special case for index 0.
  const Case cases[] = {
      {"a/b/", "a/b", ""}, {"/a", "/", "a"},     {"a", "", "a"},     {"", "", ""},
      {"/", "/", ""},      {"a/b/c", "a/b", "c"}, {"//a", "/", "a"}, {"/x/y.mp4", "/x", "y.mp4"},
  };
  for (const Case& c : cases) {
    const absl::string_view path = c.path;
    const auto [dir, base] = file::SplitPath(path);
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(base, c.base) << c.path;
    EXPECT_EQ(file::Dirname(path), c.dir) << c.path;
    EXPECT_EQ(file::Basename(path), c.base) << c.path;
    EXPECT_TRUE(PointsInto(dir, path) && PointsInto(base, path)) << c.path;
  }
}

TEST(PathTest, StemAndExtensionSplitTheBaseNameAtItsLastDot) {
  struct Case {
    const char* path;
    const char* stem;
    const char* extension;
  };
  const Case cases[] = {
      {"x/archive.tar.gz", "archive.tar", "gz"},
      {"dir.d/file", "file", ""},
      {".bashrc", "", "bashrc"},
      {"/videos/clip.MP4", "clip", "MP4"},
      {"name.", "name", ""},
      {"a/b/", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const absl::string_view path = c.path;
    EXPECT_EQ(file::Stem(path), c.stem) << c.path;
    EXPECT_EQ(file::Extension(path), c.extension) << c.path;
    // Rows without a dot matter here: their empty extension must sit at the end of the path, not
    // be a null view.
    EXPECT_TRUE(PointsInto(file::Extension(path), path)) << c.path;
  }
}

TEST(PathTest, AbsolutePathsAndTrailingSlashes) {
  EXPECT_TRUE(file::IsAbsolutePath("/"));
  EXPECT_TRUE(file::IsAbsolutePath("/a"));
  EXPECT_FALSE(file::IsAbsolutePath(""));
  EXPECT_FALSE(file::IsAbsolutePath("a/b"));
  // An empty path stays empty, since adding a slash would turn it into the root.
  EXPECT_EQ(file::AddSlash(""), "");
  EXPECT_EQ(file::AddSlash("a"), "a/");
  EXPECT_EQ(file::AddSlash("a/"), "a/");
  EXPECT_EQ(file::AddSlash("/"), "/");
}

TEST(PathTest, CollapseSlashesKeepsOneOfEachRun) {
  EXPECT_EQ(file::CollapseSlashes("a//b///c/"), "a/b/c/");
  EXPECT_EQ(file::CollapseSlashes("///"), "/");
  // "/./" holds no two adjacent slashes, so it stays; dropping "." components is left to
  // CleanPath.
  EXPECT_EQ(file::CollapseSlashes("//a/./b"), "/a/./b");
  EXPECT_EQ(file::CollapseSlashes(""), "");
}

// Expectations from POSIX normpath via clean_path_cases.py (inputs that begin
// with exactly two slashes are compared with one slash dropped).
struct CleanPathCase {
  const char* path;
  const char* want;
};
// Only a component of exactly one or two dots is special, so "..." and "..x" are ordinary names.
// For "a/b/c/../../d" the output goes "a/b/c/", "a/b/", "a/", "a/d"; for "a/../../.." it empties,
// then keeps the two ".." that are left.
const CleanPathCase kCleanPathCases[] = {
    {"", "."},
    {".", "."},
    {"..", ".."},
    {"/", "/"},
    {"//", "/"},
    {"///", "/"},
    {"/.", "/"},
    {"/..", "/"},
    {"/../a", "/a"},
    {"/../../a/b", "/a/b"},
    {"a", "a"},
    {"a/", "a"},
    {"a/.", "a"},
    {"./a", "a"},
    {"a/..", "."},
    {"a/../..", ".."},
    {"a/../../..", "../.."},
    {"x/../../y", "../y"},
    {"../a/..", ".."},
    {"../../a/..", "../.."},
    {"a//b///c/", "a/b/c"},
    {"/a/./b/", "/a/b"},
    {"a/b/c/../../d", "a/d"},
    {"..x/y", "..x/y"},
    {"x..", "x.."},
    {".../..", "."},
    {"a/.../b", "a/.../b"},
    {".a/..b/", ".a/..b"},
    {"//a", "/a"},
    {"//a/../..", "/"},
    {"///a//b", "/a/b"},
    {"/a/b/../../..", "/"},
    {"a/./././b", "a/b"},
    {"./.", "."},
    {"./..", ".."},
    {"../.", ".."},
    {"a/b/..", "a"},
    {"/a/b/c/../../../..", "/"},
    {"a/../b/../c/../", "."},
    {"..//..//a", "../../a"},
    {"....//.", "...."},
    {"/./../.", "/"},
};

TEST(PathTest, CleanPathAgreesWithPosixNormpath) {
  for (const CleanPathCase& c : kCleanPathCases) {
    const std::string cleaned = file::CleanPath(c.path);
    EXPECT_EQ(cleaned, c.want) << "\"" << c.path << "\"";
    EXPECT_EQ(file::CleanPath(cleaned), cleaned) << "\"" << c.path << "\"";
  }
}

TEST(PathTest, CleanPathKeepsBytesThatAreNotSlashesOrDots) {
  // The length 9 counts the zero byte, which would otherwise end the string after "a/"; that byte
  // and "b" then form one component that ".." removes.
  const std::string with_nul("a/\0b/../c", 9);
  EXPECT_EQ(file::CleanPath(with_nul), "a/c");
  EXPECT_EQ(file::CleanPath("caf\xc3\xa9/./x y"), "caf\xc3\xa9/x y");
}

}  // namespace
