// The plain-text writer of a log-scope channel: file 0 is written at once on
// every Write, rotated between records when full or when a new day begins.
//
// Threads: Write, Flush, ApplyConfig and the rotations run on the log-scope
// manager thread (Write checks it); ReadLog may run on any thread, and the
// writer mutex keeps it out of a rotation. With compression 2 each file moved
// to index 1 is handed to GzCompressor, and a rotation first waits until the
// compressor no longer works on this channel's files.
#pragma once

#include <string>
#include <vector>

#include "core/Mutex.h"
#include "logging/FileIo.h"
#include "logging/LogScopeBackend.h"

namespace Logging {

class TxtWriter : public LogScopeBackend::LogWriter, public FileIo {
 public:
  TxtWriter(LogScopeBackend& backend, const std::string& homeDir) : LogWriter(backend, homeDir) {}

  uint32_t ApplyConfig() override;
  void Write(const std::vector<char>& data, LogScopeBackend::Sizes& sizes) override;
  void Flush() override {}
  uint32_t ReadLog(int lines, std::string& out, int index) override;
  std::string GenerateName(int index, bool withPath) override;
  void RenameFirstLog(const std::string& from, const std::string& to) override;
  void RotateLogs() override;
  std::string GetPathName(int index) override { return GenerateName(index, true); }
  // False when file 0 could not be opened again after a day's rotation.
  bool RotateOneDayLogs();

 private:
  bool WriteAll(const char* data, size_t size);
  bool Rotate(off_t& end);
  void WaitForCompressions();

  unsigned long long ThreadId = 0;  // the manager thread, from the first Write
  Mutex mutex_;                     // held by rotations and ReadLog
};

}  // namespace Logging
