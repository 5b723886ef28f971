/*
 * Runs one blocking libcurl transfer per call. Get and Post both go through the HttpUtilInternal
 * singleton, so libcurl's global setup is done before the first handle is made, and then into
 * DoRequest. There a fresh handle is configured, and during the transfer the two callbacks fill
 * sinks on DoRequest's stack that point into the response. Each callback stops the transfer once
 * its size limit is passed, and DoRequest then turns the failure into a NETWORK_ERROR that names
 * the limit.
 */
#include "vr/pelton/editor/util/http_util.h"

#include <curl/curl.h>

#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "thread/run_catching.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {
namespace {

// libcurl's global state, set up once per process and never torn down:
// threads of the process may still be transferring at exit.
class HttpUtilInternal {
 public:
  static HttpUtilInternal* GetInstance() {
    static absl::Mutex mutex(absl::kConstInit);
    static HttpUtilInternal* instance = nullptr;
    // Two threads making their first request together must not both run curl_global_init; the
    // loser of the race waits here and then finds the instance set.
    absl::MutexLock lock(&mutex);
    if (instance == nullptr) {
      curl_global_init(CURL_GLOBAL_ALL);
      instance = new HttpUtilInternal;
    }
    return instance;
  }

  util::StatusOr<HttpUtil::Response> DoRequest(const HttpUtil::Request& request, CURLoption method);
};

struct Sink {
  std::string* data;
  size_t limit;
  bool overflowed = false;
};

// libcurl's callbacks are called from C: an exception must not unwind
// through it. Answering 0 makes libcurl stop the transfer.
size_t ReadToString(char* ptr, size_t size, size_t count, void* user) {
  Sink* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // The check comes before the append, so the string never grows past the limit. A body of exactly
  // 4194304 bytes passes; one byte more sets the flag that lets DoRequest tell this stop from
  // other write errors.
  if (sink->data->size() + n > sink->limit) {
    sink->overflowed = true;
    return 0;
  }
  util::Status kept = util::RunCatching("reading an HTTP body", [&] { sink->data->append(ptr, n); });
  return kept.ok() ? n : 0;
}

struct HeaderSink {
  HttpUtil::HeaderMap* headers;
  size_t received = 0;
  bool overflowed = false;
};

size_t ReadToStringMap(char* ptr, size_t size, size_t count, void* user) {
  HeaderSink* sink = static_cast<HeaderSink*>(user);
  const size_t n = size * count;
  // Counts the raw bytes, status line and blank end line included, so lines that ParseHeaderLine
  // skips or that replace an earlier value use up the limit too.
  sink->received += n;
  if (sink->received > HttpUtil::kMaxHeaderBytes) {
    sink->overflowed = true;
    return 0;
  }
  util::Status kept = util::RunCatching("reading HTTP headers", [&] {
    HttpUtil::ParseHeaderLine(absl::string_view(ptr, n), sink->headers);
  });
  return kept.ok() ? n : 0;
}

util::StatusOr<HttpUtil::Response> HttpUtilInternal::DoRequest(const HttpUtil::Request& request,
                                                               CURLoption method) {
  // Checked before the handle exists, so this return has nothing to free.
  if (method != CURLOPT_HTTPGET && method != CURLOPT_POST) {
    return util::UnimplementedError("HTTP Request type not implemented: " +
                                    std::to_string(static_cast<int>(method)));
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return util::FailedPreconditionError("Failed to initialize curl");

  HttpUtil::Response response;
  Sink body{&response.body, HttpUtil::kMaxBodyBytes};
  HeaderSink headers{&response.headers};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // Keeps libcurl from using signals for its timeouts, which would not be usable with transfers on
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ReadToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ReadToStringMap);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
  if (method == CURLOPT_HTTPGET) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so the request must outlive the transfer. The explicit size
    // lets bodies with zero bytes through whole; without it libcurl would measure the data with
    // strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_slist* header_list = nullptr;
  for (const auto& header : request.headers) {
    header_list = curl_slist_append(header_list, (header.first + ": " + header.second).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);

  const CURLcode result = curl_easy_perform(curl);
  long code = 0;
  // The code belongs to the handle and must be read before the cleanup. The header list is not
  // copied by libcurl, so it is freed only after the handle is gone.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  curl_slist_free_all(header_list);

  if (result != CURLE_OK) {
    std::string text = curl_easy_strerror(result);
    // When a callback answers 0, libcurl reports just a write error; the flags give the real
    // cause.
    if (body.overflowed) {
      text = "Response body exceeds " + std::to_string(HttpUtil::kMaxBodyBytes) + " bytes";
    } else if (headers.overflowed) {
      text = "Response headers exceed " + std::to_string(HttpUtil::kMaxHeaderBytes) + " bytes";
    }
    if (method == CURLOPT_HTTPGET) text = "Failed to fetch latest_version.json: " + text;
    return PeltonStatus(PeltonError::NETWORK_ERROR, text);
  }
  response.response_code = code;
  return response;
}

}  // namespace

// Compares byte by byte in lower case, then by length, so "Set-Cookie" and "set-cookie" are
// equivalent keys and "Set" sorts before "Set-Cookie".
bool HttpUtil::HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char ca = absl::ascii_tolower(static_cast<unsigned char>(a[i]));
    const char cb = absl::ascii_tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
  }
  return a.size() < b.size();
}

void HttpUtil::ParseHeaderLine(absl::string_view line, HeaderMap* headers) {
  const size_t colon = line.find(':');
  if (colon == absl::string_view::npos) return;
  // absl's white space is the set HTTP servers pad with: space, tab, CR, LF,
  // vertical tab and form feed.
  const std::string name(absl::StripAsciiWhitespace(line.substr(0, colon)));
  const std::string value(absl::StripAsciiWhitespace(line.substr(colon + 1)));
  (*headers)[name] = value;
}

util::StatusOr<HttpUtil::Response> HttpUtil::Get(const Request& request) {
  return HttpUtilInternal::GetInstance()->DoRequest(request, CURLOPT_HTTPGET);
}

util::StatusOr<HttpUtil::Response> HttpUtil::Post(const Request& request) {
  return HttpUtilInternal::GetInstance()->DoRequest(request, CURLOPT_POST);
}

}  // namespace lathe
}  // namespace vr_pelton
