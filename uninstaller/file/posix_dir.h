#pragma once
// The read-write POSIX directory. It stands for a folder by its path alone:
// making one opens nothing and does not check that the folder exists; each
// operation builds the path of the entry it works on and calls the system.
//
// Its pending error describes its last operation: an operation that names an
// entry first resets it, and a failure replaces it. One object is used by one
// thread at a time.
#include <sys/stat.h>

#include <dirent.h>

#include <memory>
#include <string>

#include "core/LineTag.h"
#include "file/dir.h"

class posix_dir : public rio_dir {
 public:
  class stat_iterator;
  class iterator;
  class self_iterator;

  // `path`: normalised and absolute, or as the system gave it.
  explicit posix_dir(std::string path);
  // Stops watching the folder first when it is watched.
  ~posix_dir() override;
  posix_dir(const posix_dir&) = delete;
  posix_dir& operator=(const posix_dir&) = delete;

  si_file* OpenI(const u16* name, bool share) override;
  si_file* OpenI(i_dir::iterator* entry, bool share) override;
  si_file* OpenI(const file_identifier* id, bool share) override;
  i_dir* OpenDir(const u16* name) override;
  i_dir* OpenDir(i_dir::iterator* entry) override;
  i_dir* OpenDir(const file_identifier* id) override;
  // Splits at the last "/": the folder part's object, `name` advanced past it;
  // without "/" this folder again and `name` unchanged.
  i_dir* OpenDirOfFile(const u16*& name) override;
  // 143 "/Library/Application Support", 144 and 145 the same below the home
  // folder ($HOME, else the password entry's; it must be absolute), 149
  // "/tmp", 156 "/var/log". Any other selector: 0x4000E. On success the
  // pending error is left alone; the folder need not exist.
  i_dir* OpenSpecialDir(file_type selector) override;
  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetIterator(const u16* name) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  // The path with a trailing "/" ("/" for the root).
  const u16* FullPath() override;
  int CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  u32 DriveType() override;
  bool IsPathSeparator(u16 c) const override;
  u16 PathSeparator() const override;
  bool IsNativePath() const override;
  // From statfs: f_frsize times the block counts, as df reports them.
  void GetDriveSize(i64& total, i64& free, i64& available) override;
  // "STME", "GFST", "GSYP", "BKUP", "RSTR" (file/ioctl_codes.h); always runs
  // and leaves its outcome as the pending error.
  void IOCTL(ioctl_argument& request) override;
  // Polls the folder's modification time on the process's watcher thread,
  // about once a second while at most ten folders are watched. The first look
  // only records the time; a change calls callback->OnChange once, on the
  // watcher thread, and pauses the watch until ResumeNotification (on this
  // object or on the one handed to the callback). Null stops watching. The
  // callback's reference is held while it is installed.
  void EnableNotification(i_dir::notification* callback) override;
  void ResumeNotification() override;

  ro_file* OpenO(const u16* name, bool share) override;
  ro_file* OpenO(i_dir::iterator* entry, bool share) override;
  ro_file* OpenO(const file_identifier* id, bool share) override;
  rio_file* OpenIO(const u16* name, bool share) override;
  rio_file* OpenIO(i_dir::iterator* entry, bool share) override;
  rio_file* OpenIO(const file_identifier* id, bool share) override;
  // Without `share` the file is locked first and emptied after, so a file
  // someone else holds is neither opened nor emptied (0x40017).
  rio_file* Create(const u16* name, bool share, const file_access_internals* attributes) override;
  void Remove(const u16* name) override;
  void Rename(const u16* from, const u16* to) override;
  void CreateDir(const u16* name, const file_access_internals* attributes) override;
  void RemoveDir(const u16* name) override;
  // `linkName` becomes a new name of `existingName`.
  void CreateHardLink(const u16* linkName, const u16* existingName) override;
  // The target text is stored as given; `kind` and `attributes` are unused.
  void CreateSymLink(const u16* linkName, const u16* target, file_type kind,
                     const file_access_internals* attributes) override;
  // lchown: a link's own owner.
  void SetUnixOwner(const u16* name, u32 uid, u32 gid) override;
  // The low 16 bits of `mode`, never through a link: a link itself is refused
  // with 0x4000E (Linux can't change a link's mode).
  void SetUnixPermissions(const u16* name, u32 mode) override;
  // SetUnixPermissions with attributes->mode; `attributes` must not be null.
  void SetAccessRights(const u16* name, const file_access_internals* attributes) override;
  // Kinds 0 to 3 (regular file, character and block device, FIFO) through
  // mknod; 4 a socket bound to the path (shorter than 104 bytes) and left
  // without a listener. Any other kind: 0x4000A.
  void CreateDeviceNode(const u16* name, file_type kind, u32 mode, u32 major, u32 minor) override;

  // Opens `path` through the descriptor pool. `share` false adds a whole-file
  // lock (exclusive for write access, else shared) that fails at once when
  // held elsewhere. Null with the pending error on failure; no descriptor is
  // left open then.
  virtual rio_file* Open(const std::string& path, int flags, bool share, int mode, bool noCache);

  // The full path of an entry of this folder; reset the pending error, or set
  // it when the path can't be built (and leave `out` alone).
  void GetPath(std::string& out, const u16* name);
  void GetPath(std::string& out, i_dir::iterator* entry);
  void GetPath(std::string& out, const file_identifier* id);

  const std::string& Path() const { return path_; }

 private:
  struct WatchRecord;
  friend class DirectoryWatcher;
  // A folder object handed to a watch callback; shares `watch`.
  posix_dir(std::string path, WatchRecord* watch);

  void CreateSocketNode(const std::string& path, u32 permissions);
  void GetSystemPath(ioctl_argument& request);
  void GetFileSystemType(ioctl_argument& request);
  void SetEntryTimes(ioctl_argument& request);
  void Backup(ioctl_argument& request);
  void Restore(ioctl_argument& request);

  // Open, and with singleLink an existing regular file with more than one
  // link is refused (kCreateError, EMLINK) before anything is written to it.
  rio_file* OpenFile(const std::string& path, int flags, bool share, int mode, bool singleLink);
  rio_file* OpenByName(const u16* name, bool share, int flags, int mode, bool singleLink = false);
  i_dir::iterator* SelfIteratorOn(const std::string& path);
  template <typename Entry>
  rio_file* OpenEntry(Entry entry, bool share, int flags);
  template <typename Entry>
  i_dir* OpenDirEntry(Entry entry);

  std::string path_;
  std::unique_ptr<u16[]> fullPath_;  // made by the first FullPath()
  WatchRecord* watch_ = nullptr;     // while watched; guarded by the watcher's mutex
};

// A directory object for the working directory, read once per process
// ("/" when it can't be read). Never fails; the caller owns it.
rio_dir* OpenOSFiles();

// Appends `path` to `base`: a leading "/" restarts from "/", "." is dropped,
// ".." removes the last component (never below "/"), runs of "/" count as
// one, components are joined by one "/". On a normalised absolute base the result is normalised and absolute.
template <typename Char>
void GetPosixPath(std::basic_string<Char>& base, const Char* path);
template <>
void GetPosixPath<char>(std::string& base, const char* path);

// Test seam: the folder the machine-wide special folders (143, 149, 156) lie
// below; "" (the default) is the real root.
void SetSpecialFolderRootForTest(const std::string& root);

// The iterators. Each accessor of a stat_iterator brings its stat record up
// to date first (a directory iterator runs lstat on every call) and answers
// its error value while an error is pending.
class posix_dir::stat_iterator : public i_dir::iterator {
 public:
  ~stat_iterator() override = default;
  file_identifier* GetIdentifier() override;
  const u16* FileName() override;
  u64 Size() override;
  u64 SizeOnDisk() override;
  file_type FileType() override;
  i64 ModificationTime() override;
  i64 StatusChangeTime() override;
  i64 AccessTime() override;
  u32 UnixPermissions() override;
  bool IsHidden() override;
  u32 OwnerID() override;
  u32 GroupID() override;
  u32 HardLinkCount() override;
  u32 DeviceMajor() override;
  u32 DeviceMinor() override;
  u64 InodeId() override;
  // The link's text as stored (relative stays relative), at most 4095 bytes;
  // null for other entries and when it can't be read.
  const u16* SymbolicLinkTarget() override;
  // The current entry's UTF-8 name, or null.
  virtual const char* GetFileName() = 0;
  virtual void StatFile() = 0;

 protected:
  // lstat of `path`; success clears the pending error.
  void DoStat(const char* path);
  // Forgets everything learned about the current entry.
  void ForgetEntry();
  // True when StatFile() leaves no error pending.
  bool Stat();

  std::unique_ptr<u16[]> name_;
  std::unique_ptr<u16[]> linkText_;
  bool statValid_ = false;
  struct stat stat_ {};
  std::string linkPath_;  // set when the entry is a symbolic link
  int linkState_ = 0;     // 0 not read, 1 read, -1 reading failed
};

// Walks the entries of one folder ("." and ".." skipped), standing on the
// first one from the start; 0x40002 is pending after the last.
class posix_dir::iterator : public posix_dir::stat_iterator {
 public:
  // Takes over `stream`.
  iterator(const std::string& directoryPath, DIR* stream);
  ~iterator() override;
  void Next() override;
  const char* GetFileName() override;
  void StatFile() override;

 private:
  std::string directory_;  // ends in "/"
  DIR* stream_;
  struct dirent* current_ = nullptr;
};

// Stands on exactly one entry; Next() ends it with 0x4000E.
class posix_dir::self_iterator : public posix_dir::stat_iterator {
 public:
  explicit self_iterator(const char* path);
  void Next() override;
  const char* GetFileName() override;
  void StatFile() override;

 private:
  std::string entryName_;
};

// Test seam: `hook` is called on the watcher thread after each look at a
// watched folder, with the folder's path (null: none).
void SetDirectoryWatcherLookHookForTest(void (*hook)(const std::string& path));
