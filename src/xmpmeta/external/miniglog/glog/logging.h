// The XMP library's own minimal logger. Every message, whatever its severity,
// goes to standard error as "<source base name>:<line> <text>", independent of
// glog and its threshold; a fatal message aborts the process after printing.
//
//   XMP_LOG(WARNING) << "Read non-padding byte: " << value;
//   XMP_LOG(FATAL) << "unreachable";   // prints, then aborts
//
// The library reports failures to callers as results; this logger only tells
// a person what went wrong.
#ifndef XMPMETA_EXTERNAL_MINIGLOG_GLOG_LOGGING_H_
#define XMPMETA_EXTERNAL_MINIGLOG_GLOG_LOGGING_H_

#include <ctime>
#include <set>
#include <sstream>
#include <string>

// Severities: a plain int, lower is more severe.
constexpr int XMP_LOG_SEVERITY_FATAL = -3;
constexpr int XMP_LOG_SEVERITY_ERROR = -2;
constexpr int XMP_LOG_SEVERITY_WARNING = -1;
constexpr int XMP_LOG_SEVERITY_INFO = 0;

// Receives every message after it was written to standard error.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void send(int severity, const char* full_filename, const char* base_filename,
                    int line, const struct tm* tm_time, const char* message,
                    size_t message_len) = 0;
  virtual void WaitTillSent() = 0;
};

// The process-wide sinks; empty unless a caller adds one. Not locked: fill it
// at start-up only.
std::set<LogSink*>& XmpLogSinks();

// One message. Build it through stream(); the destructor writes it out.
class MessageLogger {
 public:
  MessageLogger(const char* file, int line, const char* tag, int severity);
  ~MessageLogger();
  MessageLogger(const MessageLogger&) = delete;
  MessageLogger& operator=(const MessageLogger&) = delete;

  std::stringstream& stream() { return stream_; }

  void LogToSinks(int severity);
  static void WaitForSinks();
  // The part of `full` after the last '/', or all of it.
  static void StripBasename(const std::string& full, std::string* base);

 private:
  std::string full_filename_;
  std::string filename_;
  int line_;
  std::string tag_;
  std::stringstream stream_;
  int severity_;
};

#define XMP_LOG(severity) \
  ::MessageLogger(__FILE__, __LINE__, "native", XMP_LOG_SEVERITY_##severity).stream()

#endif  // XMPMETA_EXTERNAL_MINIGLOG_GLOG_LOGGING_H_
