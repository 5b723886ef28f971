#include "util/files/cache_folder.h"
#include "util/files/file_records_internal.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "util/files/file_io.h"

namespace dioptra {
namespace records {
namespace {

// Symbolic links followed before a chain counts as a loop (the kernel's own
// limit).
constexpr int kMaxLinks = 40;

// The ACL of the folder held by `fd` (O_PATH) as the kernel keeps it
// ("system.posix_acl_access"); empty where it has none beyond its mode bits
// (or the file system keeps none). Read through the descriptor: the kernel
// refuses the attribute calls on an O_PATH descriptor, but its
// /proc/self/fd link reaches the very folder held. Only without /proc is it
// read by `path`, a name in folders the walk has already judged that only
// this user and root can change.
std::string AccessAclOf(int fd, const std::string& path) {
  enum { kDescriptor, kProcLink, kName } how = kDescriptor;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string acl(256, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    constexpr char kAcl[] = "system.posix_acl_access";
    const ssize_t n = how == kDescriptor ? fgetxattr(fd, kAcl, &acl[0], acl.size())
                      : how == kProcLink ? getxattr(link.c_str(), kAcl, &acl[0], acl.size())
                                         : lgetxattr(path.c_str(), kAcl, &acl[0], acl.size());
    if (n >= 0) return acl.substr(0, static_cast<size_t>(n));
    if (errno == ERANGE) {
      acl.resize(acl.size() * 4);
    } else if (how == kDescriptor && errno == EBADF) {
      how = kProcLink;
    } else if (how == kProcLink && errno == ENOENT) {
      how = kName;
    } else {
      break;
    }
  }
  // No ACL (ENODATA), or none kept (EOPNOTSUPP): the mode bits tell all.
  return std::string();
}

// The options of the mount whose device is `device` (its super block's,
// after the " - " of /proc/self/mountinfo), or empty.
std::string MountOptionsOf(dev_t device) {
  std::string table;
  if (!ReadSmallFile("/proc/self/mountinfo", &table)) return std::string();
  const std::string number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  for (size_t at = 0; at < table.size();) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(at, end - at);
    at = end + 1;
    // "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ... - TYPE SOURCE OPTIONS"
    size_t field = line.find(' ');
    if (field == std::string::npos) continue;
    field = line.find(' ', field + 1);
    if (field == std::string::npos || line.compare(field + 1, number.size() + 1, number + " ") != 0) {
      continue;
    }
    const size_t dash = line.find(" - ");
    const size_t options = dash == std::string::npos ? dash : line.rfind(' ');
    if (options == std::string::npos || options < dash + 3) continue;
    return "," + line.substr(options + 1) + ",";
  }
  return std::string();
}

// Whether the owner and modes `st` shows of an entry in the file system of
// the folder held by `fd` tell who may change it. The kernel enforces what
// a disk's driver shows, FAT, exFAT and NTFS too (their mount options set
// one owner and mode for every file, and a mount with umask=0 lets everyone
// write); so does FUSE with default_permissions. Only a FUSE mount that
// lets no other user in (no allow_other: the kernel lets only its mounter,
// this user, reach it) is judged by whose mount it is instead, whatever
// owner and modes it shows (a share showing the server's numbers and
// modes).
bool OwnersTell(int fd, const struct stat& st, uid_t me) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return true;
  if (static_cast<uint64_t>(fs.f_type) != FUSE_SUPER_MAGIC) return true;
  const std::string options = MountOptionsOf(st.st_dev);
  return options.find(",user_id=" + std::to_string(me) + ",") == std::string::npos ||
         options.find(",allow_other,") != std::string::npos;
}

}  // namespace

std::string OthersMayWrite(mode_t mode, const std::string& acl, uid_t me) {
  if (!acl.empty()) {
    // Little-endian: a version, then per entry a tag, its permissions and
    // an id. With a mask, the named entries and the owning group get no
    // more than it.
    constexpr uint16_t kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
    constexpr uint16_t kWrite = 0x02;
    constexpr size_t kHeader = 4, kEntry = 8;
    auto u16 = [&acl](size_t at) {
      return static_cast<uint16_t>(static_cast<unsigned char>(acl[at]) |
                                   (static_cast<unsigned char>(acl[at + 1]) << 8));
    };
    auto u32 = [&u16](size_t at) {
      return static_cast<uint32_t>(u16(at)) | (static_cast<uint32_t>(u16(at + 2)) << 16);
    };
    if (acl.size() < kHeader || (acl.size() - kHeader) % kEntry != 0 || u32(0) != 2) {
      return "it has an access control list this engine cannot read";
    }
    uint16_t mask = 07;
    for (size_t at = kHeader; at < acl.size(); at += kEntry) {
      if (u16(at) == kMask) mask = u16(at + 2);
    }
    for (size_t at = kHeader; at < acl.size(); at += kEntry) {
      const uint16_t tag = u16(at);
      const bool writes = (u16(at + 2) & kWrite) != 0;
      const bool masked_writes = writes && (mask & kWrite) != 0;
      const uint32_t id = u32(at + 4);
      if (tag == kUser && masked_writes && id != me) {
        return "its access control list lets user " + std::to_string(id) + " write it";
      }
      if (tag == kGroup && masked_writes) {
        return "its access control list lets group " + std::to_string(id) + " write it";
      }
      if (tag == kGroupObj && masked_writes) return "its group may write it";
      if (tag == kOther && writes) return "other users may write it";
    }
    return std::string();
  }
  // A group is never the user's alone, whatever its name: a primary group
  // may be shared.
  if ((mode & S_IWGRP) != 0) return "its group may write it";
  if ((mode & S_IWOTH) != 0) return "other users may write it";
  return std::string();
}

namespace {

// Why another user could change what the folder `path`, held by `fd` and
// seen as `st`, holds, or "" where only this user and root can: it must be
// the user's, with no write for anyone else by its mode or its ACL; a
// folder above it may also be root's, written by no one else, or root's
// with the sticky bit (/tmp), where each user may remove or rename only
// their own names. The rule OpenSSH applies to ~/.ssh.
std::string OthersHold(const std::string& path, int fd, const struct stat& st, bool last,
                       uid_t me) {
  std::string why;
  if (st.st_uid != me && (last || st.st_uid != 0)) {
    why = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  } else if (!last && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) {
    // Root's sticky folder on the way (/tmp): whoever may write it, only a
    // name's owner renames or removes it; its ACL would change nothing.
    return std::string();
  } else {
    const std::string others = OthersMayWrite(st.st_mode, AccessAclOf(fd, path), me);
    if (others.empty()) return std::string();
    why = path + ": " + others;
  }
  // The file system's kind is asked only of a folder its owner and modes
  // fail: a walk through the user's own folders asks nothing more.
  return OwnersTell(fd, st, me) ? why : std::string();
}

// The descriptors (O_PATH) of the folders from "/" to the one a walk has
// reached, without links, each closed when the walk lets it go.
class FolderChain {
 public:
  FolderChain() = default;
  FolderChain(const FolderChain&) = delete;
  FolderChain& operator=(const FolderChain&) = delete;
  ~FolderChain() {
    for (const int fd : fds_) close(fd);
  }

  int back() const { return fds_.back(); }
  void push(int fd) { fds_.push_back(fd); }
  // Back to the folder above ("..": the root's own is the root).
  void up() {
    if (fds_.size() <= 1) return;
    close(fds_.back());
    fds_.pop_back();
  }
  // Back to the root.
  void root() {
    while (fds_.size() > 1) up();
  }
  // The folder reached, the walk's end: the caller's to close.
  int release() {
    const int fd = fds_.back();
    fds_.pop_back();
    return fd;
  }

 private:
  std::vector<int> fds_;
};

// The folder `path` (absolute) held open once no one else could change
// what it holds, through any folder or link on the way; or -1 with `*why`
// and errno (see OpenUsersOwnFolder). The links are followed here, each
// judged by its owner: one of another user's may be turned to anywhere.
// Each name is looked up once, through the descriptor of a folder already
// judged one only this user and root can change, or root's sticky one
// where only its owner renames a name: what it means cannot change between
// its judgment and the next step, and nothing is looked up by a full path
// again (on a network home every name in a path costs a request).
int HoldUsersOwnFolder(const std::string& path, std::string* why, bool above = false) {
  why->clear();
  std::vector<std::string> rest;
  auto push_front = [&rest](const std::string& more) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= more.size();) {
      size_t slash = more.find('/', at);
      if (slash == std::string::npos) slash = more.size();
      if (slash > at) parts.push_back(more.substr(at, slash - at));
      at = slash + 1;
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
  };
  push_front(path);
  auto failed = [why](const std::string& text, int cause) {
    *why = text;
    errno = cause;
    return -1;
  };
  std::string at;  // the folder reached, without links; "" for the root
  const uid_t me = geteuid();
  FolderChain chain;
  struct stat st;
  const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root >= 0) chain.push(root);
  if (root < 0 || fstat(root, &st) != 0) {
    const int error = errno;
    return failed(std::string("/: ") + strerror(error), error);
  }
  *why = OthersHold("/", root, st, rest.empty() && !above, me);
  int links = 0;
  while (why->empty() && !rest.empty()) {
    const std::string name = rest.front();
    rest.erase(rest.begin());
    if (name == ".") continue;
    if (name == "..") {
      at = at.substr(0, at.rfind('/') == std::string::npos ? 0 : at.rfind('/'));
      chain.up();
      continue;
    }
    const std::string next = at + "/" + name;
    // Opened as a folder, which mounts an automounted one (a network home
    // the automounter let go) as a lookup through it would; a link or a
    // file is then held as it is.
    constexpr int kHold = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(chain.back(), name.c_str(), kHold | O_DIRECTORY);
    if (fd < 0 && errno == ENOTDIR) fd = openat(chain.back(), name.c_str(), kHold);
    if (fd < 0) {
      const int error = errno;
      return failed(next + ": " + strerror(error), error);
    }
    if (fstat(fd, &st) != 0) {
      const int error = errno;
      close(fd);
      return failed(next + ": " + strerror(error), error);
    }
    if (S_ISLNK(st.st_mode)) {
      // The link held is the one judged and read: its own descriptor, an
      // empty name.
      std::vector<char> target(4096);
      const bool others = st.st_uid != me && st.st_uid != 0 && OwnersTell(chain.back(), st, me);
      const ssize_t n = others ? 0 : readlinkat(fd, "", target.data(), target.size());
      const int error = n < 0 ? errno : ELOOP;
      close(fd);
      if (others) {
        return failed(next + " is a link another user owns (uid " + std::to_string(st.st_uid) + ")",
                      EPERM);
      }
      if (n <= 0 || static_cast<size_t>(n) >= target.size() || ++links > kMaxLinks) {
        return failed(next + ": " + strerror(error), error);
      }
      const std::string to(target.data(), static_cast<size_t>(n));
      if (to[0] == '/') {
        at.clear();
        chain.root();
      }
      push_front(to);
      continue;
    }
    chain.push(fd);
    if (!S_ISDIR(st.st_mode)) return failed(next + " is not a folder", ENOTDIR);
    *why = OthersHold(next, fd, st, rest.empty() && !above, me);
    at = next;
  }
  if (!why->empty()) {
    errno = EPERM;
    return -1;
  }
  return chain.release();
}

// The folder `path` (absolute) held as HoldUsersOwnFolder holds it, made
// first where it is missing, and so the `levels` folders above it where
// they are missing too. Each is made inside the folder above it, held and
// proven the user's own before anything is made there (mkdirat), never by
// its name: another user who swaps a folder on the way meanwhile gets
// nothing of the user's in theirs. Where a folder above cannot be made,
// errno and `*why` tell why (a read-only home), not this one's absence.
int HoldOrMakeUsersOwnFolder(const std::string& asked, int levels, std::string* why,
                             bool above_one = false) {
  std::string path = asked;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const int held = HoldUsersOwnFolder(path, why, above_one);
  if (held >= 0 || errno != ENOENT) return held;
  std::string dir, name;
  SplitFolder(path, &dir, &name);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (name.empty() || name == "." || name == ".." || dir.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Judged as a folder above one of the user's own: root's sticky one
  // (/tmp) takes the user's folder too, where no one else may rename it.
  const int above = levels > 0 ? HoldOrMakeUsersOwnFolder(dir, levels - 1, why, true)
                               : HoldUsersOwnFolder(dir, why, true);
  if (above < 0) return -1;
  // In the held folder only this user and root may rename a name of the
  // user's (root's sticky one included): the folder made stays at its
  // name until the walk below holds it.
  const int made = mkdirat(above, name.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
  close(above);
  if (made != 0) {
    *why = path + ": " + strerror(made);
    errno = made;
    return -1;
  }
  return HoldUsersOwnFolder(path, why, above_one);
}

// A folder `ours` the user's own, made when missing (and the one above
// it): with its slash, or empty with `*cause` (an errno) and, where another
// user could change it, `*why`.
std::string OwnFolder(const std::string& ours, int* cause, std::string* why) {
  *cause = ENOENT;
  why->clear();
  if (ours.empty()) return std::string();
  const int folder = HoldOrMakeUsersOwnFolder(ours, 1, why);
  if (folder < 0) {
    *cause = errno;
    // Only a folder another user could change is named as not the user's.
    if (*cause != EPERM) why->clear();
    return std::string();
  }
  // Asked of the folder proven, not of what its name may lead to now.
  const bool usable = faccessat(folder, ".", W_OK | X_OK, 0) == 0;
  *cause = usable ? 0 : errno;
  close(folder);
  return usable ? ours + "/" : std::string();
}

// The folder of this user's own under the system's temporary folder, for
// when the cache folder is not the user's own.
std::string PrivateFolder() {
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/dioptra-lathe-" +
         std::to_string(geteuid());
}

}  // namespace

std::string CachePath() {
  std::string cache;
  const char* xdg = getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    cache = xdg;
  } else {
    std::string home;
    const char* env = getenv("HOME");
    if (env != nullptr && env[0] == '/') {
      home = env;
    } else {
      std::vector<char> buffer(16384);
      struct passwd entry;
      struct passwd* found = nullptr;
      if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
          found != nullptr && found->pw_dir != nullptr) {
        home = found->pw_dir;
      }
    }
    if (!home.empty()) cache = home + "/.cache";
  }
  return cache.empty() ? std::string() : cache + "/DIOPTRA Lathe";
}

std::string UsableCacheFolder(const std::string& ours) {
  int cause = 0;
  return UsableCacheFolder(ours, &cause);
}

std::string UsableCacheFolder(const std::string& ours, int* cause) {
  std::string why;
  const std::string folder = OwnFolder(ours, cause, &why);
  if (why.empty()) return folder;
  // What another user can change there is not the user's: its records are
  // not acted on, nor are new ones written there.
  const std::string other = PrivateFolder();
  std::string other_why;
  int other_cause = 0;
  const std::string instead = OwnFolder(other, &other_cause, &other_why);
  if (!instead.empty()) {
    LogOnce("cache " + ours, "The cache folder " + ForLog(ours) + " is not the user's own (" +
                                 ForLog(why) + "): no record there is acted on, and the engine keeps its own in " +
                                 ForLog(instead) + " instead");
    return instead;
  }
  LogOnce("cache " + ours,
          "Neither the cache folder " + ForLog(ours) + " (" + ForLog(why) + ") nor " +
              ForLog(other) + " (" +
              ForLog(other_why.empty() ? strerror(other_cause) : other_why) +
              ") is the user's own: the engine keeps no records of its files, and a killed job's "
              "hidden files stay");
  *cause = EPERM;
  return std::string();
}

std::string UserCacheFolder() { return UsableCacheFolder(CachePath()); }

std::string ForLog(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace records

using records::UserCacheFolder;

int OpenUsersOwnFolder(const std::string& path, std::string* why) {
  return records::HoldUsersOwnFolder(path, why);
}

int MakeUsersOwnFolder(const std::string& path, int levels, std::string* why) {
  return records::HoldOrMakeUsersOwnFolder(path, levels, why);
}

std::string WhyNotWrittenThrough(int fd, const std::string& path, int folder) {
  struct statx st;
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_NLINK | STATX_UID | STATX_INO,
            &st) != 0) {
    return path + ": " + strerror(errno);
  }
  if (st.stx_nlink <= 1) return std::string();
  const std::string links = path + " has " + std::to_string(st.stx_nlink) + " links";
  if (st.stx_uid != geteuid()) {
    return links + " and belongs to another user (uid " + std::to_string(st.stx_uid) + ")";
  }
  // The walk goes by the name the kernel knows the file by, the one it
  // was opened through; the caller's spelling only names it.
  std::string real = path;
  std::vector<char> link(4096);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(self.c_str(), link.data(), link.size());
  if (n > 0 && static_cast<size_t>(n) < link.size() && link[0] == '/') {
    real.assign(link.data(), static_cast<size_t>(n));
  }
  if (real.empty() || real[0] != '/') return links + ", and where it lies cannot be told";
  std::string dir, name;
  SplitFolder(real, &dir, &name);
  std::string why;
  const int held = records::HoldUsersOwnFolder(FolderOf(real), &why);
  if (held < 0) return links + " in a folder that is not the user's own (" + why + ")";
  // The walk's folder must be the one written in, and hold the file at
  // that name: otherwise the name written through is not the one judged.
  struct stat proven, used, at;
  const bool same_folder = folder < 0 || (fstat(held, &proven) == 0 && fstat(folder, &used) == 0 &&
                                          proven.st_dev == used.st_dev &&
                                          proven.st_ino == used.st_ino);
  const bool holds = fstatat(held, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISREG(at.st_mode) && at.st_ino == st.stx_ino &&
                     static_cast<uint64_t>(major(at.st_dev)) == st.stx_dev_major &&
                     static_cast<uint64_t>(minor(at.st_dev)) == st.stx_dev_minor;
  close(held);
  if (!same_folder || !holds) return links + ", and its folder no longer holds it at that name";
  return std::string();
}

std::string WhyNotUsersOwnFolder(const std::string& path) {
  std::string why;
  const int folder = records::HoldUsersOwnFolder(path, &why);
  if (folder >= 0) close(folder);
  return why;
}

std::string CacheFolder() {
  const std::string cache = UserCacheFolder();
  if (!cache.empty()) return cache;
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/";
}

}  // namespace dioptra
