// The three concrete ranges of the reconstruction model: the elements of a
// vector (a track's view ids), the keys of a map (a model's view or track
// ids) and the values of a map (a view's features). Each holds a pointer to
// its container, never a copy.
#ifndef VISION_SFM_UTILS_CONTAINER_ADAPTORS_H_
#define VISION_SFM_UTILS_CONTAINER_ADAPTORS_H_

#include "vision/sfm/utils/forward_iterator.h"

namespace vision {
namespace sfm {
namespace internal_adaptors {

struct Element {
  template <typename It>
  auto& operator()(const It& it) const {
    return *it;
  }
};
struct Key {
  template <typename It>
  auto& operator()(const It& it) const {
    return it->first;
  }
};
struct Value {
  template <typename It>
  auto& operator()(const It& it) const {
    return it->second;
  }
};

template <typename T, typename Container, typename Get>
class ConstContainerAdaptor : public ContainerAdaptorBase<T> {
 public:
  using Iterator = typename Container::const_iterator;
  using Adaptor = ForwardIteratorAdaptor<T, Iterator, Get>;

  explicit ConstContainerAdaptor(const Container* container) : container_(container) {}
  ForwardIterator<T> begin() const override {
    return ForwardIterator<T>(new Adaptor(container_->begin()));
  }
  ForwardIterator<T> end() const override { return ForwardIterator<T>(new Adaptor(container_->end())); }
  ContainerAdaptorBase<T>* Copy() const override { return new ConstContainerAdaptor(container_); }

 private:
  const Container* container_;
};

}  // namespace internal_adaptors

// The elements of a vector, in order.
template <typename Vector>
using ContainerAdaptor =
    internal_adaptors::ConstContainerAdaptor<const typename Vector::value_type, Vector,
                                             internal_adaptors::Element>;

// The keys of a map, in the map's order.
template <typename Map>
using MapKeyAdaptor = internal_adaptors::ConstContainerAdaptor<const typename Map::key_type, Map,
                                                               internal_adaptors::Key>;

// The values of a map, in the map's order.
template <typename Map>
using MapValueAdaptor =
    internal_adaptors::ConstContainerAdaptor<const typename Map::mapped_type, Map,
                                             internal_adaptors::Value>;

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_UTILS_CONTAINER_ADAPTORS_H_
