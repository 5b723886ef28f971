// What tells a file this engine made, and may remove, from every other file:
// a record of it in the user's cache folder, written before the file is
// made (whole, synced and published, naming the path chosen) and dropped
// when the file is committed or removed. A file with no record is never
// removed, whatever its name; nothing in the cache folder is removed by its
// name either. A record names the file by its path (a name only the engine
// makes: ".NAME.partial-XXXXXX.EXT", ".NAME.earlier-XXXXXX"), confirmed by
// what survives a remount where the file system keeps it (size, birth time,
// and the inode outside FUSE and network file systems, which number their
// files anew at each mount).
//
// Whether the maker of a record still runs is told by a lock and a lease:
// the process that writes a record holds an open file description lock on
// it (on its published name) from before the record is seen until it drops
// it, and the kernel lets go of it when the process dies; and it renews a
// lease in it every few seconds (record_lease.h), which tells where the lock
// cannot be seen (another mount of a share, another machine, a FUSE file
// system that gives a linked name a new inode). A free lock proves the
// maker's end at once only on a local disk of this machine; elsewhere the
// lease must also have stood still for a minute, seen by the sweep. Process
// ids and start times depend on the pid and time namespace they are seen
// from (each sandboxed app has its own), so the record's machine id
// (/etc/machine-id), boot, process id and start time only confirm what the
// lock says; a record names its maker's pid namespace too, and one made in
// another is never taken for a process of this one's (its engine's id
// means another process here). Where the cache folder takes no locks, the lease alone
// decides; a record of an earlier form (no lease) is then left. The host
// name is kept for messages only.
//
// A dead job process's records are its engine's while the engine runs (the
// process that started it, named in the record): the engine settles them
// before it answers for the job, so that its answer tells what the output's
// name holds, and no other sweep takes them first.
//
// The sweep goes through the records of this user: those in the user's
// cache folder, where that folder is the user's own and no one else can
// write it, by its mode bits, an ACL entry or a group (a primary group may
// be shared), nor any folder above it but root's (else in a private folder
// of the user's under the system's temporary folder, judged alike), owned
// by the user and written by no one else where the file system keeps
// owners. A record of another machine, or one whose lock
// the sweep cannot take, is left alone; so is one of a newer release. A
// whole record its maker never published (killed while it was written) is
// removed once its maker has ended. Holding the lock of a record whose
// maker has ended:
// - a temporary file still the recorded one (a regular file, this user's
//   where the file system shows owners as they were written) is removed;
// - an earlier output moved aside while a new file takes its name is put
//   back at its name when that name is free (a cut between the two
//   renames); it is removed where the name holds the new file the record
//   names (its identity read fresh); where the name holds any other file
//   (the user's, another program's), that file is left as it is and the
//   earlier one is kept at a visible name in the cache folder, which the
//   log names;
// - a finished output that was being copied over the earlier file: where
//   the name still holds the file the copy was writing (the same file as
//   recorded, cut: a prefix of the finished file, or old bytes after a new
//   prefix, and still so right before the copy goes on), the copy is
//   finished; where it holds the finished file's bytes,
//   or the earlier file the copy never began to change, the finished file is
//   removed; otherwise it is moved to a visible name in the cache folder,
//   which the log names. No whole file stays hidden;
// - a user's file whose movie box was being rewritten in place is settled
//   to exactly one movie box: the new one where it is whole (the earlier
//   ones become free space, free space at the end is cut off), else the
//   earlier one (what was written of the new one becomes free space or is
//   cut off), only where the file's boxes are, byte for byte, in one of the
//   states the rewrite passes through (the record keeps the checksums of
//   both boxes); any other file is left alone, the record kept where the
//   file it means may come back (a card away, another in its place);
// then the record is dropped. Before it acts on a file, a settle claims the
// record by renaming it, so that two sweeps that both judged it ended (where
// the folder takes no locks) never act on one file both: the one whose
// rename fails leaves it. A record whose file is known gone (its folder
// there, the name absent) or replaced is just dropped; one whose folder is
// not there (a drive unmounted, a folder renamed), or is on another file
// system than the one recorded (another card at the same mount point, told
// by its UUID or volume serial), waits for it. A settle reaches each file
// through one descriptor of its folder, from its proof to its act. A removal
// that fails is logged with its path and cause, and its record kept for the
// next sweep; a record that will never be read (damaged, its own sum not
// matching, another user's) is set aside once under a name no sweep lists,
// with one line naming it, and what it names is left as it is.
//
// Thread-safe; records are written, and swept, by several processes at once.
#ifndef UTIL_FILES_FILE_RECORDS_H_
#define UTIL_FILES_FILE_RECORDS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace dioptra {

// The user's cache folder for this application, made when missing:
// $XDG_CACHE_HOME, else ~/.cache, with a folder of its own ("DIOPTRA
// Lathe"); where that is not the user's own, a private folder of the user's
// in the system's temporary folder; the system's temporary folder when none
// can be made. With its slash.
std::string CacheFolder();

// The file a record names, as it was seen when the record was made.
struct RecordedFile {
  // Absolute.
  std::string path;
  // 0 for a file not made yet.
  dev_t device = 0;
  ino_t inode = 0;
  // Whether the inode (and a device of a disk) stays the file's across a
  // remount: false on FUSE and network file systems.
  bool stable_id = false;
  // Nanoseconds since the epoch; 0 where the file system does not keep it
  // (or not made yet). Tells a file from a later one at the same name.
  int64_t birth = 0;
  // -1 for a file still being written.
  int64_t size = -1;
  // The kind of file system (statfs) of the file's folder; 0 unknown. A
  // folder on another kind now is an empty mount point: the drive is away.
  uint64_t file_system = 0;
  // Which file system that is (FileSystemIdOf: its UUID or volume serial);
  // empty unknown (or an earlier form). A folder on another one now is
  // another drive in the place of the file's (a card swapped for another):
  // the record waits for its own.
  std::string file_system_id;
};

// The process that made a record, as it saw itself.
struct RecordMaker {
  // /etc/machine-id; empty where it cannot be read (the host name decides
  // then).
  std::string machine;
  // For messages.
  std::string host;
  // /proc/sys/kernel/random/boot_id; empty where it cannot be read.
  std::string boot;
  pid_t pid = -1;
  // In clock ticks since boot (/proc/<pid>/stat); 0 where it cannot be read.
  uint64_t start_time = 0;
  // The pid namespace it ran in (the device and inode of /proc/self/ns/pid);
  // 0 where it cannot be read, or in an earlier form. Its process ids (its
  // own, its engine's) and start times name a process only when seen from
  // that namespace: from another one its record is judged by its lock and
  // lease alone.
  uint64_t pid_namespace_device = 0;
  uint64_t pid_namespace = 0;
  // A count its maker renews every few seconds while the record stays
  // (record_lease.h): a live maker's where its lock cannot be seen. -1 in
  // an earlier form, which no maker renews.
  int64_t lease = -1;
  // The process that started the maker and answers for its calls (the
  // engine of a job process), with its start time as the maker saw it; 0
  // where none does (or an earlier form). While it runs, what the maker
  // left when it died is that process's to settle (SettleRecordsOfEndedProcess):
  // it answers its caller by what the settling found.
  pid_t engine = 0;
  uint64_t engine_start = 0;
};

// A record: the file it names, its maker, and what only its kind carries
// (read through std::get_if<FileRecord::Finished> and the like).
struct FileRecord {
  // In the order of `part`'s alternatives.
  enum Kind { kTemporary, kAside, kFinished, kRewrite };

  // A file being written, removed once its maker has ended.
  struct Temporary {};

  // The file at a finished copy's output just before the copy's first
  // change of it, which tells after a cut whether the copy had begun.
  struct Earlier {
    // 0 where not recorded (as in earlier forms).
    dev_t device = 0;
    ino_t inode = 0;
    // -1 unknown.
    int64_t size = -1;
    // Modification time, nanoseconds since the epoch.
    int64_t mtime = 0;
    // How many bytes from the start it held alike with the finished file,
    // counted up to kComparedBeforeCopy; -1 unknown. A write within them
    // changes nothing.
    int64_t alike = -1;
  };

  // An earlier output moved aside while a new file takes its name.
  struct Aside {
    // Where the file is put back.
    std::string original;
    // The new file that takes that name, as it was just before its rename:
    // what proves after a cut that the name holds it (its device and
    // inode, size and modification time; `alike` unused). Stored in the
    // fields of a finished copy's earlier file. Unknown (size -1) in
    // records of earlier releases: no file at the name is then taken for
    // it.
    Earlier placed;
  };

  // A finished output that is the only whole copy while it is copied over
  // `original`; never removed by a sweep.
  struct Finished {
    // The output it is copied over.
    std::string original;
    Earlier earlier;
  };

  // A user's file whose movie box is being rewritten where it lies; a sweep
  // settles a cut rewrite to exactly one movie box (the new one where it is
  // whole, else the earlier one), never removes the file. The new movie box
  // goes at `at` (`size` bytes, whose RewriteSum is `sum`), into free space
  // of `room` bytes (0: appended); the file ends at `end` once the earlier
  // box is free space and cut off.
  struct Rewrite {
    // The file's size before the rewrite; -1 unknown.
    int64_t size_before = -1;
    uint64_t at = 0;
    uint64_t size = 0;
    uint64_t sum = 0;
    uint64_t room = 0;
    uint64_t end = 0;
    // What proves that a file is the one rewritten, in one of the states
    // the rewrite passes through (false in records of an earlier form,
    // which prove only the new box): the movie box readers used before, at
    // `earlier_at` (`earlier_size` bytes; `earlier_sum` the RewriteSum of
    // its bytes after the 8-byte header, which no step changes), the
    // file's size once the new box is written (`grown`), and the identity
    // of its volume (VolumeIdOf, undoable_write.h; 0 where the mount gives
    // none).
    bool proved = false;
    uint64_t earlier_at = 0;
    uint64_t earlier_size = 0;
    uint64_t earlier_sum = 0;
    uint64_t grown = 0;
    uint64_t volume = 0;
  };

  // What only its kind carries; which one a record holds is its kind.
  using Part = std::variant<Temporary, Aside, Finished, Rewrite>;

  RecordedFile file;
  RecordMaker maker;
  Part part;

  Kind kind() const { return static_cast<Kind>(part.index()); }
};
static_assert(
    std::is_same_v<std::variant_alternative_t<FileRecord::kTemporary, FileRecord::Part>,
                   FileRecord::Temporary> &&
    std::is_same_v<std::variant_alternative_t<FileRecord::kAside, FileRecord::Part>,
                   FileRecord::Aside> &&
    std::is_same_v<std::variant_alternative_t<FileRecord::kFinished, FileRecord::Part>,
                   FileRecord::Finished> &&
    std::is_same_v<std::variant_alternative_t<FileRecord::kRewrite, FileRecord::Part>,
                   FileRecord::Rewrite>);

// The checksum a kRewrite record keeps of the new movie box's bytes
// (64-bit FNV-1a), continued from `sum` (start with kRewriteSumStart).
inline constexpr uint64_t kRewriteSumStart = 14695981039346656037ull;
uint64_t RewriteSum(const char* bytes, size_t length, uint64_t sum = kRewriteSumStart);

// How far a copy compares the earlier file with the finished one before it
// begins (FileRecord::Earlier::alike).
inline constexpr int64_t kComparedBeforeCopy = 1 << 20;

// A record as it is stored: one field a line, paths escaped, then a sum of
// its own text (but the lease, rewritten in place), ending in "end".
// ParseFileRecord takes only a whole record (every field, in order, numbers
// in range, an absolute path, its sum matching), also one of the engine's
// earlier forms (which keep no sum); false leaves the record to the sweep's
// caution (it is set aside, never acted on). Every kind is stored with the same fields, those its kind
// lacks at their defaults; on reading, those are passed over.
std::string FormatFileRecord(const FileRecord& record);
bool ParseFileRecord(const std::string& text, FileRecord* record);

// A record of the file at `path` (made absolute; a link itself, not what
// it names) as it is now, made by this process. A path through one of this
// process's descriptors of a folder ("/proc/self/fd/N/...") is recorded by
// where that folder is now. False with errno set when the file cannot be
// examined. `original` is where an aside file goes back, or the output a
// finished file is copied over (made absolute likewise); the other kinds
// have none.
bool RecordOfThisProcess(FileRecord::Kind kind, const std::string& path, FileRecord* record,
                         const std::string& original = std::string());

// The record `name` (a path) that this process wrote of a temporary file
// it made, made a record of that file as the finished copy of `original`:
// for a file that cannot be examined now (its share gone), known by what
// was recorded of it when it was made. False with errno set where `name`
// is no such record.
bool FinishedFromOwnRecord(const std::string& name, const std::string& original, FileRecord* record);

// A record of a file this process is about to make at `path`: what is known
// before it exists (its name, its folder's file system). False with errno
// set when the folder cannot be examined.
bool RecordAheadOfThisProcess(FileRecord::Kind kind, const std::string& path, FileRecord* record);

// Writes `record` in the user's cache folder: synced, private (0600), and
// seen by a sweep only once whole (an anonymous file given its name once
// written; a hidden name renamed where the folder makes no anonymous
// files). This process holds the record's lock, and renews its lease,
// until DropFileRecord (or its death): a record that replaces another is
// written before the other is dropped, so that the file stays locked
// throughout. Returns the record's name; empty with errno set when it
// cannot be written (no cache folder of the user's: why, as a read-only
// home).
std::string WriteFileRecord(const FileRecord& record);

// Names `engine` (0: none) in the records this process makes from now on
// as the process that answers for it and settles what it leaves when it
// dies: no sweep takes such a record while that process runs. For a job
// process, whose engine settles a dead job's records before it answers.
void SetRecordEngine(pid_t engine);

// Whether the file open at `fd` (opened by its path just now) is still the
// one this process recorded in `name`: where the record's lease went
// unrenewed for as long as a sweep that sees no lock waits (a share that
// stopped answering), a sweep may have taken the file since. True where
// the lease was renewed; false with errno ESTALE where the record is gone
// from its name or the file is another.
bool StillRecordedFile(const std::string& name, int fd);

// Removes the record named `name` (empty: nothing), then lets go of its
// lock where this process holds it.
void DropFileRecord(const std::string& name);

// The whole records of this user's, by name.
std::map<std::string, FileRecord> ReadFileRecords();

// Goes through the records now (see the top of this file); for a process
// of its own, or a thread nobody waits for: a file on a share that stops
// answering holds it, and a record whose lease decides is watched for a
// minute before it is acted on. Sweeps in several processes at once act on each
// record once. Returns how many files were removed or put back.
int SweepRecordedFiles();

// At exit: a sweep still running in this process stops before its next
// record.
void StopSweepingAtExit();

// What SettleRecordsNaming found.
enum class NameSettled {
  kClear,  // nothing an ended process left is pending at the name now
  kBusy,   // another still holds a record that names it (a sweep finishing
           // a copy over it, a live writer of the same name) after the wait
};

// Before a file is placed at `target` (an output's path; also one through a
// held folder, "/proc/self/fd/N/NAME"), or rewritten there in place: each
// record that names it as the output a finished file is copied over, where
// an earlier file is put back, or the file a rewrite in place changes, is
// settled first as a sweep settles it, holding the record's lock,
// once its maker has ended; a record whose lock another holds is waited
// for, up to `wait`, and settled (or found dropped) once let go. Names are
// compared by the folder's identity and the name; a record's output is
// looked up on its storage only where the record may write `target` (its
// name is the target's, or the file a cut copy was writing is at the
// target), so that a share that does not answer holds only the placements
// that may meet its records' outputs. One writer then holds the
// name at a time, the sweeps included. A record whose maker's engine still
// runs is waited for as a held one: that engine settles it.
NameSettled SettleRecordsNaming(const std::string& target, std::chrono::milliseconds wait);

// The records process `pid` of this machine left, settled now (once it has
// ended) as a sweep settles them, a record another holds waited for up to
// `wait`: the outputs (as the records name them) that now hold the files
// that process had finished. Called by, or for, the process's engine: it
// takes them while that engine runs, which no sweep does.
std::vector<std::string> SettleRecordsOfEndedProcess(pid_t pid, std::chrono::milliseconds wait);

}  // namespace dioptra

#endif  // UTIL_FILES_FILE_RECORDS_H_
