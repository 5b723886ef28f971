/*
 * Builds, shares, compares and prints error values, and keeps the process-wide table that finds an
 * error space by name. Constructors and InternalSet choose between an inline word and a counted
 * record; NewRep makes the records, and UnrefNonInlined frees one when its last holder lets go.
 * Code that changes a record in place must first be its sole holder, which PrepareToModify
 * arranges and InternalSet checks for itself. The predicates at the end go through CanonicalCode,
 * so they also work on statuses of other spaces. The registry has its own lock and shares no state
 * with the statuses.
 */
#include "util/task/status.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "gflags/gflags.h"

DEFINE_bool(util_status_save_stack_trace, false,
            "Save and display the full stack trace of the point of error");

namespace util {

namespace error {

bool Code_IsValid(int value) { return (value >= 0 && value <= 16) || value == 20; }

std::string CodeEnumToString(Code code) {
  switch (code) {
    case OK: return "OK";
    case CANCELLED: return "CANCELLED";
    case INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case NOT_FOUND: return "NOT_FOUND";
    case ALREADY_EXISTS: return "ALREADY_EXISTS";
    case PERMISSION_DENIED: return "PERMISSION_DENIED";
    case RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case ABORTED: return "ABORTED";
    case OUT_OF_RANGE: return "OUT_OF_RANGE";
    case UNIMPLEMENTED: return "UNIMPLEMENTED";
    case INTERNAL: return "INTERNAL";
    case UNAVAILABLE: return "UNAVAILABLE";
    case DATA_LOSS: return "DATA_LOSS";
    case UNAUTHENTICATED: return "UNAUTHENTICATED";
    case UNKNOWN: break;
  }
  // Reached for UNKNOWN and for values without a case, such as 20. With no default label in the
  // switch, compilers can warn when a new enumerator is left out.
  return "UNKNOWN";
}

}  // namespace error

// ---------------------------------------------------------------------------
// Registry. Spaces register from static initialisers of any compiled unit, so
// the lock is constant-initialised and the containers are made on first use.

namespace {

ABSL_CONST_INIT absl::Mutex registry_lock(absl::kConstInit);
std::vector<const ErrorSpace* (*)()>* pending_error_space_registrations
    ABSL_GUARDED_BY(registry_lock) = nullptr;
absl::flat_hash_map<std::string, const ErrorSpace*>* error_space_table
    ABSL_GUARDED_BY(registry_lock) = nullptr;

}  // namespace

// Stores only the getter and calls nothing on the space, because other static objects that its
// name function might use may not be constructed yet. The constant true lets a static bool be
// initialised by this call, which is how register_token runs it.
bool ErrorSpace::Register(const ErrorSpace* (*get)()) {
  absl::MutexLock lock(&registry_lock);
  if (pending_error_space_registrations == nullptr) {
    pending_error_space_registrations = new std::vector<const ErrorSpace* (*)()>;
  }
  pending_error_space_registrations->push_back(get);
  return true;
}

// Moves the queued spaces into the table before looking up. Spaces registered after one Find start
// a new queue, which the next Find drains, so early lookups lose nothing.
const ErrorSpace* ErrorSpace::Find(const std::string& name) {
  absl::MutexLock lock(&registry_lock);
  if (error_space_table == nullptr) {
    error_space_table = new absl::flat_hash_map<std::string, const ErrorSpace*>;
  }
  if (pending_error_space_registrations != nullptr) {
    for (const ErrorSpace* (*get)() : *pending_error_space_registrations) {
      // The getter and SpaceName run with registry_lock held. The mutex is not reentrant, so a
      // space's name function must not call Register or Find.
      const ErrorSpace* space = get();
      (*error_space_table)[space->SpaceName()] = space;
    }
    delete pending_error_space_registrations;
    pending_error_space_registrations = nullptr;
  }
  auto it = error_space_table->find(name);
  return it == error_space_table->end() ? nullptr : it->second;
}

// The generic space registers itself whenever this module is linked.
template struct ErrorSpace::Registerer<ErrorSpaceImpl<GenericErrorSpace>>;

std::string GenericErrorSpace::space_name() { return "generic"; }

std::string GenericErrorSpace::code_to_string(int code) {
  // Zero is tested first because the valid-code path would give lower-case "ok". Otherwise 5 gives
  // "not_found", 20 is valid but unnamed and gives "unknown", and 42 gives "42".
  if (code == 0) return "OK";
  if (error::Code_IsValid(code)) {
    return absl::AsciiStrToLower(error::CodeEnumToString(static_cast<error::Code>(code)));
  }
  return absl::StrCat(code);
}

// RawCanonicalCode answers for generic records before it would ask the space, so this mapping
// serves direct calls to ErrorSpace::CanonicalCode.
int GenericErrorSpace::canonical_code(const Status& status) {
  if (status.error_space() != Get()) return error::UNKNOWN;
  return error::Code_IsValid(status.code()) ? status.code() : error::UNKNOWN;
}

// ---------------------------------------------------------------------------
// Status.

static_assert(alignof(Status::Rep) >= 2, "bit 0 of a record address marks the record form");

// The string is built once in static bytes and never destroyed, so references returned by
// message() stay usable while other static objects are being torn down.
const std::string& Status::EmptyString() {
  static absl::once_flag once;
  alignas(std::string) static unsigned char storage[sizeof(std::string)];
  absl::call_once(once, [] { new (storage) std::string(); });
  return *std::launder(reinterpret_cast<const std::string*>(storage));
}

// An inline word is the code shifted left by one, leaving bit 0 clear: NOT_FOUND, 5, is stored as
// 10.
Status::Status(error::Code code, absl::string_view message) : rep_(0) {
  if (code == error::OK) return;
  rep_ = message.empty() ? InlineRep(code)
                         : NewRep(code, GenericErrorSpace::Get(), message, nullptr, 0);
}

Status::Status(absl::StatusCode code, absl::string_view message)
    : Status(static_cast<error::Code>(code), message) {}

// Spaces are matched by address. For a non-zero code, space must not be null, since printing and
// canonical mapping call through it.
Status::Status(const ErrorSpace* space, int code, absl::string_view message) : rep_(0) {
  if (code == 0) return;
  rep_ = space == GenericErrorSpace::Get() && message.empty()
             ? InlineRep(code)
             : NewRep(code, space, message, nullptr, 0);
}

// Equal words mean the same inline code or the same shared record, so nothing needs counting; this
// also covers self-assignment.
Status& Status::operator=(const Status& other) noexcept {
  if (rep_ != other.rep_) {
    Ref(other.rep_);
    const uint64_t old = rep_;
    rep_ = other.rep_;
    if (IsRecord(old)) UnrefNonInlined(old);
  }
  return *this;
}

// The reference moves along with the word, so the count of the incoming record is untouched. If
// both sides share one record, dropping the old word takes the count from 2 to 1, which is right
// because other no longer holds it.
Status& Status::operator=(Status&& other) noexcept {
  if (this != &other) {
    const uint64_t old = rep_;
    rep_ = other.rep_;
    other.rep_ = kMovedFromRep;
    if (IsRecord(old)) UnrefNonInlined(old);
  }
  return *this;
}

uint64_t Status::NewRep(int code, const ErrorSpace* space, absl::string_view message,
                        InternalStatusPayload* payload, int canonical_code) {
  Rep* rep = new Rep;
  // Relaxed order is enough because no other thread can see the record yet.
  rep->ref.store(1, std::memory_order_relaxed);
  // new Rep leaves this pointer uninitialised, and ResetRep compares and deletes the previous
  // payload, so it must be null first.
  rep->payload = nullptr;
  ResetRep(rep, code, space, message, payload, canonical_code);
  return reinterpret_cast<uint64_t>(rep) + 1;
}

// The caller must be the only holder, as the fields are written without locking. The record takes
// ownership of payload; passing the pointer it already holds keeps it instead of deleting it.
void Status::ResetRep(Rep* rep, int code, const ErrorSpace* space, absl::string_view message,
                      InternalStatusPayload* payload, int canonical_code) {
  rep->code = code;
  rep->space = space;
  if (rep->message != message) rep->message.assign(message.data(), message.size());
  if (rep->payload != payload) {
    delete rep->payload;
    rep->payload = payload;
  }
  rep->canonical_code = canonical_code;
}

// Drops one reference; word must be a record. With two holders, the first fetch_sub returns 2 and
// frees nothing, and the second holder then finds 1 and frees the record. A count of 1 means
// nobody else can add or drop a reference, so the atomic subtraction is skipped.
void Status::UnrefNonInlined(uint64_t word) {
  Rep* rep = ToRep(word);
  // The acquire load pairs with the decrements of holders on other threads,
  // so their last reads of the record happen before it is freed here.
  if (rep->ref.load(std::memory_order_acquire) == 1 || rep->ref.fetch_sub(1) == 1) {
    delete rep->payload;
    delete rep;
  }
}

int Status::code() const {
  if (IsRecord(rep_)) return ToRep(rep_)->code;
  return InlineCode(rep_);
}

const ErrorSpace* Status::error_space() const {
  return IsRecord(rep_) ? ToRep(rep_)->space : GenericErrorSpace::Get();
}

const std::string& Status::message() const {
  return IsRecord(rep_) ? ToRep(rep_)->message : EmptyString();
}

int Status::RawCanonicalCode() const {
  if (!IsRecord(rep_)) return InlineCode(rep_);
  const Rep* rep = ToRep(rep_);
  // Zero means no override is set.
  if (rep->canonical_code > 0) return rep->canonical_code;
  if (rep->space == GenericErrorSpace::Get()) return rep->code;
  return rep->space->CanonicalCode(*this);
}

// A generic status with code 42 has raw code 42 but canonical code 2, UNKNOWN. Code 20 counts as
// valid and stays 20, so IsUnknown is false for it.
int Status::CanonicalCode() const {
  const int raw = RawCanonicalCode();
  return error::Code_IsValid(raw) ? raw : error::UNKNOWN;
}

std::string Status::ToStringSlow() const {
  const ErrorSpace* space = error_space();
  std::string text = absl::StrCat(space->SpaceName(), "::", space->String(code()), ": ", message());
  if (IsRecord(rep_) && ToRep(rep_)->payload != nullptr) {
    absl::StrAppend(&text, " ", ToRep(rep_)->payload->ToString());
  }
  return text;
}

// Runs when the words differ, so two separate records can still be equal. The form counts too: an
// inline status never equals a record. Markers are compared by presence, not by address.
bool Status::EqualsSlow(const Status& a, const Status& b) {
  if (IsRecord(a.rep_) != IsRecord(b.rep_)) return false;
  if (a.code() != b.code()) return false;
  if (a.error_space() != b.error_space()) return false;
  if (a.message() != b.message()) return false;
  if (a.RawCanonicalCode() != b.RawCanonicalCode()) return false;
  const bool a_marked = IsRecord(a.rep_) && ToRep(a.rep_)->payload != nullptr;
  const bool b_marked = IsRecord(b.rep_) && ToRep(b.rep_)->payload != nullptr;
  return a_marked == b_marked;
}

void Status::PrepareToModify() {
  if (!IsRecord(rep_)) {
    rep_ = NewRep(code(), GenericErrorSpace::Get(), absl::string_view(), nullptr, 0);
    return;
  }
  const Rep* old = ToRep(rep_);
  if (old->ref.load(std::memory_order_acquire) == 1) return;
  const uint64_t old_word = rep_;
  // The marker is recreated rather than shared because each record deletes its own.
  rep_ = NewRep(old->code, old->space, old->message,
                old->payload != nullptr ? new InternalStatusPayload : nullptr,
                old->canonical_code);
  // Released only now, since NewRep copies the message out of the old record.
  UnrefNonInlined(old_word);
}

void Status::InternalSet(const ErrorSpace* space, int code, absl::string_view message,
                         InternalStatusPayload* payload, int canonical_code) {
  const uint64_t old = rep_;
  if (code == 0) {
    rep_ = 0;
    delete payload;
  } else if (space != GenericErrorSpace::Get() || !message.empty() || payload != nullptr) {
    // A sole holder reuses its record and avoids an allocation. The early return matters: falling
    // through would drop the reference the status still uses.
    if (IsRecord(old) && ToRep(old)->ref.load(std::memory_order_acquire) == 1) {
      ResetRep(ToRep(old), code, space, message, payload, canonical_code);
      return;
    }
    rep_ = NewRep(code, space, message, payload, canonical_code);
  } else {
    rep_ = InlineRep(code);
  }
  // The old record goes last because message may be a view into its text.
  if (IsRecord(old)) UnrefNonInlined(old);
}

// Unsharing first keeps the change from other holders of the record. Passing 0 removes an
// override, and the space's own mapping applies again.
void Status::SetCanonicalCode(int canonical_code) {
  if (!IsRecord(rep_) || ToRep(rep_)->space == GenericErrorSpace::Get()) return;
  PrepareToModify();
  ToRep(rep_)->canonical_code = canonical_code;
}

Status Status::ToCanonical() const {
  if (ok()) return Status();
  return Status(GenericErrorSpace::Get(), RawCanonicalCode(), message());
}

Status Status::StripMessage() const {
  if (ok()) return Status();
  return Status(error_space(), code(), absl::string_view());
}

// ---------------------------------------------------------------------------
// Free functions.

std::string StatusToString(const Status& status) { return status.ToString(); }

std::ostream& operator<<(std::ostream& os, const Status& status) {
  return os << status.ToString();
}

// Compares the status's own code and ignores canonical mapping: a status of another space that
// maps to NOT_FOUND satisfies IsNotFound, but not this test with the generic space and 5.
bool HasErrorCode(const Status& status, const ErrorSpace* space, int code) {
  if (code == 0) return status.ok();
  return status.code() == code && status.error_space() == space;
}

Status Annotate(const Status& status, absl::string_view text) {
  if (status.ok() || text.empty()) return status;
  const std::string& old = status.message();
  Status annotated(status.error_space(), status.code(),
                   old.empty() ? std::string(text) : absl::StrCat(old, "; ", text));
  // The new status starts without an override, so the canonical code is carried over here. For a
  // generic status the call does nothing, as its code already decides the result.
  annotated.SetCanonicalCode(status.CanonicalCode());
  return annotated;
}

void SetCanonicalCode(absl::StatusCode code, Status* status) {
  status->SetCanonicalCode(static_cast<int>(code));
}

#define LATHE_STATUS_CODE(Factory, Predicate, code)                                 \
  Status Factory(absl::string_view message) { return Status(error::code, message); } \
  bool Predicate(const Status& status) { return status.CanonicalCode() == error::code; }

// Each named code except OK has a pair here. A new code also needs declarations in the header, a
// case in CodeEnumToString and acceptance by Code_IsValid, or CanonicalCode turns it into UNKNOWN.
LATHE_STATUS_CODE(CancelledError, IsCancelled, CANCELLED)
LATHE_STATUS_CODE(UnknownError, IsUnknown, UNKNOWN)
LATHE_STATUS_CODE(InvalidArgumentError, IsInvalidArgument, INVALID_ARGUMENT)
LATHE_STATUS_CODE(DeadlineExceededError, IsDeadlineExceeded, DEADLINE_EXCEEDED)
LATHE_STATUS_CODE(NotFoundError, IsNotFound, NOT_FOUND)
LATHE_STATUS_CODE(AlreadyExistsError, IsAlreadyExists, ALREADY_EXISTS)
LATHE_STATUS_CODE(PermissionDeniedError, IsPermissionDenied, PERMISSION_DENIED)
LATHE_STATUS_CODE(ResourceExhaustedError, IsResourceExhausted, RESOURCE_EXHAUSTED)
LATHE_STATUS_CODE(FailedPreconditionError, IsFailedPrecondition, FAILED_PRECONDITION)
LATHE_STATUS_CODE(AbortedError, IsAborted, ABORTED)
LATHE_STATUS_CODE(OutOfRangeError, IsOutOfRange, OUT_OF_RANGE)
LATHE_STATUS_CODE(UnimplementedError, IsUnimplemented, UNIMPLEMENTED)
LATHE_STATUS_CODE(InternalError, IsInternal, INTERNAL)
LATHE_STATUS_CODE(UnavailableError, IsUnavailable, UNAVAILABLE)
LATHE_STATUS_CODE(DataLossError, IsDataLoss, DATA_LOSS)
LATHE_STATUS_CODE(UnauthenticatedError, IsUnauthenticated, UNAUTHENTICATED)

#undef LATHE_STATUS_CODE

}  // namespace util
