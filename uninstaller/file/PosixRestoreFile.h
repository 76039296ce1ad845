#pragma once
// The POSIX one-file restore: the common chunks (file/RestoreHelpers.h),
// then chunk 7 (extended attributes, set on the entry itself, never through a
// link) and chunk 10 (BSD flags). Linux has no Mac ACLs: records named
// "com.apple.system.Security" and chunk 9 are skipped; other "com.apple.*"
// names can't be set (0x4000E), except "com.apple.rootless", whose failure is
// ignored.
#include "file/RestoreHelpers.h"

// Restores the entry `name` of `dir`. `name` must be one path component (no
// "/", not "." or ".."): otherwise 0x40007 and nothing is created.
Common::Error PosixRestoreFile(ro_dir* dir, const unsigned short* name, const restore_file_params& params);
