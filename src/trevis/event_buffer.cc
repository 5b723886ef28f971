/*
 * Keeps trace events as 32-bit slots in a linked list of chunks and writes them, with the strings
 * they refer to, as parts of a binary stream. A save runs in a fixed order: PopulateHeader()
 * settles the length of each part, StartChunk() derives the offsets and writes the headers, and
 * WriteTo() then emits exactly the announced bytes. Recording may go on meanwhile, because
 * whatever arrives after the headers were filled is left out of that save.
 */
#include "trevis/event_buffer.h"

#include <algorithm>

namespace trevis {

void OutputBuffer::StartChunk(ChunkHeader* chunk, PartHeader* parts, uint32_t part_count) {
  uint32_t offset = 0;
  for (uint32_t i = 0; i < part_count; ++i) {
    parts[i].offset = offset;
    // Rounds up to a multiple of 4: parts of 5 and 8 bytes get offsets 0 and 8 and end at 16.
    offset += (parts[i].length + 3) & ~3u;
  }
  chunk->part_count = part_count;
  // Six header words take 24 bytes and three words per part take 12. The two parts above give 24 +
  // 24 + 16 = 64.
  chunk->chunk_length = 24 + 12 * part_count + offset;
  for (uint32_t word : {chunk->chunk_id, chunk->chunk_type, chunk->chunk_length,
                        chunk->start_time, chunk->end_time, chunk->part_count}) {
    WriteWord(word);
  }
  for (uint32_t i = 0; i < part_count; ++i) {
    WriteWord(parts[i].part_type);
    WriteWord(parts[i].offset);
    WriteWord(parts[i].length);
  }
}

void OutputBuffer::Write(const void* data, size_t n) {
  if (n == 0) return;
  out_->write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  written_ += n;
}

void OutputBuffer::WriteWord(uint32_t word) {
  // The format is little-endian, as is the host.
  Write(&word, sizeof(word));
}

void OutputBuffer::Align() {
  static const char kZeros[4] = {0, 0, 0, 0};
  // After 6 bytes this gives 2. After 8 the inner term is 4, which the outer remainder turns into
  // 0.
  const size_t pad = (4 - written_ % 4) % 4;
  Write(kZeros, pad);
}

uint32_t StringTable::GetStringId(const char* text) {
  if (text == nullptr || *text == '\0') return kNullStringId;
  std::lock_guard<std::mutex> lock(mu_);
  // The new id is the index the text would get. For a known text emplace changes nothing and the
  // first id is returned.
  auto inserted = ids_.emplace(text, static_cast<uint32_t>(strings_.size()));
  if (inserted.second) strings_.emplace_back(text);
  return inserted.first->second;
}

// Ids start again at 0, so events that hold older ids no longer match the table.
void StringTable::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  strings_.clear();
  ids_.clear();
}

void StringTable::PopulateHeader(OutputBuffer::PartHeader* header) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t length = 0;
  for (const std::string& s : strings_) length += s.size() + 1;
  header->part_type = OutputBuffer::kStringTablePart;
  header->offset = 0;
  header->length = static_cast<uint32_t>(length);
}

bool StringTable::WriteTo(const OutputBuffer::PartHeader& header, OutputBuffer* output) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t count = 0;
  for (const std::string& s : strings_) {
    // Strings added since the header was filled come later in the list and are left out.
    if (count == header.length) break;
    // The length ends inside a string, so the table is not the one that was counted. Earlier
    // strings may already be written.
    if (count + s.size() + 1 > header.length) return false;
    output->Write(s.data(), s.size());
    output->Write("", 1);
    count += s.size() + 1;
  }
  if (count != header.length) return false;
  output->Align();
  return true;
}

EventBuffer::EventBuffer(size_t size_bytes)
    : capacity_(size_bytes < 1024 ? 256 : size_bytes / 4) {
  head_ = tail_ = new Chunk(capacity_);
}

EventBuffer::~EventBuffer() {
  Chunk* c = head_;
  while (c != nullptr) {
    Chunk* next = c->next.load(std::memory_order_acquire);
    delete c;
    c = next;
  }
}

uint32_t* EventBuffer::ExpandAndAddSlots(size_t n) {
  Chunk* old_tail = tail_;
  // Commit() only reaches the current tail, so slots still unpublished here must be published now.
  // With 250 of 256 slots used and 10 requested, 250 are committed and 6 stay unused.
  old_tail->committed.store(old_tail->used, std::memory_order_release);
  Chunk* chunk = new Chunk(capacity_);
  chunk->used = n;
  // Linking publishes the old chunk as complete: a saver that sees `next`
  // also sees its final committed count.
  old_tail->next.store(chunk, std::memory_order_release);
  tail_ = chunk;
  return chunk->slots;
}

void EventBuffer::FreezePrefixSlots() {
  Chunk* tail = tail_;
  prefix_.assign(tail->slots, tail->slots + tail->used);
  // The chunk starts over, so the prefix takes no chunk space and dropping events never removes
  // it.
  tail->used = 0;
  tail->committed.exchange(0, std::memory_order_acq_rel);
}

void EventBuffer::PopulateHeader(OutputBuffer::PartHeader* header) {
  uint64_t slots = prefix_.size();
  for (Chunk* c = head_; c != nullptr; c = c->next.load(std::memory_order_acquire)) {
    slots += c->committed.load(std::memory_order_acquire) - c->skipped;
  }
  header->part_type = OutputBuffer::kEventBufferPart;
  header->offset = 0;
  header->length = static_cast<uint32_t>(4 * slots);
}

bool EventBuffer::WriteTo(const OutputBuffer::PartHeader& header, OutputBuffer* output,
                          bool drop) {
  uint64_t wanted = header.length / 4;
  if (wanted < prefix_.size()) return false;
  if (output != nullptr) output->Write(prefix_.data(), prefix_.size() * sizeof(uint32_t));
  wanted -= prefix_.size();
  Chunk* c = head_;
  while (wanted > 0) {
    if (c == nullptr) return false;
    const uint64_t committed = c->committed.load(std::memory_order_acquire);
    // The owner may have committed more since the header was filled: with 100 slots counted and
    // 120 now present, 100 are taken and the rest wait for the next save.
    const uint64_t take = std::min(committed - c->skipped, wanted);
    if (output != nullptr) output->Write(c->slots + c->skipped, take * sizeof(uint32_t));
    wanted -= take;
    if (drop) c->skipped += take;
    if (wanted == 0) break;
    // Read before the committed count is checked again, as that count is final only once a
    // successor is visible.
    Chunk* next = c->next.load(std::memory_order_acquire);
    // A finished head chunk that was written whole is freed; the owner no
    // longer touches a chunk once it has a successor.
    if (drop && next != nullptr && c == head_ &&
        c->skipped == c->committed.load(std::memory_order_acquire)) {
      head_ = next;
      delete c;
    }
    c = next;
  }
  return true;
}

// The counts include dropped slots; only a freed chunk disappears from the list.
std::vector<uint64_t> EventBuffer::CommittedPerChunkForTesting() const {
  std::vector<uint64_t> out;
  for (Chunk* c = head_; c != nullptr; c = c->next.load(std::memory_order_acquire)) {
    out.push_back(c->committed.load(std::memory_order_acquire));
  }
  return out;
}

}  // namespace trevis
