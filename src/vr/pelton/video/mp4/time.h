// Microsecond times of the video layer: a point on a media time line
// (`Timestamp`), a span (`Duration`) and a reading of the monotonic clock
// (`Ticks`). Each is one signed 64-bit count of microseconds.
//
//   Timestamp start(1000), end(41000);
//   Duration span = end - start;           // 40000 us
//   std::cout << span;                     // "40000"
#ifndef VR_PELTON_VIDEO_MP4_TIME_H_
#define VR_PELTON_VIDEO_MP4_TIME_H_

#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

namespace vr_pelton {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t us) : us_(us) {}
  constexpr int64_t count() const { return us_; }

  Duration operator+(Duration o) const { return Duration(us_ + o.us_); }
  Duration operator-(Duration o) const { return Duration(us_ - o.us_); }
  Duration& operator+=(Duration o) { us_ += o.us_; return *this; }
  Duration& operator-=(Duration o) { us_ -= o.us_; return *this; }
  Duration operator/(int64_t d) const { return Duration(us_ / d); }
  Duration& operator/=(int64_t d) { us_ /= d; return *this; }
  Duration operator*(int64_t m) const { return Duration(us_ * m); }
  Duration& operator*=(int64_t m) { us_ *= m; return *this; }

  bool operator==(Duration o) const { return us_ == o.us_; }
  bool operator!=(Duration o) const { return us_ != o.us_; }
  bool operator<(Duration o) const { return us_ < o.us_; }
  bool operator<=(Duration o) const { return us_ <= o.us_; }
  bool operator>(Duration o) const { return us_ > o.us_; }
  bool operator>=(Duration o) const { return us_ >= o.us_; }

 private:
  int64_t us_ = 0;
};

class Timestamp {
 public:
  constexpr Timestamp() = default;
  constexpr explicit Timestamp(int64_t us) : us_(us) {}
  static constexpr Timestamp Min() { return Timestamp(std::numeric_limits<int64_t>::min()); }
  static constexpr Timestamp Max() { return Timestamp(std::numeric_limits<int64_t>::max()); }
  constexpr int64_t count() const { return us_; }
  Duration ToDuration() const { return Duration(us_); }

  Timestamp operator+(Duration d) const { return Timestamp(us_ + d.count()); }
  Timestamp operator-(Duration d) const { return Timestamp(us_ - d.count()); }
  Timestamp& operator+=(Duration d) { us_ += d.count(); return *this; }
  Timestamp& operator-=(Duration d) { us_ -= d.count(); return *this; }
  Duration operator-(Timestamp o) const { return Duration(us_ - o.us_); }

  bool operator==(Timestamp o) const { return us_ == o.us_; }
  bool operator!=(Timestamp o) const { return us_ != o.us_; }
  bool operator<(Timestamp o) const { return us_ < o.us_; }
  bool operator<=(Timestamp o) const { return us_ <= o.us_; }
  bool operator>(Timestamp o) const { return us_ > o.us_; }
  bool operator>=(Timestamp o) const { return us_ >= o.us_; }

 private:
  int64_t us_ = 0;
};

class Ticks {
 public:
  constexpr Ticks() = default;
  constexpr explicit Ticks(int64_t us) : us_(us) {}
  // The monotonic clock, in whole microseconds.
  static Ticks Now();
  constexpr int64_t count() const { return us_; }

  Ticks operator+(Duration d) const { return Ticks(us_ + d.count()); }
  Ticks operator-(Duration d) const { return Ticks(us_ - d.count()); }
  Ticks& operator+=(Duration d) { us_ += d.count(); return *this; }
  Ticks& operator-=(Duration d) { us_ -= d.count(); return *this; }
  Duration operator-(Ticks o) const { return Duration(us_ - o.us_); }

  bool operator==(Ticks o) const { return us_ == o.us_; }
  bool operator!=(Ticks o) const { return us_ != o.us_; }
  bool operator<(Ticks o) const { return us_ < o.us_; }

 private:
  int64_t us_ = 0;
};

// A duration moved by a timestamp or a clock reading keeps the other operand's
// kind: it is a point on the same line.
inline Timestamp operator+(Duration d, Timestamp t) { return Timestamp(d.count() + t.count()); }
inline Timestamp operator-(Duration d, Timestamp t) { return Timestamp(d.count() - t.count()); }
inline Ticks operator+(Duration d, Ticks t) { return Ticks(d.count() + t.count()); }
inline Ticks operator-(Duration d, Ticks t) { return Ticks(d.count() - t.count()); }

std::ostream& operator<<(std::ostream& os, Duration d);
std::ostream& operator<<(std::ostream& os, Timestamp t);
std::ostream& operator<<(std::ostream& os, Ticks t);

// Frames per second implied by strictly increasing timestamps: (n - 1) over
// the span in seconds; 0.0 for fewer than two. Timestamps that do not
// increase are a programming error (checked).
double EstimateFramesPerSecond(const std::vector<Timestamp>& timestamps);

}  // namespace vr_pelton

#endif  // VR_PELTON_VIDEO_MP4_TIME_H_
