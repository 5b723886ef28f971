// Shows that OK and bare canonical statuses never touch the heap. The whole
// test binary's operator new is replaced by one that counts while asked to.
#include <atomic>
#include <cstdlib>
#include <new>

#include "gtest/gtest.h"
#include "util/task/status.h"
#include "util/task/statusor.h"

namespace {
// Both counters have constexpr constructors, so they are ready before any dynamic initialiser
// runs. That matters because the operator new below can be called during start-up. The flag keeps
// allocations by gtest and the runtime out of the count.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// malloc(0) may return null, which would look like exhausted memory, so a zero size asks for one
// byte. The delete forms below must all end in free, because all memory from here comes from
// malloc.
void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

volatile long sink;
// Keeps results alive so the work under test is not optimised away.
template <typename... Args>
void Keep(Args... args) {
  // The leading 0L makes the sum a long and gives an empty pack the value 0.
  sink = (0L + ... + static_cast<long>(args));
}

// Counts the allocations made by `f`.
template <typename F>
long AllocationsOf(F f) {
  // The count is reset before the flag goes up, and the flag drops before the result is read.
  // Allocations by other threads while `f` runs would be counted too.
  allocations = 0;
  counting = true;
  f();
  counting = false;
  return allocations.load();
}

TEST(StatusAllocationTest, OkAndInlineStatusesAllocateNothing) {
  // Whatever these two calls set up on first use must happen before counting starts.
  util::Status::EmptyString();  // made once per process
  util::ErrorSpace::Find("generic");
  EXPECT_EQ(AllocationsOf([] {
              util::Status ok = util::OkStatus();
              util::Status bare = util::InvalidArgumentError("");
              util::Status generic(util::GenericErrorSpace::Get(), 17, "");
              util::Status copy = bare;
              util::Status moved = std::move(copy);
              copy = ok;
              bool same = (bare == util::InvalidArgumentError("")) && !(ok == bare);
              const std::string& message = bare.message();
              int canonical = generic.CanonicalCode() + bare.RawCanonicalCode();
              util::Status annotated = util::Annotate(bare, "");
              util::Status canonical_form = bare.ToCanonical();
              util::Status stripped = util::StripMessage(bare);
              bool has = util::HasErrorCode(moved, util::CanonicalErrorSpace(), 3);
              util::StatusOr<int> value = 5;
              util::StatusOr<int> error = util::CancelledError("");
              util::StatusOr<int> unknown;
              Keep(same, message.size(), canonical, has, value.ok(), error.ok(),
                             unknown.ok());
            }),
            0);
}

TEST(StatusAllocationTest, CopyingARecordOnlyCountsIt) {
  // Built outside the counted part, since a status with a message does allocate.
  const util::Status record = util::NotFoundError("with a message");
  EXPECT_EQ(AllocationsOf([&] {
              util::Status a = record;
              util::Status b = a;
              b = record;
              util::Status c = std::move(a);
              Keep(c == b);
            }),
            0);
  // The counter-check: if the replaced operator new were not in use, the zero counts above would
  // pass without proving anything.
  EXPECT_GT(AllocationsOf([] { util::Status s = util::NotFoundError("m"); }), 0);
}

}  // namespace
