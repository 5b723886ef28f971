/*
 * Checks that ByteQueue keeps its bytes in order while it moves, grows and empties, and that
 * OffsetByteQueue addresses its bytes by stream position. The tests push counting patterns, so a
 * byte's value tells its position modulo 256.
 */
#include "media/base/byte_queue.h"

#include <vector>

#include <gtest/gtest.h>

#include "media/base/offset_byte_queue.h"

namespace media {
namespace {

std::vector<uint8_t> Counting(int n, int start = 0) {
  std::vector<uint8_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

TEST(ByteQueueTest, MovesBeforeGrowingAndKeepsOrder) {
  ByteQueue queue;
  const auto first = Counting(1000);
  queue.Push(first.data(), 1000);
  queue.Pop(900);
  const auto second = Counting(500, 1000);
  // The 100 bytes left at offset 900 plus 500 new ones would end at 1500, past 1024, but 600 fit
  // once moved to the front, so the size stays.
  queue.Push(second.data(), 500);
  EXPECT_EQ(queue.buffer_size(), 1024u);

  const uint8_t* data;
  int size;
  queue.Peek(&data, &size);
  ASSERT_EQ(size, 600);
  EXPECT_EQ(data[0], static_cast<uint8_t>(900));
  EXPECT_EQ(data[100], static_cast<uint8_t>(1000));

  queue.Push(first.data(), 1000);
  EXPECT_EQ(queue.buffer_size(), 2048u);
  queue.Peek(&data, &size);
  ASSERT_EQ(size, 1600);
  EXPECT_EQ(data[599], static_cast<uint8_t>(1499));
  EXPECT_EQ(data[600], 0);

  queue.Reset();
  queue.Peek(&data, &size);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(queue.buffer_size(), 2048u);
}

TEST(ByteQueueTest, GrowsByDoublingPastLargePushes) {
  ByteQueue queue;
  const auto big = Counting(5000);
  // Doubling must repeat until 5000 bytes fit: 4096 is too small, 8192 is enough.
  queue.Push(big.data(), 5000);
  EXPECT_EQ(queue.buffer_size(), 8192u);
  queue.Pop(5000);
  queue.Push(nullptr, 0);
  const uint8_t* data;
  int size;
  queue.Peek(&data, &size);
  EXPECT_EQ(size, 0);
}

TEST(OffsetByteQueueTest, AddressesBytesByStreamOffset) {
  OffsetByteQueue queue;
  const auto bytes = Counting(100);
  queue.Push(bytes.data(), 100);
  queue.Pop(40);
  EXPECT_EQ(queue.head(), 40);
  EXPECT_EQ(queue.tail(), 100);

  const uint8_t* buf;
  int size;
  // Offsets 40 to 99 are readable here; 39 is already dropped and 100 is one past the last byte.
  queue.PeekAt(39, &buf, &size);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(size, 0);
  queue.PeekAt(99, &buf, &size);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(*buf, 99);
  queue.PeekAt(100, &buf, &size);
  EXPECT_EQ(buf, nullptr);

  // Trimming below the head succeeds without effect; trimming past the tail returns false yet
  // still drops everything.
  EXPECT_TRUE(queue.Trim(10));
  EXPECT_EQ(queue.head(), 40);
  EXPECT_TRUE(queue.Trim(50));
  EXPECT_EQ(queue.head(), 50);
  queue.Peek(&buf, &size);
  EXPECT_EQ(*buf, 50);
  EXPECT_FALSE(queue.Trim(200));
  EXPECT_EQ(queue.head(), 100);
  queue.Peek(&buf, &size);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(size, 0);

  queue.Reset();
  EXPECT_EQ(queue.head(), 0);
}

}  // namespace
}  // namespace media
