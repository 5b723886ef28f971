/*
 * Drives the folder checks against real folders, links and files made under a fresh folder in
 * /tmp, run as root so that entries can be given to uid 65534. Each test is a table of cases and
 * one loop: the loop prepares or picks a path, calls the function, saves errno, then compares the
 * held descriptor, the reason and the error kind with the row. The first test gives each case its
 * own numbered folder; the second shares one tree, so its rows depend on their order.
 */
#include "util/files/cache_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace dioptra {
namespace {

// The walk's answer for each way another user could change what a folder
// holds, the folder it names and the kind of failure; and for a folder of
// the user's own, the folder itself held.
TEST(UsersOwnFolderTest, EachFolderOnTheWayIsJudgedAndTheOneProvenIsHeld) {
  // As root, the folders made with the default owner 0 count as the user's own, and chown to
  // another uid is allowed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make folders and links of another user";
  const bool acls = std::system("setfacl --version >/dev/null 2>&1") == 0;
  char made[] = "/tmp/users_own_folder_XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string base = made;
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  const uid_t other = 65534;
  // mkdir's mode is cut by the umask and chmod's is not, so modes such as 0770 or 01777 arrive
  // exactly. A failed ASSERT here leaves only the lambda, and the case still runs on.
  const auto folder = [](const std::string& path, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  struct Case {
    std::string name;
    // Makes the case's entries under `at`; answers the path asked about and
    // the folder it holds where it is the user's own.
    std::function<std::string(const std::string& at, std::string* own)> make;
    std::string why;  // with "@" for the case's folder
    int error;
    bool needs_acls = false;
  };
  const std::vector<Case> cases = {
      {"the user's own", [&](const std::string& at, std::string* own) {
         folder(*own = at + "/own", 0700);
         return *own;
       }, "", 0},
      {"the user's own in root's sticky folder, through the user's link and a \"..\"",
       [&](const std::string& at, std::string* own) {
         // Anyone may write this folder, yet it passes: it is root's, and its sticky bit keeps
         // others from renaming or removing entries they do not own.
         folder(at + "/sticky", 01777);
         folder(*own = at + "/sticky/own", 0700);
         EXPECT_EQ(symlink("sticky/own", (at + "/link").c_str()), 0);
         // The link is followed before the "..": link leads to sticky/own, its parent is sticky,
         // and own is found there. Shortened as text, the path would be /own beside the link,
         // which does not exist.
         return at + "/link/../own";
       }, "", 0},
      {"its group may write it", [&](const std::string& at, std::string*) {
         folder(at + "/group", 0770);
         return at + "/group";
       }, "@/group: its group may write it", EPERM},
      {"another user's", [&](const std::string& at, std::string*) {
         folder(at + "/theirs", 0700, other);
         return at + "/theirs";
       }, "@/theirs belongs to another user (uid 65534)", EPERM},
      {"a folder above anyone may write, judged before what is in it is looked up",
       [&](const std::string& at, std::string*) {
         // 0757 gives write to others but not to the group, so just one reason fits. Nothing is
         // made below it: a walk that looked up "missing" first would answer ENOENT instead of
         // EPERM.
         folder(at + "/open", 0757);
         return at + "/open/missing/own";
       }, "@/open: other users may write it", EPERM},
      {"a link another user owns", [&](const std::string& at, std::string*) {
         folder(at + "/real", 0700);
         EXPECT_EQ(symlink("real", (at + "/theirs").c_str()), 0);
         // lchown changes the link itself; the folder it leads to stays the user's own, so the
         // link's owner is the sole ground for refusal.
         EXPECT_EQ(lchown((at + "/theirs").c_str(), other, other), 0);
         return at + "/theirs";
       }, "@/theirs is a link another user owns (uid 65534)", EPERM},
      {"an ACL entry for another user", [&](const std::string& at, std::string*) {
         folder(at + "/acl", 0700);
         // setfacl also widens the ACL mask, which stat shows as the group bits, so the mode reads
         // 0770 although the owning group gained nothing. The reason expected names the entry, not
         // the group.
         EXPECT_EQ(std::system(("setfacl -m u:65534:rwx '" + at + "/acl'").c_str()), 0);
         return at + "/acl";
       }, "@/acl: its access control list lets user 65534 write it", EPERM, true},
      {"a file on the way", [&](const std::string& at, std::string*) {
         close(open((at + "/file").c_str(), O_CREAT | O_WRONLY, 0600));
         return at + "/file/own";
       }, "@/file is not a folder", ENOTDIR},
      {"a missing folder", [&](const std::string& at, std::string*) { return at + "/missing"; },
       "@/missing: No such file or directory", ENOENT},
      {"a link to itself", [&](const std::string& at, std::string*) {
         EXPECT_EQ(symlink("loop", (at + "/loop").c_str()), 0);
         return at + "/loop";
       }, "@/loop: Too many levels of symbolic links", ELOOP},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_acls && !acls) continue;
    // Two cases both use the name "theirs", so each needs a folder of its own; a skipped case
    // takes no number.
    const std::string at = base + "/" + std::to_string(++n);
    folder(at, 0755);
    std::string own;
    const std::string path = c.make(at, &own);
    std::string want = c.why;
    // For the third case "@/group: ..." becomes base + "/3/group: ...".
    if (want.find('@') != std::string::npos) want.replace(want.find('@'), 1, at);
    // A walk that succeeds must clear the text the caller passed in, not just leave it alone.
    std::string why = "stale";
    errno = 0;
    const int held = OpenUsersOwnFolder(path, &why);
    // Saved at once, since the second walk below may change errno.
    const int error = errno;
    EXPECT_EQ(why, want);
    EXPECT_EQ(WhyNotUsersOwnFolder(path), want);
    if (want.empty()) {
      ASSERT_GE(held, 0);
      struct stat got, wanted;
      ASSERT_EQ(fstat(held, &got), 0);
      ASSERT_EQ(stat(own.c_str(), &wanted), 0);
      EXPECT_EQ(got.st_ino, wanted.st_ino) << "the folder proven is the one held";
      EXPECT_EQ(fcntl(held, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      close(held);
    } else {
      EXPECT_EQ(held, -1);
      EXPECT_EQ(error, c.error) << strerror(error);
    }
  }
  std::system(("rm -rf '" + base + "'").c_str());
}

// A folder the engine makes is made only inside a folder already proven
// the user's own, the folders above it that are missing as well, never by
// its name: nothing of the user's lands in a folder another user could
// change, and nothing is made past the levels asked.
TEST(UsersOwnFolderTest, AFolderIsMadeOnlyInsideOneProvenTheUsersOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user";
  char made[] = "/tmp/make_own_folder_XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string at = made;
  ASSERT_EQ(chmod(at.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((at + "/theirs").c_str(), 0777), 0);
  ASSERT_EQ(chown((at + "/theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod((at + "/theirs").c_str(), 0777), 0);
  close(open((at + "/file").c_str(), O_CREAT | O_WRONLY, 0600));
  const struct Case {
    const char* what;
    std::string path;
    // Counts the missing parents that may be made besides the last folder: with 1, both .cache and
    // the folder in it are made under home, while a/b/c lacks two parents and fails.
    int levels;
    int error;                // 0: made and held
    std::string not_made;     // what must not exist afterwards
  } cases[] = {
      {"two missing folders under the user's own", at + "/home/.cache/DIOPTRA Lathe", 1, 0, ""},
      {"one there already", at + "/home/.cache/DIOPTRA Lathe/", 1, 0, ""},
      {"in another user's folder", at + "/theirs/.cache/DIOPTRA Lathe", 1, EPERM,
       at + "/theirs/.cache"},
      {"more missing than asked", at + "/a/b/c", 1, ENOENT, at + "/a"},
      {"a file on the way", at + "/file/x", 1, ENOTDIR, ""},
  };
  // Must exist before the loop, as the first case may make just one parent. The second case then
  // finds the folder the first one made, here with a trailing slash.
  ASSERT_EQ(mkdir((at + "/home").c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    errno = 0;
    const int held = MakeUsersOwnFolder(c.path, c.levels, &why);
    const int error = errno;
    if (c.error == 0) {
      ASSERT_GE(held, 0) << why;
      struct stat got, want;
      ASSERT_EQ(fstat(held, &got), 0);
      ASSERT_EQ(stat(c.path.c_str(), &want), 0);
      EXPECT_EQ(got.st_ino, want.st_ino);
      // The mask takes in the set-id and sticky bits, so the folder must have exactly 0700.
      EXPECT_EQ(want.st_mode & 07777, 0700u);
      close(held);
    } else {
      EXPECT_EQ(held, -1);
      EXPECT_EQ(error, c.error) << why;
    }
    // Root could write in the other user's folder regardless of its mode, so an absent entry shows
    // that the judgement stopped it, not the kernel. For a/b/c even the first parent must be
    // absent: no partial chain is left.
    if (!c.not_made.empty()) EXPECT_NE(access(c.not_made.c_str(), F_OK), 0) << c.not_made;
  }
  std::system(("rm -rf '" + at + "'").c_str());
}

}  // namespace
}  // namespace dioptra
