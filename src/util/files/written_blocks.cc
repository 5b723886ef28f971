/*
 * Builds a record of a file's bytes as they are written, then checks an open descriptor against
 * it. Wrote, Changed and Truncated move the byte count and the digests together under one mutex,
 * with one block buffered at a time until it is full and becomes a digest. Holds copies that state
 * under the lock and reads the file after releasing it, so writers do not wait on its reads. Once
 * Unknown has been called, those three return without recording anything.
 */
#include "util/files/written_blocks.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace dioptra {
namespace {

uint64_t RandomSeed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof(seed), 0) != sizeof(seed)) {
    // The product spreads the 32 random bits over the whole word before the stack address is mixed
    // in.
    seed = std::random_device()() * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&seed);
  }
  return seed;
}

// Reads exactly `n` bytes at `offset`; false at a short read or an error.
bool ReadFully(int fd, char* data, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t got = pread(fd, data, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the file: it must fail here, or a file shorter than asked would loop
    // forever.
    if (got <= 0) return false;
    data += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

WrittenBlocks::WrittenBlocks(uid_t owner) : owner_(owner), seed_(RandomSeed()) {}

// A keyed hash of 8-byte words: the seed, unknown to any other process,
// keeps another user from making other bytes of the same digest.
uint64_t WrittenBlocks::Digest(const char* data, size_t size) const {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  // The size goes in first because the tail is padded with zeros: "abc" and "abc" plus a zero byte
  // give the same tail word.
  uint64_t h = seed_ ^ (size * kMul);
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t word;
    std::memcpy(&word, data + at, 8);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  // Copies 0 to 7 bytes. A full block is a multiple of 8, so its tail stays 0.
  std::memcpy(&tail, data + at, size - at);
  h = (h ^ tail ^ seed_) * kMul;
  return h ^ (h >> 31);
}

// Splits the write at block boundaries: 100000 bytes at 0 give block 0 a digest and leave 34464
// bytes of block 1 open.
void WrittenBlocks::Wrote(uint64_t offset, const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unknown_) return;
  kept_ = true;
  const uint64_t end = offset + size;
  size_ = std::max(size_, end);
  const char* bytes = static_cast<const char*>(data);
  for (uint64_t at = offset; at < end;) {
    const uint64_t block = at / kBlock;
    const uint64_t in = at - block * kBlock;
    const uint64_t n = std::min(kBlock - in, end - at);
    // Any write into a block voids its digest; only filling it again from its first byte brings
    // one back.
    digests_.erase(block);
    if (open_block_ == block && open_bytes_.size() == in) {
      open_bytes_.append(bytes, n);
    } else if (in == 0) {
      open_block_ = block;
      open_bytes_.assign(bytes, n);
    } else if (open_block_ == block) {
      // A write within the block not where it was being filled: its
      // other bytes are not kept here.
      open_block_ = UINT64_MAX;
      open_bytes_.clear();
    }
    if (open_block_ == block && open_bytes_.size() == kBlock) {
      digests_[block] = Digest(open_bytes_.data(), open_bytes_.size());
      open_block_ = UINT64_MAX;
      open_bytes_.clear();
    }
    at += n;
    bytes += n;
  }
}

// The caller holds mutex_, which is not recursive. The range excludes `end`: 5 bytes at 131072
// drop block 2 alone, as (131077 - 1) / 65536 + 1 is 3.
void WrittenBlocks::DropFrom(uint64_t offset, uint64_t end) {
  if (end <= offset) return;
  digests_.erase(digests_.lower_bound(offset / kBlock),
                 digests_.lower_bound((end - 1) / kBlock + 1));
  // The sentinel is tested first because multiplying it by kBlock would wrap.
  if (open_block_ != UINT64_MAX && open_block_ * kBlock < end &&
      offset < (open_block_ + 1) * kBlock) {
    open_block_ = UINT64_MAX;
    open_bytes_.clear();
  }
}

void WrittenBlocks::Changed(uint64_t offset, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unknown_) return;
  kept_ = true;
  size_ = std::max(size_, offset + size);
  DropFrom(offset, offset + size);
}

void WrittenBlocks::Truncated(uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unknown_) return;
  kept_ = true;
  // Growing drops nothing: whole blocks keep their bytes, and a short open block no longer ends at
  // size_, so Holds skips it.
  if (size < size_) {
    // The block cut keeps its first bytes: where it was being filled, those
    // still stand for it.
    const uint64_t cut = size / kBlock;
    digests_.erase(digests_.lower_bound(cut), digests_.end());
    if (open_block_ != UINT64_MAX && open_block_ > cut) {
      open_block_ = UINT64_MAX;
      open_bytes_.clear();
    } else if (open_block_ == cut && open_bytes_.size() > size - cut * kBlock) {
      // With 100 bytes open in block 3, a cut to 3 * kBlock + 50 keeps the first 50.
      open_bytes_.resize(size - cut * kBlock);
    }
  }
  size_ = size;
}

void WrittenBlocks::Unknown() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing sets this back, so kept_ stays false from here on.
  unknown_ = true;
  kept_ = false;
  digests_.clear();
  open_block_ = UINT64_MAX;
  open_bytes_.clear();
}

void WrittenBlocks::OwnedBy(uid_t owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  owner_ = owner;
}

bool WrittenBlocks::kept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_;
}

uint64_t WrittenBlocks::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

// Checks run from cheap to costly, metadata before contents. Reads use pread, so the descriptor's
// offset does not move; `why` is written only on failure and must not be null.
bool WrittenBlocks::Holds(int fd, std::string* why) const {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
    return false;
  }
  if (st.st_nlink != 1) {
    *why = "it has " + std::to_string(st.st_nlink) + " links";
    return false;
  }
  uid_t owner;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    owner = owner_;
  }
  if (st.st_uid != owner) {
    *why = "it is owned by user " + std::to_string(st.st_uid);
    return false;
  }
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  uint64_t size;
  std::string tail;
  uint64_t tail_block = UINT64_MAX;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!kept_) return true;
    size = size_;
    // The copy's pairs have a key that is not const, which the shuffle below needs.
    blocks.assign(digests_.begin(), digests_.end());
    // The last block, short, written in order up to the end.
    if (open_block_ != UINT64_MAX && open_block_ * kBlock + open_bytes_.size() == size_) {
      tail = open_bytes_;
      tail_block = open_block_;
    }
  }
  if (static_cast<uint64_t>(st.st_size) != size) {
    *why = "it holds " + std::to_string(st.st_size) + " bytes where " + std::to_string(size) +
           " were written";
    return false;
  }
  // Picked now, not while writing: whoever would put other bytes at the
  // name cannot know which blocks are read.
  if (size > kWhole && blocks.size() > static_cast<size_t>(kSamples)) {
    std::mt19937_64 pick(RandomSeed());
    std::shuffle(blocks.begin(), blocks.end(), pick);
    blocks.resize(kSamples);
  }
  std::string read(kBlock, '\0');
  const auto differs = [&](uint64_t block, size_t length, uint64_t digest) {
    if (!ReadFully(fd, &read[0], length, block * kBlock)) {
      *why = "its bytes at " + std::to_string(block * kBlock) + " cannot be read";
      return true;
    }
    if (Digest(read.data(), length) == digest) return false;
    *why = "its bytes at " + std::to_string(block * kBlock) + " are not those written";
    return true;
  };
  for (const auto& [block, digest] : blocks) {
    if (differs(block, kBlock, digest)) return false;
  }
  // The tail was never hashed while writing, so its digest is computed here; Digest needs no lock,
  // as seed_ is const.
  if (tail_block != UINT64_MAX && differs(tail_block, tail.size(), Digest(tail.data(), tail.size()))) {
    return false;
  }
  return true;
}

}  // namespace dioptra
