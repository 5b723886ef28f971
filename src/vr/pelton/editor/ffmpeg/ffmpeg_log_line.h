// Gathers the lines of libav*'s log, for the engine's log callback and for
// the encoder process's, which forwards them to the engine. Needs only
// libavutil, so that the encoder process can use it.
#ifndef VR_PELTON_EDITOR_FFMPEG_FFMPEG_LOG_LINE_H_
#define VR_PELTON_EDITOR_FFMPEG_FFMPEG_LOG_LINE_H_

#include <cstdarg>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

namespace vr_pelton {

// ffmpeg hands a line over in pieces (a stream description is several
// calls); each thread gathers its own pieces until the line ends. True with
// the line, without its end, in `line` once one is complete (or has grown
// long without an end); false while pieces are still gathering or for a
// message above the log level.
inline bool GatherFfmpegLogLine(void* context, int level, const char* format, va_list args,
                                std::string* line) {
  if (level > av_log_get_level()) return false;
  thread_local std::string pending;
  thread_local int print_prefix = 1;
  char piece[1024];
  av_log_format_line2(context, level, format, args, piece, sizeof(piece), &print_prefix);
  pending += piece;
  if (pending.empty() || pending.back() != '\n') {
    if (pending.size() < 4096) return false;
  } else {
    pending.pop_back();
  }
  line->swap(pending);
  pending.clear();
  return !line->empty();
}

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_FFMPEG_LOG_LINE_H_
