#include "logging/FileIo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "logging/LogFiles.h"
#include "logging/LoggingManager.h"
#include "logging/Platform.h"

namespace Logging {
namespace {

constexpr size_t kPieceSize = 4095;

bool TimedOut(uint32_t start, uint32_t timeout) {
  uint32_t now = GetTimeInMillisec();
  // A clock that reads earlier than the start counts as passed.
  return static_cast<int32_t>(now - start) < 0 || now - start >= timeout;
}

}  // namespace

FileIo::~FileIo() { Close(); }

bool FileIo::Open(bool append, uint32_t timeout, const char* path, bool sameFile) {
  std::string name = path ? path : GetPathName(0);
  const std::string who = "FileIo(" + name + ")";
  if (!notices_.FolderAllowed(who, FolderOf(name))) return false;
  // Never O_TRUNC: a file that another holder has locked must not be
  // emptied by an open that then fails to take the lock.
  const int flags = O_WRONLY | O_CREAT;
  const uint32_t start = GetTimeInMillisec();
  for (;;) {
    File = OpenLogFile(name, flags);
    if (File == -1) {
      int error = errno;
      // A link in place of the log stays there: waiting changes nothing.
      if (error == ELOOP || TimedOut(start, timeout)) {
        Logger.PanicMessage("FileIo(%s): open failed. Error %i", name.c_str(), error);
        return false;
      }
      Sleep(1);
      continue;
    }
    bool retry = false;
    if (TryLock(name, sameFile, retry)) return append || Truncate(name);
    int error = errno;
    close(File);
    File = -1;
    if (TimedOut(start, timeout)) {
      Logger.PanicMessage("FileIo(%s): flock(LOCK_EX) failed: %i", name.c_str(), error);
      if (!retry) notices_.LockFailed(who);
      return false;
    }
    if (!retry) Sleep(1);
  }
}

// Empties the locked file. Only a regular file: a device named as a log
// (/dev/null) cannot be truncated and needs not be.
bool FileIo::Truncate(const std::string& path) {
  struct stat info {};
  if (fstat(File, &info) == 0 && !S_ISREG(info.st_mode)) return true;
  int rc = 0;
  do {
    rc = ftruncate(File, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  Logger.PanicMessage("FileIo(%s): ftruncate failed: %i", path.c_str(), errno);
  Close();
  return false;
}

// Takes the lock on File. retry is set when the lock was taken on a file
// that another process has meanwhile moved away from the path.
bool FileIo::TryLock(const std::string& path, bool sameFile, bool& retry) {
  if (flock(File, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat own {};
  if (fstat(File, &own) != 0) {
    Logger.PanicMessage("fstat() failed: %i", errno);
    LastWriteTime = time(nullptr);
    NeedUnlock = true;
    return true;
  }
  if (sameFile) {
    struct stat current {};
    if (stat(path.c_str(), &current) != 0 || current.st_dev != own.st_dev || current.st_ino != own.st_ino) {
      flock(File, LOCK_UN);
      retry = true;
      return false;
    }
  }
  NeedUnlock = true;
  LastWriteTime = own.st_mtime;
  return true;
}

void FileIo::Close() {
  if (File == -1) return;
  if (NeedUnlock) {
    if (flock(File, LOCK_UN) != 0) Logger.PanicMessage("FileIo: flock(LOCK_UN) failed: %i", errno);
    NeedUnlock = false;
  }
  close(File);
  File = -1;
}

bool FileIo::Write(const void* data, size_t size) {
  if (File == -1) return false;
  lseek(File, 0, SEEK_END);
  ssize_t written = write(File, data, size);
  if (written < 0 || static_cast<size_t>(written) != size) {
    Logger.PanicMessage("FileIo(%s): write() failed: %i", GetPathName(0).c_str(), errno);
    return false;
  }
  return true;
}

off_t FileIo::GetSize() const { return File == -1 ? -1 : lseek(File, 0, SEEK_END); }

time_t FileIo::GetLastWriteTime(int descriptor) {
  struct stat info {};
  if (fstat(descriptor, &info) != 0) return time(nullptr);
  return info.st_mtime;
}

uint32_t FileIo::Read(int lines, std::string& out, int index) {
  out.clear();
  int fd = OpenLogFile(GetPathName(index), O_RDONLY);
  if (fd == -1) return LOGGING_RC_NO_ACCESS;
  char buffer[65536];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
  close(fd);
  // Pieces end at a line feed or after kPieceSize bytes.
  std::vector<size_t> starts;
  size_t position = 0;
  while (position < out.size()) {
    starts.push_back(position);
    size_t limit = std::min(out.size(), position + kPieceSize);
    size_t feed = out.find('\n', position);
    position = feed != std::string::npos && feed < limit ? feed + 1 : limit;
  }
  const size_t count = starts.size();
  if (lines > 0 && static_cast<size_t>(lines) < count) out.erase(0, starts[count - lines]);
  return LOGGING_RC_NOERROR;
}

bool SameLocalDay(time_t a, time_t b) {
  struct tm first {};
  struct tm second {};
  localtime_r(&a, &first);
  localtime_r(&b, &second);
  return first.tm_year == second.tm_year && first.tm_mon == second.tm_mon && first.tm_mday == second.tm_mday;
}

}  // namespace Logging
