#include "base/fault_in.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

constexpr size_t kPage = 4096;

// Whether every whole page of [data, data + bytes) is resident.
bool Resident(const char* data, size_t bytes) {
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
  if (end <= begin) return true;
  std::vector<unsigned char> pages((end - begin) / kPage);
  if (mincore(reinterpret_cast<void*>(begin), end - begin, pages.data()) != 0) return false;
  for (unsigned char page : pages) {
    if ((page & 1) == 0) return false;
  }
  return true;
}

TEST(FaultInTest, EveryWholePageOfTheRangeIsResidentAndItsNeighboursUntouched) {
  // A fresh mapping of 48 MB with a guard page on each side; the ranges
  // start and end on and off page and huge-page bounds, and the largest are
  // split between threads.
  const size_t mapped = size_t{48} << 20;
  char* const base = static_cast<char*>(mmap(nullptr, mapped + 2 * kPage, PROT_NONE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  char* const area = base + kPage;
  ASSERT_EQ(mprotect(area, mapped, PROT_READ | PROT_WRITE), 0);
  struct Case {
    size_t offset;
    size_t bytes;
  };
  const Case cases[] = {
      {0, 0},
      {100, 3000},  // no whole page
      {kPage, kPage},
      {123, (size_t{3} << 20) + 77},
      {0, size_t{20} << 20},
      {5, mapped - 5},  // to the end of the mapping, split between threads
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " + " << c.bytes);
    ASSERT_EQ(madvise(area, mapped, MADV_DONTNEED), 0);
    area[c.offset] = 'x';  // a byte already written stays
    FaultIn(area + c.offset, c.bytes);
    EXPECT_TRUE(Resident(area + c.offset, c.bytes));
    EXPECT_EQ(area[c.offset], 'x');
    // A range that leaves room after it leaves the page after it alone.
    const size_t after = ((c.offset + c.bytes + kPage - 1) / kPage + 1) * kPage;
    if (after + kPage <= mapped && c.bytes > 0) {
      EXPECT_FALSE(Resident(area + after, kPage));
    }
  }
  munmap(base, mapped + 2 * kPage);
}

TEST(FaultInTest, AReservedStringHoldsWhatIsAppendedUpToItsRoom) {
  for (const size_t bytes : {size_t{0}, size_t{100}, (size_t{1} << 20) - 1, size_t{9} << 20}) {
    SCOPED_TRACE(bytes);
    std::string out = "earlier";
    ReserveFaultedIn(bytes, &out);
    EXPECT_TRUE(out.empty());
    EXPECT_GE(out.capacity(), bytes);
    const char* const data = out.data();
    out.append(bytes, 'y');
    EXPECT_EQ(out.data(), data) << "no growth";
    EXPECT_EQ(out, std::string(bytes, 'y'));
  }
}

}  // namespace
