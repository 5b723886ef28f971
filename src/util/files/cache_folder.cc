#include "util/files/file_records_internal.h"

#include <linux/magic.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

// Whether the owner and modes `st` shows of a file on the file system of
// `path` tell who may change it. Not where the file system keeps no owners
// (FAT, exFAT, NTFS), nor on a FUSE mount that shows another owner than
// this user (exFAT through FUSE, a share showing the server's numbers):
// the mount decides who reaches it there.
bool OwnersTell(const std::string& path, const struct stat& st) {
  struct statfs fs;
  if (statfs(path.c_str(), &fs) != 0) return true;
  if (!KeepsOwners(static_cast<uint64_t>(fs.f_type))) return false;
  return !(static_cast<uint64_t>(fs.f_type) == FUSE_SUPER_MAGIC && st.st_uid != geteuid());
}

// Why another user could change what the folder `path` (seen as `st`)
// holds, or "" where only this user and root can: it is another user's,
// or others may write it (a shared folder with the sticky bit lets each
// remove only their own names, unless it is the folder itself that must
// be the user's).
std::string OthersHold(const std::string& path, const struct stat& st, bool last) {
  if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
  if (!OwnersTell(path, st)) return std::string();
  const uid_t me = geteuid();
  if (st.st_uid != me && (last || st.st_uid != 0)) {
    return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  // A group of the user's own name is the user's.
  const bool others_write =
      (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != getegid());
  if (others_write && (last || (st.st_mode & S_ISVTX) == 0)) {
    return path + " may be written by other users";
  }
  return std::string();
}

// Why another user could change what the folder `path` (absolute) holds,
// through any folder or link on the way, or "" where no one else can. The
// links are followed here, each judged by its owner: one of another user's
// may be turned to anywhere.
std::string WhoElseHolds(const std::string& path) {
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
  std::string at;  // the folder reached, without links; "" for the root
  struct stat st;
  if (lstat("/", &st) != 0) return std::string("/: ") + strerror(errno);
  std::string why = OthersHold("/", st, rest.empty());
  int links = 0;
  while (why.empty() && !rest.empty()) {
    const std::string name = rest.front();
    rest.erase(rest.begin());
    if (name == ".") continue;
    if (name == "..") {
      at = at.substr(0, at.rfind('/') == std::string::npos ? 0 : at.rfind('/'));
      continue;
    }
    const std::string next = at + "/" + name;
    if (lstat(next.c_str(), &st) != 0) return next + ": " + strerror(errno);
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != geteuid() && st.st_uid != 0 && OwnersTell(at.empty() ? "/" : at, st)) {
        return next + " is a link another user owns (uid " + std::to_string(st.st_uid) + ")";
      }
      std::vector<char> target(4096);
      const ssize_t n = readlink(next.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size() || ++links > kMaxLinks) {
        return next + ": " + strerror(n < 0 ? errno : ELOOP);
      }
      const std::string to(target.data(), static_cast<size_t>(n));
      if (to[0] == '/') at.clear();
      push_front(to);
      continue;
    }
    why = OthersHold(next, st, rest.empty());
    at = next;
  }
  return why;
}

// A folder `ours` the user's own, made when missing: with its slash, or
// empty with `*cause` (an errno) and, where another user could change it,
// `*why`.
std::string OwnFolder(const std::string& ours, int* cause, std::string* why) {
  *cause = ENOENT;
  why->clear();
  if (ours.empty()) return std::string();
  // Where the folder above cannot be made, that is why this one is missing
  // (a read-only home), not its absence.
  const int above = mkdir(FolderOf(ours).c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
  struct stat st;
  if (mkdir(ours.c_str(), 0700) != 0 && errno != EEXIST) {
    *cause = errno == ENOENT && above != 0 ? above : errno;
  } else if (stat(ours.c_str(), &st) != 0) {
    *cause = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    *cause = ENOTDIR;
  } else if (!(*why = WhoElseHolds(ours)).empty()) {
    *cause = EPERM;
  } else if (access(ours.c_str(), W_OK | X_OK) != 0) {
    *cause = errno;
  } else {
    return ours + "/";
  }
  return std::string();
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

std::string CacheFolder() {
  const std::string cache = UserCacheFolder();
  if (!cache.empty()) return cache;
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/";
}

}  // namespace dioptra
