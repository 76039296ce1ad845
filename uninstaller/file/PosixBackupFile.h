#pragma once
// The POSIX one-file backup: the common chunks (file/BackupHelpers.h), then
// chunk 7 with the entry's extended attributes in listing order (POSIX ACLs
// travel as their system.posix_acl_* attributes), chunk 10 (BSD flags: Linux
// has none, so never) and chunk 8 (extended flags: nothing answers "GUFL",
// so never). Attributes are read from the entry itself, never through a link.
#include <string>

#include "file/BackupHelpers.h"

class rio_dir;

Common::Error PosixBackupFile(rio_dir* dir, const file_identifier* id, const backup_file_params& params);

// Test seam: called between the two reads of each attribute (the size, then
// the value) with the entry's path and the attribute's name; null: none.
void SetBackupAttributeHookForTest(void (*hook)(const std::string& path, const std::string& name));
