/*
 * Exercises event recording from single buffers and string tables up to concurrent use of the
 * shared Runtime. Buffer tests append events, let PopulateHeader fix a length, then pass that
 * header to WriteTo, which must write just that much. Runtime tests give the thread a buffer or
 * pop a task buffer, then look at the buffer's header or at a saved trace parsed by ReadTrace.
 * Runtime::GetInstance() is one object for all of these tests, so state left by one can be met by
 * the next; they therefore measure differences, disable their thread at the end or reset.
 */
#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "trevis/runtime.h"
#include "trevis/testing/trace_reader.h"

namespace trevis {
namespace {

using testing::ReadTrace;
using testing::TraceSave;

// The size is given in bytes and the capacity in 4-byte slots: 16384 / 4 is exactly 4096, while
// 1000 / 4 = 250 comes out as 256.
TEST(EventBufferTest, ChunkCapacityFollowsTheSize) {
  EXPECT_EQ(EventBuffer(1000).capacity(), 256u);
  EXPECT_EQ(EventBuffer(16384).capacity(), 4096u);
}

TEST(EventBufferTest, RecordThatDoesNotFitStartsANewChunk) {
  EventBuffer buffer(1000);
  // A DefineEvent record takes 7 slots, so 36 of them commit 252 of the chunk's 256.
  for (int i = 0; i < 36; ++i) {
    StandardEvents::DefineEvent(&buffer, 1, 0, 0, nullptr, nullptr);
  }
  EXPECT_EQ(buffer.CommittedPerChunkForTesting(), (std::vector<uint64_t>{252}));
  // Only 4 slots remain and a record is not split across chunks, so the 37th goes whole into a
  // second chunk and the first stays at 252.
  StandardEvents::DefineEvent(&buffer, 1, 0, 0, nullptr, nullptr);
  EXPECT_EQ(buffer.CommittedPerChunkForTesting(), (std::vector<uint64_t>{252, 7}));
}

TEST(StringTableTest, IdsStartAtZeroAndRepeatForTheSameText) {
  StringTable table;
  // Null and empty text share the reserved id and use up no number, so "a" still gets 0.
  EXPECT_EQ(table.GetStringId(nullptr), kNullStringId);
  EXPECT_EQ(table.GetStringId(""), kNullStringId);
  EXPECT_EQ(table.GetStringId("a"), 0u);
  EXPECT_EQ(table.GetStringId("b"), 1u);
  EXPECT_EQ(table.GetStringId("a"), 0u);
  OutputBuffer::PartHeader header;
  table.PopulateHeader(&header);
  // The length counts bytes with terminators: "a" and "b" take 2 each, and the repeated "a" adds
  // nothing.
  EXPECT_EQ(header.length, 4u);
}

TEST(StringTableTest, WritesOnlyTheStringsItsHeaderCounts) {
  StringTable table;
  table.GetStringId("one");
  OutputBuffer::PartHeader header;
  table.PopulateHeader(&header);
  // Added after the header was filled, so it must stay out of the output although the table
  // already holds it.
  table.GetStringId("later");
  std::ostringstream out;
  OutputBuffer output(&out);
  EXPECT_TRUE(table.WriteTo(header, &output));
  EXPECT_EQ(out.str(), std::string("one\0", 4));

  // A header that counts more than the table holds is inconsistent.
  header.length = 100;
  std::ostringstream out2;
  OutputBuffer output2(&out2);
  EXPECT_FALSE(table.WriteTo(header, &output2));
}

TEST(EventBufferTest, WriteFailsWhenTheHeaderCountsMoreSlotsThanExist) {
  EventBuffer buffer(1000);
  StandardEvents::FrameStart(&buffer, 1);
  OutputBuffer::PartHeader header;
  buffer.PopulateHeader(&header);
  // One FrameStart is 3 slots of 4 bytes.
  EXPECT_EQ(header.length, 12u);
  // Claims a fourth slot that was never committed; WriteTo has to report this instead of reading
  // past the data.
  header.length += 4;
  std::ostringstream out;
  OutputBuffer output(&out);
  EXPECT_FALSE(buffer.WriteTo(header, &output, false));
}

TEST(EventBufferTest, DroppingFreesWrittenChunksButKeepsTheTail) {
  EventBuffer buffer(1000);
  for (int i = 0; i < 100; ++i) StandardEvents::FrameStart(&buffer, i);  // 300 slots
  // 85 records fill 255 of 256 slots, and the other 15 go into a second chunk.
  EXPECT_EQ(buffer.CommittedPerChunkForTesting().size(), 2u);
  OutputBuffer::PartHeader header;
  buffer.PopulateHeader(&header);
  EXPECT_EQ(header.length, 4u * 300);
  std::ostringstream out;
  OutputBuffer output(&out);
  ASSERT_TRUE(buffer.WriteTo(header, &output, /*drop=*/true));
  EXPECT_EQ(out.str().size(), 4u * 300);
  // The full first chunk is freed, but the last one stays because the buffer still appends to it.
  EXPECT_EQ(buffer.CommittedPerChunkForTesting().size(), 1u);
  buffer.PopulateHeader(&header);
  // The kept chunk still holds written slots, yet they no longer count, so a second save would not
  // repeat them.
  EXPECT_EQ(header.length, 0u);
  StandardEvents::FrameStart(&buffer, 1);
  buffer.PopulateHeader(&header);
  EXPECT_EQ(header.length, 12u);
}

// Stands in for the appender of an event with two integer arguments. Names are matched to types by
// position, and a type without a name becomes a0 or a1.
void AppendIntAndText(std::string* out, const char* names) {
  ArgumentZipper<uint16_t, uint32_t>::Append(out, names);
}

TEST(EventDefinitionTest, NameAndArgumentText) {
  struct Case {
    const char* spec;
    bool with_appender;
    const char* name;
    const char* args;
  };
  // The single colon splits name from arguments, while "::" belongs to the name. Without an
  // appender there is no split and the whole spec is the name. Blanks around argument names are
  // trimmed, and the bytes 0x80 and 0xff are dropped.
  const Case cases[] = {
      {"ns::f:x", true, "ns::f", "uint16 x, uint32 a1"},
      {"ns::f:x", false, "ns::f:x", ""},
      {"plain", true, "plain", "uint16 a0, uint32 a1"},
      {"a::b::c: first ,\tsecond", true, "a::b::c", "uint16 first, uint32 second"},
      {"f:\x80x\xff,y", true, "f", "uint16 x, uint32 y"},
  };
  for (const Case& c : cases) {
    EventDefinition d;
    d.name_spec = c.spec;
    d.appender = c.with_appender ? &AppendIntAndText : nullptr;
    std::string name, args;
    d.AppendName(&name);
    d.AppendArguments(&args);
    EXPECT_EQ(name, c.name) << c.spec;
    EXPECT_EQ(args, c.args) << c.spec;
  }
}

// Saves with a checkpoint placed at the current registries, so the
// definitions chunk holds only what `action` adds; returns its strings.
template <typename Action>
std::vector<std::string> NewZoneTexts(Action action) {
  // Must be set up before `action` runs, or the zones it registers would count as already written.
  Runtime::SaveCheckpoint checkpoint;
  checkpoint.header_due = false;
  checkpoint.definitions_written = 1 << 30;
  EventBuffer scratch(1000);
  // Starting at 1 << 30 skips the existing zones; the call is made for the position it returns,
  // and the scratch buffer is thrown away.
  checkpoint.zones_written = ZoneRegistry::GetInstance()->EmitZones(&scratch, 1 << 30);
  action();
  Runtime::SaveOptions options;
  options.checkpoint = &checkpoint;
  std::ostringstream out;
  EXPECT_TRUE(Runtime::GetInstance()->Save(&out, options));
  TraceSave save;
  std::string error;
  EXPECT_TRUE(ReadTrace(out.str(), &save, &error)) << error;
  // With the header not due and nothing new registered the save may hold no chunk, so chunks[0]
  // must not be touched.
  if (save.chunks.empty()) return {};
  return save.chunks[0].parts[0].Strings();
}

TEST(RuntimeTest, TaskBuffersAreNumberedAndReused) {
  Runtime* rt = Runtime::GetInstance();
  EventBuffer* first = nullptr;
  EventBuffer* second = nullptr;
  // Both buffers are out at once, so each gets its own number. "TASK" appears once because the
  // second zone reuses the string already stored.
  EXPECT_EQ(NewZoneTexts([&] {
              first = rt->PopTaskEventBuffer("decode");
              second = rt->PopTaskEventBuffer("decode");
            }),
            (std::vector<std::string>{"decode:0", "TASK", "decode:1"}));
  ASSERT_NE(first, second);
  rt->PushTaskEventBuffer("decode", second);
  // A null push must be ignored: the next pop has to return `second`, not null.
  rt->PushTaskEventBuffer("decode", nullptr);
  EventBuffer* again = nullptr;
  // A reused buffer keeps its zone, so nothing new reaches the definitions.
  EXPECT_TRUE(NewZoneTexts([&] { again = rt->PopTaskEventBuffer("decode"); }).empty());
  EXPECT_EQ(again, second);
}

TEST(RuntimeTest, EnablingTwiceGivesOneBufferAndOneZone) {
  Runtime* rt = Runtime::GetInstance();
  EventBuffer* a = nullptr;
  EventBuffer* b = nullptr;
  std::vector<std::string> texts = NewZoneTexts([&] {
    a = rt->EnableCurrentThread("twice", "THREAD", "");
    b = rt->EnableCurrentThread("twice", "THREAD", "");
  });
  EXPECT_EQ(a, b);
  // Two strings for two calls: the second call returns the existing buffer without registering
  // another zone.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find(":twice"), std::string::npos);
  EXPECT_EQ(PlatformGetThreadLocalEventBuffer(), a);
  rt->DisableCurrentThread();
  EXPECT_EQ(PlatformGetThreadLocalEventBuffer(), nullptr);
}

// The scope records an enter event here and a leave event on return, both into the calling
// thread's buffer if it has one.
int InstrumentedFunction(int x) {
  TREVIS_SCOPE();
  return x + 1;
}

TEST(RuntimeTest, ScopesRecordOnlyOnThreadsWithABuffer) {
  Runtime* rt = Runtime::GetInstance();
  InstrumentedFunction(1);  // no buffer: nothing happens
  EventBuffer* buffer = rt->EnableCurrentThread("scoped", "THREAD", "");
  OutputBuffer::PartHeader before, after;
  // Enabling already wrote a prefix into the buffer, so the test compares lengths before and after
  // instead of an absolute value.
  buffer->PopulateHeader(&before);
  InstrumentedFunction(2);
  buffer->PopulateHeader(&after);
  EXPECT_EQ(after.length - before.length, 16u);  // enter and leave, 2 slots each
  rt->DisableCurrentThread();
}

TEST(RuntimeTest, ClearThreadDataKeepsPrefixesAndLaterEvents) {
  Runtime* rt = Runtime::GetInstance();
  EventBuffer* buffer = rt->EnableCurrentThread("clear", "THREAD", "");
  for (int i = 0; i < 2000; ++i) StandardEvents::FrameStart(buffer, i);
  rt->ClearThreadData();
  OutputBuffer::PartHeader header;
  buffer->PopulateHeader(&header);
  EXPECT_EQ(header.length, 12u);  // the SetZone prefix
  StandardEvents::FrameEnd(buffer, 5);
  buffer->PopulateHeader(&header);
  // 12 bytes of prefix plus 12 for the FrameEnd: the buffer stays usable after clearing, without
  // enabling the thread again.
  EXPECT_EQ(header.length, 24u);
  rt->DisableCurrentThread();
}

TEST(RuntimeTest, ResetLeavesNoDanglingThreadBuffer) {
  Runtime* rt = Runtime::GetInstance();
  rt->EnableCurrentThread("reset", "THREAD", "");
  ASSERT_NE(PlatformGetThreadLocalEventBuffer(), nullptr);
  // The thread forgot to disable itself; after the reset it must not see
  // the destroyed buffer.
  rt->ResetForTesting();
  EXPECT_EQ(PlatformGetThreadLocalEventBuffer(), nullptr);
  // Would write through the stale pointer if the reset had left it in place.
  InstrumentedFunction(3);
  EventBuffer* fresh = rt->EnableCurrentThread("reset", "THREAD", "");
  EXPECT_NE(fresh, nullptr);
  rt->DisableCurrentThread();
  rt->ResetForTesting();
}

// Several threads record while two threads drop-save concurrently: every
// frame event appears in exactly one save and none is lost.
TEST(RuntimeTest, ConcurrentDropSavesLoseAndRepeatNothing) {
  Runtime* rt = Runtime::GetInstance();
  // Frame events left in buffers by earlier tests would otherwise be counted below.
  rt->ResetForTesting();
  constexpr int kRecorders = 4;
  constexpr uint32_t kEvents = 100000;
  // Finds the id the walk below looks for. A scratch buffer has no SetZone prefix, so the first
  // slot written is the id of the FrameStart event itself.
  const uint32_t frame_start = [] {
    EventBuffer scratch(1000);
    StandardEvents::FrameStart(&scratch, 0);  // registers the definition
    OutputBuffer::PartHeader h;
    scratch.PopulateHeader(&h);
    std::ostringstream out;
    OutputBuffer o(&out);
    scratch.WriteTo(h, &o, false);
    uint32_t id;
    std::memcpy(&id, out.str().data(), 4);
    return id;
  }();

  std::atomic<bool> done{false};
  // One list per saver, so each thread appends to its own without a lock.
  std::vector<std::string> saves[2];
  std::vector<std::thread> savers;
  for (int s = 0; s < 2; ++s) {
    savers.emplace_back([&, s] {
      Runtime::SaveOptions options;
      options.drop = true;
      while (!done.load()) {
        std::ostringstream out;
        EXPECT_TRUE(rt->Save(&out, options));
        saves[s].push_back(out.str());
      }
    });
  }
  std::vector<std::thread> recorders;
  for (int r = 0; r < kRecorders; ++r) {
    recorders.emplace_back([&, r] {
      EventBuffer* b = rt->EnableCurrentThread("rec" + std::to_string(r), "THREAD", "");
      for (uint32_t i = 0; i < kEvents; ++i) {
        StandardEvents::FrameStart(b, i);
        // Mixes 2-slot scope records among the 3-slot frame events, so record boundaries vary in
        // the stream.
        if (i % 100 == 0) InstrumentedFunction(static_cast<int>(i));
      }
      rt->DisableCurrentThread();
    });
  }
  // The order matters: recorders finish first so that savers run alongside them throughout, and
  // savers are joined before their lists are touched here.
  for (auto& t : recorders) t.join();
  done = true;
  for (auto& t : savers) t.join();
  // Picks up what was recorded after the savers' last pass.
  std::ostringstream last;
  Runtime::SaveOptions options;
  options.drop = true;
  ASSERT_TRUE(rt->Save(&last, options));
  saves[0].push_back(last.str());

  uint64_t seen = 0;
  for (const auto& list : saves) {
    for (const std::string& bytes : list) {
      TraceSave save;
      std::string error;
      ASSERT_TRUE(ReadTrace(bytes, &save, &error)) << error;
      // Chunk 0 is the file header, chunk 1 the definitions.
      for (size_t c = 2; c < save.chunks.size(); ++c) {
        // Part 1 of a thread chunk holds the event slots; part 0 holds strings.
        const std::vector<uint32_t> slots = save.chunks[c].parts[1].Slots();
        // Thread chunks: SetZone prefix (3), then frame events (3) and scope
        // enter/leave pairs (2 each).
        size_t i = 3;
        // Steps from record to record, so an argument that happens to equal the id is never taken
        // for an event. Any id other than frame_start is assumed to be 2 slots long; recording
        // another kind of event above would need its size here.
        while (i < slots.size()) {
          if (slots[i] == frame_start) {
            ++seen;
            i += 3;
          } else {
            i += 2;
          }
        }
      }
    }
  }
  // 4 recorders with 100000 events each: 400000 over all saves.
  EXPECT_EQ(seen, uint64_t{kRecorders} * kEvents);
  rt->ResetForTesting();
}

}  // namespace
}  // namespace trevis
