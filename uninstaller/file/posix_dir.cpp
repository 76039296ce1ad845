/*
 * Implements a folder of the POSIX file system as a path string and system calls on paths built
 * below it. A caller's name, iterator entry or identifier is usually turned into a path by
 * GetPath(), which joins it to path_ through GetPosixPath(). File opens then meet in OpenFile(),
 * while changes such as Rename() or SetUnixOwner() make their system call directly. Results go
 * into the inherited pending error; a failed GetPath() shows both as that error and as a path
 * still empty, and callers test one or the other.
 */
#include "file/posix_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/MessageTexts.h"
#include "core/PlainMutex.h"
#include "core/UserDatabase.h"
#include "file/FileErrors.h"
#include "file/FileObjPool.h"
#include "file/file_names.h"
#include "file/posix_file.h"
#include "file/the_identifier.h"

namespace {

using Common::Error;

// Guards g_specialRoot, which SetSpecialFolderRootForTest() writes and OpenSpecialDir() reads
// through SpecialRoot().
Common::PlainMutex g_specialRootMutex;
std::string g_specialRoot GUARDED_BY(g_specialRootMutex);

// Returns a copy, so the caller can go on using the text after the lock is released, even if
// another thread sets a new root.
std::string SpecialRoot() {
  Common::PlainLock lock(g_specialRootMutex);
  return g_specialRoot;
}

// Shorthand for failures that concern one path. It has to run straight after the failed system
// call, while errno still holds that call's reason.
Error Converted(Common::LineTag tag, unsigned code, const std::string& path) {
  return posix_file::ConvertErrorCode(tag, code, FileErrors::TextOf(code), path.c_str(), nullptr);
}

// The home folder: $HOME when set, else the real user's password entry.
// Empty when it can't be had or is not absolute.
std::string HomeFolder() {
  std::string home;
  // secure_getenv() answers null in a set-user-ID program, so there the password entry decides. A
  // HOME that is set but empty or relative does not fall back to that entry: the result is then
  // empty.
  if (const char* value = secure_getenv("HOME")) {
    home = value;
  } else {
    home = Common::UserHomeFolder(getuid());
  }
  return home.starts_with('/') ? home : std::string();
}

// Makes the first open for writing switch SIGXFSZ off. The setting belongs to the whole process,
// so once is enough for later opens.
std::once_flag g_ignoreFileSizeSignal;

}  // namespace

void SetSpecialFolderRootForTest(const std::string& root) {
  Common::PlainLock lock(g_specialRootMutex);
  g_specialRoot = root;
}

// Joins `path` to `base` one component at a time, purely as text: links are not resolved and
// nothing has to exist. Runs of slashes and "." components vanish. Base "/usr/lib" with
// "../share//x" becomes first "/usr", then "/usr/share", then "/usr/share/x".
template <>
void GetPosixPath<char>(std::string& base, const char* path) {
  // An absolute path discards the base, so such a name leaves the folder it is given to.
  if (*path == '/') {
    base = "/";
    ++path;
  }
  while (*path) {
    while (*path == '/') ++path;
    const char* end = path;
    while (*end && *end != '/') ++end;
    std::string_view component(path, static_cast<std::size_t>(end - path));
    path = end;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      std::size_t slash = base.rfind('/');
      // For an absolute base this drops the last component but never the root: "/a/b" has its last
      // slash at 2 and becomes "/a"; "/a" has it at 0 and becomes "/"; "/" stays "/".
      base.resize(slash == std::string::npos || slash == 0 ? std::min<std::size_t>(base.size(), 1) : slash);
      continue;
    }
    // No "/" after a lone root, nor at the start of an empty relative base;
    // a one-character relative base ("a") still needs one.
    if (!base.empty() && base != "/") base += '/';
    base.append(component);
  }
}

rio_dir* OpenOSFiles() {
  // The working directory is read once, at the first call. A later chdir() does not move the
  // folders this function returns, and "/" stands in when getcwd() fails. Each call gives the
  // caller a new object.
  static std::string workingDirectory;
  static std::once_flag once;
  std::call_once(once, [] {
    char buffer[PATH_MAX] = {};
    workingDirectory = getcwd(buffer, sizeof buffer) ? buffer : "/";
  });
  return new posix_dir(workingDirectory);
}

// The path is taken as it stands: it is neither normalized nor checked for existence, so a missing
// folder first shows when a system call uses it.
posix_dir::posix_dir(std::string path) : path_(std::move(path)) {}

posix_dir::posix_dir(std::string path, WatchRecord* watch) : path_(std::move(path)), watch_(watch) {}

posix_dir::~posix_dir() {
  // Runs while path_ and the other members are still alive, and only when a watch is set.
  if (watch_) EnableNotification(nullptr);
}

// Paths of entries

void posix_dir::GetPath(std::string& out, const u16* name) {
  // A null name takes the same way out as a failed conversion. `out` is not touched then, which is
  // why callers may test for an empty path instead of an error.
  std::unique_ptr<char[]> converted(ConvertFileNameToASCII(name));
  if (!converted) {
    error = FileErrors::Make(COMMON_LINE_TAG("GetPath"), FileErrors::kOutOfMemory);
    return;
  }
  out = path_;
  GetPosixPath(out, converted.get());
  error = Common::Success;
}

void posix_dir::GetPath(std::string& out, i_dir::iterator* entry) {
  // An entry of another iterator class, a null entry, one with an error pending or one without a
  // name is refused. HasError() only looks, so the iterator keeps its own error for its user.
  auto* posixEntry = dynamic_cast<stat_iterator*>(entry);
  const char* name = posixEntry && !posixEntry->HasError() ? posixEntry->GetFileName() : nullptr;
  if (!name) {
    error = FileErrors::Make(COMMON_LINE_TAG("GetPath"), FileErrors::kOpenError);
    return;
  }
  out = path_;
  GetPosixPath(out, name);
  error = Common::Success;
}

void posix_dir::GetPath(std::string& out, const file_identifier* id) {
  // Only identifiers of this layer's own class carry a name that can be joined to the path;
  // others, and null, are refused.
  auto* posixId = dynamic_cast<const the_identifier*>(id);
  if (!posixId || !posixId->Data()) {
    error = FileErrors::Make(COMMON_LINE_TAG("GetPath"), FileErrors::kOpenError);
    return;
  }
  out = path_;
  GetPosixPath(out, posixId->Data());
  error = Common::Success;
}

// Files

rio_file* posix_dir::Open(const std::string& path, int flags, bool share, int mode, bool noCache) {
  (void)noCache;  // Linux has no per-descriptor cache switch; nothing asks for it
  return OpenFile(path, flags, share, mode, false);
}

// The common end of the file opens. Unless `share` is set, a lock is taken together with the open:
// shared for reading, exclusive for writing, so several non-sharing readers can coexist. The
// checks run in the order lock, descriptor flags, link count, and only then is the file emptied,
// so a file refused by one of them keeps its contents.
rio_file* posix_dir::OpenFile(const std::string& path, int flags, bool share, int mode, bool singleLink) {
  const bool truncating = (flags & O_TRUNC) != 0;
  const unsigned code = truncating ? FileErrors::kCreateError : FileErrors::kOpenError;
  const bool deferTruncation = (!share || singleLink) && truncating;
  if (deferTruncation) flags &= ~O_TRUNC;  // empty the file only once its lock is held
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  // Writing beyond the file-size limit then fails with EFBIG instead of
  // ending the process.
  if (writing) std::call_once(g_ignoreFileSizeSignal, [] { std::signal(SIGXFSZ, SIG_IGN); });
  // O_NONBLOCK makes a lock held by someone else fail the open at once instead of waiting for it.
  if (!share) flags |= O_NONBLOCK | (writing ? O_EXLOCK : O_SHLOCK);

  int fd = LinuxExOpen(path.c_str(), flags, mode & 0xFFFF);
  if (fd == -1) {
    // For an open that asked for a lock, these two codes are reported as a lock conflict, so the
    // caller can tell a file in use from one that can't be opened.
    if (!share && (errno == EAGAIN || errno == EBUSY)) {
      error = FileErrors::Make(COMMON_LINE_TAG("Open"), FileErrors::kLockError);
      error.AddPosixError(COMMON_LINE_TAG("Open"), errno);
    } else {
      error = Converted(COMMON_LINE_TAG("Open"), code, path);
    }
    return nullptr;
  }
  bool ok = true;
  if (!share) {
    // O_NONBLOCK was wanted for the lock attempt alone; it is cleared so that it does not affect
    // later reads and writes.
    int status = fcntl(fd, F_GETFL);
    ok = status != -1 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != -1;
  }
  // Keeps the descriptor from being inherited by programs this process starts.
  if (ok) ok = fcntl(fd, F_SETFD, FD_CLOEXEC) != -1;
  if (ok && singleLink) {
    // Another name of the same file may lie outside the folder: writing
    // would change it there too.
    struct stat info {};
    ok = fstat(fd, &info) == 0;
    // Only regular files are tested, since a directory normally has a link count above 1. A file
    // just created has 1 and passes. Setting errno lets the shared failure branch below report
    // EMLINK like a system error.
    if (ok && S_ISREG(info.st_mode) && info.st_nlink > 1) {
      errno = EMLINK;
      ok = false;
    }
  }
  if (!ok) {
    // The error is built before the descriptor is closed, because closing may overwrite errno.
    error = Converted(COMMON_LINE_TAG("Open"), code, path);
    LinuxExClose(fd);
    return nullptr;
  }
  auto file = std::make_unique<posix_file>(fd, share);
  // Does the emptying that was held back from the open flags. If it fails, the file object is
  // deleted on return and its own error is attached as the reason.
  if (deferTruncation) {
    file->Truncate(0);
    if (file->HasError()) {
      error = Converted(COMMON_LINE_TAG("Open"), code, path);
      error.AddReason(file->GetError());
      return nullptr;
    }
  }
  error = Common::Success;
  return file.release();
}

rio_file* posix_dir::OpenByName(const u16* name, bool share, int flags, int mode, bool singleLink) {
  std::string path;
  GetPath(path, name);
  if (HasError()) return nullptr;
  // Open() has no parameter for the link check, so that case goes to OpenFile() directly.
  return singleLink ? OpenFile(path, flags, share, mode, true) : Open(path, flags, share, mode, false);
}

// Serves iterator entries and identifiers alike; the type of `entry` picks the GetPath() overload.
// The mode is 0 because the flags passed here never contain O_CREAT.
template <typename Entry>
rio_file* posix_dir::OpenEntry(Entry entry, bool share, int flags) {
  std::string path;
  GetPath(path, entry);
  if (HasError()) return nullptr;
  return Open(path, flags, share, 0, false);
}

si_file* posix_dir::OpenI(const u16* name, bool share) { return OpenByName(name, share, O_RDONLY, 0); }
si_file* posix_dir::OpenI(i_dir::iterator* entry, bool share) { return OpenEntry(entry, share, O_RDONLY); }
si_file* posix_dir::OpenI(const file_identifier* id, bool share) { return OpenEntry(id, share, O_RDONLY); }
ro_file* posix_dir::OpenO(const u16* name, bool share) { return OpenByName(name, share, O_WRONLY, 0); }
ro_file* posix_dir::OpenO(i_dir::iterator* entry, bool share) { return OpenEntry(entry, share, O_WRONLY); }
ro_file* posix_dir::OpenO(const file_identifier* id, bool share) { return OpenEntry(id, share, O_WRONLY); }
rio_file* posix_dir::OpenIO(const u16* name, bool share) { return OpenByName(name, share, O_RDWR, 0); }
rio_file* posix_dir::OpenIO(i_dir::iterator* entry, bool share) { return OpenEntry(entry, share, O_RDWR); }
rio_file* posix_dir::OpenIO(const file_identifier* id, bool share) { return OpenEntry(id, share, O_RDWR); }

// Opens for reading and writing and empties a file that already exists. The mode counts only for a
// new file, where the process's umask still takes bits away; an existing file keeps its
// permissions.
rio_file* posix_dir::Create(const u16* name, bool share, const file_access_internals* attributes) {
  int flags = O_RDWR | O_CREAT | O_TRUNC;
  if (attributes && (attributes->flags & FILE_ACCESS_NO_FOLLOW)) flags |= O_NOFOLLOW;
  const bool singleLink = attributes && (attributes->flags & FILE_ACCESS_SINGLE_LINK);
  return OpenByName(name, share, flags, attributes ? attributes->mode : 0644, singleLink);
}

// Folder objects

template <typename Entry>
i_dir* posix_dir::OpenDirEntry(Entry entry) {
  std::string path;
  GetPath(path, entry);
  if (HasError()) return nullptr;
  return new posix_dir(std::move(path));
}

i_dir* posix_dir::OpenDir(const u16* name) { return OpenDirEntry(name); }
i_dir* posix_dir::OpenDir(i_dir::iterator* entry) { return OpenDirEntry(entry); }
i_dir* posix_dir::OpenDir(const file_identifier* id) { return OpenDirEntry(id); }

// Splits a path at its last slash and opens the folder part. "a/b.txt" opens "a/" and moves `name`
// on to "b.txt"; a name without a slash, or a null one, opens this folder itself and leaves `name`
// alone. `name` also stays put when the open fails, and it keeps pointing into the caller's text.
i_dir* posix_dir::OpenDirOfFile(const u16*& name) {
  const u16* lastSlash = nullptr;
  for (const u16* c = name; c && *c; ++c) {
    if (*c == u'/') lastSlash = c;
  }
  if (!lastSlash) return OpenDir(U16(u"."));
  Common::String folder(name, lastSlash + 1);
  i_dir* result = OpenDir(folder.c_str());
  if (result) name = lastSlash + 1;
  return result;
}

i_dir* posix_dir::OpenSpecialDir(file_type selector) {
  struct Special {
    file_type selector;
    const char* path;
    bool belowHome;
  };
  static constexpr Special kSpecial[] = {
      {FILE_TYPE_COMMON_APP_DATA, "/Library/Application Support", false},
      {FILE_TYPE_USER_APP_DATA, "/Library/Application Support", true},
      {FILE_TYPE_USER_APP_DATA_LOCAL, "/Library/Application Support", true},
      {FILE_TYPE_TEMP, "/tmp", false},
      {FILE_TYPE_SYSTEM_LOG, "/var/log", false},
  };
  for (const Special& special : kSpecial) {
    if (special.selector != selector) continue;
    // The settable root goes in front of the machine-wide paths only; the user's folders hang
    // below the home folder. A home of "/home/u" gives "/home/u/Library/Application Support". The
    // folder is neither created nor checked here.
    std::string base = special.belowHome ? HomeFolder() : SpecialRoot();
    if (special.belowHome && base.empty()) {
      error = FileErrors::Make(COMMON_LINE_TAG("OpenSpecialDir"), FileErrors::kOpenError);
      return nullptr;
    }
    return new posix_dir(base + special.path);
  }
  error = FileErrors::Make(COMMON_LINE_TAG("OpenSpecialDir"), FileErrors::kUnsupported);
  return nullptr;
}

// Iterators

i_dir::iterator* posix_dir::GetIterator() {
  DIR* stream = opendir(path_.c_str());
  if (!stream) {
    error = Converted(COMMON_LINE_TAG("GetIterator"), FileErrors::kOpenError, path_);
    return nullptr;
  }
  error = Common::Success;
  return new iterator(path_, stream);
}

// Makes an iterator for the one entry at `path`. An empty path means that the caller could not
// build one. The iterator's pending error is moved to the directory, and the iterator is deleted
// if there was one.
i_dir::iterator* posix_dir::SelfIteratorOn(const std::string& path) {
  if (path.empty()) {
    error = FileErrors::Make(COMMON_LINE_TAG("GetIterator"), FileErrors::kOpenError);
    return nullptr;
  }
  std::unique_ptr<self_iterator> entry(new self_iterator(path.c_str()));
  error = entry->GetError();
  if (HasError()) return nullptr;
  return entry.release();
}

i_dir::iterator* posix_dir::GetIterator(const u16* name) {
  std::string path;
  GetPath(path, name);
  return SelfIteratorOn(path);
}

i_dir::iterator* posix_dir::GetIterator(const file_identifier* id) {
  auto* posixId = dynamic_cast<const the_identifier*>(id);
  if (!posixId || !posixId->Data()) {
    error = FileErrors::Make(COMMON_LINE_TAG("GetIterator"), FileErrors::kOpenError);
    return nullptr;
  }
  std::string path = path_;
  // Avoids a doubled slash below the root: "/" and "x" give "/x", "/a" and "x" give "/a/x". The
  // identifier's text is appended unchanged, without the clean-up GetPosixPath() does.
  if (path.size() >= 2) path += '/';
  path += posixId->Data();
  return SelfIteratorOn(path);
}

i_dir::iterator* posix_dir::GetSelfIterator() { return SelfIteratorOn(path_); }

// Queries

const u16* posix_dir::FullPath() {
  // Built at the first call and kept, so later calls return the same pointer, valid as long as
  // this object. The text ends in a slash: "/usr" becomes "/usr/", while "/" stays as it is.
  if (!fullPath_) {
    Common::String text = ConvertFileNameFromAscii(path_.c_str());
    if (text != U16(u"/")) text.push_back(u'/');
    fullPath_.reset(new u16[text.size() + 1]);
    std::copy(text.c_str(), text.c_str() + text.size() + 1, fullPath_.get());
  }
  return fullPath_.get();
}

// Answers 0 for the same path, 1 when `other` lies below this folder and 2 otherwise. Only the
// stored text is compared, so two paths that reach one folder through a link count as different.
int posix_dir::CompareDir(i_dir* other) {
  auto* dir = dynamic_cast<posix_dir*>(other);
  if (!dir) return 2;
  if (dir == this) return 0;
  const std::string& mine = path_;
  const std::string& theirs = dir->path_;
  const std::size_t l = mine.size(), m = theirs.size();
  if (l > m) return 2;
  // The shorter path must end at a component boundary of the longer one. "/a" against "/ab" finds
  // "b" at index 2 and answers 2; against "/a/b" it finds "/" there and goes on. The test of l - 1
  // lets the root "/" match "/a".
  if (0 < l && l < m && theirs[l - 1] != '/' && theirs[l] != '/') return 2;
  if (theirs.compare(0, l, mine) != 0) return 2;
  return l == m ? 0 : 1;
}

int posix_dir::CompareIDs(const file_identifier* a, const file_identifier* b) {
  auto* first = dynamic_cast<const the_identifier*>(a);
  auto* second = dynamic_cast<const the_identifier*>(b);
  const char* x = first ? first->Data() : nullptr;
  const char* y = second ? second->Data() : nullptr;
  // Two identifiers without usable text count as equal, and one against a usable one as different.
  // Otherwise the result has strcmp()'s sign, so it can also order them.
  if (!x || !y) return x == y ? 0 : 1;
  return std::strcmp(x, y);
}

u32 posix_dir::DriveType() { return FILE_TYPE_DRIVE_POSIX; }
bool posix_dir::IsPathSeparator(u16 c) const { return c == u'/'; }
u16 posix_dir::PathSeparator() const { return u'/'; }
bool posix_dir::IsNativePath() const { return true; }

// Changes

void posix_dir::Remove(const u16* name) {
  std::string path;
  GetPath(path, name);
  if (path.empty()) {
    error = FileErrors::Make(COMMON_LINE_TAG("Remove"), FileErrors::kRemoveError);
  } else if (unlink(path.c_str()) != 0) {
    error = Converted(COMMON_LINE_TAG("Remove"), FileErrors::kRemoveError, path);
  } else {
    error = Common::Success;
  }
}

void posix_dir::RemoveDir(const u16* name) {
  std::string path;
  GetPath(path, name);
  if (path.empty()) {
    error = FileErrors::Make(COMMON_LINE_TAG("RemoveDir"), FileErrors::kRemoveError);
  } else if (rmdir(path.c_str()) != 0) {
    error = Converted(COMMON_LINE_TAG("RemoveDir"), FileErrors::kRemoveError, path);
  } else {
    error = Common::Success;
  }
}

void posix_dir::Rename(const u16* from, const u16* to) {
  std::string fromPath, toPath;
  GetPath(fromPath, from);
  GetPath(toPath, to);
  if (fromPath.empty() || toPath.empty()) {
    // rename() replaces an existing file at the new name and can't move between file systems. Both
    // paths go into the error.
    error = FileErrors::Make(COMMON_LINE_TAG("Rename"), FileErrors::kRenameError);
  } else if (rename(fromPath.c_str(), toPath.c_str()) != 0) {
    error =
        posix_file::ConvertErrorCode(COMMON_LINE_TAG("Rename"), FileErrors::kRenameError,
                                     FileErrors::TextOf(FileErrors::kRenameError), fromPath.c_str(), toPath.c_str());
  } else {
    error = Common::Success;
  }
}

void posix_dir::CreateDir(const u16* name, const file_access_internals* attributes) {
  std::string path;
  GetPath(path, name);
  // As with files, the umask still reduces this mode. Parent folders are not created.
  mode_t mode = attributes ? (attributes->mode & 0xFFFF) : 0755;
  if (path.empty()) {
    error = FileErrors::Make(COMMON_LINE_TAG("CreateDir"), FileErrors::kCreateError);
  } else if (mkdir(path.c_str(), mode) != 0) {
    // EISDIR is reported as "already exists"; other failures take the usual conversion.
    if (errno == EISDIR) {
      error = Error(COMMON_LINE_TAG("CreateDir"), FileErrors::kAlreadyExists);
      error.AddPosixError(COMMON_LINE_TAG("CreateDir"), errno);
    } else {
      error = Converted(COMMON_LINE_TAG("CreateDir"), FileErrors::kCreateError, path);
    }
  } else {
    error = Common::Success;
  }
}

namespace {

// The operation `op` on `path`, or `emptyCode` without a system call when the
// path could not be built.
template <typename Op>
Error Change(Common::LineTag tag, const std::string& path, unsigned emptyCode, unsigned failureCode, Op op) {
  if (path.empty()) return FileErrors::Make(tag, emptyCode);
  if (op() != 0) return Converted(tag, failureCode, path);
  return Common::Success;
}

}  // namespace

void posix_dir::SetUnixOwner(const u16* name, u32 uid, u32 gid) {
  std::string path;
  GetPath(path, name);
  // lchown() changes a symbolic link itself rather than its target. An id of 0xFFFFFFFF leaves
  // that owner or group as it is.
  error = Change(COMMON_LINE_TAG("SetUnixOwner"), path, FileErrors::kOpenError, FileErrors::kAccessDenied,
                 [&] { return lchown(path.c_str(), uid, gid); });
}

void posix_dir::SetUnixPermissions(const u16* name, u32 mode) {
  std::string path;
  GetPath(path, name);
  // fchmodat without following stands in for lchmod; on a link it fails
  // with EOPNOTSUPP (0x4000E), which the restore tolerates.
  error = Change(COMMON_LINE_TAG("SetUnixPermissions"), path, FileErrors::kOpenError, FileErrors::kAccessDenied,
                 [&] { return fchmodat(AT_FDCWD, path.c_str(), mode & 0xFFFF, AT_SYMLINK_NOFOLLOW); });
}

void posix_dir::SetAccessRights(const u16* name, const file_access_internals* attributes) {
  // Uses the mode alone and ignores the flags. `attributes` must not be null, unlike in Create()
  // and CreateDir().
  SetUnixPermissions(name, attributes->mode);
}

void posix_dir::CreateHardLink(const u16* linkName, const u16* existingName) {
  std::string linkPath, existingPath;
  GetPath(linkPath, linkName);
  GetPath(existingPath, existingName);
  auto tag = COMMON_LINE_TAG("CreateHardLink");
  if (linkPath.empty() || existingPath.empty()) {
    error = FileErrors::Make(tag, FileErrors::kCreateError);
  } else if (link(existingPath.c_str(), linkPath.c_str()) != 0) {
    error = posix_file::ConvertErrorCode(tag, FileErrors::kCreateError, FileErrors::TextOf(FileErrors::kCreateError),
                                         linkPath.c_str(), existingPath.c_str());
  } else {
    error = Common::Success;
  }
}

void posix_dir::CreateSymLink(const u16* linkName, const u16* target, file_type, const file_access_internals*) {
  std::string linkPath;
  GetPath(linkPath, linkName);
  // The target is stored in the link as given and is not joined to path_, so a relative one such
  // as "../x" is later resolved from the link's own folder. It need not exist.
  std::unique_ptr<char[]> targetText(ConvertFileNameToASCII(target));
  auto tag = COMMON_LINE_TAG("CreateSymLink");
  if (linkPath.empty() || !targetText) {
    error = FileErrors::Make(tag, FileErrors::kCreateError);
  } else if (symlink(targetText.get(), linkPath.c_str()) != 0) {
    error = posix_file::ConvertErrorCode(tag, FileErrors::kCreateError, FileErrors::TextOf(FileErrors::kCreateError),
                                         linkPath.c_str(), targetText.get());
  } else {
    error = Common::Success;
  }
}

void posix_dir::CreateDeviceNode(const u16* name, file_type kind, u32 mode, u32 major, u32 minor) {
  // Indexed by file_type, so the order must follow FILE_TYPE_REGULAR (0) to FILE_TYPE_FIFO (3).
  // Sockets (4) branch off before the lookup and higher kinds are refused.
  static constexpr mode_t kNodeTypes[] = {S_IFREG, S_IFCHR, S_IFBLK, S_IFIFO};
  std::string path;
  GetPath(path, name);
  auto tag = COMMON_LINE_TAG("CreateDeviceNode");
  // Drops the type bits a full mode word may carry, so that they can't mix with the type from the
  // table: octal 100644 becomes 0644.
  const mode_t permissions = mode & ~0xF000u;
  if (path.empty() || kind > FILE_TYPE_SOCKET) {
    error = FileErrors::Make(tag, FileErrors::kCreateError);
  } else if (kind == FILE_TYPE_SOCKET) {
    CreateSocketNode(path, permissions);
  } else if (mknod(path.c_str(), permissions | kNodeTypes[kind], makedev(major, minor)) != 0) {
    error = Converted(tag, FileErrors::kCreateError, path);
  } else {
    error = Common::Success;
  }
}

void posix_dir::CreateSocketNode(const std::string& path, u32 permissions) {
  auto tag = COMMON_LINE_TAG("CreateSocketNode");
  // The limit of the platform the chunks come from, stricter than Linux's 108.
  constexpr std::size_t kMaxSocketPath = 104;
  // The longest path accepted has 103 bytes and takes 104 with its terminating 0, so the copy
  // below fits into sun_path.
  if (path.size() >= kMaxSocketPath) {
    error = PosixFileError(tag, FileErrors::kCreateError, GetTextFromMessageFile(TEXT_FILE_FULL_PATH_TOO_LONG),
                           path.c_str());
    return;
  }
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    error = Converted(tag, FileErrors::kCreateError, path);
    return;
  }
  const auto length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size() + 1);
  // bind() is what creates the socket file, and it fails if the name is already taken.
  const bool bound = bind(fd, reinterpret_cast<const struct sockaddr*>(&address), length) == 0;
  // Built before close(), which may overwrite errno.
  if (!bound) error = Converted(tag, FileErrors::kCreateError, path);
  close(fd);  // the socket file stays; nothing listens on it
  if (!bound) return;
  // bind() applies the umask to the new file, so the exact permissions are set afterwards.
  error = chmod(path.c_str(), permissions) != 0 ? Converted(tag, FileErrors::kCreateError, path) : Common::Success;
}

void posix_dir::GetDriveSize(i64& total, i64& free, i64& available) {
  auto tag = COMMON_LINE_TAG("GetDriveSize");
  // Cleared first, so that a failure leaves zeros in the caller's variables.
  total = free = available = 0;
  struct statfs info;
  if (statfs(path_.c_str(), &info) != 0) {
    error = Converted(tag, FileErrors::kReadError, path_);
    return;
  }
  // Block counts are in units of f_frsize; f_bsize steps in where that is 0. With a unit of 4096,
  // 1000 blocks give 4096000 bytes.
  const i64 unit = info.f_frsize ? static_cast<i64>(info.f_frsize) : static_cast<i64>(info.f_bsize);
  if (unit == 0) {
    error = PosixFileError(tag, FileErrors::kReadError, FileErrors::TextOf(FileErrors::kReadError), path_.c_str());
    return;
  }
  error = Common::Success;
  total = unit * static_cast<i64>(info.f_blocks);
  free = unit * static_cast<i64>(info.f_bfree);
  // Can be less than `free`: f_bavail leaves out blocks reserved for privileged users.
  available = unit * static_cast<i64>(info.f_bavail);
}
