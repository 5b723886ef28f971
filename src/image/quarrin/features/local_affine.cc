/*
 * Reads, writes and transforms feature records: ellipse geometry, descriptors and the sets that
 * hold them. The geometric getters take the first stored representation they can use and return
 * NaN when there is none, so callers have to test for it. A descriptor may be stored as floats,
 * unsigned bytes or signed bytes; DescriptorForm decides which of them counts, and the
 * GetDescriptor overloads convert from that one through GetFloating or GetBytes. The set functions
 * look up, merge, rescale and thin out sets by working directly on the messages passed in.
 */
#include "image/quarrin/features/local_affine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "glog/logging.h"
#include "util/random/acmrandom.h"

// The old integer-centre position fields are deprecated for writers; this file
// is where they are still read (and cleared) on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace quarrin {
namespace features {
namespace {

// Means "not recorded" in results. NaN is unequal even to itself, so it has to be tested with
// std::isnan and not with ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Mean semi-axis length of a*dx^2 + 2b*dx*dy + c*dy^2 = 1; NaN for a form
// that is not a real ellipse.
double ScaleForEllipse(double a, double b, double c) {
  double lambda_max, lambda_min, vx, vy;
  // The eigenvalues of the matrix (a b; b c) are the inverse squares of the semi-axes. For a =
  // 0.25, b = 0, c = 0.0625 the semi-axes are 2 and 4, and the result is 3.
  numeric::Eig2x2Symmetric(a, b, c, &lambda_max, &lambda_min, &vx, &vy);
  // The negated comparisons also catch NaN eigenvalues. A zero eigenvalue would mean an axis
  // without end, a negative one a hyperbola.
  if (!(lambda_min > 0) || !(lambda_max > 0)) return kNaN;
  return 0.5 * (1.0 / std::sqrt(lambda_min) + 1.0 / std::sqrt(lambda_max));
}

enum class Form { kNone, kFloat, kUint8, kInt8 };

// Fixed priority: floats, then unsigned bytes, then signed bytes. If several fields are filled,
// the first one wins and the readers ignore the rest. A descriptor whose fields are all empty
// counts as none.
Form DescriptorForm(const LocalFeature& feature) {
  if (!feature.has_descriptor()) return Form::kNone;
  const Descriptor& d = feature.descriptor();
  if (d.descriptor_float_size() > 0) return Form::kFloat;
  if (!d.descriptor_uint8().empty()) return Form::kUint8;
  if (!d.descriptor_sint8().empty()) return Form::kInt8;
  return Form::kNone;
}

// An element's real value is the stored element times this scale, so a missing scale has to mean
// 1.
float StoredScale(const Descriptor& d) { return d.has_descriptor_scale() ? d.descriptor_scale() : 1.0f; }

// The stored elements of the form that counts, as doubles.
std::vector<double> StoredElements(const Descriptor& d, Form form) {
  std::vector<double> x;
  switch (form) {
    case Form::kFloat:
      x.assign(d.descriptor_float().begin(), d.descriptor_float().end());
      break;
    case Form::kUint8:
      // Whether plain char is signed depends on the platform, so the cast fixes the meaning: the
      // byte 0xC8 is 200 here and -56 in the signed case below.
      for (char ch : d.descriptor_uint8()) x.push_back(static_cast<uint8_t>(ch));
      break;
    case Form::kInt8:
      for (char ch : d.descriptor_sint8()) x.push_back(static_cast<int8_t>(ch));
      break;
    case Form::kNone:
      break;
  }
  return x;
}

// trunc(rint(v)) into [lo, hi]; rint rounds halves to even. Float
// descriptors from outside may hold NaN or infinities, which must not reach a
// float-to-integer conversion; they become 0 or the nearest bound.
int RoundToByte(double v, int lo, int hi) {
  if (std::isnan(v)) return 0;
  // In the default rounding mode 2.5 gives 2 and 3.5 gives 4. The bounds are applied while the
  // value is still a double.
  const double r = std::rint(v);
  if (r < lo) return lo;
  if (r > hi) return hi;
  return static_cast<int>(r);
}

// Multiplies the stored scale into the elements and therefore reports a scale of 1: bytes 10 and
// 20 with scale 0.5 come out as 5 and 10. n has to match the stored count exactly; on a mismatch
// neither data nor scale is written.
template <typename T>
bool GetFloating(const LocalFeature& feature, int n, T* data, float* scale) {
  CHECK(data);
  const Form form = DescriptorForm(feature);
  if (form == Form::kNone || n != DescriptorSize(feature)) return false;
  const Descriptor& d = feature.descriptor();
  const T s = StoredScale(d);
  switch (form) {
    case Form::kFloat:
      for (int i = 0; i < n; ++i) data[i] = static_cast<T>(d.descriptor_float(i)) * s;
      break;
    case Form::kUint8:
      for (int i = 0; i < n; ++i) data[i] = static_cast<T>(static_cast<uint8_t>(d.descriptor_uint8()[i])) * s;
      break;
    // Only kInt8 can arrive here, as kNone has already returned.
    default:
      for (int i = 0; i < n; ++i) data[i] = static_cast<T>(static_cast<int8_t>(d.descriptor_sint8()[i])) * s;
      break;
  }
  if (scale) *scale = 1.0f;
  return true;
}

// Byte targets: lo/hi are the target's range. Returns the factor applied to
// the stored elements and the scale to report, or false.
bool GetBytes(const LocalFeature& feature, int n, bool is_signed, int* out, float* scale) {
  const Form form = DescriptorForm(feature);
  if (form == Form::kNone || n != DescriptorSize(feature)) return false;
  const Descriptor& d = feature.descriptor();
  const std::vector<double> x = StoredElements(d, form);
  double max = 0, min = 0;
  if (!x.empty()) {
    max = *std::max_element(x.begin(), x.end());
    min = *std::min_element(x.begin(), x.end());
  }
  const double stored_scale = StoredScale(d);
  double factor = 1.0;
  double reported = 1.0;
  if (!is_signed) {
    if (min < 0) return false;  // a signed source cannot become unsigned bytes
    if (form == Form::kFloat) {
      // Floats are only shrunk for an unsigned target, not stretched: a maximum of 510 gives the
      // factor 0.5, while a maximum of 100 keeps the factor 1.
      factor = max > 0 ? std::min(255.0 / max, 1.0) : 1.0;
      reported = 1.0 / factor;
    } else {
      // Stored bytes that already fit are passed on unchanged, so their own scale still applies.
      // That includes signed bytes among which none is negative.
      reported = stored_scale;
    }
  } else if (form == Form::kFloat) {
    // The smaller factor keeps both ends in range. Values from -0.5 to 0.25 give f1 = 508 and f2 =
    // 256; using 256 maps them to -128 and 64. A sign that does not occur contributes 1, so the
    // factor exceeds 1 only when both signs are present.
    const double f1 = max > 0 ? 127.0 / max : 1.0;
    const double f2 = min < 0 ? -128.0 / min : 1.0;
    factor = std::min(f1, f2);
    reported = 1.0 / factor;
  } else if (form == Form::kUint8) {
    // Unsigned bytes above 127 do not fit a signed target. A maximum of 254 gives the factor 0.5,
    // and the reported scale doubles to make up for it.
    factor = max > 0 ? std::min(127.0 / max, 1.0) : 1.0;
    reported = (1.0 / factor) * stored_scale;
  } else {
    reported = stored_scale;
  }
  const int lo = is_signed ? -128 : 0;
  const int hi = is_signed ? 127 : 255;
  for (int i = 0; i < n; ++i) out[i] = factor == 1.0 ? RoundToByte(x[i], lo, hi) : RoundToByte(x[i] * factor, lo, hi);
  if (scale) *scale = static_cast<float>(reported);
  return true;
}

// Converts through a vector of ints, so data and *scale are written only once GetBytes has
// succeeded. A negative n gets an empty vector and is then refused by the size comparison.
template <typename T>
bool GetByteDescriptor(const LocalFeature& feature, int n, T* data, float* scale) {
  CHECK(data);
  std::vector<int> tmp(std::max(n, 0));
  float s;
  if (!GetBytes(feature, n, std::is_signed<T>::value, tmp.data(), &s)) return false;
  for (int i = 0; i < n; ++i) data[i] = static_cast<T>(tmp[i]);
  if (scale) *scale = s;
  return true;
}

// Fills a local container and swaps it in only on success, so a failed call leaves *data as it
// was.
template <typename Container>
bool GetInto(const LocalFeature& feature, Container* data, float* scale) {
  CHECK(data);
  const int n = DescriptorSize(feature);
  if (n == 0) return false;  // no descriptor data
  Container out(n, typename Container::value_type());
  if (!GetDescriptor(feature, n, out.data(), scale)) return false;
  data->swap(out);
  return true;
}

}  // namespace

// --- Geometry ---

double GetDetectionX(const Ellipse& e) {
  // The current field puts the centre of the first pixel at 0.5, the obsolete one at 0, hence the
  // added half. The current field wins when both are present.
  if (e.has_ellipse_x()) return e.ellipse_x();
  if (e.has_obsolete_ellipse_x_for_integer_pixel_centers())
    return static_cast<double>(e.obsolete_ellipse_x_for_integer_pixel_centers()) + 0.5;
  return kNaN;
}

double GetDetectionY(const Ellipse& e) {
  if (e.has_ellipse_y()) return e.ellipse_y();
  if (e.has_obsolete_ellipse_y_for_integer_pixel_centers())
    return static_cast<double>(e.obsolete_ellipse_y_for_integer_pixel_centers()) + 0.5;
  return kNaN;
}

double GetDetectionXForIntegerPixelCenters(const Ellipse& e) {
  // Same choice of field in the other convention: an ellipse_x of 10.5 gives 10, while an obsolete
  // value is returned as stored.
  if (e.has_ellipse_x()) return static_cast<double>(e.ellipse_x()) - 0.5;
  if (e.has_obsolete_ellipse_x_for_integer_pixel_centers()) return e.obsolete_ellipse_x_for_integer_pixel_centers();
  return kNaN;
}

double GetDetectionYForIntegerPixelCenters(const Ellipse& e) {
  if (e.has_ellipse_y()) return static_cast<double>(e.ellipse_y()) - 0.5;
  if (e.has_obsolete_ellipse_y_for_integer_pixel_centers()) return e.obsolete_ellipse_y_for_integer_pixel_centers();
  return kNaN;
}

void SetDetectionX(double x, Ellipse* e) {
  // Clearing the old field leaves a single position in the record, so the two conventions cannot
  // contradict each other.
  e->clear_obsolete_ellipse_x_for_integer_pixel_centers();
  e->set_ellipse_x(static_cast<float>(x));
}

void SetDetectionY(double y, Ellipse* e) {
  e->clear_obsolete_ellipse_y_for_integer_pixel_centers();
  e->set_ellipse_y(static_cast<float>(y));
}

void SetDetectionXFromIntegerPixelCenters(double x, Ellipse* e) { SetDetectionX(x + 0.5, e); }
void SetDetectionYFromIntegerPixelCenters(double y, Ellipse* e) { SetDetectionY(y + 0.5, e); }

double GetDetectionOrientation(const Ellipse& e) { return e.has_orientation() ? e.orientation() : kNaN; }

void SetDetectionOrientation(double orientation, Ellipse* e) {
  e->set_orientation(static_cast<float>(orientation));
}

// Changes the scale field alone; a stored a/b/c form or frame keeps its size.
void SetDetectionScale(double scale, Ellipse* e) { e->set_scale(static_cast<float>(scale)); }

// Prefers a stored frame. Otherwise it builds one from scale and orientation, but not if ellipse_a
// is present: such a frame is a circle and would lose the shape that a/b/c describes. The position
// is filled in independently and can be NaN while the matrix is valid, or the other way round.
AffineFrame GetDetectionFrame(const Ellipse& e) {
  AffineFrame f;
  f.x = static_cast<float>(GetDetectionX(e));
  f.y = static_cast<float>(GetDetectionY(e));
  if (e.has_affineframe()) {
    const Ellipse::AffineFrame& a = e.affineframe();
    f.a11 = a.a11();
    f.a12 = a.a12();
    f.a21 = a.a21();
    f.a22 = a.a22();
  } else if (!e.has_ellipse_a() && e.has_scale() && e.has_orientation()) {
    // A rotation times the scale, with rows (c, s) and (-s, c): scale 2 and orientation 0 give 2,
    // 0, 0, 2.
    const float theta = e.orientation();
    const float s = std::sin(theta);
    const float c = std::cos(theta);
    f.a11 = e.scale() * c;
    f.a12 = e.scale() * s;
    f.a21 = -e.scale() * s;
    f.a22 = e.scale() * c;
  } else {
    // The a/b/c form has no orientation to rebuild a frame from, and a record
    // without shape fields has no frame at all.
    f.a11 = f.a12 = f.a21 = f.a22 = kNaNf;
  }
  return f;
}

AffineFrame GetDetectionFrameForIntegerPixelCenters(const Ellipse& e) {
  AffineFrame f = GetDetectionFrame(e);
  // Only the centre moves; the 2 x 2 part is the same in both conventions.
  f.x -= 0.5f;
  f.y -= 0.5f;
  return f;
}

double GetDetectionScale(const Ellipse& e) {
  // A zero or negative scale counts as absent. After it come a complete a/b/c form and then the
  // frame. An a/b/c form that is not a real ellipse gives NaN at once, without a try at the frame.
  if (e.has_scale() && e.scale() > 0) return e.scale();
  if (e.has_ellipse_a() && e.has_ellipse_b() && e.has_ellipse_c())
    return ScaleForEllipse(e.ellipse_a(), e.ellipse_b(), e.ellipse_c());
  if (e.has_affineframe()) {
    const AffineFrame f = GetDetectionFrame(e);
    if (f.a11 * f.a22 - f.a12 * f.a21 == 0) return kNaN;  // degenerate: no ellipse
    // Converting the frame to the a/b/c form lets both sources share one definition of scale, the
    // mean semi-axis.
    const AffinePatch p = AffinePatchFromFrame(f);
    return ScaleForEllipse(p.a, p.b, p.c);
  }
  return kNaN;
}

// --- Descriptors ---

int DescriptorSize(const LocalFeature& feature) {
  const Descriptor& d = feature.descriptor();
  // Counts the elements of the form that the readers will use, so the result is the n that
  // GetDescriptor expects.
  switch (DescriptorForm(feature)) {
    case Form::kFloat:
      return d.descriptor_float_size();
    case Form::kUint8:
      return static_cast<int>(d.descriptor_uint8().size());
    case Form::kInt8:
      return static_cast<int>(d.descriptor_sint8().size());
    case Form::kNone:
      break;
  }
  return 0;
}

// These three tell which fields are filled, not which one DescriptorForm picks, so more than one
// can be true for the same feature.
bool HasDescriptorFloat(const LocalFeature& f) { return f.descriptor().descriptor_float_size() > 0; }
bool HasDescriptorUint8(const LocalFeature& f) {
  return f.has_descriptor() && f.descriptor().has_descriptor_uint8() && !f.descriptor().descriptor_uint8().empty();
}
bool HasDescriptorInt8(const LocalFeature& f) {
  return f.has_descriptor() && f.descriptor().has_descriptor_sint8() && !f.descriptor().descriptor_sint8().empty();
}

// An empty set gives true here and in the two functions below, so a caller that needs at least one
// descriptor has to check the count as well.
bool AllHaveDescriptorUint8(const DetectionSet& s) {
  return std::all_of(s.detection().begin(), s.detection().end(), HasDescriptorUint8);
}
bool AllHaveDescriptorInt8(const DetectionSet& s) {
  return std::all_of(s.detection().begin(), s.detection().end(), HasDescriptorInt8);
}
bool AllHaveDescriptorFloat(const DetectionSet& s) {
  return std::all_of(s.detection().begin(), s.detection().end(), HasDescriptorFloat);
}

// Float and double targets receive values with the stored scale already applied. Byte targets hand
// back a factor through *scale, which the caller needs to interpret the bytes.
bool GetDescriptor(const LocalFeature& f, int n, float* data, float* scale) {
  return GetFloating(f, n, data, scale);
}
bool GetDescriptor(const LocalFeature& f, int n, double* data, float* scale) {
  return GetFloating(f, n, data, scale);
}
bool GetDescriptor(const LocalFeature& f, int n, uint8_t* data, float* scale) {
  return GetByteDescriptor(f, n, data, scale);
}
bool GetDescriptor(const LocalFeature& f, int n, int8_t* data, float* scale) {
  return GetByteDescriptor(f, n, data, scale);
}
bool GetDescriptor(const LocalFeature& f, std::vector<float>* data, float* scale) {
  return GetInto(f, data, scale);
}
bool GetDescriptor(const LocalFeature& f, std::vector<double>* data, float* scale) {
  return GetInto(f, data, scale);
}
bool GetDescriptor(const LocalFeature& f, std::vector<int8_t>* data, float* scale) {
  return GetInto(f, data, scale);
}
bool GetDescriptor(const LocalFeature& f, std::string* data, float* scale) {
  CHECK(data);
  // The string receives unsigned bytes. Its char data would match none of the pointer overloads,
  // so a uint8_t vector stands in between.
  std::vector<uint8_t> bytes(DescriptorSize(f));
  if (bytes.empty()) return false;
  if (!GetDescriptor(f, static_cast<int>(bytes.size()), bytes.data(), scale)) return false;
  data->assign(bytes.begin(), bytes.end());
  return true;
}
bool GetDescriptor(const LocalFeature& f, Int8String* data, float* scale) {
  CHECK(data);
  std::vector<int8_t> bytes(DescriptorSize(f));
  if (bytes.empty()) return false;
  if (!GetDescriptor(f, static_cast<int>(bytes.size()), bytes.data(), scale)) return false;
  data->assign(bytes.begin(), bytes.end());
  return true;
}

// Each overload replaces only its own field and leaves the other two forms alone. Which one is
// read afterwards follows from the priority in DescriptorForm.
void SetDescriptor(int n, const uint8_t* data, LocalFeature* f) {
  // The length is passed along, so zero bytes inside the data do not end it.
  f->mutable_descriptor()->set_descriptor_uint8(reinterpret_cast<const char*>(data), n);
}
void SetDescriptor(int n, const int8_t* data, LocalFeature* f) {
  f->mutable_descriptor()->set_descriptor_sint8(reinterpret_cast<const char*>(data), n);
}
void SetDescriptor(int n, const float* data, LocalFeature* f) {
  Descriptor* d = f->mutable_descriptor();
  // The loop appends, so without clearing the old elements would stay in front of the new ones.
  d->clear_descriptor_float();
  d->mutable_descriptor_float()->Reserve(n);
  for (int i = 0; i < n; ++i) d->add_descriptor_float(data[i]);
}
void SetDescriptor(const std::string& data, LocalFeature* f) {
  f->mutable_descriptor()->set_descriptor_uint8(data);
}
void SetDescriptor(const Int8String& data, LocalFeature* f) {
  f->mutable_descriptor()->set_descriptor_sint8(reinterpret_cast<const char*>(data.data()), data.size());
}

void SetDescriptorScale(float scale, LocalFeature* f) {
  // Aborts on zero, negative and NaN scales. A zero would wipe out every element when GetFloating
  // multiplies it in.
  CHECK_GT(scale, 0.0);
  CHECK(f);
  f->mutable_descriptor()->set_descriptor_scale(scale);
}

// NaN keeps "not recorded" apart from a recorded strength of 0.
float GetDetectionStrength(const LocalFeature& f) {
  return f.has_descriptor() && f.descriptor().has_detection_strength() ? f.descriptor().detection_strength() : kNaNf;
}
float GetDescriptionStrength(const LocalFeature& f) {
  return f.has_descriptor() && f.descriptor().has_description_strength() ? f.descriptor().description_strength()
                                                                          : kNaNf;
}
void SetDetectionStrength(float s, LocalFeature* f) { f->mutable_descriptor()->set_detection_strength(s); }
void SetDescriptionStrength(float s, LocalFeature* f) { f->mutable_descriptor()->set_description_strength(s); }

// Evaluates slope * scale + intercept: DoGSiftVersion1 at scale 10 gives 1.5611 + 0.40633, about
// 1.967. The result is NaN for an unknown detector and also for a feature without a usable scale;
// only the unknown name is logged.
double GetLocalizationError(const LocalFeature& feature, const std::string& detector) {
  struct Row {
    const char* name;
    double slope;
    double intercept;
  };
  // Fitted per detector family: error grows linearly with the detection scale.
  static constexpr Row kRows[] = {
      {"MserSiftVersion1", 0.080277, 0.51047}, {"MserSiftVersion1Flat", 0.080277, 0.51047},
      {"MserSiftVersion2", 0.080277, 0.51047}, {"MserSiftVersion2Flat", 0.080277, 0.51047},
      {"TovarSift", 0.2299, 1.8088},           {"siftDemoV4", 0.2299, 1.8088},
      {"Brundle", 0.31539, 0.96706},           {"Brundle1", 0.31539, 0.96706},
      {"Brundle2", 0.31539, 0.96706},          {"Brundle3", 0.31539, 0.96706},
      {"Brundle5", 0.31539, 0.96706},          {"Brundle10", 0.31539, 0.96706},
      {"Brundle20", 0.31539, 0.96706},         {"Brundle50", 0.31539, 0.96706},
      {"Brundle100", 0.31539, 0.96706},        {"Brundle200", 0.31539, 0.96706},
      {"Brundle500", 0.31539, 0.96706},        {"SurfSiftVersion1", 0.34838, 1.2303},
      {"SurfSiftVersion1Flat", 0.34838, 1.2303}, {"SurfSiftVersion2", 0.34838, 1.2303},
      {"SurfSiftVersion2Flat", 0.34838, 1.2303}, {"DoGSiftVersion1", 0.15611, 0.40633},
      {"DoGSiftVersion1Flat", 0.15611, 0.40633}, {"DoGSiftVersion2", 0.15611, 0.40633},
      {"DoGSiftVersion2Flat", 0.15611, 0.40633}, {"", 1.0, 0.0},
  };
  // Names have to match exactly, so a new detector or version needs its own row even if it shares
  // the numbers of its family.
  for (const Row& row : kRows) {
    if (detector == row.name) return GetDetectionScale(feature.ellipse()) * row.slope + row.intercept;
  }
  LOG(WARNING) << "Unknown detector name: " << detector;
  return kNaN;
}

// --- Detection sets ---

int GetDetectionSetIndexByTag(const FeatureSet& fs, const std::string& tag) {
  // If a tag occurs more than once, the lowest index wins.
  for (int i = 0; i < fs.detections_size(); ++i)
    if (fs.detections(i).tag() == tag) return i;
  return -1;
}

const DetectionSet& GetDetectionSetByTag(const FeatureSet& fs, const std::string& tag) {
  const int i = GetDetectionSetIndexByTag(fs, tag);
  // Ends the process, so the index used below is valid. Where a tag may be missing, call
  // GetDetectionSetIndexByTag and test for -1.
  if (i < 0) LOG(FATAL) << "Tag " << tag << " not found in feature set.";
  return fs.detections(i);
}

// The returned set belongs to feature_set, whether it was found or just added, and must not be
// deleted by the caller.
DetectionSet* GetOrAddDetectionSetByTag(const std::string& tag, FeatureSet* feature_set) {
  CHECK(feature_set);
  const int i = GetDetectionSetIndexByTag(*feature_set, tag);
  if (i >= 0) return feature_set->mutable_detections(i);
  DetectionSet* set = feature_set->add_detections();
  set->set_tag(tag);
  return set;
}

// Matches by tag; the detector field is not looked at. A pair (i, j) joins set i of set1 with set
// j of set2, in rising order of i, and tags found on one side only are left out: tags A, B against
// B, C give the single pair (1, 0).
bool GetDetectionSetsFromSameDetector(const FeatureSet& set1, const FeatureSet& set2,
                                      std::vector<std::pair<int, int>>* pairs) {
  CHECK(pairs);
  pairs->clear();
  std::unordered_map<std::string, int> set2_detectors;
  for (int j = 0; j < set2.detections_size(); ++j) {
    // emplace reports false when the key exists. A repeated tag would make the pairing ambiguous,
    // so the call fails with *pairs empty.
    if (!set2_detectors.emplace(set2.detections(j).tag(), j).second) {
      LOG(WARNING) << "Feature set " << set2.docid() << " holds tag " << set2.detections(j).tag() << " twice";
      return false;
    }
  }
  // Serves only to find repeated tags; the stored indices are not read.
  std::unordered_map<std::string, int> set1_detectors;
  for (int i = 0; i < set1.detections_size(); ++i) {
    if (!set1_detectors.emplace(set1.detections(i).tag(), i).second) {
      LOG(WARNING) << "Feature set " << set1.docid() << " holds tag " << set1.detections(i).tag() << " twice";
      return false;
    }
  }
  for (int i = 0; i < set1.detections_size(); ++i) {
    auto it = set2_detectors.find(set1.detections(i).tag());
    if (it != set2_detectors.end()) pairs->emplace_back(i, it->second);
  }
  return true;
}

int NumDetections(const FeatureSet& fs) {
  int n = 0;
  for (const DetectionSet& s : fs.detections()) n += s.detection_size();
  return n;
}

bool RescaleDetectedFeature(double sx, double sy, LocalFeature* feature) {
  CHECK(feature);
  // The negated comparisons refuse NaN as well as negative factors, before anything is changed.
  if (!(sx >= 0.0) || !(sy >= 0.0)) return false;
  if (!feature->has_ellipse()) return true;
  Ellipse* e = feature->mutable_ellipse();
  // Reading and writing through the helpers moves an obsolete position into the current field.
  // There the image corner is 0, so scaling is a plain product without a half-pixel correction.
  SetDetectionX(GetDetectionX(*e) * sx, e);
  SetDetectionY(GetDetectionY(*e) * sy, e);
  // One number cannot hold two factors, so their mean is used: factors 2 and 4 turn a scale of 3
  // into 9.
  e->set_scale(static_cast<float>(e->scale() * (sx + sy) / 2.0));
  // Each present coefficient is rescaled on its own, so that an incomplete
  // a/b/c record (which no frame can be built from) stays as complete as it was.
  if (e->has_ellipse_a()) e->set_ellipse_a(static_cast<float>(e->ellipse_a() / (sx * sx)));
  // The coefficients shrink as the ellipse grows: with b = 0 and sx = 2, a goes from 0.25 to
  // 0.0625 and the semi-axis along x from 2 to 4. b belongs to dx * dy and so takes one factor
  // from each axis.
  if (e->has_ellipse_b()) e->set_ellipse_b(static_cast<float>(e->ellipse_b() / (sx * sy)));
  if (e->has_ellipse_c()) e->set_ellipse_c(static_cast<float>(e->ellipse_c() / (sy * sy)));
  if (e->has_affineframe()) {
    Ellipse::AffineFrame* a = e->mutable_affineframe();
    // The first row of the frame belongs to x and the second to y: sx = 2 and sy = 3 turn 1, 0, 0,
    // 1 into 2, 0, 0, 3.
    if (a->has_a11()) a->set_a11(static_cast<float>(a->a11() * sx));
    if (a->has_a12()) a->set_a12(static_cast<float>(a->a12() * sx));
    if (a->has_a21()) a->set_a21(static_cast<float>(a->a21() * sy));
    if (a->has_a22()) a->set_a22(static_cast<float>(a->a22() * sy));
  }
  return true;
}

bool RescaleAllDetects(double sx, double sy, DetectionSet* set) {
  CHECK(set);
  // RescaleDetectedFeature fails only on bad factors, so after this test its result can be ignored
  // in the loop.
  if (!(sx >= 0.0) || !(sy >= 0.0)) return false;
  for (LocalFeature& f : *set->mutable_detection()) RescaleDetectedFeature(sx, sy, &f);
  return true;
}

bool RescaleAllDetects(double sx, double sy, FeatureSet* doc) {
  CHECK(doc);
  // Tested here too, so that bad factors are refused even when the document holds no sets.
  if (!(sx >= 0.0) || !(sy >= 0.0)) return false;
  for (DetectionSet& s : *doc->mutable_detections()) RescaleAllDetects(sx, sy, &s);
  return true;
}

bool CapDetectionSet(int want, DetectionSet* set) {
  CHECK(set);
  if (want < 0) return false;
  const int count = set->detection_size();
  if (count <= want) return true;
  // A fixed seed: the same set always keeps the same features.
  ACMRandom rng(42);
  auto* features = set->mutable_detection();
  // The first steps of a Fisher-Yates shuffle: step i swaps a random one of the count - i features
  // not yet chosen into slot i. With count = 5 and want = 2 it draws from 5, then from the
  // remaining 4. The kept features do not stay in their original order.
  for (int i = 0; i < want; ++i) {
    const uint32_t n = static_cast<uint32_t>(count - i);
    // n is at least 1 because i < want < count, and i + k is at most count - 1, so the swap stays
    // inside the set.
    const uint32_t k = rng.Next() % n;
    if (k != 0) features->SwapElements(i, i + static_cast<int>(k));
  }
  features->DeleteSubrange(want, count - want);
  CHECK_EQ(set->detection_size(), want);
  return true;
}

void AddDetections(const DetectionSet& source, DetectionSet* target) {
  CHECK(target);
  // Appending a set to itself would change the list while the loop walks over it.
  CHECK(target != &source);
  target->mutable_detection()->Reserve(target->detection_size() + source.detection_size());
  for (const LocalFeature& f : source.detection()) *target->add_detection() = f;
}

void AddDetections(const FeatureSet& source, FeatureSet* target) {
  CHECK(target);
  CHECK(target != &source);
  for (const DetectionSet& s : source.detections()) {
    // Sets with equal tags are merged, so detections from several source sets can end up in one
    // target set.
    DetectionSet* t = GetOrAddDetectionSetByTag(s.tag(), target);
    // A detector name already in the target stays, even if the source names another one.
    if (!t->has_detector() && s.has_detector()) t->set_detector(s.detector());
    AddDetections(s, t);
  }
}

void VisitFeatures(Callback1<LocalFeature*>* callback, DetectionSet* set) {
  CHECK(set);
  // The callback runs once per feature, in order, so it has to allow repeated calls. It may edit
  // the feature it gets but must not add or remove features, since the loop is walking over the
  // same list.
  for (LocalFeature& f : *set->mutable_detection()) callback->Run(&f);
}

void VisitFeatures(Callback1<LocalFeature*>* callback, FeatureSet* feature_set) {
  CHECK(feature_set);
  for (DetectionSet& s : *feature_set->mutable_detections()) VisitFeatures(callback, &s);
}

int ImageSign(image::ImageInfo_ImageModel model) { return 1; }

int ImageDim(image::ImageInfo_ImageModel model) {
  switch (model) {
    case image::ImageInfo::PINHOLE_LINEAR_PIXELS:
      return 2;
    case image::ImageInfo::PINHOLE_SPHERICAL:
      return 3;
    default:
      // The 0 returned here marks an unsupported model, so callers should test for it before using
      // the result as a size.
      LOG(WARNING) << "Unknown image model: " << static_cast<int>(model);
      return 0;
  }
}

}  // namespace features
}  // namespace quarrin
