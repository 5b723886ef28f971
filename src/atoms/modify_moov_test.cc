#include "atoms/modify_moov.h"

#include <dirent.h>
#include <algorithm>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "atoms/atom_reader.h"
#include "atoms/atom_stbl.h"
#include "atoms/atom_stco.h"
#include "atoms/atom_test_util.h"
#include "atoms/atom_trak.h"
#include "atoms/atom_uuid.h"
#include "util/files/file_records.h"
#include "util/files/output_files.h"
#include "util/files/undoable_write.h"
#include "gtest/gtest.h"

namespace dioptra {
namespace {

using testing::Box;
using testing::FileSizeLimit;
using testing::Ftyp;
using testing::ReadFile;
using testing::Stco;
using testing::Trak;
using testing::U32;
using testing::U64;
using testing::VideoTrak;
using testing::WriteFile;

std::vector<std::string> MovieBoxes(const std::string& bytes);

constexpr int kChunks = 3;
constexpr int kChunkSize = 100;
constexpr int kUdtaSize = 64;

std::string Chunk(int i) { return std::string(kChunkSize, static_cast<char>('A' + i)); }

class ModifyMoovTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/modify_moov_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    DIR* d = opendir(dir_.c_str());
    if (d != nullptr) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") unlink((dir_ + "/" + name).c_str());
      }
      closedir(d);
    }
    rmdir(dir_.c_str());
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Boxes in file order: "ftyp", "moov", "free:<size>", "mdat", "mdat2",
  // "udta-end" (a raw box after everything). Chunk offsets point into the
  // first media-data box, or half into each with "split".
  std::string MakeFile(const std::vector<std::string>& order, bool with_stco = true,
                       bool split = false) {
    const std::string mdat = Box("mdat", Chunk(0) + Chunk(1) + Chunk(2));
    const std::string mdat2 = Box("mdat", Chunk(3) + Chunk(4) + Chunk(5));
    auto moov_for = [&](const std::vector<uint32_t>& offsets) {
      // One sample of kChunkSize bytes per chunk.
      std::string chunk_table =
          with_stco ? testing::FullBox("stsz", 0, 0, U32(kChunkSize) + U32(kChunks)) +
                          testing::FullBox("stsc", 0, 0, U32(1) + U32(1) + U32(1) + U32(1)) +
                          Stco(offsets)
                    : std::string();
      return Box("moov", Trak("vide", Box("avc1", testing::VisualEntryFields(320, 160)),
                              chunk_table) +
                             Box("udta", std::string(kUdtaSize - 8, 'u')));
    };
    const std::string moov_size_probe = moov_for(std::vector<uint32_t>(kChunks, 0));
    uint32_t position = 0;
    uint32_t mdat_pos = 0;
    uint32_t mdat2_pos = 0;
    for (const std::string& item : order) {
      if (item == "mdat") mdat_pos = position;
      if (item == "mdat2") mdat2_pos = position;
      position += static_cast<uint32_t>(BoxFor(item, moov_size_probe, mdat, mdat2).size());
    }
    std::vector<uint32_t> offsets;
    for (int i = 0; i < kChunks; ++i) {
      offsets.push_back(split && i == 2 ? mdat2_pos + 8 : mdat_pos + 8 + i * kChunkSize);
    }
    expected_chunks_ = {Chunk(0), Chunk(1), split ? Chunk(3) : Chunk(2)};
    std::string file;
    const std::string moov = moov_for(offsets);
    for (const std::string& item : order) file += BoxFor(item, moov, mdat, mdat2);
    return file;
  }

  static std::string BoxFor(const std::string& item, const std::string& moov,
                            const std::string& mdat, const std::string& mdat2) {
    if (item == "ftyp") return Ftyp();
    if (item == "moov") return moov;
    if (item == "mdat") return mdat;
    if (item == "mdat2") return mdat2;
    if (item == "udta-end") return Box("skip", "tail");
    // What a power cut leaves of an appended box: its first n bytes.
    if (item.rfind("cut:", 0) == 0) {
      return Box("moov", std::string(6000, 'm')).substr(0, std::stoi(item.substr(4)));
    }
    if (item.rfind("zeros:", 0) == 0) return std::string(std::stoi(item.substr(6)), '\0');
    if (item.rfind("free:", 0) == 0) {
      const int size = std::stoi(item.substr(5));
      return Box("free", std::string(size - 8, 'f'));
    }
    ADD_FAILURE() << "unknown item " << item;
    return std::string();
  }

  // The box types (free boxes with their size) of a file, in order, and
  // the number of bytes after the last whole box.
  static std::string Layout(const std::string& bytes) {
    MemoryBinaryReader reader(bytes);
    TopLevelAtoms top;
    ReadTopLevelAtoms(&reader, &top);
    std::string layout;
    for (size_t i = 0; i < top.atoms.size(); ++i) {
      if (!layout.empty()) layout += " ";
      layout += top.atoms[i]->atom_type();
      if (top.atoms[i]->atom_type() == "free") {
        layout += ":" + std::to_string(top.stored_sizes[i]);
      }
    }
    if (!top.whole()) layout += " +" + std::to_string(top.stream_size - top.end);
    return layout;
  }

  // Every chunk offset of the first track of the movie box that readers
  // use (the first) still points at its bytes.
  void ExpectChunksIntact(const std::string& bytes) {
    MemoryBinaryReader reader(bytes);
    TopLevelAtoms top;
    ReadTopLevelAtoms(&reader, &top);
    AtomMOOV* moov = nullptr;
    for (auto& atom : top.atoms) {
      if (atom->atom_type() == "moov") {
        moov = static_cast<AtomMOOV*>(atom.get());
        break;
      }
    }
    ASSERT_NE(moov, nullptr);
    AtomSTCO* stco = FindChild<AtomSTCO>(*moov->tracks()[0]->atom_stbl());
    ASSERT_NE(stco, nullptr);
    ASSERT_EQ(stco->chunk_offsets().size(), expected_chunks_.size());
    for (size_t i = 0; i < expected_chunks_.size(); ++i) {
      const uint64_t offset = stco->chunk_offsets()[i];
      ASSERT_LE(offset + kChunkSize, bytes.size());
      EXPECT_EQ(bytes.substr(offset, kChunkSize), expected_chunks_[i]) << "chunk " << i;
    }
  }

  // Replaces the movie box's 64-byte udta by a user-type box, changing the
  // movie box's size by `growth` (at least -40).
  static MoovModifier Grow(int growth) {
    return [growth](AtomMOOV* moov) {
      for (int i = 0; i < moov->num_children(); ++i) {
        if (moov->child(i)->atom_type() == "udta") moov->DeleteChild(i);
      }
      auto uuid = std::make_unique<AtomUUID>();
      uuid->user_type = std::string(16, 'x');
      uuid->payload = std::string(kUdtaSize + growth - 24, 'p');
      uuid->Update();
      moov->AddChild(std::move(uuid));
      return FormatOk();
    };
  }

  std::string dir_;
  std::vector<std::string> expected_chunks_;
};

TEST_F(ModifyMoovTest, InPlaceAppendsTheMovieBoxAndFreesTheOldOne) {
  struct Case {
    const char* name;
    std::vector<std::string> order;
    int growth;
    // "free:*" stands for the old movie box's place, a free box of its size;
    // "free:^" for what the new box leaves of a free box of 1000 bytes.
    std::string layout;
    int64_t extra_growth;  // of the file, beyond the new movie box
    // The new box went into free space: the file grows by extra_growth only.
    bool into_free_space = false;
  };
  const int64_t old_moov = static_cast<int64_t>(MakeFile({"moov"}).size());
  const int64_t reserve = static_cast<int64_t>(kMovieBoxReserve);
  const Case cases[] = {
      // The movie box is never written over itself: an overwrite of the box
      // readers use is not crash-safe. Free space it fits goes to it.
      {"free box after it", {"ftyp", "moov", "free:1000", "mdat"}, 100,
       "ftyp free:* moov free:^ mdat", 0, true},
      {"free box too small to leave a free box after it", {"ftyp", "moov", "free:100", "mdat"},
       100, "ftyp free:* free:100 mdat moov", 0},
      // The old box, freed at the end of the file, is cut off.
      {"free box before it", {"ftyp", "mdat", "free:1000", "moov"}, 100, "ftyp mdat moov",
       reserve - 900, true},
      {"unchanged size", {"ftyp", "moov", "mdat"}, 0, "ftyp free:* mdat moov", 0},
      {"shrink", {"ftyp", "moov", "mdat"}, -20, "ftyp free:* mdat moov", 0},
      {"media first, growth", {"ftyp", "mdat", "moov", "udta-end"}, 100,
       "ftyp mdat free:* skip moov", 0},
      {"media first, shrink", {"ftyp", "mdat", "moov"}, -3, "ftyp mdat free:* moov", 0},
      // The chunks point into both media-data boxes.
      {"media on both sides", {"ftyp", "mdat", "moov", "mdat2"}, 100,
       "ftyp mdat free:* mdat moov", 0},
      // A second movie box left by a rewrite that a crash ended goes too.
      {"a stale movie box after the media", {"ftyp", "moov", "mdat", "moov"}, 100,
       "ftyp free:* mdat free:* moov", 0},
      // Bytes after the last whole box: covered by a free box, the movie box
      // after it; where they and the old box are larger than the new one,
      // it moves into them and the file ends with it.
      {"part of an appended box", {"ftyp", "mdat", "moov", "cut:5792"}, 100, "ftyp mdat moov",
       100 + reserve - 5792, true},
      {"three stray bytes", {"ftyp", "moov", "mdat", "cut:3"}, 100,
       "ftyp free:* mdat free:8 moov", 5},
      {"zero padding", {"ftyp", "moov", "mdat", "zeros:100"}, 100,
       "ftyp free:* mdat free:100 moov", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("in_place.mp4");
    const bool split = std::find(c.order.begin(), c.order.end(), "mdat2") != c.order.end();
    const std::string before = MakeFile(c.order, true, split);
    WriteFile(path, before);
    FormatStatus status = ModifyMoov(Grow(c.growth), path, path);
    ASSERT_TRUE(status.ok()) << status.message_text();
    const std::string after = ReadFile(path);
    std::string want = c.layout;
    const int64_t new_moov = old_moov + c.growth + reserve;
    for (size_t star = want.find("free:*"); star != std::string::npos; star = want.find("free:*")) {
      want.replace(star, 6, "free:" + std::to_string(old_moov));
    }
    const size_t rest = want.find("free:^");
    if (rest != std::string::npos) want.replace(rest, 6, "free:" + std::to_string(1000 - new_moov));
    EXPECT_EQ(Layout(after), want);
    EXPECT_EQ(static_cast<int64_t>(after.size()) - static_cast<int64_t>(before.size()),
              (c.into_free_space ? 0 : new_moov) + c.extra_growth);
    ExpectChunksIntact(after);
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"in_place.mp4"});
  }
}

// A rewrite in place writes only the file it read: another user who may
// write the folder and puts at its name, after it was read, a link or a
// hard link to another file of this user's (of the same size, so that no
// size tells them apart) has that file left as it was, and the rewrite
// fails naming the change.
TEST_F(ModifyMoovTest, ARewriteInPlaceWritesOnlyTheFileItRead) {
  const std::string path = Path("in_place.mp4");
  const std::string precious = Path("precious.bin");
  const std::string before = MakeFile({"ftyp", "mdat", "moov"});
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "a hard link" : "a link");
    WriteFile(path, before);
    const std::string secret(before.size(), 's');
    WriteFile(precious, secret);
    const MoovModifier swap = [&](AtomMOOV* moov) {
      unlink(path.c_str());
      EXPECT_EQ(hard ? link(precious.c_str(), path.c_str()) : symlink(precious.c_str(), path.c_str()),
                0);
      return Grow(100)(moov);
    };
    const FormatStatus status = ModifyMoov(swap, path, path);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.message_text().find("The file changed while its movie box was rewritten"),
              std::string::npos)
        << status.message_text();
    EXPECT_TRUE(ReadFile(precious) == secret) << "the other file as it was";
    unlink(path.c_str());
    unlink(precious.c_str());
  }
}

// The boxes one rewrite frees take the next one's box, so a file rewritten
// again and again grows by two movie boxes at most.
TEST_F(ModifyMoovTest, RepeatedRewritesInPlaceGrowTheFileByTwoMovieBoxesAtMost) {
  // The movie box of every rewrite: 100 bytes more than the first one.
  const MoovModifier same = [](AtomMOOV* moov) {
    for (int i = moov->num_children() - 1; i >= 0; --i) {
      const std::string& type = moov->child(i)->atom_type();
      if (type == "udta" || type == "uuid") moov->DeleteChild(i);
    }
    return Grow(100)(moov);
  };
  const uint64_t new_moov = MakeFile({"moov"}).size() + 100 + kMovieBoxReserve;
  const std::vector<std::vector<std::string>> orders = {
      {"ftyp", "free:8", "mdat", "moov"},
      {"ftyp", "moov", "mdat"},
      {"ftyp", "mdat", "moov", "cut:5792"},
  };
  for (const auto& order : orders) {
    const std::string path = Path("again.mp4");
    const std::string before = MakeFile(order);
    SCOPED_TRACE(Layout(before));
    WriteFile(path, before);
    for (int round = 1; round <= 5; ++round) {
      SCOPED_TRACE("rewrite " + std::to_string(round));
      ASSERT_TRUE(ModifyMoov(same, path, path).ok());
      const std::string after = ReadFile(path);
      EXPECT_LE(after.size(), before.size() + 2 * new_moov) << Layout(after);
      EXPECT_EQ(MovieBoxes(after).size(), 1u);
      EXPECT_EQ(MovieBoxes(after)[0].size(), new_moov);
      EXPECT_EQ(Layout(after).find('+'), std::string::npos) << Layout(after);
      ExpectChunksIntact(after);
    }
  }
}

// A movie box of the first box's size plus `growth`, whatever the box held
// before (its padding aside).
MoovModifier Resized(int growth) {
  return [growth](AtomMOOV* moov) {
    for (int i = moov->num_children() - 1; i >= 0; --i) {
      const std::string& type = moov->child(i)->atom_type();
      if (type == "udta" || type == "uuid") moov->DeleteChild(i);
    }
    auto uuid = std::make_unique<AtomUUID>();
    uuid->user_type = std::string(16, 'x');
    uuid->payload = std::string(kUdtaSize + growth - 24, 'p');
    uuid->Update();
    moov->AddChild(std::move(uuid));
    return FormatOk();
  };
}

// Free space a few bytes larger or smaller than the new box (with its
// reserve, or without) takes it, the free space at the front included; it
// is filled by the box's own padding, whose size absorbs the difference.
TEST_F(ModifyMoovTest, FreeSpaceAFewBytesLargerOrSmallerTakesTheBox) {
  const int64_t content = static_cast<int64_t>(MakeFile({"moov"}).size()) + 100;
  const int64_t reserve = static_cast<int64_t>(kMovieBoxReserve);
  const int64_t padded = content + reserve;
  struct Case {
    int64_t slot;       // bytes of free space
    bool front;         // before the media data, else between it and the box
    bool taken;         // the box goes there, nothing appended
    int64_t box;        // the new box's size when taken
  };
  std::vector<Case> cases;
  for (bool front : {false, true}) {
    for (int d : {-9, -8, -7, -2, -1, 0, 1, 2, 7, 8, 9}) {
      // Padding absorbs the difference up to a free box after it.
      cases.push_back({padded + d, front, true, d >= 8 ? padded : padded + d});
    }
    // Without padding: exactly, or with the reserve and a free box after
    // it; 1 to 7 bytes more than the bare box cannot be covered.
    cases.push_back({content, front, true, content});
    for (int d : {1, 2, 7}) cases.push_back({content + d, front, false, 0});
    for (int d : {8, 9}) cases.push_back({content + d, front, true, content + d});
    for (int d : {-1, -8}) cases.push_back({content + d, front, false, 0});
  }
  for (const Case& c : cases) {
    const std::string free = "free:" + std::to_string(c.slot);
    const std::vector<std::string> order =
        c.front ? std::vector<std::string>{"ftyp", free, "mdat", "moov"}
                : std::vector<std::string>{"ftyp", "mdat", free, "moov"};
    const std::string before = MakeFile(order);
    SCOPED_TRACE(Layout(before));
    const std::string path = Path("slot.mp4");
    WriteFile(path, before);
    uint64_t appended = 0;
    FormatStatus status =
        ModifyMoovInPlaceWatched(Resized(100), path, [&](const UndoableWrite::Step& step) {
          if (step.kind == UndoableWrite::Step::kWrite && step.offset >= before.size()) ++appended;
        });
    ASSERT_TRUE(status.ok()) << status.message_text();
    const std::string after = ReadFile(path);
    ExpectChunksIntact(after);
    const std::vector<std::string> moovs = MovieBoxes(after);
    ASSERT_EQ(moovs.size(), 1u) << Layout(after);
    const int64_t old_moov = content - 100;
    if (c.taken) {
      EXPECT_EQ(appended, 0u) << Layout(after);
      EXPECT_EQ(static_cast<int64_t>(moovs[0].size()), c.box);
      // Free space at the end is cut off: the old box and what the new one
      // left of the slot.
      const std::string rest =
          c.slot > c.box ? " free:" + std::to_string(c.slot - c.box) : std::string();
      EXPECT_EQ(Layout(after), c.front ? "ftyp moov" + rest + " mdat" : "ftyp mdat moov");
      EXPECT_EQ(static_cast<int64_t>(after.size()),
                static_cast<int64_t>(before.size()) - old_moov - (c.front ? 0 : c.slot - c.box));
    } else {
      EXPECT_GT(appended, 0u) << Layout(after);
    }
    EXPECT_LE(after.size(), before.size() + 2 * moovs[0].size()) << Layout(after);
  }
}

// Sequences of rewrites whose boxes grow and shrink by a few bytes, or by
// more than the reserve: after each, the file has grown by two movie boxes
// at most and holds every chunk.
TEST_F(ModifyMoovTest, EverySequenceOfRewritesGrowsTheFileByTwoMovieBoxesAtMost) {
  const std::vector<std::vector<int>> sequences = {
      {100, 100, 102},           // the same box twice, then 2 bytes more
      {100, 102, 100, 102, 100},  // back and forth
      {100, 100, 600, 600, 100},  // past the reserve and back
      {100, 99, 93, 92, 91, 109},
      {-40, 100, 1000, -40, -40},
  };
  const std::vector<std::vector<std::string>> orders = {
      {"ftyp", "moov", "free:8", "mdat"},
      {"ftyp", "free:8", "mdat", "moov"},
  };
  for (const auto& order : orders) {
    for (const auto& sizes : sequences) {
      const std::string path = Path("sequence.mp4");
      const std::string before = MakeFile(order);
      WriteFile(path, before);
      std::string trail = Layout(before);
      for (int growth : sizes) {
        ASSERT_TRUE(ModifyMoov(Resized(growth), path, path).ok());
        const std::string after = ReadFile(path);
        trail += " | " + std::to_string(growth) + ": " + Layout(after);
        const std::vector<std::string> moovs = MovieBoxes(after);
        ASSERT_EQ(moovs.size(), 1u) << trail;
        EXPECT_LE(after.size(), before.size() + 2 * moovs[0].size()) << trail;
        EXPECT_EQ(Layout(after).find('+'), std::string::npos) << trail;
        ExpectChunksIntact(after);
      }
    }
  }
}

// The engine's own unfinished output: the movie box and what follows it
// are written where they lie, and the file ends with them, so no free space
// is left; media data after the movie box cannot move, and that file is
// rewritten as a user's file is.
TEST_F(ModifyMoovTest, ACompactRewriteLeavesNoFreeSpace) {
  struct Case {
    const char* name;
    std::vector<std::string> order;
    int growth;
    // "free:*" stands for the old movie box's place.
    std::string layout;
  };
  const Case cases[] = {
      {"media first, growth", {"ftyp", "free:8", "mdat", "moov"}, 300, "ftyp free:8 mdat moov"},
      {"media first, shrink", {"ftyp", "mdat", "moov"}, -30, "ftyp mdat moov"},
      {"a box after the movie box", {"ftyp", "mdat", "moov", "udta-end"}, 100,
       "ftyp mdat moov skip"},
      {"stray bytes after the last box", {"ftyp", "mdat", "moov", "cut:5792"}, 100,
       "ftyp mdat moov"},
      {"movie box first", {"ftyp", "moov", "mdat"}, 100, "ftyp free:* mdat moov"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("own.mp4");
    const std::string old_moov = MakeFile({"moov"});
    const std::string before = MakeFile(c.order);
    WriteFile(path, before);
    FormatStatus status = ModifyMoovCompactly(Grow(c.growth), path);
    ASSERT_TRUE(status.ok()) << status.message_text();
    const std::string after = ReadFile(path);
    std::string want = c.layout;
    const size_t star = want.find("free:*");
    if (star != std::string::npos) {
      want.replace(star, 6, "free:" + std::to_string(old_moov.size()));
    }
    EXPECT_EQ(Layout(after), want);
    ASSERT_EQ(MovieBoxes(after).size(), 1u);
    EXPECT_EQ(MovieBoxes(after)[0].size(), old_moov.size() + c.growth);
    ExpectChunksIntact(after);
  }
}

TEST_F(ModifyMoovTest, ALastBoxRunningToTheEndGetsItsSizeWritten) {
  std::string to_end = MakeFile({"ftyp", "moov", "mdat"});
  const size_t mdat = to_end.size() - (8 + kChunks * kChunkSize);
  to_end.replace(mdat, 4, U32(0));
  WriteFile(Path("in.mp4"), to_end);
  ASSERT_TRUE(ModifyMoov(Grow(50), Path("in.mp4"), Path("in.mp4")).ok());
  const std::string after = ReadFile(Path("in.mp4"));
  EXPECT_EQ(after.substr(mdat, 4), U32(8 + kChunks * kChunkSize));
  EXPECT_EQ(Layout(after),
            "ftyp free:" + std::to_string(MakeFile({"moov"}).size()) + " mdat moov");
  ExpectChunksIntact(after);
}

// Bytes after the last whole box are passed over only when no sample lies
// in them.
TEST_F(ModifyMoovTest, StrayBytesAfterTheLastBoxArePassedOverUnlessTheyHoldSamples) {
  struct Case {
    const char* name;
    std::string input;
    std::string copy_layout;  // empty: refused
  };
  std::string cut_media = MakeFile({"ftyp", "moov", "mdat"});
  cut_media.resize(cut_media.size() - 10);
  // The last chunk lies in a second media-data box cut short.
  std::string cut_second = MakeFile({"ftyp", "moov", "mdat", "mdat2"}, true, true);
  cut_second.resize(cut_second.size() - 10);
  const Case cases[] = {
      {"part of an appended box", MakeFile({"ftyp", "mdat", "moov", "cut:5792"}),
       "ftyp moov mdat"},
      {"three stray bytes", MakeFile({"ftyp", "moov", "mdat", "cut:3"}), "ftyp moov mdat"},
      {"media data cut short", cut_media, ""},
      {"a chunk in a box cut short", cut_second, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Path("in.mp4");
    WriteFile(in, c.input);
    MemoryBinaryReader reader(c.input);
    TopLevelAtoms top;
    ReadTopLevelAtoms(&reader, &top);
    const std::string refused = "Unreadable box at offset " + std::to_string(top.end) + " of " +
                                std::to_string(c.input.size()) + " bytes in " + in;
    for (const std::string& out : {Path("out.mp4"), in}) {
      FormatStatus status = ModifyMoov(Grow(100), in, out);
      if (c.copy_layout.empty()) {
        EXPECT_EQ(status.code(), FORMAT_FILE_FORMAT_ERROR);
        EXPECT_EQ(status.message_text(), refused);
        EXPECT_EQ(ReadFile(in), c.input);
        EXPECT_EQ(DirEntries(), std::vector<std::string>{"in.mp4"});
        continue;
      }
      ASSERT_TRUE(status.ok()) << status.message_text();
      const std::string after = ReadFile(out);
      // A copy holds only the whole boxes.
      if (out != in) EXPECT_EQ(Layout(after), c.copy_layout);
      EXPECT_EQ(Layout(after).find('+'), std::string::npos) << Layout(after);
      ExpectChunksIntact(after);
      unlink(Path("out.mp4").c_str());
    }
  }
}

// The movie boxes of a file, whole, in file order.
std::vector<std::string> MovieBoxes(const std::string& bytes) {
  MemoryBinaryReader reader(bytes);
  TopLevelAtoms top;
  ReadTopLevelAtoms(&reader, &top);
  std::vector<std::string> boxes;
  for (size_t i = 0; i < top.atoms.size(); ++i) {
    if (top.atoms[i]->atom_type() == "moov") {
      boxes.push_back(bytes.substr(top.positions[i], top.stored_sizes[i]));
    }
  }
  return boxes;
}

// Where the top-level boxes start when a file is walked by box sizes alone,
// as most readers walk it, up to a box that runs past the end.
// A movie box without the padding it keeps, which tells nothing.
std::string Unpadded(const std::string& box) {
  MemoryBinaryReader reader(box);
  std::unique_ptr<Atom> moov = ReadAtom(&reader);
  if (moov == nullptr) return box;
  for (int i = moov->num_children() - 1; i >= 0; --i) {
    if (moov->child(i)->atom_type() == "free") moov->DeleteChild(i);
  }
  MemoryBinaryWriter writer;
  if (!WriteAtom(*moov, &writer).ok()) return box;
  return writer.TakeContents();
}

std::vector<uint64_t> BoxStarts(const std::string& bytes) {
  auto get = [&bytes](uint64_t at, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
  };
  std::vector<uint64_t> starts;
  for (uint64_t at = 0; at + 8 <= bytes.size();) {
    uint64_t size = get(at, 4);
    if (size == 1) size = at + 16 <= bytes.size() ? get(at + 8, 8) : 0;
    if (size == 0 && get(at, 4) == 0) size = bytes.size() - at;
    if (size < 8 || size > bytes.size() - at) break;
    starts.push_back(at);
    at += size;
  }
  return starts;
}

// `file` as a step of a rewrite leaves it: `bytes` written at `offset`,
// growing it where needed, or cut to `offset` bytes.
void Apply(const UndoableWrite::Step& step, std::string* file) {
  if (step.kind == UndoableWrite::Step::kTruncate) {
    file->resize(step.offset);
    return;
  }
  if (file->size() < step.offset + step.bytes.size()) {
    file->resize(step.offset + step.bytes.size(), '\0');
  }
  file->replace(step.offset, step.bytes.size(), step.bytes);
}

// The first `length` bytes of what a step writes (a write torn there).
UndoableWrite::Step Part(const UndoableWrite::Step& step, size_t length) {
  UndoableWrite::Step part = step;
  part.bytes = step.bytes.substr(0, length);
  return part;
}

// [offset, end) of every free box of a file.
std::vector<std::pair<uint64_t, uint64_t>> FreeRanges(const std::string& bytes) {
  MemoryBinaryReader reader(bytes);
  TopLevelAtoms top;
  ReadTopLevelAtoms(&reader, &top);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (size_t i = 0; i < top.atoms.size(); ++i) {
    if (top.atoms[i]->atom_type() == "free") {
      ranges.push_back({top.positions[i], top.positions[i] + top.stored_sizes[i]});
    }
  }
  return ranges;
}

// Every state a crash can leave of an in-place rewrite: the steps before a
// sync are on the device, and of the steps after it any may be, writes in
// part or whole. In each, the movie box readers use (the first) is whole, is
// the old or the new one, and every chunk offset holds; the engine rewrites
// the file again. Of the old file only box headers and free space are
// overwritten, and only free space is cut off.
TEST_F(ModifyMoovTest, ACrashAtAnyStepLeavesAWholeMovieBox) {
  struct Case {
    const char* name;
    std::vector<std::string> order;
  };
  // Free space that a movie box grown by 100 fills exactly, or with room
  // for a free box of 40 bytes after it.
  const uint64_t grown = MakeFile({"moov"}).size() + 100;
  const std::string fits = "free:" + std::to_string(grown);
  const std::string room = "free:" + std::to_string(grown + 40);
  const std::string part = "free:" + std::to_string(grown - 60);
  const Case cases[] = {
      {"movie box first", {"ftyp", "moov", "free:40", "mdat"}},
      {"media first", {"ftyp", "mdat", "moov", "udta-end"}},
      {"stray bytes after the last box", {"ftyp", "mdat", "moov", "cut:5792"}},
      {"a stale movie box after the media", {"ftyp", "moov", "mdat", "moov"}},
      // Free space that the new box takes; the old one, last, is cut off.
      {"a free box the new one fills", {"ftyp", "mdat", fits.c_str(), "moov"}},
      {"a free box with room to spare", {"ftyp", room.c_str(), "mdat", "moov"}},
      {"two free boxes taken as one", {"ftyp", "mdat", part, "free:60", "moov"}},
      {"free space between two movie boxes", {"ftyp", "moov", "mdat", room.c_str(), "moov"}},
      {"free space too small, stray bytes", {"ftyp", "mdat", part, "moov", "cut:5792"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("in_place.mp4");
    const std::string before = MakeFile(c.order);
    WriteFile(path, before);
    // Steps grouped by the sync that ends them.
    std::vector<std::vector<UndoableWrite::Step>> groups(1);
    FormatStatus status = ModifyMoovInPlaceWatched(
        Grow(100), path, [&groups](const UndoableWrite::Step& step) {
          if (step.kind == UndoableWrite::Step::kSync) {
            groups.emplace_back();
          } else {
            groups.back().push_back(step);
          }
        });
    ASSERT_TRUE(status.ok()) << status.message_text();
    const std::string after = ReadFile(path);
    ASSERT_TRUE(groups.back().empty()) << "every step is synced";
    groups.pop_back();
    ASSERT_GE(groups.size(), 2u);

    // A box met when walking by sizes starts where a box was, once a group
    // of steps is synced.
    std::vector<uint64_t> known = BoxStarts(before);
    for (uint64_t start : BoxStarts(after)) known.push_back(start);
    known.push_back(before.size());
    {
      MemoryBinaryReader reader(before);
      TopLevelAtoms top;
      ReadTopLevelAtoms(&reader, &top);
      known.push_back(top.end);
    }
    {
      std::string synced = before;
      for (const auto& group : groups) {
        for (const UndoableWrite::Step& step : group) Apply(step, &synced);
        for (uint64_t start : BoxStarts(synced)) known.push_back(start);
      }
    }
    const std::vector<std::string> old_moovs = MovieBoxes(before);
    const std::vector<std::string> new_moovs = MovieBoxes(after);
    ASSERT_EQ(new_moovs.size(), 1u) << "one movie box once the rewrite is done";
    // Bytes outside the free boxes of the file as synced before each group
    // that a step overwrites: headers only. (A box appended and then moved
    // into the space before it frees one more box.)
    uint64_t overwritten = 0;
    {
      std::string synced = before;
      for (const auto& group : groups) {
        const auto free_ranges = FreeRanges(synced);
        for (const UndoableWrite::Step& step : group) {
          if (step.kind != UndoableWrite::Step::kWrite) continue;
          for (uint64_t at = step.offset;
               at < step.offset + step.bytes.size() && at < synced.size(); ++at) {
            const bool in_free = std::any_of(free_ranges.begin(), free_ranges.end(),
                                             [at](const std::pair<uint64_t, uint64_t>& r) {
                                               return at >= r.first && at < r.second;
                                             });
            if (!in_free) ++overwritten;
          }
        }
        for (const UndoableWrite::Step& step : group) Apply(step, &synced);
      }
    }
    EXPECT_LE(overwritten, 16u * (old_moovs.size() + 2)) << "only headers are overwritten";

    std::string synced = before;
    for (size_t g = 0; g < groups.size(); ++g) {
      const std::vector<UndoableWrite::Step>& group = groups[g];
      int combinations = 1;
      for (size_t i = 0; i < group.size(); ++i) combinations *= 3;
      for (int mask = 0; mask < combinations; ++mask) {
        // Each step of the group: not on the device, a write's first half,
        // or whole.
        std::string state = synced;
        std::string landed;
        bool torn_cut = false;
        for (size_t i = 0, m = mask; i < group.size(); ++i, m /= 3) {
          const UndoableWrite::Step& step = group[i];
          if (m % 3 == 1 && step.kind == UndoableWrite::Step::kTruncate) torn_cut = true;
          if (m % 3 == 1) Apply(Part(step, step.bytes.size() / 2), &state);
          if (m % 3 == 2) Apply(step, &state);
          landed += std::to_string(m % 3);
        }
        if (torn_cut) continue;  // a cut lands whole or not at all
        SCOPED_TRACE("sync group " + std::to_string(g) + ", steps landed " + landed);
        const std::vector<std::string> moovs = MovieBoxes(state);
        ASSERT_FALSE(moovs.empty());
        // The box appended first may move into the space before it: the
        // same box with other padding.
        EXPECT_TRUE(moovs[0] == old_moovs[0] || Unpadded(moovs[0]) == Unpadded(new_moovs[0]));
        ExpectChunksIntact(state);
        for (uint64_t start : BoxStarts(state)) {
          EXPECT_NE(std::find(known.begin(), known.end(), start), known.end())
              << "a box read inside another at offset " << start;
        }
        WriteFile(path, state);
        FormatStatus again = ModifyMoov(Grow(0), path, path);
        ASSERT_TRUE(again.ok()) << again.message_text();
        const std::string rewritten = ReadFile(path);
        EXPECT_EQ(MovieBoxes(rewritten).size(), 1u);
        EXPECT_EQ(Layout(rewritten).find('+'), std::string::npos) << Layout(rewritten);
        ExpectChunksIntact(rewritten);
      }
      for (const UndoableWrite::Step& step : group) {
        if (step.kind == UndoableWrite::Step::kTruncate) {
          // What is cut off is free space once the steps before are synced.
          for (uint64_t start : BoxStarts(synced)) {
            if (start < step.offset) continue;
            EXPECT_EQ(synced.substr(start + 4, 4), "free") << "cut off at " << start;
          }
        }
        Apply(step, &synced);
      }
    }
    EXPECT_EQ(synced, after);
  }
}

// The user's cache folder (where records are written) at `folder` while it
// lives, removed with it.
class ScopedCacheFolder {
 public:
  explicit ScopedCacheFolder(const std::string& folder) : folder_(folder) {
    const char* had = getenv("XDG_CACHE_HOME");
    had_ = had != nullptr;
    if (had_) saved_ = had;
    setenv("XDG_CACHE_HOME", folder.c_str(), 1);
  }
  ~ScopedCacheFolder() {
    std::system(("rm -rf '" + folder_ + "'").c_str());
    if (had_) {
      setenv("XDG_CACHE_HOME", saved_.c_str(), 1);
    } else {
      unsetenv("XDG_CACHE_HOME");
    }
  }

 private:
  std::string folder_;
  bool had_ = false;
  std::string saved_;
};

// A rewrite in place whose process ends at any step (killed: every write
// landed; a power cut: the writes since the last sync lost, or the last
// one torn) leaves a record that the next sweep settles: exactly one movie
// box, the new one where it was whole, else the old one, every chunk
// offset holding, and no record left.
TEST_F(ModifyMoovTest, ARewriteCutShortIsSettledToOneMovieBox) {
  const ScopedCacheFolder cache(Path("cache"));
  const uint64_t grown = MakeFile({"moov"}).size() + 100;
  const std::string fits = "free:" + std::to_string(grown + kMovieBoxReserve);
  const std::string part = "free:" + std::to_string(grown + kMovieBoxReserve - 60);
  const std::vector<std::vector<std::string>> layouts = {
      {"ftyp", "moov", "free:40", "mdat"},
      {"ftyp", "mdat", "moov", "udta-end"},
      {"ftyp", "mdat", "moov", "cut:5792"},
      {"ftyp", "moov", "mdat", "moov"},
      {"ftyp", "mdat", fits, "moov"},
      {"ftyp", "mdat", part, "free:60", "moov"},
  };
  enum Cut { kKilled, kUnsyncedLost, kLastWriteTorn };
  for (const auto& order : layouts) {
    const std::string path = Path("in_place.mp4");
    const std::string before = MakeFile(order);
    WriteFile(path, before);
    std::vector<UndoableWrite::Step> steps;
    ASSERT_TRUE(ModifyMoovInPlaceWatched(Grow(100), path, [&](const UndoableWrite::Step& step) {
                  steps.push_back(step);
                }).ok());
    const std::string new_moov = Unpadded(MovieBoxes(ReadFile(path))[0]);
    const std::string old_moov = Unpadded(MovieBoxes(before)[0]);
    ASSERT_NE(new_moov, old_moov);
    for (size_t k = 0; k < steps.size(); ++k) {
      for (const Cut cut : {kKilled, kUnsyncedLost, kLastWriteTorn}) {
        if (cut != kKilled && steps[k].kind == UndoableWrite::Step::kSync) continue;
        if (cut == kLastWriteTorn && steps[k].kind != UndoableWrite::Step::kWrite) continue;
        SCOPED_TRACE(Layout(before) + ", ended after step " + std::to_string(k) + ", cut " +
                     std::to_string(cut));
        WriteFile(path, before);
        const pid_t child = fork();
        if (child == 0) {
          size_t count = 0;
          ModifyMoovInPlaceWatched(Grow(100), path, [&](const UndoableWrite::Step&) {
            if (count++ == k) _exit(0);
          });
          _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (cut != kKilled) {
          // What reached the device: every step up to the last sync, and
          // the steps after it as the cut leaves them.
          std::string state = before;
          size_t synced = 0;
          for (size_t i = 0; i < k; ++i) {
            if (steps[i].kind == UndoableWrite::Step::kSync) synced = i + 1;
          }
          for (size_t i = 0; i < synced; ++i) Apply(steps[i], &state);
          if (cut == kLastWriteTorn) {
            for (size_t i = synced; i < k; ++i) Apply(steps[i], &state);
            Apply(Part(steps[k], steps[k].bytes.size() / 2), &state);
          }
          WriteFile(path, state);
        }
        const std::string left = ReadFile(path);
        bool new_whole = false;
        for (const std::string& box : MovieBoxes(left)) new_whole = new_whole || Unpadded(box) == new_moov;
        SweepRecordedFiles();
        const std::string settled = ReadFile(path);
        const std::vector<std::string> moovs = MovieBoxes(settled);
        ASSERT_EQ(moovs.size(), 1u) << Layout(left) << " -> " << Layout(settled);
        EXPECT_EQ(Unpadded(moovs[0]), new_whole ? new_moov : old_moov) << Layout(left);
        if (Layout(left).find('+') == std::string::npos) {
          EXPECT_EQ(Layout(settled).find('+'), std::string::npos) << Layout(settled);
        }
        ExpectChunksIntact(settled);
        EXPECT_TRUE(ReadFileRecords().empty());
      }
    }
  }
}

// Another process's rewrite of the same file is waited for, and, once that
// process was killed midway, settled to one movie box before a rewrite in
// place reads the file: the two never write it at once.
TEST_F(ModifyMoovTest, ARewriteInPlaceWaitsForAnotherWriterOfTheFile) {
  const ScopedCacheFolder cache(Path("cache"));
  const std::string path = Path("in_place.mp4");
  WriteFile(path, MakeFile({"ftyp", "mdat", "moov"}));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    size_t count = 0;
    ModifyMoovInPlaceWatched(Grow(100), path, [&](const UndoableWrite::Step&) {
      if (count++ != 1) return;
      if (write(ready[1], "r", 1) != 1) _exit(2);
      for (;;) pause();
    });
    _exit(1);
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  const std::string cut = ReadFile(path);
  ASSERT_EQ(ReadFileRecords().size(), 1u) << "the other writer recorded its rewrite";
  std::atomic<bool> returned{false};
  FormatStatus status = FormatOk();
  std::thread rewriting([&] {
    status = ModifyMoov(Grow(0), path, path);
    returned.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned.load()) << "rewrote the file while another writer held it";
  EXPECT_EQ(ReadFile(path), cut) << "nothing written meanwhile";
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  rewriting.join();
  ASSERT_TRUE(status.ok()) << status.message_text();
  const std::string after = ReadFile(path);
  EXPECT_EQ(MovieBoxes(after).size(), 1u) << Layout(after);
  ExpectChunksIntact(after);
  EXPECT_TRUE(ReadFileRecords().empty());
}

// A cut rewrite is settled only where the file is, byte for byte, in a
// state the rewrite leaves: a file the user wrote over it, a movie box
// changed since, or a record that names another place, is left as it is.
TEST_F(ModifyMoovTest, ASettleActsOnlyOnTheFileItRewrote) {
  const ScopedCacheFolder cache(Path("cache"));
  const std::string path = Path("in_place.mp4");
  const std::string before = MakeFile({"ftyp", "mdat", "moov"});
  // The process ends once the new box is appended (the first step), before
  // the earlier one is freed: two movie boxes, the new one whole.
  const auto cut_rewrite = [&]() {
    WriteFile(path, before);
    const pid_t child = fork();
    if (child == 0) {
      ModifyMoovInPlaceWatched(Grow(100), path, [](const UndoableWrite::Step&) { _exit(0); });
      _exit(1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  cut_rewrite();
  const std::string cut = ReadFile(path);
  ASSERT_EQ(MovieBoxes(cut).size(), 2u) << Layout(cut);
  const std::string old_moov = MovieBoxes(before)[0];
  const std::string new_moov = MovieBoxes(cut)[1];
  const size_t old_at = cut.find(old_moov);
  const size_t new_at = cut.rfind(new_moov);
  // Another clip padded with a free box to the size the cut left.
  std::string other = MakeFile({"ftyp", "moov", "mdat"});
  other += Box("free", std::string(cut.size() - other.size() - 8, 'o'));
  ASSERT_EQ(other.size(), cut.size());
  std::string retitled = cut;
  retitled[old_at + old_moov.size() - 10] = 'T';
  std::string torn = cut.substr(0, new_at + new_moov.size() / 2);

  struct Case {
    const char* name;
    std::string file;        // what the file holds when the sweep comes
    std::string record_at;   // the record's new box offset, "" as written
    std::string settled_to;  // the movie box left; "" for the file untouched
    // Written as the previous release wrote it: no proof of the earlier box.
    bool earlier_form = false;
  };
  const Case cases[] = {
      {"as the cut left it", cut, "", new_moov},
      {"the new box cut short by a power cut", torn, "", old_moov},
      {"another clip copied over it, of the size the cut left", other, "", ""},
      {"its earlier movie box changed since (a title)", retitled, "", ""},
      {"the record's offset changed, into the earlier box",
       cut, std::to_string(old_at + 16), ""},
      {"the record's offset changed, past the end", cut, std::to_string(new_at + 9000), ""},
      {"a record of the previous release, the new box whole", cut, "", new_moov, true},
      {"a record of the previous release, the new box cut short", torn, "", "", true},
      // Gone from its disk, which keeps its files' numbers: nothing waits.
      {"the file removed", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cut_rewrite();
    const std::map<std::string, FileRecord> records = ReadFileRecords();
    ASSERT_EQ(records.size(), 1u);
    if (c.earlier_form) {
      const std::string name = records.begin()->first;
      std::string text = ReadFile(name);
      text.replace(0, text.find('\n'), "DIOPTRA Lathe file record 5");
      const size_t proof = text.find("\nrewrite-proof ");
      ASSERT_NE(proof, std::string::npos) << text;
      text.erase(proof + 1, text.rfind("end\n") - proof - 1);
      WriteFile(name, text);
      FileRecord read;
      ASSERT_TRUE(ParseFileRecord(text, &read)) << text;
    }
    if (!c.record_at.empty()) {
      const std::string name = records.begin()->first;
      std::string text = ReadFile(name);
      const std::string key = "\nrewrite-at " + std::to_string(new_at) + "\n";
      const size_t at = text.find(key);
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, key.size(), "\nrewrite-at " + c.record_at + "\n");
      WriteFile(name, text);
    }
    WriteFile(path, c.file);
    if (c.file.empty()) unlink(path.c_str());
    SweepRecordedFiles();
    if (c.file.empty()) {
      EXPECT_TRUE(ReadFileRecords().empty());
      continue;
    }
    const std::string after = ReadFile(path);
    if (c.settled_to.empty()) {
      EXPECT_EQ(after, c.file) << Layout(c.file) << " -> " << Layout(after);
    } else {
      const std::vector<std::string> moovs = MovieBoxes(after);
      ASSERT_EQ(moovs.size(), 1u) << Layout(after);
      EXPECT_EQ(Unpadded(moovs[0]), Unpadded(c.settled_to)) << Layout(after);
      ExpectChunksIntact(after);
      EXPECT_TRUE(ReadFileRecords().empty());
    }
    // What a record left waiting names is not this test's next case.
    for (const auto& left : ReadFileRecords()) unlink(left.first.c_str());
  }
}

// A rewrite whose record cannot be written does not begin: no sweep could
// settle it, were its process to end midway.
TEST_F(ModifyMoovTest, ARewriteThatCannotBeRecordedIsRefused) {
  const ScopedCacheFolder cache(Path("cache"));
  const std::string path = Path("in_place.mp4");
  const std::string before = MakeFile({"ftyp", "mdat", "moov"});
  WriteFile(path, before);
  FormatStatus status = FormatOk();
  {
    // No file may grow: the record is not written.
    FileSizeLimit limit(1);
    status = ModifyMoov(Grow(100), path, path);
  }
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message_text().find("cannot be recorded"), std::string::npos)
      << status.message_text();
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_TRUE(ReadFileRecords().empty());
  ASSERT_TRUE(ModifyMoov(Grow(100), path, path).ok()) << "recorded, it goes ahead";
  EXPECT_EQ(MovieBoxes(ReadFile(path)).size(), 1u);
}

TEST_F(ModifyMoovTest, CopyModePutsTheMovieBoxFirstAndShiftsChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> order;
    bool split;
    int growth;
    std::string layout;
  };
  const Case cases[] = {
      {"media first", {"ftyp", "mdat", "moov"}, false, 0, "ftyp moov mdat"},
      {"media first with growth", {"ftyp", "free:40", "mdat", "moov"}, false, 256,
       "ftyp free:40 moov mdat"},
      {"movie first with growth", {"ftyp", "moov", "mdat"}, false, 256, "ftyp moov mdat"},
      {"movie first, shrink", {"ftyp", "moov", "free:64", "mdat"}, false, -30,
       "ftyp moov free:64 mdat"},
      {"two media boxes before the movie box", {"ftyp", "mdat", "mdat2", "moov"}, true, 100,
       "ftyp moov mdat mdat"},
      // The first media box moves by the new movie box's size, the second
      // by the movie box's growth.
      {"media on both sides, growth", {"ftyp", "free:40", "mdat", "moov", "mdat2"}, true, 100,
       "ftyp free:40 moov mdat mdat"},
      {"media on both sides, shrink", {"ftyp", "mdat", "moov", "mdat2"}, true, -30,
       "ftyp moov mdat mdat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Path("in.mp4");
    const std::string out = Path("out.mp4");
    const std::string before = MakeFile(c.order, true, c.split);
    WriteFile(in, before);
    FormatStatus status = ModifyMoov(Grow(c.growth), in, out);
    ASSERT_TRUE(status.ok()) << status.message_text();
    EXPECT_EQ(ReadFile(in), before);
    const std::string after = ReadFile(out);
    EXPECT_EQ(Layout(after), c.layout);
    ExpectChunksIntact(after);
    EXPECT_EQ(DirEntries(), (std::vector<std::string>{"in.mp4", "out.mp4"}));
    unlink(out.c_str());
  }
}

TEST_F(ModifyMoovTest, CopyModeSettlesShiftAfterSwitchingTo64BitOffsets) {
  // Chunk offsets near 2^32 (outside this small file) switch the table to
  // 64-bit entries, which grows the movie box by 4 bytes per chunk: the
  // media data moves by that too, and so must the offsets.
  const uint32_t kNear = 4294967296u - 100u;
  const std::string moov =
      Box("moov", Trak("vide", Box("avc1", testing::VisualEntryFields(2, 2)),
                       Stco({kNear, kNear + 10})) +
                      Box("udta", std::string(kUdtaSize - 8, 'u')));
  const std::string file = Ftyp() + moov + Box("mdat", "data");
  WriteFile(Path("in.mp4"), file);
  ASSERT_TRUE(ModifyMoov(Grow(200), Path("in.mp4"), Path("out.mp4")).ok());
  MemoryBinaryReader reader(ReadFile(Path("out.mp4")));
  TopLevelAtoms top;
  ReadTopLevelAtoms(&reader, &top);
  ASSERT_TRUE(top.whole());
  auto* out_moov = static_cast<AtomMOOV*>(top.atoms[1].get());
  AtomSTCO* co64 = FindChild<AtomSTCO>(*out_moov->tracks()[0]->atom_stbl());
  ASSERT_NE(co64, nullptr);
  EXPECT_EQ(co64->atom_type(), "co64");
  const uint64_t shift = 200 + 2 * 4;
  EXPECT_EQ(co64->chunk_offsets()[0], kNear + shift);
  EXPECT_EQ(co64->chunk_offsets()[1], kNear + 10 + shift);
  EXPECT_EQ(top.positions[2] - (Ftyp().size() + moov.size()), shift);
}

TEST_F(ModifyMoovTest, SameFileByAnotherPathIsRewrittenInPlace) {
  const std::string path = Path("clip.mp4");
  symlink(path.c_str(), Path("link.mp4").c_str());
  link(path.c_str(), Path("hard.mp4").c_str());
  const std::vector<std::string> others = {dir_ + "/./clip.mp4", dir_ + "//clip.mp4",
                                           Path("link.mp4")};
  for (const std::string& other : others) {
    SCOPED_TRACE(other);
    unlink(Path("hard.mp4").c_str());
    WriteFile(path, MakeFile({"ftyp", "mdat", "moov"}));
    link(path.c_str(), Path("hard.mp4").c_str());
    for (const std::string& output : {other, Path("hard.mp4")}) {
      ASSERT_TRUE(ModifyMoov([](AtomMOOV*) { return FormatOk(); }, path, output).ok());
      const std::string after = ReadFile(path);
      // Rewritten in place (a copy would have put the movie box first); the
      // second time into the space the first one freed.
      const std::string layout = Layout(after);
      EXPECT_EQ(layout.rfind("ftyp mdat ", 0), 0u) << layout;
      EXPECT_EQ(layout.substr(layout.size() - 5), " moov") << layout;
      ExpectChunksIntact(after);
    }
  }
  struct stat st;
  ASSERT_EQ(lstat(Path("link.mp4").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(ModifyMoovTest, FailuresLeaveInputAndExistingOutputAlone) {
  const std::string out = Path("out.mp4");
  struct Case {
    const char* name;
    std::string input;
    MoovModifier modifier;
    FormatErrorCode code;
    std::string message;
  };
  // "%s" stands for the input's path.
  const Case cases[] = {
      {"no media data", Ftyp() + Box("moov", VideoTrak({0})), Grow(0), FORMAT_FILE_FORMAT_ERROR,
       "Invalid video file: no media data box (mdat) in %s"},
      {"no movie box", Ftyp() + Box("mdat", "x"), Grow(0), FORMAT_FILE_FORMAT_ERROR,
       "Invalid video file: no movie box (moov) in %s"},
      {"unreadable box", Ftyp() + Box("mdat", "x") + U32(3) + "junk", Grow(0),
       FORMAT_FILE_FORMAT_ERROR, "Unreadable box at offset 33 of 41 bytes in %s"},
      {"modifier fails", MakeFile({"ftyp", "moov", "mdat"}),
       [](AtomMOOV*) { return FormatStatus(FORMAT_UNEXPECTED_ERROR, "no thanks"); },
       FORMAT_UNEXPECTED_ERROR, "no thanks"},
      {"moving media without a chunk table", MakeFile({"ftyp", "mdat", "moov"}, false), Grow(0),
       FORMAT_FILE_FORMAT_ERROR, "track does not contain stco atom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("in.mp4"), c.input);
    WriteFile(out, "keep me");
    FormatStatus copy = ModifyMoov(c.modifier, Path("in.mp4"), out);
    EXPECT_EQ(copy.code(), c.code);
    std::string want = c.message;
    if (want.find("%s") != std::string::npos) want.replace(want.find("%s"), 2, Path("in.mp4"));
    EXPECT_EQ(copy.message_text(), want);
    EXPECT_EQ(ReadFile(out), "keep me");
    EXPECT_EQ(ReadFile(Path("in.mp4")), c.input);
    // In place the media data never moves, so chunk tables are not needed.
    if (std::string(c.name) != "moving media without a chunk table") {
      FormatStatus in_place = ModifyMoov(c.modifier, Path("in.mp4"), Path("in.mp4"));
      EXPECT_EQ(in_place.code(), c.code);
      EXPECT_EQ(ReadFile(Path("in.mp4")), c.input);
    }
    EXPECT_EQ(DirEntries(), (std::vector<std::string>{"in.mp4", "out.mp4"}));
  }
}

// A fragmented file: ftyp, moov (a video track with an empty chunk table),
// optionally a free box, kFragments pairs of moof (one traf whose tfhd holds
// the moof's own position as base data offset, unless `moof_relative`) and
// mdat (one chunk), then mfra with a tfra of the given version pointing at
// every moof, and mfro.
constexpr int kFragments = 3;

std::string Fragment(uint64_t position, int index, bool moof_relative) {
  const std::string tfhd =
      moof_relative ? testing::FullBox("tfhd", 0, 0x020000, U32(1))
                    : testing::FullBox("tfhd", 0, 0x000001, U32(1) + U64(position));
  const std::string traf = Box("traf", tfhd + testing::FullBox("trun", 0, 0, U32(0)));
  const std::string moof = Box("moof", testing::FullBox("mfhd", 0, 0, U32(index + 1)) + traf);
  return moof + Box("mdat", Chunk(index));
}

std::string FragmentedFile(int free_size, int tfra_version, bool moof_relative,
                           uint64_t fake_offset = 0) {
  std::string file = Ftyp() + Box("moov", VideoTrak({}) + Box("udta", std::string(kUdtaSize - 8, 'u')));
  if (free_size > 0) file += Box("free", std::string(free_size - 8, 'f'));
  std::vector<uint64_t> moofs;
  for (int i = 0; i < kFragments; ++i) {
    moofs.push_back(file.size());
    file += Fragment(file.size(), i, moof_relative);
  }
  std::string entries;
  for (uint64_t moof : moofs) {
    const uint64_t offset = fake_offset != 0 ? fake_offset : moof;
    entries += tfra_version == 1 ? U64(0) + U64(offset) : U32(0) + U32(static_cast<uint32_t>(offset));
    entries += testing::U8(1) + testing::U8(1) + testing::U8(1);
  }
  const std::string tfra = testing::FullBox("tfra", static_cast<uint8_t>(tfra_version), 0,
                                            U32(1) + U32(0) + U32(kFragments) + entries);
  const std::string mfro = testing::FullBox("mfro", 0, 0, U32(static_cast<uint32_t>(8 + tfra.size() + 16)));
  return file + Box("mfra", tfra + mfro);
}

uint64_t GetBE(const std::string& bytes, uint64_t at, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// Every fragment's base data offset is its moof's position, each moof is
// followed by its chunk, and the index points at the moofs in order.
void ExpectFragmentsIntact(const std::string& bytes, int tfra_version, bool moof_relative) {
  MemoryBinaryReader reader(bytes);
  TopLevelAtoms top;
  ReadTopLevelAtoms(&reader, &top);
  ASSERT_TRUE(top.whole());
  std::vector<uint64_t> moofs;
  uint64_t mfra = 0;
  for (size_t i = 0; i < top.atoms.size(); ++i) {
    const std::string& type = top.atoms[i]->atom_type();
    if (type == "moof") {
      const uint64_t p = top.positions[i];
      moofs.push_back(p);
      // moof header, mfhd, traf header, tfhd header, version and flags,
      // track id.
      if (!moof_relative) EXPECT_EQ(GetBE(bytes, p + 8 + 16 + 8 + 8 + 4 + 4, 8), p);
      ASSERT_LT(i + 1, top.atoms.size());
      EXPECT_EQ(bytes.substr(top.positions[i + 1] + 8, kChunkSize),
                Chunk(static_cast<int>(moofs.size()) - 1));
    }
    if (type == "mfra") mfra = top.positions[i];
  }
  ASSERT_EQ(moofs.size(), static_cast<size_t>(kFragments));
  ASSERT_NE(mfra, 0u);
  const int wide = tfra_version == 1 ? 8 : 4;
  for (int i = 0; i < kFragments; ++i) {
    const uint64_t entry = mfra + 8 + 8 + 16 + i * (2 * wide + 3);
    EXPECT_EQ(GetBE(bytes, entry + wide, wide), moofs[i]) << "index entry " << i;
  }
}

TEST_F(ModifyMoovTest, FragmentedFilesKeepEveryFragmentOffset) {
  struct Case {
    const char* name;
    bool in_place;
    int free_size;
    int growth;
    int tfra_version;
    bool moof_relative;
    std::string layout;
  };
  const std::string fragments = " moof mdat moof mdat moof mdat mfra";
  const Case cases[] = {
      {"copy, growth", false, 0, 100, 1, false, "ftyp moov" + fragments},
      {"copy, shrink, 32-bit index", false, 0, -30, 0, false, "ftyp moov" + fragments},
      {"copy, offsets relative to each moof", false, 0, 100, 1, true, "ftyp moov" + fragments},
      {"copy, keeps a free box", false, 200, 100, 1, false, "ftyp moov free:200" + fragments},
      // The fragments must stay behind the movie box: the whole file is
      // rewritten.
      {"in place, no room", true, 0, 100, 1, false, "ftyp moov" + fragments},
      {"in place, shrink too small for a free box", true, 0, -3, 0, false,
       "ftyp moov" + fragments},
      {"in place, a free box that would absorb the growth", true, 200, 100, 1, false,
       "ftyp moov free:200" + fragments},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = FragmentedFile(c.free_size, c.tfra_version, c.moof_relative);
    ExpectFragmentsIntact(before, c.tfra_version, c.moof_relative);
    WriteFile(Path("in.mp4"), before);
    const std::string out = c.in_place ? Path("in.mp4") : Path("out.mp4");
    FormatStatus status = ModifyMoov(Grow(c.growth), Path("in.mp4"), out);
    ASSERT_TRUE(status.ok()) << status.message_text();
    const std::string after = ReadFile(out);
    EXPECT_EQ(Layout(after), c.layout);
    ExpectFragmentsIntact(after, c.tfra_version, c.moof_relative);
    if (!c.in_place) EXPECT_EQ(ReadFile(Path("in.mp4")), before);
    const std::vector<std::string> files =
        c.in_place ? std::vector<std::string>{"in.mp4"}
                   : std::vector<std::string>{"in.mp4", "out.mp4"};
    EXPECT_EQ(DirEntries(), files);
    unlink(Path("out.mp4").c_str());
  }
}

TEST_F(ModifyMoovTest, FragmentedFilesItCannotRewriteAreLeftAlone) {
  struct Case {
    const char* name;
    std::string input;
    const char* message_part;
  };
  std::string fragments_first = FragmentedFile(0, 1, true);
  {
    // Move the movie box behind the first fragment.
    MemoryBinaryReader reader(fragments_first);
    TopLevelAtoms top;
    ReadTopLevelAtoms(&reader, &top);
  ASSERT_TRUE(top.whole());
    const std::string moov = fragments_first.substr(top.positions[1], top.stored_sizes[1]);
    const uint64_t second = top.positions[3];
    fragments_first = fragments_first.substr(0, top.positions[1]) +
                      fragments_first.substr(top.positions[2], second - top.positions[2]) + moov +
                      fragments_first.substr(second);
  }
  const Case cases[] = {
      {"a 32-bit index entry that would overflow", FragmentedFile(0, 0, false, 4294967290u),
       "does not fit its 32-bit field"},
      {"fragments before the movie box", fragments_first,
       "Movie fragments before the movie box are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("in.mp4"), c.input);
    for (const std::string& out : {Path("out.mp4"), Path("in.mp4")}) {
      FormatStatus status = ModifyMoov(Grow(100), Path("in.mp4"), out);
      EXPECT_EQ(status.code(), FORMAT_FILE_FORMAT_ERROR);
      EXPECT_NE(status.message_text().find(c.message_part), std::string::npos)
          << status.message_text();
      EXPECT_EQ(ReadFile(Path("in.mp4")), c.input);
      EXPECT_EQ(DirEntries(), std::vector<std::string>{"in.mp4"});
    }
  }
}

// As every output written anew: the name given gets the rewritten file, the
// other hard links keep the file as it was.
TEST_F(ModifyMoovTest, FragmentedFileWithOtherHardLinksIsRewrittenUnderItsNameOnly) {
  const std::string before = FragmentedFile(0, 1, false);
  WriteFile(Path("in.mp4"), before);
  ASSERT_EQ(link(Path("in.mp4").c_str(), Path("other.mp4").c_str()), 0);
  FormatStatus status = ModifyMoov(Grow(100), Path("in.mp4"), Path("in.mp4"));
  ASSERT_TRUE(status.ok()) << status.message_text();
  EXPECT_EQ(ReadFile(Path("other.mp4")), before);
  ExpectFragmentsIntact(ReadFile(Path("in.mp4")), 1, false);
}

TEST_F(ModifyMoovTest, CheckVideoFileNamesTheCause) {
  mkdir(Path("folder.mp4").c_str(), 0755);
  const std::string audio = Ftyp() +
                            Box("moov", testing::Trak("soun", Box("mp4a", std::string(28, '\0')),
                                                      Stco({}))) +
                            Box("mdat", "x");
  std::string truncated = MakeFile({"ftyp", "moov", "mdat"});
  truncated.resize(truncated.size() - 10);
  struct Case {
    const char* name;
    std::string content;  // none: not written
    std::string path;
    std::string message;  // "%s": the path
  };
  const Case cases[] = {
      {"missing", "", Path("missing.mp4"), "Cannot read video file: %s: No such file or directory"},
      {"folder", "", Path("folder.mp4"), "Cannot read video file: %s: Is a directory"},
      {"audio only", audio, Path("audio.mp4"), "File has no video track: %s"},
      {"truncated media data", truncated, Path("cut.mp4"),
       "Unreadable box at offset " + std::to_string(Ftyp().size() + MakeFile({"moov"}).size()) +
           " of " + std::to_string(truncated.size()) + " bytes in %s"},
      {"text", "Just some words, not a video at all.\n", Path("notes.mp4"),
       "Unreadable box at offset 0 of 37 bytes in %s"},
      {"video", MakeFile({"ftyp", "moov", "mdat"}), Path("fine.mp4"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) WriteFile(c.path, c.content);
    std::string want = c.message;
    if (want.find("%s") != std::string::npos) want.replace(want.find("%s"), 2, c.path);
    EXPECT_EQ(CheckVideoFile(c.path).message_text(), want);
  }
  rmdir(Path("folder.mp4").c_str());
}

TEST_F(ModifyMoovTest, TemporaryFilesDoNotOutliveTheProcess) {
  // A child process that exits while its rewrite's temporary file exists
  // (the host calling exit() while a worker copies).
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string temp = Path(".out.mp4.XXXXXX");
    NewFile temp_file, kept_file;
    const int fd = CreateRegisteredTempFile(&temp, &temp_file);
    if (fd < 0 || write(fd, "partial", 7) != 7) _exit(2);
    std::string kept = Path(".kept.XXXXXX");
    if (CreateRegisteredTempFile(&kept, &kept_file) < 0) _exit(3);
    ForgetTempFile(kept_file);  // renamed into place, say
    exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::vector<std::string> left = DirEntries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".kept.", 0), 0u);

  // In this process: removal on demand, and forgotten files stay.
  std::string a = Path("a.XXXXXX");
  std::string b = Path("b.XXXXXX");
  NewFile a_file, b_file;
  close(CreateRegisteredTempFile(&a, &a_file));
  close(CreateRegisteredTempFile(&b, &b_file));
  ForgetTempFile(b_file);
  EXPECT_EQ(RemoveRegisteredTempFiles(), 1);
  EXPECT_NE(access(b.c_str(), F_OK), -1);
  EXPECT_EQ(access(a.c_str(), F_OK), -1);
}

// Restores the process-wide copy method when a test ends.
class CopyMethodScope {
 public:
  explicit CopyMethodScope(FileCopyMethod method) : old_(FirstFileCopyMethod()) {
    SetFirstFileCopyMethod(method);
  }
  ~CopyMethodScope() { SetFirstFileCopyMethod(old_); }

 private:
  FileCopyMethod old_;
};

TEST_F(ModifyMoovTest, EveryCopyMethodWritesTheSameBytes) {
  // Media data large enough for several buffers and an odd size, on both
  // sides of the movie box.
  std::string big(9 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string plain = MakeFile({"ftyp", "mdat", "moov", "mdat2"}, true, true);
  const std::string before = plain + Box("skip", big);
  WriteFile(Path("in.mp4"), before);
  std::string reference;
  for (FileCopyMethod method : {FileCopyMethod::kCopyFileRange, FileCopyMethod::kSendfile,
                                FileCopyMethod::kBuffered}) {
    SCOPED_TRACE(static_cast<int>(method));
    CopyMethodScope scope(method);
    const uint64_t copied_before = FileBytesCopiedBy(method);
    ASSERT_TRUE(ModifyMoov(Grow(100), Path("in.mp4"), Path("out.mp4")).ok());
    const std::string after = ReadFile(Path("out.mp4"));
    ExpectChunksIntact(after);
    EXPECT_EQ(after.substr(after.size() - big.size()), big);
    // The kernel copies may be refused by this file system; the buffered
    // loop never is.
    if (method == FileCopyMethod::kBuffered) {
      EXPECT_GE(FileBytesCopiedBy(method) - copied_before, big.size());
    }
    if (reference.empty()) reference = after;
    EXPECT_EQ(after, reference);
    EXPECT_EQ(ReadFile(Path("in.mp4")), before);
    EXPECT_EQ(DirEntries(), (std::vector<std::string>{"in.mp4", "out.mp4"}));
  }
}


TEST_F(ModifyMoovTest, WriteFailuresLeaveEveryFileAsItWas) {
  struct Case {
    const char* name;
    std::vector<std::string> order;
    int growth;
    bool copy_fails;
    // Also the compact rewrite of the engine's own output, which grows the
    // file where its movie box lies or falls back to an append.
    bool compact_fails;
  } cases[] = {
      {"movie box appended at the end", {"ftyp", "moov", "mdat"}, 100, true, true},
      {"media first, movie box grows", {"ftyp", "mdat", "moov"}, 100, true, true},
      {"media first, movie box shrinks by 3", {"ftyp", "mdat", "moov", "udta-end"}, -3, false,
       false},
      {"media on both sides, movie box appended", {"ftyp", "mdat", "moov", "mdat2"}, 100, true,
       true},
      // The free header over the stray bytes is put back too; the copy
      // leaves them out, and fits.
      {"stray bytes after the last box", {"ftyp", "mdat", "moov", "cut:5792"}, 100, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = MakeFile(c.order);
    WriteFile(Path("in.mp4"), before);
    WriteFile(Path("out.mp4"), "keep me");
    FormatStatus in_place;
    FormatStatus copy;
    {
      FileSizeLimit limit(before.size() + 2);
      in_place = ModifyMoov(Grow(c.growth), Path("in.mp4"), Path("in.mp4"));
      // A copy that grows fails as well, after the input was read.
      if (c.copy_fails) copy = ModifyMoov(Grow(c.growth), Path("in.mp4"), Path("out.mp4"));
    }
    EXPECT_EQ(in_place.code(), FORMAT_FILE_WRITE_ERROR);
    EXPECT_NE(in_place.message_text().find(Path("in.mp4") + ": " + std::strerror(EFBIG)),
              std::string::npos)
        << in_place.message_text();
    EXPECT_EQ(ReadFile(Path("in.mp4")), before);
    if (c.copy_fails) {
      EXPECT_EQ(copy.code(), FORMAT_FILE_WRITE_ERROR);
      EXPECT_EQ(copy.message_text(), "Cannot write video file: " + Path("out.mp4") +
                                         ": " + std::strerror(EFBIG));
    }
    EXPECT_EQ(ReadFile(Path("out.mp4")), "keep me");
    EXPECT_EQ(DirEntries(), (std::vector<std::string>{"in.mp4", "out.mp4"}));
    if (c.compact_fails) {
      FormatStatus compact;
      {
        FileSizeLimit limit(before.size() + 2);
        compact = ModifyMoovCompactly(Grow(c.growth), Path("in.mp4"));
      }
      EXPECT_EQ(compact.code(), FORMAT_FILE_WRITE_ERROR) << compact.message_text();
      EXPECT_EQ(ReadFile(Path("in.mp4")), before);
    }
  }
}

TEST(WriteFreeSpaceTest, UsesThe64BitHeaderWhenNeeded) {
  struct Case {
    uint64_t size;
    std::string bytes;
  } cases[] = {
      {8, U32(8) + "free"},
      {4294967295ull, U32(0xffffffffu) + "free"},
      {4294967296ull, U32(1) + "free" + U64(4294967296ull)},
  };
  for (const Case& c : cases) {
    MemoryBinaryWriter writer;
    ASSERT_TRUE(WriteFreeSpace(c.size, &writer).ok());
    EXPECT_EQ(writer.GetContents(), c.bytes) << c.size;
  }
}

TEST_F(ModifyMoovTest, RefusesMissingArgumentsAndInputs) {
  const std::string message = "Must provide non-null modifier and non-empty input and output urls.";
  EXPECT_EQ(ModifyMoov(nullptr, "a", "b").message_text(), message);
  EXPECT_EQ(ModifyMoov(Grow(0), "", "b").message_text(), message);
  EXPECT_EQ(ModifyMoov(Grow(0), "a", "").code(), FORMAT_UNEXPECTED_ERROR);
  // A file that cannot be opened is a read error; one that opens but holds
  // no movie, a format error.
  FormatStatus missing = ModifyMoov(Grow(0), Path("missing.mp4"), Path("out.mp4"));
  EXPECT_EQ(missing.code(), FORMAT_FILE_READ_ERROR);
  EXPECT_EQ(missing.message_text(),
            "Cannot read video file: " + Path("missing.mp4") + ": No such file or directory");
  WriteFile(Path("no_movie.mp4"), Ftyp() + Box("mdat", "x"));
  FormatStatus no_movie = ModifyMoov(Grow(0), Path("no_movie.mp4"), Path("no_movie.mp4"));
  EXPECT_EQ(no_movie.code(), FORMAT_FILE_FORMAT_ERROR);
  EXPECT_EQ(no_movie.message_text(), "Invalid video file: no movie box (moov) in " + Path("no_movie.mp4"));
  unlink(Path("no_movie.mp4").c_str());
  EXPECT_TRUE(DirEntries().empty());
}

// A rewrite in place named by a link alone (input and output) rewrites the
// file the user's own link names, the link kept; another user's link is
// refused, naming it and its owner, the file it names left as it was.
TEST_F(ModifyMoovTest, InPlaceFollowsOnlyTheUsersOwnLink) {
  const struct {
    const char* what;
    uid_t owner;
    bool rewritten;
  } cases[] = {
      {"the user's own link", geteuid(), true},
      {"another user's link", 4343, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != geteuid() && geteuid() != 0) continue;
    const std::string tag = std::to_string(n++);
    const std::string file = Path("clip" + tag + ".mp4");
    const std::string link = Path("link" + tag + ".mp4");
    const std::string before = MakeFile({"ftyp", "mdat", "moov"});
    WriteFile(file, before);
    ASSERT_EQ(symlink(("clip" + tag + ".mp4").c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    const FormatStatus status = ModifyMoov(Grow(10), link, link);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    if (c.rewritten) {
      EXPECT_TRUE(status.ok()) << status.message_text();
      EXPECT_NE(ReadFile(file), before);
      EXPECT_EQ(Layout(ReadFile(file)).rfind("ftyp mdat ", 0), 0u) << "rewritten in place";
    } else {
      EXPECT_FALSE(status.ok());
      EXPECT_NE(status.message_text().find(link + " is a symbolic link of another user's (uid 4343)"),
                std::string::npos)
          << status.message_text();
      EXPECT_EQ(ReadFile(file), before);
    }
  }
}

TEST_F(ModifyMoovTest, CopyFollowsAnOutputLinkAndKeepsPermissions) {
  WriteFile(Path("in.mp4"), MakeFile({"ftyp", "mdat", "moov"}));
  WriteFile(Path("target.mp4"), "old");
  chmod(Path("target.mp4").c_str(), 0640);
  symlink(Path("target.mp4").c_str(), Path("out.mp4").c_str());
  ASSERT_TRUE(ModifyMoov(Grow(0), Path("in.mp4"), Path("out.mp4")).ok());
  struct stat st;
  ASSERT_EQ(lstat(Path("out.mp4").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(Path("target.mp4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Layout(ReadFile(Path("target.mp4"))), "ftyp moov mdat");
}

}  // namespace
}  // namespace dioptra
