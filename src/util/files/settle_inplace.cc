#include "util/files/file_records_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "glog/logging.h"
#include "util/files/file_io.h"
#include "util/files/undoable_write.h"

namespace dioptra {
namespace records {
namespace {

constexpr uint64_t kHeader = 8;

std::string FreeHeader(uint64_t size) {
  std::string header(8, '\0');
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(size >> (24 - 8 * i));
  return header.replace(4, 4, "free");
}

bool IsFree(const TopLevelBox& box) { return box.type == "free" || box.type == std::string(4, '\0'); }

// The top-level box that starts at `at`, or none.
const TopLevelBox* BoxAt(const std::vector<TopLevelBox>& boxes, uint64_t at) {
  for (const TopLevelBox& box : boxes) {
    if (box.at == at) return &box;
  }
  return nullptr;
}

// Whether the `length` bytes at `at` have the checksum `sum`; false also
// where they cannot be read.
bool Holds(int fd, uint64_t at, uint64_t length, uint64_t sum) {
  uint64_t found = 0;
  return SumOfBytes(fd, at, length, &found) && found == sum;
}

// The state of a file whose rewrite in place an ended process cut short,
// as its record proves it: where the file is, byte for byte, in one of the
// states the rewrite passes through.
enum class State {
  kNewBoxWhole,    // finished by freeing the earlier boxes
  kNewBoxPartial,  // undone by cutting off or freeing what was written
  kUntouched,      // a record of an earlier form, nothing written yet
  kNone,           // in none of them: someone else changed the file
};

struct Reading {
  uint64_t size = 0;
  std::vector<TopLevelBox> boxes;
  uint64_t boxes_end = 0;
  State state = State::kNone;
  // Why it is in none of the states.
  const char* differs = nullptr;
};

// Reads the file's top-level boxes and tells its state. The new box is
// proved by its checksum where it stands whole in the chain of boxes; the
// earlier one (a record of an earlier form has none) by the checksum of
// all but its header, which the rewrite turns into a free box's; and the
// boxes end where the record says the state leaves them.
void ReadState(int fd, uint64_t size, const FileRecord::Rewrite& rewrite, Reading* reading) {
  reading->size = size;
  const std::vector<TopLevelBox>& boxes = reading->boxes;
  const TopLevelBox* fresh = BoxAt(boxes, rewrite.at);
  const bool whole = fresh != nullptr && fresh->type == "moov" && fresh->size == rewrite.size &&
                     Holds(fd, rewrite.at, rewrite.size, rewrite.sum);
  const uint64_t before = rewrite.size_before < 0 ? 0 : static_cast<uint64_t>(rewrite.size_before);
  const uint64_t grown =
      rewrite.proved ? rewrite.grown : std::max(before, rewrite.at + rewrite.size);
  const bool chain_whole = reading->boxes_end == size;
  if (rewrite.size_before < 0) {
    reading->differs = "the record does not say its size before";
    return;
  }
  if (!rewrite.proved) {
    // Only the new box can be proved: the file is taken for the recorded
    // one where that box stands whole, or where nothing was written yet.
    if (whole && chain_whole && (size == grown || size == rewrite.end)) {
      reading->state = State::kNewBoxWhole;
    } else if (rewrite.room == 0 && size == before && rewrite.at >= size) {
      reading->state = State::kUntouched;
    } else {
      reading->differs = "a record of an earlier release proves only the new movie box, which "
                         "is not whole";
    }
    return;
  }
  const TopLevelBox* earlier = BoxAt(boxes, rewrite.earlier_at);
  // Whatever its type: a type half turned into "free" (a power cut) is no
  // other box.
  const bool earlier_holds =
      earlier != nullptr && earlier->size == rewrite.earlier_size &&
      rewrite.earlier_size >= kHeader &&
      Holds(fd, rewrite.earlier_at + kHeader, rewrite.earlier_size - kHeader, rewrite.earlier_sum);
  if (whole) {
    // The earlier box is free space by now, or cut off with the free space
    // after the new box.
    const bool earlier_cut = size == rewrite.end && rewrite.earlier_at >= size;
    if (!chain_whole || (size != grown && size != rewrite.end)) {
      reading->differs = "its boxes do not end where the rewrite leaves them";
    } else if (!earlier_holds && !earlier_cut) {
      reading->differs = "the movie box it held before is not there";
    } else {
      reading->state = State::kNewBoxWhole;
    }
    return;
  }
  // Not whole: the earlier box is still the one readers use, the first.
  const TopLevelBox* first = nullptr;
  for (const TopLevelBox& box : boxes) {
    if (box.type == "moov") {
      first = &box;
      break;
    }
  }
  if (!earlier_holds || first != earlier || earlier->type != "moov") {
    reading->differs = "it holds neither the new movie box whole nor the earlier one";
    return;
  }
  if (rewrite.room == 0) {
    // What was appended of the new box follows the last whole box, and no
    // whole box starts where the file ended before.
    bool appended_box = false;
    for (const TopLevelBox& box : boxes) appended_box = appended_box || box.at >= before;
    if (size < before || size > grown || appended_box ||
        (size > rewrite.at && reading->boxes_end != rewrite.at)) {
      reading->differs = "its size or boxes are none the rewrite gives it";
      return;
    }
  } else if (size != before || !chain_whole || BoxAt(boxes, rewrite.at) == nullptr) {
    reading->differs = "its size or boxes are none the rewrite gives it";
    return;
  }
  reading->state = State::kNewBoxPartial;
}

// Whether the file found at a record's path, which differs from every state
// of the rewrite, is proved to be the recorded one (its number kept across
// mounts, or its birth time known): changed since, never to come back.
// Elsewhere (a card whose clone is in, FUSE mounts) the file the record
// means may come back.
bool ProvedSameFile(const FileId& id, const RecordedFile& file) {
  return file.stable_id && id.stable && (file.inode != 0 || (file.birth != 0 && id.birth != 0));
}

}  // namespace

// The file whose movie box an ended process was rewriting in place: the
// rewrite is finished where its new box is whole (the earlier movie boxes
// become free space, and free space after the last box in use is cut off),
// else undone (what it appended is cut off, a box it began in free space
// is free space again), so that the file holds exactly one movie box. It is
// acted on only where it is, byte for byte, in one of the states the record
// describes; otherwise it is left alone, and the record kept where the file
// it means may come back.
Outcome SettleRewrite(std::string* name, const FileRecord& record,
                      const FileRecord::Rewrite& rewrite, int* count) {
  // Proved and rewritten through one descriptor of its folder (HeldFolder);
  // what is written is decided by the file's own bytes, read through the
  // descriptor that writes them.
  const HeldFolder folder(record.file.path);
  FileId id;
  const Found found = Locate(record.file, &id, folder.file());
  if (found == Found::kNoFolder || found == Found::kError) {
    return LogWhyRecordWaits(*name, found, record);
  }
  if (found == Found::kNothing) {
    // Gone from the volume it was on; elsewhere (another card of the same
    // kind in, a mount that keeps no numbers) it may come back.
    const uint64_t volume = folder.fd() >= 0 ? VolumeIdOf(folder.fd()) : 0;
    const bool same_volume = rewrite.proved && rewrite.volume != 0
                                 ? volume == rewrite.volume
                                 : record.file.stable_id;
    if (same_volume) return Outcome::kDone;
    LogOnce(*name, Maker(record.maker) + " was rewriting the movie box of " + record.file.path +
                      ", which is not there now (another drive in?): the record " + *name +
                      " waits for it");
    return Outcome::kWait;
  }
  if (found == Found::kOther) {
    if (record.file.stable_id && id.stable && id.device == record.file.device) {
      LOG(WARNING) << Maker(record.maker) << " was rewriting the movie box of " << record.file.path
                   << ", which another file has replaced since; it is left as it is";
      return Outcome::kDone;
    }
    LogOnce(*name, Maker(record.maker) + " was rewriting the movie box of " + record.file.path +
                      ", where another file is now (another drive in?): it is left as it is, "
                      "and the record " + *name + " waits for the file it means");
    return Outcome::kWait;
  }
  // Only one settle acts on the record, locks or not.
  Outcome otherwise;
  if (!ClaimRecord(name, record, &otherwise)) return otherwise;
  const std::string& claimed = *name;
  const int fd =
      open(folder.file().c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && IsKnownGone(folder.file())) return Outcome::kDone;
    if (errno == EACCES || errno == EROFS || errno == ELOOP) {
      LOG(WARNING) << Maker(record.maker) << " was rewriting the movie box of " << record.file.path
                   << ", which cannot be opened for writing now (" << strerror(errno)
                   << "); it is left as it is";
      return Outcome::kDone;
    }
    return LogWhyRecordWaits(claimed, Found::kError, record);
  }
  const uint64_t volume = VolumeIdOf(fd);
  if (rewrite.proved && rewrite.volume != 0 && volume != 0 && volume != rewrite.volume) {
    close(fd);
    LogOnce(claimed, Maker(record.maker) + " was rewriting the movie box of " + record.file.path +
                         ", which is on another volume now: it is left as it is, and the "
                         "record " + claimed + " waits for the volume it means");
    return Outcome::kWait;
  }
  struct stat st;
  Reading reading;
  if (fstat(fd, &st) != 0 || !ReadTopLevelBoxes(fd, static_cast<uint64_t>(st.st_size),
                                                &reading.boxes, &reading.boxes_end)) {
    close(fd);
    return LogWhyRecordWaits(claimed, Found::kError, record);
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  ReadState(fd, size, rewrite, &reading);
  const std::vector<TopLevelBox>& boxes = reading.boxes;
  if (reading.state == State::kNone) {
    close(fd);
    if (ProvedSameFile(id, record.file)) {
      LOG(WARNING) << Maker(record.maker) << " was rewriting the movie box of " << record.file.path
                   << ", which has changed since (" << reading.differs
                   << "); it is left as it is";
      return Outcome::kDone;
    }
    LogOnce(claimed, Maker(record.maker) + " was rewriting the movie box of " + record.file.path +
                         ", which is not the file it rewrote now (" + reading.differs +
                         "): it is left as it is, and the record " + claimed +
                         " waits for that file");
    return Outcome::kWait;
  }
  if (reading.state == State::kUntouched) {
    close(fd);
    LOG(INFO) << Maker(record.maker) << " was about to rewrite the movie box of "
              << record.file.path << " when it ended; nothing of it was written";
    return Outcome::kDone;
  }
  bool ok = true;
  std::string settled;
  if (reading.state == State::kNewBoxWhole) {
    // The earlier boxes became free space, the first one last: any of them
    // may still be a movie box.
    for (const TopLevelBox& box : boxes) {
      if (box.type == "moov" && box.at != rewrite.at) {
        ok = ok && PwriteAll(fd, box.at + 4, "free", 4);
      }
    }
    ok = ok && fsync(fd) == 0;
    // Free space after the last box in use goes, as the rewrite would have
    // cut it.
    bool free_after = size > rewrite.end && reading.boxes_end == size;
    for (const TopLevelBox& box : boxes) {
      if (box.at + box.size > rewrite.end && (box.at < rewrite.end || !IsFree(box))) {
        free_after = false;
      }
    }
    if (ok && free_after) {
      ok = ftruncate(fd, static_cast<off_t>(rewrite.end)) == 0 && fsync(fd) == 0;
    }
    settled = "finished it: the new movie box stands";
  } else {
    const bool appended = rewrite.room == 0;
    if (appended) {
      // What was appended of the new box goes; the free box that covers
      // the bytes an earlier cut left stays.
      if (size > rewrite.at) ok = ftruncate(fd, static_cast<off_t>(rewrite.at)) == 0;
    } else {
      // A header that made the free space a movie box before the box was
      // whole turns it back.
      const TopLevelBox* slot = BoxAt(boxes, rewrite.at);
      if (slot != nullptr && slot->type == "moov") {
        const std::string header = FreeHeader(rewrite.room);
        ok = PwriteAll(fd, rewrite.at, header.data(), header.size());
      }
    }
    // A stale movie box an earlier cut left after the one readers use goes
    // too, as the rewrite would have freed it.
    for (const TopLevelBox& box : boxes) {
      if (box.type != "moov" || box.at == rewrite.at || box.at == rewrite.earlier_at ||
          (appended && box.at >= rewrite.at)) {
        continue;
      }
      ok = ok && PwriteAll(fd, box.at + 4, "free", 4);
    }
    ok = ok && fsync(fd) == 0;
    settled = "undid it: the earlier movie box stands";
  }
  const int error = errno;
  close(fd);
  if (!ok) {
    LOG(ERROR) << "Cannot settle the rewrite of the movie box of " << record.file.path << " that "
               << Maker(record.maker) << " cut short: " << strerror(error);
    return Outcome::kWait;
  }
  LOG(WARNING) << Maker(record.maker) << " was rewriting the movie box of " << record.file.path
               << " when it ended; " << settled;
  ++*count;
  return Outcome::kDone;
}

}  // namespace records
}  // namespace dioptra
