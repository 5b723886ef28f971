// Test helper: collects the ERROR lines logged while it lives, so that tests
// can check the message a failure reports.
#ifndef VR_TESSALY_COMMON_ERROR_LOG_CAPTURE_H_
#define VR_TESSALY_COMMON_ERROR_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "glog/logging.h"

namespace tessaly {

class ErrorLogCapture : public google::LogSink {
 public:
  ErrorLogCapture() { google::AddLogSink(this); }
  ~ErrorLogCapture() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, size_t length) override {
    if (severity != google::GLOG_ERROR) return;
    absl::MutexLock lock(&mu_);
    lines_.emplace_back(message, length);
  }

  std::vector<std::string> lines() {
    absl::MutexLock lock(&mu_);
    return lines_;
  }

  // All lines joined by newlines, for substring matchers.
  std::string text() {
    std::string out;
    for (const std::string& line : lines()) out += line + "\n";
    return out;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tessaly

#endif  // VR_TESSALY_COMMON_ERROR_LOG_CAPTURE_H_
