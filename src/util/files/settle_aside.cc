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
Outcome SettleAside(const std::string& name, const FileRecord& record, int* count) {
  FileId id;
  const Found found = Locate(record.path, record, &id);
  if (found == Found::kNoFolder || found == Found::kError) return LogWhyRecordWaits(name, found, record);
  if (found != Found::kRecordedFile) return Outcome::kDone;
  FileId there;
  const bool taken = Identify(record.original, &there);
  if (!taken && errno != ENOENT) return LogWhyRecordWaits(name, Found::kError, record);
  if (!taken) {
    if (RenameNoReplace(record.path, record.original)) {
      SyncFolderOf(record.original);
      LOG(WARNING) << "Put " << record.original << " back: " << Maker(record)
                   << " had moved it aside to " << record.path << " to replace it";
      ++*count;
      return Outcome::kDone;
    }
    // Gone since it was found (its folder there to say so).
    if (errno == ENOENT && IsKnownGone(record.path)) return Outcome::kDone;
    if (errno != EEXIST) {
      LOG(WARNING) << "Cannot put " << record.original << " back from " << record.path << ": "
                   << strerror(errno);
      return Outcome::kWait;
    }
  }
  // The name holds a file: the new one, or (a hard link) this very file.
  if (taken && there.device == id.device && there.inode == id.inode) return Outcome::kDone;
  if (unlink(record.path.c_str()) != 0) {
    if (errno == ENOENT && IsKnownGone(record.path)) return Outcome::kDone;
    LOG(WARNING) << "Cannot remove the earlier " << record.original << ", moved aside to "
                 << record.path << " by " << Maker(record) << ": " << strerror(errno);
    return Outcome::kWait;
  }
  LOG(INFO) << "Removed the earlier " << record.original << ", moved aside to " << record.path
            << " by " << Maker(record) << ": the new file holds the name";
  ++*count;
  return Outcome::kDone;
}

}  // namespace records

}  // namespace dioptra
