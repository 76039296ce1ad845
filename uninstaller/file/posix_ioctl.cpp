// The control codes of POSIX files and directories.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "file/BsdFlags.h"
#include "file/FileErrors.h"
#include "file/FileLocks.h"
#include "file/PosixBackupFile.h"
#include "file/PosixRestoreFile.h"
#include "file/file_names.h"
#include "file/ioctl_codes.h"
#include "file/posix_dir.h"
#include "file/posix_file.h"

namespace {

using Common::Error;

// The cast is unchecked, so a request of another type would be misread. Handlers therefore run
// only after IOCTL has matched the code.
template <typename Record>
Record& As(ioctl_argument& request) {
  return static_cast<Record&>(request);
}

// Builds the error from errno, so it must run straight after the failed call, before anything else
// can overwrite errno.
Error Converted(Common::LineTag tag, unsigned code, const char* path = nullptr) {
  return posix_file::ConvertErrorCode(tag, code, FileErrors::TextOf(code), path, nullptr);
}

// Milliseconds as a timespec, rounding toward the past so that times before
// 1970 stay valid (the nanoseconds are never negative).
struct timespec TimeSpecOf(i64 milliseconds) {
  i64 seconds = milliseconds / 1000;
  i64 rest = milliseconds % 1000;
  // Division truncates toward zero: -1500 gives -1 and -500, and the borrow turns that into -2
  // seconds plus 500 ms, that is 500000000 ns.
  if (rest < 0) {
    --seconds;
    rest += 1000;
  }
  return {static_cast<time_t>(seconds), static_cast<long>(rest * 1000000)};
}

// A template because member pointers of posix_file and posix_dir are different types.
template <typename Handler>
struct CodeHandler {
  std::uint64_t code;
  Handler handler;
};

}  // namespace

// posix_file

void posix_file::IOCTL(ioctl_argument& request) {
  using Handler = void (posix_file::*)(ioctl_argument&);
  static constexpr CodeHandler<Handler> kHandlers[] = {
      {IoctlCode("GSEC"), &posix_file::GetSector},   {IoctlCode("UIOC"), &posix_file::RawIoctl},
      {IoctlCode("PRED"), &posix_file::GetPread},    {IoctlCode("GMUF"), &posix_file::GetMacFlags},
      {IoctlCode("SMUF"), &posix_file::SetMacFlags}, {IoctlCode("SAMI"), &posix_file::SwitchToAppend},
      {IoctlCode("SFTM"), &posix_file::SetFileTimes},
  };
  // Handlers thus start with no error pending and need to set one only on failure.
  if (HasError()) return;
  for (const auto& entry : kHandlers) {
    if (entry.code == request.code) return (this->*entry.handler)(request);
  }
  file_object::IOCTL(request);
}

// Maps the current file position to a 512-byte sector on the device and tells how many sectors
// remain in that block from there on. The lseek by 0 only reads the position. On failure the
// record is left untouched.
void posix_file::GetSector(ioctl_argument& request) {
  auto& record = As<ioctl_get_sector>(request);
  auto tag = COMMON_LINE_TAG("IOCTL");
  int blockSize = 0;
  if (::ioctl(fd_, FIGETBSZ, &blockSize) != 0) {
    error = Converted(tag, FileErrors::kUnsupported);
    return;
  }
  // Below one sector per block there is nothing to count in.
  if (blockSize < 512) {
    error = FileErrors::Make(tag, FileErrors::kUnsupported);
    return;
  }
  const u32 sectorsPerBlock = static_cast<u32>(blockSize) >> 9;
  off_t position = ::lseek(fd_, 0, SEEK_CUR);
  if (position < 0) {
    error = Converted(tag, FileErrors::kSeekError);
    return;
  }
  const u64 sector = static_cast<u64>(position) / 512;
  const u64 blockIndex = sector / sectorsPerBlock;
  const u32 remainder = static_cast<u32>(sector % sectorsPerBlock);
  if (blockIndex > INT_MAX) {  // FIBMAP counts blocks in an int
    error = FileErrors::Make(tag, FileErrors::kUnsupported);
    return;
  }
  int block = static_cast<int>(blockIndex);
  // The int carries the file's block index in and the device's block number out. A process without
  // CAP_SYS_RAWIO is refused here and gets kUnsupported.
  if (::ioctl(fd_, FIBMAP, &block) != 0) {
    error = Converted(tag, FileErrors::kUnsupported);
    return;
  }
  // Block 0 means a hole and becomes -1. With 4096-byte blocks (8 sectors), position 10000 is
  // sector 19, so block 2, remainder 3; if that maps to device block 100, firstSector is 803 and
  // sectorCount 5.
  record.firstSector =
      block == 0 ? -1 : static_cast<i64>(static_cast<u32>(static_cast<u32>(block) * sectorsPerBlock + remainder));
  record.sectorCount = sectorsPerBlock - remainder;
  record.flag = false;
}

// A failing call is reported in the record and leaves error alone. errorNumber is written only for
// a nonzero result, so after a 0 it still holds what the caller put there.
void posix_file::RawIoctl(ioctl_argument& request) {
  auto& record = As<ioctl_raw>(request);
  const auto code = static_cast<unsigned long>(static_cast<long>(record.request));
  record.result = ::ioctl(fd_, code, record.data);
  if (record.result != 0) record.errorNumber = errno;
}

// Hands out a plain pointer to this object; it must not be used once the file is destroyed.
void posix_file::GetPread(ioctl_argument& request) { As<ioctl_pread>(request).file = this; }

void posix_file::GetMacFlags(ioctl_argument& request) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    error = Converted(COMMON_LINE_TAG("IOCTL"), FileErrors::kReadError);
    return;
  }
  As<ioctl_mac_flags>(request).flags = BsdFlags::Of(st);
}

void posix_file::SetMacFlags(ioctl_argument& request) {
  if (BsdFlags::SetOnDescriptor(fd_, As<ioctl_mac_flags>(request).flags) != 0) {
    error = Converted(COMMON_LINE_TAG("IOCTL"), FileErrors::kWriteError);
  }
}

// F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
// Afterwards the kernel places each write at the end of the file, whatever position was sought.
void posix_file::SwitchToAppend(ioctl_argument&) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags == -1 || ::fcntl(fd_, F_SETFL, flags | O_APPEND) == -1) {
    error = Error(COMMON_LINE_TAG("IOCTL"), FileErrors::kWriteError);
    error.AddPosixError(COMMON_LINE_TAG("IOCTL"), errno);
  }
}

void posix_file::SetFileTimes(ioctl_argument& request) {
  const auto& record = As<ioctl_file_times>(request);
  // futimens expects the access time first, then the modification time.
  const struct timespec times[2] = {TimeSpecOf(record.access), TimeSpecOf(record.modification)};
  if (::futimens(fd_, times) != 0) error = Converted(COMMON_LINE_TAG("IOCTL"), FileErrors::kWriteError);
}

// posix_dir

void posix_dir::IOCTL(ioctl_argument& request) {
  using Handler = void (posix_dir::*)(ioctl_argument&);
  static constexpr CodeHandler<Handler> kHandlers[] = {
      {IoctlCode("STME"), &posix_dir::SetEntryTimes},     {IoctlCode("BKUP"), &posix_dir::Backup},
      {IoctlCode("GFST"), &posix_dir::GetFileSystemType}, {IoctlCode("RSTR"), &posix_dir::Restore},
      {IoctlCode("GSYP"), &posix_dir::GetSystemPath},
  };
  // No test for a pending error here, unlike for files: handlers run regardless, so they also
  // assign error when they succeed, replacing an older one.
  for (const auto& entry : kHandlers) {
    if (entry.code == request.code) return (this->*entry.handler)(request);
  }
  rio_dir::IOCTL(request);
}

// Sets the times of one entry of this directory, named in the record. The path is built first, and
// an error from that step ends the call before the file system is touched.
void posix_dir::SetEntryTimes(ioctl_argument& request) {
  const auto& record = As<ioctl_entry_times>(request);
  auto tag = COMMON_LINE_TAG("IOCTL");
  std::string path;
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
  if (::stat(path_.c_str(), &st) != 0) {
    error = Converted(COMMON_LINE_TAG("IOCTL"), FileErrors::kReadError, path_.c_str());
    return;
  }
  Common::String name = ConvertFileNameFromAscii(FileLocks::FileSystemTypeName(st.st_dev).c_str());
  // Longer names are cut to 63 units; the fill then zeroes the rest of the array, so nothing the
  // caller had there remains.
  const std::size_t copied = std::min<std::size_t>(name.size(), 63);
  std::fill(std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(copied), record.name),
            std::end(record.name), 0);
  error = Common::Success;
}

// Finds the device this directory lies on, or would lie on if it does not exist yet, by testing
// ever shorter paths until stat succeeds.
void posix_dir::GetSystemPath(ioctl_argument& request) {
  auto& record = As<ioctl_system_path>(request);
  std::string path = path_;
  // The root is already "/"; other paths get a final slash, which makes stat fail with ENOTDIR on
  // a non-directory, so the search moves on to its parent.
  if (path.size() != 1) path += '/';
  struct stat st;
  while (::stat(path.c_str(), &st) != 0) {
    // Other errors, such as a denied access, end the search. The size limit stops it when nothing
    // is left to cut and keeps size() - 3 below from wrapping around.
    if ((errno != ENOENT && errno != ENOTDIR) || path.size() <= 2) {
      error = FileErrors::Make(COMMON_LINE_TAG("IOCTL"), FileErrors::kUnsupported);
      return;
    }
    // Up to the nearest existing ancestor: cut the last component.
    std::size_t slash = path.rfind('/', path.size() - 3);
    // The search starts before the final slash: "/a/bc/" has size 6, the slash found is at 2, and
    // "/a/" remains. Without a slash the path becomes empty, and the next round fails.
    path.resize(slash == std::string::npos ? 0 : slash + 1);
  }
  // The path is that of this directory, even when the device numbers come from an ancestor.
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
  // The result replaces error either way, so a success clears an older failure.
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
