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
// names it in the log. Never a set-user-id or set-group-id bit, whoever
// owned the earlier file: the kernel clears them at ffmpeg's write. Nothing
// at all where the file at `fd` is not this process's own with one link
// (WhyNotOurOwn): the mode, owner, ACL and attributes of another file are
// never changed. What the file system refuses is logged.
void KeepWhatTheEarlierFileHas(int fd, int earlier_fd, const std::string& target,
                               const struct stat& earlier);

// Why the file open at `fd`, as the file system shows it now (not the
// kernel's cache), is not one whose mode, owner or attributes this process
// may change: another user's, or one of more links (another name of a
// file, which may be a file of the user's elsewhere). "" where it may.
std::string WhyNotOurOwn(int fd);

// Clears the set-user-id and set-group-id bits of the file open at `fd`,
// just written as `target`, where it has any and is this process's own
// with one link (WhyNotOurOwn); the kernel leaves them at a write by root,
// or a set-group-id bit without the group's execute bit.
void DropSetIdBits(int fd, const std::string& target);

// The permission bits of the group owner in a POSIX ACL as the kernel keeps
// it in "system.posix_acl_access", when the ACL has a mask. False when it
// has none, or the bytes are no such ACL.
bool AclGroupOwnerBits(const std::string& acl, mode_t* bits);

}  // namespace dioptra

#endif  // UTIL_FILES_FILE_ATTRIBUTES_H_
