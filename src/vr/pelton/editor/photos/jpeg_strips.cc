#include "vr/pelton/editor/photos/jpeg_strips.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/fault_in.h"
#include "glog/logging.h"
#include "image/wimage/portable_io/jpeg_mem.h"
#include "image/wimage/portable_io/wimage_io.h"
#include "vr/pelton/editor/photos/parallel_items.h"

namespace vr_pelton {
namespace lathe {
namespace {

// 256 rows: a whole number of MCU rows for every sampling the encoder uses
// (8 or 16 rows), and enough strips of a large photo to keep all cores busy.
constexpr int kStripRows = 256;

// Where the parts of an encoder-made baseline JPEG are.
struct Layout {
  size_t height_at = 0;  // the frame height in the SOF0 segment
  size_t scan_at = 0;    // the SOS marker
  size_t data_at = 0;    // the entropy-coded data after the SOS segment
  size_t data_end = 0;   // the EOI marker that ends it
  int max_h = 0;         // largest sampling factors: the MCU is 8 max_h x 8 max_v
  int max_v = 0;
};

bool Parse(const std::string& jpeg, Layout* layout) {
  auto byte = [&](size_t at) { return static_cast<uint8_t>(jpeg[at]); };
  if (jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return false;
  size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    if (byte(at) != 0xFF) return false;
    const int marker = byte(at + 1);
    const size_t length = (size_t{byte(at + 2)} << 8) | byte(at + 3);
    if (length < 2 || at + 2 + length > jpeg.size()) return false;
    if (marker == 0xC0) {
      if (length < 8) return false;
      layout->height_at = at + 5;
      const int components = byte(at + 9);
      if (length < 8 + 3 * size_t(components)) return false;
      for (int c = 0; c < components; ++c) {
        const int sampling = byte(at + 11 + 3 * c);
        layout->max_h = std::max(layout->max_h, sampling >> 4);
        layout->max_v = std::max(layout->max_v, sampling & 15);
      }
    } else if (marker == 0xDA) {
      layout->scan_at = at;
      layout->data_at = at + 2 + length;
      layout->data_end = jpeg.size() - 2;
      return layout->height_at != 0 && layout->max_h > 0 && layout->max_v > 0 &&
             layout->data_at <= layout->data_end && byte(layout->data_end) == 0xFF &&
             byte(layout->data_end + 1) == 0xD9;
    } else if (marker == 0xDD || (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 &&
                                  marker != 0xC8 && marker != 0xCC)) {
      return false;  // restarts already, or not a baseline frame
    }
    at += 2 + length;
  }
  return false;
}

// Where the strips are and what cutting an image of this size would need;
// false when it is too small or too wide to be worth or able to cut.
bool CanCut(int width, int height, int* num_strips) {
  *num_strips = (height + kStripRows - 1) / kStripRows;
  // The restart interval counts MCUs in 16 bits: at most 65535 in a strip,
  // even with MCUs of 8 x 8.
  const int64_t worst_interval = (int64_t{width} + 7) / 8 * (kStripRows / 8);
  return *num_strips >= 2 && worst_interval <= 65535 && width > 0 && height <= 65535;
}

// Joins strips of one encoder run into one JPEG of `height` rows; false
// (nothing written) when a strip is not what the joining expects.
bool JoinStrips(std::vector<std::string>* strips, int width, int height, std::string* output) {
  const int num_strips = static_cast<int>(strips->size());
  // Every strip must carry the first one's headers (its height aside).
  std::vector<Layout> layouts(num_strips);
  for (int s = 0; s < num_strips; ++s) {
    if (!Parse((*strips)[s], &layouts[s])) return false;
  }
  const Layout& first = layouts[0];
  const std::string& head = (*strips)[0];
  for (int s = 1; s < num_strips; ++s) {
    const Layout& layout = layouts[s];
    const std::string& strip = (*strips)[s];
    if (layout.height_at != first.height_at || layout.data_at != first.data_at ||
        strip.compare(0, first.height_at, head, 0, first.height_at) != 0 ||
        strip.compare(first.height_at + 2, first.data_at - first.height_at - 2, head,
                      first.height_at + 2, first.data_at - first.height_at - 2) != 0) {
      return false;
    }
  }
  const int mcu_width = 8 * first.max_h;
  const int mcu_height = 8 * first.max_v;
  if (kStripRows % mcu_height != 0) return false;
  const int interval = (width + mcu_width - 1) / mcu_width * (kStripRows / mcu_height);

  size_t total = first.data_at + 6 + 2;
  for (int s = 0; s < num_strips; ++s) total += layouts[s].data_end - layouts[s].data_at + 2;
  ReserveFaultedIn(total, output);
  output->append(head, 0, first.scan_at);
  (*output)[first.height_at] = static_cast<char>(height >> 8);
  (*output)[first.height_at + 1] = static_cast<char>(height & 0xFF);
  const char restart_interval[6] = {'\xFF', '\xDD', 0, 4, static_cast<char>(interval >> 8),
                                    static_cast<char>(interval & 0xFF)};
  output->append(restart_interval, sizeof(restart_interval));
  output->append(head, first.scan_at, first.data_at - first.scan_at);
  for (int s = 0; s < num_strips; ++s) {
    output->append((*strips)[s], layouts[s].data_at, layouts[s].data_end - layouts[s].data_at);
    if (s > 0) std::string().swap((*strips)[s]);
    if (s + 1 < num_strips) {
      output->push_back('\xFF');
      output->push_back(static_cast<char>(0xD0 + s % 8));
    }
  }
  std::string().swap((*strips)[0]);
  output->append("\xFF\xD9", 2);
  return true;
}

// Compresses every strip, each on the worker that `pixels` readies it on.
// `pixels(strip, first, rows, worker, &step)` returns the strip's top row.
template <typename Pixels>
bool CompressStrips(int width, int height, int quality, int num_strips, Pixels&& pixels,
                    std::vector<std::string>* strips) {
  strips->assign(num_strips, std::string());
  std::atomic<bool> failed{false};
  ForEachItemInParallel(num_strips, [&](int s, int worker) {
    if (failed.load()) return;
    const int first = s * kStripRows;
    const int rows = std::min(kStripRows, height - first);
    int step = 0;
    const uint8_t* top = pixels(first, rows, worker, &step);
    if (top == nullptr || !JPEGMem::Compress(top, width, rows, step, JPEGMem::FORMAT_RGB, quality,
                                             false, std::string(), &(*strips)[s])) {
      failed = true;
    }
  });
  return !failed.load();
}

}  // namespace

bool EncodeJpegInStrips(const WImageC<uint8_t, 3>& image, int quality, std::string* output) {
  const int width = image.Width();
  const int height = image.Height();
  int num_strips = 0;
  if (!CanCut(width, height, &num_strips)) return WImageIO::EncodeJPEG(image, quality, output);
  std::vector<std::string> strips;
  const bool compressed = CompressStrips(
      width, height, quality, num_strips,
      [&](int first, int, int, int* step) {
        *step = image.WidthStep();
        return image.Row(first);
      },
      &strips);
  if (!compressed) {
    output->clear();
    return false;
  }
  // Any surprise falls back to the one-piece encoding.
  return JoinStrips(&strips, width, height, output) || WImageIO::EncodeJPEG(image, quality, output);
}

StripEncoding EncodeRenderedJpegInStrips(int width, int height, int quality,
                                         const StripRenderer& render, std::string* output) {
  int num_strips = 0;
  if (!CanCut(width, height, &num_strips)) return StripEncoding::kNotCut;
  // One strip of pixels per worker, reused strip after strip: the rendered
  // rows are still in cache when compressed, and no whole image is held.
  std::vector<WImageBufferC<uint8_t, 3>> scratch(ParallelWorkers(num_strips));
  std::atomic<bool> render_failed{false};
  std::vector<std::string> strips;
  const bool compressed = CompressStrips(
      width, height, quality, num_strips,
      [&](int first, int rows, int worker, int* step) -> const uint8_t* {
        WImageBufferC<uint8_t, 3>& pixels = scratch[worker];
        if (pixels.IsNull() && !pixels.TryAllocate(width, kStripRows)) return nullptr;
        *step = pixels.WidthStep();
        if (!render(first, rows, worker, pixels.ImageData(), *step)) {
          render_failed = true;
          return nullptr;
        }
        return pixels.ImageData();
      },
      &strips);
  scratch.clear();
  if (render_failed.load()) return StripEncoding::kRenderFailed;
  if (!compressed) return StripEncoding::kFailed;
  return JoinStrips(&strips, width, height, output) ? StripEncoding::kDone
                                                    : StripEncoding::kNotCut;
}

}  // namespace lathe
}  // namespace vr_pelton
