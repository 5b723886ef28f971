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

// Whether the `rewrite.size` bytes at `rewrite.at` are the new movie box
// the record names.
bool NewBoxIsWhole(int fd, uint64_t size, const FileRecord::Rewrite& rewrite) {
  if (rewrite.size < 8 || rewrite.at > size ||
      rewrite.size > size - rewrite.at) {
    return false;
  }
  std::string chunk(1 << 16, '\0');
  uint64_t sum = kRewriteSumStart;
  for (uint64_t done = 0; done < rewrite.size;) {
    const size_t length =
        static_cast<size_t>(std::min<uint64_t>(chunk.size(), rewrite.size - done));
    if (!PreadAll(fd, rewrite.at + done, &chunk[0], length)) return false;
    sum = RewriteSum(chunk.data(), length, sum);
    done += length;
  }
  return sum == rewrite.sum;
}

std::string FreeHeader(uint64_t size) {
  std::string header(8, '\0');
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(size >> (24 - 8 * i));
  return header.replace(4, 4, "free");
}

bool IsFree(const TopLevelBox& box) { return box.type == "free" || box.type == std::string(4, '\0'); }

}  // namespace

// The file whose movie box an ended process was rewriting in place: the
// rewrite is finished where its new box is whole (the earlier movie boxes
// become free space, and free space after the last box in use is cut off),
// else undone (what it appended is cut off, a box it began in free space
// is free space again), so that the file holds exactly one movie box. The
// record names every state the rewrite passes through: a file in none of
// them (another size, no earlier box to fall back on) was changed since by
// someone else and is left alone.
Outcome SettleRewrite(const std::string& name, const FileRecord& record,
                      const FileRecord::Rewrite& rewrite, int* count) {
  FileId id;
  const Found found = Locate(record.file, &id);
  if (found == Found::kNoFolder || found == Found::kError) {
    return LogWhyRecordWaits(name, found, record);
  }
  if (found != Found::kRecordedFile) return Outcome::kDone;
  const int fd =
      open(record.file.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && IsKnownGone(record.file.path)) return Outcome::kDone;
    if (errno == EACCES || errno == EROFS || errno == ELOOP) {
      LOG(WARNING) << Maker(record.maker) << " was rewriting the movie box of " << record.file.path
                   << ", which cannot be opened for writing now (" << strerror(errno)
                   << "); it is left as it is";
      return Outcome::kDone;
    }
    return LogWhyRecordWaits(name, Found::kError, record);
  }
  struct stat st;
  std::vector<TopLevelBox> boxes;
  uint64_t boxes_end = 0;
  if (fstat(fd, &st) != 0 ||
      !ReadTopLevelBoxes(fd, static_cast<uint64_t>(st.st_size), &boxes, &boxes_end)) {
    close(fd);
    return LogWhyRecordWaits(name, Found::kError, record);
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t earlier = rewrite.size_before < 0 ? 0 : static_cast<uint64_t>(rewrite.size_before);
  const uint64_t grown = std::max(earlier, rewrite.at + rewrite.size);
  const bool appended = rewrite.room == 0;
  const bool whole = NewBoxIsWhole(fd, size, rewrite);
  int others = 0;
  for (const TopLevelBox& box : boxes) others += box.type == "moov" && box.at != rewrite.at;
  const char* left_alone = nullptr;
  // An append cut short (a power cut) leaves any size in between.
  if (rewrite.size_before < 0 || (size != rewrite.end && (size < earlier || size > grown))) {
    left_alone = "its size is none the rewrite gives it";
  } else if (!whole && others == 0) {
    left_alone = "it holds neither the new movie box whole nor the earlier one";
  }
  if (left_alone != nullptr) {
    LOG(WARNING) << Maker(record.maker) << " was rewriting the movie box of " << record.file.path
                 << ", which has changed since (" << left_alone << "); it is left as it is";
    close(fd);
    return Outcome::kDone;
  }
  bool ok = true;
  std::string done;
  if (whole) {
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
    bool free_after = size > rewrite.end && boxes_end == size;
    for (const TopLevelBox& box : boxes) {
      if (box.at + box.size > rewrite.end && (box.at < rewrite.end || !IsFree(box))) {
        free_after = false;
      }
    }
    if (ok && free_after) {
      ok = ftruncate(fd, static_cast<off_t>(rewrite.end)) == 0 && fsync(fd) == 0;
    }
    done = "finished it: the new movie box stands";
  } else {
    if (appended) {
      // What was appended of the new box goes; the free box that covers
      // the bytes an earlier cut left stays.
      if (size > rewrite.at) ok = ftruncate(fd, static_cast<off_t>(rewrite.at)) == 0;
    } else {
      // A header that made the free space a movie box before the box was
      // whole turns it back.
      char type[4];
      if (rewrite.at + 8 <= size && PreadAll(fd, rewrite.at + 4, type, 4) &&
          memcmp(type, "moov", 4) == 0) {
        const std::string header = FreeHeader(rewrite.room);
        ok = PwriteAll(fd, rewrite.at, header.data(), header.size());
      }
    }
    // A stale movie box an earlier cut left after the one readers use goes
    // too, as the rewrite would have freed it.
    bool first = true;
    for (const TopLevelBox& box : boxes) {
      if (box.type != "moov" || box.at == rewrite.at ||
          (appended && box.at >= rewrite.at)) {
        continue;
      }
      if (!first) ok = ok && PwriteAll(fd, box.at + 4, "free", 4);
      first = false;
    }
    ok = ok && fsync(fd) == 0;
    done = "undid it: the earlier movie box stands";
  }
  const int error = errno;
  close(fd);
  if (!ok) {
    LOG(ERROR) << "Cannot settle the rewrite of the movie box of " << record.file.path << " that "
               << Maker(record.maker) << " cut short: " << strerror(error);
    return Outcome::kWait;
  }
  LOG(WARNING) << Maker(record.maker) << " was rewriting the movie box of " << record.file.path
               << " when it ended; " << done;
  ++*count;
  return Outcome::kDone;
}

}  // namespace records
}  // namespace dioptra
