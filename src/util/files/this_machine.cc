#include "util/files/file_records_internal.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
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
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return false;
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
