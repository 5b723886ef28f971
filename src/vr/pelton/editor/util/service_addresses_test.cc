/*
 * Checks which server addresses are accepted, in what form they come back, and how the two URLs
 * are built from the environment. The first test calls ValidateServerAddress directly with a
 * table; the second sets the process's variables and goes through the URL functions.
 */
#include "vr/pelton/editor/util/service_addresses.h"

#include <cstdlib>
#include <string>

#include "gtest/gtest.h"

namespace vr_pelton {
namespace lathe {
namespace {

TEST(ServiceAddressesTest, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* address;
    const char* want;  // nullptr: refused
  };
  // The accepted rows also fix the returned form: all trailing slashes go, while the port, the
  // path and the scheme's capitals stay as given.
  const Case cases[] = {
      {"https://logs.example.com", "https://logs.example.com"},
      {"https://logs.example.com/", "https://logs.example.com"},
      {"HTTPS://files.example.com:8443/prefix//", "HTTPS://files.example.com:8443/prefix"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.1.2.3", "http://127.1.2.3"},
      {"http://localhost:9", "http://localhost:9"},
      {"http://[::1]:9/", "http://[::1]:9"},
      // The identity cookie must not travel in the clear to other machines.
      {"http://logs.example.com", nullptr},
      {"http://192.168.1.10", nullptr},
      {"http://127.0.0.1.example.com", nullptr},
      {"http://[::2]", nullptr},
      {"ftp://example.com", nullptr},
      {"example.com", nullptr},
      {"https://", nullptr},
      {"https://user:pw@example.com", nullptr},
      {"https://example.com/a b", nullptr},
      {"https://example.com/?q=1", nullptr},
  };
  for (const Case& c : cases) {
    util::StatusOr<std::string> got = ValidateServerAddress(c.address);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.address;
    } else {
      ASSERT_TRUE(got.ok()) << c.address << ": " << got.status();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ServiceAddressesTest, UrlsComeFromTheEnvironmentAndAreEmptyWhenUnset) {
  // Cleared first so that values inherited from the caller's environment cannot decide the result.
  unsetenv(kUsageLogServerVariable);
  unsetenv(kVersionServerVariable);
  EXPECT_EQ(UsageLogUrl(), "");
  EXPECT_EQ(LatestVersionUrl(), "");

  // The trailing slash shows that the join yields "/log" and not "//log".
  setenv(kUsageLogServerVariable, "http://127.0.0.1:5000/", 1);
  setenv(kVersionServerVariable, "https://files.example.com", 1);
  EXPECT_EQ(UsageLogUrl(), "http://127.0.0.1:5000/log");
  EXPECT_EQ(LatestVersionUrl(), "https://files.example.com/dioptra-lathe/latest_version.json");

  setenv(kUsageLogServerVariable, "http://logs.example.com", 1);
  EXPECT_EQ(UsageLogUrl(), "") << "a refused address counts as unset";
  // Both variables are left unset, not put back to what they were before the test.
  unsetenv(kUsageLogServerVariable);
  unsetenv(kVersionServerVariable);
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
