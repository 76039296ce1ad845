// One log file opened for writing under an exclusive flock, shared by the
// file, shared-file and log-scope text writers. Failures are reported through
// the manager's PanicMessage; nothing throws.
//
// Not thread-safe: its owner serialises the calls (the backend's lock, or the
// log-scope writer's thread and mutex).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "logging/LogFiles.h"

namespace Logging {

class FileIo {
 public:
  FileIo() = default;
  virtual ~FileIo();
  FileIo(const FileIo&) = delete;
  FileIo& operator=(const FileIo&) = delete;

  // The path of log file index (0 the current one); "" when there is none.
  virtual std::string GetPathName(int index) = 0;

  // Opens path (null: GetPathName(0)) for writing, created when missing, and
  // takes its exclusive lock, retrying every millisecond until timeout ms
  // have passed (0: one attempt); unless append the file is emptied once the
  // lock is held. A link at the path is not followed, and a root process
  // writes only in a folder that CheckLogFolder accepts. With
  // sameFile, a lock taken on a file that is no longer the one at the path
  // (another process rotated it meanwhile) is given up and the path opened
  // again. REQUIRES: the file is closed.
  bool Open(bool append, uint32_t timeout, const char* path, bool sameFile = false);
  void Close();
  // Appends size bytes at the end of the file. REQUIRES: the file is open.
  bool Write(const void* data, size_t size);
  // The tail of log file index: its last `lines` lines (all for 0 or more
  // than it holds). 10 when it cannot be opened.
  uint32_t Read(int lines, std::string& out, int index);
  static time_t GetLastWriteTime(int descriptor);

  bool IsOpen() const { return File != -1; }
  // The end offset of the open file, -1 on failure.
  off_t GetSize() const;

 protected:
  int File = -1;
  bool NeedUnlock = false;
  time_t LastWriteTime = 0;
  LogFileNotices notices_;  // what this channel said on stderr

 private:
  bool TryLock(const std::string& path, bool sameFile, bool& retry);
  bool Truncate(const std::string& path);
};

// Whether two times fall on the same local calendar day.
bool SameLocalDay(time_t a, time_t b);

}  // namespace Logging
