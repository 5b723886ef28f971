// The media parsers' own small logging layer.
//
// Parsers receive a shared `MediaLog` and report parse problems and notes to
// it; this engine's sink keeps only FATAL entries, so malformed input travels
// as a false return and the notes are silent:
//
//   MEDIA_LOG(ERROR, media_log_) << "Failed to find supported projection";
//   return false;
//
// `ErrorLogger` writes one line to standard error when it is destroyed; a
// FATAL logger then ends the process with exit(-1). Assertions of the media
// parsers (`MEDIA_CHECK`, `MEDIA_NOTREACHED`) are FATAL loggers and guard
// programming errors only: bytes from a file must never reach one.
#ifndef MEDIA_BASE_MEDIA_LOG_H_
#define MEDIA_BASE_MEDIA_LOG_H_

#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace media {

class ErrorLogger {
 public:
  enum Level : int { FATAL = -1, ERROR = 0, WARNING = 1, INFO = 2 };

  // Starts a line "<LEVEL> [<file>:<line>] ". A level outside FATAL..INFO
  // prints no name.
  ErrorLogger(const char* file, unsigned long line, Level level);
  // A verbose logger, never fatal: "VLOG<n> [<file>:<line>] ".
  ErrorLogger(const char* file, unsigned long line, int verbose_level);
  // Prints the line; a FATAL logger then prints "Exiting..." and exits(-1).
  ~ErrorLogger();

  ErrorLogger(const ErrorLogger&) = delete;
  ErrorLogger& operator=(const ErrorLogger&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  void WritePrefix(const char* name, const char* file, unsigned long line);

  bool fatal_ = false;
  std::stringstream stream_;
};

// The sink of one parse. Only FATAL entries are printed (and end the process).
class MediaLog {
 public:
  MediaLog() = default;
  virtual ~MediaLog() = default;

  virtual void DoAddEventLogString(const std::string& event, ErrorLogger::Level level);

  // Collects the text of one log statement and hands it to the sink when the
  // statement ends. An empty sink discards the text.
  class LogStream {
   public:
    LogStream(std::shared_ptr<MediaLog> log, ErrorLogger::Level level);
    // Rate-limited form: delivers only while *counter < limit, counting each
    // delivered statement.
    LogStream(std::shared_ptr<MediaLog> log, ErrorLogger::Level level, int* counter, int limit);
    ~LogStream();

    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    std::ostream& stream() { return stream_; }

   private:
    std::shared_ptr<MediaLog> log_;
    ErrorLogger::Level level_;
    std::stringstream stream_;
  };
};

// Process-wide tracing hooks for an embedding application; no-ops by default.
// Set them, if at all, before any parsing starts.
class ScopedTrace {
 public:
  using BeginFunction = std::function<void(const char*)>;
  using EndFunction = std::function<void()>;

  static void SetMediaTracingCallbacks(BeginFunction begin, EndFunction end);

  static BeginFunction f_media_trace_begin_;
  static EndFunction f_media_trace_end_;
};

}  // namespace media

#define MEDIA_LOG(level, media_log) \
  ::media::MediaLog::LogStream((media_log), ::media::ErrorLogger::level).stream()

// Assertions for programming errors; a failure prints and ends the process.
#define MEDIA_CHECK(condition)                                                 \
  if (__builtin_expect(!!(condition), 1)) {                                    \
  } else                                                                       \
    ::media::ErrorLogger(__FILE__, __LINE__, ::media::ErrorLogger::FATAL).stream() \
        << "'" #condition "' failed "

#define MEDIA_NOTREACHED() \
  ::media::ErrorLogger(__FILE__, __LINE__, ::media::ErrorLogger::FATAL).stream() << "NOTREACHED"

#endif  // MEDIA_BASE_MEDIA_LOG_H_
