/*
 * Collects each log statement in a temporary object's stream and acts when that object is
 * destroyed at the end of the statement. A LogStream passes its text to a MediaLog, whose default
 * sink forwards only negative levels to an ErrorLogger, which prints to standard error and exits
 * if fatal.
 */
#include "media/base/media_log.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

namespace media {
namespace {

const char* LevelName(ErrorLogger::Level level) {
  switch (level) {
    case ErrorLogger::FATAL:
      return "FATAL";
    case ErrorLogger::ERROR:
      return "ERROR";
    case ErrorLogger::WARNING:
      return "WARNING";
    case ErrorLogger::INFO:
      return "INFO";
  }
  return "";
}

}  // namespace

ErrorLogger::ErrorLogger(const char* file, unsigned long line, Level level)
    : fatal_(level == FATAL) {
  WritePrefix(LevelName(level), file, line);
}

// A plain int selects this overload, so fatal_ keeps its default of false even for -1.
ErrorLogger::ErrorLogger(const char* file, unsigned long line, int verbose_level) {
  std::string name = "VLOG" + std::to_string(verbose_level);
  WritePrefix(name.c_str(), file, line);
}

void ErrorLogger::WritePrefix(const char* name, const char* file, unsigned long line) {
  stream_ << name << " [" << file << ":" << line << "] ";
}

ErrorLogger::~ErrorLogger() {
  std::cerr << stream_.str() << "\n";
  std::cerr.flush();
  if (fatal_) {
    std::cerr << "Exiting...\n";
    std::cerr.flush();
    exit(-1);
  }
}

void MediaLog::DoAddEventLogString(const std::string& event, ErrorLogger::Level level) {
  // FATAL is -1 and ERROR is 0, so errors, warnings and notes stop here.
  if (level >= 0) return;
  ErrorLogger("media/base/media_log", 31, level).stream() << event;
}

MediaLog::LogStream::LogStream(std::shared_ptr<MediaLog> log, ErrorLogger::Level level)
    : log_(std::move(log)), level_(level) {}

MediaLog::LogStream::LogStream(std::shared_ptr<MediaLog> log, ErrorLogger::Level level,
                               int* counter, int limit)
    : level_(level) {
  // Once the limit is reached log_ stays empty, and the destructor then drops the text.
  if (*counter < limit) {
    log_ = std::move(log);
    ++*counter;
  }
}

MediaLog::LogStream::~LogStream() {
  if (log_) {
    log_->DoAddEventLogString(stream_.str(), level_);
    log_.reset();
  }
}

// No-op defaults keep the hooks callable, since calling an empty std::function throws.
ScopedTrace::BeginFunction ScopedTrace::f_media_trace_begin_ = [](const char*) {};
ScopedTrace::EndFunction ScopedTrace::f_media_trace_end_ = [] {};

void ScopedTrace::SetMediaTracingCallbacks(BeginFunction begin, EndFunction end) {
  f_media_trace_begin_ = std::move(begin);
  f_media_trace_end_ = std::move(end);
}

}  // namespace media
