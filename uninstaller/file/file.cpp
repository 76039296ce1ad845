/*
 * Builds exact reads and writes, rewinding and a size query from the virtual calls that concrete
 * file classes supply.
 */
#include "file/file.h"

#include "file/FileErrors.h"

void i_file::Read(void* buffer, std::size_t n) {
  std::size_t got = 0;
  Read(buffer, n, got);
  if (!HasError() && got != n) error = FileErrors::Make(COMMON_LINE_TAG("Read"), FileErrors::kEndOfFile);
}

void o_file::Flush() {}

void o_file::Write(const void* buffer, std::size_t n) {
  std::size_t written = 0;
  Write(buffer, n, written);
  if (!HasError() && written != n) error = FileErrors::Make(COMMON_LINE_TAG("Write"), FileErrors::kDiskFull);
}

void raccess_file::Rewind() { Seek(0); }

i64 raccess_file::Size() {
  // Moves nothing but reports the position, which SeekEnd then loses and Seek restores.
  i64 position = SeekRel(0);
  i64 size = SeekEnd(0);
  Seek(position);
  return size;
}
