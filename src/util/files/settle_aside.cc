#include "util/files/file_records_internal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "glog/logging.h"
#include "util/files/file_io.h"

namespace dioptra {
namespace records {

// The earlier file an ended process moved aside while it replaced it: put
// back where its name is free (a cut between the two renames); where the
// name holds another file, the new file took it, and the aside copy goes.
Outcome SettleAside(const std::string& name, const FileRecord& record,
                    const FileRecord::Aside& aside, int* count) {
  FileId id;
  const Found found = Locate(record.file, &id);
  if (found == Found::kNoFolder || found == Found::kError) return LogWhyRecordWaits(name, found, record);
  if (found != Found::kRecordedFile) return Outcome::kDone;
  FileId there;
  const bool taken = Identify(aside.original, &there);
  if (!taken && errno != ENOENT) return LogWhyRecordWaits(name, Found::kError, record);
  if (!taken) {
    if (RenameNoReplace(record.file.path, aside.original)) {
      SyncFolderOf(aside.original);
      LOG(WARNING) << "Put " << aside.original << " back: " << Maker(record.maker)
                   << " had moved it aside to " << record.file.path << " to replace it";
      ++*count;
      return Outcome::kDone;
    }
    // Gone since it was found (its folder there to say so).
    if (errno == ENOENT && IsKnownGone(record.file.path)) return Outcome::kDone;
    if (errno != EEXIST) {
      LOG(WARNING) << "Cannot put " << aside.original << " back from " << record.file.path << ": "
                   << strerror(errno);
      return Outcome::kWait;
    }
  }
  // The name holds a file: the new one, or (a hard link) this very file.
  if (taken && there.device == id.device && there.inode == id.inode) return Outcome::kDone;
  if (unlink(record.file.path.c_str()) != 0) {
    if (errno == ENOENT && IsKnownGone(record.file.path)) return Outcome::kDone;
    LOG(WARNING) << "Cannot remove the earlier " << aside.original << ", moved aside to "
                 << record.file.path << " by " << Maker(record.maker) << ": " << strerror(errno);
    return Outcome::kWait;
  }
  LOG(INFO) << "Removed the earlier " << aside.original << ", moved aside to " << record.file.path
            << " by " << Maker(record.maker) << ": the new file holds the name";
  ++*count;
  return Outcome::kDone;
}

}  // namespace records

}  // namespace dioptra
