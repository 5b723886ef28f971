// The wire between the engine and its codec process
// ("dioptra_lathe_encoder"). The engine lives inside the desktop shell's
// Node process, whose every child starts as a fork of it; a codec run there
// (x264's own buffers, over a gigabyte at 3840x3840; the H.264 decoder's
// per-picture tables) makes each such fork copy and write-protect that
// memory. The video encoder and the video decoder of a conversion therefore
// run in processes of their own, one started per coded stream: frames pass
// through a ring of slots in a shared memory file, everything else (the
// codec's settings, frame properties, packets, errors, log lines) goes over
// a Unix stream socket as length-prefixed messages. The first message picks
// what the process does.
//
//   engine                                 encoder process
//   kConfigure (settings, ring layout) ->
//                                      <-  kOpened (codec parameters) | kOpenFailed
//   kFrame (slot, properties)          ->
//                                      <-  kSlotFree, kPacket ..., kFailed, kLog
//   kFlush                             ->
//                                      <-  kPacket ..., kEnd
//   (closes its end)                   ->  exits
//
//   engine                                 decoder process
//   kConfigureDecoder (parameters)     ->
//                                      <-  kOpened (codec parameters) | kOpenFailed
//   kDecodePacket (packet | flush)     ->
//                                      <-  kDecodedFrame (slot, properties) ...
//   kReturnSlot                        ->  (once the engine copied the frame)
//                                      <-  kPacketDone (results), kLog
//   kFlushBuffers                      ->
//                                      <-  kPacketDone
//
//   engine                                 job process ("dioptra_lathe_job")
//   kRunJob (the job's request)        ->
//                                      <-  kOpened
//   kPauseJob, kCancelJob              ->
//                                      <-  kJobProgress ..., kJobDone (status)
//   (closes its end)                   ->  exits
//
// Both ends are built from the same sources and run on the same machine:
// integers travel in host byte order. Readers still check every length, so
// a broken peer yields an error, never a read out of bounds. The code here
// needs only libavcodec and libavutil, so that the encoder process links
// nothing else of the engine.
#ifndef VR_PELTON_EDITOR_FFMPEG_ENCODER_PROCESS_PROTOCOL_H_
#define VR_PELTON_EDITOR_FFMPEG_ENCODER_PROCESS_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace vr_pelton {
namespace encoder_ipc {

// Raised whenever a message's layout changes: a helper of another build
// refuses the configuration instead of misreading it.
constexpr uint32_t kProtocolVersion = 3;

// The executables' file names; they are installed beside the engine's
// module. The job process runs a whole conversion, codecs included.
constexpr char kHelperFileName[] = "dioptra_lathe_encoder";
constexpr char kJobHelperFileName[] = "dioptra_lathe_job";

// The descriptors the encoder process finds open: the socket and the frame
// ring's memory file.
constexpr int kSocketFd = 3;
constexpr int kRingFd = 4;

// Larger messages mean a broken peer (an 8K intra frame is tens of MB).
constexpr uint64_t kMaxMessageBytes = uint64_t{1} << 30;

enum class MessageType : uint32_t {
  // Engine to encoder process.
  kConfigure = 1,
  kFrame = 2,
  kFlush = 3,
  kConfigureDecoder = 4,
  kDecodePacket = 5,
  kFlushBuffers = 6,
  kReturnSlot = 7,
  kRunJob = 8,
  kPauseJob = 9,
  kCancelJob = 10,
  // Codec process to engine.
  kOpened = 16,
  kOpenFailed = 17,
  kSlotFree = 18,
  kPacket = 19,
  kFailed = 20,
  kEnd = 21,
  kLog = 22,
  kDecodedFrame = 23,
  kPacketDone = 24,
  kJobProgress = 25,
  kJobDone = 26,
};

// What failed in the encoder process, for the engine's error text.
enum class FailedStep : int32_t {
  kSendFrame = 1,
  kReceivePacket = 2,
  kFlush = 3,
  kProtocol = 4,
};

// Appends values to a message body.
class Writer {
 public:
  void U32(uint32_t v) { Raw(&v, sizeof(v)); }
  void I32(int32_t v) { Raw(&v, sizeof(v)); }
  void I64(int64_t v) { Raw(&v, sizeof(v)); }
  void F64(double v) { Raw(&v, sizeof(v)); }
  void Rational(AVRational r) {
    I32(r.num);
    I32(r.den);
  }
  // A length, then the bytes.
  void Bytes(const void* data, size_t size);
  void String(const std::string& s) { Bytes(s.data(), s.size()); }
  const std::string& data() const { return data_; }

 private:
  void Raw(const void* p, size_t n) { data_.append(static_cast<const char*>(p), n); }
  std::string data_;
};

// Reads values back; once a read runs past the end every later read fails
// too, so a caller checks ok() once after a group of reads.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit Reader(const std::string& data)
      : Reader(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}
  // It reads in place: a temporary string would be gone before the reads.
  explicit Reader(std::string&&) = delete;
  uint32_t U32();
  int32_t I32();
  int64_t I64();
  double F64();
  AVRational Rational();
  // A view into the body: valid while the body lives.
  bool Bytes(const uint8_t** data, size_t* size);
  std::string String();
  // A value of one of ffmpeg's enumerations, whose values run from `first`
  // to below `end`; any other fails the read, as the type cannot hold it.
  template <typename E>
  E Enum(int first, int end) {
    const int32_t v = I32();
    if (v < first || v >= end) {
      ok_ = false;
      return static_cast<E>(first);
    }
    return static_cast<E>(v);
  }
  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && offset_ == size_; }

 private:
  bool Raw(void* p, size_t n);
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
  bool ok_ = true;
};

struct Message {
  MessageType type{};
  std::string body;
};

// The start of a helper program's main: asks the kernel to end it with the
// engine's thread that started it, then checks that the engine did start it
// (its process id the one argument, the socket open). 0 when it did, else
// the code to exit with; a stray start also gets a line on standard error.
int AttachToEngine(int argc, char** argv, const char* program);

// Writes one message whole (retrying short writes and interruptions; a
// closed peer is an error, never a SIGPIPE). False with the cause in `error`.
bool SendMessage(int fd, MessageType type, const std::string& body, std::string* error);

// Reads one message: 1 when one was read, 0 at a clean end of the stream
// (the peer closed between messages), -1 when reading failed or the stream
// ended inside a message, -2 for a message no peer of ours sends (too
// large); the cause in `error`.
int ReceiveMessage(int fd, Message* message, std::string* error);

// The same in two steps, for a reader that keeps bodies in memory of its
// own choosing: the header (same answers as above), then the body.
int ReceiveHeader(int fd, MessageType* type, uint64_t* length, std::string* error);
bool ReceiveBody(int fd, void* body, size_t length, std::string* error);

// The encoder's settings, as the engine configured its codec context: the
// fields of the context that an encoder reads when it opens.
void WriteEncoderSettings(const AVCodecContext* context, Writer* out);
bool ReadEncoderSettings(Reader* in, AVCodecContext* context);

// An opened encoder's stream description, for the muxer.
void WriteCodecParameters(const AVCodecParameters* parameters, Writer* out);
bool ReadCodecParameters(Reader* in, AVCodecParameters* parameters);

// The properties of a frame that encoders read (timestamps, picture type,
// colour description, side data such as captions or stereo packing).
void WriteFrameProperties(const AVFrame* frame, Writer* out);
bool ReadFrameProperties(Reader* in, AVFrame* frame);

// A packet with its data and side data. `allocate`, when given, provides
// the data's buffer (at least the size asked for, which includes the
// padding libavcodec requires); null or a null answer fails the read.
void WritePacket(const AVPacket* packet, Writer* out);
bool ReadPacket(Reader* in, AVPacket* packet, AVBufferRef* (*allocate)(size_t size) = nullptr);

// What the decoder process needs besides the stream's parameters: the
// packets' time base, the decoder's threads and the ring's layout.
struct DecoderSettings {
  AVRational packet_time_base{0, 1};
  int thread_count = 0;
  int thread_type = 0;
  AVPixelFormat slot_format = AV_PIX_FMT_NONE;
  int slot_width = 0;
  int slot_height = 0;
  int slots = 0;
};
void WriteDecoderSettings(const AVCodecParameters* parameters, const DecoderSettings& settings,
                          Writer* out);
bool ReadDecoderSettings(Reader* in, AVCodecParameters* parameters, DecoderSettings* settings);

// A decoded frame: its slot in the ring, or -1 when its pixels follow in
// the message (a frame larger than the slots, after a change of size), its
// shape and every property a decoder sets. `pixels` points at the inline
// pixels (rows unpadded), of exactly the shape's size.
struct DecodedFrameHeader {
  int slot = -1;
  const uint8_t* pixels = nullptr;
  size_t pixel_bytes = 0;
};
void WriteDecodedFrame(const AVFrame* frame, int slot, Writer* out);
bool ReadDecodedFrame(Reader* in, AVFrame* frame, DecodedFrameHeader* header);
// Bytes of a frame's pixels without row padding; 0 when it has no such
// layout.
size_t InlinePixelBytes(AVPixelFormat format, int width, int height);

// The layout of one frame in a ring slot: planes one after another, rows
// padded to 64 bytes. Both ends compute it from the same format and size.
struct SlotLayout {
  AVPixelFormat format = AV_PIX_FMT_NONE;
  int width = 0;
  int height = 0;
  // Bytes of one slot, a multiple of the page size; 0 for a format that has
  // no such layout (hardware or bitstream formats).
  size_t SlotBytes() const;
  // Points `data`/`linesize` at the frame in the slot starting at `base`.
  bool Fill(uint8_t* base, uint8_t* data[4], int linesize[4]) const;
};

}  // namespace encoder_ipc
}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_ENCODER_PROCESS_PROTOCOL_H_
