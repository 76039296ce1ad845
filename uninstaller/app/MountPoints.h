// The mount points this process sees: a stand-in for the mount table that
// macOS hands out (getmntinfo), read from /proc/self/mountinfo.
#pragma once

#include <string>
#include <vector>

namespace Halvstone {

// Every mount point in the process's mount table, as an absolute path
// below the process's root (mounts outside a chroot are not listed); empty
// when the table cannot be read. The kernel's escapes in a path (\040 for a
// blank, \011, \012, \134) are undone.
std::vector<std::string> MountPoints();

}  // namespace Halvstone
