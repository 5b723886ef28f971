// Test helper: collects the glog lines logged while it is alive, so a test
// can check that a failure was reported with its exact text.
//
//   testing_util::LogCapture log(google::GLOG_ERROR);  // ERROR lines only
//   DoSomethingThatFails();
//   EXPECT_EQ(log.lines(), std::vector<std::string>{"Could not open x"});
#ifndef BASE_TESTING_LOG_CAPTURE_H_
#define BASE_TESTING_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "glog/logging.h"

namespace testing_util {

class LogCapture : public google::LogSink {
 public:
  static constexpr google::LogSeverity kAll = -1;

  // Keeps every line, or only the lines of exactly `only` severity.
  explicit LogCapture(google::LogSeverity only = kAll) : only_(only) { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, size_t length) override {
    if (only_ != kAll && severity != only_) return;
    absl::MutexLock lock(&mu_);
    lines_.push_back(Line{severity, std::string(message, length)});
  }

  std::vector<std::string> lines() const {
    absl::MutexLock lock(&mu_);
    std::vector<std::string> out;
    for (const Line& line : lines_) out.push_back(line.text);
    return out;
  }

  // All lines joined by newlines, for substring matchers.
  std::string text() const {
    std::string out;
    for (const std::string& line : lines()) out += line + "\n";
    return out;
  }

  // True when a line of at least `severity` contains `text`.
  bool Contains(const std::string& text, google::LogSeverity severity = google::GLOG_INFO) const {
    absl::MutexLock lock(&mu_);
    for (const Line& line : lines_) {
      if (line.severity >= severity && line.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Line {
    google::LogSeverity severity;
    std::string text;
  };
  const google::LogSeverity only_;
  mutable absl::Mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace testing_util

#endif  // BASE_TESTING_LOG_CAPTURE_H_
