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
// gives the file layer's lock error (0x40017) with the key file's path.
//
// A save never leaves only a part of a document behind: under the exclusive
// lock it first writes the whole new document to the sidecar
// "<file name>.saving" and syncs it, then replaces the key file's content in
// place (the key file is never renamed: other processes wait for locks on
// that very file), then removes the sidecar. A process killed in between
// leaves the sidecar; the next open under the exclusive lock (OpenIO, or
// OpenI when it finds a sidecar) settles it: when the key file is empty or
// does not parse and the sidecar holds a key document, the sidecar's bytes
// become the key file's content; the sidecar is removed once the key file is
// whole or the sidecar is of no use.
#include <chrono>
#include <functional>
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
  // When a sidecar is there, the file comes exclusively locked and settled
  // instead (as it is, share-locked, when it can't be opened for writing).
  virtual Error OpenI(std::unique_ptr<ri_file>& out) = 0;
  // The key file for reading and writing, made when missing (never emptied
  // here), exclusively locked and settled; existed tells whether the file
  // was there before. out and existed are written only on success.
  virtual Error OpenIO(std::unique_ptr<rio_file>& out, bool& existed) = 0;
  // Keeps bytes of the key file that could not be parsed as
  // "<file name>.corrupt" beside it (mode 0600), replacing an older one:
  // written under a temporary name ending in ".corrupt", then renamed.
  virtual Error SetAside(const std::string& bytes) = 0;
  // Writes document to a new sidecar (O_EXCL, O_NOFOLLOW, mode 0600) after
  // removing a stale one, and syncs it and the folder; on failure no sidecar
  // is left. REQUIRES: the exclusive lock, held through OpenIO's file.
  virtual Error WriteSidecar(const std::string& document) = 0;
  // Removes the sidecar. REQUIRES: the exclusive lock.
  virtual void RemoveSidecar() = 0;
  // The key file's full path ("" when it can't be built).
  virtual std::string Path() const = 0;
};

// The accessor of the file fileName in folder (taken over).
std::unique_ptr<FileAccessor> CreateFileAccessor(std::unique_ptr<rio_dir> folder, const String& fileName);

// The whole content of file from its start; false when reading failed.
bool ReadKeyFile(si_file& file, std::string& out);
// Replaces the file's content with bytes in place, synced to the disk; the
// failure of the first step that failed (taken from the file).
Error ReplaceKeyFile(rio_file& file, const std::string& bytes);

// Names ending in these are set-aside copies and sidecars, never keys.
inline const String kCorruptSuffix = {u'.', u'c', u'o', u'r', u'r', u'u', u'p', u't'};
inline const String kSavingSuffix = {u'.', u's', u'a', u'v', u'i', u'n', u'g'};

// Test seams, only tests call them.
// The bound of lock waits (10 s by default).
void SetKeyFileLockWaitForTest(std::chrono::milliseconds bound);
// The points between the steps of a save, and a lock wait that ran out.
enum class KeyFileStep {
  kLocked,            // OpenIO holds the exclusive lock; the file is settled
  kStaleSidecarGone,  // WriteSidecar removed an older sidecar
  kSidecarCreated,    // the new sidecar exists, empty
  kSidecarWritten,    // the document is in the sidecar, not yet synced
  kSidecarSynced,     // the sidecar and the folder are synced
  kTruncated,         // the key file is empty
  kWritten,           // the key file holds the bytes, not yet synced
  kSynced,            // the key file is synced
  kSidecarRemoved,    // RemoveSidecar removed the sidecar
  kLockWaitRanOut,    // a lock wait ended at the bound
};
// hook runs at each of these points (an empty function: none).
void SetKeyFileStepHookForTest(std::function<void(KeyFileStep)> hook);

}  // namespace Common::Registry
