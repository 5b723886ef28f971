/*
 * Pins down what callers of the byte sinks and sources can rely on: how many bytes arrive, which
 * memory GetAppendBuffer() hands out and how capacity changes. The buffer tests follow the
 * two-step protocol, asking for memory, filling it and passing the same pointer to Append().
 * Arrays taken from a growing sink go into a unique_ptr<char[]>, which matches the delete[] that
 * GetBuffer() asks for. The source tests read through a StringByteSink, so the copied bytes can be
 * compared as text.
 */
#include "strings/bytestream.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace strings {
namespace {

TEST(ByteSinkTest, CheckedArraySinkTruncatesAndRemembers) {
  char buf[4];
  CheckedArrayByteSink sink(buf, sizeof(buf));
  sink.Append("abcdef", 6);
  EXPECT_EQ(sink.NumberOfBytesWritten(), 4u);
  EXPECT_TRUE(sink.Overflowed());
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // An empty append to a full sink must leave the count at 4.
  sink.Append("", 0);
  EXPECT_EQ(sink.NumberOfBytesWritten(), 4u);

  char scratch[8];
  size_t allocated = 0;
  // With all 4 bytes used there is no room left in the array, so the sink falls back to scratch
  // and reports its full 8 bytes.
  EXPECT_EQ(sink.GetAppendBuffer(1, 1, scratch, sizeof(scratch), &allocated), scratch);
  EXPECT_EQ(allocated, sizeof(scratch));
}

TEST(ByteSinkTest, AppendOfBytesAlreadyInPlaceOnlyAdvances) {
  char buf[16];
  CheckedArrayByteSink sink(buf, sizeof(buf));
  char scratch[4];
  size_t allocated = 0;
  char* p = sink.GetAppendBuffer(3, 3, scratch, sizeof(scratch), &allocated);
  ASSERT_EQ(p, buf);
  // The whole remaining array is offered, 16 bytes, not just the 3 requested.
  EXPECT_EQ(allocated, 16u);
  std::memcpy(p, "xyz", 3);
  sink.Append(p, 3);
  EXPECT_EQ(std::string(buf, sink.NumberOfBytesWritten()), "xyz");

  char raw[8];
  UncheckedArrayByteSink unchecked(raw);
  p = unchecked.GetAppendBuffer(2, 5, scratch, sizeof(scratch), &allocated);
  EXPECT_EQ(p, raw);
  // This sink does not know how long its array is, so it reports the hint, 5, as the capacity.
  EXPECT_EQ(allocated, 5u);
  std::memcpy(p, "ab", 2);
  unchecked.Append(p, 2);
  unchecked.Append("cd", 2);
  EXPECT_EQ(unchecked.CurrentDestination(), raw + 4);
  EXPECT_EQ(std::string(raw, 4), "abcd");
}

TEST(ByteSinkTest, GrowingSinkGrowsByHalfOrByNeed) {
  struct Case {
    size_t initial;
    size_t append;
    size_t capacity;
  };
  // Growth takes the larger of one and a half times the old capacity and the size needed: 10+11
  // gives 15, 10+30 gives 30. An exact fit stays at 10, and from 0, where half again is still 0,
  // the need of 1 decides.
  const Case cases[] = {{10, 11, 15}, {10, 30, 30}, {10, 10, 10}, {0, 1, 1}};
  for (const Case& c : cases) {
    GrowingArrayByteSink sink(c.initial);
    const std::string data(c.append, 'q');
    sink.Append(data.data(), data.size());
    EXPECT_EQ(sink.capacity(), c.capacity) << c.initial << "+" << c.append;
    size_t n = 0;
    std::unique_ptr<char[]> out(sink.GetBuffer(&n));
    EXPECT_EQ(std::string(out.get(), n), data);
    EXPECT_EQ(sink.size(), 0u);
    EXPECT_EQ(sink.capacity(), 0u);
  }
}

TEST(ByteSinkTest, GrowingSinkGivesBackSlackOfLargeArraysOnly) {
  GrowingArrayByteSink big(1000);
  big.Append(std::string(100, 'a').data(), 100);
  EXPECT_EQ(big.capacity(), 1000u);
  size_t n = 0;
  std::unique_ptr<char[]> out(big.GetBuffer(&n));
  EXPECT_EQ(n, 100u);

  GrowingArrayByteSink small(200);
  small.Append("0123456789", 10);
  char scratch[1];
  size_t allocated = 0;
  char* p = small.GetAppendBuffer(1, 1, scratch, 1, &allocated);
  // 200 bytes of capacity less the 10 already written.
  EXPECT_EQ(allocated, 190u);
  EXPECT_NE(p, scratch);
  out.reset(small.GetBuffer(&n));
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(std::string(out.get(), n), "0123456789");

  // Asking for more room than is left grows the array to the hint.
  GrowingArrayByteSink grow(4);
  grow.Append("ab", 2);
  char big_scratch[16];
  p = grow.GetAppendBuffer(10, 12, big_scratch, sizeof(big_scratch), &allocated);
  EXPECT_EQ(allocated, 12u);
  std::memcpy(p, "cdefghijklmn", 12);
  grow.Append(p, 12);
  out.reset(grow.GetBuffer(&n));
  EXPECT_EQ(std::string(out.get(), n), "abcdefghijklmn");
}

TEST(ByteSinkTest, StringAndNullSinks) {
  std::string s;
  StringByteSink sink(&s);
  sink.Append("ab", 2);
  sink.AppendExternalMemory("cd", nullptr, nullptr);
  EXPECT_EQ(s, "abcd");
  char scratch[3];
  size_t allocated = 0;
  EXPECT_EQ(sink.GetAppendBuffer(5, 5, scratch, 3, &allocated), scratch);
  EXPECT_EQ(allocated, 3u);

  NullByteSink null;
  null.Append("x", 1);
  EXPECT_EQ(null.MinAppendExternalMemoryLength(), static_cast<size_t>(-1));
  EXPECT_EQ(null.GetTypeId(), nullptr);
  static int freed = 0;
  // The lambda captures nothing, so it converts to a plain function pointer; the counter reaches
  // it through deleter_arg.
  null.AppendExternalMemory("y", &freed, [](void* p) { ++*static_cast<int*>(p); });
  EXPECT_EQ(freed, 1);
}

TEST(ByteSourceTest, LimitAndCopy) {
  ArrayByteSource array("0123456789");
  LimitByteSource limit(&array, 4);
  EXPECT_EQ(limit.Available(), 4u);
  EXPECT_EQ(limit.Peek(), "0123");
  limit.Skip(1);
  std::string out;
  StringByteSink sink(&out);
  limit.CopyTo(&sink, 3);
  EXPECT_EQ(out, "123");
  EXPECT_EQ(limit.Available(), 0u);
  // Skip(1) and the copy of 3 both advance the underlying array source, which leaves 10 - 4 = 6
  // bytes.
  EXPECT_EQ(array.Available(), 6u);
}

TEST(ByteSourceTest, CopyToStopsWhereTheSourceEnds) {
  ArrayByteSource source("abc");
  std::string out;
  StringByteSink sink(&out);
  source.CopyTo(&sink, 5);  // logs the overrun
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(source.Available(), 0u);
}

TEST(ByteSinkDeathTest, AppendBufferNeedsRoom) {
  char scratch[4];
  size_t allocated;
  std::string s;
  GrowingArrayByteSink sink(8);
  // EXPECT_DEATH runs the call in a child process, so the sink in this process is unchanged and
  // can serve the next check.
  EXPECT_DEATH(sink.GetAppendBuffer(0, 0, scratch, 4, &allocated), "Check min_capacity >= 1 failed");
  EXPECT_DEATH(sink.GetAppendBuffer(5, 5, scratch, 4, &allocated),
               "Check scratch_capacity >= min_capacity failed");
  NullByteSink null;
  EXPECT_DEATH(null.GetAppendBuffer(0, 0, scratch, 4, &allocated), "Check min_capacity >= 1 failed");
}

}  // namespace
}  // namespace strings
