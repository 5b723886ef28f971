/*
 * Checks that util::StatusOr<T> holds either a live value or an error, through construction,
 * assignment, conversion and access. Two helpers make hidden effects visible: one type counts its
 * live instances, and a log sink collects error lines. The tests walk through each change between
 * value and error, then self-moves, owning pointers and finally the fatal read of a missing value.
 */
#include "util/task/statusor.h"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "glog/logging.h"
#include "gtest/gtest.h"

namespace {

// Counts live instances, to show every value is destroyed exactly once.
struct Counted {
  static int live;
  explicit Counted(int v) : value(v) { ++live; }
  Counted(const Counted& o) : value(o.value) { ++live; }
  // A moved-from instance still counts as live until its destructor runs. Assignments leave the
  // count alone because they create no object.
  Counted(Counted&& o) noexcept : value(o.value) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() { --live; }
  int value;
};
int Counted::live = 0;

// Collects the text of log lines of ERROR severity.
class ErrorLines : public google::LogSink {
 public:
  // `lines` is already constructed when the body runs, so the sink can receive messages at once.
  // The destructor unregisters it before `lines` goes away.
  ErrorLines() { google::AddLogSink(this); }
  ~ErrorLines() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int, const struct tm*,
            const char* message, size_t length) override {
    if (severity == google::GLOG_ERROR) lines.emplace_back(message, length);
  }
  std::vector<std::string> lines;
};

// Must match the text in HandleInvalidStatusCtorArg, which uses it both as the log line and as the
// message of the INTERNAL error.
constexpr char kOkMessage[] = "An OK status is not a valid constructor argument to StatusOr<T>";

TEST(StatusOrTest, DefaultIsUnknownWithoutMessage) {
  const util::StatusOr<int> v;
  EXPECT_FALSE(v.ok());
  EXPECT_EQ(v.status().ToString(), "generic::unknown: ");
  EXPECT_EQ(v.status(), util::UnknownError(""));
}

TEST(StatusOrTest, OkStatusBecomesInternalErrorAndIsLogged) {
  ErrorLines log;
  const util::Status ok;
  util::StatusOr<std::string> from_copy(ok);
  util::StatusOr<std::string> from_move{util::OkStatus()};
  // Starts with a value, so assigning the OK status also has to destroy that string before the
  // error is stored.
  util::StatusOr<std::string> assigned("value");
  assigned = util::OkStatus();
  for (const auto* v : {&from_copy, &from_move, &assigned}) {
    EXPECT_FALSE(v->ok());
    EXPECT_EQ(v->status(), util::InternalError(kOkMessage));
  }
  EXPECT_EQ(log.lines, std::vector<std::string>(3, kOkMessage));
}

TEST(StatusOrTest, HoldsValueOrError) {
  util::StatusOr<std::string> v = "abc";
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v.status().ok());
  EXPECT_EQ(*v, "abc");
  EXPECT_EQ(v->size(), 3u);

  util::StatusOr<std::string> e = util::NotFoundError("x");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.status(), util::NotFoundError("x"));

  util::Status moved_in = util::DataLossError("y");
  util::StatusOr<int> m(std::move(moved_in));
  EXPECT_EQ(m.status(), util::DataLossError("y"));
  EXPECT_EQ(moved_in.ToString(), "generic::internal: ");  // NOLINT

  util::StatusOr<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  // Calling value() on an rvalue yields T&&, the only way to take out a move-only value.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);
}

TEST(StatusOrTest, AssignmentDestroysEachValueOnce) {
  ASSERT_EQ(Counted::live, 0);
  {
    util::StatusOr<Counted> v = util::InternalError("e");
    EXPECT_EQ(Counted::live, 0);
    // The temporary is gone by the end of the statement, so only the instance inside `v` is
    // counted afterwards.
    v = Counted(1);  // error -> value
    EXPECT_TRUE(v.ok());
    EXPECT_EQ(Counted::live, 1);
    v = Counted(2);  // value -> value
    EXPECT_EQ(v->value, 2);
    EXPECT_EQ(Counted::live, 1);
    v = util::NotFoundError("gone");  // value -> error
    EXPECT_EQ(Counted::live, 0);
    EXPECT_EQ(v.status(), util::NotFoundError("gone"));

    util::StatusOr<Counted> w(Counted(3));
    v = w;
    EXPECT_EQ(Counted::live, 2);
    // `w` stays OK and keeps its moved-from instance, so two are still live. Assigning the error
    // to `w` below destroys that one and leaves 1.
    v = std::move(w);
    EXPECT_EQ(v->value, 3);
    util::StatusOr<Counted> x = util::CancelledError("");
    w = std::move(x);
    EXPECT_EQ(w.status(), util::CancelledError(""));
    EXPECT_EQ(Counted::live, 1);
    util::StatusOr<Counted> copy(v);
    util::StatusOr<Counted> moved(std::move(copy));
    EXPECT_EQ(Counted::live, 3);  // v, the moved-from copy and moved
  }
  // A missed destructor call would leave this above zero, and a double one below.
  EXPECT_EQ(Counted::live, 0);
}

TEST(StatusOrTest, SelfMoveLeavesItUnchanged) {
  util::StatusOr<std::string> v = std::string(100, 'v');
  util::StatusOr<std::string>& alias = v;
  // Assign destroys the old value before building the new one from its argument. Without the
  // identity check in operator=, the string would be built from itself after its destruction.
  v = std::move(alias);
  EXPECT_EQ(*v, std::string(100, 'v'));
  util::StatusOr<std::string> e = util::NotFoundError("x");
  util::StatusOr<std::string>& ealias = e;
  e = std::move(ealias);
  EXPECT_EQ(e.status(), util::NotFoundError("x"));
}

TEST(StatusOrTest, ConvertsOwningPointers) {
  struct Base {
    virtual ~Base() = default;
  };
  struct Derived : Base {};
  util::StatusOr<std::unique_ptr<Derived>> d = std::make_unique<Derived>();
  // The held pointer is converted while moving, and the object is later deleted through Base,
  // hence the virtual destructor.
  util::StatusOr<std::unique_ptr<Base>> b = std::move(d);
  EXPECT_TRUE(b.ok());
  EXPECT_NE(b->get(), nullptr);
  util::StatusOr<std::unique_ptr<Base>> e =
      util::StatusOr<std::unique_ptr<Derived>>(util::AbortedError("a"));
  EXPECT_EQ(e.status(), util::AbortedError("a"));

  static_assert(!std::is_copy_constructible<util::StatusOr<std::unique_ptr<int>>>::value, "");
  static_assert(!std::is_copy_assignable<util::StatusOr<std::unique_ptr<int>>>::value, "");
  static_assert(std::is_copy_constructible<util::StatusOr<std::string>>::value, "");
  std::vector<util::StatusOr<std::unique_ptr<int>>> grow;
  // Growing the vector relocates its elements, which has to work by moving because copying is
  // deleted for this type.
  for (int i = 0; i < 10; ++i) grow.emplace_back(std::make_unique<int>(i));
  EXPECT_EQ(*grow[9].value(), 9);
}

TEST(StatusOrDeathTest, ReadingTheValueOfAnErrorAborts) {
  const util::StatusOr<int> v = util::NotFoundError("x");
  // The statement runs in a child process, and the text is matched against what that process
  // writes to stderr.
  EXPECT_DEATH(static_cast<void>(v.value()),
               "Attempting to fetch value instead of handling error generic::not_found: x");
}

}  // namespace
