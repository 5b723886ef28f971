// A sorted set of disjoint half-open ranges [start, end). Adding a range merges
// it with every range it overlaps or touches, so the set stays minimal:
//
//   media::Ranges<const uint8_t*> protected_bytes;
//   protected_bytes.Add(p + 10, p + 20);
//   protected_bytes.Add(p + 20, p + 30);  // one range [p+10, p+30)
//
// The NAL unit parsers keep the protected bytes of a stream this way.
#ifndef MEDIA_BASE_RANGES_H_
#define MEDIA_BASE_RANGES_H_

#include <cstddef>
#include <utility>
#include <vector>

namespace media {

template <class T>
class Ranges {
 public:
  // Adds [start, end); an empty range changes nothing. Returns the number of
  // ranges afterwards.
  size_t Add(T start, T end);

  size_t size() const { return ranges_.size(); }
  T start(size_t i) const { return ranges_[i].first; }
  T end(size_t i) const { return ranges_[i].second; }
  void clear() { ranges_.clear(); }

  Ranges<T> IntersectionWith(const Ranges<T>& other) const;

 private:
  std::vector<std::pair<T, T>> ranges_;
};

template <class T>
size_t Ranges<T>::Add(T start, T end) {
  if (start == end) return ranges_.size();
  size_t i = 0;
  while (i < ranges_.size() && ranges_[i].second < start) ++i;
  if (i == ranges_.size()) {
    ranges_.emplace_back(start, end);
    return ranges_.size();
  }
  if (end < ranges_[i].first) {
    ranges_.insert(ranges_.begin() + i, std::make_pair(start, end));
    return ranges_.size();
  }
  if (start < ranges_[i].first) ranges_[i].first = start;
  if (ranges_[i].second < end) ranges_[i].second = end;
  while (i + 1 < ranges_.size() && !(ranges_[i].second < ranges_[i + 1].first)) {
    if (ranges_[i].second < ranges_[i + 1].second) ranges_[i].second = ranges_[i + 1].second;
    ranges_.erase(ranges_.begin() + i + 1);
  }
  return ranges_.size();
}

template <class T>
Ranges<T> Ranges<T>::IntersectionWith(const Ranges<T>& other) const {
  Ranges<T> result;
  size_t i = 0, j = 0;
  while (i < size() && j < other.size()) {
    const T max_start = start(i) < other.start(j) ? other.start(j) : start(i);
    const T min_end = end(i) < other.end(j) ? end(i) : other.end(j);
    if (max_start < min_end) result.Add(max_start, min_end);
    if (end(i) < other.end(j)) {
      ++i;
    } else {
      ++j;
    }
  }
  return result;
}

}  // namespace media

#endif  // MEDIA_BASE_RANGES_H_
