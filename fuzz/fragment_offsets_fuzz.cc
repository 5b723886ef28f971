// Rewrites the absolute offsets of arbitrary bytes read as a movie-fragment
// or fragment-index box: box sizes, nesting, tfhd flags and tfra entry
// counts and widths. The size never changes, failure leaves the bytes as
// they were, and moving by zero changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "atoms/fragment_offsets.h"
#include "fuzz_assert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (const char* type : {"moof", "mfra"}) {
    // The input's first byte picks the shift; the rest is the payload of a
    // top-level box of `type`.
    const uint64_t shift = size > 0 ? (uint64_t{data[0]} << 28) + data[0] : 0;
    std::string box = bytes.size() > 0 ? bytes.substr(1) : std::string();
    const uint32_t total = static_cast<uint32_t>(box.size() + 8);
    std::string header = {static_cast<char>(total >> 24), static_cast<char>(total >> 16),
                          static_cast<char>(total >> 8), static_cast<char>(total)};
    box = header + type + box;
    const std::string before = box;
    bool changed = false;
    const dioptra::FormatStatus status = dioptra::RelocateFragmentOffsets(
        [shift](uint64_t offset) { return offset + shift; }, &box, &changed);
    FUZZ_ASSERT(box.size() == before.size());
    if (!status.ok() || !changed) FUZZ_ASSERT(box == before);
    std::string same = before;
    const dioptra::FormatStatus identity =
        dioptra::RelocateFragmentOffsets([](uint64_t offset) { return offset; }, &same, &changed);
    FUZZ_ASSERT(!changed && same == before);
    (void)identity;
  }
  return 0;
}
