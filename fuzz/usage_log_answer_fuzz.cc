// The usage-logging service's answer reaches two parsers: its body as a
// LogResponse and its Set-Cookie header as the identity cookie. Whatever the
// service sends, both must fail cleanly or give a cookie that is part of the
// header, and never put the secret part of the header into an error message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_assert.h"
#include "vr/pelton/editor/tallowin/tallowin_logger.h"
#include "vr/pelton/editor/tallowin/usage_log.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  scrivel::LogResponse response;
  if (response.ParseFromString(bytes)) {
    scrivel::LogResponse again;
    FUZZ_ASSERT(again.ParseFromString(response.SerializeAsString()));
    response.DebugString();
  }

  util::StatusOr<std::string> cookie = vr_pelton::lathe::ParseQuenbyCookie(bytes);
  if (cookie.ok()) {
    FUZZ_ASSERT(bytes.size() >= 4 + cookie->size());
    FUZZ_ASSERT(bytes.compare(4, cookie->size(), *cookie) == 0);
    FUZZ_ASSERT(cookie->find(';') == std::string::npos);
  } else {
    // The logged message is short whatever the header: it shows at most the
    // cookie's name, never what follows the "=".
    FUZZ_ASSERT(cookie.status().message().size() < 400);
    const size_t equals = bytes.find('=');
    if (equals != std::string::npos && size - equals > 64) {
      FUZZ_ASSERT(std::string(cookie.status().message()).find(bytes.substr(equals + 1)) ==
                  std::string::npos);
    }
  }
  return 0;
}
