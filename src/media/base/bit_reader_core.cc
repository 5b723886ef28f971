/*
 * Keeps the next unread bits left-aligned in reg_, with reg_next_ holding those that follow. Reads
 * take bits off the top of reg_, and Refill tops it up from reg_next_ before asking the provider
 * for more bytes. Bits below the valid ones stay zero, because new bits are merged in with OR.
 */
#include "media/base/bit_reader_core.h"

#include "media/base/media_log.h"

namespace media {

BitReaderCore::BitReaderCore(ByteStreamProvider* byte_stream_provider)
    : byte_stream_provider_(byte_stream_provider) {}

BitReaderCore::~BitReaderCore() = default;

bool BitReaderCore::ReadFlag(bool* flag) {
  if (nbits_ == 0 && !Refill(1)) return false;
  *flag = (reg_ & (uint64_t{1} << 63)) != 0;
  reg_ <<= 1;
  nbits_--;
  bits_read_++;
  return true;
}

int BitReaderCore::PeekBitsMsbAligned(int num_bits, uint64_t* out) {
  if (nbits_ < num_bits) Refill(num_bits);
  *out = reg_;
  return nbits_;
}

bool BitReaderCore::SkipBitsSmall(int num_bits) {
  uint64_t dummy;
  // Up to 128 bits can be waiting in the two registers, while one internal read takes at most 64.
  while (num_bits >= 64) {
    if (!ReadBitsInternal(64, &dummy)) return false;
    num_bits -= 64;
  }
  return ReadBitsInternal(num_bits, &dummy);
}

bool BitReaderCore::SkipBits(int num_bits) {
  if (num_bits < 0) return false;
  const int remaining_bits = nbits_ + nbits_next_;
  if (remaining_bits >= num_bits) return SkipBitsSmall(num_bits);

  // Drop what the registers hold, then skip whole bytes in the source.
  num_bits -= remaining_bits;
  bits_read_ += remaining_bits;
  nbits_ = 0;
  reg_ = 0;
  nbits_next_ = 0;
  reg_next_ = 0;

  // For example, skipping 150 bits with empty registers passes over 18 bytes here and leaves 6
  // bits for the final small skip.
  const int nbytes = num_bits / 8;
  if (nbytes > 0) {
    const uint8_t* byte_stream_window;
    const int window_size = byte_stream_provider_->GetBytes(nbytes, &byte_stream_window);
    bits_read_ += 8 * window_size;
    // The source ended early; the bytes it did hand out are consumed and already counted.
    if (window_size < nbytes) return false;
    num_bits -= 8 * nbytes;
  }
  return SkipBitsSmall(num_bits);
}

bool BitReaderCore::ReadBitsInternal(int num_bits, uint64_t* out) {
  if (num_bits < 0 || num_bits > 64) return false;
  // Widths 0 and 64 have their own paths because the general one would shift by 64 bits, right for
  // 0 and left for 64, which is undefined.
  if (num_bits == 0) {
    *out = 0;
    return true;
  }
  if (num_bits > nbits_ && !Refill(num_bits)) {
    nbits_ = 0;
    reg_ = 0;
    return false;
  }
  bits_read_ += num_bits;
  if (num_bits == 64) {
    *out = reg_;
    reg_ = 0;
    nbits_ = 0;
    return true;
  }
  *out = reg_ >> (64 - num_bits);
  reg_ <<= num_bits;
  nbits_ -= num_bits;
  return true;
}

bool BitReaderCore::Refill(int min_nbits) {
  RefillCurrentRegister();
  if (min_nbits <= nbits_) return true;

  const uint8_t* byte_stream_window;
  const int window_size = byte_stream_provider_->GetBytes(8, &byte_stream_window);
  if (window_size == 0) return false;

  // Nothing is lost by overwriting reg_next_: for requests of up to 64 bits, reg_ can only still
  // be short once reg_next_ has been drained into it.
  reg_next_ = 0;
  for (int i = 0; i < window_size; ++i) {
    reg_next_ |= static_cast<uint64_t>(byte_stream_window[i]) << (56 - 8 * i);
  }
  nbits_next_ = window_size * 8;

  RefillCurrentRegister();
  return nbits_ >= min_nbits;
}

void BitReaderCore::RefillCurrentRegister() {
  if (nbits_ == 64 || nbits_next_ == 0) return;
  // Shifting a 64-bit value by 64 is undefined; an empty current register
  // simply takes the next one.
  reg_ |= nbits_ == 0 ? reg_next_ : (reg_next_ >> nbits_);
  // With 60 valid bits and 16 waiting, 4 move over and 12 stay, shifted up to the top of
  // reg_next_.
  const int free_nbits = 64 - nbits_;
  if (free_nbits >= nbits_next_) {
    nbits_ += nbits_next_;
    reg_next_ = 0;
    nbits_next_ = 0;
    return;
  }
  nbits_ += free_nbits;
  reg_next_ <<= free_nbits;
  nbits_next_ -= free_nbits;
}

}  // namespace media
