/*
 * Flattens libavcodec structures into message bodies and carries them over a stream socket. A
 * Write function appends fields to a Writer, whose string goes to SendMessage; at the other end
 * ReceiveMessage refills a string, and a Reader over it feeds the matching Read function. Bodies
 * hold no field names, so both functions of a pair must handle the same fields in the same order
 * and widths. Pixels lie either in a ring slot laid out by SlotLayout or, for a negative slot,
 * inside the body. A Read function that returns false may already have changed its target, so
 * callers must discard it.
 */
#include "vr/pelton/editor/ffmpeg/encoder_process_protocol.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

namespace vr_pelton {
namespace encoder_ipc {
namespace {

// Sent as raw memory, 4 + 4 + 8 = 16 bytes. `reserved` puts `length` on an 8-byte boundary without
// hidden padding; it is written as 0 and not looked at on receipt.
struct Header {
  uint32_t type;
  uint32_t reserved;
  uint64_t length;
};

// Slot sizes are rounded up to this, so slots laid end to end start at multiples of 4096 from the
// ring's start.
constexpr size_t kPageBytes = 4096;
// SlotBytes and Fill must use the same alignment, or the planes would not match the size reserved
// for them. A 1000-byte row takes 1024 bytes.
constexpr int kRowAlign = 64;

// Reads exactly `size` bytes: 1 done, 0 end of stream before the first byte,
// -1 error or end of stream inside.
int ReadFull(int fd, void* buffer, size_t size, std::string* error) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    // A stream socket may hand over fewer bytes than asked for, so the loop goes on from `done`
    // until the buffer is full.
    const ssize_t n = recv(fd, p + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      // Only an end before the first byte is clean. With a 16-byte header, a peer closing after 10
      // bytes gives -1, one closing after 0 bytes gives 0 and leaves `error` untouched.
      if (done == 0) return 0;
      *error = "the stream ended inside a message";
      return -1;
    } else if (errno != EINTR) {
      *error = std::string("reading failed: ") + std::strerror(errno);
      return -1;
    }
  }
  return 1;
}

}  // namespace

// The prefix is 32 bits wide, so `size` must stay below 4 GiB. Five bytes take nine in the body;
// an empty run takes four, and `data` may then be null because it is not touched.
void Writer::Bytes(const void* data, size_t size) {
  U32(static_cast<uint32_t>(size));
  if (size > 0) Raw(data, size);
}

// Returns 2 for bad arguments or when kSocketFd is no socket, and 3 without a message when the
// parent is not the process named in argv[1]. The parent check has to follow the prctl: an engine
// that died earlier sends no signal, but the orphan then has another parent, which getppid shows.
int AttachToEngine(int argc, char** argv, const char* program) {
  // First, before anything can go wrong: the engine's end is this one's.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  char* end = nullptr;
  const long engine = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
  struct stat socket;
  // The argc test comes first because `end` is still null, and argv[1] may be too, unless there is
  // exactly one argument. `end == argv[1]` catches text without digits, `*end` catches trailing
  // characters as in "12x".
  if (argc != 2 || end == argv[1] || *end != '\0' || fstat(kSocketFd, &socket) != 0 ||
      !S_ISSOCK(socket.st_mode)) {
    std::fprintf(stderr, "%s: started by the DIOPTRA Lathe engine only\n", program);
    return 2;
  }
  // The engine ended before the death signal was asked for.
  if (getppid() != static_cast<pid_t>(engine)) return 3;
  return 0;
}

// Every fixed-size read ends here. On failure the target is zeroed, so the callers' uninitialised
// locals come back as 0, and the offset stays put. With 3 bytes left, U32 gives 0 and clears ok_.
// The bound is a subtraction because offset_ never exceeds size_, whereas offset_ + n could wrap.
bool Reader::Raw(void* p, size_t n) {
  if (!ok_ || size_ - offset_ < n) {
    ok_ = false;
    std::memset(p, 0, n);
    return false;
  }
  std::memcpy(p, data_ + offset_, n);
  offset_ += n;
  return true;
}

uint32_t Reader::U32() {
  uint32_t v;
  Raw(&v, sizeof(v));
  return v;
}

int32_t Reader::I32() {
  int32_t v;
  Raw(&v, sizeof(v));
  return v;
}

int64_t Reader::I64() {
  int64_t v;
  Raw(&v, sizeof(v));
  return v;
}

double Reader::F64() {
  double v;
  Raw(&v, sizeof(v));
  return v;
}

AVRational Reader::Rational() {
  AVRational r;
  // Two statements fix the order, numerator first, as Writer::Rational appends them.
  r.num = I32();
  r.den = I32();
  return r;
}

bool Reader::Bytes(const uint8_t** data, size_t* size) {
  const uint32_t n = U32();
  // ok_ must be tested as well: a length that could not be read comes back as 0, which would pass
  // the size test alone.
  if (!ok_ || size_ - offset_ < n) {
    ok_ = false;
    *data = nullptr;
    *size = 0;
    return false;
  }
  *data = data_ + offset_;
  *size = n;
  offset_ += n;
  return true;
}

// Copies the bytes, so the result outlives the body. A failed read and an empty string look alike
// here; ok() tells them apart.
std::string Reader::String() {
  const uint8_t* data;
  size_t size;
  if (!Bytes(&data, &size)) return std::string();
  return std::string(reinterpret_cast<const char*>(data), size);
}

// One message can take several sendmsg calls and nothing here locks the socket, so callers must
// not send on the same descriptor from two threads at once. A body above kMaxMessageBytes is not
// stopped here but refused by ReceiveHeader at the other end.
bool SendMessage(int fd, MessageType type, const std::string& body, std::string* error) {
  Header header{static_cast<uint32_t>(type), 0, body.size()};
  iovec parts[2] = {{&header, sizeof(header)},
                    {const_cast<char*>(body.data()), body.size()}};
  size_t index = 0;
  while (index < 2) {
    msghdr message{};
    message.msg_iov = parts + index;
    message.msg_iovlen = 2 - index;
    const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = std::string("writing failed: ") + std::strerror(errno);
      return false;
    }
    size_t left = static_cast<size_t>(n);
    // Skips the parts that went out whole, then moves into the one cut short. With a 100-byte body
    // and n = 50, the 16-byte header is done, 34 bytes of the body are gone and 66 remain. An
    // empty body has length 0, so it is passed over along with the header and the loop ends.
    while (index < 2 && left >= parts[index].iov_len) {
      left -= parts[index].iov_len;
      ++index;
    }
    if (index < 2) {
      parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + left;
      parts[index].iov_len -= left;
    }
  }
  return true;
}

// `type` and `length` are set only when 1 is returned. The type is not compared with the known
// values, so the caller must handle unknown ones. After -2 the oversized body is still unread in
// the stream, so the next read would not start at a header.
int ReceiveHeader(int fd, MessageType* type, uint64_t* length, std::string* error) {
  Header header;
  const int got = ReadFull(fd, &header, sizeof(header), error);
  if (got <= 0) return got;
  if (header.length > kMaxMessageBytes) {
    *error = "a message of " + std::to_string(header.length) + " bytes exceeds the limit";
    return -2;
  }
  *type = static_cast<MessageType>(header.type);
  *length = header.length;
  return 1;
}

bool ReceiveBody(int fd, void* body, size_t length, std::string* error) {
  if (length == 0) return true;
  if (ReadFull(fd, body, length, error) == 1) return true;
  // ReadFull reports an end before the first byte as clean and gives no text, but after a header
  // that promised a body it is an error. The test keeps a cause ReadFull has already written.
  if (error->empty()) *error = "the stream ended inside a message";
  return false;
}

// The body is resized only after ReceiveHeader has checked the length, so a bad header cannot ask
// for more than kMaxMessageBytes.
int ReceiveMessage(int fd, Message* message, std::string* error) {
  uint64_t length = 0;
  const int got = ReceiveHeader(fd, &message->type, &length, error);
  if (got <= 0) return got;
  message->body.resize(length);
  return ReceiveBody(fd, &message->body[0], length, error) ? 1 : -1;
}

void WriteEncoderSettings(const AVCodecContext* c, Writer* out) {
  out->I32(c->codec_type);
  out->I32(c->codec_id);
  out->U32(c->codec_tag);
  out->I32(c->width);
  out->I32(c->height);
  out->I32(c->pix_fmt);
  out->I32(c->color_range);
  out->I32(c->color_primaries);
  out->I32(c->color_trc);
  out->I32(c->colorspace);
  out->I32(c->chroma_sample_location);
  out->I32(c->field_order);
  out->Rational(c->sample_aspect_ratio);
  out->Rational(c->time_base);
  out->Rational(c->framerate);
  out->I64(c->bit_rate);
  out->I32(c->flags);
  out->I32(c->flags2);
  out->I32(c->strict_std_compliance);
  out->I32(c->bits_per_raw_sample);
}

bool ReadEncoderSettings(Reader* in, AVCodecContext* c) {
  c->codec_type = in->Enum<AVMediaType>(AVMEDIA_TYPE_UNKNOWN, AVMEDIA_TYPE_NB);
  // Enum's end is exclusive, so the + 1 lets the last accepted id itself through. Ranges given by
  // an _NB constant need none, as that is already one past the last value.
  c->codec_id = in->Enum<AVCodecID>(AV_CODEC_ID_NONE, AV_CODEC_ID_WRAPPED_AVFRAME + 1);
  c->codec_tag = in->U32();
  c->width = in->I32();
  c->height = in->I32();
  c->pix_fmt = in->Enum<AVPixelFormat>(AV_PIX_FMT_NONE, AV_PIX_FMT_NB);
  c->color_range = in->Enum<AVColorRange>(0, AVCOL_RANGE_NB);
  c->color_primaries = in->Enum<AVColorPrimaries>(0, AVCOL_PRI_NB);
  c->color_trc = in->Enum<AVColorTransferCharacteristic>(0, AVCOL_TRC_NB);
  c->colorspace = in->Enum<AVColorSpace>(0, AVCOL_SPC_NB);
  c->chroma_sample_location = in->Enum<AVChromaLocation>(0, AVCHROMA_LOC_NB);
  c->field_order = in->Enum<AVFieldOrder>(0, AV_FIELD_BT + 1);
  c->sample_aspect_ratio = in->Rational();
  c->time_base = in->Rational();
  c->framerate = in->Rational();
  c->bit_rate = in->I64();
  c->flags = in->I32();
  c->flags2 = in->I32();
  c->strict_std_compliance = in->I32();
  c->bits_per_raw_sample = in->I32();
  return in->ok();
}

void WriteCodecParameters(const AVCodecParameters* p, Writer* out) {
  out->I32(p->codec_type);
  out->I32(p->codec_id);
  out->U32(p->codec_tag);
  // A negative size converted to size_t would become a huge length, so it is sent as 0.
  out->Bytes(p->extradata, p->extradata_size > 0 ? p->extradata_size : 0);
  out->I32(p->format);
  out->I64(p->bit_rate);
  out->I32(p->bits_per_coded_sample);
  out->I32(p->bits_per_raw_sample);
  out->I32(p->profile);
  out->I32(p->level);
  out->I32(p->width);
  out->I32(p->height);
  out->Rational(p->sample_aspect_ratio);
  out->I32(p->field_order);
  out->I32(p->color_range);
  out->I32(p->color_primaries);
  out->I32(p->color_trc);
  out->I32(p->color_space);
  out->I32(p->chroma_location);
  out->I32(p->video_delay);
}

bool ReadCodecParameters(Reader* in, AVCodecParameters* p) {
  p->codec_type = in->Enum<AVMediaType>(AVMEDIA_TYPE_UNKNOWN, AVMEDIA_TYPE_NB);
  p->codec_id = in->Enum<AVCodecID>(AV_CODEC_ID_NONE, AV_CODEC_ID_WRAPPED_AVFRAME + 1);
  p->codec_tag = in->U32();
  const uint8_t* extradata;
  size_t extradata_size;
  if (!in->Bytes(&extradata, &extradata_size)) return false;
  // Frees what the target held before, and zeroes the size with it, so a failed allocation below
  // leaves a null pointer with size 0. The zeroed allocation also supplies the padding libavcodec
  // wants after the data.
  av_freep(&p->extradata);
  p->extradata_size = 0;
  if (extradata_size > 0) {
    p->extradata =
        static_cast<uint8_t*>(av_mallocz(extradata_size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (p->extradata == nullptr) return false;
    std::memcpy(p->extradata, extradata, extradata_size);
    p->extradata_size = static_cast<int>(extradata_size);
  }
  // A plain integer, since its meaning depends on codec_type: a pixel format for video, a sample
  // format for audio.
  p->format = in->I32();
  p->bit_rate = in->I64();
  p->bits_per_coded_sample = in->I32();
  p->bits_per_raw_sample = in->I32();
  p->profile = in->I32();
  p->level = in->I32();
  p->width = in->I32();
  p->height = in->I32();
  p->sample_aspect_ratio = in->Rational();
  p->field_order = in->Enum<AVFieldOrder>(0, AV_FIELD_BT + 1);
  p->color_range = in->Enum<AVColorRange>(0, AVCOL_RANGE_NB);
  p->color_primaries = in->Enum<AVColorPrimaries>(0, AVCOL_PRI_NB);
  p->color_trc = in->Enum<AVColorTransferCharacteristic>(0, AVCOL_TRC_NB);
  p->color_space = in->Enum<AVColorSpace>(0, AVCOL_SPC_NB);
  p->chroma_location = in->Enum<AVChromaLocation>(0, AVCHROMA_LOC_NB);
  p->video_delay = in->I32();
  return in->ok();
}

void WriteFrameProperties(const AVFrame* f, Writer* out) {
  out->I64(f->pts);
  out->I64(f->pkt_dts);
  out->I64(f->pkt_duration);
  out->I64(f->reordered_opaque);
  out->I32(f->pict_type);
  out->I32(f->key_frame);
  out->I32(f->quality);
  out->I32(f->repeat_pict);
  out->I32(f->interlaced_frame);
  out->I32(f->top_field_first);
  out->I32(f->flags);
  out->Rational(f->sample_aspect_ratio);
  out->I32(f->color_range);
  out->I32(f->color_primaries);
  out->I32(f->color_trc);
  out->I32(f->colorspace);
  out->I32(f->chroma_location);
  out->I32(f->nb_side_data);
  for (int i = 0; i < f->nb_side_data; ++i) {
    out->I32(f->side_data[i]->type);
    out->Bytes(f->side_data[i]->data, f->side_data[i]->size);
  }
}

// Side data is appended to whatever the frame already carries, so pass a frame without any to get
// just what was sent.
bool ReadFrameProperties(Reader* in, AVFrame* f) {
  f->pts = in->I64();
  f->pkt_dts = in->I64();
  f->pkt_duration = in->I64();
  f->reordered_opaque = in->I64();
  f->pict_type = in->Enum<AVPictureType>(0, AV_PICTURE_TYPE_BI + 1);
  f->key_frame = in->I32();
  f->quality = in->I32();
  f->repeat_pict = in->I32();
  f->interlaced_frame = in->I32();
  f->top_field_first = in->I32();
  f->flags = in->I32();
  f->sample_aspect_ratio = in->Rational();
  f->color_range = in->Enum<AVColorRange>(0, AVCOL_RANGE_NB);
  f->color_primaries = in->Enum<AVColorPrimaries>(0, AVCOL_PRI_NB);
  f->color_trc = in->Enum<AVColorTransferCharacteristic>(0, AVCOL_TRC_NB);
  f->colorspace = in->Enum<AVColorSpace>(0, AVCOL_SPC_NB);
  f->chroma_location = in->Enum<AVChromaLocation>(0, AVCHROMA_LOC_NB);
  const int32_t count = in->I32();
  if (!in->ok() || count < 0) return false;
  // A count larger than the body can hold ends at the first entry that runs past the end. A type
  // outside its range clears ok_, which makes the Bytes call after it fail before anything is
  // allocated for that entry.
  for (int32_t i = 0; i < count; ++i) {
    const auto type = in->Enum<AVFrameSideDataType>(0, AV_FRAME_DATA_DYNAMIC_HDR_VIVID + 1);
    const uint8_t* data;
    size_t size;
    if (!in->Bytes(&data, &size)) return false;
    AVFrameSideData* side = av_frame_new_side_data(f, type, size);
    if (side == nullptr) return false;
    if (size > 0) std::memcpy(side->data, data, size);
  }
  return in->ok();
}

void WritePacket(const AVPacket* p, Writer* out) {
  out->I64(p->pts);
  out->I64(p->dts);
  out->I64(p->duration);
  out->I32(p->flags);
  out->Bytes(p->data, p->size > 0 ? p->size : 0);
  out->I32(p->side_data_elems);
  for (int i = 0; i < p->side_data_elems; ++i) {
    out->I32(p->side_data[i].type);
    out->Bytes(p->side_data[i].data, p->side_data[i].size);
  }
}

bool ReadPacket(Reader* in, AVPacket* p, AVBufferRef* (*allocate)(size_t size)) {
  // Drops the packet's old buffer and side data first, so neither leaks nor mixes with what is
  // read.
  av_packet_unref(p);
  // Kept in locals because av_new_packet resets these fields; they are assigned once the buffer
  // exists.
  const int64_t pts = in->I64();
  const int64_t dts = in->I64();
  const int64_t duration = in->I64();
  const int32_t flags = in->I32();
  const uint8_t* data;
  size_t size;
  // Leaves room for the padding, so that size plus padding still fits the int that libavcodec uses
  // for sizes.
  if (!in->Bytes(&data, &size) || size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return false;
  if (allocate != nullptr) {
    // The padding is part of the request but not of p->size, and is zeroed here since `allocate`
    // need not do so. av_new_packet does both itself.
    p->buf = allocate(size + AV_INPUT_BUFFER_PADDING_SIZE);
    if (p->buf == nullptr) return false;
    p->data = p->buf->data;
    p->size = static_cast<int>(size);
    std::memset(p->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  } else if (av_new_packet(p, static_cast<int>(size)) < 0) {
    return false;
  }
  if (size > 0) std::memcpy(p->data, data, size);
  p->pts = pts;
  p->dts = dts;
  p->duration = duration;
  p->flags = flags;
  const int32_t count = in->I32();
  if (!in->ok() || count < 0) return false;
  for (int32_t i = 0; i < count; ++i) {
    const auto type = in->Enum<AVPacketSideDataType>(0, AV_PKT_DATA_NB);
    const uint8_t* side_data;
    size_t side_size;
    // A packet holds one of each type (a second would replace the first),
    // so no packet of ours is written with two.
    if (!in->Bytes(&side_data, &side_size) ||
        av_packet_get_side_data(p, type, nullptr) != nullptr) {
      return false;
    }
    uint8_t* side = av_packet_new_side_data(p, type, side_size);
    if (side == nullptr) return false;
    if (side_size > 0) std::memcpy(side, side_data, side_size);
  }
  return in->ok();
}

void WriteDecoderSettings(const AVCodecParameters* parameters, const DecoderSettings& settings,
                          Writer* out) {
  // The parameters go first because ReadDecoderSettings hands the Reader to ReadCodecParameters
  // before it reads its own fields.
  WriteCodecParameters(parameters, out);
  out->Rational(settings.packet_time_base);
  out->I32(settings.thread_count);
  out->I32(settings.thread_type);
  out->I32(settings.slot_format);
  out->I32(settings.slot_width);
  out->I32(settings.slot_height);
  out->I32(settings.slots);
}

bool ReadDecoderSettings(Reader* in, AVCodecParameters* parameters, DecoderSettings* settings) {
  if (!ReadCodecParameters(in, parameters)) return false;
  settings->packet_time_base = in->Rational();
  settings->thread_count = in->I32();
  settings->thread_type = in->I32();
  settings->slot_format = in->Enum<AVPixelFormat>(AV_PIX_FMT_NONE, AV_PIX_FMT_NB);
  settings->slot_width = in->I32();
  settings->slot_height = in->I32();
  settings->slots = in->I32();
  // Zero threads and zero slots are accepted, negative counts are not.
  return in->ok() && settings->thread_count >= 0 && settings->slots >= 0;
}

// Alignment 1 means rows without padding. libavutil's negative error codes become 0, so callers
// have one value to test for "no layout".
size_t InlinePixelBytes(AVPixelFormat format, int width, int height) {
  if (width < 1 || height < 1 || format == AV_PIX_FMT_NONE) return 0;
  const int bytes = av_image_get_buffer_size(format, width, height, 1);
  return bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

void WriteDecodedFrame(const AVFrame* f, int slot, Writer* out) {
  out->I32(slot);
  out->I32(f->format);
  out->I32(f->width);
  out->I32(f->height);
  out->I64(f->best_effort_timestamp);
  out->I64(f->pkt_pos);
  out->I32(f->pkt_size);
  out->I64(static_cast<int64_t>(f->crop_top));
  out->I64(static_cast<int64_t>(f->crop_bottom));
  out->I64(static_cast<int64_t>(f->crop_left));
  out->I64(static_cast<int64_t>(f->crop_right));
  out->I32(f->decode_error_flags);
  out->I32(f->coded_picture_number);
  out->I32(f->display_picture_number);
  WriteFrameProperties(f, out);
  // With a slot the pixels are in the ring already, so the message ends at the properties.
  if (slot >= 0) return;
  const auto format = static_cast<AVPixelFormat>(f->format);
  std::string pixels(InlinePixelBytes(format, f->width, f->height), '\0');
  if (!pixels.empty() &&
      av_image_copy_to_buffer(reinterpret_cast<uint8_t*>(&pixels[0]),
                              static_cast<int>(pixels.size()), f->data, f->linesize, format,
                              f->width, f->height, 1) < 0) {
    // A failed copy is sent as an empty run, which ReadDecodedFrame refuses because its length
    // differs from the expected size.
    pixels.clear();
  }
  out->String(pixels);
}

bool ReadDecodedFrame(Reader* in, AVFrame* f, DecodedFrameHeader* header) {
  header->slot = in->I32();
  // Starts one above AV_PIX_FMT_NONE, so a frame without a format is refused.
  f->format = in->Enum<AVPixelFormat>(AV_PIX_FMT_NONE + 1, AV_PIX_FMT_NB);
  f->width = in->I32();
  f->height = in->I32();
  f->best_effort_timestamp = in->I64();
  f->pkt_pos = in->I64();
  f->pkt_size = in->I32();
  // Braces guarantee left-to-right evaluation, which keeps top, bottom, left, right in the order
  // written; function arguments would not.
  const int64_t crop[4] = {in->I64(), in->I64(), in->I64(), in->I64()};
  f->decode_error_flags = in->I32();
  f->coded_picture_number = in->I32();
  f->display_picture_number = in->I32();
  // -1 marks inline pixels and anything lower is an error. The upper bound depends on the ring's
  // slot count, which is not known here, so the caller has to compare it.
  if (!in->ok() || header->slot < -1 || f->width < 1 || f->height < 1) return false;
  // A negative crop would turn into a huge value in the size_t fields below.
  for (int64_t c : crop) {
    if (c < 0) return false;
  }
  f->crop_top = static_cast<size_t>(crop[0]);
  f->crop_bottom = static_cast<size_t>(crop[1]);
  f->crop_left = static_cast<size_t>(crop[2]);
  f->crop_right = static_cast<size_t>(crop[3]);
  if (!ReadFrameProperties(in, f)) return false;
  // Cleared before the slot test, so a frame in the ring comes back with null pixels even if the
  // header was used before.
  header->pixels = nullptr;
  header->pixel_bytes = 0;
  if (header->slot >= 0) return in->ok();
  // The size is computed again from the shape just read. Without the test for above 0, a format
  // with no layout would match an empty run and pass as a frame.
  const size_t expected =
      InlinePixelBytes(static_cast<AVPixelFormat>(f->format), f->width, f->height);
  return in->Bytes(&header->pixels, &header->pixel_bytes) && expected > 0 &&
         header->pixel_bytes == expected;
}

// Rounds up to whole pages. For 1920x1080 in yuv420p the rows of 1920 and 960 bytes are multiples
// of 64 already, giving 3110400 bytes, or 759.4 pages; the slot takes 760, which is 3112960 bytes.
size_t SlotLayout::SlotBytes() const {
  if (width < 1 || height < 1 || format == AV_PIX_FMT_NONE) return 0;
  const int bytes = av_image_get_buffer_size(format, width, height, kRowAlign);
  if (bytes <= 0) return 0;
  return (static_cast<size_t>(bytes) + kPageBytes - 1) / kPageBytes * kPageBytes;
}

// Only computes pointers and row sizes and copies nothing. `base` must have SlotBytes() bytes
// behind it, and the pointers hold only while that memory stays mapped.
bool SlotLayout::Fill(uint8_t* base, uint8_t* data[4], int linesize[4]) const {
  return av_image_fill_arrays(data, linesize, base, format, width, height, kRowAlign) >= 0;
}

}  // namespace encoder_ipc
}  // namespace vr_pelton
