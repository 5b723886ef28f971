// Feeds arbitrary bytes to the MP4 box reader and every box record built on
// it: top-level header walks, whole top-level boxes, concatenated boxes (the
// spherical-video road), child scans and sequential child reads, and the
// per-sample encryption entries. Any crash, hang, sanitizer report or process
// exit (a FATAL media-log entry) is a bug.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/base/bit_reader.h"
#include "media/formats/mp4/box_reader.h"
#include "media/formats/mp4/protection_boxes.h"
#include "media/formats/mp4/spherical_boxes.h"

namespace {

using media::mp4::BoxReader;

// Reads `Record` out of a copy of the scanned `parent`, so every record sees
// every child.
template <typename Record>
void TryChild(const BoxReader& parent) {
  BoxReader copy(parent);
  Record record;
  copy.HasChild(&record);
  copy.MaybeReadChild(&record);
  std::vector<Record> all;
  BoxReader again(parent);
  again.MaybeReadChildren(&all);
}

void TryAllRecords(const BoxReader& scanned) {
  using namespace media::mp4;
  TryChild<Stereoscopic3d>(scanned);
  TryChild<SphericalVideoHeader>(scanned);
  TryChild<ProjectionHeader>(scanned);
  TryChild<EquirectangularProjection>(scanned);
  TryChild<MeshProjection>(scanned);
  TryChild<VidoraMeshProjection>(scanned);
  TryChild<Projection>(scanned);
  TryChild<SphericalVideo>(scanned);
  TryChild<SphericalMetadataV1>(scanned);
  TryChild<ProtectionSystemSpecificHeader>(scanned);
  TryChild<FullProtectionSystemSpecificHeader>(scanned);
  TryChild<OriginalFormat>(scanned);
  TryChild<SchemeType>(scanned);
  TryChild<SchemeInfo>(scanned);
  TryChild<TrackEncryption>(scanned);
  TryChild<ProtectionSchemeInfo>(scanned);
  TryChild<SampleAuxiliaryInformationOffset>(scanned);
  TryChild<SampleAuxiliaryInformationSize>(scanned);
  TryChild<SampleEncryption>(scanned);
}

void TryEncryptionEntries(const uint8_t* data, int size) {
  if (size < 1) return;
  const uint8_t iv_size = (data[0] & 1) ? 16 : 8;
  const bool subsamples = (data[0] & 2) != 0;
  media::mp4::BufferReader reader(data + 1, size - 1);
  for (int i = 0; i < 64; ++i) {
    media::mp4::SampleEncryptionEntry entry;
    if (!entry.Parse(&reader, iv_size, subsamples)) break;
    uint64_t total;
    entry.GetTotalSizeOfSubsamples(&total);
  }
}

void TryBitReader(const uint8_t* data, int size) {
  media::BitReader reader(data, size);
  // The first bytes choose field widths, the rest is read.
  for (int i = 0; i < size && i < 32; ++i) {
    const int width = data[i] % 66 - 1;  // -1 to 64
    uint64_t value;
    if (data[i] & 0x80) {
      if (!reader.SkipBits(width * 5)) break;
    } else if (!reader.ReadBits(width, &value)) {
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const int n = static_cast<int>(size);
  auto log = std::make_shared<media::MediaLog>();

  // Top-level walk on headers alone, then whole boxes.
  uint64_t offset = 0;
  for (int guard = 0; offset < size && guard < 1024; ++guard) {
    const int available = static_cast<int>(size - offset);
    media::mp4::FourCC type;
    uint64_t box_size;
    bool err;
    if (!BoxReader::StartTopLevelBox(data + offset, available, log, &type, &box_size, &err)) break;
    std::unique_ptr<BoxReader> box(BoxReader::ReadTopLevelBox(data + offset, available, log, &err));
    if (box) {
      BoxReader sequential(*box);
      struct AnyBox : media::mp4::GenericBoxContents {
        AnyBox() : GenericBoxContents(media::mp4::FOURCC_FREE) {}
      };
      std::vector<AnyBox> any;
      sequential.ReadAllChildrenInternal(&any, false);
      BoxReader checked(*box);
      checked.ReadAllChildrenInternal(&any, true);
      if (box->ScanChildren()) TryAllRecords(*box);
      if (BoxReader* again = BoxReader::ReadTopLevelBox(data + offset, available, log, &err)) {
        again->ScanChildren(true);
        delete again;
      }
    }
    offset += box_size;
  }

  // The spherical-video road: a body of concatenated boxes.
  std::unique_ptr<BoxReader> concatenated(BoxReader::ReadConcatentatedBoxes(data, n));
  {
    media::mp4::SphericalVideo sv3d;
    BoxReader copy(*concatenated);
    sv3d.Parse(&copy);
  }
  if (concatenated->ScanChildren()) TryAllRecords(*concatenated);

  TryEncryptionEntries(data, n);
  TryBitReader(data, n);
  return 0;
}
