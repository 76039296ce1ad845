#pragma once
// Stand-ins for the BSD file flags (st_flags, fchflags, lchflags), which
// Linux does not have: every file reads as having no flags, clearing them
// succeeds, and setting any flag fails with ENOTSUP.
#include <sys/stat.h>

#include <cstdint>

namespace BsdFlags {

// The flags of a stat record: always 0.
std::uint32_t Of(const struct stat& st);
// fchflags: 0, or -1 with errno ENOTSUP when `flags` is not 0.
int SetOnDescriptor(int fd, std::uint32_t flags);
// lchflags (a link's own flags): the same.
int SetOnPath(const char* path, std::uint32_t flags);

}  // namespace BsdFlags
