#include "vr/pelton/editor/util/job_process_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/proto/pelton_error_space.h"

namespace vr_pelton {
namespace lathe {
namespace job_ipc {
namespace {

using ::testing::HasSubstr;

// The wire itself: whole messages through a socket whose buffer is far
// smaller than they are, the end of the stream between and inside messages,
// and lengths no peer of ours writes.
TEST(JobProcessProtocolTest, MessagesAndTheEndsOfTheStream) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 12));
  std::thread writer([&] {
    std::string error;
    EXPECT_TRUE(SendMessage(fds[0], MessageType::kRunJob, big, &error)) << error;
    EXPECT_TRUE(SendMessage(fds[0], MessageType::kCancelJob, "", &error)) << error;
  });
  Message message;
  std::string error;
  ASSERT_EQ(ReceiveMessage(fds[1], &message, &error), Received::kMessage) << error;
  EXPECT_EQ(message.type, MessageType::kRunJob);
  EXPECT_TRUE(message.body == big);
  ASSERT_EQ(ReceiveMessage(fds[1], &message, &error), Received::kMessage) << error;
  EXPECT_EQ(message.type, MessageType::kCancelJob);
  EXPECT_TRUE(message.body.empty());
  writer.join();

  // A header that promises more than comes, then the end.
  const uint32_t header[4] = {static_cast<uint32_t>(MessageType::kRunJob), 0, 100, 0};
  ASSERT_EQ(write(fds[0], header, sizeof(header)), static_cast<ssize_t>(sizeof(header)));
  ASSERT_EQ(write(fds[0], "abc", 3), 3);
  const uint64_t huge[2] = {static_cast<uint32_t>(MessageType::kRunJob), kMaxMessageBytes + 1};
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  ASSERT_EQ(write(other[0], huge, sizeof(huge)), static_cast<ssize_t>(sizeof(huge)));
  shutdown(fds[0], SHUT_WR);
  EXPECT_EQ(ReceiveMessage(fds[1], &message, &error), Received::kBroken);
  EXPECT_EQ(error, "the stream ended inside a message");
  EXPECT_EQ(ReceiveMessage(fds[1], &message, &error), Received::kEnd);
  EXPECT_EQ(ReceiveMessage(other[1], &message, &error), Received::kMalformed);
  EXPECT_THAT(error, HasSubstr("exceeds the limit"));
  // The writer refuses such a message too, before any byte of it goes out.
  EXPECT_FALSE(SendMessage(other[0], MessageType::kRunJob,
                           std::string(kMaxMessageBytes + 1, 'x'), &error));
  EXPECT_THAT(error, HasSubstr("exceeds the limit"));
  // A closed peer is an error for the writer, not a SIGPIPE that ends it.
  close(fds[1]);
  EXPECT_FALSE(SendMessage(fds[0], MessageType::kCancelJob, "", &error));
  for (int fd : {fds[0], other[0], other[1]}) close(fd);
}

TEST(JobProcessProtocolTest, StatusesCrossTheWire) {
  util::Status overridden = PeltonStatus(PeltonError::FILE_READ_ERROR, "read");
  overridden.SetCanonicalCode(util::error::DATA_LOSS);
  const util::Status cases[] = {
      util::OkStatus(),
      util::CancelledError("TranscodeDioptra operation was cancelled"),
      util::InvalidArgumentError(""),
      PeltonStatus(PeltonError::FILE_FORMAT_ERROR, "File has no video track: /a/b.mp4"),
      overridden,
  };
  for (const util::Status& status : cases) {
    SCOPED_TRACE(status.ToString());
    Writer out;
    WriteStatus(status, &out);
    Reader in(out.data());
    util::Status read;
    ASSERT_TRUE(ReadStatus(&in, &read));
    EXPECT_EQ(read, status);
    EXPECT_EQ(read.CanonicalCode(), status.CanonicalCode());
  }
  // A space this build does not know keeps the canonical code.
  Writer out;
  out.String("no such space");
  out.I32(7);
  out.I32(util::error::NOT_FOUND);
  out.String("gone");
  Reader in(out.data());
  util::Status read;
  ASSERT_TRUE(ReadStatus(&in, &read));
  EXPECT_TRUE(util::IsNotFound(read)) << read;
  EXPECT_EQ(read.message(), "gone");
  // A cut body is refused.
  const std::string cut_body = out.data().substr(0, out.data().size() - 2);
  Reader cut(cut_body);
  EXPECT_FALSE(ReadStatus(&cut, &read));
}

// Every body reads back as written; one cut short, one with bytes after
// its end and one with a value its writer never writes are refused.
TEST(JobProcessProtocolTest, BodiesReadBackAndBrokenOnesAreRefused) {
  RunJob run;
  run.min_log_level = 1;
  run.verbosity = 2;
  run.kind = CallKind::kConvertPhoto;
  run.request = std::string("\x0a\x03/in\x12\x00", 7);
  run.folder = "/home/user/photos";
  run.umask = 077;
  run.sweep_first = true;
  run.usage_record = true;
  MovieBoxes boxes;
  boxes.read = true;
  boxes.whole = true;
  // Beyond 4 GiB, and a device number with its top bit set.
  boxes.moovs = {{32, 1000}, {uint64_t{5} << 32, 70000}};
  boxes.device = uint64_t{1} << 63 | 0x801;
  boxes.inode = 1234567;
  boxes.numbers_kept = false;
  struct Case {
    const char* name;
    std::string body;
    // Reads the body; true when it was accepted and read back as written.
    std::function<bool(Reader*)> read;
  };
  auto body = [](const std::function<void(Writer*)>& write) {
    Writer out;
    write(&out);
    return out.data();
  };
  const Case kCases[] = {
      {"run job", body([&](Writer* out) { WriteRunJob(run, out); }),
       [&](Reader* in) {
         RunJob back;
         return ReadRunJob(in, &back) && back.version == kProtocolVersion &&
                back.min_log_level == 1 && back.verbosity == 2 &&
                back.kind == CallKind::kConvertPhoto && back.request == run.request &&
                back.folder == run.folder && back.umask == 077 && back.sweep_first &&
                back.usage_record;
       }},
      {"opened", body([](Writer* out) { WriteOpened(out); }),
       [](Reader* in) {
         uint32_t version = 0;
         return ReadOpened(in, &version) && version == kProtocolVersion;
       }},
      {"pause", body([](Writer* out) { WritePause(true, out); }),
       [](Reader* in) {
         bool paused = false;
         return ReadPause(in, &paused) && paused;
       }},
      {"resume", body([](Writer* out) { WritePause(false, out); }),
       [](Reader* in) {
         bool paused = true;
         return ReadPause(in, &paused) && !paused;
       }},
      {"progress", body([](Writer* out) { WriteProgress(0.25, out); }),
       [](Reader* in) {
         double progress = 0;
         return ReadProgress(in, &progress) && progress == 0.25;
       }},
      {"done", body([](Writer* out) { WriteStatus(util::InternalError("boom"), out); }),
       [](Reader* in) {
         util::Status status;
         return ReadStatus(in, &status) && status == util::InternalError("boom");
       }},
      {"done with a response",
       body([](Writer* out) { WriteDone(util::InternalError("boom"), "\x0a\x02\x08\x01", out); }),
       [](Reader* in) {
         util::Status status;
         std::string response;
         return ReadDone(in, &status, &response) && status == util::InternalError("boom") &&
                response == "\x0a\x02\x08\x01";
       }},
      {"output written", body([](Writer* out) { WriteOutputWritten("/out/left.jpg", out); }),
       [](Reader* in) {
         std::string output;
         return ReadOutputWritten(in, &output) && output == "/out/left.jpg";
       }},
      {"done, completed", body([](Writer* out) { WriteDone(util::OkStatus(), "", out); }),
       [](Reader* in) {
         util::Status status = util::InternalError("not read");
         std::string response = "not read";
         return ReadDone(in, &status, &response) && status.ok() && response.empty();
       }},
      {"movie boxes", body([&](Writer* out) { WriteMovieBoxes(boxes, out); }),
       [&](Reader* in) {
         MovieBoxes back;
         back.numbers_kept = true;
         return ReadMovieBoxes(in, &back) && back == boxes && back.device == boxes.device &&
                back.inode == boxes.inode && !back.numbers_kept;
       }},
      {"movie boxes, unread", body([](Writer* out) { WriteMovieBoxes(MovieBoxes(), out); }),
       [](Reader* in) {
         MovieBoxes back;
         back.read = true;
         back.moovs = {{1, 2}};
         return ReadMovieBoxes(in, &back) && back == MovieBoxes() && back.numbers_kept;
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reader whole(c.body);
    EXPECT_TRUE(c.read(&whole));
    for (size_t cut = 0; cut < c.body.size(); ++cut) {
      const std::string part = c.body.substr(0, cut);
      Reader in(part);
      EXPECT_FALSE(c.read(&in)) << "cut at " << cut;
    }
    const std::string longer = c.body + "x";
    Reader in(longer);
    EXPECT_FALSE(c.read(&in));
  }

  // A progress outside 0 to 1 goes out as the bound it passed, NaN as 0: a
  // job reading a file that grows meanwhile computes more than 1, and the
  // engine refuses what no writer sends.
  const struct {
    double sent;
    double read;
  } kClamped[] = {{1.5, 1.0},
                  {std::numeric_limits<double>::infinity(), 1.0},
                  {-0.25, 0.0},
                  {std::numeric_limits<double>::quiet_NaN(), 0.0},
                  {0.5, 0.5}};
  for (const auto& c : kClamped) {
    Writer out;
    WriteProgress(c.sent, &out);
    Reader in(out.data());
    double progress = -1;
    EXPECT_TRUE(ReadProgress(&in, &progress)) << c.sent;
    EXPECT_EQ(progress, c.read) << c.sent;
  }

  // Values outside what the writers write.
  const double kBadProgress[] = {-0.001, 1.5, std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity()};
  for (double value : kBadProgress) {
    Writer out;
    out.F64(value);
    Reader in(out.data());
    double progress;
    EXPECT_FALSE(ReadProgress(&in, &progress)) << value;
  }
  // An output without a name.
  {
    Writer out;
    WriteOutputWritten("", &out);
    Reader in(out.data());
    std::string output;
    EXPECT_FALSE(ReadOutputWritten(&in, &output));
  }
  // A call of a kind this build does not know, and a working folder, mask
  // or sweep or usage record no caller sends: a relative folder would
  // start from the job process's own, a NUL would cut the path the kernel
  // sees.
  const struct {
    uint32_t kind;
    std::string folder;
    uint32_t umask;
    uint32_t sweep_first;
    uint32_t usage_record;
  } kBadRuns[] = {{0u, "/", 022, 0u, 0u},
                  {11u, "/", 022, 0u, 0u},
                  {0xffffffffu, "/", 022, 0u, 0u},
                  {5u, "photos", 022, 0u, 0u},
                  {5u, std::string("/tmp\0/etc", 9), 022, 0u, 0u},
                  {5u, "/", 01022, 0u, 0u},
                  {1u, "/", 022, 2u, 0u},
                  {1u, "/", 022, 0u, 2u}};
  for (const auto& bad : kBadRuns) {
    Writer out;
    out.U32(kProtocolVersion);
    out.I32(0);
    out.I32(0);
    out.U32(bad.kind);
    out.String("request");
    out.String(bad.folder);
    out.U32(bad.umask);
    out.U32(bad.sweep_first);
    out.U32(bad.usage_record);
    Reader bad_run(out.data());
    RunJob back;
    EXPECT_FALSE(ReadRunJob(&bad_run, &back))
        << bad.kind << " " << bad.folder << " " << bad.umask << " " << bad.sweep_first << " "
        << bad.usage_record;
  }
  // Every kind a caller sends reads back as itself, the reading calls' too.
  for (CallKind kind : {CallKind::kTranscode, CallKind::kInject, CallKind::kSplitPhoto,
                        CallKind::kMergePhoto, CallKind::kConvertPhoto, CallKind::kPhotoInfo,
                        CallKind::kVideoInfo, CallKind::kStitchCalibration,
                        CallKind::kFramePreview, CallKind::kMovieBoxes}) {
    RunJob sent;
    sent.kind = kind;
    sent.request = "request";
    Writer out;
    WriteRunJob(sent, &out);
    Reader in(out.data());
    RunJob back;
    EXPECT_TRUE(ReadRunJob(&in, &back)) << CallKindName(kind);
    EXPECT_EQ(back.kind, kind) << CallKindName(kind);
    EXPECT_STRNE(CallKindName(kind), "call");
  }
  // Movie boxes with a flag no writer writes, and an unread file that
  // would say something of its boxes.
  const struct {
    uint32_t read;
    uint32_t whole;
    uint32_t count;
    uint32_t numbers_kept;
  } kBadBoxes[] = {{2u, 0u, 0u, 1u}, {1u, 2u, 0u, 1u}, {1u, 0u, 0u, 2u},
                   {0u, 1u, 0u, 1u}, {0u, 0u, 1u, 1u}};
  for (const auto& bad : kBadBoxes) {
    Writer out;
    out.U32(bad.read);
    out.U32(bad.whole);
    out.U32(bad.count);
    for (uint32_t i = 0; i < bad.count; ++i) {
      out.I64(8);
      out.I64(100);
    }
    out.I64(1);
    out.I64(2);
    out.U32(bad.numbers_kept);
    Reader in(out.data());
    MovieBoxes back;
    EXPECT_FALSE(ReadMovieBoxes(&in, &back))
        << bad.read << " " << bad.whole << " " << bad.count << " " << bad.numbers_kept;
  }
  // A count beyond what the body holds ends at its end.
  {
    Writer out;
    out.U32(1);
    out.U32(1);
    out.U32(0xffffffffu);
    out.I64(8);
    out.I64(100);
    Reader in(out.data());
    MovieBoxes back;
    EXPECT_FALSE(ReadMovieBoxes(&in, &back));
  }
  // Without a folder (the caller's was removed): read as sent.
  {
    RunJob homeless;
    homeless.kind = CallKind::kInject;
    homeless.folder = "";
    Writer out;
    WriteRunJob(homeless, &out);
    Reader in(out.data());
    RunJob back;
    back.folder = "not read";
    EXPECT_TRUE(ReadRunJob(&in, &back));
    EXPECT_EQ(back.folder, "");
  }
  Writer pause;
  pause.I32(2);
  Reader in(pause.data());
  bool paused;
  EXPECT_FALSE(ReadPause(&in, &paused));
  // A 64-bit value reads back whole; one cut short fails.
  {
    Writer out;
    out.I64(-(int64_t{1} << 40));
    Reader in(out.data());
    EXPECT_EQ(in.I64(), -(int64_t{1} << 40));
    EXPECT_TRUE(in.AtEnd());
    const std::string cut_value = out.data().substr(0, 7);
    Reader cut(cut_value);
    cut.I64();
    EXPECT_FALSE(cut.ok());
  }
  // A string longer than the body behind it.
  Writer liar;
  liar.U32(1000);
  Reader liar_in(liar.data());
  EXPECT_EQ(liar_in.String(), "");
  EXPECT_FALSE(liar_in.ok());
}

}  // namespace
}  // namespace job_ipc
}  // namespace lathe
}  // namespace vr_pelton
