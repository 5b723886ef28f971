// util::StatusOr<T> is the result of an operation that yields a value or
// fails: it holds either a T together with the OK status, or a non-OK
// util::Status and no value.
//
//   util::StatusOr<std::string> contents = ReadFile(path);
//   if (!contents.ok()) return util::Annotate(contents.status(), path);
//   Parse(*contents);
//
// Handing it an OK status where a value belongs is a programming error: it is
// logged and turned into an INTERNAL error, so the caller still sees a
// failure. Reading the value of an error ends the process.
#ifndef UTIL_TASK_STATUSOR_H_
#define UTIL_TASK_STATUSOR_H_

#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "util/task/status.h"

namespace util {

template <typename T>
class StatusOr;

namespace internal_statusor {

class Helper {
 public:
  // Logs the misuse and replaces the OK `status` with an INTERNAL error.
  static void HandleInvalidStatusCtorArg(Status* status);
  // Logs the status fatally; does not return.
  [[noreturn]] static void Crash(const Status& status);
};

// The storage under StatusOr: the status, then room for one T that holds a
// constructed value exactly when the status is OK.
template <typename T>
class StatusOrData {
  template <typename U>
  friend class StatusOrData;

 public:
  StatusOrData() : status_(error::UNKNOWN, absl::string_view()) {}

  StatusOrData(const StatusOrData& other) : status_(other.status_) {
    if (other.ok()) MakeValue(other.data_);
  }
  StatusOrData(StatusOrData&& other) noexcept(std::is_nothrow_move_constructible<T>::value)
      : status_(other.status_) {
    if (other.ok()) MakeValue(std::move(other.data_));
  }
  template <typename U>
  explicit StatusOrData(StatusOrData<U>&& other) : status_(other.status_) {
    if (other.ok()) MakeValue(std::move(other.data_));
  }

  template <typename... Args>
  explicit StatusOrData(std::in_place_t, Args&&... args) : status_() {
    MakeValue(std::forward<Args>(args)...);
  }
  explicit StatusOrData(const Status& status) : status_(status) { EnsureNotOk(); }
  explicit StatusOrData(Status&& status) : status_(std::move(status)) { EnsureNotOk(); }

  StatusOrData& operator=(const StatusOrData& other) {
    if (this == &other) return *this;
    if (other.ok()) {
      Assign(other.data_);
    } else {
      Assign(Status(other.status_));
    }
    return *this;
  }
  StatusOrData& operator=(StatusOrData&& other) {
    if (this == &other) return *this;
    if (other.ok()) {
      Assign(std::move(other.data_));
    } else {
      Assign(std::move(other.status_));
    }
    return *this;
  }

  ~StatusOrData() {
    if (ok()) data_.~T();
  }

  template <typename U,
            std::enable_if_t<!std::is_same<std::decay_t<U>, Status>::value, int> = 0>
  void Assign(U&& value) {
    if (ok()) {
      data_.~T();
      MakeValue(std::forward<U>(value));
    } else {
      MakeValue(std::forward<U>(value));
      status_ = Status();
    }
  }
  void Assign(Status&& status) {
    Clear();
    status_ = std::move(status);
    EnsureNotOk();
  }
  void Assign(const Status& status) {
    Clear();
    status_ = status;
    EnsureNotOk();
  }

  bool ok() const { return status_.ok(); }

 protected:
  // Destroys the value, if any; the status is left for the caller to replace.
  void Clear() {
    if (ok()) data_.~T();
  }

  template <typename... Args>
  void MakeValue(Args&&... args) {
    new (&data_) T(std::forward<Args>(args)...);
  }

  void EnsureNotOk() {
    if (status_.ok()) Helper::HandleInvalidStatusCtorArg(&status_);
  }

  void EnsureOk() const {
    if (!ok()) Helper::Crash(status_);
  }

  Status status_;
  union {
    T data_;
  };
};

extern template class StatusOrData<std::string>;

// Copying a StatusOr is as available as copying its value; these bases delete
// the copy operations of StatusOr<T> for a move-only T, so that type traits
// (and containers relying on them) see the truth.
template <typename T, bool = std::is_copy_constructible<T>::value>
struct CopyCtorBase {};
template <typename T>
struct CopyCtorBase<T, false> {
  CopyCtorBase() = default;
  CopyCtorBase(const CopyCtorBase&) = delete;
  CopyCtorBase(CopyCtorBase&&) = default;
  CopyCtorBase& operator=(const CopyCtorBase&) = default;
  CopyCtorBase& operator=(CopyCtorBase&&) = default;
};

template <typename T, bool = std::is_copy_constructible<T>::value &&
                             std::is_copy_assignable<T>::value>
struct CopyAssignBase {};
template <typename T>
struct CopyAssignBase<T, false> {
  CopyAssignBase() = default;
  CopyAssignBase(const CopyAssignBase&) = default;
  CopyAssignBase(CopyAssignBase&&) = default;
  CopyAssignBase& operator=(const CopyAssignBase&) = delete;
  CopyAssignBase& operator=(CopyAssignBase&&) = default;
};

template <typename T, typename U>
using IsValueArg = std::integral_constant<
    bool, !std::is_same<std::decay_t<U>, StatusOr<T>>::value &&
              !std::is_same<std::decay_t<U>, Status>::value &&
              !std::is_same<std::decay_t<U>, std::in_place_t>::value &&
              std::is_constructible<T, U&&>::value>;

}  // namespace internal_statusor

template <typename T>
class StatusOr : private internal_statusor::StatusOrData<T>,
                 private internal_statusor::CopyCtorBase<T>,
                 private internal_statusor::CopyAssignBase<T> {
  using Base = internal_statusor::StatusOrData<T>;
  template <typename U>
  friend class StatusOr;

  static_assert(!std::is_same<std::decay_t<T>, Status>::value,
                "StatusOr<Status> is not allowed");

 public:
  using value_type = T;

  // Not OK: UNKNOWN without a message.
  StatusOr() = default;

  StatusOr(const StatusOr&) = default;
  StatusOr(StatusOr&&) = default;
  StatusOr& operator=(const StatusOr&) = default;
  StatusOr& operator=(StatusOr&&) = default;

  // From a StatusOr of a convertible type, e.g. an owning pointer to a derived
  // class.
  template <typename U,
            std::enable_if_t<!std::is_same<T, U>::value && std::is_convertible<U&&, T>::value,
                             int> = 0>
  StatusOr(StatusOr<U>&& other)  // NOLINT: implicit like the value it holds
      : Base(static_cast<internal_statusor::StatusOrData<U>&&>(other)) {}

  // An error; an OK status is turned into INTERNAL (see the file comment).
  StatusOr(const Status& status) : Base(status) {}  // NOLINT
  StatusOr(Status&& status) : Base(std::move(status)) {}  // NOLINT

  // A value.
  template <typename U = T,
            std::enable_if_t<internal_statusor::IsValueArg<T, U>::value &&
                                 std::is_convertible<U&&, T>::value,
                             int> = 0>
  StatusOr(U&& value) : Base(std::in_place, std::forward<U>(value)) {}  // NOLINT
  template <typename U = T,
            std::enable_if_t<internal_statusor::IsValueArg<T, U>::value &&
                                 !std::is_convertible<U&&, T>::value,
                             int> = 0>
  explicit StatusOr(U&& value) : Base(std::in_place, std::forward<U>(value)) {}
  template <typename... Args>
  explicit StatusOr(std::in_place_t, Args&&... args)
      : Base(std::in_place, std::forward<Args>(args)...) {}

  StatusOr& operator=(const Status& status) {
    this->Assign(status);
    return *this;
  }
  StatusOr& operator=(Status&& status) {
    this->Assign(std::move(status));
    return *this;
  }
  template <typename U = T,
            std::enable_if_t<internal_statusor::IsValueArg<T, U>::value &&
                                 std::is_assignable<T&, U&&>::value,
                             int> = 0>
  StatusOr& operator=(U&& value) {
    this->Assign(std::forward<U>(value));
    return *this;
  }

  bool ok() const { return this->status_.ok(); }
  // OK when a value is present.
  const Status& status() const& { return this->status_; }
  Status status() && { return ok() ? Status() : std::move(this->status_); }

  // The value; on an error the process ends with the status in the log.
  const T& value() const& {
    this->EnsureOk();
    return this->data_;
  }
  T& value() & {
    this->EnsureOk();
    return this->data_;
  }
  T&& value() && {
    this->EnsureOk();
    return std::move(this->data_);
  }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
};

}  // namespace util

#endif  // UTIL_TASK_STATUSOR_H_
