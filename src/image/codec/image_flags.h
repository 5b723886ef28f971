// Process-wide limits of the image decoders. Nothing in the engine sets
// them, so they keep their defaults.
#ifndef IMAGE_CODEC_IMAGE_FLAGS_H_
#define IMAGE_CODEC_IMAGE_FLAGS_H_

#include "gflags/gflags.h"

// Largest number of pixels a decoder allocates for an image read from
// outside bytes (default 268435456).
DECLARE_int32(maximum_image_size);

// Mean shade of a transparent image above which the background chosen for it
// is black rather than white (default 0.8).
DECLARE_double(image_decoder_black_background_cutoff);

#endif  // IMAGE_CODEC_IMAGE_FLAGS_H_
