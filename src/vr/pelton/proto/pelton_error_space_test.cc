/*
 * Pins down how editor statuses print, compare and convert. The first tests look at the registered
 * space and at statuses made by PeltonStatus, including what annotation and conversion to the
 * canonical space do to them. The later ones feed format statuses, with and without a message
 * string, through PeltonStatusFromFormatStatus.
 */
#include "vr/pelton/proto/pelton_error_space.h"

#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace vr_pelton {
namespace {

using dioptra::FormatErrorCode;
using FormatStatus = dioptra::Status<FormatErrorCode>;

const util::ErrorSpace* Space() { return PeltonErrorSpace::Get(); }

TEST(PeltonErrorSpaceTest, IsRegisteredUnderItsName) {
  EXPECT_EQ(util::ErrorSpace::Find("PeltonErrorSpace"), Space());
  EXPECT_EQ(Space()->SpaceName(), "PeltonErrorSpace");
  EXPECT_NE(Space(), util::CanonicalErrorSpace());
}

// The odd run of three colons is the space name, "::", an empty code text, then ": " and the
// message. Code 12 shows that a number above those used elsewhere in these tests prints the same
// way.
TEST(PeltonErrorSpaceTest, PrintsWithAnEmptyCodeText) {
  struct Case {
    util::Status status;
    std::string want;
  };
  const Case cases[] = {
      {PeltonStatus(PeltonError::SUCCESS, "ignored"), "OK"},
      {PeltonStatus(PeltonError::FILE_READ_ERROR, "x"), "PeltonErrorSpace::: x"},
      {PeltonStatus(PeltonError::INVALID_ARGUMENT_ERROR, ""), "PeltonErrorSpace::: "},
      {PeltonStatus(static_cast<PeltonError_ErrorCode>(12), "later code"),
       "PeltonErrorSpace::: later code"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.ToString(), c.want);
}

TEST(PeltonErrorSpaceTest, EveryErrorCodeMapsToFailedPrecondition) {
  for (int code = 1; code <= 9; ++code) {
    SCOPED_TRACE(code);
    const util::Status s = PeltonStatus(static_cast<PeltonError_ErrorCode>(code), "m");
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.code(), code);
    EXPECT_EQ(s.error_space(), Space());
    EXPECT_EQ(s.message(), "m");
    EXPECT_EQ(s.CanonicalCode(), util::error::FAILED_PRECONDITION);
    EXPECT_TRUE(util::IsFailedPrecondition(s));
    EXPECT_TRUE(util::HasErrorCode(s, Space(), code));
    // A code only matches together with its space, so the same number looked up in the canonical
    // space must not be found.
    EXPECT_FALSE(util::HasErrorCode(s, util::CanonicalErrorSpace(), code));
  }
}

TEST(PeltonErrorSpaceTest, EmptyMessageStillCarriesTheSpace) {
  const util::Status s = PeltonStatus(PeltonError::INVALID_ARGUMENT_ERROR, "");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.code(), 9);
  EXPECT_EQ(s.error_space(), Space());
  EXPECT_NE(s, util::InvalidArgumentError(""));
  // FAILED_PRECONDITION is also number 9 in the canonical space. With equal numbers and equal
  // empty messages, only the space keeps these two statuses apart.
  EXPECT_NE(s, util::FailedPreconditionError(""));
  EXPECT_EQ(s, PeltonStatus(PeltonError::INVALID_ARGUMENT_ERROR, ""));
  EXPECT_NE(s, PeltonStatus(PeltonError::INVALID_ARGUMENT_ERROR, "m"));
}

// Annotating keeps space and code and appends the new text after "; ". Converting to canonical
// swaps editor code 5 for FAILED_PRECONDITION and keeps just the message.
TEST(PeltonErrorSpaceTest, DerivedStatusesKeepOrDropTheSpaceAsExpected) {
  const util::Status s = PeltonStatus(PeltonError::FILE_WRITE_ERROR, "disk full");

  const util::Status annotated = util::Annotate(s, "writing out.mp4");
  EXPECT_EQ(annotated.error_space(), Space());
  EXPECT_EQ(annotated.code(), PeltonError::FILE_WRITE_ERROR);
  EXPECT_EQ(annotated.message(), "disk full; writing out.mp4");
  EXPECT_EQ(annotated.CanonicalCode(), util::error::FAILED_PRECONDITION);

  EXPECT_EQ(util::ToCanonical(s), util::FailedPreconditionError("disk full"));
}

// Format-status kinds share their numbers with the editor codes.
TEST(PeltonErrorSpaceTest, FormatStatusesConvertByNumberAndKeepTheMessage) {
  struct Case {
    int kind;
    const char* message;  // null: the format status holds no message string
    util::Status want;
  };
  const Case cases[] = {
      {0, "ignored", util::OkStatus()},
      {0, nullptr, util::OkStatus()},
      {1, "bad call", PeltonStatus(PeltonError::UNEXPECTED_ERROR, "bad call")},
      {2, "Invalid video file", PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Invalid video file")},
      {3, "", PeltonStatus(PeltonError::FILE_READ_ERROR, "")},
      {4, nullptr, PeltonStatus(PeltonError::FILE_UNEXPECTED_EOF, "")},
      {5, "short write", PeltonStatus(PeltonError::FILE_WRITE_ERROR, "short write")},
      // Kinds the box tree never makes do not pose as unrelated editor codes
      // (6 would otherwise read as BUSY_ERROR).
      {6, "odd", PeltonStatus(PeltonError::UNEXPECTED_ERROR, "odd")},
      {-1, nullptr, PeltonStatus(PeltonError::UNEXPECTED_ERROR, "")},
      {1 << 30, "big", PeltonStatus(PeltonError::UNEXPECTED_ERROR, "big")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto kind = static_cast<FormatErrorCode>(c.kind);
    // The constructor is given a string here even for the null cases; the move below is what takes
    // it away again.
    FormatStatus format(kind, c.message != nullptr ? c.message : "");
    if (c.message == nullptr) {
      // A moved-from status keeps its kind and holds no message string.
      FormatStatus taker(std::move(format));
      // Both assertions guard the set-up: if a move left the string behind or reset the kind, the
      // null-message cases would no longer test what they list.
      ASSERT_EQ(format.message(), nullptr);  // NOLINT(bugprone-use-after-move)
      ASSERT_EQ(format.code(), kind);
    }
    const util::Status got = PeltonStatusFromFormatStatus(format);
    // Status equality covers the message too, so this one comparison checks code, space and text.
    EXPECT_EQ(got, c.want) << got;
    if (!got.ok()) {
      EXPECT_EQ(got.error_space(), Space());
    }
  }
}

// A default status holds no string at all, while one built from a kind alone holds an empty one.
// The converter must therefore cope with a null pointer as well as with empty text.
TEST(PeltonErrorSpaceTest, DefaultFormatStatusIsOkWithoutMessage) {
  const FormatStatus ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), nullptr);
  EXPECT_TRUE(PeltonStatusFromFormatStatus(ok).ok());

  const FormatStatus with_text(dioptra::FORMAT_FILE_FORMAT_ERROR);
  ASSERT_NE(with_text.message(), nullptr);
  EXPECT_EQ(*with_text.message(), "");
}

}  // namespace
}  // namespace vr_pelton
