// Reads arbitrary bytes through BitReader and copies them through a BitWriter.
// The first bytes choose the field widths and where the buffer is split.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "video/common/bits_io/bits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int split = data[0] % size;
  const int ops = data[1];
  const uint8_t* payload = data + 2;
  const int length = static_cast<int>(size - 2);
  const int first = split < length ? split : length;

  BitReader reader(payload, first);
  std::vector<uint8_t> out(length + 16);
  BitWriter writer(out.data(), static_cast<int>(out.size()) / 2);
  bool switched = false;
  for (int i = 0; i < ops + 64; ++i) {
    const int count = 1 + (i * 7 + ops) % 40;
    if (!switched && reader.BytesLoaded() > reader.Length()) {
      reader.SetBuffer(payload + first, length - first);
      switched = true;
    }
    if (count <= 32) {
      writer.PutBits(reader.GetBits(count), count);
    } else {
      writer.CopyBits(&reader, count);
    }
    if (!writer.Ok()) writer.SetBuffer(out.data(), static_cast<int>(out.size()));
    writer.PutUEGolomb(reader.GetBits(24));
    writer.PutSEGolomb(static_cast<int32_t>(reader.GetBits(32)));
  }
  writer.Flush();
  return 0;
}
