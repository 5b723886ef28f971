// Header lines as a server sends them: any bytes, split at every CR LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "absl/strings/string_view.h"
#include "vr/pelton/editor/util/http_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vr_pelton::lathe::HttpUtil;
  const absl::string_view all(reinterpret_cast<const char*>(data), size);
  HttpUtil::HeaderMap headers;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find("\r\n", start);
    end = end == absl::string_view::npos ? all.size() : end + 2;
    HttpUtil::ParseHeaderLine(all.substr(start, end - start), &headers);
    if (end == all.size()) break;
    start = end;
  }
  // Names and values never keep padding.
  for (const auto& header : headers) {
    for (const std::string* text : {&header.first, &header.second}) {
      if (!text->empty() && (text->front() == ' ' || text->back() == ' ')) abort();
    }
  }
  return 0;
}
