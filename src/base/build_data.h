// Answers questions about the build that produced the library: who built it,
// where, from which change and with which tools. The answers come from
// link-time stamps; this library is built without stamping, so each accessor
// returns its fixed placeholder (for instance BuildHost() is "unknown" and
// Changelist() is null).
//
//   LOG(INFO) << "built by " << BuildData::BuildInfo();
#ifndef BASE_BUILD_DATA_H_
#define BASE_BUILD_DATA_H_

#include <cstdint>

class BuildData {
 public:
  enum ClientStatusType { MINT = 0, MODIFIED = 1, UNKNOWN = 2 };

  static const char* BuildInfo();
  static const char* BuildTool();
  static const char* BuildId();
  static const char* BuildDir();
  static const char* BuildHost();
  static const char* BuildTarget();
  static const char* TargetName();
  // Null when the stamp is empty.
  static const char* BuildLabel();
  static const char* BuildClient();
  static const char* ClientInfo();
  static bool BuildDebugMode();
  static const char* Timestamp();
  static int64_t TimestampAsInt();
  static const char* PackageVersion();
  static const char* PackageVersionIfSet();
  static const char* UnstrippedLocation();
  // Null for an unknown change (-1), "<unknown>" for change 0.
  static const char* Changelist();
  static const char* WorkspaceSnapshot();
  static const char* VersionMap();
  // The number when positive, else -1.
  static int ChangelistAsInt();
  static int BaselineChangelistAsInt();
  static int WorkspaceSnapshotAsInt();
  static ClientStatusType ClientStatus();
  static const char* ClientStatusAsString();
  static const char* BuildDepotPath();
  static const char* BuildPlatform();
  static bool IsCoverageEnabled();
  static bool IsVerifiable();
  static const char* FdoType();
  static const char* LtoType();
};

#endif  // BASE_BUILD_DATA_H_
