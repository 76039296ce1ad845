// The control codes of POSIX directories (file/ioctl_codes.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

#include "file/FileErrors.h"
#include "file/FileLocks.h"
#include "file/PosixBackupFile.h"
#include "file/PosixRestoreFile.h"
#include "file/file_names.h"
#include "file/ioctl_codes.h"
#include "file/posix_dir.h"
#include "file/posix_file.h"
#include "file/posix_ioctl.h"

namespace {

using Common::Error;
using PosixIoctl::As;
using PosixIoctl::CodeHandler;
using PosixIoctl::TimeSpecOf;

// Takes the cause from errno, so call it straight after the failed system call. `code` is the
// fallback for errno values that have no file-layer code of their own.
Error Converted(Common::LineTag tag, unsigned code, const char* path) {
  return posix_file::ConvertErrorCode(tag, code, FileErrors::TextOf(code), path, nullptr);
}

}  // namespace

// Looks for the code in the table and runs that handler; a code that isn't there goes to the base
// class. An older pending error doesn't stop the request: the handlers replace it with their own
// outcome.
void posix_dir::IOCTL(ioctl_argument& request) {
  using Handler = void (posix_dir::*)(ioctl_argument&);
  static constexpr CodeHandler<Handler> kHandlers[] = {
      {IoctlCode("STME"), &posix_dir::SetEntryTimes},     {IoctlCode("BKUP"), &posix_dir::Backup},
      {IoctlCode("GFST"), &posix_dir::GetFileSystemType}, {IoctlCode("RSTR"), &posix_dir::Restore},
      {IoctlCode("GSYP"), &posix_dir::GetSystemPath},
  };
  for (const auto& entry : kHandlers) {
    if (entry.code == request.code) return (this->*entry.handler)(request);
  }
  rio_dir::IOCTL(request);
}

void posix_dir::SetEntryTimes(ioctl_argument& request) {
  const auto& record = As<ioctl_entry_times>(request);
  auto tag = COMMON_LINE_TAG("IOCTL");
  std::string path;
  // GetPath resets the pending error before it builds the path, so the check below sees only a
  // failure with this name.
  GetPath(path, record.name);
  if (HasError()) return;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    error = Converted(tag, FileErrors::kReadError, path.c_str());
    return;
  }
  if (S_ISLNK(st.st_mode)) {  // neither the link nor its target changes
    error = FileErrors::Make(tag, FileErrors::kUnsupported);
    return;
  }
  // Not following: an entry swapped for a link after the lstat gets its own
  // times set, never its target's.
  const struct timespec times[2] = {TimeSpecOf(record.access), TimeSpecOf(record.modification)};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    error = FileErrors::Make(tag, FileErrors::kWriteError);
    return;
  }
  error = Common::Success;
}

void posix_dir::GetFileSystemType(ioctl_argument& request) {
  auto& record = As<ioctl_fs_type>(request);
  struct stat st;
  // Follows links, so the type reported is that of the file system the folder's contents lie on.
  if (::stat(path_.c_str(), &st) != 0) {
    error = Converted(COMMON_LINE_TAG("IOCTL"), FileErrors::kReadError, path_.c_str());
    return;
  }
  Common::String name = ConvertFileNameFromAscii(FileLocks::FileSystemTypeName(st.st_dev).c_str());
  const std::size_t copied = std::min<std::size_t>(name.size(), 63);
  // A name longer than 63 characters is cut. The rest of the array is zeroed, which ends the text
  // and wipes what the caller left there.
  std::fill(std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(copied), record.name),
            std::end(record.name), 0);
  error = Common::Success;
}

// Reports the folder's full path with the device it lies on, or would lie on if it were created.
// For a missing "/a/b" it tries "/a/b/", then "/a/", then "/", and takes the device of the first
// that exists.
void posix_dir::GetSystemPath(ioctl_argument& request) {
  auto& record = As<ioctl_system_path>(request);
  std::string path = path_;
  if (path.size() != 1) path += '/';
  struct stat st;
  while (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR counts as missing because the trailing "/" makes stat fail that way on a regular
    // file. Other failures, and a failure at the root, end the search.
    if ((errno != ENOENT && errno != ENOTDIR) || path.size() <= 2) {
      error = FileErrors::Make(COMMON_LINE_TAG("IOCTL"), FileErrors::kUnsupported);
      return;
    }
    // Up to the nearest existing ancestor: cut the last component.
    std::size_t slash = path.rfind('/', path.size() - 3);
    // The search starts at size - 3 to step over the trailing "/" and the last character of the
    // component: "/a/b/" (size 5) finds the "/" at 2 and becomes "/a/".
    path.resize(slash == std::string::npos ? 0 : slash + 1);
  }
  // The path is this folder's own, not the ancestor's, and this object keeps the buffer.
  record.fullPath = FullPath();
  record.major = major(st.st_dev);
  record.minor = minor(st.st_dev);
  error = Common::Success;
}

void posix_dir::Backup(ioctl_argument& request) {
  const auto& record = As<ioctl_backup>(request);
  if (!record.params) {
    error = FileErrors::Make(COMMON_LINE_TAG("IOCTL"), FileErrors::kWriteError);
    return;
  }
  error = PosixBackupFile(this, record.id, *record.params);
}

void posix_dir::Restore(ioctl_argument& request) {
  const auto& record = As<ioctl_restore>(request);
  if (!record.params) {
    error = FileErrors::Make(COMMON_LINE_TAG("IOCTL"), FileErrors::kOpenError);
    return;
  }
  error = PosixRestoreFile(this, record.name, *record.params);
}
