// Reads arbitrary bytes as the top-level boxes of a file a rewrite in place
// may have cut (what a sweep settles, and what the engine lists before and
// after an injection): the boxes it names lie one after another within the
// bytes, from the start, and end where it says they stop.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_assert.h"
#include "util/files/undoable_write.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("boxes", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  std::vector<dioptra::TopLevelBox> boxes;
  uint64_t end = 0;
  if (!dioptra::ReadTopLevelBoxes(fd, size, &boxes, &end)) return 0;
  FUZZ_ASSERT(end <= size);
  uint64_t at = 0;
  for (const dioptra::TopLevelBox& box : boxes) {
    FUZZ_ASSERT(box.at == at);
    FUZZ_ASSERT(box.size >= 8 && box.size <= size - at);
    FUZZ_ASSERT(box.type.size() == 4);
    at += box.size;
  }
  FUZZ_ASSERT(at == end);
  return 0;
}
