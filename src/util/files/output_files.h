// Outputs that take the output's name only once complete. A copy-mode
// rewrite, a photo operation, the settings or a video conversion writes a
// temporary file and commits it at the end: synced, given what the file it
// replaces has (owner and group where this process may set them,
// permission bits, extended attributes and so its ACL, or no ACL where it
// had none), closed, then renamed over the output and the folder synced.
// No descriptor of this process is open on a file when it is renamed or
// removed: an SMB share refuses that. Where that rename works, neither a
// failure nor a crash of the machine leaves a short file at the output's
// name. Whether a job that did not complete may still leave its partial
// file at the output's name is the job's decision (a conversion's partial
// file plays); it then takes the name only while nothing is there.
//
// Where the temporary file lives and how it takes the output's place:
// - beside the output, hidden and named as unfinished, with the output's
//   extension: ".clip.mp4.partial-Ab12Cd.mp4", the part from the output's
//   name shortened to fit the folder's name limit; made with the mode the
//   output will have (the earlier file's, or what a new file gets);
// - in the user's cache folder when the output's folder refuses new files
//   but the output itself may be written (ffmpeg would write it).
// It takes the output's place by:
// - a rename over the output;
// - where a file system refuses a rename onto an existing name but not to
//   a new one (SFTP servers without posix-rename), the earlier file moved
//   aside first (RenameOverViaAside);
// - where no rename works (written in the cache folder, across devices,
//   some FUSE mounts), a copy over the output, through the earlier file's
//   own descriptor. The room is reserved first, so a full disk fails before
//   a byte of the earlier file changes; where no reservation holds
//   (copy-on-write file systems and their quotas, FUSE, NFS, shares) the
//   earlier file is emptied first, as cp does, so that a new file that fits
//   once the earlier one is gone is written. From the first change of the
//   earlier file until the copy is complete and synced, the finished file
//   is recorded as the only whole copy (temp_files.h): no sweep removes it.
//   A copy that fails keeps the finished file in the cache folder and says
//   where, and whether the earlier file is still whole.
// A replaced output is a new file at that name: other hard links to the
// earlier file keep the earlier contents (the copy writes through them
// instead). A symbolic link at the output's name is followed (also to a
// file not there yet) where the user or root made it, and stays a link;
// another user's is refused. The output is resolved once, when its file
// is made: from then on it is its held folder and its name there. What the file system refuses to
// keep (a chmod, a chown, an attribute) is logged.
//
// One writer holds an output's name at a time, the engine's own sweeps
// included: every placement here (a commit, a partial file placed where the
// name is free) first settles what ended processes left pending at that
// name, as a sweep would (a cut copy over it finished, an earlier file put
// back), holding each record's lock, and waits for a record another holds
// (a sweep finishing such a copy, another job copying onto it); where it is
// still held after minutes, the placement fails with EBUSY and changes
// nothing. A commit that succeeded thus leaves the name holding its file,
// which nothing of the engine's then writes over.
//
// Which files left behind by other processes are removed, and when, is
// temp_files.h's.
//
//   std::string target;
//   dioptra::NewFile temp;
//   int fd = dioptra::CreateTempFileFor(out, &target, &temp);
//   ... write, close ...
//   if (!dioptra::CommitTempFile(temp)) dioptra::DiscardTempFile(temp);
//
//   dioptra::ReplaceResult r = dioptra::ReplaceFileContents(out, bytes);
//   if (!r.ok) ... r.place, r.reason ...
//
// The caller closes its own descriptors of the temporary file before the
// commit or the discard. A writer that opens the file by a path itself
// (ffmpeg's muxers) takes a partial file instead, and opens it through the
// descriptor of its creation, never by its name:
//
//   if (dioptra::CreatePartialFileFor(out, &target, &partial)) {
//     ... write dioptra::TempFileHeldPath(partial), its format by partial.path()'s extension ...
//     if (!ok || !dioptra::CommitTempFile(partial)) dioptra::DiscardTempFile(partial);
//   }
//
// From its creation to its placement the file being written is one object
// (NewFile, temp_files.h): reached only through the descriptor of its
// creation, named only within its folder's descriptor, and the output's
// folder and earlier file only through the descriptors taken when the job
// began: another user who may write the folder may change what either
// name means meanwhile, or put another folder at the folder's name. The
// commit proves before its rename that the hidden name holds the file made, and after it that the output's name does;
// where either proof fails it fails (`replaced`), keeps the finished file
// in the cache folder and does nothing to what the names lead to. A copy
// over the output writes only the file checked when the job began, never
// following a link put at its name since. No file written here carries a
// set-id bit, whoever owned the earlier one.
//
// The checks an operation makes before it opens a user's path live here
// too, so that every writer refuses the same things the same way.
//
// Thread-safe.
#ifndef UTIL_FILES_OUTPUT_FILES_H_
#define UTIL_FILES_OUTPUT_FILES_H_

#include <sys/types.h>

#include <functional>
#include <string>

#include "util/files/file_copies.h"
#include "util/files/file_io.h"
#include "util/files/temp_files.h"

namespace dioptra {

// Where writing `output` lands: `output` itself, or for a symbolic link the
// file at the end of its chain, which need not exist yet (ffmpeg's open
// creates it there). An existing file is named by its canonical path; a
// relative link is read from its own folder. Only a link the user
// (effective uid) or root owns is followed, each link of the chain judged
// as it is read: another user's is refused, false with errno EACCES and
// `*refusal` (where given) naming the link and its owner. False with errno
// set otherwise (ELOOP for a chain that does not end).
bool ResolveOutput(const std::string& output, std::string* target,
                   std::string* refusal = nullptr);

// The refusal ResolveOutput gave for the last output this thread's
// CreateTempFileFor or CreatePartialFileFor could not make a file for,
// where another user's link was the cause; empty otherwise.
std::string LastLinkRefusal();

// A registered temporary file for the file `output` names (see the top of
// this file for where it lives), made with the permission bits the output
// will have: those of the file there, else `new_file_mode` (by default what
// a new file gets under the umask). `*target` gets where the output really
// lives: a symbolic link is followed to the file it names, there or not yet
// there, so the link keeps pointing at it; a chain of links that does not
// end fails with ELOOP. The output's folder is opened here, once, and held
// by `*temp` with the file made (its path, `temp->path()`, names it in
// messages). Returns the open descriptor, or -1 with errno set (that of the
// output's folder when no file can be made there).
inline constexpr mode_t kUmaskFileMode = static_cast<mode_t>(-1);
int CreateTempFileFor(const std::string& output, std::string* target, NewFile* temp,
                      mode_t new_file_mode = kUmaskFileMode);

// An empty registered file for a writer that opens it by its name, made as
// CreateTempFileFor makes one: ending in the output's extension, so that
// a muxer that picks its format by the name picks the output's; readable
// and writable by its owner whatever the output's mode (which it takes at
// the commit). False with errno set when it cannot be made.
bool CreatePartialFileFor(const std::string& output, std::string* target, NewFile* partial);

// CreatePartialFileFor of an output resolved already (ResolveOutput, at the
// job's start): `target` is where it lies, and whatever stands at its name
// now is not followed.
bool CreatePartialFileAt(const std::string& target, NewFile* partial);

// Another temporary file for the output the registered `made` was made for,
// as CreateTempFileFor makes one: in the output's folder held since then,
// for its name there, with the earlier file checked then, never looking up
// the output's path again (a link put at its name, another folder put at
// its folder's name, are not followed). Returns the open descriptor, or -1
// with errno set (ENOENT where `made` has no output).
int CreateTempFileLike(const NewFile& made, NewFile* temp);

// How a finished temporary file took the output's place, or why it did not.
struct CommitResult {
  enum class How {
    kFailed,
    kRenamed,          // renamed over the output
    kRenamedViaAside,  // the earlier file moved aside, then renamed over
    kCopied,           // copied over the output: no rename works there
  };
  How how = How::kFailed;
  // Failed: the errno of the step that failed (errno holds it too).
  int error = 0;
  // Failed: the system's text for `error`; for a copy that had begun to
  // change the earlier file, that it is no longer whole; and where the
  // finished file is kept; for the user's message.
  std::string reason;
  // A failed copy: the finished file under the output's name in the user's
  // cache folder, no longer a temporary file (empty when it could not be
  // kept).
  std::string kept_at;
  // Failed: the copy was whole, but the output's name, looked at afresh,
  // no longer held it (another writer took the name or wrote into the file
  // meanwhile); the finished file is kept (`kept_at`).
  bool overtaken = false;
  // Failed: another program replaced the file being written (at its hidden
  // name, before or right after the rename): nothing was done to what the
  // names lead to, and the finished file is kept (`kept_at`), copied from
  // the descriptor of its creation.
  bool replaced = false;
  explicit operator bool() const { return how != How::kFailed; }
};

// Forces the registered `temp` to the device, gives it what the earlier
// file at its output has (see the top), and renames it over the output
// (the earlier file moved aside first where only a rename to a new name
// works), then syncs the folder and stops tracking it. Atomic: on failure
// both files are as they were and `temp` still tracked. Each of these, and
// every placement below, fails with ENOENT for a file with no output
// (CreateTempFileFor gives one; AimAt another).
CommitResult RenameTempFileOver(const NewFile& temp, const std::function<void()>& on_placed = {});

// Copies the registered `temp` over its output `target` (created with
// `temp`'s mode where missing) through a descriptor of the target itself, once the
// room for it is reserved (or the earlier file emptied where no reservation
// holds), and removes `temp`. Not atomic: a crash while it runs leaves
// `target` cut and `temp` recorded as its only whole copy, with what the
// earlier file was before the copy's first change: the next start finishes
// the copy (file_records.h). A failure to reserve leaves it as it was. Once
// whole, the output's name is looked at afresh: it succeeds only where the
// name holds the copy (`overtaken` otherwise). On failure the finished file
// is kept at a visible name in the cache folder (`kept_at`), otherwise
// still tracked.
CommitResult CopyTempFileOver(const NewFile& temp, const std::function<void()>& on_placed = {});

// Puts `from` at `to` where the file system refuses a rename onto an
// existing name but not one to a new name: the earlier file at `to` is
// recorded, moved aside under a hidden name in the same folder, `from`
// renamed into place, then the earlier file removed and its record dropped.
// When the second rename fails the earlier file is renamed back; a crash
// between the two renames leaves it to the sweep (file_records.h). Nothing
// at `to`: a plain rename. No descriptor of this process may be open on
// either file. False with errno set, both files then as they were.
// Both folders are opened once, here; RenameOverViaAsideAt does the rest.
bool RenameOverViaAside(const std::string& from, const std::string& to,
                        const std::function<void()>& on_placed = {});

// RenameOverViaAside of the name `from` in the folder held at `from_folder`
// to `to_name` in the folder held at `to_folder` (`to`, its path, for its
// records and the log): every name reached through those folders.
// `holds`, where given, proves that a name in a folder holds the file to
// be placed: `from` just before its rename and `to_name` right after. Where
// either proof fails: false with errno ESTALE, nothing more done to what
// the names hold (the earlier file put back only where `from` was not
// renamed).
bool RenameOverViaAsideAt(int from_folder, const std::string& from, int to_folder,
                          const std::string& to_name, const std::string& to,
                          const std::function<void()>& on_placed = {},
                          const std::function<bool(int, const std::string&)>& holds = {});

// Puts the finished registered `temp` at its output: RenameTempFileOver
// where `temp` lies beside it and a rename works, else CopyTempFileOver.
//
// `on_placed`, where given, runs the moment the output holds the new file
// (right after the rename, or once the copy is complete and synced), before
// the record's removal and the folder's sync: what happens after cannot
// undo the output. It is the one way a caller learns that moment: one whose
// outputs are written deep inside passes its own down to the commit.
CommitResult CommitTempFile(const NewFile& temp, const std::function<void()>& on_placed = {});

// Puts the registered `temp` of a job that did not complete at its output
// only if nothing is there at that moment, and stops tracking it: a
// file that came to the name while the job ran (another export, the user's
// own) is never replaced by a partial one. Forced to the device first; it
// keeps the mode it was made with. False with errno set, `temp` still
// tracked (the caller removes it): EEXIST when the name is taken.
bool PlaceTempFileIfFree(const NewFile& temp);

// What ReplaceFileContents did.
struct ReplaceResult {
  bool ok = false;
  // Whether the temporary file could be made at all (else the output's
  // folder, or the output, refused it).
  bool created = false;
  // The errno of the step that failed.
  int error = 0;
  // What could not be written, as the user knows it: the output, or
  // "<output> (written first in <folder>)" (NameForMessages).
  std::string place;
  // The system's text for `error`, and where the finished file is kept
  // when a copy over the output failed.
  std::string reason;
};

// Writes `contents` to a temporary file for `output` (CreateTempFileFor,
// with `new_file_mode`) and commits it over `output` (CommitTempFile, which
// runs `on_placed`). Whatever was at `output` is untouched when it fails,
// unless a copy over it failed midway.
ReplaceResult ReplaceFileContents(const std::string& output, const std::string& contents,
                                  mode_t new_file_mode = kUmaskFileMode,
                                  const std::function<void()>& on_placed = {});

// How messages name the temporary file `temp` written for `output`: the
// user never sees the hidden name. `output` where the temporary lies beside
// it; where it lies elsewhere (the user's cache folder), the output and that
// folder, "<output> (written first in <folder>)", so that a full disk there
// is not blamed on the output's.
std::string NameForMessages(const std::string& temp, const std::string& output);

// `message` of a job that wrote the temporary file `temp` for `output` (both
// spelled alike: as the user gave them, or both through a held folder), as
// the user reads it: its paths named by PathsForUser, `temp` as
// NameForMessages names it; a message that blames a full disk ("No space
// left on device", "Disk quota exceeded") without naming that file or the
// output gets that name before the reason.
std::string MessageForUser(const std::string& message, const std::string& temp,
                           const std::string& output);

// What `path` names when it is not a regular file: "a FIFO", "a directory",
// "a character device", "a block device", "a socket" or "a special file".
// Empty for a regular file and for a path that cannot be examined (the open
// then says why). Never opens the path: opening a FIFO blocks until a writer
// comes, which may be never.
std::string NonRegularFileKind(const std::string& path);

// True when `a` and `b` name one file: one name in one folder (folders and
// links resolved, the file there or not), or one existing file by device
// and inode read fresh (hard links included): same_file.h's IdentityOf.
bool IsSameFile(const std::string& a, const std::string& b);

}  // namespace dioptra

#endif  // UTIL_FILES_OUTPUT_FILES_H_
