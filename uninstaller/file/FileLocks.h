#pragma once
// Stand-ins for the BSD file services the descriptor pool relies on:
// whole-file locks requested at open time (O_SHLOCK / O_EXLOCK) and the
// file-system type name that statfs reports on BSD (f_fstypename).
#include <sys/types.h>

#include <string>

namespace FileLocks {

// The open flags without O_SHLOCK and O_EXLOCK.
int WithoutOpenLocks(int flags);

// Takes the whole-file lock that O_EXLOCK (exclusive) or O_SHLOCK (shared) in
// `flags` asks for, never waiting: 0, or -1 with errno (EWOULDBLOCK when
// another open file holds a conflicting lock). 0 when neither flag is set.
int TakeOpenLock(int fd, int flags);

// The type name of the file system on device `dev` ("ext4", "tmpfs", ...),
// from /proc/self/mountinfo, looked up once per device; "" when unknown.
// Safe to call from any thread.
std::string FileSystemTypeName(dev_t dev);

// Test seam: replaces the lookup above (null restores it). Lets a test give
// files the type name "smbfs", which no Linux file system carries.
using TypeNameLookup = std::string (*)(dev_t dev);
void SetFileSystemTypeNameLookupForTest(TypeNameLookup lookup);

}  // namespace FileLocks
