// Iteration without exposing containers: views, tracks and models hand out
// their contents (features, view ids, track and view ids) as ranges of
// ForwardIterator, so callers never depend on the hash maps and vectors
// behind them.
//
//   std::unique_ptr<ContainerAdaptorBase<const uint32_t>> ids = track.ViewIds();
//   std::vector<uint32_t> copy(ids->begin(), ids->end());
//
// Every adaptor and iterator holds a pointer into its container: it is valid
// only while that container lives unchanged. Keep the owning pointer in a
// variable, as above: `for (x : *track.ViewIds())` destroys the range before
// the loop body runs.
#ifndef VISION_SFM_UTILS_FORWARD_ITERATOR_H_
#define VISION_SFM_UTILS_FORWARD_ITERATOR_H_

#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>

namespace vision {
namespace sfm {

// The type-erased position inside one container.
template <typename T>
class ForwardIteratorAdaptorBase {
 public:
  virtual ~ForwardIteratorAdaptorBase() = default;
  virtual T* operator->() const = 0;
  virtual T& operator*() const = 0;
  virtual void Increment() = 0;
  // False for an adaptor of another concrete type.
  virtual bool Equals(const ForwardIteratorAdaptorBase<T>& other) const = 0;
  // A new heap copy at the same position, owned by the caller.
  virtual ForwardIteratorAdaptorBase<T>* Copy() const = 0;
};

// A standard forward iterator over T that owns one adaptor.
template <typename T>
class ForwardIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::remove_const_t<T>;
  using difference_type = std::ptrdiff_t;
  using pointer = T*;
  using reference = T&;

  ForwardIterator() = default;
  // Takes ownership of `adaptor`.
  explicit ForwardIterator(ForwardIteratorAdaptorBase<T>* adaptor) : adaptor_(adaptor) {}
  ForwardIterator(const ForwardIterator& other)
      : adaptor_(other.adaptor_ ? other.adaptor_->Copy() : nullptr) {}
  ForwardIterator(ForwardIterator&&) noexcept = default;
  ForwardIterator& operator=(const ForwardIterator& other) {
    if (this != &other) adaptor_.reset(other.adaptor_ ? other.adaptor_->Copy() : nullptr);
    return *this;
  }
  ForwardIterator& operator=(ForwardIterator&&) noexcept = default;

  T& operator*() const { return **adaptor_; }
  T* operator->() const { return adaptor_->operator->(); }
  ForwardIterator& operator++() {
    adaptor_->Increment();
    return *this;
  }
  ForwardIterator operator++(int) {
    ForwardIterator old(*this);
    adaptor_->Increment();
    return old;
  }
  friend bool operator==(const ForwardIterator& a, const ForwardIterator& b) {
    if (!a.adaptor_ || !b.adaptor_) return !a.adaptor_ && !b.adaptor_;
    return a.adaptor_->Equals(*b.adaptor_);
  }
  friend bool operator!=(const ForwardIterator& a, const ForwardIterator& b) { return !(a == b); }

 private:
  std::unique_ptr<ForwardIteratorAdaptorBase<T>> adaptor_;
};

// The concrete adaptor over a standard iterator `It`; `Get` turns the
// iterator into a reference to T (the element, a map's key or its value).
template <typename T, typename It, typename Get>
class ForwardIteratorAdaptor : public ForwardIteratorAdaptorBase<T> {
 public:
  explicit ForwardIteratorAdaptor(It it) : it_(it) {}
  T* operator->() const override { return &Get()(it_); }
  T& operator*() const override { return Get()(it_); }
  void Increment() override { ++it_; }
  bool Equals(const ForwardIteratorAdaptorBase<T>& other) const override {
    const auto* same = dynamic_cast<const ForwardIteratorAdaptor*>(&other);
    return same != nullptr && same->it_ == it_;
  }
  ForwardIteratorAdaptorBase<T>* Copy() const override { return new ForwardIteratorAdaptor(it_); }

 private:
  It it_;
};

// A read-only range over a container of T.
template <typename T>
class ContainerAdaptorBase {
 public:
  virtual ~ContainerAdaptorBase() = default;
  virtual ForwardIterator<T> begin() const = 0;
  virtual ForwardIterator<T> end() const = 0;
  // A new heap copy over the same container, owned by the caller.
  virtual ContainerAdaptorBase<T>* Copy() const = 0;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_UTILS_FORWARD_ITERATOR_H_
