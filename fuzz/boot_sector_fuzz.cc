// Feeds arbitrary bytes, as the first sector of a card's block device, to
// the reader of FAT, exFAT and NTFS volume serials that tells one card from
// another at the same mount point: it must name a serial or none, never
// crash, whatever the sector holds or however short it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/files/file_records_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sector(reinterpret_cast<const char*>(data), size);
  const std::string serial = dioptra::records::SerialOfBootSector(sector);
  // "serial:" and eight or sixteen hexadecimal digits, or nothing.
  if (!serial.empty() && serial.compare(0, 7, "serial:") != 0) abort();
  if (!serial.empty() && serial.size() != 15 && serial.size() != 23) abort();
  return 0;
}
