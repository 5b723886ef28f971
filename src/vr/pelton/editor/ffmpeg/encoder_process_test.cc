#include "vr/pelton/editor/ffmpeg/encoder_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/stereo3d.h>
}

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vr/pelton/editor/ffmpeg/codec_process_test_support.h"
#include "vr/pelton/editor/ffmpeg/encoder_process_protocol.h"
#include "vr/pelton/editor/ffmpeg/ffmpeg_transcoder.h"
#include "vr/pelton/editor/ffmpeg/test_clips.h"

namespace vr_pelton {
namespace {

using ::testing::HasSubstr;

struct ContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using Context = std::unique_ptr<AVCodecContext, ContextDeleter>;
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

constexpr int kWidth = 160;
constexpr int kHeight = 96;

// An x264 context configured as the engine configures one, not opened.
Context X264Context(int width = kWidth, int height = kHeight) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  Context context(avcodec_alloc_context3(codec));
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->color_range = AVCOL_RANGE_MPEG;
  context->time_base = AVRational{1, 25};
  context->framerate = AVRational{25, 1};
  context->sample_aspect_ratio = AVRational{1, 1};
  context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  return context;
}

struct Dict {
  AVDictionary* dict = nullptr;
  Dict(std::initializer_list<std::pair<const char*, const char*>> entries) {
    for (const auto& e : entries) av_dict_set(&dict, e.first, e.second, 0);
  }
  ~Dict() { av_dict_free(&dict); }
};

Dict X264Options() {
  return Dict{{"threads", "4"}, {"thread_type", "frame"}, {"preset", "ultrafast"},
              {"x264-params", "crf=23"}};
}

// A moving pattern with noise, so that the encoder has real work; frames
// are packed (no row padding), as the engine's own are.
Frame MakeFrame(int index, int width = kWidth, int height = kHeight) {
  Frame frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 1), 0);
  uint32_t noise = 12345u + static_cast<uint32_t>(index) * 7919u;
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane == 0 ? width : width / 2;
    const int h = plane == 0 ? height : height / 2;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        noise = noise * 1103515245u + 12345u;
        frame->data[plane][y * frame->linesize[plane] + x] =
            static_cast<uint8_t>((x * (plane + 1) + y * 2 + index * 5) ^ ((noise >> 16) & 15));
      }
    }
  }
  frame->pts = index;
  return frame;
}

struct Packet {
  std::string data;
  int64_t pts;
  int64_t dts;
  int flags;
  bool operator==(const Packet& o) const {
    return data == o.data && pts == o.pts && dts == o.dts && flags == o.flags;
  }
};

std::vector<Packet> EncodeHere(int frames) {
  Context context = X264Context();
  Dict options = X264Options();
  EXPECT_EQ(avcodec_open2(context.get(), context->codec == nullptr
                                             ? avcodec_find_encoder(AV_CODEC_ID_H264)
                                             : context->codec,
                          &options.dict),
            0);
  std::vector<Packet> out;
  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(context.get(), packet) == 0) {
      out.push_back({std::string(reinterpret_cast<char*>(packet->data), packet->size), packet->pts,
                     packet->dts, packet->flags});
      av_packet_unref(packet);
    }
  };
  for (int i = 0; i < frames; ++i) {
    EXPECT_EQ(avcodec_send_frame(context.get(), MakeFrame(i).get()), 0);
    drain();
  }
  avcodec_send_frame(context.get(), nullptr);
  drain();
  av_packet_free(&packet);
  return out;
}

std::unique_ptr<EncoderProcess> StartX264(Context* context = nullptr) {
  Context own = X264Context();
  Dict options = X264Options();
  auto process = EncoderProcess::Start((context ? *context : own).get(),
                                       avcodec_find_encoder(AV_CODEC_ID_H264), options.dict);
  EXPECT_TRUE(process.ok()) << process.status();
  return process.ok() ? std::move(process).value() : nullptr;
}

// Drains what is ready (all of it once flushed); the first error.
util::Status Drain(EncoderProcess* process, std::vector<Packet>* out) {
  AVPacket* packet = av_packet_alloc();
  util::Status status;
  for (;;) {
    const int result = process->ReceivePacket(packet);
    if (result == 0) {
      out->push_back({std::string(reinterpret_cast<char*>(packet->data), packet->size),
                      packet->pts, packet->dts, packet->flags});
      continue;
    }
    if (result == AVERROR_EXTERNAL) status = process->status();
    break;
  }
  av_packet_free(&packet);
  return status;
}

// /proc/<pid> is gone or names a zombie: the process has ended.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (all.empty()) return true;
  const size_t paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z';
}

bool EndsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Ended(pid);
}

// x264 with the same settings and thread count writes the same bitstream
// whether it runs here or in the encoder process: the packets are compared
// byte for byte.
TEST(EncoderProcessTest, PacketsMatchTheEncoderInThisProcess) {
  constexpr int kFrames = 40;
  const std::vector<Packet> here = EncodeHere(kFrames);
  std::unique_ptr<EncoderProcess> process = StartX264();
  ASSERT_NE(process, nullptr);
  Context reference = X264Context();
  Dict options = X264Options();
  ASSERT_EQ(avcodec_open2(reference.get(), avcodec_find_encoder(AV_CODEC_ID_H264), &options.dict),
            0);
  AVCodecParameters* parameters = avcodec_parameters_alloc();
  avcodec_parameters_from_context(parameters, reference.get());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(process->parameters()->extradata),
                        process->parameters()->extradata_size),
            std::string(reinterpret_cast<char*>(parameters->extradata), parameters->extradata_size));
  EXPECT_EQ(process->parameters()->profile, parameters->profile);
  EXPECT_EQ(process->parameters()->level, parameters->level);
  EXPECT_EQ(process->parameters()->video_delay, parameters->video_delay);
  avcodec_parameters_free(&parameters);
  EXPECT_EQ(av_cmp_q(process->time_base(), AVRational{1, 25}), 0);

  std::vector<Packet> there;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(process->SendFrame(MakeFrame(i).get()).ok());
    ASSERT_TRUE(Drain(process.get(), &there).ok());
  }
  ASSERT_TRUE(process->Flush().ok());
  ASSERT_TRUE(Drain(process.get(), &there).ok());
  AVPacket* packet = av_packet_alloc();
  EXPECT_EQ(process->ReceivePacket(packet), AVERROR_EOF);
  av_packet_free(&packet);
  ASSERT_EQ(there.size(), here.size());
  for (size_t i = 0; i < here.size(); ++i) EXPECT_TRUE(there[i] == here[i]) << "packet " << i;
}

TEST(EncoderProcessTest, RefusesFramesOfAnotherShape) {
  std::unique_ptr<EncoderProcess> process = StartX264();
  ASSERT_NE(process, nullptr);
  EXPECT_THAT(process->SendFrame(MakeFrame(0, kWidth + 2, kHeight).get()).message(),
              HasSubstr("does not match the encoder's"));
  EXPECT_EQ(process->SendFrame(nullptr).message(), "SendFrame called with null");
  ASSERT_TRUE(process->SendFrame(MakeFrame(0).get()).ok());
}

// The process is killed in the middle of a job: the next calls fail with
// the cause, nothing waits for ever, and the object still goes away.
TEST(EncoderProcessTest, AKilledProcessFailsTheNextCallsWithTheCause) {
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "killed after the flush" : "killed while frames come");
    std::unique_ptr<EncoderProcess> process = StartX264();
    ASSERT_NE(process, nullptr);
    std::vector<Packet> packets;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(process->SendFrame(MakeFrame(i).get()).ok());
    if (flushed) {
      ASSERT_TRUE(process->Flush().ok());
    }
    ASSERT_EQ(kill(process->pid(), SIGKILL), 0);
    util::Status status;
    for (int i = 3; i < 200 && status.ok(); ++i) {
      status = flushed ? Drain(process.get(), &packets) : process->SendFrame(MakeFrame(i).get());
      if (status.ok() && !flushed) status = Drain(process.get(), &packets);
    }
    EXPECT_THAT(status.message(), HasSubstr("dioptra_lathe_encoder"));
    EXPECT_THAT(status.message(), HasSubstr("ended unexpectedly: it was killed by signal 9"));
    EXPECT_EQ(process->status().message(), status.message());
    EXPECT_EQ(process->Flush().message(), status.message());
    AVPacket* packet = av_packet_alloc();
    while (process->ReceivePacket(packet) == 0) {
    }
    EXPECT_EQ(process->ReceivePacket(packet), AVERROR_EXTERNAL);
    av_packet_free(&packet);
  }
}

// The process leaves when its object goes, also in the middle of a job,
// and is collected: no zombie stays behind.
TEST(EncoderProcessTest, TheProcessLeavesWithItsObject) {
  pid_t pid;
  {
    std::unique_ptr<EncoderProcess> process = StartX264();
    ASSERT_NE(process, nullptr);
    pid = process->pid();
    ASSERT_TRUE(process->SendFrame(MakeFrame(0).get()).ok());
  }
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// An engine process that ends without a word (crash, kill) takes its
// encoder process with it.
TEST(EncoderProcessTest, TheProcessEndsWithTheEngine) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a fork";
#endif
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t engine = fork();
  ASSERT_GE(engine, 0);
  if (engine == 0) {
    close(pipe_fds[0]);
    Context context = X264Context();
    Dict options = X264Options();
    auto process =
        EncoderProcess::Start(context.get(), avcodec_find_encoder(AV_CODEC_ID_H264), options.dict);
    const pid_t pid = process.ok() ? process.value()->pid() : -1;
    if (write(pipe_fds[1], &pid, sizeof(pid)) != sizeof(pid)) _exit(2);
    // Ends as a crash would: no destructor, no word to the process.
    raise(SIGKILL);
    _exit(1);
  }
  close(pipe_fds[1]);
  pid_t helper = -1;
  ASSERT_EQ(read(pipe_fds[0], &helper, sizeof(helper)), static_cast<ssize_t>(sizeof(helper)));
  close(pipe_fds[0]);
  int status;
  ASSERT_EQ(waitpid(engine, &status, 0), engine);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(EndsWithin(helper, std::chrono::seconds(10)));
}

// The process holds its socket, standard input and output (/dev/null) and
// the host's standard error, also when the host marked that close-on-exec
// (Node does), and nothing else of the engine's or the host's: not a
// descriptor the host left inheritable, not the frame memory's after mapping
// it. Its allocator is told to use huge pages.
TEST(EncoderProcessTest, TheProcessInheritsOnlyItsOwnDescriptors) {
  int leaky[2];
  ASSERT_EQ(pipe(leaky), 0);  // no O_CLOEXEC, as a careless host might
  const int stderr_flags = fcntl(2, F_GETFD);
  ASSERT_NE(stderr_flags, -1);
  ASSERT_EQ(fcntl(2, F_SETFD, stderr_flags | FD_CLOEXEC), 0);
  std::unique_ptr<EncoderProcess> process = StartX264();
  fcntl(2, F_SETFD, stderr_flags);
  ASSERT_NE(process, nullptr);
  std::set<std::string> fds;
  const std::string dir = "/proc/" + std::to_string(process->pid()) + "/fd";
  DIR* listing = opendir(dir.c_str());
  ASSERT_NE(listing, nullptr);
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') fds.insert(entry->d_name);
  }
  closedir(listing);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
  char target[256] = {0};
  ASSERT_GT(readlink((dir + "/0").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
  char ours[256] = {0};
  char theirs[256] = {0};
  ASSERT_GT(readlink("/proc/self/fd/2", ours, sizeof(ours) - 1), 0);
  ASSERT_GT(readlink((dir + "/2").c_str(), theirs, sizeof(theirs) - 1), 0);
  EXPECT_STREQ(theirs, ours);
  std::ifstream environ_file("/proc/" + std::to_string(process->pid()) + "/environ");
  std::string variables((std::istreambuf_iterator<char>(environ_file)),
                        std::istreambuf_iterator<char>());
  // (The loader rewrites the variable as it reads it and keeps the first
  // setting in the process's view; HelperTunables is checked on its own.)
  EXPECT_NE(variables.find("GLIBC_TUNABLES=glibc.malloc.arena_max=1"), std::string::npos);
  close(leaky[0]);
  close(leaky[1]);
}

// The helpers' allocator settings join the host's; one the host made itself
// wins, whatever its value.
TEST(EncoderProcessTest, HelperTunablesKeepTheHostsOwn) {
  const struct {
    std::string host;
    std::string helper;
  } kCases[] = {
      {"", "glibc.malloc.arena_max=1"},
      {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0:glibc.malloc.arena_max=1"},
      {"glibc.malloc.arena_max=4:glibc.malloc.hugetlb=2",
       "glibc.malloc.arena_max=4:glibc.malloc.hugetlb=2"},
      {"glibc.malloc.tcache_count=0",
       "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1"},
  };
  for (const auto& c : kCases) EXPECT_EQ(HelperTunables(c.host), c.helper) << c.host;
}

// When the process cannot serve, the error says so and says why, as an
// unavailable status (the encoder then encodes in its own process).
TEST(EncoderProcessTest, AProcessThatCannotServeIsUnavailable) {
  char dir[] = "/tmp/lathe_encoder_process_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string garbage = std::string(dir) + "/not_a_program";
  std::ofstream(garbage) << "neither ELF nor script\n";
  ASSERT_EQ(chmod(garbage.c_str(), 0755), 0);
  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
      {"/nonexistent/dioptra_lathe_encoder", "cannot be run: No such file or directory"},
      {garbage, "Failed to start the video encoder process"},
      // Starts, and ends before it answers.
      {"/bin/true", "could not serve: The video encoder process (dioptra_lathe_encoder, pid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    test::HelperPath path(c.path);
    Context context = X264Context();
    Dict options = X264Options();
    auto process =
        EncoderProcess::Start(context.get(), avcodec_find_encoder(AV_CODEC_ID_H264), options.dict);
    EXPECT_TRUE(util::IsUnavailable(process.status())) << process.status();
    EXPECT_THAT(process.status().message(), HasSubstr(c.message));
  }
  unlink(garbage.c_str());
  rmdir(dir);
}

// An encoder that refuses its settings fails with the text an encoder in
// this process gives.
TEST(EncoderProcessTest, ARefusedEncoderFailsAsItWouldHere) {
  Context context = X264Context();
  Dict options{{"profile", "no-such-profile"}};
  auto process =
      EncoderProcess::Start(context.get(), avcodec_find_encoder(AV_CODEC_ID_H264), options.dict);
  Context here = X264Context();
  Dict same{{"profile", "no-such-profile"}};
  const int result = avcodec_open2(here.get(), avcodec_find_encoder(AV_CODEC_ID_H264), &same.dict);
  ASSERT_LT(result, 0);
  EXPECT_FALSE(util::IsUnavailable(process.status()));
  EXPECT_EQ(process.status().message(),
            "Failed to open encoder for codec_id 27: " + AVErrorToStr(result));
}

// The wire itself: whole messages through a socket whose buffer is far
// smaller than they are, the end of the stream between and inside messages,
// and a length no peer of ours writes.
TEST(EncoderProcessProtocolTest, MessagesAndTheEndsOfTheStream) {
  using encoder_ipc::Message;
  using encoder_ipc::MessageType;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 12));
  std::thread writer([&] {
    std::string error;
    EXPECT_TRUE(encoder_ipc::SendMessage(fds[0], MessageType::kPacket, big, &error)) << error;
    EXPECT_TRUE(encoder_ipc::SendMessage(fds[0], MessageType::kEnd, "", &error)) << error;
  });
  Message message;
  std::string error;
  ASSERT_EQ(encoder_ipc::ReceiveMessage(fds[1], &message, &error), 1) << error;
  EXPECT_EQ(message.type, MessageType::kPacket);
  EXPECT_TRUE(message.body == big);
  ASSERT_EQ(encoder_ipc::ReceiveMessage(fds[1], &message, &error), 1) << error;
  EXPECT_EQ(message.type, MessageType::kEnd);
  EXPECT_TRUE(message.body.empty());
  writer.join();

  // A header that promises more than comes, then the end.
  const uint32_t header[4] = {static_cast<uint32_t>(MessageType::kPacket), 0, 100, 0};
  ASSERT_EQ(write(fds[0], header, sizeof(header)), static_cast<ssize_t>(sizeof(header)));
  ASSERT_EQ(write(fds[0], "abc", 3), 3);
  const uint64_t huge[2] = {static_cast<uint32_t>(MessageType::kPacket), uint64_t{1} << 40};
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  ASSERT_EQ(write(other[0], huge, sizeof(huge)), static_cast<ssize_t>(sizeof(huge)));
  shutdown(fds[0], SHUT_WR);
  EXPECT_EQ(encoder_ipc::ReceiveMessage(fds[1], &message, &error), -1);
  EXPECT_EQ(error, "the stream ended inside a message");
  EXPECT_EQ(encoder_ipc::ReceiveMessage(fds[1], &message, &error), 0);
  EXPECT_EQ(encoder_ipc::ReceiveMessage(other[1], &message, &error), -2);
  EXPECT_THAT(error, HasSubstr("exceeds the limit"));
  // A closed peer is an error for the writer, not a SIGPIPE that ends it.
  close(fds[1]);
  EXPECT_FALSE(encoder_ipc::SendMessage(fds[0], MessageType::kEnd, "", &error));
  for (int fd : {fds[0], other[0], other[1]}) close(fd);
}

// Packets and frame properties cross with their side data; a body cut short
// is refused, never read past its end.
TEST(EncoderProcessProtocolTest, PacketsAndFramePropertiesRoundTrip) {
  AVPacket* packet = av_packet_alloc();
  ASSERT_EQ(av_new_packet(packet, 5), 0);
  std::memcpy(packet->data, "\x00\x00\x01\x65\x88", 5);
  packet->pts = 1234;
  packet->dts = 1200;
  packet->duration = 40;
  packet->flags = AV_PKT_FLAG_KEY;
  uint8_t* side = av_packet_new_side_data(packet, AV_PKT_DATA_QUALITY_STATS, 8);
  std::memcpy(side, "qualityx", 8);
  encoder_ipc::Writer out;
  encoder_ipc::WritePacket(packet, &out);
  AVPacket* back = av_packet_alloc();
  encoder_ipc::Reader in(out.data());
  ASSERT_TRUE(encoder_ipc::ReadPacket(&in, back));
  EXPECT_TRUE(in.AtEnd());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back->data), back->size),
            std::string("\x00\x00\x01\x65\x88", 5));
  EXPECT_EQ(back->pts, 1234);
  EXPECT_EQ(back->dts, 1200);
  EXPECT_EQ(back->duration, 40);
  EXPECT_EQ(back->flags, AV_PKT_FLAG_KEY);
  size_t size = 0;
  const uint8_t* got = av_packet_get_side_data(back, AV_PKT_DATA_QUALITY_STATS, &size);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), size), "qualityx");
  for (size_t cut = 0; cut < out.data().size(); cut += 3) {
    const std::string part = out.data().substr(0, cut);
    encoder_ipc::Reader short_in(part);
    EXPECT_FALSE(encoder_ipc::ReadPacket(&short_in, back)) << cut;
  }
  // Two side data of one type: a packet would keep only the second, so the
  // message cannot be one of ours.
  encoder_ipc::Writer twice;
  twice.I64(0);
  twice.I64(0);
  twice.I64(0);
  twice.I32(0);
  twice.Bytes("", 0);
  twice.I32(2);
  for (int i = 0; i < 2; ++i) {
    twice.I32(AV_PKT_DATA_QUALITY_STATS);
    twice.Bytes("quality", 7);
  }
  encoder_ipc::Reader twice_in(twice.data());
  EXPECT_FALSE(encoder_ipc::ReadPacket(&twice_in, back));
  av_packet_free(&packet);
  av_packet_free(&back);

  Frame frame = MakeFrame(3);
  frame->pict_type = AV_PICTURE_TYPE_I;
  frame->color_range = AVCOL_RANGE_JPEG;
  frame->colorspace = AVCOL_SPC_BT709;
  frame->interlaced_frame = 1;
  AVStereo3D* stereo = av_stereo3d_create_side_data(frame.get());
  ASSERT_NE(stereo, nullptr);
  stereo->type = AV_STEREO3D_TOPBOTTOM;
  encoder_ipc::Writer props;
  encoder_ipc::WriteFrameProperties(frame.get(), &props);
  Frame copy(av_frame_alloc());
  encoder_ipc::Reader props_in(props.data());
  ASSERT_TRUE(encoder_ipc::ReadFrameProperties(&props_in, copy.get()));
  EXPECT_TRUE(props_in.AtEnd());
  EXPECT_EQ(copy->pts, 3);
  EXPECT_EQ(copy->pict_type, AV_PICTURE_TYPE_I);
  EXPECT_EQ(copy->color_range, AVCOL_RANGE_JPEG);
  EXPECT_EQ(copy->colorspace, AVCOL_SPC_BT709);
  EXPECT_EQ(copy->interlaced_frame, 1);
  AVFrameSideData* copied = av_frame_get_side_data(copy.get(), AV_FRAME_DATA_STEREO3D);
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(reinterpret_cast<AVStereo3D*>(copied->data)->type, AV_STEREO3D_TOPBOTTOM);
}

class EncoderProcessFileTest : public test::ClipsFixture {
 protected:
  // Converts `in` to `out` (the video scaled, other streams copied) and
  // answers the transcoder's status; `step` runs before every frame.
  static util::Status Convert(const std::string& in, const std::string& out,
                              const std::function<util::Status()>& step = nullptr) {
    FfmpegDecoder::Options decoder;
    decoder.input_filename = in;
    decoder.types_to_decode = {AVMEDIA_TYPE_VIDEO};
    decoder.decoded_only = false;
    ScaleFrameProcessor::Options scale;
    scale.width = 320;
    scale.height = 320;
    scale.pix_fmt = AV_PIX_FMT_YUV420P;
    scale.sws_flags = SWS_BILINEAR;
    ScaleFrameProcessor processor(scale);
    FfmpegEncoder::Options encoder;
    encoder.output_filename = out;
    encoder.types_to_encode = {AVMEDIA_TYPE_VIDEO};
    encoder.codec_id = AV_CODEC_ID_H264;
    encoder.quality = 2;
    encoder.color_range = AVCOL_RANGE_MPEG;
    FfmpegTranscoder transcoder;
    util::Status status = transcoder.AddDecoder(decoder);
    if (status.ok()) status = transcoder.AddProcessor(&processor);
    if (status.ok()) status = transcoder.InitEncoder(encoder);
    if (status.ok()) status = transcoder.Process(step);
    return status;
  }
};

// A camera-like file (4:2:2 10-bit video, an AAC track, a cover picture)
// converted with the encoder in its own process and in this one: the files
// are the same byte for byte, so muxing, copied streams and metadata did
// not change with the move.
TEST_F(EncoderProcessFileTest, TheFileIsTheSameWhereverTheEncoderRuns) {
  const std::string cover = Ffmpeg("cover.png", "-f lavfi -i testsrc=size=64x64 -frames:v 1");
  const std::string in = Ffmpeg(
      "camera.mp4",
      "-f lavfi -i testsrc2=duration=1:size=480x270:rate=30 -f lavfi -i sine=duration=1 -i '" +
          cover +
          "' -map 0 -map 1 -map 2 -c:v:0 libx264 -pix_fmt yuv422p10le -c:a aac -c:v:1 png "
          "-disposition:v:1 attached_pic");
  const std::string there = Path("there.mp4");
  const std::string here = Path("here.mp4");
  ASSERT_TRUE(Convert(in, there).ok());
  {
    test::HelperPath missing("/nonexistent/dioptra_lathe_encoder");
    ASSERT_TRUE(Convert(in, here).ok());
  }
  const std::string bytes = test::FileContents(there);
  ASSERT_GT(bytes.size(), 1000u);
  EXPECT_TRUE(bytes == test::FileContents(here));
  EXPECT_EQ(test::Run("ffmpeg -v error -i '" + there + "' -map 0:v:0 -f framemd5 -"),
            test::Run("ffmpeg -v error -i '" + here + "' -map 0:v:0 -f framemd5 -"));
  auto probe = test::Probe(there, "-select_streams v:1", "stream=codec_name:stream_disposition=attached_pic");
  EXPECT_EQ(probe["codec_name"], "png");
  EXPECT_EQ(probe["DISPOSITION:attached_pic"], "1");
  EXPECT_EQ(test::CountFrames(there), 30);
  EXPECT_TRUE(test::CodecProcesses().empty());
}

// The encoder process is killed mid-job: the conversion fails with the
// cause, and what was written is finished as after any failure.
TEST_F(EncoderProcessFileTest, AKilledEncoderProcessFailsTheConversion) {
  const std::string in = Ffmpeg("long.mp4", "-f lavfi -i testsrc2=duration=4:size=320x320:rate=30 "
                                            "-c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  const std::string out = Path("killed.mp4");
  int steps = 0;
  const util::Status status = Convert(in, out, [&] {
    if (++steps == 40) {
      const std::vector<pid_t> helpers = test::CodecProcesses();
      EXPECT_EQ(helpers.size(), 1u);
      for (pid_t pid : helpers) kill(pid, SIGKILL);
    }
    return util::OkStatus();
  });
  EXPECT_THAT(status.message(), HasSubstr("ended unexpectedly: it was killed by signal 9"));
  EXPECT_TRUE(test::CodecProcesses().empty());
  // The partial output ends with its index, as after any failed job.
  const int frames = test::CountFrames(out);
  EXPECT_GT(frames, 0);
  EXPECT_LT(frames, 120);
}

}  // namespace
}  // namespace vr_pelton
