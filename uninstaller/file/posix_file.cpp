/*
 * Carries out reads, writes, seeks, range locks and control codes on one file descriptor, which
 * the object owns until its destructor gives it up. Failures become the pending error, and reads,
 * writes, flushes, truncation, locks and control codes do nothing while one is pending; seeks run
 * regardless, and Pread returns its error instead of storing it. ConvertErrorCode builds nearly
 * all of these errors from errno, so it has to run before another call can change errno. Control
 * codes are matched against a table of handlers, and unmatched ones go to the base class.
 */
#include "file/posix_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/ErrorKind.h"
#include "file/BsdFlags.h"
#include "file/FileErrors.h"
#include "file/FileObjPool.h"
#include "file/ioctl_codes.h"
#include "file/posix_ioctl.h"

namespace {

using Common::Error;

// errno values that carry a file-layer code of their own.
struct ErrnoCode {
  int errnum;
  unsigned code;
};
// An errno value that isn't listed leaves the caller's code and text as they are.
constexpr ErrnoCode kErrnoCodes[] = {
    {ENOENT, FileErrors::kNotFound},      {ENOMEM, FileErrors::kOutOfMemory}, {EACCES, FileErrors::kAccessDenied},
    {ETXTBSY, FileErrors::kAccessDenied}, {EBUSY, FileErrors::kNotReady},     {ENODEV, FileErrors::kNotReady},
    {EEXIST, FileErrors::kAlreadyExists}, {ENOSPC, FileErrors::kDiskFull},    {EROFS, FileErrors::kReadOnly},
    {ENOTSUP, FileErrors::kUnsupported},  // EOPNOTSUPP too
};

// Slot 1 is the path because PosixFileError puts the message text first, in slot 0. Other fields
// go to the default lookup.
const char* GetAStringOnePath(const Error::ErrorData* record, const char* field) {
  if (std::strcmp(field, "path") == 0) return static_cast<const char*>(Common::_ErrorGetSlot(record, 1));
  return Common::_ErrorDefaultGetAString(record, field);
}

// The slots follow the order of the strings in PosixTwoFilesError: text, first path, second path.
const char* GetAStringTwoPaths(const Error::ErrorData* record, const char* field) {
  if (std::strcmp(field, "path1") == 0) return static_cast<const char*>(Common::_ErrorGetSlot(record, 1));
  if (std::strcmp(field, "path2") == 0) return static_cast<const char*>(Common::_ErrorGetSlot(record, 2));
  return Common::_ErrorDefaultGetAString(record, field);
}

// The path names listed here must match those the lookup functions above compare with; "$module"
// is left to the default lookup.
const char* FieldsOnePath(const Error::ErrorData*) { return "path,$module"; }
const char* FieldsTwoPaths(const Error::ErrorData*) { return "path1,path2,$module"; }

// The entries are matched by position, so their order must stay that of ErrorMetaclass. Records
// are made with this table's address, so it has to live as long as the process.
const Error::ErrorMetaclass kPosixFileErrorKind = {
    Common::_ErrorDefaultDestructor,
    Common::_ErrorDefaultMakeCopy,
    Common::_ErrorDefaultGetText_WString,
    Common::_ErrorDefaultGetNumber,
    GetAStringOnePath,
    Common::_ErrorDefaultGetWString,
    FieldsOnePath,
};

// Differs from the kind above only in the field lookup and the field list.
const Error::ErrorMetaclass kPosixTwoFilesErrorKind = {
    Common::_ErrorDefaultDestructor,
    Common::_ErrorDefaultMakeCopy,
    Common::_ErrorDefaultGetText_WString,
    Common::_ErrorDefaultGetNumber,
    GetAStringTwoPaths,
    Common::_ErrorDefaultGetWString,
    FieldsTwoPaths,
};

}  // namespace

Error PosixFileError(Common::LineTag tag, u32 code, const u16* text, const char* path) {
  // The position in this array is the slot number the field lookup uses, and the count passed
  // below must match it. The u16 text is flagged true, the byte path false.
  const Common::ErrorString strings[] = {{text, true}, {path, false}};
  return Error(Common::_ErrorMakeRecord(&kPosixFileErrorKind, tag, code, strings, 2));
}

Error PosixTwoFilesError(Common::LineTag tag, u32 code, const u16* text, const char* path1, const char* path2) {
  const Common::ErrorString strings[] = {{text, true}, {path1, false}, {path2, false}};
  return Error(Common::_ErrorMakeRecord(&kPosixTwoFilesErrorKind, tag, code, strings, 3));
}

// Picks the most telling code for a failed call. With kReadError passed in, errno ENOENT gives
// kNotFound and its text, while EIO is not in the table and leaves kReadError with the caller's
// text.
Error posix_file::ConvertErrorCode(Common::LineTag tag, u32 code, const u16* text, const char* path1,
                                   const char* path2) {
  // Copied first, because the calls below may change errno.
  const int errnum = errno;
  // A lock held elsewhere can be reported as EACCES. The table would turn that into kAccessDenied,
  // and callers could no longer tell a held lock from missing rights.
  const bool keepLockError = code == FileErrors::kLockError && (errnum == EACCES || errnum == ETXTBSY);
  for (const ErrnoCode& entry : kErrnoCodes) {
    if (entry.errnum != errnum || keepLockError) continue;
    code = entry.code;
    text = FileErrors::TextOf(code);
    break;
  }
  // The paths given decide the kind of record. Without path1 the error names no file, and path2 is
  // ignored.
  Error result = !path1  ? Error(tag, code, text)
                 : path2 ? PosixTwoFilesError(tag, code, text, path1, path2)
                         : PosixFileError(tag, code, text, path1);
  // The errno value is attached even when the table chose another code, so the exact cause isn't
  // lost.
  result.AddPosixError(tag, errnum);
  return result;
}

// Takes over `fd`; the destructor gives it up, so nobody else may close it.
posix_file::posix_file(int fd, bool share) : fd_(fd), share_(share) {}

posix_file::~posix_file() { LinuxExClose(fd_); }

// Repeats the call because read may deliver less than asked for. With 6 bytes left and n = 10,
// `got` becomes 6, the next call returns 0 and no error is set. After a failure `got` still counts
// the bytes that arrived before it.
void posix_file::Read(void* buffer, std::size_t n, std::size_t& got) {
  got = 0;
  if (HasError() || n == 0) return;
  while (got < n) {
    ssize_t result = ::read(fd_, static_cast<char*>(buffer) + got, n - got);
    if (result < 0) {
      error = ConvertErrorCode(COMMON_LINE_TAG("Read"), FileErrors::kReadError,
                               FileErrors::TextOf(FileErrors::kReadError), nullptr, nullptr);
      return;
    }
    if (result == 0) return;  // end of file: a short count, no error
    got += static_cast<std::size_t>(result);
  }
}

// Neither uses nor moves the file position, and neither checks nor sets the pending error, so it
// doesn't disturb a sequential reader of the same object. The end of the file gives success with a
// short count, so compare `got` with `n`.
Error posix_file::Pread(void* buffer, i64 offset, std::size_t n, std::size_t& got) {
  got = 0;
  while (got < n) {
    ssize_t result = ::pread(fd_, static_cast<char*>(buffer) + got, n - got, offset + static_cast<i64>(got));
    if (result < 0) {
      return ConvertErrorCode(COMMON_LINE_TAG("Pread"), FileErrors::kReadError,
                              FileErrors::TextOf(FileErrors::kReadError), nullptr, nullptr);
    }
    if (result == 0) break;
    got += static_cast<std::size_t>(result);
  }
  return Common::Success;
}

// Can end short without an error: if 4 of 10 bytes fit before the disk is full, `written` is 4 and
// nothing is pending. Callers must compare `written` with `n`.
void posix_file::Write(const void* buffer, std::size_t n, std::size_t& written) {
  written = 0;
  if (HasError() || n == 0) return;
  while (written < n) {
    ssize_t result = ::write(fd_, static_cast<const char*>(buffer) + written, n - written);
    // No progress: going on could loop forever.
    if (result == 0) return;
    if (result < 0) {
      // Out of room: the exact write reports the shortfall as a full disk.
      if (errno == EINVAL || errno == EFBIG || errno == ENOSPC) return;
      error = ConvertErrorCode(COMMON_LINE_TAG("Write"), FileErrors::kWriteError,
                               FileErrors::TextOf(FileErrors::kWriteError), nullptr, nullptr);
      return;
    }
    written += static_cast<std::size_t>(result);
  }
}

void posix_file::Flush() {
  if (HasError()) return;
  // Returns only after the system has passed the file's data on to the storage device, so it can
  // be slow.
  if (::fsync(fd_) != 0) {
    error = ConvertErrorCode(COMMON_LINE_TAG("Flush"), FileErrors::kWriteError,
                             FileErrors::TextOf(FileErrors::kWriteError), nullptr, nullptr);
  }
}

// Returns the new position. The 0 of a failure is also a valid position, so only the pending error
// tells them apart; a success doesn't clear an older error.
i64 posix_file::Seek(i64 position) {
  off_t result = ::lseek(fd_, position, SEEK_SET);
  if (result >= 0) return result;
  error = ConvertErrorCode(COMMON_LINE_TAG("Seek"), FileErrors::kSeekError, FileErrors::TextOf(FileErrors::kSeekError),
                           nullptr, nullptr);
  return 0;
}

// A delta of 0 moves nothing and returns the current position.
i64 posix_file::SeekRel(i64 delta) {
  off_t result = ::lseek(fd_, delta, SEEK_CUR);
  if (result >= 0) return result;
  error = ConvertErrorCode(COMMON_LINE_TAG("Seek"), FileErrors::kSeekError, FileErrors::TextOf(FileErrors::kSeekError),
                           nullptr, nullptr);
  return 0;
}

i64 posix_file::SeekEnd(i64 delta) {
  off_t result = ::lseek(fd_, delta, SEEK_END);
  if (result >= 0) return result;
  struct stat st;
  // When lseek calls the descriptor bad but fstat still accepts it, the target is worked out from
  // the size: 100 bytes and a delta of -10 become Seek(90).
  if (errno == EBADF && ::fstat(fd_, &st) == 0) {
    error = Common::Success;
    return Seek(st.st_size + delta);
  }
  error = ConvertErrorCode(COMMON_LINE_TAG("SeekEnd"), FileErrors::kSeekError,
                           FileErrors::TextOf(FileErrors::kSeekError), nullptr, nullptr);
  return 0;
}

// Can also lengthen the file, with the new part reading as zeros. The file position stays where it
// is, even if that is now past the end.
void posix_file::Truncate(i64 size) {
  if (HasError()) return;
  if (::ftruncate(fd_, size) != 0) {
    error = ConvertErrorCode(COMMON_LINE_TAG("Truncate"), FileErrors::kWriteError,
                             FileErrors::TextOf(FileErrors::kWriteError), nullptr, nullptr);
  }
}

void posix_file::LockShared(i64 offset, i64 length, bool wait) { DoLockFileHandle(F_RDLCK, offset, length, wait); }

void posix_file::LockExclusive(i64 offset, i64 length, bool wait) { DoLockFileHandle(F_WRLCK, offset, length, wait); }

// Releasing a range never has to wait for another holder, hence the false.
void posix_file::Unlock(i64 offset, i64 length) { DoLockFileHandle(F_UNLCK, offset, length, false); }

void posix_file::DoLockFileHandle(short type, i64 offset, i64 length, bool wait) {
  // A file opened without `share` is already under a whole-file lock, so range calls on it do
  // nothing and set no error.
  if (HasError() || !share_) return;
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  // A length of 0 reaches to the end of the file, however far it grows.
  fl.l_len = length;
  fl.l_pid = 0;
  // Without `wait`, a range held elsewhere fails at once; kLockError is passed so that
  // ConvertErrorCode keeps it for EACCES.
  if (LinuxExRangeLock(fd_, wait ? F_SETLKW : F_SETLK, &fl) != 0) {
    error = ConvertErrorCode(COMMON_LINE_TAG("DoLockFileHandle"), FileErrors::kLockError,
                             FileErrors::TextOf(FileErrors::kLockError), nullptr, nullptr);
  }
}

// Control codes (file/ioctl_codes.h).

namespace {

using PosixIoctl::As;
using PosixIoctl::CodeHandler;
using PosixIoctl::TimeSpecOf;

Error Converted(Common::LineTag tag, unsigned code) {
  return posix_file::ConvertErrorCode(tag, code, FileErrors::TextOf(code), nullptr, nullptr);
}

}  // namespace

void posix_file::IOCTL(ioctl_argument& request) {
  using Handler = void (posix_file::*)(ioctl_argument&);
  static constexpr CodeHandler<Handler> kHandlers[] = {
      {IoctlCode("GSEC"), &posix_file::GetSector},    {IoctlCode("UIOC"), &posix_file::RawIoctl},
      {IoctlCode("PRED"), &posix_file::GetPread},     {IoctlCode("GMUF"), &posix_file::GetMacFlags},
      {IoctlCode("SMUF"), &posix_file::SetMacFlags},  {IoctlCode("SAMI"), &posix_file::SwitchToAppend},
      {IoctlCode("SFTM"), &posix_file::SetFileTimes},
  };
  // Unlike a directory's control codes, these don't run while an error is pending.
  if (HasError()) return;
  for (const auto& entry : kHandlers) {
    if (entry.code == request.code) return (this->*entry.handler)(request);
  }
  file_object::IOCTL(request);
}

// Finds where the current position lies on the disk, in 512-byte sectors. With 4096-byte blocks (8
// sectors) and position 10000, the sector is 19, so block 2 of the file with remainder 3. If that
// block is block 500 on the disk, firstSector is 500 * 8 + 3 = 4003 and sectorCount is 5.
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
  // Moves nothing; it only asks for the position.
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
  // `block` goes in as the block's index within the file and comes back as its number on the disk.
  if (::ioctl(fd_, FIBMAP, &block) != 0) {
    error = Converted(tag, FileErrors::kUnsupported);
    return;
  }
  // Block 0 means nothing is allocated at this position, as in a hole, and is reported as -1.
  record.firstSector =
      block == 0 ? -1 : static_cast<i64>(static_cast<u32>(static_cast<u32>(block) * sectorsPerBlock + remainder));
  // Only the rest of this block is known to be contiguous, so a caller has to ask again for the
  // next one.
  record.sectorCount = sectorsPerBlock - remainder;
  record.flag = false;
}

void posix_file::RawIoctl(ioctl_argument& request) {
  auto& record = As<ioctl_raw>(request);
  const auto code = static_cast<unsigned long>(static_cast<long>(record.request));
  // The outcome goes into the record and not into the pending error, so the caller must look at
  // `result`. `errorNumber` is written only when that isn't 0.
  record.result = ::ioctl(fd_, code, record.data);
  if (record.result != 0) record.errorNumber = errno;
}

// Hands out this object itself, so the pointer must not be used after the file is destroyed.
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
  // The reason for a failure is taken from errno right after the call.
  if (BsdFlags::SetOnDescriptor(fd_, As<ioctl_mac_flags>(request).flags) != 0) {
    error = Converted(COMMON_LINE_TAG("IOCTL"), FileErrors::kWriteError);
  }
}

void posix_file::SwitchToAppend(ioctl_argument&) {
  int flags = ::fcntl(fd_, F_GETFL);
  // F_SETFL replaces the status flags, so the present ones are read first and kept. From then on
  // each write goes to the end of the file, whatever Seek set.
  if (flags == -1 || ::fcntl(fd_, F_SETFL, flags | O_APPEND) == -1) {
    error = Error(COMMON_LINE_TAG("IOCTL"), FileErrors::kWriteError);
    error.AddPosixError(COMMON_LINE_TAG("IOCTL"), errno);
  }
}

void posix_file::SetFileTimes(ioctl_argument& request) {
  const auto& record = As<ioctl_file_times>(request);
  // futimens expects the access time first and the modification time second. It works on the
  // descriptor, so a file renamed since it was opened still gets its times.
  const struct timespec times[2] = {TimeSpecOf(record.access), TimeSpecOf(record.modification)};
  if (::futimens(fd_, times) != 0) error = Converted(COMMON_LINE_TAG("IOCTL"), FileErrors::kWriteError);
}
