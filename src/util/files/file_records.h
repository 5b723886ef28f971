// What tells a file this engine made, and may remove, from every other file:
// a record of it in the user's cache folder, written when the file is made
// and dropped when the file is committed or removed. A file with no record
// is never removed, whatever its name; a record names the file by its path,
// device and inode, and the process that made it by host name, boot, process
// id and start time, so that a process id used again is not taken for the
// maker.
//
// The sweep goes through the records of this user (those in the user's cache
// folder, owned by the user). A record of another machine, or of a process
// that is still running, is left alone. For a record of a process that has
// ended:
// - a temporary file is removed only while it is still the recorded one
//   (same device and inode, a regular file of this user's) and no process
//   holds a lock on it; closed before it is removed (a FUSE file system
//   answers the removal of an open file by renaming it);
// - an earlier output moved aside while a file took its name (see
//   RenameOverViaAside in temp_files.h) is put back at its name when that
//   name is still free, and never removed;
// then the record is dropped. A record whose file has gone or been replaced
// is just dropped. A removal that fails is logged with its path and cause,
// and its record kept for the next sweep.
//
// Thread-safe; records are written by several processes at once.
#ifndef UTIL_FILES_FILE_RECORDS_H_
#define UTIL_FILES_FILE_RECORDS_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace dioptra {

// The user's cache folder for this application, made when missing:
// $XDG_CACHE_HOME, else ~/.cache, with a folder of its own ("DIOPTRA
// Lathe"); the system's temporary folder when none can be made. With its
// slash.
std::string CacheFolder();

struct FileRecord {
  // kTemporary: a file being written, removed once its maker has ended.
  // kAside: an earlier output moved aside while a new file takes its name.
  // kFinished: a finished output that is the only whole copy while it is
  // copied over `original`; never removed by a sweep.
  enum Kind { kTemporary, kAside, kFinished };
  Kind kind = kTemporary;
  // Absolute.
  std::string path;
  // kAside: where the file is put back; kFinished: the output it is copied
  // over.
  std::string original;
  dev_t device = 0;
  ino_t inode = 0;
  // Nanoseconds since the epoch; 0 where the file system does not keep it.
  // Tells a file from a later one that got the same inode number.
  int64_t birth = 0;
  std::string host;
  // /proc/sys/kernel/random/boot_id; empty where it cannot be read.
  std::string boot;
  pid_t pid = -1;
  // In clock ticks since boot (/proc/<pid>/stat); 0 where it cannot be read.
  uint64_t start_time = 0;
};

// A record as it is stored: one field a line, paths escaped, ending in
// "end". ParseFileRecord takes only a whole record (every field, in order,
// numbers in range, an absolute path); false leaves the record to the
// sweep's caution (it is never acted on).
std::string FormatFileRecord(const FileRecord& record);
bool ParseFileRecord(const std::string& text, FileRecord* record);

// A record of the file at `path` (made absolute; a link itself, not what
// it names) as it is now, made by this process. False with errno set when
// the file cannot be examined.
bool RecordOfThisProcess(FileRecord::Kind kind, const std::string& path, FileRecord* record,
                         const std::string& original = std::string());

// Writes `record` in the user's cache folder: synced, private (0600), and
// seen by a sweep only once whole. Returns the record's name, for
// DropFileRecord; empty with errno set when it cannot be written (no cache
// folder of the user's).
std::string WriteFileRecord(const FileRecord& record);

// Removes the record named `name` (empty: nothing).
void DropFileRecord(const std::string& name);

// The whole records of this user's, by name.
std::map<std::string, FileRecord> ReadFileRecords();

// Goes through the records now (see the top of this file). Returns how many
// files were removed or put back.
int SweepRecordedFiles();

// SweepRecordedFiles, unless this process began one within the last second
// or one is running: each new temporary file asks for it, so that the
// files of processes that ended go at the next job, and a burst of photo
// calls costs one sweep.
void SweepRecordedFilesIfDue();

// Once per process, on a thread of its own: the caller never waits for it.
void StartSweepOfRecordedFiles();

}  // namespace dioptra

#endif  // UTIL_FILES_FILE_RECORDS_H_
