// Test helper: decodes a trace stream into chunks, parts, strings and slots,
// checking the layout rules of the format (4-byte alignment, part offsets,
// chunk lengths, zero padding) on the way.
#ifndef TREVIS_TESTING_TRACE_READER_H_
#define TREVIS_TESTING_TRACE_READER_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace trevis {
namespace testing {

struct TracePart {
  uint32_t type = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  std::string data;

  std::vector<std::string> Strings() const {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] == '\0') {
        out.push_back(data.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  std::vector<uint32_t> Slots() const {
    std::vector<uint32_t> out(data.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * 4);
    return out;
  }
};

struct TraceChunk {
  uint32_t id = 0, type = 0, length = 0, start_time = 0, end_time = 0;
  std::vector<TracePart> parts;
};

struct TraceSave {
  int file_headers = 0;
  std::vector<TraceChunk> chunks;
};

// Decodes `bytes`; a file header may appear before any chunk. Returns false
// with a reason in *error when the layout is broken.
inline bool ReadTrace(const std::string& bytes, TraceSave* out, std::string* error) {
  size_t pos = 0;
  auto word = [&](size_t at) {
    uint32_t w;
    std::memcpy(&w, bytes.data() + at, 4);
    return w;
  };
  while (pos < bytes.size()) {
    if (pos % 4 != 0 || bytes.size() - pos < 24) {
      *error = "chunk at " + std::to_string(pos) + " misaligned or truncated";
      return false;
    }
    if (word(pos) == 0xDEADBEEF) {
      if (word(pos + 4) != 0xE8214400 || word(pos + 8) != 10) {
        *error = "bad file header words";
        return false;
      }
      ++out->file_headers;
      pos += 12;
      continue;
    }
    TraceChunk chunk;
    chunk.id = word(pos);
    chunk.type = word(pos + 4);
    chunk.length = word(pos + 8);
    chunk.start_time = word(pos + 12);
    chunk.end_time = word(pos + 16);
    const uint32_t count = word(pos + 20);
    const size_t table = pos + 24;
    const size_t data_start = table + 12 * count;
    if (chunk.length > bytes.size() - pos || data_start > pos + chunk.length) {
      *error = "chunk length out of range";
      return false;
    }
    uint32_t expected_offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
      TracePart part;
      part.type = word(table + 12 * i);
      part.offset = word(table + 12 * i + 4);
      part.length = word(table + 12 * i + 8);
      if (part.offset != expected_offset) {
        *error = "part offset " + std::to_string(part.offset) + " != " +
                 std::to_string(expected_offset);
        return false;
      }
      const uint32_t padded = (part.length + 3) & ~3u;
      expected_offset += padded;
      if (data_start + part.offset + padded > pos + chunk.length) {
        *error = "part beyond chunk";
        return false;
      }
      part.data = bytes.substr(data_start + part.offset, part.length);
      for (uint32_t k = part.length; k < padded; ++k) {
        if (bytes[data_start + part.offset + k] != '\0') {
          *error = "non-zero padding";
          return false;
        }
      }
      chunk.parts.push_back(part);
    }
    if (chunk.length != 24 + 12 * count + expected_offset) {
      *error = "chunk length does not add up";
      return false;
    }
    out->chunks.push_back(chunk);
    pos += chunk.length;
  }
  return true;
}

// Splits event slots into records using the slot count of each wire id.
// Unknown ids end the walk and make the result empty.
template <typename SlotsOf>
std::vector<std::vector<uint32_t>> SplitRecords(const std::vector<uint32_t>& slots,
                                                SlotsOf slots_of) {
  std::vector<std::vector<uint32_t>> records;
  size_t i = 0;
  while (i < slots.size()) {
    const size_t n = slots_of(slots[i]);
    if (n == 0 || i + n > slots.size()) return {};
    records.emplace_back(slots.begin() + i, slots.begin() + i + n);
    i += n;
  }
  return records;
}

}  // namespace testing
}  // namespace trevis

#endif  // TREVIS_TESTING_TRACE_READER_H_
