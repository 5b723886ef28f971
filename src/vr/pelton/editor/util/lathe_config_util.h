// The editor's settings: the shell's user-interface record and the usage
// logger's cookie, kept in memory for the whole process and saved to
// "<app-data>/DIOPTRA Lathe/lathe.config" by a background thread half a
// second after a change, so that a burst of changes costs one write:
//
//   StatusOr<LatheUiConfig> ui = LatheConfigUtil::GetUiConfig(absl::Milliseconds(250));
//   LatheConfigUtil::SetUiConfig(changed_ui);   // returns at once
//
// The file is loaded on first use, by the settings thread: no operation
// reads or writes it on its caller's thread, so a settings folder on storage
// that stops answering holds no caller (the JavaScript thread asks). A
// change made before the load has ended is made again on what the file
// held: its other fields are kept, and the load never undoes the change.
// The load creates nothing on disk. A missing
// or unreadable file leaves the defaults; one that does not parse is moved
// aside before the defaults are used, in its own folder (for a link, the
// folder of the file the link leads to; the link is kept) under its own
// name followed by ".bad" ("lathe.config.bad"), a later one by ".bad.2",
// ".bad.3" and so on, never over an earlier copy. Settings that cannot be moved aside are not written
// over. The first write creates the folders, private to the user. A write
// goes to a temporary file beside the settings that is synced and renamed
// over the old one, as every output of the engine is
// (util/files/output_files.h), so a crash leaves either the old or the new
// settings, and the next write removes a temporary file that a killed
// process left. A symbolic link is written
// through (the file it names is replaced, the link kept); a file the user may
// not write (another user's, or one without write permission) is left alone
// and the failure logged. A new file is readable only by the user (it holds
// an identity cookie); a replaced one keeps its owner and permission bits.
// A change still pending when the process exits is written before it ends.
//
// The settings folder must be the user's own (dioptra::OpenUsersOwnFolder,
// the cache folder's rule): elsewhere the file is neither read nor written,
// the log says once which folder and why, and the settings live in memory.
// A settings file there is reached through the folder that rule proved and
// holds, its path not looked up again (each name on a network home costs a
// request); only the user's link is followed by its path.
//
// No failure of the file reaches a caller: every operation answers OK or a
// copy, and problems with the file are logged. Only GetUiConfig fails, when
// its storage stopped answering before the load ended.
#ifndef VR_PELTON_EDITOR_UTIL_LATHE_CONFIG_UTIL_H_
#define VR_PELTON_EDITOR_UTIL_LATHE_CONFIG_UTIL_H_

#include <string>

#include "absl/time/time.h"
#include "util/task/status.h"
#include "util/task/statusor.h"
#include "vr/pelton/editor/proto/config.pb.h"

namespace vr_pelton {
namespace lathe {

class LatheConfigUtil {
 public:
  // The whole settings; waits for the load (never on the JavaScript thread).
  static LatheConfig Get();

  // Starts the load, without waiting for it.
  static void StartLoading();

  // The user-interface record, once loaded or set. Waits for the load while
  // it goes on (it runs, waits for a processor, or its storage answered
  // within the last `quiet`), at most two seconds, then answers
  // FILE_READ_ERROR naming the settings file: never an empty record in
  // place of the user's.
  static util::StatusOr<LatheUiConfig> GetUiConfig(absl::Duration quiet);

  // Protobuf merge into the held settings (a set string or number replaces,
  // a present sub-message merges field by field).
  static util::Status Merge(const LatheConfig& config);

  // Replaces the whole user-interface record by `ui_config`.
  static util::Status SetUiConfig(const LatheUiConfig& ui_config);

  static util::Status Clear();
};

// The file's name inside the settings folder.
inline constexpr char kLatheConfigFileName[] = "lathe.config";

// The settings folder: the app-data folder joined with "DIOPTRA Lathe".
util::StatusOr<std::string> GetLatheConfigFolder();

// Loads the settings file of `folder` into `*config` (cleared first). A file
// that cannot be read or parsed leaves `*config` empty and answers the error;
// one that does not parse is first moved aside in its own folder (that of
// the file a link leads to) as "<its name>.bad", or "<its name>.bad.N" with
// the first free N from 2 when earlier copies are there, file and folder
// synced; where it cannot be moved, it stays and the reason is logged.
// A missing file or folder (the first start) answers NOT_FOUND without
// logging; a folder that is not the user's own PERMISSION_DENIED, read
// nothing; every other failure is logged as an error.
util::Status ReadLatheConfigFile(const std::string& folder, LatheConfig* config);

// Creates `folder` (and the missing folders above it) and replaces its
// settings file, or the file a link of that name leads to, by `config`
// through a synced temporary file. Settings there that do not parse are
// moved aside first, as the load does; where they cannot be, nothing is
// written. A failure is logged as "Failed to write
// LatheConfig to file: <path>: <reason>" (a folder that cannot be made as
// "Failed to create directory: <folder>: <reason>", which is answered) and
// leaves what was there as it was. A folder that is not the user's own,
// once made, is not written: PERMISSION_DENIED, logged.
util::Status WriteLatheConfigFile(const std::string& folder, const LatheConfig& config);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_LATHE_CONFIG_UTIL_H_
