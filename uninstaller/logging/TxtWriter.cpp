/*
 * Writes a channel's records to numbered text files, 0 being the current one, and shifts them up
 * by one when that file is full or the day changes. Write opens file 0 if needed, runs the day
 * check, then writes chunks of whole records and calls Rotate between them. A rotation closes file
 * 0, renames and reopens under mutex_, which ReadLog takes too. The base LogWriter does the
 * renaming and calls the virtual GenerateName and RenameFirstLog, where compression is added.
 */
#include "logging/TxtWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "logging/Assert.h"
#include "logging/GzCompressor.h"
#include "logging/LogFiles.h"
#include "logging/LoggingManager.h"
#include "logging/Platform.h"

namespace Logging {
namespace {

constexpr size_t kNameLimit = 255;

// Only ENOENT counts as missing. Any other stat error sets failed and returns false, so a caller
// must check failed before taking false to mean that the file exists.
bool Missing(const std::string& path, bool& failed) {
  struct stat info {};
  failed = false;
  if (stat(path.c_str(), &info) == 0) return false;
  if (errno == ENOENT) return true;
  failed = true;
  return false;
}

}  // namespace

// ---- LogWriter

std::string LogScopeBackend::LogWriter::GenerateName(int index, bool withPath) {
  char name[kNameLimit + 1];
  snprintf(name, sizeof name, "%s.%d.%s", Config.prefix.c_str(), index, Config.extension.c_str());
  return withPath ? home_ + name : std::string(name);
}

void LogScopeBackend::LogWriter::DarnHoles() {
  const int files = static_cast<int>(MaxFiles());
  // Rotated files left by an older version or another user are set aside
  // (root only), so that every file of the channel is root's and 0600; the
  // documented rotation moves them on as they are.
  for (int i = 1; i < files; ++i) SetAsideForeignLog(GenerateName(i, true));
  if (files < 3) return;
  // After a hole is filled the scan restarts at 1, since the shift can carry a further hole down
  // with it. It ends because each success moves at least one file to a lower index, and DarnHole
  // returns false when it could move none.
  for (int i = 1; i <= files - 2;) {
    bool failed = false;
    if (Missing(GenerateName(i, true), failed)) {
      if (!DarnHole(i)) return;
      i = 1;
      continue;
    }
    if (failed) return;
    ++i;
  }
}

bool LogScopeBackend::LogWriter::DarnHole(int index) {
  const int files = static_cast<int>(MaxFiles());
  int first = -1;
  for (int j = index + 1; j < files; ++j) {
    bool failed = false;
    if (!Missing(GenerateName(j, true), failed)) {
      if (failed) return false;
      first = j;
      break;
    }
  }
  if (first < 0) return false;
  bool renamed = false;
  // Later files move down by the same distance, which keeps their order. With 5 files and 1 and 2
  // missing, first is 3, so 3 becomes 1 and 4 becomes 2. A source that does not exist is passed
  // over.
  for (int from = first, to = index; from < files; ++from, ++to) {
    std::string source = GenerateName(from, true);
    if (rename(source.c_str(), GenerateName(to, true).c_str()) == 0) {
      renamed = true;
    } else if (errno != ENOENT) {
      break;
    }
  }
  return renamed;
}

void LogScopeBackend::LogWriter::RotateLogs() {
  const int files = static_cast<int>(MaxFiles());
  LOGGING_ASSERT(files != 0);
  if (files == 0) return;
  DarnHoles();
  std::string oldest = GenerateName(files - 1, true);
  if (remove(oldest.c_str()) != 0 && errno != ENOENT) {
    Logger.PanicMessage("LogScopeBackend: unable to remove %s. error %i", oldest.c_str(), errno);
  }
  // Going from high to low frees each target before it is needed: with 3 files, 2 is removed, 1
  // becomes 2 and 0 becomes 1. With 1 file the loop does not run, and the removal above was of
  // file 0 itself.
  for (int i = files - 2; i >= 0; --i) {
    std::string from = GenerateName(i, true);
    std::string to = GenerateName(i + 1, true);
    if (i > 0) {
      RenameLog(from, to);
    } else {
      RenameFirstLog(from, to);
    }
  }
  backend_.ReportEvent(0, nullptr, 0);
}

void LogScopeBackend::LogWriter::RenameLog(const std::string& from, const std::string& to) {
  remove(to.c_str());
  if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
    Logger.PanicMessage("LogScopeBackend: unable to rename %s to %s. error %i", from.c_str(), to.c_str(), errno);
  }
}

// The first record is taken whatever its size, so one larger than the space left cannot block the
// queue. With allowOnce one more record may cross the limit: for sizes 40, 50, 30 and maxSize 80
// the result is 90, without it 40. Records taken are popped, so sizes keeps only those still to be
// written.
size_t LogScopeBackend::LogWriter::GetNextChunk(Sizes& sizes, size_t maxSize, bool allowOnce) {
  LOGGING_ASSERT(maxSize != 0);
  size_t total = 0;
  bool first = true;
  while (!sizes.empty()) {
    size_t next = sizes.front();
    if (!first && total + next >= maxSize) {
      if (!allowOnce) break;
      allowOnce = false;
      total += next;
      sizes.pop_front();
      break;
    }
    total += next;
    sizes.pop_front();
    first = false;
  }
  return total;
}

// ---- TxtWriter

std::string TxtWriter::GenerateName(int index, bool withPath) {
  std::string name = LogWriter::GenerateName(index, withPath);
  if (index != 0 && Config.compress == LogScopeConfig::CompressOld) name += ".gz";
  return name;
}

void TxtWriter::RenameFirstLog(const std::string& from, const std::string& to) {
  RenameLog(from, to);
  // The target name already ends in .gz here, although the file still holds the plain text it had
  // as file 0.
  if (Config.compress == LogScopeConfig::CompressOld) GzCompressor::Schedule(to, to + ".tmp");
}

// No file is renamed or removed while the compressor works on it.
void TxtWriter::WaitForCompressions() {
  if (Config.compress == LogScopeConfig::CompressOld) {
    GzCompressor::WaitFor(home_ + Config.prefix + ".");
  }
}

void TxtWriter::RotateLogs() {
  WaitForCompressions();
  LogWriter::RotateLogs();
}

uint32_t TxtWriter::ApplyConfig() {
  WaitForCompressions();
  DarnHoles();
  Close();
  Open(true, 0, nullptr);
  return LOGGING_RC_NOERROR;
}

uint32_t TxtWriter::ReadLog(int lines, std::string& out, int index) {
  MutexGuard guard(mutex_);
  return Read(lines, out, index);
}

bool TxtWriter::WriteAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(File, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      Logger.PanicMessage("TxtWriter: write error %i", errno);
      return false;
    }
    if (written == 0) {
      Logger.PanicMessage("TxtWriter: write returned 0");
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool TxtWriter::RotateOneDayLogs() {
  time_t now = time(nullptr);
  if (SameLocalDay(LastWriteTime, now)) return true;
  MutexGuard guard(mutex_);
  Close();
  struct tm today {};
  struct tm previous {};
  localtime_r(&now, &today);
  localtime_r(&LastWriteTime, &previous);
  Logger.LogTraceAsync("TxtWriter(%s): Rotate logs. day=%li prev=%li", GenerateName(0, true).c_str(),
                       static_cast<long>(today.tm_mday), static_cast<long>(previous.tm_mday));
  RotateLogs();
  if (!Open(false, 0, nullptr)) return false;
  LastWriteTime = now;
  return true;
}

// Moves file 0 away and opens a new one; end receives its size.
bool TxtWriter::Rotate(off_t& end) {
  MutexGuard guard(mutex_);
  Close();
  Logger.LogTraceAsync("TxtWriter(%s): Rotate logs. size=%li max=%lu", GenerateName(0, true).c_str(),
                       static_cast<long>(end), static_cast<unsigned long>(MaxSize()));
  RotateLogs();
  if (!Open(false, 0, nullptr)) return false;
  end = lseek(File, 0, SEEK_END);
  if (end < 0) {
    Logger.PanicMessage("TxtWriter: _lseek error %i", errno);
    return false;
  }
  // A reopened file that is already full would make Write rotate again and again, so this ends the
  // call instead, leaving its remaining data unwritten.
  if (static_cast<uint64_t>(end) >= MaxSize()) {
    Logger.PanicMessage("txtWriter: size >= maxSize after log rotation");
    return false;
  }
  return true;
}

void TxtWriter::Write(const std::vector<char>& data, LogScopeBackend::Sizes& sizes) {
  unsigned long long self = GetCurrentThreadId();
  if (ThreadId == 0) ThreadId = self;
  LOGGING_ASSERT(ThreadId == self);
  if (!IsOpen() && !Open(true, 0, nullptr)) return;
  if (Config.oneday && !RotateOneDayLogs()) return;
  off_t end = lseek(File, 0, SEEK_END);
  if (end < 0) {
    Logger.PanicMessage("TxtWriter: _lseek error %i", errno);
    return;
  }
  const char* next = data.data();
  size_t remaining = data.size();
  while (remaining > 0) {
    const uint64_t maxSize = MaxSize();
    if (Config.oneday || static_cast<uint64_t>(end) + remaining <= maxSize) {
      WriteAll(next, remaining);
      return;
    }
    if (static_cast<uint64_t>(end) < maxSize) {
      size_t chunk = GetNextChunk(sizes, maxSize - static_cast<uint64_t>(end), true);
      // When sizes is empty the chunk is 0, and the rest then goes out in one piece, so the loop
      // still advances.
      if (chunk == 0 || chunk > remaining) chunk = remaining;
      if (!WriteAll(next, chunk)) return;
      next += chunk;
      remaining -= chunk;
      end += static_cast<off_t>(chunk);
      continue;
    }
    if (!Rotate(end)) return;
  }
}

}  // namespace Logging
