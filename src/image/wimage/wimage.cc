#include "image/wimage/wimage.h"

#include <algorithm>
#include <new>

#include "base/fork_excluded_memory.h"

namespace {

// Pixel arrays of frames and photos are large: they go to fork-excluded
// memory, which the host's forks neither copy nor write-protect.
// An empty image still holds a block, as new[] of 0 gave one.
uint8_t* AllocatePixels(int64_t bytes) {
  return static_cast<uint8_t*>(AllocateForkExcluded(static_cast<size_t>(std::max<int64_t>(bytes, 1))));
}

}  // namespace

bool WImageDataUtil::InitImageHeader(int width, int height, int nchannels, int depth,
                                     WImageData* header) {
  if (width < 0 || height < 0 || nchannels < 0) {
    LOG(ERROR) << "Negative size: " << "width: " << width << ", height: " << height
               << ", channels: " << nchannels;
    return false;
  }
  const int64_t width_step = int64_t{width} * nchannels * (depth >> 3);
  if (width_step > kMaxImageBytes) return false;
  if (width_step * height > kMaxImageBytes) return false;
  header->imageData = nullptr;
  header->width = width;
  header->height = height;
  header->nChannels = nchannels;
  header->widthStep = static_cast<int32_t>(width_step);
  header->depth = depth;
  return true;
}

bool WImageDataUtil::TryAllocate(int width, int height, int nchannels, int depth,
                                 WImageData** image_ptr) {
  WImageData* header = *image_ptr;
  if (header == nullptr) {
    header = new (std::nothrow) WImageData;
    if (header == nullptr) return false;
    if (!InitImageHeader(width, height, nchannels, depth, header)) {
      delete header;
      return false;
    }
    header->imageData = AllocatePixels(int64_t{header->widthStep} * header->height);
  } else {
    const int64_t old_size = int64_t{header->widthStep} * header->height;
    if (old_size < 0 || old_size > kMaxImageBytes) return false;
    uint8_t* old_data = header->imageData;
    if (!InitImageHeader(width, height, nchannels, depth, header)) return false;
    const int64_t new_size = int64_t{header->widthStep} * header->height;
    if (new_size <= old_size) {
      header->imageData = old_data;
    } else {
      FreeForkExcluded(old_data);
      header->imageData = AllocatePixels(new_size);
    }
  }
  if (header->imageData == nullptr) {
    delete header;
    *image_ptr = nullptr;
    return false;
  }
  *image_ptr = header;
  return true;
}

void WImageDataUtil::Allocate(int width, int height, int nchannels, int depth,
                              WImageData** image_ptr) {
  CHECK(TryAllocate(width, height, nchannels, depth, image_ptr));
  CHECK((*image_ptr)->imageData);
}

void WImageDataUtil::Release(WImageData** image_ptr) {
  WImageData* header = *image_ptr;
  if (header == nullptr) return;
  FreeForkExcluded(header->imageData);
  delete header;
  *image_ptr = nullptr;
}
