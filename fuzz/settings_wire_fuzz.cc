// One message between the host and a settings process, read as the process
// reads its input and as the host reads its answer: a damaged or
// half-written one is refused, never read past.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vr/pelton/editor/util/lathe_config_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that reading past the message is caught.
  const std::vector<uint8_t> copy(data, data + size);
  const std::string bytes(copy.begin(), copy.end());
  vr_pelton::lathe::SettingsInputReads(bytes);
  vr_pelton::lathe::SettingsAnswerReads(bytes);
  return 0;
}
