#include "atoms/modify_moov.h"

#include <dirent.h>
#include <algorithm>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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
#include "gtest/gtest.h"

namespace dioptra {
namespace {

using testing::Box;
using testing::Ftyp;
using testing::ReadFile;
using testing::Stco;
using testing::Trak;
using testing::U32;
using testing::U64;
using testing::VideoTrak;
using testing::WriteFile;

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
      std::string chunk_table = with_stco ? Stco(offsets) : std::string();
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
    if (item.rfind("free:", 0) == 0) {
      const int size = std::stoi(item.substr(5));
      return Box("free", std::string(size - 8, 'f'));
    }
    ADD_FAILURE() << "unknown item " << item;
    return std::string();
  }

  // The box types (free boxes with their size) of a file, in order.
  static std::string Layout(const std::string& bytes) {
    MemoryBinaryReader reader(bytes);
    TopLevelAtoms top;
    if (!ReadTopLevelAtoms(&reader, &top).ok()) return "<unreadable>";
    std::string layout;
    for (size_t i = 0; i < top.atoms.size(); ++i) {
      if (!layout.empty()) layout += " ";
      layout += top.atoms[i]->atom_type();
      if (top.atoms[i]->atom_type() == "free") {
        layout += ":" + std::to_string(top.stored_sizes[i]);
      }
    }
    return layout;
  }

  // Every chunk offset of the first track still points at its bytes.
  void ExpectChunksIntact(const std::string& bytes) {
    MemoryBinaryReader reader(bytes);
    TopLevelAtoms top;
    ASSERT_TRUE(ReadTopLevelAtoms(&reader, &top).ok());
    AtomMOOV* moov = nullptr;
    for (auto& atom : top.atoms) {
      if (atom->atom_type() == "moov") moov = static_cast<AtomMOOV*>(atom.get());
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

TEST_F(ModifyMoovTest, InPlaceBranchesKeepEveryChunk) {
  struct Case {
    const char* name;
    std::vector<std::string> order;
    int growth;
    std::string layout;
    int64_t size_change;  // of the file; kMoved: grows by the new moov size
  };
  constexpr int64_t kMoved = 1 << 30;
  const Case cases[] = {
      {"free box absorbs growth", {"ftyp", "moov", "free:1000", "mdat"}, 100,
       "ftyp moov free:900 mdat", 0},
      {"free box too small", {"ftyp", "moov", "free:104", "mdat"}, 100,
       "ftyp free:* free:104 mdat moov", kMoved},
      {"free box leaves exactly a header", {"ftyp", "moov", "free:108", "mdat"}, 100,
       "ftyp moov free:8 mdat", 0},
      {"free box exactly filled", {"ftyp", "moov", "free:100", "mdat"}, 100, "ftyp moov mdat", 0},
      {"unchanged size", {"ftyp", "moov", "mdat"}, 0, "ftyp moov mdat", 0},
      {"shrink too small for a free box", {"ftyp", "moov", "mdat"}, -3,
       "ftyp free:* mdat moov", kMoved},
      {"shrink leaves a free box", {"ftyp", "moov", "mdat"}, -20, "ftyp moov free:20 mdat", 0},
      {"media first, shrink by 3", {"ftyp", "mdat", "moov", "udta-end"}, -3,
       "ftyp mdat moov skip free:8", 5},
      {"media first, shrink by 20", {"ftyp", "mdat", "moov"}, -20, "ftyp mdat moov free:20", 0},
      {"media first, growth", {"ftyp", "mdat", "moov", "udta-end"}, 100,
       "ftyp mdat moov skip", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("in_place.mp4");
    const std::string before = MakeFile(c.order);
    WriteFile(path, before);
    FormatStatus status = ModifyMoov(Grow(c.growth), path, path);
    ASSERT_TRUE(status.ok()) << status.message_text();
    const std::string after = ReadFile(path);
    std::string want = c.layout;
    const size_t star = want.find("free:*");
    if (star != std::string::npos) {
      // The old movie box's place, as a free box of its old size.
      want.replace(star, 6, "free:" + std::to_string(MakeFile({"moov"}).size()));
    }
    EXPECT_EQ(Layout(after), want);
    const int64_t new_moov = static_cast<int64_t>(MakeFile({"moov"}).size()) + c.growth;
    const int64_t change = c.size_change == kMoved ? new_moov : c.size_change;
    EXPECT_EQ(static_cast<int64_t>(after.size()) - static_cast<int64_t>(before.size()), change);
    ExpectChunksIntact(after);
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"in_place.mp4"});
  }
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
  ASSERT_TRUE(ReadTopLevelAtoms(&reader, &top).ok());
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
      // Rewritten where it stood (a copy would have put the movie box
      // first).
      EXPECT_EQ(Layout(after), "ftyp mdat moov");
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
  const Case cases[] = {
      {"no media data", Ftyp() + Box("moov", VideoTrak({0})), Grow(0), FORMAT_FILE_FORMAT_ERROR,
       "Invalid video file"},
      {"no movie box", Ftyp() + Box("mdat", "x"), Grow(0), FORMAT_FILE_FORMAT_ERROR,
       "Invalid video file"},
      {"unreadable box", Ftyp() + Box("mdat", "x") + U32(3) + "junk", Grow(0),
       FORMAT_FILE_FORMAT_ERROR, "Unreadable box at offset 33 of 41 bytes"},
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
    EXPECT_EQ(copy.message_text(), c.message);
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

TEST_F(ModifyMoovTest, RefusesLayoutsItCannotRewriteSafely) {
  // Chunks on both sides of the movie box would move by different amounts.
  WriteFile(Path("in.mp4"), MakeFile({"ftyp", "mdat", "moov", "mdat2"}, true, true));
  FormatStatus split = ModifyMoov(Grow(0), Path("in.mp4"), Path("out.mp4"));
  EXPECT_EQ(split.code(), FORMAT_FILE_FORMAT_ERROR);
  EXPECT_NE(split.message_text().find("both sides of the movie box"), std::string::npos);
  // In place, media data after the movie box would have to pass through
  // memory.
  const std::string before = ReadFile(Path("in.mp4"));
  FormatStatus in_place = ModifyMoov(Grow(0), Path("in.mp4"), Path("in.mp4"));
  EXPECT_EQ(in_place.message_text(), "Should not copy mdat");
  EXPECT_EQ(ReadFile(Path("in.mp4")), before);
  // A last box that runs to the end of the file cannot have the movie box
  // appended after it.
  std::string to_end = MakeFile({"ftyp", "moov", "mdat"});
  const size_t mdat = to_end.size() - (8 + kChunks * kChunkSize);
  to_end.replace(mdat, 4, U32(0));
  WriteFile(Path("in.mp4"), to_end);
  FormatStatus appended = ModifyMoov(Grow(50), Path("in.mp4"), Path("in.mp4"));
  EXPECT_EQ(appended.code(), FORMAT_FILE_FORMAT_ERROR);
  EXPECT_EQ(ReadFile(Path("in.mp4")), to_end);
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"in.mp4"}));
}

// Lowers the process's file-size limit for the test's lifetime, so writes
// past `bytes` fail (with EFBIG; the signal is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_;
  sighandler_t old_handler_;
};

TEST_F(ModifyMoovTest, WriteFailuresLeaveEveryFileAsItWas) {
  struct Case {
    const char* name;
    std::vector<std::string> order;
    int growth;
  } cases[] = {
      {"movie box appended at the end", {"ftyp", "moov", "mdat"}, 100},
      {"media first, movie box grows", {"ftyp", "mdat", "moov"}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = MakeFile(c.order);
    WriteFile(Path("in.mp4"), before);
    WriteFile(Path("out.mp4"), "keep me");
    FormatStatus in_place;
    FormatStatus copy;
    {
      FileSizeLimit limit(before.size() + 10);
      in_place = ModifyMoov(Grow(c.growth), Path("in.mp4"), Path("in.mp4"));
      // The copy fails as well, after the input was read.
      copy = ModifyMoov(Grow(c.growth), Path("in.mp4"), Path("out.mp4"));
    }
    EXPECT_EQ(in_place.code(), FORMAT_FILE_WRITE_ERROR);
    EXPECT_EQ(ReadFile(Path("in.mp4")), before);
    EXPECT_EQ(copy.code(), FORMAT_FILE_WRITE_ERROR);
    EXPECT_EQ(ReadFile(Path("out.mp4")), "keep me");
    EXPECT_EQ(DirEntries(), (std::vector<std::string>{"in.mp4", "out.mp4"}));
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
  FormatStatus missing = ModifyMoov(Grow(0), Path("missing.mp4"), Path("out.mp4"));
  EXPECT_EQ(missing.code(), FORMAT_FILE_FORMAT_ERROR);
  EXPECT_EQ(missing.message_text().rfind("Invalid video file", 0), 0u);
  EXPECT_TRUE(DirEntries().empty());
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
