// Test helper: collects the glog lines logged while it is alive, so a test
// can check that a failure was reported with its exact text.
#ifndef IMAGE_TESTING_LOG_CAPTURE_H_
#define IMAGE_TESTING_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "glog/logging.h"

namespace image_testing {

class LogCapture : public google::LogSink {
 public:
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, size_t message_len) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(Line{severity, std::string(message, message_len)});
  }

  // True when a line of at least `severity` contains `text`.
  bool Contains(const std::string& text, google::LogSeverity severity = google::GLOG_INFO) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Line& line : lines_) {
      if (line.severity >= severity && line.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const Line& line : lines_) out.push_back(line.text);
    return out;
  }

 private:
  struct Line {
    google::LogSeverity severity;
    std::string text;
  };
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace image_testing

#endif  // IMAGE_TESTING_LOG_CAPTURE_H_
