// Thread counts of the codecs a conversion runs at once: the decoder's frame
// threads, swscale's slices and the encoder's frame threads share the cores
// this process may run on (thread/cpu_budget.h) with the warp's pool, so each
// takes what its stage needs rather than every core the machine has.
#ifndef VR_PELTON_EDITOR_FFMPEG_CODEC_THREADS_H_
#define VR_PELTON_EDITOR_FFMPEG_CODEC_THREADS_H_

namespace vr_pelton {

// Frame threads of a video decoder (the decoded pictures do not depend on
// it).
int DecoderThreads();

// libswscale's threads for a picture of this size (1 for small ones).
int ScaleThreads(int width, int height);

// Frame threads of a video encoder: one per usable core, at most 16. x264's
// own rule (one and a half per core) assumes the encoder has the machine to
// itself; here the decoder and the warp run beside it, and every frame
// thread more holds two more full-size pictures that a fresh job process
// must fault in. The encoded bytes depend on this count.
int EncoderThreads();

// Threads of the warp's parallel loops in a process that runs a conversion:
// half the usable cores, at least 2. The encoder's frame threads and the
// decoder's take the rest, and the warp's share of a frame's work is the
// smaller; with every pool on every core the stages only take turns on them.
int WarpThreads();

}  // namespace vr_pelton

#endif  // VR_PELTON_EDITOR_FFMPEG_CODEC_THREADS_H_
