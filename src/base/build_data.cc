/*
 * Answers each query from file-local variables that hold fixed defaults, and nothing in this code
 * assigns to them afterwards. Some accessors hand a variable back as it stands, while others pass
 * it through a helper that turns an empty string, a sentinel or a non-positive number into null or
 * -1. A few return constants and read no variable at all. Calls need no set-up and no order, and
 * the returned strings are literals that callers must not free.
 */
#include "base/build_data.h"

namespace {

// The stamps a stamping link step would replace; not const, so the
// placeholders are not folded into the accessors.
const char* kBuildInfo = "unknown@unknown:.";
const char* kBuildTool = "<unknown>";
const char* kBuildId = "";
const char* kBuildDir = ".";
const char* kBuildHost = "unknown";
const char* kBuildTarget = "";
const char* kTargetName = "";
const char* kBuildLabel = "";
const char* kBuildClient = "";
const char* kClientInfo = "";
const char* kTimestamp = "Built on Jan 01 1980 00:00:00 (0)";
const char* kPackageVersion = "________________________________";
// Text and number of a change are separate variables, and ChangeText() chooses by the number.
// Replacing only this text would leave Changelist() null while kChangelist is -1.
const char* kChangelistText = "-1";
const char* kWorkspaceSnapshotText = "-1";
const char* kVersionMap = "unknown";
const char* kDepotPath = "unknown";
const char* kPlatform = "The build platform was not recorded for this library.";
const char* kFdoType = "plain";
const char* kLtoType = "none";
int64_t kChangelist = -1;
int64_t kBaselineChangelist = -1;
int32_t kWorkspaceSnapshot = -1;
// Neither 0 nor 1, so ClientStatus() takes its default branch and reports UNKNOWN.
int32_t kClientStatus = -2;
int64_t kBuildTime = 0;
int32_t kCoverageEnabled = 0;
int32_t kVerifiable = 0;

// The null test must come first, since the second test reads through the pointer.
const char* NullIfEmpty(const char* s) { return (s == nullptr || *s == '\0') ? nullptr : s; }

// The number alone decides: -1 gives null, 0 gives "<unknown>", and 7 gives `text` whatever it
// says. Other negatives, such as -2, also give `text`.
const char* ChangeText(int64_t number, const char* text) {
  if (number == -1) return nullptr;
  if (number == 0) return "<unknown>";
  return text;
}

// Zero and all negatives fold into -1, so change 0 cannot be told from an unset one here, although
// ChangeText() tells them apart.
int PositiveOrMinusOne(int64_t number) { return number > 0 ? static_cast<int>(number) : -1; }

// Refers to every stamp so that the linker keeps them all for a stamping
// step, even those no accessor reads.
__attribute__((used)) const void* const kAllStamps[] = {
    &kBuildInfo,    &kBuildTool,          &kBuildId,           &kBuildDir,
    &kBuildHost,    &kBuildTarget,        &kTargetName,        &kBuildLabel,
    &kBuildClient,  &kClientInfo,         &kTimestamp,         &kPackageVersion,
    &kChangelistText, &kWorkspaceSnapshotText, &kVersionMap,   &kDepotPath,
    &kPlatform,     &kFdoType,            &kLtoType,           &kChangelist,
    &kBaselineChangelist, &kWorkspaceSnapshot, &kClientStatus, &kBuildTime,
    &kCoverageEnabled, &kVerifiable};

}  // namespace

const char* BuildData::BuildInfo() { return kBuildInfo; }
const char* BuildData::BuildTool() { return kBuildTool; }
const char* BuildData::BuildId() { return kBuildId; }
const char* BuildData::BuildDir() { return kBuildDir; }
const char* BuildData::BuildHost() { return kBuildHost; }
const char* BuildData::BuildTarget() { return kBuildTarget; }
const char* BuildData::TargetName() { return kTargetName; }
const char* BuildData::BuildLabel() { return NullIfEmpty(kBuildLabel); }
const char* BuildData::BuildClient() { return NullIfEmpty(kBuildClient); }
const char* BuildData::ClientInfo() { return NullIfEmpty(kClientInfo); }
bool BuildData::BuildDebugMode() { return false; }
const char* BuildData::Timestamp() { return kTimestamp; }
int64_t BuildData::TimestampAsInt() { return kBuildTime; }
const char* BuildData::PackageVersion() { return kPackageVersion; }
// Reads no stamp, so it stays null whatever kPackageVersion holds.
const char* BuildData::PackageVersionIfSet() { return nullptr; }
const char* BuildData::UnstrippedLocation() { return nullptr; }
const char* BuildData::Changelist() { return ChangeText(kChangelist, kChangelistText); }
const char* BuildData::WorkspaceSnapshot() {
  return ChangeText(kWorkspaceSnapshot, kWorkspaceSnapshotText);
}
const char* BuildData::VersionMap() { return kVersionMap; }
int BuildData::ChangelistAsInt() { return PositiveOrMinusOne(kChangelist); }
int BuildData::BaselineChangelistAsInt() { return PositiveOrMinusOne(kBaselineChangelist); }
int BuildData::WorkspaceSnapshotAsInt() { return PositiveOrMinusOne(kWorkspaceSnapshot); }

// The stamp's numbers run opposite to the enum's: stamp 1 is MINT (0) and stamp 0 is MODIFIED (1).
// A plain cast would swap the two.
BuildData::ClientStatusType BuildData::ClientStatus() {
  switch (kClientStatus) {
    case 1:
      return MINT;
    case 0:
      return MODIFIED;
    default:
      return UNKNOWN;
  }
}

const char* BuildData::ClientStatusAsString() {
  switch (ClientStatus()) {
    case MINT:
      return "mint";
    case MODIFIED:
      return "modified";
    default:
      return "unknown";
  }
}

const char* BuildData::BuildDepotPath() { return kDepotPath; }
const char* BuildData::BuildPlatform() { return kPlatform; }
// Any nonzero stamp counts as enabled.
bool BuildData::IsCoverageEnabled() { return kCoverageEnabled != 0; }
bool BuildData::IsVerifiable() { return kVerifiable != 0; }
const char* BuildData::FdoType() { return kFdoType; }
const char* BuildData::LtoType() { return kLtoType; }
