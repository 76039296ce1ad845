#pragma once
// The file object behind every file a POSIX directory opens: one descriptor
// from the descriptor pool, given back to it by the destructor.
//
// While an error is pending, Read, Write, Flush, Truncate and the lock
// operations do nothing (0 bytes); Seek and Pread run regardless. A failure
// replaces the pending error. One object is used by one thread at a time;
// objects of the same file may be used on other threads meanwhile.
#include <cstddef>

#include "core/LineTag.h"
#include "file/file.h"

class posix_file : public rio_file, public pread_file {
 public:
  // Takes over `fd`, a descriptor registered in the pool. `share`: the file
  // was opened for shared access and its range locks are real; false: the
  // open took a whole-file lock and the range-lock operations do nothing.
  posix_file(int fd, bool share);
  ~posix_file() override;
  posix_file(const posix_file&) = delete;
  posix_file& operator=(const posix_file&) = delete;

  using i_file::Read;
  using o_file::Write;
  void Read(void* buffer, std::size_t n, std::size_t& got) override;
  Common::Error Pread(void* buffer, i64 offset, std::size_t n, std::size_t& got) override;
  // A full disk (ENOSPC), EFBIG and EINVAL end the write short without an error.
  void Write(const void* buffer, std::size_t n, std::size_t& written) override;
  void Flush() override;
  i64 Seek(i64 position) override;
  i64 SeekRel(i64 delta) override;
  i64 SeekEnd(i64 delta) override;
  void Truncate(i64 size) override;
  // Length 0: to the end of the file. `wait`: wait for other holders.
  void LockShared(i64 offset, i64 length, bool wait) override;
  void LockExclusive(i64 offset, i64 length, bool wait) override;
  void Unlock(i64 offset, i64 length) override;
  // "GSEC", "UIOC", "PRED", "GMUF", "SMUF", "SAMI", "SFTM"
  // (file/ioctl_codes.h). Does nothing at all while an error is pending.
  void IOCTL(ioctl_argument& request) override;

  // The error for the current errno: ENOENT, ENOMEM, EACCES/ETXTBSY (except
  // over a lock error), EBUSY/ENODEV, EEXIST, ENOSPC, EROFS and ENOTSUP get
  // the file layer's code and text for them, any other errno keeps `code` and
  // `text`. With both paths a PosixTwoFilesError, with path1 a
  // PosixFileError, else a plain error; errno is attached as the reason.
  static Common::Error ConvertErrorCode(Common::LineTag tag, u32 code, const u16* text, const char* path1,
                                        const char* path2);

 private:
  void GetSector(ioctl_argument& request);
  void RawIoctl(ioctl_argument& request);
  void GetPread(ioctl_argument& request);
  void GetMacFlags(ioctl_argument& request);
  void SetMacFlags(ioctl_argument& request);
  void SwitchToAppend(ioctl_argument& request);
  void SetFileTimes(ioctl_argument& request);
  void DoLockFileHandle(short type, i64 offset, i64 length, bool wait);

  int fd_;
  bool share_;
};

// Error kinds with a UTF-16 text and one or two 8-bit paths (fields "path",
// or "path1" and "path2"). Code 0 gives success. A text of the loaded message
// file is referenced, any other text and the paths are copied.
Common::Error PosixFileError(Common::LineTag tag, u32 code, const u16* text, const char* path);
Common::Error PosixTwoFilesError(Common::LineTag tag, u32 code, const u16* text, const char* path1, const char* path2);
