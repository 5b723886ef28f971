// How a conversion's output reaches the user's name. The conversion writes a
// hidden partial file (beside the output, or where output_files.h puts it);
// at the job's end:
// - a completed job's file replaces whatever is at the output's name;
// - a job that was cancelled or failed keeps what it wrote (with its
//   trailer, it plays) only where the output's name is free at that very
//   moment: a file that came there meanwhile (another export, ffmpeg, the
//   user) stays exactly as it is, and the partial file goes;
// - a file that does not play, or that a writer killed mid-write left, never
//   takes the output's name.
// Messages name the output as the user gave it, never the partial file.
//
//   OutputPlacement placement(output);
//   util::Status status = placement.Begin();
//   if (status.ok()) status = Write(placement.partial());
//   return placement.Finish(status);
//
// One object per job, used from one thread.
#ifndef VR_PELTON_EDITOR_UTIL_OUTPUT_PLACEMENT_H_
#define VR_PELTON_EDITOR_UTIL_OUTPUT_PLACEMENT_H_

#include <functional>
#include <string>

#include "util/task/status.h"

namespace vr_pelton {
namespace lathe {

class OutputPlacement {
 public:
  // `output`: the path the user asked for.
  explicit OutputPlacement(std::string output);
  // A partial file still held (Finish never came) is removed.
  ~OutputPlacement();
  OutputPlacement(const OutputPlacement&) = delete;
  OutputPlacement& operator=(const OutputPlacement&) = delete;

  // Makes the partial file: FILE_WRITE_ERROR "Failed to open output file:
  // <output>: <cause>" when it cannot be made.
  util::Status Begin();
  // Where the writer writes; empty before Begin.
  const std::string& partial() const { return partial_; }

  // The writer was killed, or died, before it closed the partial file: that
  // file never takes the output's name, and may be written into until the
  // writer has exited. Returns what removes it (and ends this process's
  // hold on it), for the caller to run once the writer has exited; Finish
  // then leaves it alone.
  std::function<void()> Abandon();

  // The job's end: `status` is OK when it completed, else why it did not.
  // Places or removes the partial file as the top of this file says and
  // answers the job's status (a completed job's placement may fail it),
  // named as the user named the output.
  util::Status Finish(const util::Status& status);

  // `status` with the partial file's path replaced by the output's, and the
  // output's folder named when it is gone.
  util::Status AsTheUserNamedIt(const util::Status& status) const;

 private:
  util::Status Place(const util::Status& status);

  const std::string output_;
  // Where the output really lives (a symbolic link followed).
  std::string target_;
  std::string partial_;
  // This object still answers for the partial file.
  bool held_ = false;
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_OUTPUT_PLACEMENT_H_
