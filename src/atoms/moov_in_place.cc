// A rewrite in place of a user's file: one writer at a time, the planned
// steps taken each synced before the next, and the file put back when a
// step fails.
#include "atoms/modify_moov_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "glog/logging.h"
#include "util/files/file_copies.h"
#include "util/files/file_io.h"
#include "util/files/file_records.h"
#include "util/files/same_file.h"
#include "util/files/writer_wait.h"

namespace dioptra {
namespace moov_rewrite {

// The file this thread's rewrite in place read (ModifyInPlace): the plan
// was made from it, and only it may be written. Another user who may write
// its folder may have put another file (a link or a hard link to a file of
// this user's) at its name since it was read.
thread_local const MovieFile* file_read = nullptr;

FormatStatus CheckOpened(const UndoableWrite& file, const std::string& path, uint64_t file_size) {
  if (!file.ok()) return CannotWrite(path, file.error());
  if (file.original_size() != file_size ||
      (file_read != nullptr && !file.IsFile(file_read->device, file_read->inode))) {
    return FormatStatus(FORMAT_FILE_WRITE_ERROR,
                        "The file changed while its movie box was rewritten: " + path);
  }
  return FormatOk();
}

FormatStatus PutBack(UndoableWrite* file, const std::string& path, std::string* record) {
  const std::string cause = file->error();
  const std::string failed = file->Restore();
  if (!failed.empty() && record != nullptr) record->clear();
  if (!failed.empty()) {
    LOG(ERROR) << "Cannot put " << PathsForUser(path)
               << " back as it was before the failed rewrite: "
               << failed;
  }
  return CannotWrite(path, cause);
}

FormatStatus WriteInPlace(const std::string& path, uint64_t file_size, const InPlacePlan& plan,
                          const UndoableWrite::StepObserver* watch, std::string* record) {
  // What may be overwritten: headers, the slot and what is cut off, all of
  // them free space or the boxes just freed.
  uint64_t allowance = UndoableWrite::kMaxKeptBytes;
  if (plan.slot) allowance += plan.slot->size;
  if (plan.end < file_size) allowance += file_size - plan.end;
  UndoableWrite file(path, allowance, watch);
  DIOPTRA_RETURN_IF_ERROR(CheckOpened(file, path, file_size));
  std::string why;
  bool file_fault = false;
  if (record != nullptr && !RecordRewrite(path, file_size, plan, record, &why, &file_fault)) {
    if (file_fault) {
      LOG(ERROR) << "Cannot rewrite " << PathsForUser(path) << " in place: " << why;
      return FormatStatus(FORMAT_FILE_WRITE_ERROR, "Cannot rewrite " + path + " in place: " + why +
                                                       "; the file is left as it is");
    }
    LOG(ERROR) << "Cannot record the rewrite of " << PathsForUser(path)
               << " in the cache folder: " << why;
    return FormatStatus(FORMAT_FILE_WRITE_ERROR,
                        "Cannot rewrite " + path + " in place: its rewrite cannot be recorded in "
                        "the cache folder (" + why + "), and without a record a rewrite cut "
                        "short could not be settled; the file is left as it is");
  }
  // The headers that end the old layout exactly at the new box's place go
  // first, synced on their own: a box size that still reached into the
  // appended bytes would make readers take its inside for boxes.
  bool ok = true;
  for (const auto& header : plan.headers) ok = ok && file.Write(header.first, header.second);
  if (!plan.headers.empty()) ok = ok && file.Sync();
  const std::string& moov = plan.moov;
  if (plan.slot) {
    const Slot& slot = *plan.slot;
    const uint64_t header = Atom::kMinSizeofAtomHeader;
    if (slot.merge) ok = ok && file.Write(slot.at, U32Bytes(slot.size)) && file.Sync();
    ok = ok && file.Write(slot.at + header, moov.substr(header));
    if (slot.size > moov.size()) {
      ok = ok && file.Write(slot.at + moov.size(), FreeSpaceHeader(slot.size - moov.size()));
    }
    ok = ok && file.Sync() && file.Write(slot.at, moov.substr(0, header)) && file.Sync();
  } else {
    ok = ok && file.Write(plan.moov_at, moov) && file.Sync();
  }
  // Stale movie boxes (left by a rewrite a crash ended) before the first
  // one, which readers use until it goes.
  for (auto it = plan.old_moovs.rbegin(); it != plan.old_moovs.rend(); ++it) {
    ok = ok && file.Write(*it + Atom::kSizeOf32bitSize, kFreeType) && file.Sync();
  }
  if (!ok) return PutBack(&file, path, record);
  // The rewrite is complete: a file system that refuses the cut keeps the
  // free space, in a file that plays either way.
  const uint64_t length = std::max<uint64_t>(file_size, plan.moov_at + moov.size());
  if (plan.end < length && !(file.Truncate(plan.end) && file.Sync())) {
    LOG(WARNING) << "The free space at the end of " << PathsForUser(path)
                 << " stays (from offset " << plan.end
                 << "): " << file.error();
  }
  return FormatOk();
}

// The rewrite went into the file that was read, which no longer stands at
// `path`: it is kept, copied from the descriptor, at a visible name in the
// user's cache folder, and the answer says so.
FormatStatus ReplacedWhileRewritten(const std::string& path, const MovieFile& in) {
  const int fd = in.stream != nullptr ? in.stream->descriptor() : -1;
  std::string kept;
  if (fd >= 0) kept = KeepFinishedFile(fd, path, /*copy=*/true);
  std::string text = "Another program replaced the file being written for " + path +
                     " while its movie box was rewritten";
  text += kept.empty() ? std::string("; the rewritten video could not be kept: ") +
                             std::strerror(errno)
                       : "; the finished video is kept at " + kept;
  LOG(ERROR) << PathsForUser(text);
  return FormatStatus(FORMAT_FILE_WRITE_ERROR, text);
}

FormatStatus ModifyInPlace(const MoovModifier& modifier, const std::string& path,
                           const UndoableWrite::StepObserver* watch,
                           const std::function<void()>& on_placed) {
  // One writer of the file at a time: a rewrite an ended process cut is
  // settled to one movie box before this one reads the file, and another
  // writer's is waited for.
  if (SettleRecordsNaming(path, OtherWriterWaitLeft()) != NameSettled::kClear) {
    return FormatStatus(FORMAT_FILE_WRITE_ERROR,
                        "Cannot rewrite " + path + " in place: another writer is still "
                        "rewriting it");
  }
  MovieFile in;
  DIOPTRA_RETURN_IF_ERROR(OpenMovieFile(path, FileByteStream::kReadWrite, &in));
  DIOPTRA_RETURN_IF_ERROR(modifier(MovieBox(in)));
  file_read = &in;
  struct Forget {
    ~Forget() { file_read = nullptr; }
  } forget;
  Placement placement;
  placement.reserve = kMovieBoxReserve;
  placement.on_placed = on_placed;
  bool appended = false;
  // Dropped once the file is settled, whichever way this returns.
  std::string record;
  const std::unique_ptr<std::string, void (*)(std::string*)> drop(
      &record, [](std::string* name) { DropFileRecord(*name); });
  DIOPTRA_RETURN_IF_ERROR(RewriteInPlace(&in, watch, placement, &appended, &record));
  // Another user who may write the folder may have moved the file away and
  // put another at its name meanwhile: the answer must then not call the
  // name rewritten. A fragmented file is rewritten through a copy, whose
  // commit proves the name itself.
  if (!in.fragmented && !NameLeadsToFileOpened(path, in.device, in.inode)) {
    return ReplacedWhileRewritten(path, in);
  }
  if (!appended) return FormatOk();
  // The box just appended follows the boxes it freed. Where they (with free
  // space beside them) are larger than it, it moves into them, as a second
  // rewrite would, and the file ends with it again: so the file never holds
  // more than two movie boxes beyond what it needs.
  MovieFile again;
  if (!OpenMovieFile(path, FileByteStream::kReadWrite, &again).ok() ||
      again.device != in.device || again.inode != in.inode ||
      !FreeRunBeforeExceedsLastMovieBox(again)) {
    return FormatOk();
  }
  file_read = &again;
  LOG(INFO) << "Move moov into the free space before it";
  placement.may_append = false;
  const FormatStatus moved = RewriteInPlace(&again, watch, placement, nullptr, &record);
  // The metadata is in: a failure to move it leaves the file as it was
  // after the first rewrite, which plays.
  if (!moved.ok()) {
    LOG(WARNING) << "The movie box of " << PathsForUser(path)
                 << " stays at the end: " << moved.message_text();
  }
  return FormatOk();
}

}  // namespace moov_rewrite
}  // namespace dioptra
