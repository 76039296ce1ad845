#include "logging/FileIo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "logging/LoggingManager.h"
#include "logging/Platform.h"

namespace Logging {
namespace {

// 0666 less world-write: a log file is never world-writable.
constexpr mode_t kFileMode = 0664;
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
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? 0 : O_TRUNC);
  const uint32_t start = GetTimeInMillisec();
  for (;;) {
    File = open(name.c_str(), flags, kFileMode);
    if (File == -1) {
      int error = errno;
      if (TimedOut(start, timeout)) {
        Logger.PanicMessage("FileIo(%s): open failed. Error %i", name.c_str(), error);
        return false;
      }
      Sleep(1);
      continue;
    }
    bool retry = false;
    if (TryLock(name, sameFile, retry)) return true;
    int error = errno;
    close(File);
    File = -1;
    if (TimedOut(start, timeout)) {
      Logger.PanicMessage("FileIo(%s): flock(LOCK_EX) failed: %i", name.c_str(), error);
      return false;
    }
    if (!retry) Sleep(1);
  }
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
    if (stat(path.c_str(), &current) != 0 || current.st_dev != own.st_dev ||
        current.st_ino != own.st_ino) {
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
  int fd = open(GetPathName(index).c_str(), O_RDONLY | O_CLOEXEC);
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
  return first.tm_year == second.tm_year && first.tm_mon == second.tm_mon &&
         first.tm_mday == second.tm_mday;
}

}  // namespace Logging
