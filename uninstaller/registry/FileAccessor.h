#pragma once
// Opening and locking key files. Readers hold a shared lock of byte 0 while
// they read a key file; a saver holds the exclusive lock of byte 0 from
// before it reads the disk copy until it has written and closed the file.
// Locks go through the descriptor pool (file/FileObjPool.h), so they also
// order handles of one process, and end when the file object is deleted.
//
// Waits for a lock are bounded (10 s): the lock is tried without waiting and
// tried again until the bound, so a user who holds a shared lock on a
// world-readable key file never hangs the process. A wait that ends there
// leaves the file layer's lock error (0x40017).
#include <chrono>
#include <memory>
#include <string>

#include "core/Error.h"
#include "core/NonCopyable.h"
#include "core/String.h"
#include "file/dir.h"

namespace Common::Registry {

class FileAccessor : private NonCopyable {
 public:
  virtual ~FileAccessor() = default;
  // The key file for reading, share-locked; out is written only on success.
  virtual Error OpenI(std::unique_ptr<ri_file>& out) = 0;
  // The key file for reading and writing, made when missing (never emptied
  // here), exclusively locked; out is written only on success.
  virtual Error OpenIO(std::unique_ptr<rio_file>& out) = 0;
  // Keeps bytes of the key file that could not be parsed as
  // "<file name>.corrupt" beside it (mode 0600), replacing an older one:
  // written under a temporary name ending in ".corrupt", then renamed.
  virtual Error SetAside(const std::string& bytes) = 0;
};

// The accessor of the file fileName in folder (taken over).
std::unique_ptr<FileAccessor> CreateFileAccessor(std::unique_ptr<rio_dir> folder, const String& fileName);

// Names ending in this are set-aside copies, never keys.
inline const String kCorruptSuffix = {u'.', u'c', u'o', u'r', u'r', u'u', u'p', u't'};

// Test seam, only tests call it: the bound of lock waits (10 s by default).
void SetKeyFileLockWaitForTest(std::chrono::milliseconds bound);

}  // namespace Common::Registry
