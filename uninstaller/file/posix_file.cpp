#include "file/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ErrorKind.h"
#include "file/FileErrors.h"
#include "file/FileObjPool.h"

namespace {

using Common::Error;

// errno values that carry a file-layer code of their own.
struct ErrnoCode {
  int errnum;
  unsigned code;
};
constexpr ErrnoCode kErrnoCodes[] = {
    {ENOENT, FileErrors::kNotFound},     {ENOMEM, FileErrors::kOutOfMemory},
    {EACCES, FileErrors::kAccessDenied}, {ETXTBSY, FileErrors::kAccessDenied},
    {EBUSY, FileErrors::kNotReady},      {ENODEV, FileErrors::kNotReady},
    {EEXIST, FileErrors::kAlreadyExists}, {ENOSPC, FileErrors::kDiskFull},
    {EROFS, FileErrors::kReadOnly},      {ENOTSUP, FileErrors::kUnsupported},  // EOPNOTSUPP too
};

const char* GetAStringOnePath(const Error::ErrorData* record, const char* field) {
  if (std::strcmp(field, "path") == 0) return static_cast<const char*>(Common::_ErrorGetSlot(record, 1));
  return Common::_ErrorDefaultGetAString(record, field);
}

const char* GetAStringTwoPaths(const Error::ErrorData* record, const char* field) {
  if (std::strcmp(field, "path1") == 0) return static_cast<const char*>(Common::_ErrorGetSlot(record, 1));
  if (std::strcmp(field, "path2") == 0) return static_cast<const char*>(Common::_ErrorGetSlot(record, 2));
  return Common::_ErrorDefaultGetAString(record, field);
}

const char* FieldsOnePath(const Error::ErrorData*) { return "path,$module"; }
const char* FieldsTwoPaths(const Error::ErrorData*) { return "path1,path2,$module"; }

const Error::ErrorMetaclass kPosixFileErrorKind = {
    Common::_ErrorDefaultDestructor, Common::_ErrorDefaultMakeCopy, Common::_ErrorDefaultGetText_WString,
    Common::_ErrorDefaultGetNumber,  GetAStringOnePath,              Common::_ErrorDefaultGetWString,
    FieldsOnePath,
};

const Error::ErrorMetaclass kPosixTwoFilesErrorKind = {
    Common::_ErrorDefaultDestructor, Common::_ErrorDefaultMakeCopy, Common::_ErrorDefaultGetText_WString,
    Common::_ErrorDefaultGetNumber,  GetAStringTwoPaths,            Common::_ErrorDefaultGetWString,
    FieldsTwoPaths,
};

}  // namespace

Error PosixFileError(Common::LineTag tag, u32 code, const u16* text, const char* path) {
  const Common::ErrorString strings[] = {{text, true}, {path, false}};
  return Error(Common::_ErrorMakeRecord(&kPosixFileErrorKind, tag, code, strings, 2));
}

Error PosixTwoFilesError(Common::LineTag tag, u32 code, const u16* text, const char* path1, const char* path2) {
  const Common::ErrorString strings[] = {{text, true}, {path1, false}, {path2, false}};
  return Error(Common::_ErrorMakeRecord(&kPosixTwoFilesErrorKind, tag, code, strings, 3));
}

Error posix_file::ConvertErrorCode(Common::LineTag tag, u32 code, const u16* text, const char* path1,
                                   const char* path2) {
  const int errnum = errno;
  const bool keepLockError = code == FileErrors::kLockError && (errnum == EACCES || errnum == ETXTBSY);
  for (const ErrnoCode& entry : kErrnoCodes) {
    if (entry.errnum != errnum || keepLockError) continue;
    code = entry.code;
    text = FileErrors::TextOf(code);
    break;
  }
  Error result = !path1 ? Error(tag, code, text)
                 : path2 ? PosixTwoFilesError(tag, code, text, path1, path2)
                         : PosixFileError(tag, code, text, path1);
  result.AddPosixError(tag, errnum);
  return result;
}

posix_file::posix_file(int fd, bool share) : fd_(fd), share_(share) {}

posix_file::~posix_file() { LinuxExClose(fd_); }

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

void posix_file::Write(const void* buffer, std::size_t n, std::size_t& written) {
  written = 0;
  if (HasError() || n == 0) return;
  while (written < n) {
    ssize_t result = ::write(fd_, static_cast<const char*>(buffer) + written, n - written);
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
  if (::fsync(fd_) != 0) {
    error = ConvertErrorCode(COMMON_LINE_TAG("Flush"), FileErrors::kWriteError,
                             FileErrors::TextOf(FileErrors::kWriteError), nullptr, nullptr);
  }
}

i64 posix_file::Seek(i64 position) {
  off_t result = ::lseek(fd_, position, SEEK_SET);
  if (result >= 0) return result;
  error = ConvertErrorCode(COMMON_LINE_TAG("Seek"), FileErrors::kSeekError,
                           FileErrors::TextOf(FileErrors::kSeekError), nullptr, nullptr);
  return 0;
}

i64 posix_file::SeekRel(i64 delta) {
  off_t result = ::lseek(fd_, delta, SEEK_CUR);
  if (result >= 0) return result;
  error = ConvertErrorCode(COMMON_LINE_TAG("Seek"), FileErrors::kSeekError,
                           FileErrors::TextOf(FileErrors::kSeekError), nullptr, nullptr);
  return 0;
}

i64 posix_file::SeekEnd(i64 delta) {
  off_t result = ::lseek(fd_, delta, SEEK_END);
  if (result >= 0) return result;
  struct stat st;
  if (errno == EBADF && ::fstat(fd_, &st) == 0) {
    error = Common::Success;
    return Seek(st.st_size + delta);
  }
  error = ConvertErrorCode(COMMON_LINE_TAG("SeekEnd"), FileErrors::kSeekError,
                           FileErrors::TextOf(FileErrors::kSeekError), nullptr, nullptr);
  return 0;
}

void posix_file::Truncate(i64 size) {
  if (HasError()) return;
  if (::ftruncate(fd_, size) != 0) {
    error = ConvertErrorCode(COMMON_LINE_TAG("Truncate"), FileErrors::kWriteError,
                             FileErrors::TextOf(FileErrors::kWriteError), nullptr, nullptr);
  }
}

void posix_file::LockShared(i64 offset, i64 length, bool wait) { DoLockFileHandle(F_RDLCK, offset, length, wait); }

void posix_file::LockExclusive(i64 offset, i64 length, bool wait) {
  DoLockFileHandle(F_WRLCK, offset, length, wait);
}

void posix_file::Unlock(i64 offset, i64 length) { DoLockFileHandle(F_UNLCK, offset, length, false); }

void posix_file::DoLockFileHandle(short type, i64 offset, i64 length, bool wait) {
  if (HasError() || !share_) return;
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  fl.l_pid = 0;
  if (LinuxExRangeLock(fd_, wait ? F_SETLKW : F_SETLK, &fl) != 0) {
    error = ConvertErrorCode(COMMON_LINE_TAG("DoLockFileHandle"), FileErrors::kLockError,
                             FileErrors::TextOf(FileErrors::kLockError), nullptr, nullptr);
  }
}
