#include "logging/GzWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "logging/Assert.h"
#include "logging/FileIo.h"
#include "logging/LogFiles.h"
#include "logging/LoggingManager.h"
#include "logging/Platform.h"

namespace Logging {
namespace {

// "w5": deflate level 5, as every member of the file is written.
constexpr const char* CompressionLevel = "w5";
constexpr size_t kHeaderSize = 10;
constexpr size_t kTrailerSize = 8;
// Header and trailer of one empty member.
constexpr off_t kSmallestMember = 18;
constexpr size_t kUnpackPiece = 4095;
constexpr const char* kRestoredBegin = "\n------ begin of restored log ------\n";
constexpr const char* kRestoredEnd = "\n------ end of restored log ------\n";

uint32_t ReadLittleEndian(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// A member header as zlib writes it at level 5: magic, deflate, no flags,
// and 0 in the extra-flags byte.
bool IsHeader(const unsigned char* p) {
  return p[0] == 0x1F && p[1] == 0x8B && p[2] == 0x08 && p[3] == 0x00 && p[8] == 0x00;
}

// The system error behind a zlib result, or the result itself.
int ErrorOf(int rc) { return rc == Z_ERRNO ? errno : rc; }

bool ReadAll(int fd, unsigned char* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t got = pread(fd, data, size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    data += got;
    size -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

}  // namespace

GzWriter::~GzWriter() { Close(); }

std::string GzWriter::GenerateName(int index, bool withPath) {
  return LogWriter::GenerateName(index, withPath) + ".gz";
}

uint32_t GzWriter::ApplyConfig() {
  DarnHoles();
  Close();
  name_ = GenerateName(0, false);
  Logger.LogTraceAsync("process=%i LogScope %s", static_cast<int>(getpid()), name_.c_str());
  StartIo();
  return LOGGING_RC_NOERROR;
}

// A Write or Flush from a thread other than the writer's is a fault of the
// caller: reported, and nothing is done.
bool GzWriter::OnWriterThread(bool claim) {
  unsigned long long self = GetCurrentThreadId();
  if (ThreadId == 0 && claim) ThreadId = self;
  if (ThreadId == 0 || ThreadId == self) return true;
  LOGGING_ASSERT_FAILED("ThreadId == GetCurrentThreadId()");
  return false;
}

// ---- The file and its members

// Opens file 0 and makes it ready for a member; on a failure the file is
// closed again, so that the next Write or Flush starts over.
uint32_t GzWriter::StartIo() {
  LOGGING_ASSERT(Handle == -1 && !GZFile);
  uint32_t code = OpenLog();
  if (code != LOGGING_RC_NOERROR) Close();
  return code;
}

uint32_t GzWriter::OpenLog() {
  std::string path = GenerateName(0, true);
  Handle = OpenLogFile(path, O_RDWR);
  if (Handle == -1) {
    if (errno != ENOENT) {
      Logger.PanicMessage("gzWriter(%s): failed to open log: %s", name_.c_str(), strerror(errno));
      return LOGGING_RC_INTERNAL;
    }
    return CreateLog();
  }
  if (uint32_t code = Lock()) return code;
  LastWriteTime = FileIo::GetLastWriteTime(Handle);
  return Verify();
}

uint32_t GzWriter::CreateLog() {
  std::string path = GenerateName(0, true);
  Handle = OpenLogFile(path, O_RDWR | O_CREAT | O_EXCL);
  if (Handle == -1) {
    Logger.PanicMessage("GzWriter(%s): failed to create log file: %s", name_.c_str(),
                        strerror(errno));
    return LOGGING_RC_INTERNAL;
  }
  if (uint32_t code = Lock()) return code;
  LastWriteTime = FileIo::GetLastWriteTime(Handle);
  return BeginChunk(-1);
}

// A write lock over the whole file, held by the open file description: it
// survives the close of zlib's duplicate at the end of every member.
uint32_t GzWriter::Lock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(Handle, F_OFD_SETLK, &lock) != 0) {
    Logger.PanicMessage("gzWriter(%s): flock() failed: %i", name_.c_str(), errno);
    notices_.LockFailed("gzWriter(" + name_ + ")");
    Close();
    return LOGGING_RC_NO_ACCESS;
  }
  NeedUnlock = true;
  return LOGGING_RC_NOERROR;
}

void GzWriter::Close() {
  if (GZFile) {
    // A member with nothing in it is taken off again rather than left as an
    // empty member at the end of the file.
    bool empty = gztell(GZFile) == 0;
    if (CompleteChunk() && empty) Truncate(ChunkStart);
  }
  if (NeedUnlock) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(Handle, F_OFD_SETLK, &lock) != 0) {
      Logger.PanicMessage("gzWriter(%s): funlock() failed: %i", name_.c_str(), errno);
    }
    NeedUnlock = false;
  }
  if (Handle != -1) {
    if (close(Handle) != 0) Logger.PanicMessage("gzWriter(%s): _close failed: %i", name_.c_str(), errno);
    Handle = -1;
  }
}

uint32_t GzWriter::BeginChunk(off_t offset) {
  LOGGING_ASSERT(Handle != -1 && !GZFile);
  off_t reached = offset < 0 ? lseek(Handle, 0, SEEK_END) : lseek(Handle, offset, SEEK_SET);
  if (reached < 0) {
    Logger.PanicMessage("gzWrite(%s): seek failed: %i", name_.c_str(), errno);
    return LOGGING_RC_INTERNAL;
  }
  if (offset >= 0 && reached != offset) {
    Logger.PanicMessage("gzWrite(%s): seek failed. requested pos=%li. returned=%li", name_.c_str(),
                        static_cast<long>(offset), static_cast<long>(reached));
    return LOGGING_RC_INTERNAL;
  }
  ChunkStart = reached;
  // zlib closes its descriptor at the end of the member; the duplicate shares
  // the file offset, so the member lands at ChunkStart.
  int duplicate = fcntl(Handle, F_DUPFD_CLOEXEC, 0);
  if (duplicate == -1) {
    Logger.PanicMessage("gzWriter(%s): failed to duplicate file descriptor %s", name_.c_str(),
                        strerror(errno));
    return LOGGING_RC_INTERNAL;
  }
  GZFile = gzdopen(duplicate, CompressionLevel);
  if (!GZFile) {
    if (close(duplicate) != 0) {
      Logger.PanicMessage("gzWriter(%s): closing duplicated handle failed: %i", name_.c_str(),
                          errno);
    }
    Logger.PanicMessage("gzWrite(%s):  failed to open zip stream", name_.c_str());
    return LOGGING_RC_INTERNAL;
  }
  return LOGGING_RC_NOERROR;
}

// Writes the member's trailer; false when zlib reports a failure.
bool GzWriter::CompleteChunk() {
  gzFile_s* file = GZFile;
  GZFile = nullptr;
  int rc = gzclose(file);
  if (rc == Z_OK) return true;
  Logger.PanicMessage("gzWriter(%s): gzclose failed: %i", name_.c_str(), ErrorOf(rc));
  return false;
}

uint32_t GzWriter::Truncate(off_t offset) {
  LOGGING_ASSERT(Handle != -1 && !GZFile);
  if (offset < 0) offset = 0;
  int rc = 0;
  do {
    rc = ftruncate(Handle, offset);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Logger.PanicMessage("gzWriter(%s): truncate(%li) failed: %s", name_.c_str(),
                        static_cast<long>(offset), strerror(errno));
    return LOGGING_RC_INTERNAL;
  }
  return LOGGING_RC_NOERROR;
}

uint32_t GzWriter::TruncateAndBeginChunk(off_t offset) {
  if (uint32_t code = Truncate(offset)) return code;
  return BeginChunk(offset > 0 ? offset : -1);
}

off_t GzWriter::GetLogSize() {
  off_t size = lseek(Handle, 0, SEEK_END);
  if (size < 0) Logger.PanicMessage("gzWrite(%s):  seek failed: %i", name_.c_str(), errno);
  return size;
}

// ---- Writing

void GzWriter::Write(const std::vector<char>& data, LogScopeBackend::Sizes& sizes) {
  if (!OnWriterThread(true)) return;
  if (Config.oneday && !SameLocalDay(LastWriteTime, time(nullptr))) Flush();
  const char* next = data.data();
  size_t remaining = data.size();
  bool afterFlush = false;
  while (remaining > 0) {
    if (Handle == -1 && StartIo() != LOGGING_RC_NOERROR) return;  // the data is dropped
    if (!GZFile) return;
    z_off_t pos = gztell(GZFile);
    if (pos < 0) {
      Logger.PanicMessage("gzWriter(%s): gztell failed", name_.c_str());
      return;
    }
    if (static_cast<size_t>(pos) < CHUNK_SIZE) {
      size_t n = std::min(GetNextChunk(sizes, CHUNK_SIZE - static_cast<size_t>(pos), false),
                          remaining);
      int written = gzwrite(GZFile, next, static_cast<unsigned>(n));
      if (written < 0 || static_cast<size_t>(written) != n) {
        // The whole member is dropped and written over.
        Logger.PanicMessage("gzWriter: gzwrite failed: nb=%u rc=%i", static_cast<unsigned>(n),
                            written);
        CompleteChunk();
        Logger.PanicMessage("gzWriter: overwrite damaged chunk at %lxh",
                            static_cast<unsigned long>(ChunkStart));
        if (uint32_t code = TruncateAndBeginChunk(ChunkStart)) {
          Logger.PanicMessage("gzWriter: unable to begin chunk: %i", static_cast<int>(code));
          return;
        }
      }
      next += n;
      remaining -= n;
      afterFlush = false;
      if (!GZFile) return;
      pos = gztell(GZFile);
      if (pos >= 0 && static_cast<size_t>(pos) < CHUNK_SIZE) continue;
    }
    if (afterFlush) {
      Logger.PanicMessage("gzWriter: pos >= CHUNK_SIZE after flush");
      return;
    }
    Flush();
    afterFlush = true;
  }
}

void GzWriter::Flush() {
  if (!OnWriterThread(false)) return;
  if (Handle == -1 && StartIo() != LOGGING_RC_NOERROR) return;
  if (GZFile) {
    z_off_t pos = gztell(GZFile);
    if (pos < 0) {
      Logger.PanicMessage("gzWriter(%s): gztell failed", name_.c_str());
      return;
    }
    if (pos == 0) return;  // nothing new: the member stays open
    CompleteChunk();
    off_t size = GetLogSize();
    time_t now = time(nullptr);
    if (Config.oneday && !SameLocalDay(LastWriteTime, now)) {
      struct tm today {};
      struct tm previous {};
      localtime_r(&now, &today);
      localtime_r(&LastWriteTime, &previous);
      Logger.LogTraceAsync("gzWrite(%s): rotate logs day=%i prev=%i", name_.c_str(), today.tm_mday,
                           previous.tm_mday);
      RotateLogs();
      LastWriteTime = now;
      return;
    }
    if (!Config.oneday && size >= 0 && static_cast<uint64_t>(size) >= MaxSize()) {
      Logger.LogTraceAsync("gzWrite(%s): rotate logs size=%u limit=%u", name_.c_str(),
                           static_cast<unsigned>(size), MaxSize());
      RotateLogs();
      return;
    }
  }
  if (Handle != -1 && BeginChunk(-1) != LOGGING_RC_NOERROR) {
    Close();
    StartIo();
  }
}

void GzWriter::RotateLogs() {
  MutexGuard guard(mutex_);
  Close();
  LogWriter::RotateLogs();
  StartIo();
}

// ---- The tail check

uint32_t GzWriter::Verify() {
  LOGGING_ASSERT(Handle != -1 && !GZFile);
  off_t size = GetLogSize();
  if (size < 0) return StartAnew();
  Logger.LogTraceAsync("gzWriter(%s): Verifying size=%u", name_.c_str(),
                       static_cast<unsigned>(size));
  backend_.DbgPrint("@@ size of file %08X", static_cast<unsigned>(size));
  if (size <= kSmallestMember) {
    Logger.LogTraceAsync("gzWriter(%s): size is too small", name_.c_str());
    return TruncateAndBeginChunk(-1);
  }
  const off_t base = size > static_cast<off_t>(kTailSize) ? size - static_cast<off_t>(kTailSize) : 0;
  std::vector<unsigned char> tail(static_cast<size_t>(size - base));
  if (!ReadAll(Handle, tail.data(), tail.size(), base)) {
    Logger.PanicMessage("gzWriter(%s): can't read tail of log - %s", name_.c_str(),
                        strerror(errno));
    return StartAnew();
  }
  ChunkInfo chunk;
  switch (FindAndVerifyLastChunk(base, tail, chunk)) {
    case Tail::Valid:
      Logger.LogTraceAsync("gzWriter(%s): last chunk is correct. offset=%li length=%u %s",
                           name_.c_str(), static_cast<long>(chunk.offset), chunk.length,
                           chunk.length == 0 ? "(will be dropped)" : "");
      return chunk.length == 0 ? TruncateAndBeginChunk(chunk.offset) : BeginChunk(-1);
    case Tail::Dropped: {
      uint32_t code = TruncateAndBeginChunk(chunk.offset);
      if (code == LOGGING_RC_NOERROR && chunk.length != 0) {
        Logger.LogTraceAsync("gzWriter(%s): restored %u bytes of damaged chunk", name_.c_str(),
                             chunk.length);
        std::string restored = kRestoredBegin + chunk.text + kRestoredEnd;
        backend_.AppendString(restored.data(), static_cast<int>(restored.size()));
      }
      return code;
    }
    case Tail::Unreadable:
      break;
  }
  return StartAnew();
}

// A tail that cannot be repaired: the file is kept beside under the name
// ".corrupt" (the valid members in front of the damage stay readable there)
// and file 0 starts empty.
uint32_t GzWriter::StartAnew() {
  std::string path = GenerateName(0, true);
  std::string kept = path + ".corrupt";
  if (rename(path.c_str(), kept.c_str()) != 0) {
    Logger.PanicMessage("gzWriter(%s): unable to keep the damaged log as %s: %s", name_.c_str(),
                        kept.c_str(), strerror(errno));
    return TruncateAndBeginChunk(-1);
  }
  Logger.PanicMessage("gzWriter(%s): damaged log kept as %s", name_.c_str(), kept.c_str());
  Close();
  return CreateLog();
}

GzWriter::Tail GzWriter::FindAndVerifyLastChunk(off_t base, const std::vector<unsigned char>& tail,
                                                ChunkInfo& result) {
  backend_.DbgPrint("@@ verifying chunks in last %08X bytes", static_cast<unsigned>(tail.size()));
  std::vector<char> out(kTailSize);
  std::vector<ChunkInfo> chunks;
  bool failed = false;
  bool valid = FindLastValidChunk(base, tail, out, chunks, failed);
  if (failed || chunks.empty()) return Tail::Unreadable;
  result = std::move(chunks.front());
  // chunks holds the dropped members (merged into one entry) before the
  // valid one; a lone valid entry is a clean tail.
  if (valid && chunks.size() == 1) return Tail::Valid;
  return Tail::Dropped;
}

// Scans the tail backwards, member by member, until one is valid. Each
// damaged member is dropped; its text goes in front of the text of the
// members dropped after it, so that chunks[0] holds all of it in time order
// and the offset of the earliest. Nothing is changed in the file here.
bool GzWriter::FindLastValidChunk(off_t base, const std::vector<unsigned char>& tail,
                                  std::vector<char>& out, std::vector<ChunkInfo>& chunks,
                                  bool& failed) {
  failed = false;
  chunks.clear();
  const size_t n = tail.size();
  if (n < kHeaderSize) {
    failed = true;
    return false;
  }
  size_t end = n;  // where the candidate member ends: the previously found header
  size_t position = n - kHeaderSize + 1;
  ChunkInfo dropped;
  bool haveDropped = false;
  for (;;) {
    while (position > 0 && !IsHeader(&tail[position - 1])) --position;
    if (position == 0) {
      // Dropped members that reach back to the start of the file leave
      // nothing valid in front of them: the repair starts the file there.
      failed = !(haveDropped && base == 0 && dropped.offset == 0);
      if (!failed) chunks.push_back(std::move(dropped));
      return false;
    }
    const size_t header = --position;
    ChunkInfo chunk;
    chunk.header = header;
    chunk.offset = base + static_cast<off_t>(header);
    backend_.DbgPrint("@@ analyzing chunk at %08X", static_cast<unsigned>(chunk.offset));
    size_t count = InflateLastChunk(&tail[header], end - header, out);
    backend_.DbgPrint("@@ InflateLastChunk returned %li", static_cast<long>(count));
    bool valid = false;
    if (count < kTailSize) {
      chunk.length = static_cast<uint32_t>(count);
      chunk.text.assign(out.data(), strnlen(out.data(), count));
      if (end - header >= kHeaderSize + kTrailerSize) {
        chunk.trailer = end - kTrailerSize;
        const uint32_t crc = ReadLittleEndian(&tail[chunk.trailer]);
        const uint32_t length = ReadLittleEndian(&tail[chunk.trailer + 4]);
        if (length != count) {
          backend_.DbgPrint("@@ length is not equal to specified in footer: %li",
                            static_cast<long>(length));
        } else if (count == 0) {
          backend_.DbgPrint("@@ drop empty chunk");
          valid = crc == 0;
        } else if (crc32(0, reinterpret_cast<const Bytef*>(out.data()),
                         static_cast<uInt>(count)) == crc) {
          backend_.DbgPrint("@@ chunk is valid");
          valid = true;
        } else {
          backend_.DbgPrint("@@ crc32 mismatch");
        }
      }
    } else {
      // Too large to keep: the text dropped after it is given up as well.
      dropped.text.clear();
      dropped.length = 0;
    }
    if (valid) {
      if (haveDropped) chunks.push_back(std::move(dropped));
      chunks.push_back(std::move(chunk));
      return true;
    }
    chunk.text += dropped.text;
    chunk.length += dropped.length;
    dropped = std::move(chunk);
    haveDropped = true;
    backend_.DbgPrint("@@ truncate file to size %08X", static_cast<unsigned>(dropped.offset));
    end = header;
  }
}

// Inflates one member (header, deflate data and whatever follows) into out,
// up to out's size; the number of bytes that came out, 0 on a failure
// before any.
size_t GzWriter::InflateLastChunk(const unsigned char* member, size_t size,
                                  std::vector<char>& out) {
  if (size <= kHeaderSize) return 0;
  z_stream stream {};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return 0;
  stream.next_in = const_cast<Bytef*>(member + kHeaderSize);
  stream.avail_in = static_cast<uInt>(size - kHeaderSize);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  while (rc == Z_OK && stream.avail_out > 0 && stream.avail_in > 0) rc = inflate(&stream, Z_NO_FLUSH);
  size_t count = out.size() - stream.avail_out;
  inflateEnd(&stream);
  return count;
}

// ---- Reading

uint32_t GzWriter::UnpackToString(std::string& text, int index) {
  MutexGuard guard(mutex_);
  int fd = OpenLogFile(GenerateName(index, true), O_RDONLY);
  if (fd == -1) return LOGGING_RC_NO_ACCESS;
  gzFile file = gzdopen(fd, "rb");
  if (!file) {
    close(fd);
    return LOGGING_RC_INTERNAL;
  }
  char piece[kUnpackPiece];
  for (;;) {
    int got = gzread(file, piece, sizeof piece);
    if (got <= 0) break;
    text.append(piece, static_cast<size_t>(got));
  }
  gzclose(file);
  return LOGGING_RC_NOERROR;
}

uint32_t GzWriter::ReadLog(int lines, std::string& out, int index) {
  out.clear();
  std::string text;
  if (uint32_t code = UnpackToString(text, index)) return code;
  std::vector<size_t> starts;
  if (!text.empty()) starts.push_back(0);
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  const size_t count = starts.size();
  if (lines > 0 && count >= static_cast<size_t>(lines)) {
    out = text.substr(starts[count - static_cast<size_t>(lines)]);
  } else {
    out = std::move(text);
  }
  return LOGGING_RC_NOERROR;
}

}  // namespace Logging
