/*
 * Ignores the descriptor, path or stat record it is given; both setters pass just the flags to one
 * shared check.
 */
#include "file/BsdFlags.h"

#include <cerrno>

namespace BsdFlags {
namespace {

int Set(std::uint32_t flags) {
  if (flags == 0) return 0;
  errno = ENOTSUP;
  return -1;
}

}  // namespace

std::uint32_t Of(const struct stat&) { return 0; }

int SetOnDescriptor(int, std::uint32_t flags) { return Set(flags); }

int SetOnPath(const char*, std::uint32_t flags) { return Set(flags); }

}  // namespace BsdFlags
