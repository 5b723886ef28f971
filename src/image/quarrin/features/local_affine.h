// Operations on the feature records (FeatureSet > DetectionSet > LocalFeature
// with its Ellipse and Descriptor): the geometry accessors with their two
// position conventions, descriptors in four element types, strengths,
// detection-set lookup and pairing, rescaling, capping, merging and visiting.
//
//   double x = GetDetectionX(feature.ellipse());        // NaN when absent
//   std::vector<float> d;
//   if (GetDescriptor(feature, &d, nullptr)) Match(d);
//   CapDetectionSet(2000, set);                        // same subset every run
//
// Records may come from outside the process, so nothing here aborts on what a
// record holds: shapes that give no frame or scale read as NaN, and
// conversions that cannot be made return false. Null outputs and other
// caller mistakes are fatal checks. Calls that change a message need
// exclusive access to it.
#ifndef IMAGE_QUARRIN_FEATURES_LOCAL_AFFINE_H_
#define IMAGE_QUARRIN_FEATURES_LOCAL_AFFINE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "image/quarrin/features/affine.h"
#include "image/quarrin/features/detection.pb.h"
#include "image/quarrin/features/local_affine.pb.h"
#include "image/quarrin/image/info.pb.h"

namespace quarrin {
namespace features {

// A string of signed bytes, for the signed descriptor encoding.
using Int8String = std::basic_string<int8_t>;

// --- Geometry (positions take the image's top-left corner as (0, 0)). ---

// The centre: `ellipse_x`, else the old integer-centre field + 0.5, else NaN.
double GetDetectionX(const Ellipse& ellipse);
double GetDetectionY(const Ellipse& ellipse);
// The same position with pixel centres on integers.
double GetDetectionXForIntegerPixelCenters(const Ellipse& ellipse);
double GetDetectionYForIntegerPixelCenters(const Ellipse& ellipse);
// Store the current field and clear the old one.
void SetDetectionX(double x, Ellipse* ellipse);
void SetDetectionY(double y, Ellipse* ellipse);
void SetDetectionXFromIntegerPixelCenters(double x, Ellipse* ellipse);
void SetDetectionYFromIntegerPixelCenters(double y, Ellipse* ellipse);

// Radians, NaN when absent.
double GetDetectionOrientation(const Ellipse& ellipse);
void SetDetectionOrientation(double orientation, Ellipse* ellipse);

// `scale` when positive; else the mean semi-axis of the a/b/c ellipse or of
// the affine frame's ellipse; NaN when none of these gives a size.
double GetDetectionScale(const Ellipse& ellipse);
void SetDetectionScale(double scale, Ellipse* ellipse);

// The detection's frame: the affine-frame group, else scale and orientation.
// A record that has neither (or only the a/b/c form) gives NaN matrix entries.
AffineFrame GetDetectionFrame(const Ellipse& ellipse);
AffineFrame GetDetectionFrameForIntegerPixelCenters(const Ellipse& ellipse);

// --- Descriptors. The first non-empty of floats, unsigned bytes, signed
// bytes counts; its values are the stored elements times descriptor_scale. ---

int DescriptorSize(const LocalFeature& feature);
bool HasDescriptorFloat(const LocalFeature& feature);
bool HasDescriptorUint8(const LocalFeature& feature);
bool HasDescriptorInt8(const LocalFeature& feature);
// True for an empty set.
bool AllHaveDescriptorUint8(const DetectionSet& set);
bool AllHaveDescriptorInt8(const DetectionSet& set);
bool AllHaveDescriptorFloat(const DetectionSet& set);

// Write the descriptor as n values of the target type (n must be
// DescriptorSize) and, when `scale` is not null, the factor that turns the
// written values into the descriptor's values. Float targets get the values
// themselves (scale 1); byte targets are scaled down into range where needed
// and rounded half to even. Return false, writing nothing, when the feature
// has no descriptor, n is not its size, or its values are negative for an
// unsigned target.
bool GetDescriptor(const LocalFeature& feature, int n, float* data, float* scale);
bool GetDescriptor(const LocalFeature& feature, int n, double* data, float* scale);
bool GetDescriptor(const LocalFeature& feature, int n, uint8_t* data, float* scale);
bool GetDescriptor(const LocalFeature& feature, int n, int8_t* data, float* scale);
// Resize the output to DescriptorSize and fill it.
bool GetDescriptor(const LocalFeature& feature, std::vector<float>* data, float* scale);
bool GetDescriptor(const LocalFeature& feature, std::vector<double>* data, float* scale);
bool GetDescriptor(const LocalFeature& feature, std::vector<int8_t>* data, float* scale);
bool GetDescriptor(const LocalFeature& feature, std::string* data, float* scale);  // unsigned
bool GetDescriptor(const LocalFeature& feature, Int8String* data, float* scale);

// Store n components; other descriptor fields stay as they are.
void SetDescriptor(int n, const uint8_t* data, LocalFeature* feature);
void SetDescriptor(int n, const int8_t* data, LocalFeature* feature);
void SetDescriptor(int n, const float* data, LocalFeature* feature);
void SetDescriptor(const std::string& data, LocalFeature* feature);  // unsigned
void SetDescriptor(const Int8String& data, LocalFeature* feature);
// `scale` > 0.
void SetDescriptorScale(float scale, LocalFeature* feature);

// NaN when absent.
float GetDetectionStrength(const LocalFeature& feature);
float GetDescriptionStrength(const LocalFeature& feature);
void SetDetectionStrength(float strength, LocalFeature* feature);
void SetDescriptionStrength(float strength, LocalFeature* feature);

// Expected localisation error in pixels of a feature of the named detector,
// from its scale; NaN for a detector the table does not know.
double GetLocalizationError(const LocalFeature& feature, const std::string& detector);

// --- Detection sets. ---

// Index of the first set with `tag`, or -1.
int GetDetectionSetIndexByTag(const FeatureSet& feature_set, const std::string& tag);
// The set with `tag`; asking for a tag the set does not hold is a programming
// error (look it up with GetDetectionSetIndexByTag first).
const DetectionSet& GetDetectionSetByTag(const FeatureSet& feature_set, const std::string& tag);
// The first set with `tag`, or a new one appended with it.
DetectionSet* GetOrAddDetectionSetByTag(const std::string& tag, FeatureSet* feature_set);
// Pairs (i, j) of the sets of both feature sets with equal tags, in set1's
// order. Returns false, with no pairs, when either side repeats a tag.
bool GetDetectionSetsFromSameDetector(const FeatureSet& set1, const FeatureSet& set2,
                                      std::vector<std::pair<int, int>>* pairs);
int NumDetections(const FeatureSet& feature_set);

// Moves and resizes a feature for an image scaled by (scale_x, scale_y).
// Returns false, changing nothing, for a negative or NaN scale.
bool RescaleDetectedFeature(double scale_x, double scale_y, LocalFeature* feature);
bool RescaleAllDetects(double scale_x, double scale_y, DetectionSet* set);
bool RescaleAllDetects(double scale_x, double scale_y, FeatureSet* doc);

// Keeps `want` features chosen by a seeded partial shuffle (the same input
// always keeps the same ones) when the set has more. Returns false, changing
// nothing, for a negative `want`.
bool CapDetectionSet(int want, DetectionSet* set);

// Appends copies of the source's features, set by set (paired by tag).
void AddDetections(const FeatureSet& source, FeatureSet* target);
void AddDetections(const DetectionSet& source, DetectionSet* target);

// Runs the caller's repeatable callback on every feature in order.
void VisitFeatures(Callback1<LocalFeature*>* callback, FeatureSet* feature_set);
void VisitFeatures(Callback1<LocalFeature*>* callback, DetectionSet* set);

// Coordinate sign (1 for every model) and dimension (2 for linear pixels, 3
// for spherical; 0 for models without one) of an image model.
int ImageSign(image::ImageInfo_ImageModel model);
int ImageDim(image::ImageInfo_ImageModel model);

}  // namespace features
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_FEATURES_LOCAL_AFFINE_H_
