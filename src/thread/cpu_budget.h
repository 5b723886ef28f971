// How many threads the engine's pools may run. The engine shares the machine
// with the host and whatever else runs there, and its conversion runs
// several pools at once (the decoder's frame threads, the warp's pool, the
// stitchers' pools, the encoder's threads): each is sized from the cores this
// process may actually run on, not from the machine's count, so that a
// process confined to some cores (taskset, a container's cpuset) does not
// start more runnable threads than it has cores.
//
//   codec->thread_count = std::min(UsableCores(), 16);
#ifndef THREAD_CPU_BUDGET_H_
#define THREAD_CPU_BUDGET_H_

// The number of cores the calling thread may run on (its affinity mask), at
// least 1; the machine's count when the mask cannot be read.
int UsableCores();

#endif  // THREAD_CPU_BUDGET_H_
