// The gzip writer of a log-scope channel (compression 1): every file is a
// chain of complete gzip members, one per flush, so that a crash loses at
// most the member being written and any gzip reader reads the whole file.
// When a file is opened again its tail is checked: damaged members at the end
// are cut off and their readable text is logged again in a new member.
//
// Threads: Write and Flush run on the log-scope manager thread only (the
// first Write fixes it); ApplyConfig runs while no Write or Flush can. ReadLog
// may run on any thread: mutex_ keeps it out of a rotation. The whole-file
// lock is an open-file-description lock, so closing zlib's duplicate of the
// descriptor at the end of each member does not drop it, and a second
// process (or a second open of the file) is refused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/Mutex.h"
#include "logging/LogFiles.h"
#include "logging/LogScopeBackend.h"

struct gzFile_s;

namespace Logging {

class GzWriter : public LogScopeBackend::LogWriter {
 public:
  // The most uncompressed bytes of one member, the record that does not fit
  // aside.
  static constexpr size_t CHUNK_SIZE = 0x10000;
  // The tail that the check on open reads and repairs, and the most text of
  // damaged members that it logs again.
  static constexpr size_t kTailSize = 0x20000;

  // One member found by the tail check.
  struct ChunkInfo {
    size_t header = 0;    // position of the header in the tail
    size_t trailer = 0;   // position of the trailer in the tail
    uint32_t length = 0;  // inflated bytes (modulo 2^32, as the trailer holds it)
    off_t offset = 0;     // file offset of the header
    std::string text;     // inflated text, up to its first NUL and at most kTailSize bytes
  };

  GzWriter(LogScopeBackend& backend, const std::string& homeDir) : LogWriter(backend, homeDir) {}
  ~GzWriter() override;

  uint32_t ApplyConfig() override;
  void Write(const std::vector<char>& data, LogScopeBackend::Sizes& sizes) override;
  void Flush() override;
  uint32_t ReadLog(int lines, std::string& out, int index) override;
  std::string GenerateName(int index, bool withPath) override;
  void RotateLogs() override;

 private:
  // What the tail check found.
  enum class Tail { Valid, Dropped, Unreadable };

  bool OnWriterThread(bool claim);
  uint32_t StartIo();
  uint32_t OpenLog();
  uint32_t CreateLog();
  uint32_t Lock();
  void Close();
  uint32_t BeginChunk(off_t offset);
  bool CompleteChunk();
  uint32_t Truncate(off_t offset);
  uint32_t TruncateAndBeginChunk(off_t offset);
  off_t GetLogSize();
  uint32_t Verify();
  uint32_t StartAnew();
  static std::string CorruptName(const std::string& path, uint32_t index);
  void ShiftCorruptCopies(const std::string& path);
  Tail FindAndVerifyLastChunk(off_t base, const std::vector<unsigned char>& tail, ChunkInfo& result);
  bool FindLastValidChunk(off_t base, const std::vector<unsigned char>& tail, ChunkInfo& valid, ChunkInfo& dropped,
                          bool& haveDropped);
  bool InflateLastChunk(const unsigned char* member, size_t size, ChunkInfo& chunk);
  bool WalkMembers(off_t limit, ChunkInfo& last);
  uint32_t UnpackToString(std::string& text, int index);

  int Handle = -1;  // file 0, -1 when closed
  bool NeedUnlock = false;
  time_t LastWriteTime = 0;
  gzFile_s* GZFile = nullptr;  // the member being written; null between members
  off_t ChunkStart = 0;        // file offset of that member
  std::string name_;           // file 0 without folder, for messages
  unsigned long long ThreadId = 0;
  Mutex mutex_;             // held by rotations and ReadLog
  LogFileNotices notices_;  // ApplyConfig and the writer thread, never at once
};

}  // namespace Logging
