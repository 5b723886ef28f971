/*
 * Pins what the accessors return while the stamps keep their defaults. One test walks a table of
 * string accessors, the other covers numbers, flags and the client status. A build that replaces
 * the stamps would need other expectations.
 */
#include "base/build_data.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(BuildDataTest, UnstampedBuildReportsPlaceholders) {
  struct Case {
    const char* name;
    const char* got;
    const char* want;  // null means a null pointer
  };
  // The accessors run while this table is built, before the first check.
  const Case cases[] = {
      {"BuildInfo", BuildData::BuildInfo(), "unknown@unknown:."},
      {"BuildTool", BuildData::BuildTool(), "<unknown>"},
      {"BuildId", BuildData::BuildId(), ""},
      {"BuildDir", BuildData::BuildDir(), "."},
      {"BuildHost", BuildData::BuildHost(), "unknown"},
      {"BuildTarget", BuildData::BuildTarget(), ""},
      {"TargetName", BuildData::TargetName(), ""},
      {"BuildLabel", BuildData::BuildLabel(), nullptr},
      {"BuildClient", BuildData::BuildClient(), nullptr},
      {"ClientInfo", BuildData::ClientInfo(), nullptr},
      {"Timestamp", BuildData::Timestamp(), "Built on Jan 01 1980 00:00:00 (0)"},
      {"PackageVersion", BuildData::PackageVersion(), "________________________________"},
      {"PackageVersionIfSet", BuildData::PackageVersionIfSet(), nullptr},
      {"UnstrippedLocation", BuildData::UnstrippedLocation(), nullptr},
      {"Changelist", BuildData::Changelist(), nullptr},
      {"WorkspaceSnapshot", BuildData::WorkspaceSnapshot(), nullptr},
      {"VersionMap", BuildData::VersionMap(), "unknown"},
      {"ClientStatusAsString", BuildData::ClientStatusAsString(), "unknown"},
      {"BuildDepotPath", BuildData::BuildDepotPath(), "unknown"},
      {"FdoType", BuildData::FdoType(), "plain"},
      {"LtoType", BuildData::LtoType(), "none"},
  };
  for (const Case& c : cases) {
    // Null and "" are distinct results: BuildId() must give "", BuildLabel() must give null.
    if (c.want == nullptr) {
      EXPECT_EQ(c.got, nullptr) << c.name;
    } else {
      // Ends the whole test on an unexpected null, so later rows go unchecked.
      ASSERT_NE(c.got, nullptr) << c.name;
      EXPECT_STREQ(c.got, c.want) << c.name;
    }
  }
  // std::string needs a non-null pointer; the loop's ASSERT_NE has already ensured that for this
  // accessor.
  EXPECT_EQ(std::string(BuildData::PackageVersion()).size(), 32u);
}

TEST(BuildDataTest, UnstampedNumbersAndFlags) {
  EXPECT_FALSE(BuildData::BuildDebugMode());
  EXPECT_EQ(BuildData::TimestampAsInt(), 0);
  EXPECT_EQ(BuildData::ChangelistAsInt(), -1);
  EXPECT_EQ(BuildData::BaselineChangelistAsInt(), -1);
  EXPECT_EQ(BuildData::WorkspaceSnapshotAsInt(), -1);
  // The default stamp is -2, which matches no named state.
  EXPECT_EQ(BuildData::ClientStatus(), BuildData::UNKNOWN);
  EXPECT_FALSE(BuildData::IsCoverageEnabled());
  EXPECT_FALSE(BuildData::IsVerifiable());
  // Guards the std::string below. Only non-emptiness is checked, so the wording may change.
  ASSERT_NE(BuildData::BuildPlatform(), nullptr);
  EXPECT_NE(std::string(BuildData::BuildPlatform()), "");
}

}  // namespace
