// What a writer wrote to a file, kept as it writes: the count of bytes (the
// file's length as its writes made it) and a digest of each block of fixed
// size whose bytes it saw whole. A file system that reaches a file by its
// path (sshfs and other FUSE file systems of that kind) lets another user
// who may write the folder put another file at the name meanwhile, and a
// descriptor held since the creation then reaches that other file too: what
// proves the file at the name is the one written is then its bytes, read
// back at positions picked only when it is placed and compared with the
// digests kept here (every block where the file is small), with its length,
// its single link and its owner.
//
// Cheap: a write appends to one block held in memory and hashes it once
// full; nothing is read back while writing. A write that covers part of a
// block already whole leaves that block unknown (its other bytes are not
// kept), so that rewrites of a few fields cost nothing either; a file whose
// every block went unknown proves nothing by its bytes (Holds says so).
//
// Thread-safe.
#ifndef UTIL_FILES_WRITTEN_BLOCKS_H_
#define UTIL_FILES_WRITTEN_BLOCKS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace dioptra {

class WrittenBlocks {
 public:
  static constexpr uint64_t kBlock = 64 * 1024;
  // Up to this length every block kept is read back; above it, kSamples
  // blocks picked at random.
  static constexpr uint64_t kWhole = 1024 * 1024;
  static constexpr int kSamples = 8;

  // `owner`: the file's owner when it was made, as its file system tells it.
  explicit WrittenBlocks(uid_t owner);
  WrittenBlocks(const WrittenBlocks&) = delete;
  WrittenBlocks& operator=(const WrittenBlocks&) = delete;

  // A writer wrote `size` bytes at `offset`.
  void Wrote(uint64_t offset, const void* data, size_t size);
  // `size` bytes at `offset` changed in a way the caller did not see (a
  // copy within the kernel): the count follows, those blocks are unknown.
  void Changed(uint64_t offset, uint64_t size);
  // The file was cut or extended to `size` bytes.
  void Truncated(uint64_t size);
  // A writer that keeps no digests wrote the file: its bytes prove nothing.
  void Unknown();
  // The file, proven, was given `owner` (the earlier file's, at a commit).
  void OwnedBy(uid_t owner);

  // Whether a writer kept what it wrote here (and no unknown writer came
  // after it).
  bool kept() const;
  uint64_t size() const;

  // Whether the file open for reading at `fd` is the file written: a regular
  // file with one link, owned by the owner at its making, as long as the
  // count, and holding at blocks picked now what the digests say. Where
  // nothing was kept, only the kind, link and owner. False with `*why` the
  // first difference found.
  bool Holds(int fd, std::string* why) const;

 private:
  uint64_t Digest(const char* data, size_t size) const;
  void DropFrom(uint64_t offset, uint64_t end);

  uid_t owner_;
  const uint64_t seed_;
  mutable std::mutex mutex_;
  bool kept_ = false;
  bool unknown_ = false;
  uint64_t size_ = 0;
  // Block index to the digest of its bytes, the whole block (or, for the
  // last, up to the file's end where it was written so).
  std::map<uint64_t, uint64_t> digests_;
  // The block being filled from its start by writes in order.
  uint64_t open_block_ = UINT64_MAX;
  std::string open_bytes_;
};

}  // namespace dioptra

#endif  // UTIL_FILES_WRITTEN_BLOCKS_H_
