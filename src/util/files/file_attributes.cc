#include "util/files/file_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "glog/logging.h"
#include "util/files/file_io.h"

namespace dioptra {
namespace {

// The owner and group of the file it replaces, where this process may give
// them (root; a group it belongs to); otherwise the file stays this user's,
// as the log says. True when both are kept.
bool KeepOwner(int fd, const struct stat& replaced, const std::string& target) {
  struct stat mine;
  if (fstat(fd, &mine) != 0) return false;
  if (mine.st_uid == replaced.st_uid && mine.st_gid == replaced.st_gid) return true;
  if (fchown(fd, replaced.st_uid, replaced.st_gid) == 0) return true;
  const int refused = errno;
  const bool group_kept = mine.st_gid == replaced.st_gid ||
                          fchown(fd, static_cast<uid_t>(-1), replaced.st_gid) == 0;
  if (mine.st_uid != replaced.st_uid || !group_kept) {
    LOG(WARNING) << "The new " << PathsForUser(target) << " cannot be given the earlier file's owner "
                 << replaced.st_uid << ":" << replaced.st_gid << " (" << strerror(refused)
                 << "); it belongs to " << mine.st_uid << ":"
                 << (group_kept ? replaced.st_gid : mine.st_gid);
  }
  return mine.st_uid == replaced.st_uid && group_kept;
}

// The permission bits of the group owner in a POSIX ACL as the kernel keeps
// it in the attribute "system.posix_acl_access" (little-endian: a version,
// then tag, permissions and id per entry), when the ACL has a mask. With a
// mask the group bits of a file's mode are the mask, not the group owner's
// permissions: a file that keeps the mode but cannot keep the ACL would give
// the group what only the named entries had.
constexpr char kAccessAcl[] = "system.posix_acl_access";

}  // namespace

std::string WhyNotOurOwn(int fd) {
  struct statx st;
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_NLINK | STATX_UID, &st) != 0) {
    return std::string("it cannot be examined: ") + strerror(errno);
  }
  if (st.stx_uid != geteuid()) {
    return "it belongs to another user (uid " + std::to_string(st.stx_uid) + ")";
  }
  if (st.stx_nlink > 1) return "it has " + std::to_string(st.stx_nlink) + " links";
  return std::string();
}

void DropSetIdBits(int fd, const std::string& target) {
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_mode & (S_ISUID | S_ISGID)) == 0) return;
  const std::string whose = WhyNotOurOwn(fd);
  if (!whose.empty()) {
    LOG(WARNING) << PathsForUser(target) << " keeps its set-id bits: " << whose;
  } else if (fchmod(fd, st.st_mode & 0777) != 0) {
    LOG(WARNING) << PathsForUser(target) << " keeps its set-id bits: " << strerror(errno);
  }
}

bool AclGroupOwnerBits(const std::string& acl, mode_t* bits) {
  constexpr uint16_t kGroupObj = 0x04;
  constexpr uint16_t kMask = 0x10;
  constexpr size_t kHeader = 4;
  constexpr size_t kEntry = 8;
  if (acl.size() < kHeader || (acl.size() - kHeader) % kEntry != 0) return false;
  auto u16 = [&acl](size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(acl[at]) |
                                 (static_cast<unsigned char>(acl[at + 1]) << 8));
  };
  bool has_mask = false;
  bool has_group = false;
  for (size_t at = kHeader; at < acl.size(); at += kEntry) {
    const uint16_t tag = u16(at);
    if (tag == kMask) has_mask = true;
    if (tag == kGroupObj) {
      has_group = true;
      *bits = static_cast<mode_t>(u16(at + 2) & 07);
    }
  }
  return has_mask && has_group;
}

namespace {

// The value of the extended attribute `name` of `path`; false with errno
// set.
bool GetAttribute(const std::string& path, const char* name, std::string* value) {
  for (;;) {
    const ssize_t size = getxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) return false;
    value->resize(static_cast<size_t>(size));
    const ssize_t got = getxattr(path.c_str(), name, value->empty() ? nullptr : &(*value)[0],
                                 value->size());
    if (got >= 0) {
      value->resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // grown meanwhile: again
  }
}

// The names of the extended attributes of `path`; empty where it has none
// or the file system keeps none.
std::vector<std::string> AttributeNames(const std::string& path) {
  std::vector<std::string> names;
  std::string list;
  for (;;) {
    const ssize_t size = listxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return names;
    list.resize(static_cast<size_t>(size));
    const ssize_t got = listxattr(path.c_str(), &list[0], list.size());
    if (got >= 0) {
      list.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return names;
  }
  for (size_t at = 0; at < list.size();) {
    const size_t end = list.find('\0', at);
    const size_t stop = end == std::string::npos ? list.size() : end;
    if (stop > at) names.push_back(list.substr(at, stop - at));
    at = stop + 1;
  }
  return names;
}

// Whether the file system of `path` keeps extended attributes at all,
// asked by name: an SMB mount through smbnetfs answers a listing with EIO
// and then fails every call on the whole mount for seconds.
bool KeepsAttributes(const std::string& path) {
  for (const char* name : {kAccessAcl, "user.dioptra.probe"}) {
    if (getxattr(path.c_str(), name, nullptr, 0) >= 0) return true;
    if (errno != ENOTSUP && errno != EOPNOTSUPP) return true;
  }
  return false;
}

// Gives the new file open at `fd` what the earlier file at `target` has and
// ffmpeg, which writes that file in place, would have left it: owner and
// group (where permitted), permission bits, and extended attributes, its ACL
// among them (or none, where the earlier file has none). What the file
// system refuses is logged, the new file still taking the output's place.
}  // namespace

void KeepWhatTheEarlierFileHas(int fd, int earlier_fd, const std::string& target,
                               const struct stat& earlier) {
  // Only the file this process made, as the file system shows it now:
  // where a file system reaches a file by its path, another user may have
  // put a link to a file of the user's at its name.
  const std::string whose = WhyNotOurOwn(fd);
  if (!whose.empty()) {
    LOG(ERROR) << "The new " << PathsForUser(target) << " is given nothing of the earlier file: "
               << whose;
    return;
  }
  // Its attributes are read through the descriptor of the file checked at
  // the start, reopened by the kernel as that very file.
  const std::string held = "/proc/self/fd/" + std::to_string(earlier_fd);
  KeepOwner(fd, earlier, target);
  // Never a set-id bit, whoever owned the earlier file: ffmpeg, which
  // writes it in place, or cp leave none either (the kernel clears them at
  // a write).
  mode_t mode = earlier.st_mode & 0777;
  std::string acl;
  mode_t group_bits = 0;
  const bool has_acl = GetAttribute(held, kAccessAcl, &acl);
  const bool has_no_acl = !has_acl && errno == ENODATA;
  if (has_acl && AclGroupOwnerBits(acl, &group_bits)) mode = (mode & ~070) | (group_bits << 3);
  // A folder's default ACL gives every file made in it an ACL: the earlier
  // file had none, so neither has the one that replaces it (as cp and rsync
  // leave it). Before the mode: with an ACL the group bits are its mask.
  // Only an ACL the new file has is dropped: a file system that keeps none
  // (FAT, which answers for the earlier file that it has none) has nothing
  // to drop and nothing to say about it.
  if (has_no_acl && fgetxattr(fd, kAccessAcl, nullptr, 0) >= 0 &&
      fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP &&
      errno != EOPNOTSUPP) {
    LOG(WARNING) << "The new " << PathsForUser(target) << " cannot drop the ACL its folder gave it: "
                 << strerror(errno);
  }
  struct stat mine;
  if (fstat(fd, &mine) == 0 && (mine.st_mode & 07777) != mode && fchmod(fd, mode) != 0) {
    LOG(WARNING) << "The new " << PathsForUser(target) << " cannot be given the earlier file's permission bits "
                 << std::oct << mode << std::dec << " (" << strerror(errno) << "); it has "
                 << std::oct << (mine.st_mode & 07777) << std::dec;
  }
  if (!KeepsAttributes(held)) return;
  // After the mode: the ACL sets the group bits to its mask again.
  for (const std::string& name : AttributeNames(held)) {
    // The kernel drops a file's capabilities at its first write: ffmpeg
    // writing the earlier file in place would not keep them either.
    if (name == "security.capability") continue;
    std::string value;
    if (!GetAttribute(held, name.c_str(), &value)) {
      LOG(WARNING) << "Cannot read the extended attribute " << name << " of " << PathsForUser(target) << ": "
                   << strerror(errno);
      continue;
    }
    // The new file may have it already (a security label its folder gives).
    std::string have(value.size(), '\0');
    if (fgetxattr(fd, name.c_str(), have.empty() ? nullptr : &have[0], have.size()) ==
            static_cast<ssize_t>(value.size()) &&
        have == value) {
      continue;
    }
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      LOG(WARNING) << "The new " << PathsForUser(target) << " cannot keep the earlier file's extended attribute "
                   << name << ": " << strerror(errno);
    }
  }
}

}  // namespace dioptra
