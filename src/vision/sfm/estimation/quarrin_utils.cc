/*
 * Copies matched local features into the match message, one output pair for each usable putative
 * match. The match set function finds, for a tag, one detection set on each side, checks both
 * indices of a match against them, and then runs the single-feature conversion once per side. Bad
 * matches are dropped one by one, so the rest of the set still gets through.
 */
#include "vision/sfm/estimation/quarrin_utils.h"

#include "glog/logging.h"
#include "image/quarrin/features/local_affine.h"

namespace vision {
namespace sfm {

using quarrin::features::DetectionSet;
using quarrin::features::FeatureSet;
using quarrin::features::LocalFeature;

FeatureProto LocalFeatureToFeatureProto(const LocalFeature& feature) {
  FeatureProto proto;
  const auto& ellipse = feature.ellipse();
  proto.set_x(static_cast<float>(quarrin::features::GetDetectionX(ellipse)));
  proto.set_y(static_cast<float>(quarrin::features::GetDetectionY(ellipse)));
  proto.set_sigma(ellipse.scale());
  proto.set_argb(feature.descriptor().argb());
  // Without an orientation the field stays untouched, so no made-up angle is written.
  if (ellipse.has_orientation()) proto.set_orientation(ellipse.orientation());
  return proto;
}

void TwoViewMatchSetToTwoViewMatchProto(const quarrin::matching::TwoViewMatchSet& match_set,
                                        const FeatureSet& set1, const FeatureSet& set2,
                                        TwoViewMatchProto* twoview_match) {
  CHECK(twoview_match != nullptr);
  twoview_match->Clear();
  twoview_match->set_view1(set1.docid());
  twoview_match->set_view2(set2.docid());
  for (const auto& [tag, list] : match_set.matches) {
    // The tag is looked up in each set separately, since the same tag may sit at different
    // positions in the two. A negative index means the tag was not found.
    const int i1 = quarrin::features::GetDetectionSetIndexByTag(set1, tag);
    const int i2 = quarrin::features::GetDetectionSetIndexByTag(set2, tag);
    if (i1 < 0 || i2 < 0) {
      if (!list.empty()) LOG(ERROR) << "Matches name tag \"" << tag << "\" that a feature set lacks.";
      continue;
    }
    const DetectionSet& d1 = set1.detections(i1);
    const DetectionSet& d2 = set2.detections(i2);
    for (const quarrin::matching::PutativeMatch& m : list) {
      // This must come before the detection() calls below. With 5 detections in the first set,
      // m.one may be 0 to 4.
      if (m.one < 0 || m.one >= d1.detection_size() || m.two < 0 ||
          m.two >= d2.detection_size()) {
        LOG(ERROR) << "Match (" << m.one << ", " << m.two << ") of tag \"" << tag
                   << "\" is outside its detection sets.";
        continue;
      }
      TwoViewMatchProto::FeatureMatchProto* out = twoview_match->add_matches();
      *out->mutable_feature1() = LocalFeatureToFeatureProto(d1.detection(m.one));
      *out->mutable_feature2() = LocalFeatureToFeatureProto(d2.detection(m.two));
    }
  }
}

}  // namespace sfm
}  // namespace vision
