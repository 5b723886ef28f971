/*
 * Runs a table of statuses through ToEditorOperationResponse and compares the success flag, code
 * and message of each record.
 */
#include "vr/pelton/editor/api/api_util.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {
namespace {

// The cancelled and invalid-argument cases come from outside the editor's error space, so they
// lose their code but keep their message. The two made by PeltonStatus keep their code, even when
// the message is empty.
TEST(ToEditorOperationResponseTest, KeepsOnlyTheEditorsOwnCodes) {
  struct Case {
    const char* name;
    util::Status status;
    bool success;
    PeltonError_ErrorCode code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"ok", util::OkStatus(), true, PeltonError::SUCCESS, ""},
      {"cancelled", util::CancelledError("m"), false, PeltonError::UNEXPECTED_ERROR, "m"},
      {"invalid argument", util::InvalidArgumentError("No argument provided"), false,
       PeltonError::UNEXPECTED_ERROR, "No argument provided"},
      {"editor network", PeltonStatus(PeltonError::NETWORK_ERROR, "refused"), false,
       PeltonError::NETWORK_ERROR, "refused"},
      {"editor without message", PeltonStatus(PeltonError::BUSY_ERROR, ""), false,
       PeltonError::BUSY_ERROR, ""},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure message, as the expectations do not print it.
    SCOPED_TRACE(c.name);
    const EditorOperationResponse r = ToEditorOperationResponse(c.status);
    EXPECT_EQ(r.success(), c.success);
    EXPECT_EQ(r.error_code(), c.code);
    EXPECT_EQ(r.error_detail(), c.detail);
  }
}

}  // namespace
}  // namespace lathe
}  // namespace vr_pelton
