// Checks whole saves byte by byte. The event and zone registries are
// process-wide and append-only, so this file runs as its own test program
// and its single test walks through the saves in order from a fresh process.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "trevis/runtime.h"
#include "trevis/testing/trace_reader.h"

namespace trevis {
namespace {

using testing::ReadTrace;
using testing::TraceChunk;
using testing::TraceSave;

constexpr char kJson[] =
    "{\"type\": \"file_header\",\"timebase\": 0,\"flags\": [\"has_high_resolution_times\"],"
    "\"contextInfo\": {\"contextType\": \"script\",\"title\": \"C++ Trace\"}}";
constexpr char kZoneCreateArgs[] = "uint16 zoneId, ascii name, ascii type, ascii location";

std::string Word(uint32_t w) { return std::string(reinterpret_cast<const char*>(&w), 4); }

std::string ExpectedFileHeader() {
  std::string h = Word(0xDEADBEEF) + Word(0xE8214400) + Word(10);
  h += Word(1) + Word(1) + Word(176) + Word(0xFFFFFFFF) + Word(0xFFFFFFFF) + Word(1);
  h += Word(0x10000) + Word(0) + Word(138);
  h += std::string(kJson) + std::string(2, '\0');
  return h;
}

TraceSave Decode(const std::string& bytes) {
  TraceSave save;
  std::string error;
  EXPECT_TRUE(ReadTrace(bytes, &save, &error)) << error;
  return save;
}

// Event slots with the time slot (index 1 of every record) zeroed.
std::vector<uint32_t> WithoutTimes(std::vector<uint32_t> slots, const std::vector<size_t>& sizes) {
  size_t i = 0;
  for (size_t n : sizes) {
    if (i + 1 < slots.size()) slots[i + 1] = 0;
    i += n;
  }
  return slots;
}

void ExpectEventChunk(const TraceChunk& c) {
  EXPECT_EQ(c.id, 2u);
  EXPECT_EQ(c.type, 2u);
  EXPECT_EQ(c.start_time, 0u);
  ASSERT_EQ(c.parts.size(), 2u);
  EXPECT_EQ(c.parts[0].type, 0x30000u);
  EXPECT_EQ(c.parts[1].type, 0x20002u);
}

TEST(TraceFileTest, SavesHaveTheFormatBytes) {
  Runtime* rt = Runtime::GetInstance();
  const uint32_t kZoneCreate = StandardEvents::GetCreateZoneEvent().wire_id;
  ASSERT_EQ(kZoneCreate, 3u);

  // 1. An empty runtime without a checkpoint: the file header, then one
  // chunk defining scope leave and zone create (14 slots).
  std::ostringstream empty;
  ASSERT_TRUE(rt->Save(&empty));
  const std::string bytes = empty.str();
  ASSERT_GE(bytes.size(), 188u);
  EXPECT_EQ(bytes.substr(0, 188), ExpectedFileHeader());
  {
    TraceSave save = Decode(bytes);
    EXPECT_EQ(save.file_headers, 1);
    ASSERT_EQ(save.chunks.size(), 2u);
    EXPECT_EQ(save.chunks[0].id, 1u);
    ExpectEventChunk(save.chunks[1]);
    const auto& strings = save.chunks[1].parts[0];
    EXPECT_EQ(strings.Strings(),
              (std::vector<std::string>{"trevis.scope#leave", "trevis.zone#create", kZoneCreateArgs}));
    EXPECT_EQ(strings.length, 19u + 19u + sizeof(kZoneCreateArgs));
    EXPECT_EQ(save.chunks[1].parts[1].offset, (strings.length + 3) & ~3u);
    EXPECT_EQ(WithoutTimes(save.chunks[1].parts[1].Slots(), {7, 7}),
              (std::vector<uint32_t>{1, 0, 2, 0, 40, 0, 0xFFFFFFFF,  //
                                     1, 0, 3, 0, 40, 1, 2}));
    EXPECT_EQ(bytes.size(), 188u + save.chunks[1].length);
  }

  // 2. A first save with a checkpoint writes the header and every definition,
  // now including the event-definition event registered by the save above.
  Runtime::SaveCheckpoint checkpoint;
  Runtime::SaveOptions options;
  options.checkpoint = &checkpoint;
  std::ostringstream first;
  ASSERT_TRUE(rt->Save(&first, options));
  {
    TraceSave save = Decode(first.str());
    EXPECT_EQ(save.file_headers, 1);
    ASSERT_EQ(save.chunks.size(), 2u);
    EXPECT_EQ(save.chunks[1].parts[1].Slots().size(), 21u);
    EXPECT_EQ(save.chunks[1].parts[0].Strings().back(),
              "uint16 wireId, uint16 eventClass, uint32 flags, ascii name, ascii args");
  }
  EXPECT_FALSE(checkpoint.header_due);
  EXPECT_EQ(checkpoint.definitions_written, 3u);
  EXPECT_EQ(checkpoint.zones_written, 0u);

  // 3. A recording thread: the next save with the checkpoint has no header,
  // only the new definitions and zone, and the thread's chunk with its
  // zone prefix and one frame event.
  EventBuffer* main = rt->EnableCurrentThread("main", "THREAD", "here");
  StandardEvents::FrameStart(main, 7);
  std::ostringstream second;
  ASSERT_TRUE(rt->Save(&second, options));
  uint32_t set_zone = 0, frame_start = 0;
  {
    TraceSave save = Decode(second.str());
    EXPECT_EQ(save.file_headers, 0);
    ASSERT_EQ(save.chunks.size(), 2u);
    ExpectEventChunk(save.chunks[0]);
    EXPECT_EQ(save.chunks[0].parts[0].Strings(),
              (std::vector<std::string>{"trevis.zone#set", "uint16 zoneId", "trevis.timing#frameStart",
                                        "uint32 number", "0:main", "THREAD", "here"}));
    const std::vector<uint32_t> defs = save.chunks[0].parts[1].Slots();
    ASSERT_EQ(defs.size(), 20u);
    set_zone = defs[2];
    frame_start = defs[9];
    EXPECT_EQ(WithoutTimes(defs, {7, 7, 6}),
              (std::vector<uint32_t>{1, 0, set_zone, 0, 40, 0, 1,       //
                                     1, 0, frame_start, 0, 8, 2, 3,     //
                                     kZoneCreate, 0, 1, 4, 5, 6}));
    // The thread's buffer has no texts: an empty string part at offset 0 and
    // the events at offset 0 too.
    const TraceChunk& thread = save.chunks[1];
    ExpectEventChunk(thread);
    EXPECT_EQ(thread.parts[0].length, 0u);
    EXPECT_EQ(thread.parts[1].offset, 0u);
    EXPECT_EQ(thread.length, 24u + 24u + 24u);
    EXPECT_EQ(WithoutTimes(thread.parts[1].Slots(), {3, 3}),
              (std::vector<uint32_t>{set_zone, 0, 1, frame_start, 0, 7}));
  }
  EXPECT_EQ(checkpoint.definitions_written, 5u);
  EXPECT_EQ(checkpoint.zones_written, 1u);

  // 4. Drop-saves: the first still carries the frame event, the one right
  // after it only the thread's prefix.
  options.drop = true;
  std::ostringstream drop1, drop2;
  ASSERT_TRUE(rt->Save(&drop1, options));
  ASSERT_TRUE(rt->Save(&drop2, options));
  {
    TraceSave a = Decode(drop1.str());
    TraceSave b = Decode(drop2.str());
    ASSERT_EQ(a.chunks.size(), 2u);
    ASSERT_EQ(b.chunks.size(), 2u);
    EXPECT_EQ(a.chunks[0].parts[1].length, 0u);  // nothing new to define
    EXPECT_EQ(a.chunks[1].parts[1].Slots().size(), 6u);
    EXPECT_EQ(WithoutTimes(b.chunks[1].parts[1].Slots(), {3}),
              (std::vector<uint32_t>{set_zone, 0, 1}));
  }

  // 5. Appending to an empty file with a checkpoint that says the header was
  // written still writes the header and every definition and zone.
  char path[] = "/tmp/trevis_trace_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  Runtime::SaveOptions append;
  append.checkpoint = &checkpoint;
  append.open_mode = std::ios::binary | std::ios::app;
  ASSERT_FALSE(checkpoint.header_due);
  ASSERT_TRUE(rt->SaveToFile(path, append));
  ASSERT_TRUE(rt->SaveToFile(path, append));
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    TraceSave save = Decode(content.str());
    EXPECT_EQ(save.file_headers, 1);
    ASSERT_EQ(save.chunks.size(), 5u);  // header, defs, thread, defs, thread
    EXPECT_EQ(save.chunks[1].parts[1].Slots().size(), 5u * 7u + 6u);
    EXPECT_EQ(save.chunks[3].parts[1].length, 0u);
  }
  std::remove(path);

  // Two saves without a checkpoint repeat the header and all definitions.
  std::ostringstream twice;
  ASSERT_TRUE(rt->Save(&twice));
  ASSERT_TRUE(rt->Save(&twice));
  {
    TraceSave save = Decode(twice.str());
    EXPECT_EQ(save.file_headers, 2);
    ASSERT_EQ(save.chunks.size(), 6u);
    const std::vector<size_t> sizes(6, 7);
    EXPECT_EQ(WithoutTimes(save.chunks[1].parts[1].Slots(), sizes),
              WithoutTimes(save.chunks[4].parts[1].Slots(), sizes));
  }

  // A file that cannot be opened gives false.
  EXPECT_FALSE(rt->SaveToFile("/nonexistent-dir/x.trace"));
  rt->DisableCurrentThread();
}

TEST(TraceFileTest, FirstExternalThreadZoneIsNumberedZero) {
  // Runs after the test above, which made zone 0:main on the first call.
  Runtime::SaveCheckpoint checkpoint;
  checkpoint.header_due = false;
  checkpoint.definitions_written = 1 << 20;
  checkpoint.zones_written = 1;
  Runtime::GetInstance()->RegisterExternalThread("worker", "THREAD", "");
  Runtime::SaveOptions options;
  options.checkpoint = &checkpoint;
  std::ostringstream out;
  ASSERT_TRUE(Runtime::GetInstance()->Save(&out, options));
  TraceSave save = Decode(out.str());
  ASSERT_FALSE(save.chunks.empty());
  EXPECT_EQ(save.chunks[0].parts[0].Strings(), (std::vector<std::string>{"1:worker", "THREAD"}));
}

}  // namespace
}  // namespace trevis
