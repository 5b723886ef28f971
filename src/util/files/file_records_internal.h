// What the parts of the file records share (file_records.h): where the
// cache folder is, what this machine and its processes are, how a record is
// locked and read, and how a sweep finds the file a record names. Not for
// use outside them.
#ifndef UTIL_FILES_FILE_RECORDS_INTERNAL_H_
#define UTIL_FILES_FILE_RECORDS_INTERNAL_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/files/file_records.h"

namespace dioptra {
namespace records {

// Published records are named this prefix and six letters or digits.
inline constexpr char kRecordPrefix[] = "file-record-";

// Where the user's cache folder for this application is: $XDG_CACHE_HOME,
// else ~/.cache, with a folder of its own; empty without a home. Reads the
// environment (and the user database where HOME is not set), nothing else.
std::string CachePath();
// The folder `ours` (CachePath), made when missing, with its slash; empty
// where it cannot be made or written. Only a folder that is the user's own
// and that no one else can write, reached through no folder or link
// another user could change, holds records; where `ours` is not, a folder
// of the user's own in the system's temporary folder does, and the log
// says so once.
std::string UsableCacheFolder(const std::string& ours);
std::string UserCacheFolder();

// `text` (a path) fit for one line of the log: control bytes and the
// backslash escaped.
std::string ForLog(const std::string& text);

// The form number in the header of a record's text; 0 where it has none.
int RecordForm(const std::string& text);
// The newest form this release reads.
int NewestRecordForm();

// Whether `path` has a name the engine gives the files it makes beside an
// output: ".NAME.partial-XXXXXX.EXT" (`kind` kTemporary or kFinished), or
// ".NAME.earlier-XXXXXX" (kAside).
bool IsEngineMadeName(const std::string& path, FileRecord::Kind kind);

bool ReadSmallFile(const std::string& path, std::string* contents);
std::string ThisHost();
// Read once: they never change while the machine runs. The machine's own id
// is one that a new host name does not change and which two machines
// sharing a host name (and a network home) do not share.
const std::string& BootId();
const std::string& MachineId();
// The pid namespace of this process: the device and inode of
// /proc/self/ns/pid (0, 0 where it cannot be read).
struct PidNamespace {
  uint64_t device = 0;
  uint64_t inode = 0;
};
const PidNamespace& ThisPidNamespace();
// Whether the maker of a record ran in another pid namespace than this
// process, both known: its process ids name other processes here.
bool InOtherPidNamespace(const RecordMaker& maker);
// Which file system `folder` is on, stable across a replug and distinct
// for another drive mounted at the same place: its UUID (FS_IOC_GETFSUUID,
// or udev's /dev/disk/by-uuid), or the volume serial of FAT, exFAT and NTFS
// (from the driver, or the boot sector of its block device, or of what the
// mount's source names for FUSE over an image or a device, where this user
// may read it); empty where none can be had (network file systems, FUSE
// whose source names no image or device).
std::string FileSystemIdOf(const std::string& folder);
// The source of the mount of `device` in `mountinfo` (the text of
// /proc/self/mountinfo), its escapes undone: what a FUSE file system over a
// card's device or image names, where it names it ("/dev/sdb1",
// "/home/me/card.img"); empty where no mount has that device.
std::string MountSourceIn(const std::string& mountinfo, dev_t device);
// The volume serial the boot sector `sector` (its first 512 bytes) of a FAT,
// exFAT or NTFS file system names, as FileSystemIdOf gives it; empty for
// any other.
std::string SerialOfBootSector(const std::string& sector);
// Who else than `me` may write a folder of mode `mode` whose access control
// list (the attribute "system.posix_acl_access", empty: none) is `acl`, or
// "" where no one: a group (by the mode, or the ACL's owning group and
// named groups) counts as others, a primary group may be shared; with an
// ACL, its mask bounds the named entries.
std::string OthersMayWrite(mode_t mode, const std::string& acl, uid_t me);
// Says `what` once per process for each `key` (a record's path): a sweep
// runs often, and a record that waits or cannot be read stays for long.
void LogOnce(const std::string& key, const std::string& what);
// The state (field 3) and start time (field 22, clock ticks since boot) of
// process `pid`, from /proc. False with errno set (ENOENT: no such process).
bool ProcessState(pid_t pid, char* state, uint64_t* start_time);
// Whether a file system keeps its files' numbers across a remount: FUSE
// (sshfs, smbnetfs, bindfs) and network file systems number them anew at
// each mount.
bool StableIds(uint64_t type);
// The kind of file system `folder` is on; 0 with errno set when it cannot
// be told.
uint64_t FileSystemOf(const std::string& folder);

// The prefix and six letters or digits, nothing more: the temporary files
// written in the cache folder are named otherwise, whatever the output's
// name (they hold ".partial-").
bool IsRecordName(const std::string& name);

// What trying a record's lock tells. The maker of a record holds a write
// lock on it (an open file description lock) from before the record is
// seen until its file is placed or removed; the kernel lets go of it when
// the maker dies, whatever pid namespace or time namespace either side
// runs in. A sweep acts only on a record whose lock it takes, and holds it
// while it acts, so that two sweeps never act on one record.
enum class Lock {
  kTaken,
  kHeld,    // by its live maker, or by a sweep acting on it
  kNoLock,  // the file system (or the descriptor) takes no locks
};
Lock TryLock(int fd);

// Why the record `name` in the folder `dir_fd` cannot be read, or "" with
// `*record` read; `*fd` is left open on it when read (-1 otherwise). `*gone`
// tells a record dropped since the folder was listed; `*lasting` (where
// given) one that will never be read, what it holds being at fault (not a
// passing error, nor a newer release's record).
std::string ReadRecord(int dir_fd, const std::string& name, int* fd, FileRecord* record,
                       bool* gone, bool* lasting = nullptr);
// The names of the published records in `folder`.
std::vector<std::string> RecordNames(const std::string& folder);

// What the file system says of the file at `path` (not followed when a
// link): the fields a record compares.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t birth = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  // Whether its file system keeps numbers (and owners) across a mount.
  bool stable = false;
};
bool Identify(const std::string& path, FileId* id, bool follow = false);

// Whether the file found at a record's path is the one recorded. The name
// is the engine's own; what survives a remount confirms it: the size where
// recorded, the birth time where both sides know it (which then decides),
// else the inode and a disk's device number where the file system keeps
// them.
bool IsRecordedFile(const FileId& id, const RecordedFile& file);

// What is at the path of the file a record names.
enum class Found {
  kRecordedFile,  // the recorded file (in `*id`)
  kOther,     // another file, a link or a folder
  kNothing,   // nothing, in the folder the record names
  kNoFolder,  // the folder is not there, or another file system is
  kError,     // cannot be told now (errno set)
};
// Looked for at `at`: the file's path, or its name in its held folder
// (HeldFolder::file()); the record's path where empty.
Found Locate(const RecordedFile& file, FileId* id, const std::string& at = std::string());

// The folder of a file a record names (`path`, its links followed as they
// were when it was recorded), held open while a settle proves the file and
// acts on it: each look and each act goes through the folder held
// ("/proc/self/fd/N/NAME", which reaches the descriptor's own folder), so
// that a folder on the way renamed or replaced by a link in between (by
// another user who may write the one above) changes nothing of what is
// acted on. Where the folder cannot be opened (gone: a drive away), the
// path itself, as before.
class HeldFolder {
 public:
  explicit HeldFolder(const std::string& path);
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  // The file's name through the folder held.
  const std::string& file() const { return file_; }
  // The folder's descriptor; -1 where it could not be opened.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string file_;
};

// Whether the record was made on this machine: by its id where both sides
// have one (a renamed machine stays itself; another one with the same name
// is another), else by the host name. A machine cloned with its id (a
// copied disk image) passes for this one: its records then wait for their
// leases to run out, as another mount's do.
bool ThisMachine(const RecordMaker& maker);

// "a process that ended (pid N on HOST)", for messages.
std::string Maker(const RecordMaker& maker);

// What a sweep does with a record of an ended process.
enum class Outcome {
  kDone,   // settled: the caller drops the record, by the name it has now
  kWait,   // kept for a later sweep
  kTaken,  // claimed by another settle first, which acts on it: nothing to
           // drop here
};

// Takes the record `*name` for this settle alone, right before it acts on a
// file, by giving it a name of its own: where the cache folder takes no
// locks, two sweeps may judge one record ended at once, and only the one
// whose rename succeeds acts. The record keeps its contents (and so its
// lease): should this process end midway, a later sweep finds it under the
// new name, and its maker (whose lease lapsed) finds it gone from its name
// (StillRecordedFile). True with `*name` the new name; false with what the
// settle answers in `*otherwise`: kTaken where another took it first, else
// kWait (logged).
bool ClaimRecord(std::string* name, const FileRecord& record, Outcome* otherwise);

// Logs why the record `name` waits: once per process.
Outcome LogWhyRecordWaits(const std::string& name, Found found, const FileRecord& record);

// What a sweep does with each kind of record (`record`, whose part of its
// kind is given, named `*name`, which a claim changes), holding its lock,
// once its maker has ended; `*count` grows by the files removed or put
// back. SettleFinished also tells whether the output's name ends holding
// the finished file's bytes (the copy finished, or had completed).
Outcome RemoveLeftover(std::string* name, const FileRecord& record, int* count);
Outcome SettleAside(std::string* name, const FileRecord& record, const FileRecord::Aside& aside,
                    int* count);
Outcome SettleFinished(std::string* name, const FileRecord& record,
                       const FileRecord::Finished& copy, int* count, bool* holds_finished);
Outcome SettleRewrite(std::string* name, const FileRecord& record,
                      const FileRecord::Rewrite& rewrite, int* count);
// Whether the file found as `device` and `inode` may be the earlier file a
// finished copy was writing over when it was cut (`earlier`, as its record
// keeps it): the one file SettleFinished writes. The same inode, and the
// same device where both are numbered for good (an anonymous device, major
// 0, is numbered anew at each mount). False where the record keeps no inode.
bool MayBeEarlierFile(const FileRecord::Earlier& earlier, dev_t device, ino_t inode);
// The one of these that fits the record's kind; `*holds_finished` (where
// given) tells whether a finished copy's output name ends holding its bytes.
Outcome SettleByKind(std::string* name, const FileRecord& record, int* count,
                     bool* holds_finished = nullptr);

// Whether the maker of a record has ended, as a sweep decides it at first
// sight from what trying the record's lock told (`lock`): where only its
// lease can tell, it is not taken for ended.
bool MakerEnded(const RecordMaker& maker, Lock lock);

// Who settles what a record's maker left, as this process sees it: a job
// process's records are its engine's to settle while that engine runs,
// since only the engine saw the job end and holds the answer that waits
// for what becomes of its files.
enum class Settler {
  // The engine the maker answered to has ended, or that cannot be told
  // (another pid or time namespace, an earlier form): the record is judged
  // as any other, by its lock and lease.
  kAnyone,
  // That engine still runs on this machine, in this boot (the same process
  // id and start time, seen from here): it settles the record, and nothing
  // else may.
  kItsEngine,
  // That engine still runs, and this process settles what the maker left
  // for it (SettleFor): the engine itself, or the settling process it
  // started. Its sweeps act on the record as on any other.
  kThisProcess,
};
Settler SettlerOf(const RecordMaker& maker);
// From now on this process settles what `pid` (of this boot) left for that
// process's engine.
void SettleFor(pid_t pid);

// UsableCacheFolder, telling in `*cause` (an errno) why the folder cannot
// be used: where a home is read-only, that, not the folder's absence.
std::string UsableCacheFolder(const std::string& ours, int* cause);

// Whether the file system of this kind keeps its files' owners: FAT, exFAT
// and NTFS show every file as the mount's user (through FUSE too, which
// this cannot tell: the cache folder's owner tells it then).
bool KeepsOwners(uint64_t type);
// Whether every process of this machine that reaches a folder on this kind
// of file system shares its locks, and nothing else reaches it: the local
// disks (ext4, XFS, btrfs, f2fs) and tmpfs. Not FUSE, network file
// systems or overlays, whose other mounts or views keep locks of their own.
bool SharesLocksOnThisMachine(uint64_t type);

// Why the open record `fd` in the cache folder `dir_fd` cannot be read, or
// "" with `*record` read.
std::string ReadOpenRecord(int dir_fd, int fd, FileRecord* record, bool* lasting = nullptr);

// A record being written under a hidden name (where the folder makes no
// anonymous files): "." and a published record's name.
bool IsUnpublishedRecordName(const std::string& name);
// The names of the published records in `folder`, those of the hidden
// records being written in `*unpublished`; `*why` tells why the folder
// cannot be listed ("" when it can).
std::vector<std::string> RecordNames(const std::string& folder,
                                     std::vector<std::string>* unpublished, std::string* why);

// What a sweep tells of a record's maker when it first reads the record.
enum class Sight {
  kLive,      // its lock is held; or free, with its process seen running
  kEnded,     // its lock is free on a local disk of this machine
  kWatch,     // its lease decides: the maker ended once it stands still for
              // LeaseLapse() and the lock is free
  kUnjudged,  // a record of an earlier form (no lease) where no lock tells
};
struct MakerFacts {
  Lock lock = Lock::kNoLock;
  // SharesLocksOnThisMachine of the cache folder.
  bool shared_locks = false;
  // The record's machine id (else host name) is this machine's.
  bool this_machine = false;
  // The record's process seen running from here (a confirmation only).
  bool maker_runs = false;
  // The record has a lease (RecordMaker::lease >= 0).
  bool leased = false;
  // Published; a hidden record being written is whole before it is locked,
  // and so is never taken for ended by its free lock alone.
  bool published = true;
};
Sight FirstSight(const MakerFacts& facts);
// FirstSight of a record's maker, from what trying the record's lock told
// (`lock`), as MakerEnded decides it; another machine's is kLive (never
// acted on from here).
Sight SightOf(const RecordMaker& maker, Lock lock);

}  // namespace records
}  // namespace dioptra

#endif  // UTIL_FILES_FILE_RECORDS_INTERNAL_H_
