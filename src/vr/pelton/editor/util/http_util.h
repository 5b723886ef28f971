// One blocking HTTP GET or POST over libcurl, for the update check and the
// usage-event upload. Redirects are not followed and an HTTP error status is
// not an error here: the caller reads `response_code`.
//
//   HttpUtil::Request request;
//   request.url = "https://example.com/latest_version.json";
//   util::StatusOr<HttpUtil::Response> response = HttpUtil::Get(request);
//   if (response.ok() && response->response_code == 200) Parse(response->body);
//
// Each call owns its transfer, so calls may run on several threads at once.
// A transfer that does not finish within 10 seconds fails.
#ifndef VR_PELTON_EDITOR_UTIL_HTTP_UTIL_H_
#define VR_PELTON_EDITOR_UTIL_HTTP_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "absl/strings/string_view.h"
#include "util/task/statusor.h"

namespace vr_pelton {
namespace lathe {

class HttpUtil {
 public:
  // Orders header names without regard to ASCII case, as HTTP compares them:
  // over HTTP/2 the names arrive in lower case, and "set-cookie" must still be
  // found as "Set-Cookie".
  struct HeaderNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using HeaderMap = std::map<std::string, std::string, HeaderNameLess>;

  // Responses larger than this fail rather than fill the memory: the engine
  // only fetches a small version file and upload acknowledgements.
  static constexpr size_t kMaxBodyBytes = 4 << 20;
  static constexpr size_t kMaxHeaderBytes = 256 << 10;

  struct Request {
    std::string url;
    HeaderMap headers;  // sent in name order
    std::string body;   // POST data, sent as it is; ignored by Get
  };

  struct Response {
    HeaderMap headers;  // a repeated name keeps its last value
    std::string body;
    int64_t response_code = 0;
  };

  // NETWORK_ERROR (the editor's error space) with libcurl's reason when the
  // connection or transfer fails or times out; for Get the reason follows
  // "Failed to fetch latest_version.json: ".
  static util::StatusOr<Response> Get(const Request& request);
  static util::StatusOr<Response> Post(const Request& request);

  // Adds one received header line ("Name: value\r\n") to `headers`; lines
  // without ":" (the status line, the blank end line) are skipped. Exposed
  // for tests.
  static void ParseHeaderLine(absl::string_view line, HeaderMap* headers);
};

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_UTIL_HTTP_UTIL_H_
