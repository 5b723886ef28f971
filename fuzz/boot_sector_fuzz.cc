// Feeds arbitrary bytes, as the first sector of a card's block device, to
// the reader of FAT, exFAT and NTFS volume serials that tells one card from
// another at the same mount point: it must name a serial or none, never
// crash, whatever the sector holds or however short it is. The same bytes,
// as the mount table, go to the reader of a mount's source (which names the
// card's device or image where the kernel gives no id): it never crashes
// and gives no more than the table holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/sysmacros.h>

#include "util/files/file_records_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sector(reinterpret_cast<const char*>(data), size);
  const std::string serial = dioptra::records::SerialOfBootSector(sector);
  // "serial:" and eight or sixteen hexadecimal digits, or nothing.
  if (!serial.empty() && serial.compare(0, 7, "serial:") != 0) abort();
  if (!serial.empty() && serial.size() != 15 && serial.size() != 23) abort();
  // The devices a table names, and one it may not.
  for (const dev_t device : {makedev(0, 40), makedev(8, 1), makedev(size % 7, size % 300)}) {
    if (dioptra::records::MountSourceIn(sector, device).size() > sector.size()) abort();
  }
  return 0;
}
