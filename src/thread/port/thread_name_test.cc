/*
 * Checks the cut on fixed strings, then names a real thread and reads the name back from the
 * kernel.
 */
#include "thread/port/thread_name.h"

#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "thread/port/kernel_thread_name.h"

namespace {

TEST(ThreadNameTest, CutsToFifteenBytesWithoutSplittingACharacter) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"worker", "worker"},
      {"exactly_15_byte", "exactly_15_byte"},
      {"sixteen_bytes_xx", "sixteen_bytes_x"},
      {"lathe_api_threadpool_/12345", "lathe_api_threa"},
      // "\xc3\xa9" (é) would straddle the cut at byte 15.
      {"abcdefghijklmn\xc3\xa9", "abcdefghijklmn"},
      {"abcdefghijklm\xc3\xa9z", "abcdefghijklm\xc3\xa9"},
      // A four-byte character starting at byte 13.
      {"abcdefghijklm\xf0\x9f\x8e\xa5", "abcdefghijklm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thread_port::TruncateThreadName(c.name), c.want) << c.name;
  }
  // The é fills bytes 6 and 7, so a limit of 7 would split it and drops it whole, while a limit of
  // 8 equals the size and returns the name unchanged.
  EXPECT_EQ(thread_port::TruncateThreadName("abcdef\xc3\xa9", 7), "abcdef");
  EXPECT_EQ(thread_port::TruncateThreadName("abcdef\xc3\xa9", 8), "abcdef\xc3\xa9");
  EXPECT_EQ(thread_port::TruncateThreadName("abc", 0), "");
}

TEST(ThreadNameTest, NamesTheCallingThreadAsTheKernelSeesIt) {
  long long tid = 0;
  bool named = false;
  std::string seen;
  std::thread t([&] {
    tid = thread_port::CurrentThreadId();
    named = thread_port::SetCurrentThreadName("a_name_far_longer_than_linux_keeps");
    // Read back before the thread ends, as its entry under /proc goes away with it.
    seen = thread_port::KernelThreadName(tid);
  });
  // After the join the test may read the three captured variables without a lock.
  t.join();
  EXPECT_TRUE(named);
  EXPECT_NE(tid, thread_port::CurrentThreadId());
  EXPECT_EQ(seen, "a_name_far_long");
}

}  // namespace
