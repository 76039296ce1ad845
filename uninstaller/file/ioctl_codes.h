#pragma once
// The control requests POSIX files and directories answer, one record per
// code: the code first, then the code's fields ("in" set by the caller, "out"
// by the object). Times are milliseconds since 1970-01-01 UTC.
//
// posix_file answers "GSEC", "UIOC", "PRED", "GMUF", "SMUF", "SAMI" and
// "SFTM", and does nothing at all while an error is pending on it.
// posix_dir answers "STME", "GFST", "GSYP", "BKUP" and "RSTR", always runs,
// and leaves its own outcome as its pending error. Any other code: 0x4000E.
#include <cstdint>

#include "file/file_object.h"
#include "file/ioctl_argument.h"

class file_identifier;
class pread_file;
struct backup_file_params;
struct restore_file_params;

// "GSEC": the sector of the file's current position (ext4 and other block
// file systems; root only). 0x4000E where the file system can't say.
struct ioctl_get_sector : ioctl_argument {
  i64 firstSector;  // out: -1 when the block is not mapped
  u64 sectorCount;  // out: sectors to the end of the block
  bool flag;        // out: always false
};

// "UIOC": a raw ioctl(2) on the file's descriptor. Never changes the pending
// error: the outcome is the result and the error number.
struct ioctl_raw : ioctl_argument {
  std::int32_t request;      // in
  void* data;                // in
  std::int32_t result;       // out
  std::int32_t errorNumber;  // out: written only when result is not 0
};

// "PRED": the file's positional-read interface; the file keeps owning it.
struct ioctl_pread : ioctl_argument {
  pread_file* file;  // out
};

// "GMUF" (out) and "SMUF" (in): BSD file flags. Linux has none: "GMUF"
// answers 0, "SMUF" accepts 0 and answers 0x4000E for anything else.
struct ioctl_mac_flags : ioctl_argument {
  u32 flags;
};

// "SAMI": switches the file to append mode; the header alone.

// "SFTM": sets the open file's times. The creation time is not applied.
struct ioctl_file_times : ioctl_argument {
  i64 modification;  // in
  i64 creation;      // in
  i64 access;        // in
};

// "STME": sets the times of an entry of the directory by name. A symbolic
// link is refused with 0x4000E and neither it nor its target changes.
struct ioctl_entry_times : ioctl_argument {
  const u16* name;   // in, relative to the directory
  i64 modification;  // in
  i64 creation;      // in, not applied
  i64 access;        // in
};

// "GFST": the type name of the directory's file system ("ext4").
struct ioctl_fs_type : ioctl_argument {
  u16 name[64];  // out: zero-terminated and zero-filled
};

// "GSYP": the directory's full path and the device of its volume; a folder
// that does not exist yet reports its nearest existing ancestor's device.
struct ioctl_system_path : ioctl_argument {
  std::uint32_t reserved1;  // set to 0 by callers, not used
  std::uint64_t reserved2;  // set to 0 by callers, not used
  const u16* fullPath;      // out: owned by the directory (its FullPath())
  u32 major;                // out
  u32 minor;                // out
};

// "BKUP": saves one entry (file/BackupHelpers.h).
struct ioctl_backup : ioctl_argument {
  const backup_file_params* params;  // in
  const file_identifier* id;         // in: the entry, null for the directory itself
};

// "RSTR": restores one entry (file/RestoreHelpers.h).
struct ioctl_restore : ioctl_argument {
  const restore_file_params* params;  // in
  const u16* name;                    // in: one path component
};
