/*
 * Tests the pool through its public functions: visibility after a fork, reuse, the idle limit,
 * release and the container allocator. The pool is shared by the whole process and keeps freed
 * blocks between tests, so idle sizes are compared with an earlier reading or a bound, and with
 * zero only right after a release.
 */
#include "base/fork_excluded_memory.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Whether a forked child can read the first byte of `block`: write(2) from
// an unmapped address fails with EFAULT instead of killing the child.
bool ChildSees(const void* block) {
  int fds[2];
  if (pipe(fds) != 0) return true;
  const pid_t pid = fork();
  if (pid == 0) {
    const ssize_t n = write(fds[1], block, 1);
    // _exit skips the exit handlers and stream flushes inherited from the test process. Code 0
    // means the byte was readable, 1 that it was absent, 2 that write failed otherwise.
    _exit(n == 1 ? 0 : (errno == EFAULT ? 1 : 2));
  }
  close(fds[0]);
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2);
  return WEXITSTATUS(status) == 0;
}

TEST(ForkExcludedMemoryTest, LargeBlocksAreAbsentInAForkedChildSmallOnesPresent) {
  struct Case {
    size_t bytes;
    bool in_child;
    uintptr_t alignment;
  };
  // The middle rows sit on either side of the 1 MB threshold. The 3 MB row is large enough for
  // huge pages, hence its 2 MB alignment.
  const Case cases[] = {
      {100, true, 64},
      {kForkExcludedMinimumBytes - 1, true, 64},
      {kForkExcludedMinimumBytes, false, 4096},
      {size_t{3} << 20, false, size_t{2} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto* block = static_cast<uint8_t*>(AllocateForkExcluded(c.bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.alignment, 0u);
    memset(block, 7, c.bytes);
    EXPECT_EQ(ChildSees(block), c.in_child);
    // The parent keeps its pages and their contents.
    EXPECT_EQ(block[c.bytes - 1], 7);
    FreeForkExcluded(block);
  }
}

TEST(ForkExcludedMemoryTest, FreedBlocksServeTheNextRequestOfTheirSize) {
  const size_t bytes = size_t{5} << 20;
  void* first = AllocateForkExcluded(bytes);
  ASSERT_NE(first, nullptr);
  const size_t idle = ForkExcludedIdleBytes();
  FreeForkExcluded(first);
  // 5 MB is mapped as three 2 MB pages, so 6 MB turns idle. 5 MB plus 4096 bytes rounds to the
  // same 6 MB.
  EXPECT_EQ(ForkExcludedIdleBytes(), idle + (size_t{6} << 20));
  // Padding a few rows more takes the same block; twice the size does not.
  void* again = AllocateForkExcluded(bytes + 4096);
  EXPECT_EQ(again, first);
  EXPECT_EQ(ForkExcludedIdleBytes(), idle);
  void* larger = AllocateForkExcluded(2 * bytes);
  EXPECT_NE(larger, first);
  FreeForkExcluded(again);
  FreeForkExcluded(larger);
  FreeForkExcluded(nullptr);
  EXPECT_EQ(AllocateForkExcluded(0), nullptr);
  // Rejected before rounding up, which would wrap around.
  EXPECT_EQ(AllocateForkExcluded(static_cast<size_t>(-1)), nullptr);
}

TEST(ForkExcludedMemoryTest, IdleBlocksStayWithinTheLimit) {
  std::vector<void*> blocks;
  const size_t bytes = size_t{64} << 20;
  // With <= the loop makes five blocks, 320 MB against a limit of 256 MB, so freeing them all must
  // unmap at least one.
  for (size_t total = 0; total <= kForkExcludedIdleLimit; total += bytes) {
    blocks.push_back(AllocateForkExcluded(bytes));
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (void* block : blocks) FreeForkExcluded(block);
  EXPECT_LE(ForkExcludedIdleBytes(), kForkExcludedIdleLimit);
}

// This process's resident memory, as the kernel counts it.
size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this figure in kB; the shift turns it into bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) << 10;
  }
  return 0;
}

TEST(ForkExcludedMemoryTest, ReleasedIdleBlocksLeaveTheProcess) {
  std::vector<void*> blocks;
  const size_t bytes = size_t{32} << 20;
  for (int i = 0; i < 4; ++i) {
    blocks.push_back(AllocateForkExcluded(bytes));
    ASSERT_NE(blocks.back(), nullptr);
    memset(blocks.back(), 1, bytes);
  }
  for (void* block : blocks) FreeForkExcluded(block);
  ASSERT_GE(ForkExcludedIdleBytes(), 4 * bytes);
  const size_t before = ResidentBytes();
  ReleaseForkExcludedIdle();
  EXPECT_EQ(ForkExcludedIdleBytes(), 0u);
  // Asks for a drop of 96 of the 128 MB, leaving room for other memory to grow. Adding on the left
  // avoids an unsigned underflow.
  EXPECT_LE(ResidentBytes() + 3 * bytes, before);
  // The pool serves again afterwards.
  void* again = AllocateForkExcluded(bytes);
  ASSERT_NE(again, nullptr);
  FreeForkExcluded(again);
  EXPECT_GE(ForkExcludedIdleBytes(), bytes);
  ReleaseForkExcludedIdle();
}

TEST(ForkExcludedMemoryTest, ContainersHoldLargeArraysInExcludedMemory) {
  // 4 MB of floats, well above the threshold, so the array is mapped.
  std::vector<float, ForkExcludedAllocator<float>> map(size_t{1} << 20, 1.5f);
  EXPECT_FALSE(ChildSees(map.data()));
  map.resize(16);
  // resize() alone keeps the old block. Shrinking moves the 16 floats, 64 bytes, to the ordinary
  // heap, which a child does see.
  map.shrink_to_fit();
  EXPECT_TRUE(ChildSees(map.data()));
  EXPECT_EQ(map[15], 1.5f);
}

}  // namespace
