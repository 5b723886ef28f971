/*
 * Checks the logging and tracing helpers through what they leave behind: captured stderr text, the
 * exit status of a child process, or calls counted by a sink. Log text is streamed into
 * temporaries and arrives as one entry when the statement ends, so each check follows a finished
 * statement. The trace hooks are static and outlive a single test, which is why the last test puts
 * empty ones back.
 */
#include "media/base/media_log.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace media {
namespace {

// Overrides the delivery hook to record entries, since the base class writes nothing for non-fatal
// ones and would give a test nothing to inspect.
class CountingLog : public MediaLog {
 public:
  void DoAddEventLogString(const std::string& event, ErrorLogger::Level level) override {
    ++calls;
    last = event;
  }
  int calls = 0;
  std::string last;
};

TEST(ErrorLoggerTest, WritesOneLineWithLevelFileAndLine) {
  struct Case {
    ErrorLogger::Level level;
    std::string want;
  } cases[] = {
      {ErrorLogger::ERROR, "ERROR [a.cc:7] x\n"},
      {ErrorLogger::WARNING, "WARNING [a.cc:7] x\n"},
      {ErrorLogger::INFO, "INFO [a.cc:7] x\n"},
      {static_cast<ErrorLogger::Level>(5), " [a.cc:7] x\n"},
  };
  for (const Case& c : cases) {
    // Capture must start before the logger exists, because its line has reached stderr by the time
    // the statement is over.
    testing::internal::CaptureStderr();
    { ErrorLogger("a.cc", 7, c.level).stream() << "x"; }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
  }
  testing::internal::CaptureStderr();
  { ErrorLogger("b.cc", 28, 2).stream() << "verbose"; }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "VLOG2 [b.cc:28] verbose\n");
}

TEST(ErrorLoggerDeathTest, FatalPrintsAndExitsWithMinusOne) {
  // An exit status keeps only the low eight bits, so exiting with -1 is seen as 255.
  EXPECT_EXIT({ ErrorLogger("a.cc", 9, ErrorLogger::FATAL).stream() << "boom"; },
              testing::ExitedWithCode(255), "^FATAL \\[a.cc:9\\] boom\nExiting...\n$");
}

TEST(MediaLogTest, DropsAllButFatalEntries) {
  auto log = std::make_shared<MediaLog>();
  testing::internal::CaptureStderr();
  MEDIA_LOG(ERROR, log) << "bad box";
  MEDIA_LOG(INFO, log) << "note";
  MEDIA_LOG(WARNING, log) << "careful";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MediaLogDeathTest, FatalEntryEndsTheProcessFromTheLogSource) {
  auto log = std::make_shared<MediaLog>();
  EXPECT_EXIT({ MEDIA_LOG(FATAL, log) << "fatal entry"; }, testing::ExitedWithCode(255),
              "FATAL \\[media/base/media_log:31\\] fatal entry\nExiting...");
}

TEST(MediaLogDeathTest, AssertionNamesTheCondition) {
  // 1 > 2 is false, so the check fires. The variable names matter, as the message quotes the
  // condition's source text.
  int new_size = 1, size_ = 2;
  EXPECT_EXIT({ MEDIA_CHECK(new_size > size_); }, testing::ExitedWithCode(255),
              "media_log_test.cc:[0-9]+\\] 'new_size > size_' failed \n");
  EXPECT_EXIT({ MEDIA_NOTREACHED(); }, testing::ExitedWithCode(255), "\\] NOTREACHED\n");
}

TEST(LogStreamTest, DeliversTextOnceAtTheEndOfTheStatement) {
  auto log = std::make_shared<CountingLog>();
  { MediaLog::LogStream(log, ErrorLogger::ERROR).stream() << "a" << 1; }
  EXPECT_EQ(log->calls, 1);
  EXPECT_EQ(log->last, "a1");

  // An empty sink discards the statement.
  { MediaLog::LogStream(nullptr, ErrorLogger::FATAL).stream() << "dropped"; }
}

TEST(LogStreamTest, RateLimitDropsStatementsOverTheLimit) {
  auto log = std::make_shared<CountingLog>();
  // The counter already equals the limit of 2, so the entry is dropped and the counter stays at 2.
  // Starting from 1, the entry passes and raises it to 2.
  int counter = 2;
  { MediaLog::LogStream(log, ErrorLogger::ERROR, &counter, 2).stream() << "over"; }
  EXPECT_EQ(log->calls, 0);
  EXPECT_EQ(counter, 2);
  counter = 1;
  { MediaLog::LogStream(log, ErrorLogger::ERROR, &counter, 2).stream() << "under"; }
  EXPECT_EQ(log->calls, 1);
  EXPECT_EQ(counter, 2);
}

TEST(ScopedTraceTest, HooksDefaultToNothingAndCanBeReplaced) {
  ScopedTrace::f_media_trace_begin_("x");
  ScopedTrace::f_media_trace_end_();
  std::string seen;
  ScopedTrace::SetMediaTracingCallbacks([&](const char* name) { seen += name; },
                                        [&] { seen += "/"; });
  ScopedTrace::f_media_trace_begin_("parse");
  ScopedTrace::f_media_trace_end_();
  EXPECT_EQ(seen, "parse/");
  // The earlier hooks capture the local `seen` by reference and must not outlive it.
  ScopedTrace::SetMediaTracingCallbacks([](const char*) {}, [] {});
}

}  // namespace
}  // namespace media
