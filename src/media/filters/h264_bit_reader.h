// Reads the RBSP bits of one H.264/H.265 NAL unit, most significant bit first,
// dropping emulation prevention bytes (the 03 of 00 00 03) as it goes.
//
//   media::H264BitReader reader;
//   int value;
//   if (reader.Initialize(nalu.data, nalu.size) && reader.ReadBits(8, &value)) ...
#ifndef MEDIA_FILTERS_H264_BIT_READER_H_
#define MEDIA_FILTERS_H264_BIT_READER_H_

#include <cstddef>
#include <cstdint>

namespace media {

class H264BitReader {
 public:
  H264BitReader();
  ~H264BitReader();
  H264BitReader(const H264BitReader&) = delete;
  H264BitReader& operator=(const H264BitReader&) = delete;

  // False for an empty unit.
  bool Initialize(const uint8_t* data, size_t size);
  // Up to 31 bits; false when the unit ends first (*out then holds the bits read).
  bool ReadBits(int num_bits, int* out);
  // Bits still in the unit, emulation prevention bytes ahead included.
  size_t NumBitsLeft();
  // The standard's more_rbsp_data().
  bool HasMoreRBSPData();
  size_t NumEmulationPreventionBytesRead() { return emulation_prevention_bytes_; }

 private:
  bool UpdateCurrByte();

  const uint8_t* data_ = nullptr;
  size_t bytes_left_ = 0;
  int curr_byte_ = 0;
  int num_remaining_bits_in_curr_byte_ = 0;
  int prev_two_bytes_ = 0;
  size_t emulation_prevention_bytes_ = 0;
};

}  // namespace media

#endif  // MEDIA_FILTERS_H264_BIT_READER_H_
