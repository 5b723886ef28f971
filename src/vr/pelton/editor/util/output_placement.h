// How a conversion's output reaches the user's name. The conversion writes a
// hidden partial file (beside the output, or where output_files.h puts it);
// at the job's end (DecideFate says which, for every case):
// - a completed job's file replaces whatever is at the output's name;
// - a job that was cancelled or failed keeps what it wrote (with its
//   trailer, it plays) only where the output's name is free at that very
//   moment: a file that came there meanwhile (another export, ffmpeg, the
//   user) stays exactly as it is, and the partial file goes;
// - a file that does not play never takes the output's name;
// - a completed job's file that cannot take the output's name (its folder
//   removed, or locked against this user meanwhile, its hidden name gone) is
//   never lost with it: it is written at the output's name anew from what
//   the job holds where that works, else kept at a visible name in the
//   user's cache folder, and the answer names the cause and that name.
// A writer killed mid-write never reaches the end: its partial file is left
// to the sweep of files left by ended processes (file_records.h).
//
// The job holds the output's folder by a descriptor from Begin on, and makes,
// places and removes its files through it ("/proc/self/fd/N/NAME"): a folder
// renamed or moved meanwhile still receives the output, as ffmpeg's own
// output would; one removed fails the job, naming it. It holds the partial
// file itself too, from the descriptor of its creation: whatever happens to
// its folder or its name (another user who may write the folder may put
// anything there), the encoder, the rewrite after the encode, the checks
// and a copy kept elsewhere reach the file made (written()). Messages name
// the output as the user gave it, never the partial file, the held file or
// the held folder.
//
//   OutputPlacement placement(output);
//   util::Status status = placement.Begin();
//   if (status.ok()) status = Write(placement.written());  // its format by placement.partial()
//   return placement.Finish(status);
//
// One object per job, used from one thread.
#ifndef VR_PELTON_EDITOR_UTIL_OUTPUT_PLACEMENT_H_
#define VR_PELTON_EDITOR_UTIL_OUTPUT_PLACEMENT_H_

#include <functional>
#include <string>
#include <utility>

#include "util/files/file_io.h"
#include "util/files/output_files.h"
#include "util/task/status.h"

namespace vr_pelton {
namespace lathe {

// What the job's partial file holds at its end.
enum class Written {
  kNothing,     // not a byte: no frame reached it
  kUnplayable,  // does not play (a full disk cut it short)
  kWhole,       // plays
  kUnreadable,  // cannot be examined (the cause is named)
};

// What the job's end does with its partial file.
enum class Fate {
  kPlaceOver,    // takes the output's name, whatever is there
  kPlaceIfFree,  // takes the output's name only while nothing is there
  kKeep,         // kept whole where the user can find it, and named
  kRemove,
};

// What is known when the job ends.
struct JobEnd {
  bool completed = false;
  // The output's folder was removed, and the partial file with it.
  bool folder_gone = false;
  Written written = Written::kNothing;
  // The placement DecideFate gave for these facts was tried and failed.
  bool placement_failed = false;
};

// The policy alone: what the job's end means for its partial file.
Fate DecideFate(const JobEnd& end);

class OutputPlacement {
 public:
  // `output`: the path the user asked for. `on_placed`, where given, runs
  // once a completed job's file holds the output's name, before the
  // clean-up that follows (the record, the folder's sync): from then on the
  // job has completed whatever happens to this process. It runs at most
  // once, and only when the output holds the new file.
  explicit OutputPlacement(std::string output, std::function<void()> on_placed = {});
  // A partial file still held (Finish never came) is removed.
  ~OutputPlacement();
  OutputPlacement(const OutputPlacement&) = delete;
  OutputPlacement& operator=(const OutputPlacement&) = delete;

  // Makes the partial file: FILE_WRITE_ERROR "Failed to open output file:
  // <output>: <cause>" when it cannot be made.
  util::Status Begin();
  // Where the writer writes (through the held folder); empty before Begin.
  const std::string& partial() const { return partial_; }
  // The partial file through the descriptor held on it ("/proc/self/fd/N"):
  // what the rewrite after the encode opens, so that it reaches the file the
  // writer wrote whatever happened to its folder (renamed, its search right
  // taken away) or its name. partial() where the file could not be held.
  const std::string& written() const { return written_; }

  // The job's end: `status` is OK when it completed, else why it did not.
  // Places or removes the partial file as the top of this file says and
  // answers the job's status (a completed job's placement may fail it),
  // named as the user named the output.
  util::Status Finish(const util::Status& status);

  // `status` with the partial file's path replaced by the output's, the
  // held folder's by the folder's, and the output's folder named when it is
  // gone.
  util::Status AsTheUserNamedIt(const util::Status& status) const;

 private:
  util::Status Place(const util::Status& status);
  // What the partial file holds, examined through the descriptor held on
  // it; `cause` says why it is not whole.
  Written Examine(std::string* cause) const;
  // Places a completed job's file over the output: how, or why not (with
  // the reason named as the user knows the paths, and where the files
  // library kept it itself).
  dioptra::CommitResult PlaceOver();
  // A completed job's whole file whose placement failed, written anew at
  // the output's name in the held folder from the held descriptor (its
  // hidden name gone, say), never through the output's path again:
  // true once the output holds it; else why not, with `*kept_at` set where
  // the files library kept that copy itself.
  bool PlaceAnew(std::string* reason, std::string* kept_at);
  // The held folder was removed (not merely renamed or out of reach).
  bool FolderGone() const;
  // The partial file's contents, copied by the descriptor held on it into
  // the user's cache folder under the output's name (numbered when taken),
  // a file of its own that no record names, so no sweep removes it: the
  // kept file's path, or empty with the cause in `reason`.
  std::string KeepWritten(std::string* reason) const;

  const std::string output_;
  const std::function<void()> on_placed_;
  // The output's folder as the user knows it (symbolic links followed) and
  // as the output's path spells it before its name ("" for a bare name),
  // and the hold on it (named so in messages).
  std::string folder_;
  std::string folder_prefix_;
  dioptra::HeldPath held_folder_;
  // Where the output lives, through the held folder.
  std::string target_;
  // The partial file: made in the held folder, held, and placed through
  // the descriptors it keeps.
  dioptra::NewFile made_;
  std::string partial_;
  // The partial file, held so that its contents outlive the removal of its
  // folder, and named in messages as the output.
  dioptra::HeldPath held_written_;
  // Its path through that hold, kept once it is let go.
  std::string written_;
  // This object still answers for the partial file.
  bool held_partial_ = false;
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_OUTPUT_PLACEMENT_H_
