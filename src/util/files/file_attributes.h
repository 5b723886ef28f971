// What a new file that replaces an output keeps of the earlier file: owner
// and group where this process may give them, permission bits, extended
// attributes and so the ACL (or none, where the earlier file had none).
#ifndef UTIL_FILES_FILE_ATTRIBUTES_H_
#define UTIL_FILES_FILE_ATTRIBUTES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace dioptra {

// Gives the new file open at `fd` what the earlier file at `target` (as
// `earlier` shows it) has and ffmpeg, which writes that file in place,
// would have left it. What the file system refuses is logged.
void KeepWhatTheEarlierFileHas(int fd, const std::string& target, const struct stat& earlier);

// The permission bits of the group owner in a POSIX ACL as the kernel keeps
// it in "system.posix_acl_access", when the ACL has a mask. False when it
// has none, or the bytes are no such ACL.
bool AclGroupOwnerBits(const std::string& acl, mode_t* bits);

}  // namespace dioptra

#endif  // UTIL_FILES_FILE_ATTRIBUTES_H_
