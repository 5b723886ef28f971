// Encodes a large RGB image as one baseline JPEG on several cores: the image
// is cut into horizontal strips whose height is a whole number of MCU rows,
// each strip is compressed on its own thread with the same settings as
// `WImageIO::EncodeJPEG`, and the strips' entropy-coded data are joined with
// restart markers (the restart interval being one strip). Each 8x8 block and
// each chroma sample sees exactly the pixels it would see in a one-piece
// encoding, so a decoder gives the same pixels; only the markers differ.
//
//   std::string bytes;
//   if (!EncodeJpegInStrips(image, 90, &bytes)) { ... }
//
// An image rendered only to be encoded need not exist whole: the strips can
// be rendered one by one, each just before it is compressed
// (EncodeRenderedJpegInStrips), with the same bytes as a result.
#ifndef VR_PELTON_EDITOR_PHOTOS_JPEG_STRIPS_H_
#define VR_PELTON_EDITOR_PHOTOS_JPEG_STRIPS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "image/wimage/wimage.h"

namespace vr_pelton {
namespace lathe {

// False (and logged) where `WImageIO::EncodeJPEG` would fail. Images too
// small to be worth cutting are encoded in one piece.
bool EncodeJpegInStrips(const WImageC<uint8_t, 3>& image, int quality, std::string* output);

// Renders the rows [first, first + rows) of the image into `pixels` (RGB,
// rows `step` bytes apart) on the thread `worker` names (below the number
// of cores); false stops the encoding.
using StripRenderer =
    std::function<bool(int first, int rows, int worker, uint8_t* pixels, int step)>;

enum class StripEncoding {
  kDone,          // *output holds the JPEG
  kNotCut,        // the image is not one to cut: render it whole and encode that
  kRenderFailed,  // `render` returned false
  kFailed,        // the encoder failed (logged)
};

// The JPEG that EncodeJpegInStrips makes of the width x height image that
// `render` draws, strip by strip on all cores, without holding the image.
StripEncoding EncodeRenderedJpegInStrips(int width, int height, int quality,
                                         const StripRenderer& render, std::string* output);

}  // namespace lathe
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_PHOTOS_JPEG_STRIPS_H_
