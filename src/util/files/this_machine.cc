#include "util/files/file_records_internal.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <dirent.h>
#include <linux/fs.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>
#include <string>

#include "glog/logging.h"

namespace dioptra {
namespace records {
namespace {

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool ReadSmallFile(const std::string& path, std::string* contents) {
  // Files of the system (/proc, /sys, /etc), which only root changes.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  contents->clear();
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    contents->append(buffer, static_cast<size_t>(n));
  }
}

std::string ThisHost() {
  char name[256 + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return name;
}

// Read once: it never changes while the machine runs. Never destroyed, for
// a sweep still running at exit.
const std::string& BootId() {
  static const std::string* boot = [] {
    std::string id;
    ReadSmallFile("/proc/sys/kernel/random/boot_id", &id);
    return new std::string(Trimmed(id));
  }();
  return *boot;
}

// The machine's own id, which a new host name does not change and which
// two machines sharing a host name (and a network home) do not share. As
// BootId.
const std::string& MachineId() {
  static const std::string* machine = [] {
    std::string id;
    if (!ReadSmallFile("/etc/machine-id", &id) || Trimmed(id).empty()) {
      ReadSmallFile("/var/lib/dbus/machine-id", &id);
    }
    return new std::string(Trimmed(id));
  }();
  return *machine;
}

const PidNamespace& ThisPidNamespace() {
  // A process never changes its own pid namespace (unshare and setns
  // change only its children's).
  static const PidNamespace* mine = [] {
    auto* ns = new PidNamespace;
    struct stat st;
    if (stat("/proc/self/ns/pid", &st) == 0) {
      ns->device = static_cast<uint64_t>(st.st_dev);
      ns->inode = static_cast<uint64_t>(st.st_ino);
    }
    return ns;
  }();
  return *mine;
}

bool InOtherPidNamespace(const RecordMaker& maker) {
  const PidNamespace& mine = ThisPidNamespace();
  if (maker.pid_namespace == 0 || mine.inode == 0) return false;
  return maker.pid_namespace != mine.inode || maker.pid_namespace_device != mine.device;
}

namespace {

std::string Hex(uint64_t value, int digits) {
  char text[17];
  std::snprintf(text, sizeof(text), "%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

uint64_t LittleEndian(const std::string& bytes, size_t at, int length) {
  uint64_t value = 0;
  for (int i = length - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  }
  return value;
}

// The id udev gives the file system on block device `device`
// (/dev/disk/by-uuid), as FileSystemIdOf gives it; empty without udev.
std::string UdevIdOf(dev_t device) {
  // udev's links, root's; each proved by the device it leads to.
  DIR* dir = opendir("/dev/disk/by-uuid");
  if (dir == nullptr) return std::string();
  std::string found;
  while (const struct dirent* item = readdir(dir)) {
    const std::string name = item->d_name;
    struct stat st;
    if (name[0] == '.' || stat(("/dev/disk/by-uuid/" + name).c_str(), &st) != 0 ||
        !S_ISBLK(st.st_mode) || st.st_rdev != device) {
      continue;
    }
    std::string digits;
    for (const char c : name) {
      if (isxdigit(static_cast<unsigned char>(c))) {
        digits += static_cast<char>(tolower(static_cast<unsigned char>(c)));
      }
    }
    // FAT and exFAT serials ("1234-ABCD") and NTFS's (sixteen digits) are
    // the drivers' serials; the rest are UUIDs.
    found = (digits.size() == 8 || digits.size() == 16 ? "serial:" : "uuid:") + digits;
    break;
  }
  closedir(dir);
  return found;
}

// The serial in the boot sector of block device `device`, where this user
// may read it (udev's links absent).
std::string BootSectorIdOf(dev_t device) {
  std::string uevent;
  const std::string number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  if (!ReadSmallFile("/sys/dev/block/" + number + "/uevent", &uevent)) return std::string();
  const size_t at = uevent.find("DEVNAME=");
  if (at == std::string::npos) return std::string();
  const size_t end = uevent.find('\n', at);
  const std::string name = uevent.substr(at + 8, end == std::string::npos ? end : end - at - 8);
  if (name.empty() || name.find("..") != std::string::npos) return std::string();
  const int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::string();
  // The device the name leads to now must be the mount's own.
  struct stat st;
  std::string sector(512, '\0');
  const bool read = fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device &&
                    pread(fd, &sector[0], sector.size(), 0) == static_cast<ssize_t>(sector.size());
  close(fd);
  return read ? SerialOfBootSector(sector) : std::string();
}

// The id the source of a mount whose device is anonymous (FUSE) gives its
// file system, where this user may read it: the serial in the boot sector
// of the card's device or image it names; the source itself where it names
// a place that is no such disk (a share "host:/path", a folder, a program);
// empty where it names nothing (a bare word, as fusefat gives every mount)
// or a device or image whose first sector cannot be read.
std::string IdOfMountSource(const std::string& source) {
  struct stat st;
  if (!source.empty() && source[0] == '/' && stat(source.c_str(), &st) == 0 &&
      (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    // Looked at before it is opened: an open of anything else (a FIFO, a
    // character device) may act on it.
    const int fd = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::string();
    struct stat opened;
    std::string sector(512, '\0');
    const ssize_t got = fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev &&
                                opened.st_ino == st.st_ino
                            ? pread(fd, &sector[0], sector.size(), 0)
                            : -1;
    close(fd);
    if (got < 0) return std::string();
    sector.resize(static_cast<size_t>(got));
    const std::string serial = SerialOfBootSector(sector);
    if (!serial.empty()) return serial;
  } else if (source.find_first_of("/:") == std::string::npos) {
    return std::string();
  }
  return "source:" + source;
}

}  // namespace

std::string MountSourceIn(const std::string& mountinfo, dev_t device) {
  const std::string number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  size_t line = 0;
  while (line < mountinfo.size()) {
    size_t end = mountinfo.find('\n', line);
    if (end == std::string::npos) end = mountinfo.size();
    // id parent major:minor root mount-point options [optional fields] -
    // type source super-options
    std::vector<std::string> fields;
    for (size_t at = line; at < end;) {
      const size_t space = std::min(mountinfo.find(' ', at), end);
      if (space > at) fields.push_back(mountinfo.substr(at, space - at));
      at = space + 1;
    }
    line = end + 1;
    if (fields.size() < 3 || fields[2] != number) continue;
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 2 >= fields.size()) return std::string();
    // Spaces, tabs, newlines and backslashes are written as octal escapes.
    const std::string& escaped = fields[dash + 2];
    std::string source;
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\' && i + 3 < escaped.size() && escaped[i + 1] >= '0' &&
          escaped[i + 1] <= '3' && escaped[i + 2] >= '0' && escaped[i + 2] <= '7' &&
          escaped[i + 3] >= '0' && escaped[i + 3] <= '7') {
        source += static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 +
                                    (escaped[i + 3] - '0'));
        i += 3;
      } else {
        source += escaped[i];
      }
    }
    return source;
  }
  return std::string();
}

std::string SerialOfBootSector(const std::string& sector) {
  if (sector.size() < 512 || static_cast<unsigned char>(sector[510]) != 0x55 ||
      static_cast<unsigned char>(sector[511]) != 0xaa) {
    return std::string();
  }
  if (sector.compare(3, 8, "EXFAT   ") == 0) return "serial:" + Hex(LittleEndian(sector, 100, 4), 8);
  if (sector.compare(3, 8, "NTFS    ") == 0) return "serial:" + Hex(LittleEndian(sector, 72, 8), 16);
  // FAT32's extended boot record follows its longer parameter block;
  // FAT12 and FAT16's at byte 36. Its signature 0x29 says a serial follows.
  if (sector.compare(82, 5, "FAT32") == 0 && static_cast<unsigned char>(sector[66]) == 0x29) {
    return "serial:" + Hex(LittleEndian(sector, 67, 4), 8);
  }
  if (sector.compare(54, 3, "FAT") == 0 && static_cast<unsigned char>(sector[38]) == 0x29) {
    return "serial:" + Hex(LittleEndian(sector, 39, 4), 8);
  }
  return std::string();
}

std::string FileSystemIdOf(const std::string& folder) {
  // Only told, never acted on: a folder swapped meanwhile gives another id,
  // and the record then waits, its file left as it is.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string id;
  struct statfs fs;
  struct stat st;
  const bool known = fstatfs(fd, &fs) == 0 && fstat(fd, &st) == 0;
  // FS_IOC_GETFSUUID, which C library headers may not have yet.
  struct FsUuid {
    uint8_t length;
    uint8_t uuid[16];
  } uuid = {};
  uuid.length = sizeof(uuid.uuid);
  if (known && ioctl(fd, _IOR(0x15, 0, FsUuid), &uuid) == 0 && uuid.length > 0 &&
      uuid.length <= sizeof(uuid.uuid)) {
    std::string digits;
    bool zero = true;
    for (int i = 0; i < uuid.length; ++i) {
      digits += Hex(uuid.uuid[i], 2);
      zero = zero && uuid.uuid[i] == 0;
    }
    if (!zero) id = "uuid:" + digits;
  }
  uint32_t serial = 0;
  if (known && id.empty() && static_cast<uint64_t>(fs.f_type) == MSDOS_SUPER_MAGIC &&
      ioctl(fd, FAT_IOCTL_GET_VOLUME_ID, &serial) == 0) {
    id = "serial:" + Hex(serial, 8);
  }
  close(fd);
  // A disk's own device (not the anonymous ones of FUSE over a file, of
  // network file systems, of btrfs subvolumes): exFAT and NTFS through
  // FUSE (fuseblk), a kernel exFAT.
  if (known && id.empty() && major(st.st_dev) != 0) {
    id = BootSectorIdOf(st.st_dev);
    if (id.empty()) id = UdevIdOf(st.st_dev);
  }
  // An anonymous device (FUSE over an image file or a card's device, as
  // fusefat mounts one; a network share): the kernel tells nothing of the
  // file system, but the mount's source may name what it reads.
  std::string mountinfo;
  if (known && id.empty() && major(st.st_dev) == 0 &&
      !StableIds(static_cast<uint64_t>(fs.f_type)) &&
      ReadSmallFile("/proc/self/mountinfo", &mountinfo)) {
    id = IdOfMountSource(MountSourceIn(mountinfo, st.st_dev));
  }
  return id;
}

void LogOnce(const std::string& key, const std::string& what) {
  static std::mutex mutex;
  static auto* said = new std::set<std::string>();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!said->insert(key).second) return;
  }
  LOG(WARNING) << what;
}

bool ProcessState(pid_t pid, char* state, uint64_t* start_time) {
  std::string stat;
  // This process by /proc/self: a /proc mounted for another pid namespace
  // (a sandbox that kept its parent's) numbers it otherwise.
  const std::string whose = pid == getpid() ? "self" : std::to_string(pid);
  if (!ReadSmallFile("/proc/" + whose + "/stat", &stat)) return false;
  // The command name (field 2) may hold spaces and parentheses: the fields
  // that follow start after its last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    errno = EINVAL;
    return false;
  }
  const char* at = stat.c_str() + close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (*at == ' ') ++at;
    if (*at == '\0') {
      errno = EINVAL;
      return false;
    }
    if (field == 3) *state = *at;
    if (field == 22) {
      *start_time = strtoull(at, nullptr, 10);
      return true;
    }
    while (*at != ' ' && *at != '\0') ++at;
  }
  return false;
}

bool StableIds(uint64_t type) {
  switch (type) {
    case FUSE_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CODA_SUPER_MAGIC:
    case NCP_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case 0x00c36400:  // ceph
    case 0x47504653:  // GPFS
    case 0x0bd00bd0:  // Lustre
      return false;
    default:
      return true;
  }
}

bool KeepsOwners(uint64_t type) {
  switch (type) {
    case MSDOS_SUPER_MAGIC:
    case 0x2011bab0:  // exFAT
    case 0x5346544e:  // NTFS
    case 0x7366746e:  // NTFS (ntfs3)
      return false;
    default:
      return true;
  }
}

bool SharesLocksOnThisMachine(uint64_t type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

uint64_t FileSystemOf(const std::string& folder) {
  // Only told: a settle looks through the folder it holds (HeldFolder).
  struct statfs st;
  if (statfs(folder.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_type);
}

bool ThisMachine(const RecordMaker& maker) {
  if (!maker.machine.empty() && !MachineId().empty()) return maker.machine == MachineId();
  return maker.host == ThisHost();
}

}  // namespace records

}  // namespace dioptra
