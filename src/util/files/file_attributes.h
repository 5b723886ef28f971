// What a new file that replaces an output keeps of the earlier file: owner
// and group where this process may give them, permission bits, extended
// attributes and so the ACL (or none, where the earlier file had none).
#ifndef UTIL_FILES_FILE_ATTRIBUTES_H_
#define UTIL_FILES_FILE_ATTRIBUTES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace dioptra {

// Gives the new file open at `fd` what the earlier file held at `earlier_fd`
// (a descriptor of any kind, O_PATH included: the file checked when the job
// began, never looked up by its name again), as `earlier` shows it, has and
// ffmpeg, which writes that file in place, would have left it. `target`
// names it in the log. Never a set-user-id or set-group-id bit where the
// earlier file is another user's or its owner or group cannot be kept: the
// kernel clears them on any write by another user. What the file system
// refuses is logged.
void KeepWhatTheEarlierFileHas(int fd, int earlier_fd, const std::string& target,
                               const struct stat& earlier);

// The permission bits of the group owner in a POSIX ACL as the kernel keeps
// it in "system.posix_acl_access", when the ACL has a mask. False when it
// has none, or the bytes are no such ACL.
bool AclGroupOwnerBits(const std::string& acl, mode_t* bits);

}  // namespace dioptra

#endif  // UTIL_FILES_FILE_ATTRIBUTES_H_
