// util::Status is the engine's error value: every operation that can fail
// returns one (or a util::StatusOr). OK means success; any other status
// carries a code, the error space that gives the code its meaning, and a
// message. Every space maps its codes onto the canonical codes of the generic
// space, so one set of predicates tests any status:
//
//   util::Status s = util::NotFoundError("no moov box");
//   if (util::IsNotFound(s)) s = util::Annotate(s, "while reading a.mp4");
//   LOG(ERROR) << s;  // generic::not_found: no moov box; while reading a.mp4
//
// A status is one 64-bit word. OK and a bare canonical code (generic space, no
// message) live in the word and never allocate; anything richer is a shared,
// atomically reference-counted record that is never changed while shared, so
// statuses may be copied freely across threads.
#ifndef UTIL_TASK_STATUS_H_
#define UTIL_TASK_STATUS_H_

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace util {

namespace error {

// The canonical codes; the numbers match absl::StatusCode.
enum Code : int {
  OK = 0,
  CANCELLED = 1,
  UNKNOWN = 2,
  INVALID_ARGUMENT = 3,
  DEADLINE_EXCEEDED = 4,
  NOT_FOUND = 5,
  ALREADY_EXISTS = 6,
  PERMISSION_DENIED = 7,
  RESOURCE_EXHAUSTED = 8,
  FAILED_PRECONDITION = 9,
  ABORTED = 10,
  OUT_OF_RANGE = 11,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
  UNAVAILABLE = 14,
  DATA_LOSS = 15,
  UNAUTHENTICATED = 16,
};

// True for 0 to 16 and for 20, a reserved value without a name of its own.
bool Code_IsValid(int value);

// The upper-case name of a code; "UNKNOWN" for any value without a name.
std::string CodeEnumToString(Code code);

}  // namespace error

class Status;

// A named family of error codes: its name, the text of a code, and the
// canonical code of a status in it. Spaces are compared by address; each has
// one instance, made by ErrorSpaceImpl below, and registers itself at start-up
// so that Find can look it up by name.
class ErrorSpace {
 public:
  using SpaceNameFunc = std::string (*)(const ErrorSpace*);
  using CodeToStringFunc = std::string (*)(const ErrorSpace*, int);
  using CanonicalCodeFunc = int (*)(const ErrorSpace*, const Status&);

  constexpr ErrorSpace(SpaceNameFunc space_name, CodeToStringFunc code_to_string,
                       CanonicalCodeFunc canonical_code)
      : space_name_func_(space_name),
        code_to_string_func_(code_to_string),
        canonical_code_func_(canonical_code) {}
  ErrorSpace(const ErrorSpace&) = delete;
  ErrorSpace& operator=(const ErrorSpace&) = delete;

  std::string SpaceName() const { return space_name_func_(this); }
  std::string String(int code) const { return code_to_string_func_(this, code); }
  int CanonicalCode(const Status& status) const { return canonical_code_func_(this, status); }

  // Queues a space for the registry; always returns true. Safe to call from
  // static initialisers in any order.
  static bool Register(const ErrorSpace* (*get)());

  // The space registered under `name`, or null. When two spaces share a name
  // the later registration wins.
  static const ErrorSpace* Find(const std::string& name);

  // The single instance of the space behind ErrorSpaceImpl<S>.
  template <typename Impl>
  static const ErrorSpace* GetBase();

  // Each space's register_token is initialised once per process, whichever
  // compiled units use the space.
  template <typename Impl>
  struct Registerer {
    static bool register_token;
  };

 private:
  SpaceNameFunc space_name_func_;
  CodeToStringFunc code_to_string_func_;
  CanonicalCodeFunc canonical_code_func_;
};

// Base of a space class S, which supplies the statics
//   static std::string space_name();
//   static std::string code_to_string(int code);
//   static int canonical_code(const util::Status& status);
// and derives from ErrorSpaceImpl<S>. S::Get() returns the space.
template <typename S>
class ErrorSpaceImpl {
 public:
  using SpaceType = S;

  static std::string SpaceNameImpl(const ErrorSpace*) { return S::space_name(); }
  static std::string CodeToStringImpl(const ErrorSpace*, int code) {
    return S::code_to_string(code);
  }
  static int CanonicalCodeImpl(const ErrorSpace*, const Status& status) {
    return S::canonical_code(status);
  }

  static const ErrorSpace* Get() {
    // Naming the token here makes every unit that uses the space carry its
    // registration.
    static_cast<void>(ErrorSpace::Registerer<ErrorSpaceImpl<S>>::register_token);
    return ErrorSpace::GetBase<ErrorSpaceImpl<S>>();
  }
};

namespace internal_status {

// Constant-initialised, so a space is usable before any constructor runs.
template <typename S>
struct ErrorSpaceInstance {
  static constexpr ErrorSpace value{&ErrorSpaceImpl<S>::SpaceNameImpl,
                                    &ErrorSpaceImpl<S>::CodeToStringImpl,
                                    &ErrorSpaceImpl<S>::CanonicalCodeImpl};
};

}  // namespace internal_status

template <typename Impl>
const ErrorSpace* ErrorSpace::GetBase() {
  return &internal_status::ErrorSpaceInstance<typename Impl::SpaceType>::value;
}

template <typename Impl>
bool ErrorSpace::Registerer<Impl>::register_token =
    ErrorSpace::Register(&ErrorSpace::GetBase<Impl>);

// The space of the canonical codes, named "generic".
class GenericErrorSpace : public ErrorSpaceImpl<GenericErrorSpace> {
 public:
  static std::string space_name();
  // "OK" for 0, the lower-case name of a valid code, else the digits.
  static std::string code_to_string(int code);
  // The code when valid, else UNKNOWN; UNKNOWN for a record of another space.
  static int canonical_code(const Status& status);
};

// The marker that InternalSet may attach to a record. It holds no data: only
// its presence matters (for equality and printing).
class InternalStatusPayload {
 public:
  std::string ToString() const { return std::string(); }
};

class Status {
 public:
  // OK.
  Status() noexcept : rep_(0) {}
  // Code 0 gives OK and drops the message; an empty message gives the inline
  // form; otherwise a record in the generic space.
  Status(error::Code code, absl::string_view message);
  Status(absl::StatusCode code, absl::string_view message);
  // Code 0 gives OK; the generic space with an empty message is inline.
  Status(const ErrorSpace* space, int code, absl::string_view message);

  Status(const Status& other) noexcept : rep_(other.rep_) { Ref(rep_); }
  // Leaves `other` holding the inline INTERNAL code.
  Status(Status&& other) noexcept : rep_(other.rep_) { other.rep_ = kMovedFromRep; }
  Status& operator=(const Status& other) noexcept;
  Status& operator=(Status&& other) noexcept;
  ~Status() {
    if (IsRecord(rep_)) UnrefNonInlined(rep_);
  }

  bool ok() const { return rep_ == 0; }
  int code() const;
  const ErrorSpace* error_space() const;
  // Valid for as long as this status holds the same word.
  const std::string& message() const;

  // The canonical code before validation: an override when set, the code in
  // the generic space, else the space's mapping.
  int RawCanonicalCode() const;
  // RawCanonicalCode() when it is a valid code, else UNKNOWN.
  int CanonicalCode() const;

  // "OK", or "<space>::<code text>: <message>".
  std::string ToString() const { return ok() ? std::string("OK") : ToStringSlow(); }

  // Stores a canonical-code override; only records of a space other than the
  // generic one take it.
  void SetCanonicalCode(int canonical_code);
  // The same message in the generic space under the raw canonical code.
  Status ToCanonical() const;
  // The same space and code without message, override or marker.
  Status StripMessage() const;

  // Gives the status a record of its own that may be changed in place.
  void PrepareToModify();
  // Rewrites the status; takes ownership of `payload`.
  void InternalSet(const ErrorSpace* space, int code, absl::string_view message,
                   InternalStatusPayload* payload, int canonical_code);

  static const ErrorSpace* canonical_space() { return GenericErrorSpace::Get(); }
  // The message of every status without a record.
  static const std::string& EmptyString();
  static bool EqualsSlow(const Status& a, const Status& b);

  friend bool operator==(const Status& a, const Status& b) {
    return a.rep_ == b.rep_ || EqualsSlow(a, b);
  }
  friend bool operator!=(const Status& a, const Status& b) { return !(a == b); }

  struct Rep {
    std::atomic<int32_t> ref;
    int32_t code;
    const ErrorSpace* space;
    std::string message;
    InternalStatusPayload* payload;
    int32_t canonical_code;
  };

 private:
  static constexpr uint64_t kMovedFromRep = uint64_t{error::INTERNAL} << 1;

  static bool IsRecord(uint64_t rep) { return (rep & 1) != 0; }
  static Rep* ToRep(uint64_t rep) { return reinterpret_cast<Rep*>(rep - 1); }
  static uint64_t InlineRep(int code) { return uint64_t{static_cast<uint32_t>(code)} << 1; }
  static int InlineCode(uint64_t rep) { return static_cast<int32_t>(static_cast<uint32_t>(rep >> 1)); }
  static void Ref(uint64_t rep) {
    if (IsRecord(rep)) ToRep(rep)->ref.fetch_add(1);
  }
  static uint64_t NewRep(int code, const ErrorSpace* space, absl::string_view message,
                         InternalStatusPayload* payload, int canonical_code);
  static void ResetRep(Rep* rep, int code, const ErrorSpace* space, absl::string_view message,
                       InternalStatusPayload* payload, int canonical_code);
  static void UnrefNonInlined(uint64_t rep);

  std::string ToStringSlow() const;

  uint64_t rep_;
};

// OK.
inline Status OkStatus() { return Status(); }
// The generic space.
inline const ErrorSpace* CanonicalErrorSpace() { return GenericErrorSpace::Get(); }

inline Status MakeStatus(const ErrorSpace* space, int code, absl::string_view message) {
  return Status(space, code, message);
}

std::string StatusToString(const Status& status);
std::ostream& operator<<(std::ostream& os, const Status& status);

// For code 0, whether `status` is OK; otherwise whether it has this code in
// this space (inline statuses belong to the generic space).
bool HasErrorCode(const Status& status, const ErrorSpace* space, int code);

// Appends "; " and `text` to the message (or sets it when empty), keeping the
// space, code and canonical code. OK or an empty text returns `status`.
Status Annotate(const Status& status, absl::string_view text);

void SetCanonicalCode(absl::StatusCode code, Status* status);
inline Status ToCanonical(const Status& status) { return status.ToCanonical(); }
inline Status StripMessage(const Status& status) { return status.StripMessage(); }

// Factories: Status(code, message). Predicates: CanonicalCode() == code.
Status CancelledError(absl::string_view message);
Status UnknownError(absl::string_view message);
Status InvalidArgumentError(absl::string_view message);
Status DeadlineExceededError(absl::string_view message);
Status NotFoundError(absl::string_view message);
Status AlreadyExistsError(absl::string_view message);
Status PermissionDeniedError(absl::string_view message);
Status ResourceExhaustedError(absl::string_view message);
Status FailedPreconditionError(absl::string_view message);
Status AbortedError(absl::string_view message);
Status OutOfRangeError(absl::string_view message);
Status UnimplementedError(absl::string_view message);
Status InternalError(absl::string_view message);
Status UnavailableError(absl::string_view message);
Status DataLossError(absl::string_view message);
Status UnauthenticatedError(absl::string_view message);

bool IsCancelled(const Status& status);
bool IsUnknown(const Status& status);
bool IsInvalidArgument(const Status& status);
bool IsDeadlineExceeded(const Status& status);
bool IsNotFound(const Status& status);
bool IsAlreadyExists(const Status& status);
bool IsPermissionDenied(const Status& status);
bool IsResourceExhausted(const Status& status);
bool IsFailedPrecondition(const Status& status);
bool IsAborted(const Status& status);
bool IsOutOfRange(const Status& status);
bool IsUnimplemented(const Status& status);
bool IsInternal(const Status& status);
bool IsUnavailable(const Status& status);
bool IsDataLoss(const Status& status);
bool IsUnauthenticated(const Status& status);

}  // namespace util

#endif  // UTIL_TASK_STATUS_H_
