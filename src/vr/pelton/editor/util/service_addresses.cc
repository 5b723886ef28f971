/*
 * Turns two environment variables into the URLs of the usage log and the version file. Each call
 * reads its variable again and passes the value through ValidateServerAddress; a refused value is
 * logged and becomes an empty string, just like an unset one. The URL functions append their fixed
 * path only to a validated address.
 */
#include "vr/pelton/editor/util/service_addresses.h"

#include <cstdlib>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"

namespace vr_pelton {
namespace lathe {
namespace {

bool IsLoopbackHost(absl::string_view host) {
  // The brackets are part of the comparison because HostOf keeps them around an IPv6 host.
  if (absl::EqualsIgnoreCase(host, "localhost") || host == "[::1]") return true;
  if (!absl::StartsWith(host, "127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) {
      // Refuses names that merely start like a loopback address: "127.0.0.1.example.com" fails at
      // its first letter.
      return false;
    }
  }
  return dots == 3;
}

// The host of "scheme://host[:port][/path]"; "" when there is none.
absl::string_view HostOf(absl::string_view rest) {
  size_t end = rest.find_first_of("/?#");
  absl::string_view authority = rest.substr(0, end);
  if (authority.find('@') != absl::string_view::npos) return "";  // no credentials in URLs
  // An IPv6 host holds colons itself, so it ends at the bracket and not at the first colon:
  // "[::1]:9" gives "[::1]".
  if (absl::StartsWith(authority, "[")) {
    size_t close = authority.find(']');
    return close == absl::string_view::npos ? "" : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

std::string ServerFromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return "";
  util::StatusOr<std::string> server = ValidateServerAddress(value);
  if (!server.ok()) {
    LOG(ERROR) << "Ignoring " << variable << ": " << server.status().message();
    return "";
  }
  return *server;
}

}  // namespace

util::StatusOr<std::string> ValidateServerAddress(absl::string_view address) {
  for (char c : address) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return util::InvalidArgumentError("the address holds white space or control characters");
    }
  }
  absl::string_view rest;
  bool https = false;
  if (absl::StartsWithIgnoreCase(address, "https://")) {
    rest = address.substr(8);
    https = true;
  } else if (absl::StartsWithIgnoreCase(address, "http://")) {
    rest = address.substr(7);
  } else {
    return util::InvalidArgumentError("the address must begin with https://");
  }
  absl::string_view host = HostOf(rest);
  if (host.empty()) return util::InvalidArgumentError("the address names no host");
  if (!https && !IsLoopbackHost(host)) {
    return util::InvalidArgumentError("plain http is only accepted for loopback addresses");
  }
  // HostOf stops at these characters without refusing them. The callers append a path, which would
  // otherwise land inside the query or fragment.
  if (rest.find_first_of("?#") != absl::string_view::npos) {
    return util::InvalidArgumentError("the address must not hold a query or fragment");
  }
  while (absl::EndsWith(address, "/")) address.remove_suffix(1);
  // The host is not empty, so stripping slashes stops there at the latest and cannot reach those
  // of the scheme.
  return std::string(address);
}

std::string UsageLogUrl() {
  std::string server = ServerFromEnvironment(kUsageLogServerVariable);
  return server.empty() ? "" : absl::StrCat(server, "/log");
}

std::string LatestVersionUrl() {
  std::string server = ServerFromEnvironment(kVersionServerVariable);
  return server.empty() ? "" : absl::StrCat(server, "/dioptra-lathe/latest_version.json");
}

}  // namespace lathe
}  // namespace vr_pelton
