// Fresh memory faulted in before it is filled. A buffer of megabytes that a
// decoder or a copy then writes front to back takes a page fault per 4 KB,
// one after another on that thread; where the memory was handed back to a
// hypervisor (a virtual machine's balloon takes what other programs freed),
// each of those faults waits on it, some 3 ms per megabyte. Faulted in here
// by several threads at once for a large range, it waits a third of that
// (on the pages the range already has: huge pages where it was advised so).
//
//   std::string bytes;
//   ReserveFaultedIn(total, &bytes);   // then append up to `total` bytes
//
// Advice only: a kernel that refuses leaves the pages to fault as usual.
#ifndef BASE_FAULT_IN_H_
#define BASE_FAULT_IN_H_

#include <cstddef>
#include <string>

// Faults in the whole pages of [data, data + bytes).
void FaultIn(void* data, size_t bytes);

// Empties `out` and gives it room for `bytes` bytes, faulted in when they
// are a megabyte or more.
void ReserveFaultedIn(size_t bytes, std::string* out);

#endif  // BASE_FAULT_IN_H_
