// Union-find over arbitrary hashable elements whose components may be capped
// in size. The track builder joins matched observations with it; a cap keeps
// one bad match from chaining thousands of observations into one track.
//
//   ConnectedComponents<uint64_t> cc(/*max_component_size=*/100);
//   cc.AddEdge(1, 2);
//   cc.Compute();
//   std::unordered_map<uint64_t, std::unordered_set<uint64_t>> components;
//   cc.Extract(&components);
#ifndef VISION_SFM_ESTIMATION_CONNECTED_COMPONENTS_H_
#define VISION_SFM_ESTIMATION_CONNECTED_COMPONENTS_H_

#include <unordered_map>
#include <unordered_set>

#include "glog/logging.h"

namespace vision {
namespace sfm {

template <typename T>
class ConnectedComponents {
 public:
  struct Root {
    T parent;
    // Elements of the component while this record is a root, 0 otherwise.
    int size = 1;
  };

  // -1 means unlimited; 0 and values below -1 are programming errors.
  explicit ConnectedComponents(int max_component_size) : max_component_size_(max_component_size) {
    CHECK(max_component_size == -1 || max_component_size > 0);
  }

  // Joins the components of a and b unless the joined size would exceed the
  // cap; such edges are dropped silently.
  void AddEdge(const T& a, const T& b) {
    Root* ra = LookupOrInsertRoot(a);
    Root* rb = LookupOrInsertRoot(b);
    if (ra == rb) return;
    if (max_component_size_ != -1 && ra->size + rb->size > max_component_size_) return;
    // The smaller component's root survives; on ties the second argument's.
    if (ra->size < rb->size) {
      ra->size += rb->size;
      rb->parent = ra->parent;
      rb->size = 0;
    } else {
      rb->size += ra->size;
      ra->parent = rb->parent;
      ra->size = 0;
    }
  }

  // The root record of x's component; an unknown x becomes a singleton.
  Root* LookupOrInsertRoot(const T& x) {
    auto it = disjoint_set_.find(x);
    if (it == disjoint_set_.end()) {
      Root root;
      root.parent = x;
      return &disjoint_set_.emplace(x, root).first->second;
    }
    if (it->second.parent == x) return &it->second;
    return GetRootIterator(it->second.parent);
  }

  // The root record of a known element, compressing the path on the way.
  // Iterative so that long chains cannot exhaust the stack.
  Root* GetRootIterator(const T& x) {
    T current = x;
    Root* record = &disjoint_set_.at(current);
    while (!(record->parent == current)) {
      current = record->parent;
      record = &disjoint_set_.at(current);
    }
    Root* root = record;
    const T root_element = current;
    current = x;
    record = &disjoint_set_.at(current);
    while (!(record->parent == current)) {
      const T next = record->parent;
      record->parent = root_element;
      record->size = 0;
      current = next;
      record = &disjoint_set_.at(current);
    }
    return root;
  }

  // Links every element directly to its root; Extract needs this first.
  void Compute() {
    for (auto& entry : disjoint_set_) {
      if (!(entry.second.parent == entry.first)) {
        entry.second.parent = RootElement(entry.second.parent);
      }
    }
  }

  // Replaces `components` by the components keyed by their roots.
  void Extract(std::unordered_map<T, std::unordered_set<T>>* components) const {
    CHECK(components != nullptr);
    components->clear();
    for (const auto& entry : disjoint_set_) {
      (*components)[entry.second.parent].insert(entry.first);
    }
  }

  int max_component_size() const { return max_component_size_; }
  const std::unordered_map<T, Root>& disjoint_set() const { return disjoint_set_; }

 private:
  T RootElement(const T& x) {
    GetRootIterator(x);
    const T& parent = disjoint_set_.at(x).parent;
    return parent;
  }

  int max_component_size_;
  std::unordered_map<T, Root> disjoint_set_;
};

}  // namespace sfm
}  // namespace vision

#endif  // VISION_SFM_ESTIMATION_CONNECTED_COMPONENTS_H_
