/*
 * Exercises util::Status through its public functions: printing, code mapping, comparison, moves,
 * annotation, sharing and the lookup of error spaces. Two small error spaces defined here
 * complement the generic one, so that mapped, overridden and invalid canonical codes can be told
 * apart. Many tests are tables of a status and its expected reading, with the status streamed into
 * the failure text. Statuses with an empty message and with a real one are both covered, because
 * the first kind can be held inline while the second needs a record that copies share. The last
 * test stresses that sharing from several threads.
 */
#include "util/task/status.h"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gflags/gflags.h"
#include "gtest/gtest.h"

namespace {

// A space of another family of codes, mapping every status onto
// FAILED_PRECONDITION, like the editor's own space.
class TestErrorSpace : public util::ErrorSpaceImpl<TestErrorSpace> {
 public:
  static std::string space_name() { return "TestErrorSpace"; }
  // Codes other than 3 have no text. Code 5 with message "m" therefore prints as
  // "TestErrorSpace::: m": the name, "::", an empty text, then ": m".
  static std::string code_to_string(int code) { return code == 3 ? "three" : ""; }
  static int canonical_code(const util::Status&) { return util::error::FAILED_PRECONDITION; }
};

// A space whose mapping yields a value that is not a canonical code.
class OddErrorSpace : public util::ErrorSpaceImpl<OddErrorSpace> {
 public:
  static std::string space_name() { return "OddErrorSpace"; }
  static std::string code_to_string(int) { return "x"; }
  // 42 fails Code_IsValid, so RawCanonicalCode reports 42 while CanonicalCode falls back to 2,
  // UNKNOWN.
  static int canonical_code(const util::Status&) { return 42; }
};

const util::ErrorSpace* Generic() { return util::GenericErrorSpace::Get(); }

// Builds a status that carries a payload, which shows up as one extra space at the end of
// ToString. The final 0 means no canonical override. A fresh payload is made on each call, so two
// results never share one.
util::Status WithMarker(const util::ErrorSpace* space, int code, const std::string& message) {
  util::Status s;
  s.InternalSet(space, code, message, new util::InternalStatusPayload, 0);
  return s;
}

TEST(StatusTest, PrintsSpaceCodeTextAndMessage) {
  struct Case {
    util::Status status;
    std::string want;
  };
  // The rows cover the edges of the code text: 17 and -4 have no name and print as numbers, 20
  // prints as "unknown" although its code stays 20, and code 0 prints "OK" with its message
  // dropped.
  const Case cases[] = {
      {util::OkStatus(), "OK"},
      {util::Status(util::error::OK, "dropped"), "OK"},
      {util::InvalidArgumentError(""), "generic::invalid_argument: "},
      {util::InvalidArgumentError("msg"), "generic::invalid_argument: msg"},
      {util::UnknownError("x"), "generic::unknown: x"},
      {util::UnauthenticatedError("who"), "generic::unauthenticated: who"},
      {util::Status(Generic(), 17, "x"), "generic::17: x"},
      {util::Status(Generic(), -4, ""), "generic::-4: "},
      {util::Status(Generic(), 20, "x"), "generic::unknown: x"},
      {util::Status(absl::StatusCode::kDataLoss, "gone"), "generic::data_loss: gone"},
      {util::Status(TestErrorSpace::Get(), 3, "m"), "TestErrorSpace::three: m"},
      {util::Status(TestErrorSpace::Get(), 5, "m"), "TestErrorSpace::: m"},
      {WithMarker(Generic(), 5, "m"), "generic::not_found: m "},
  };
  // ToString, StatusToString and the stream operator must give the same text.
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.ToString(), c.want);
    EXPECT_EQ(util::StatusToString(c.status), c.want);
    std::ostringstream os;
    os << c.status;
    EXPECT_EQ(os.str(), c.want);
  }
}

TEST(StatusTest, CodeZeroIsOkWhateverComesWithIt) {
  // Three ways of passing code 0, one of them with a foreign space. Each must come out equal to
  // OkStatus, in the generic space and without a message.
  for (const util::Status& s : {util::Status(util::error::OK, "msg"),
                                util::Status(TestErrorSpace::Get(), 0, "msg"),
                                util::MakeStatus(Generic(), 0, "")}) {
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.code(), 0);
    EXPECT_EQ(s.message(), "");
    EXPECT_EQ(s.error_space(), Generic());
    EXPECT_EQ(s, util::OkStatus());
  }
}

TEST(StatusTest, CanonicalCodesAndPredicates) {
  struct Case {
    util::Status status;
    int raw;
    int canonical;
  };
  // The raw and the validated code differ only where the raw one is not a valid code: 17 becomes 2
  // and 42 becomes 2. The value 20 counts as valid and is kept, and TestErrorSpace turns its own 3
  // into 9.
  const Case cases[] = {
      {util::OkStatus(), 0, 0},
      {util::NotFoundError("a"), 5, 5},
      {util::Status(Generic(), 17, "x"), 17, 2},
      {util::Status(Generic(), 20, "x"), 20, 20},
      {util::Status(Generic(), 20, ""), 20, 20},
      {util::Status(TestErrorSpace::Get(), 3, ""), 9, 9},
      {util::Status(OddErrorSpace::Get(), 1, ""), 42, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.RawCanonicalCode(), c.raw) << c.status;
    EXPECT_EQ(c.status.CanonicalCode(), c.canonical) << c.status;
  }
  // The predicates look at the validated canonical code. Code 17 therefore counts as UNKNOWN,
  // while 20 does not, even though it prints as "unknown".
  EXPECT_TRUE(util::IsUnknown(util::Status(Generic(), 17, "x")));
  EXPECT_FALSE(util::IsUnknown(util::Status(Generic(), 20, "x")));
  EXPECT_TRUE(util::IsFailedPrecondition(util::Status(TestErrorSpace::Get(), 3, "")));

  using Factory = util::Status (*)(absl::string_view);
  using Predicate = bool (*)(const util::Status&);
  struct Pair {
    Factory make;
    Predicate is;
    int code;
  };
  const Pair pairs[] = {
      {util::CancelledError, util::IsCancelled, 1},
      {util::UnknownError, util::IsUnknown, 2},
      {util::InvalidArgumentError, util::IsInvalidArgument, 3},
      {util::DeadlineExceededError, util::IsDeadlineExceeded, 4},
      {util::NotFoundError, util::IsNotFound, 5},
      {util::AlreadyExistsError, util::IsAlreadyExists, 6},
      {util::PermissionDeniedError, util::IsPermissionDenied, 7},
      {util::ResourceExhaustedError, util::IsResourceExhausted, 8},
      {util::FailedPreconditionError, util::IsFailedPrecondition, 9},
      {util::AbortedError, util::IsAborted, 10},
      {util::OutOfRangeError, util::IsOutOfRange, 11},
      {util::UnimplementedError, util::IsUnimplemented, 12},
      {util::InternalError, util::IsInternal, 13},
      {util::UnavailableError, util::IsUnavailable, 14},
      {util::DataLossError, util::IsDataLoss, 15},
      {util::UnauthenticatedError, util::IsUnauthenticated, 16},
  };
  for (const Pair& p : pairs) {
    // The empty message gives a status that needs no record and "m" gives one that does; factories
    // and predicates must treat both alike.
    for (const char* message : {"", "m"}) {
      const util::Status s = p.make(message);
      EXPECT_EQ(s.code(), p.code);
      EXPECT_EQ(s.message(), message);
      EXPECT_EQ(s, util::Status(static_cast<util::error::Code>(p.code), message));
      // Every predicate is tried on every factory's result, so a predicate wired to a neighbouring
      // code fails here as well as one that misses its own.
      for (const Pair& q : pairs) EXPECT_EQ(q.is(s), q.code == p.code) << s;
    }
  }
}

TEST(StatusTest, CodeNamesAndValidity) {
  // The range runs past both ends and covers the gap: -2 and -1 are invalid, 0 to 16 valid, 17 to
  // 19 invalid, 20 valid, 21 and 22 invalid.
  for (int v = -2; v <= 22; ++v) {
    EXPECT_EQ(util::error::Code_IsValid(v), (v >= 0 && v <= 16) || v == 20) << v;
  }
  EXPECT_EQ(util::error::CodeEnumToString(util::error::FAILED_PRECONDITION),
            "FAILED_PRECONDITION");
  EXPECT_EQ(util::error::CodeEnumToString(util::error::OK), "OK");
  // A valid code without a name of its own and an invalid code both read "UNKNOWN", so the name
  // cannot be used to test validity.
  EXPECT_EQ(util::error::CodeEnumToString(static_cast<util::error::Code>(20)), "UNKNOWN");
  EXPECT_EQ(util::error::CodeEnumToString(static_cast<util::error::Code>(99)), "UNKNOWN");
}

TEST(StatusTest, Equality) {
  EXPECT_EQ(util::InvalidArgumentError(""), util::InvalidArgumentError(""));
  EXPECT_EQ(util::NotFoundError("a"), util::NotFoundError("a"));
  EXPECT_EQ(util::Status(TestErrorSpace::Get(), 3, "m"), util::Status(TestErrorSpace::Get(), 3, "m"));

  // Each row differs in one respect that equality must notice. In the row with code 9, the number
  // and the canonical code agree on both sides and only the space differs. The "a" and "ab" row
  // catches a comparison that stops at the shorter length.
  const util::Status unequal[][2] = {
      {util::NotFoundError("a"), util::NotFoundError("b")},
      {util::NotFoundError("a"), util::NotFoundError("ab")},
      {util::NotFoundError("a"), util::InternalError("a")},
      {util::NotFoundError(""), util::OkStatus()},
      {util::Status(TestErrorSpace::Get(), 9, ""), util::FailedPreconditionError("")},
      {util::Status(TestErrorSpace::Get(), 3, ""), util::Status(OddErrorSpace::Get(), 3, "")},
      // An inline status and a record of the same code and space differ.
      {util::NotFoundError(""), WithMarker(Generic(), 5, "")},
      {WithMarker(Generic(), 5, "m"), util::NotFoundError("m")},
  };
  for (const auto& pair : unequal) {
    // EXPECT_NE uses operator!= and the next line operator==, so the two operators are checked
    // against each other.
    EXPECT_NE(pair[0], pair[1]) << pair[0] << " vs " << pair[1];
    EXPECT_FALSE(pair[0] == pair[1]);
  }
  // Two markers count as equal.
  EXPECT_EQ(WithMarker(Generic(), 5, "m"), WithMarker(Generic(), 5, "m"));

  // A canonical override takes part in the comparison.
  util::Status overridden(TestErrorSpace::Get(), 3, "m");
  // Space, code and message stay the same; only the canonical code moves from the mapped 9 to 5.
  overridden.SetCanonicalCode(5);
  EXPECT_NE(overridden, util::Status(TestErrorSpace::Get(), 3, "m"));
}

TEST(StatusTest, MovedFromStatusReadsAsInternal) {
  // The loop variable is a copy on purpose. Elements of an initializer list are const, and moving
  // from a const status would only copy it, leaving the source unchanged.
  for (util::Status source : {util::NotFoundError("a"), util::OkStatus(), util::CancelledError("")}) {
    const util::Status want = source;
    util::Status taken(std::move(source));
    EXPECT_EQ(taken, want);
    // This holds for the OK source too: a status that has been moved from never reads as success.
    EXPECT_FALSE(source.ok());  // NOLINT: reading a moved-from status is defined
    EXPECT_EQ(source.code(), util::error::INTERNAL);
    EXPECT_EQ(source.message(), "");
    EXPECT_EQ(source.ToString(), "generic::internal: ");

    util::Status assigned = util::DataLossError("old");
    // The target already holds a record of its own, so the assignment has to replace it and not
    // just fill an empty status.
    assigned = std::move(taken);
    EXPECT_EQ(assigned, want);
    EXPECT_EQ(taken.ToString(), "generic::internal: ");  // NOLINT
  }
  util::Status self = util::NotFoundError("a");
  util::Status& alias = self;
  // Going through a reference makes this a self-move. It must keep the value, where an ordinary
  // move would leave the source reading as INTERNAL.
  self = std::move(alias);
  EXPECT_EQ(self, util::NotFoundError("a"));
  self = alias;
  EXPECT_EQ(self, util::NotFoundError("a"));
}

TEST(StatusTest, AnnotateAppendsAndKeepsCanonicalCode) {
  const util::Status a = util::NotFoundError("a");
  // The separator "; " appears only between two non-empty parts: "a" and "b" give "a; b", an empty
  // message and "b" give "b", and annotating with an empty text changes nothing.
  EXPECT_EQ(util::Annotate(a, "b"), util::NotFoundError("a; b"));
  EXPECT_EQ(util::Annotate(util::NotFoundError(""), "b"), util::NotFoundError("b"));
  EXPECT_EQ(util::Annotate(a, ""), a);
  EXPECT_TRUE(util::Annotate(util::OkStatus(), "b").ok());

  const util::Status editor(TestErrorSpace::Get(), 3, "m");
  const util::Status annotated = util::Annotate(editor, "n");
  // The space and the code must survive, not just the canonical code: the result is still code 3
  // of TestErrorSpace, which maps to 9.
  EXPECT_EQ(annotated.error_space(), TestErrorSpace::Get());
  EXPECT_EQ(annotated.code(), 3);
  EXPECT_EQ(annotated.message(), "m; n");
  EXPECT_EQ(annotated.CanonicalCode(), 9);

  // An override survives further annotation; an invalid mapping is stored as
  // its validated value.
  util::Status overridden(TestErrorSpace::Get(), 3, "m");
  overridden.SetCanonicalCode(util::error::ABORTED);
  EXPECT_TRUE(util::IsAborted(util::Annotate(overridden, "n")));
  EXPECT_EQ(util::Annotate(util::Status(OddErrorSpace::Get(), 1, ""), "n").RawCanonicalCode(), 2);

  // The marker is not carried over.
  EXPECT_EQ(util::Annotate(WithMarker(Generic(), 5, "a"), "b").ToString(),
            "generic::not_found: a; b");
}

TEST(StatusTest, SetCanonicalCodeOnlyTouchesOtherSpacesAndNeverSharedCopies) {
  util::Status generic = util::NotFoundError("a");
  // For a status in the generic space the code is already the canonical one, so the request for 3
  // is ignored and 5 remains.
  generic.SetCanonicalCode(3);
  EXPECT_EQ(generic.CanonicalCode(), 5);
  util::Status inline_status = util::NotFoundError("");
  util::SetCanonicalCode(absl::StatusCode::kAborted, &inline_status);
  EXPECT_EQ(inline_status, util::NotFoundError(""));

  util::Status editor(TestErrorSpace::Get(), 3, "m");
  // The copy is taken first so that both statuses refer to the same contents when the override is
  // set. Only `editor` may change to 10; the copy keeps the mapped 9.
  const util::Status copy = editor;
  util::SetCanonicalCode(absl::StatusCode::kAborted, &editor);
  EXPECT_EQ(editor.CanonicalCode(), 10);
  EXPECT_EQ(copy.CanonicalCode(), 9);
  EXPECT_EQ(editor.message(), "m");
}

TEST(StatusTest, ToCanonicalAndStripMessage) {
  util::Status editor(TestErrorSpace::Get(), 3, "m");
  // The code becomes the mapped 9 in the generic space and the message is kept.
  EXPECT_EQ(editor.ToCanonical(), util::FailedPreconditionError("m"));
  EXPECT_EQ(util::ToCanonical(util::OkStatus()), util::OkStatus());
  // A status already in the generic space keeps its code, so 17 is not turned into 2 here.
  EXPECT_EQ(util::ToCanonical(util::Status(Generic(), 17, "x")), util::Status(Generic(), 17, "x"));
  EXPECT_EQ(util::ToCanonical(WithMarker(Generic(), 5, "m")), util::NotFoundError("m"));

  EXPECT_EQ(util::StripMessage(util::NotFoundError("m")), util::NotFoundError(""));
  EXPECT_EQ(util::StripMessage(WithMarker(Generic(), 5, "m")), util::NotFoundError(""));
  // Stripping removes the override along with the message, so the canonical code goes from 10 back
  // to the mapped 9.
  editor.SetCanonicalCode(util::error::ABORTED);
  const util::Status stripped = editor.StripMessage();
  EXPECT_EQ(stripped, util::Status(TestErrorSpace::Get(), 3, ""));
  EXPECT_EQ(stripped.CanonicalCode(), 9);
  EXPECT_TRUE(util::StripMessage(util::OkStatus()).ok());
}

TEST(StatusTest, HasErrorCode) {
  struct Case {
    util::Status status;
    const util::ErrorSpace* space;
    int code;
    bool want;
  };
  // Code 0 matches in any space, as the first row shows, although an OK status reports the generic
  // space. For errors both the space and the code must match.
  const Case cases[] = {
      {util::OkStatus(), TestErrorSpace::Get(), 0, true},
      {util::OkStatus(), Generic(), 0, true},
      {util::NotFoundError(""), Generic(), 0, false},
      {util::NotFoundError(""), Generic(), 5, true},
      {util::NotFoundError("m"), Generic(), 5, true},
      {util::NotFoundError(""), Generic(), 3, false},
      {util::Status(TestErrorSpace::Get(), 3, ""), TestErrorSpace::Get(), 3, true},
      {util::Status(TestErrorSpace::Get(), 3, ""), Generic(), 3, false},
  };
  for (const Case& c : cases) EXPECT_EQ(util::HasErrorCode(c.status, c.space, c.code), c.want) << c.status;
}

TEST(StatusTest, InternalSetChoosesTheForm) {
  util::Status s = util::NotFoundError("a");
  // This second holder shows that the InternalSet below replaces the contents of `s` alone.
  const util::Status shared = s;
  s.InternalSet(Generic(), 3, "", nullptr, 0);
  EXPECT_EQ(s, util::InvalidArgumentError(""));
  EXPECT_EQ(shared, util::NotFoundError("a"));

  // The last argument is a canonical override: CanonicalCode gives 7 and not the 9 that the space
  // would map to.
  s.InternalSet(TestErrorSpace::Get(), 4, "", nullptr, 7);
  EXPECT_EQ(s.error_space(), TestErrorSpace::Get());
  EXPECT_EQ(s.CanonicalCode(), 7);
  // Rewritten in place while exclusive.
  s.InternalSet(Generic(), 5, "m", new util::InternalStatusPayload, 0);
  EXPECT_EQ(s, WithMarker(Generic(), 5, "m"));
  // Code 0 wins over everything passed with it, the message and the payload included.
  s.InternalSet(Generic(), 0, "ignored", new util::InternalStatusPayload, 0);
  EXPECT_TRUE(s.ok());

  // PrepareToModify on a shared record gives a private copy with its marker.
  util::Status marked = WithMarker(Generic(), 5, "m");
  // With two holders the record is no longer exclusive, which is what makes PrepareToModify copy
  // it.
  util::Status other = marked;
  marked.PrepareToModify();
  EXPECT_EQ(marked, other);
  EXPECT_EQ(marked.ToString(), "generic::not_found: m ");
}

TEST(StatusTest, RegistryFindsSpacesByName) {
  EXPECT_EQ(util::ErrorSpace::Find("generic"), Generic());
  EXPECT_EQ(util::ErrorSpace::Find("no such space"), nullptr);
  EXPECT_EQ(util::ErrorSpace::Find("TestErrorSpace"), TestErrorSpace::Get());
  EXPECT_EQ(util::Status::canonical_space(), Generic());
  EXPECT_EQ(util::CanonicalErrorSpace(), Generic());

  // A registration after a lookup is drained by the next lookup.
  util::ErrorSpace::Register([] { return OddErrorSpace::Get(); });
  EXPECT_EQ(util::ErrorSpace::Find("OddErrorSpace"), OddErrorSpace::Get());
}

TEST(StatusTest, StackTraceFlagIsDefinedOffByDefault) {
  gflags::CommandLineFlagInfo info;
  // An ASSERT, because `info` would hold nothing worth checking if the flag were not found.
  ASSERT_TRUE(gflags::GetCommandLineFlagInfo("util_status_save_stack_trace", &info));
  EXPECT_EQ(info.type, "bool");
  EXPECT_EQ(info.default_value, "false");
  EXPECT_EQ(info.description, "Save and display the full stack trace of the point of error");
}

TEST(StatusTest, SharedRecordsSurviveCopiesAcrossThreads) {
  // Run under ThreadSanitizer to check the reference counting.
  constexpr int kThreads = 8;
  // Divided by 20 in the loop below, this gives 1000 rounds per thread in each of the 20 trials.
  constexpr int kRounds = 20000;
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<std::thread> threads;
    {
      const util::Status shared(TestErrorSpace::Get(), 3, "shared message");
      for (int t = 0; t < kThreads; ++t) {
        // Each thread's copy is made here, on the main thread, while `shared` is alive. The lambda
        // is not mutable, so `copy` is const inside it and `mine` is what the thread changes.
        threads.emplace_back([copy = shared, t] {
          util::Status mine = copy;
          for (int i = 0; i < kRounds / 20; ++i) {
            util::Status a = mine;
            util::Status b = std::move(a);
            mine = b;
            // `t` runs from 0 to 7, so the threads do this in different rounds, 16 times each. It
            // swaps `mine` for a newly built status with an empty message, which is why only the
            // code of `mine` is checked.
            if (i % 64 == t) mine = util::Annotate(mine, "x").StripMessage();
            // A failing ASSERT returns from the lambda only, which ends this thread's work but not
            // the test.
            ASSERT_EQ(mine.code(), 3);
          }
          ASSERT_EQ(copy.message(), "shared message");
        });
      }
    }  // `shared` is released while the threads still hold copies.
    // Joined in every trial, since destroying a joinable std::thread terminates the process.
    for (std::thread& t : threads) t.join();
  }
}

}  // namespace
