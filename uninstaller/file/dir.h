#pragma once
// The directory interfaces, the entry cursor and the entry identifier.
//
// Names are UTF-16, NUL-terminated and relative to the directory they are
// given to; a leading "/" makes a name absolute. Every operation that opens or
// creates an object returns a new object owned by the caller (delete it), or
// null with the reason pending on the object it was called on. Strings an
// object returns stay owned by it, valid until it changes or dies.
//
// Defaults that store 0x4000E ("not supported") replace whatever error was
// pending. One object is used by one thread at a time.
#include <atomic>
#include <utility>

#include "file/file.h"
#include "file/file_type.h"

class rio_dir;

// The identity of one entry of a directory, kept apart from any iterator.
class file_identifier {
 public:
  virtual ~file_identifier() = default;
  // A new identifier of the same entry; null when memory runs out.
  virtual file_identifier* Clone() const = 0;
};

class i_dir : public virtual file_object {
 public:
  class iterator;
  class notification;

  // Files for reading: a si_file (an ri_file from an ri_dir or rio_dir).
  // `share`: shared access with real range locks; false takes a shared
  // whole-file lock at open time.
  virtual si_file* OpenI(const u16* name, bool share) = 0;
  virtual si_file* OpenI(iterator* entry, bool share) = 0;
  virtual si_file* OpenI(const file_identifier* id, bool share) = 0;
  // A subfolder's object (a rio_dir from a rio_dir); the folder need not exist.
  virtual i_dir* OpenDir(const u16* name) = 0;
  virtual i_dir* OpenDir(iterator* entry) = 0;
  virtual i_dir* OpenDir(const file_identifier* id) = 0;
  // The folder part of a path; advances `name` to its file-name part.
  virtual i_dir* OpenDirOfFile(const u16*& name) = 0;
  // A rio_dir for this same folder. Default: null, no error.
  virtual rio_dir* OpenRIODir();
  // A special folder (file_type selectors 143 to 156). Default: 0x4000E, null.
  virtual i_dir* OpenSpecialDir(file_type selector);
  // An iterator standing on the first entry (or holding 0x40002 when empty).
  virtual iterator* GetIterator() = 0;
  // Iterators standing on one entry only.
  virtual iterator* GetIterator(const u16* name) = 0;
  virtual iterator* GetIterator(const file_identifier* id) = 0;
  virtual iterator* GetSelfIterator() = 0;
  // Absolute path of the folder. Default: null.
  virtual const u16* FullPath();
  // 0 same folder, 1 this folder contains `other` at any depth, 2 otherwise.
  virtual int CompareDir(i_dir* other) = 0;
  // 0 when both identify the same entry.
  virtual int CompareIDs(const file_identifier* a, const file_identifier* b) = 0;
  // Default: 137.
  virtual u32 DriveType();
  // Sizes in bytes. Default: all 0, 0x4000E.
  virtual void GetDriveSize(i64& total, i64& free, i64& available);
  // Default: an empty text (when size is not 0), 0x4000E.
  virtual void GetVolumeLabel(u16* buffer, u32 size);
  // Default: slash and backslash.
  virtual bool IsPathSeparator(u16 c) const;
  // Default: backslash.
  virtual u16 PathSeparator() const;
  // Default: false.
  virtual bool IsNativePath() const;
  // Default: 0x4000E, whatever was pending.
  void IOCTL(ioctl_argument& request) override;
  // Watch the folder for changes; null stops watching. Default: 0x4000E.
  virtual void EnableNotification(notification* callback);
  // Default: nothing.
  virtual void ResumeNotification();
  // (this folder again, a clone of `id`); links are not followed.
  virtual std::pair<i_dir*, file_identifier*> ResolveSymLinks(const file_identifier* id, u32 flags);
  // Shell lists do not exist here. Defaults: null.
  virtual void* GetShellIDLIST(const file_identifier* id, bool flag);
  virtual std::pair<i_dir*, file_identifier*> ResolveShellIDLIST(const void* list);
  virtual void* GetShellObject();
  ~i_dir() override = default;
};

class si_dir : public i_dir {
 public:
  i_dir* OpenSpecialDir(file_type selector) override;
};

class ri_dir : public si_dir {
 public:
  i_dir* OpenSpecialDir(file_type selector) override;
};

class ro_file;

class o_dir : public virtual file_object {
 public:
  virtual ro_file* OpenO(const u16* name, bool share) = 0;
  // Deletes a file.
  virtual void Remove(const u16* name) = 0;
  virtual void Rename(const u16* from, const u16* to) = 0;
  // The defaults below store 0x4000E.
  virtual void CreateHardLink(const u16* linkName, const u16* existingName);
  virtual void CreateSymLink(const u16* linkName, const u16* target, file_type kind,
                             const file_access_internals* attributes);
  virtual void CreateDir(const u16* name, const file_access_internals* attributes) = 0;
  virtual void RemoveDir(const u16* name) = 0;
  virtual void SetAccessRights(const u16* name, const file_access_internals* attributes);
  virtual void SetDOSAttributes(const u16* name, u32 attributes);
  virtual void SetUnixPermissions(const u16* name, u32 mode);
  virtual void SetUnixOwner(const u16* name, u32 uid, u32 gid);
  virtual void CreateDeviceNode(const u16* name, file_type kind, u32 mode, u32 major, u32 minor);
  void IOCTL(ioctl_argument& request) override;
  // A file created or emptied.
  virtual ro_file* CreateO(const u16* name, bool share, const file_access_internals* attributes) = 0;
  virtual o_dir* OpenDirO(const u16* name) = 0;
  virtual o_dir* OpenDirOfFileO(const u16*& name) = 0;
  ~o_dir() override = default;
};

class ro_dir : public o_dir {};

// Read-write directory.
class rio_dir : public ri_dir, public ro_dir {
 public:
  // Default: OpenDir(".").
  rio_dir* OpenRIODir() override;
  ro_file* OpenO(const u16* name, bool share) override = 0;
  virtual ro_file* OpenO(iterator* entry, bool share) = 0;
  virtual ro_file* OpenO(const file_identifier* id, bool share) = 0;
  virtual rio_file* OpenIO(const u16* name, bool share) = 0;
  virtual rio_file* OpenIO(iterator* entry, bool share) = 0;
  virtual rio_file* OpenIO(const file_identifier* id, bool share) = 0;
  // A file created, or emptied when it exists.
  virtual rio_file* Create(const u16* name, bool share, const file_access_internals* attributes) = 0;
  // Create, seen as its ro_file part.
  ro_file* CreateO(const u16* name, bool share, const file_access_internals* attributes) override;
  // OpenDir and OpenDirOfFile, seen as their o_dir part.
  o_dir* OpenDirO(const u16* name) override;
  o_dir* OpenDirOfFileO(const u16*& name) override;
  // i_dir's default (0x4000E).
  void IOCTL(ioctl_argument& request) override;
};

// A cursor over the entries of a directory, standing on one entry at a time.
// The end is reported as the pending error 0x40002.
class i_dir::iterator : public virtual file_object {
 public:
  ~iterator() override = default;
  virtual void Next() = 0;
  // A new identifier of the current entry, or null.
  virtual file_identifier* GetIdentifier() = 0;
  virtual const u16* FileName() = 0;
  virtual const u16* ShortName();      // default null
  virtual const u16* DisplayName();    // default FileName()
  virtual const u16* PrincipalName();  // default null
  virtual u64 Size() = 0;
  virtual u64 SizeOnDisk();  // default Size()
  virtual file_type FileType() = 0;
  // Times in milliseconds since 1970-01-01 UTC; defaults 0.
  virtual i64 ModificationTime();
  virtual i64 StatusChangeTime();
  virtual i64 CreationTime();
  virtual i64 AccessTime();
  virtual u32 DOSAttributes();              // default 0xFFFFFFFF
  virtual u32 UnixPermissions();            // default 0xFFFFFFFF
  virtual bool IsHidden();                  // default false
  virtual u32 OwnerID();                    // default 0xFFFFFFFF
  virtual u32 GroupID();                    // default 0xFFFFFFFF
  virtual const void* OwnerSID();           // default null
  virtual u32 HardLinkCount();              // default 1
  virtual u32 DeviceMajor();                // default 0
  virtual u32 DeviceMinor();                // default 0
  virtual u32 HasSubdirectories();          // default 1
  virtual u64 InodeId();                    // default 0
  virtual const u16* SymbolicLinkTarget();  // default null
};

// A reference-counted callback a directory calls when its folder changes.
// Counts change atomically; the last Release deletes the object.
class i_dir::notification {
 public:
  u64 AddRef() { return ++refs_; }
  u64 Release() {
    u64 left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // `changed` lives only during the call.
  virtual void OnChange(i_dir* changed) = 0;
  virtual ~notification() = default;

 private:
  std::atomic<u64> refs_{1};
};

// Makes the folder `folder` stands for, creating every missing parent first.
// The outcome is `folder`'s pending error.
void CreateDirRecursive(rio_dir* folder, const file_access_internals* attributes);

// Asks the file `name` for its extended flags (control request "GUFL");
// `flags` is 0 when nothing answers. Returns the file's error, or the
// folder's when the file can't be opened.
Common::Error GetExt2Flags(rio_dir* folder, const u16* name, u32& flags);
