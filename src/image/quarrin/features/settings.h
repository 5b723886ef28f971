// The front-end detector's default settings.
//
//   ComputeFeaturesSettings s;
//   SetComputeFeaturesDefaultSettings(&s);
//   s.set_detectors("DoGSiftVersion1");
#ifndef IMAGE_QUARRIN_FEATURES_SETTINGS_H_
#define IMAGE_QUARRIN_FEATURES_SETTINGS_H_

#include "image/quarrin/features/settings.pb.h"

namespace quarrin {
namespace features {

// Every field set: detectors "Brundle" (not a detector of this library: pick
// one), at most 5000 detections per tag, 1000 bytes to 64 MiB encoded, 10000
// to 20000000 pixels, sides 10 to 16384, a detection budget of 2^28 pixels,
// no colours.
void SetComputeFeaturesDefaultSettings(ComputeFeaturesSettings* settings);

}  // namespace features
}  // namespace quarrin

#endif  // IMAGE_QUARRIN_FEATURES_SETTINGS_H_
