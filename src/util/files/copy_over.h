// The copy route of an output that no rename can put in place (written in
// the user's cache folder, across devices, some FUSE mounts), and the steps
// it shares with the rename route. The public face is output_files.h.
#ifndef UTIL_FILES_COPY_OVER_H_
#define UTIL_FILES_COPY_OVER_H_

#include <sys/types.h>

#include <functional>
#include <string>

#include "util/files/output_files.h"

namespace dioptra {

// Copies the registered `temp` over its output through a descriptor of
// the target itself, which keeps its inode, owner, mode, attributes and
// links. The room is reserved first; where no reservation holds, the
// earlier file is emptied first. From the first change of the earlier file
// until the copy is complete and synced, `temp` is recorded as the only
// whole copy, with what the earlier file was just before, so that the next
// start finishes a cut copy. `on_placed` runs once the copy is complete and
// synced. On failure the finished file is kept at a visible name in the
// cache folder (KeepFinishedFile).
CommitResult CopyInto(const NewFile& temp, const std::function<void()>& on_placed);

// The registered `temp` opened through the descriptor of its creation and
// forced to the device. -1 with errno set.
int OpenSyncedTempFile(const NewFile& temp);

// Copies the registered `temp` to its output, created here and now with
// `mode`: where anything already is, EEXIST and nothing written. Until the
// copy is whole, `temp` is recorded as the file that belongs at `target`
// (MarkTempFileFinished), so that a crash leaves nothing cut there for
// good. Where the copy fails, `temp` is removed as well.
bool CopyToNewFile(const NewFile& temp, mode_t mode);

// A result that failed with `error` (errno holds it too), and one that
// succeeded by `how`.
CommitResult CommitFailed(int error);
CommitResult CommitDone(CommitResult::How how);

}  // namespace dioptra

#endif  // UTIL_FILES_COPY_OVER_H_
