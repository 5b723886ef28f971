/*
 * Defines the default pixel limit and the shade cutoff that picks black or white backgrounds.
 */
#include "image/codec/image_flags.h"

DEFINE_int32(maximum_image_size, 268435456,
             "Maximum image size expected by ReadImageFileOrDie().");
DEFINE_double(image_decoder_black_background_cutoff, 0.8,
              "Average shade of an image above which we choose a black background instead of "
              "white, must be in [0,1] range.");
