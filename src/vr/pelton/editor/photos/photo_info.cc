/*
 * Opens the photo twice: once as a stream for its XMP header, which yields the GPano crop and the
 * second eye, and once whole to decode the pixels. The decoded size is then held against the crop
 * to judge validity, and the centre of the same pixels becomes the thumbnail. The response is
 * filled in as the steps succeed, so an error return leaves it partly set.
 */
#include "vr/pelton/editor/photos/photo_info.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "image/wimage/portable_io/wimage_io.h"
#include "vr/pelton/common/file_util.h"
#include "vr/pelton/editor/photos/box_half_size.h"
#include "vr/pelton/editor/ffmpeg/video_info.h"
#include "vr/pelton/editor/photos/photo_files.h"
#include "util/files/file_io.h"
#include "vr/pelton/proto/pelton_error_space.h"
#include "xmpmeta/gpano.h"
#include "xmpmeta/xmp_data.h"
#include "xmpmeta/xmp_parser.h"

namespace vr_pelton {
namespace lathe {

util::Status GetPhotoInfo(const PhotoInfoOptions& options,
                          GetPhotoInfoResponse_PhotoInfo* photo_info) {
  if (options.input_photo_path.empty()) {
    return PeltonStatus(PeltonError::FILE_READ_ERROR, "Input filenames missing");
  }
  const std::string& path = options.input_photo_path;
  photo_info->set_file_path(path);
  photo_info->set_is_valid_vr_photo(false);

  // A folder opens as a stream on Linux and then reads as an empty file, and
  // a FIFO would hold the open: say what it is instead of blaming its "JPEG".
  if (util::Status status = CheckFileKind(path, "Input photo", false); !status.ok()) {
    return status;
  }

  xmpmeta::XmpData xmp;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
      // Saved before logging, whose own calls may overwrite errno.
      const int error = errno;
      LOG(ERROR) << dioptra::PathsForUser(path) << ": " << std::strerror(error);
      return InputReadError("open", "input file", path, error);
    }
    if (!xmpmeta::ReadXmpHeader(&in, false, &xmp)) {
      LOG(ERROR) << "Error parsing JPEG XMP header: " << path;
      return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Error parsing JPEG XMP header");
    }
  }
  photo_info->set_gpano_has_second_eye(xmp.HasExtendedSection());
  if (xmp.HasStandardSection()) {
    if (std::unique_ptr<xmpmeta::GPano> gpano = xmpmeta::GPano::FromXmp(xmp)) {
      const xmpmeta::PanoMetaData& pano = gpano->GetPanoMetaData();
      GPanoMetadata* info = photo_info->mutable_gpano_info();
      info->set_full_width(pano.full_width);
      info->set_full_height(pano.full_height);
      info->set_cropped_width(pano.cropped_width);
      info->set_cropped_height(pano.cropped_height);
      info->set_cropped_left(pano.cropped_left);
      info->set_cropped_top(pano.cropped_top);
    }
  }
  // The crop is already copied out, so the parsed XMP can go before the file and its pixels take
  // up memory.
  xmp.Reset();

  WImageBufferC<uint8_t, 3> image;
  {
    std::string contents;
    if (!GetFileContents(path, &contents)) {
      return PeltonStatus(PeltonError::FILE_READ_ERROR, "Cannot read input JPEG");
    }
    if (!WImageIO::DecodeJPEG(contents, &image)) {
      return PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "Cannot parse input JPEG");
    }
  }
  const int width = image.Width();
  const int height = image.Height();
  photo_info->set_width(width);
  photo_info->set_height(height);
  photo_info->set_is_valid_vr_photo(true);
  const GPanoMetadata& gpano = photo_info->gpano_info();
  // Without GPano the crop fields read as 0, which no decoded photo matches, so such a photo is
  // marked invalid here while the call still succeeds.
  if (width != gpano.cropped_width() || height != gpano.cropped_height()) {
    LOG(ERROR) << "GPano dimensions do not match image dimensions: " << gpano.cropped_width()
               << "x" << gpano.cropped_height() << " vs " << width << "x" << height;
    photo_info->set_is_valid_vr_photo(false);
  }
  if (!photo_info->gpano_has_second_eye()) {
    LOG(ERROR) << "JPEG does not contain a second eye";
    photo_info->set_is_valid_vr_photo(false);
  }

  // Created before the early return, so the field is present, with sides of 0, even when no
  // thumbnail is asked for.
  JpegImage* thumbnail = photo_info->mutable_thumbnail();
  if (options.thumbnail_size < 1) return util::OkStatus();

  // The centred square, packed, then halved in place while its half is
  // still above the target size.
  const int side = std::min(width, height);
  // The cast keeps the product out of int: a side of 30000 needs 2,700,000,000 bytes, more than an
  // int holds.
  std::vector<uint8_t> square(static_cast<size_t>(side) * side * 3);
  const int top = (height - side) / 2;
  const int left = (width - side) / 2;
  for (int r = 0; r < side; ++r) {
    std::memcpy(&square[static_cast<size_t>(r) * side * 3], image(left, top + r),
                static_cast<size_t>(side) * 3);
  }
  image.ReleaseImage();
  int n = side;
  int half = (n + 1) / 2;
  // Odd sides round up. With a target of 192, a side of 1500 becomes 750, then 375, and stops
  // there because 188 is not above 192. The loop ends for targets of 1 and up, as the half of 1 is
  // 1.
  while (half > options.thumbnail_size) {
    // Both views start at the same byte, which relies on the halving reading its source pixels
    // before it writes over them.
    WImageViewC<uint8_t, 3> from(square.data(), n, n);
    WImageViewC<uint8_t, 3> to(square.data(), half, half);
    vision::image::BoxHalfSizeNoAlloc(from, &to);
    n = half;
    half = (n + 1) / 2;
  }
  std::string jpeg;
  if (!WImageIO::EncodeJPEG(WImageViewC<uint8_t, 3>(square.data(), n, n), 80, &jpeg)) {
    LOG(ERROR) << "Error encoding thumbnail with JPEG";
    return PeltonStatus(PeltonError::UNEXPECTED_ERROR, "Error encoding thumbnail with JPEG");
  }
  thumbnail->set_jpeg_data(absl::Base64Escape(jpeg));
  thumbnail->set_width(n);
  thumbnail->set_height(n);
  return util::OkStatus();
}

}  // namespace lathe
}  // namespace vr_pelton
