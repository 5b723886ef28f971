/*
 * Builds one log line per MessageLogger and delivers it when the object is destroyed, at the end
 * of the logging statement: first to standard error, then to the registered sinks.
 */
#include "xmpmeta/external/miniglog/glog/logging.h"

#include <cstdio>
#include <cstdlib>

std::set<LogSink*>& XmpLogSinks() {
  // Never deleted, so messages logged while static objects are being destroyed still find a valid
  // set.
  static auto* sinks = new std::set<LogSink*>();
  return *sinks;
}

MessageLogger::MessageLogger(const char* file, int line, const char* tag, int severity)
    : full_filename_(file), line_(line), tag_(tag), severity_(severity) {
  StripBasename(full_filename_, &filename_);
  stream_ << filename_ << ":" << line << " ";
}

MessageLogger::~MessageLogger() {
  stream_ << "\n";
  const std::string text = stream_.str();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  LogToSinks(severity_);
  WaitForSinks();
  // Must come last: aborting earlier would lose the message for the sinks.
  if (severity_ == XMP_LOG_SEVERITY_FATAL) std::abort();
}

void MessageLogger::LogToSinks(int severity) {
  if (XmpLogSinks().empty()) return;
  const std::time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  const std::string text = stream_.str();
  for (LogSink* sink : XmpLogSinks()) {
    // The time and text are locals of this call, so a sink must copy whatever it keeps.
    sink->send(severity, full_filename_.c_str(), filename_.c_str(), line_, &local, text.c_str(),
               text.size());
  }
}

void MessageLogger::WaitForSinks() {
  for (LogSink* sink : XmpLogSinks()) sink->WaitTillSent();
}

void MessageLogger::StripBasename(const std::string& full, std::string* base) {
  const size_t slash = full.rfind('/');
  *base = slash == std::string::npos ? full : full.substr(slash + 1);
}
