#pragma once
// One numbering for entry kinds, drive kinds and special-folder selectors,
// and the attributes handed to the create operations.
#include <cstdint>

enum file_type : std::uint32_t {
  FILE_TYPE_REGULAR = 0,
  FILE_TYPE_CHAR_DEVICE = 1,
  FILE_TYPE_BLOCK_DEVICE = 2,
  FILE_TYPE_FIFO = 3,
  FILE_TYPE_SOCKET = 4,
  FILE_TYPE_SYMLINK = 5,
  FILE_TYPE_DATA = 6,  // handled like a regular file by backup and restore
  FILE_TYPE_DIRECTORY = 128,
  FILE_TYPE_DRIVE_POSIX = 131,          // the drive kind POSIX directories report
  FILE_TYPE_DRIVE_DEFAULT = 137,        // the drive kind of the interface default
  FILE_TYPE_COMMON_APP_DATA = 143,      // machine-wide "/Library/Application Support"
  FILE_TYPE_USER_APP_DATA = 144,        // the user's "~/Library/Application Support"
  FILE_TYPE_USER_APP_DATA_LOCAL = 145,  // the same folder
  FILE_TYPE_TEMP = 149,                 // "/tmp"
  FILE_TYPE_SYSTEM_LOG = 156,           // "/var/log"
};

// Creation attributes; a null pointer means mode 0644 for files and 0755 for
// folders.
struct file_access_internals {
  std::uint32_t flags;  // FILE_ACCESS_* bits
  std::uint32_t mode;   // POSIX permission bits
};

enum : std::uint32_t {
  // Create and CreateO: a symbolic link standing at the name is refused
  // instead of followed (the restore never writes through one).
  FILE_ACCESS_NO_FOLLOW = 1,
  // Create and CreateO: an existing regular file with more than one hard
  // link is refused (0x4000A, EMLINK) before it is emptied or written: its
  // other names may lie outside the folder (the restore never writes
  // through one).
  FILE_ACCESS_SINGLE_LINK = 2,
};
