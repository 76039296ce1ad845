#include "logging/GzWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "logging/Assert.h"
#include "logging/ByteOrder.h"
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

// Inflates the deflate data of one member as it comes, piece by piece, each
// byte once: the CRC-32 and length of all of its text, whatever its size,
// and the first `keep` bytes of it (up to a NUL).
class MemberInflater {
 public:
  enum Result { NeedMore, Ended, Broken };

  explicit MemberInflater(size_t keep) : keep_(keep), out_(kInflatePiece) {
    ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  ~MemberInflater() {
    if (ready_) inflateEnd(&stream_);
  }
  MemberInflater(const MemberInflater&) = delete;
  MemberInflater& operator=(const MemberInflater&) = delete;

  // Takes data up to the end of the deflate stream; used tells how much.
  Result Feed(const unsigned char* data, size_t size, size_t& used) {
    used = 0;
    if (!ready_) return Broken;
    while (size > 0) {
      const uInt piece = static_cast<uInt>(std::min<size_t>(size, kInflatePiece));
      stream_.next_in = const_cast<Bytef*>(data);
      stream_.avail_in = piece;
      Result result = Inflate();
      const size_t taken = piece - stream_.avail_in;
      used += taken;
      data += taken;
      size -= taken;
      if (result != NeedMore) return result;
    }
    return NeedMore;
  }

  uint32_t Crc() const { return crc_; }
  // The length modulo 2^32, as a trailer holds it.
  uint32_t Length() const { return static_cast<uint32_t>(length_); }
  uint64_t FullLength() const { return length_; }
  std::string& Text() { return text_; }

 private:
  static constexpr size_t kInflatePiece = 0x10000;

  // Inflates what stream_ holds until it is used up or the stream ends.
  Result Inflate() {
    for (;;) {
      stream_.next_out = out_.data();
      stream_.avail_out = static_cast<uInt>(out_.size());
      int rc = inflate(&stream_, Z_NO_FLUSH);
      Take(out_.size() - stream_.avail_out);
      if (rc == Z_STREAM_END) return Ended;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Broken;
      // Output space left over: everything given was taken.
      if (stream_.avail_out != 0 || (rc == Z_BUF_ERROR && stream_.avail_in == 0)) return NeedMore;
    }
  }

  void Take(size_t count) {
    if (count == 0) return;
    crc_ = static_cast<uint32_t>(crc32(crc_, out_.data(), static_cast<uInt>(count)));
    length_ += count;
    if (textEnded_ || text_.size() >= keep_) return;
    const size_t room = std::min(count, keep_ - text_.size());
    const auto* nul = static_cast<const unsigned char*>(memchr(out_.data(), 0, room));
    const size_t take = nul ? static_cast<size_t>(nul - out_.data()) : room;
    text_.append(reinterpret_cast<const char*>(out_.data()), take);
    textEnded_ = nul != nullptr;
  }

  z_stream stream_{};
  bool ready_ = false;
  const size_t keep_;
  std::vector<unsigned char> out_;
  uint32_t crc_ = 0;
  uint64_t length_ = 0;
  std::string text_;
  bool textEnded_ = false;
};

// Reads a file from its start up to a limit through one buffer.
class FileReader {
 public:
  FileReader(int fd, off_t limit) : fd_(fd), limit_(limit), buffer_(kReadPiece) {}

  // At least count bytes (count <= kReadPiece) at Data(); false when the
  // limit or a read failure comes first.
  bool Ensure(size_t count) {
    if (Available() >= count) return true;
    memmove(buffer_.data(), Data(), Available());
    end_ -= begin_;
    begin_ = 0;
    while (end_ < count) {
      const size_t want = std::min(buffer_.size() - end_, static_cast<size_t>(limit_ - next_));
      if (want == 0) return false;
      ssize_t got = pread(fd_, buffer_.data() + end_, want, next_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      end_ += static_cast<size_t>(got);
      next_ += got;
    }
    return true;
  }
  const unsigned char* Data() const { return buffer_.data() + begin_; }
  size_t Available() const { return end_ - begin_; }
  void Skip(size_t count) { begin_ += count; }
  // The file offset of Data().
  off_t Offset() const { return next_ - static_cast<off_t>(Available()); }
  bool AtLimit() const { return Available() == 0 && next_ == limit_; }

 private:
  static constexpr size_t kReadPiece = 0x10000;
  const int fd_;
  const off_t limit_;
  off_t next_ = 0;  // file offset of the next read
  std::vector<unsigned char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// True when trailer (8 bytes) holds the CRC-32 and length of what inflater
// inflated.
bool TrailerMatches(const unsigned char* trailer, const MemberInflater& inflater) {
  return ReadLittleEndian(trailer) == inflater.Crc() && ReadLittleEndian(trailer + 4) == inflater.Length();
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
    Logger.PanicMessage("GzWriter(%s): failed to create log file: %s", name_.c_str(), strerror(errno));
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
    Logger.PanicMessage("gzWriter(%s): failed to duplicate file descriptor %s", name_.c_str(), strerror(errno));
    return LOGGING_RC_INTERNAL;
  }
  GZFile = gzdopen(duplicate, CompressionLevel);
  if (!GZFile) {
    if (close(duplicate) != 0) {
      Logger.PanicMessage("gzWriter(%s): closing duplicated handle failed: %i", name_.c_str(), errno);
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
    Logger.PanicMessage("gzWriter(%s): truncate(%li) failed: %s", name_.c_str(), static_cast<long>(offset),
                        strerror(errno));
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
      size_t n = std::min(GetNextChunk(sizes, CHUNK_SIZE - static_cast<size_t>(pos), false), remaining);
      int written = gzwrite(GZFile, next, static_cast<unsigned>(n));
      if (written < 0 || static_cast<size_t>(written) != n) {
        // The whole member is dropped and written over.
        Logger.PanicMessage("gzWriter: gzwrite failed: nb=%u rc=%i", static_cast<unsigned>(n), written);
        CompleteChunk();
        Logger.PanicMessage("gzWriter: overwrite damaged chunk at %lxh", static_cast<unsigned long>(ChunkStart));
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
    // A member that cannot be ended (a full disk) is taken off again: torn
    // in front of the next one, it would end every gzip reader there. (At
    // the end of the file, on closing, the check on the next open restores
    // what it holds.)
    if (!CompleteChunk()) Truncate(ChunkStart);
    off_t size = GetLogSize();
    time_t now = time(nullptr);
    if (Config.oneday && !SameLocalDay(LastWriteTime, now)) {
      struct tm today {};
      struct tm previous {};
      localtime_r(&now, &today);
      localtime_r(&LastWriteTime, &previous);
      Logger.LogTraceAsync("gzWrite(%s): rotate logs day=%i prev=%i", name_.c_str(), today.tm_mday, previous.tm_mday);
      RotateLogs();
      LastWriteTime = now;
      return;
    }
    if (!Config.oneday && size >= 0 && static_cast<uint64_t>(size) >= MaxSize()) {
      Logger.LogTraceAsync("gzWrite(%s): rotate logs size=%u limit=%u", name_.c_str(), static_cast<unsigned>(size),
                           MaxSize());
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
  Logger.LogTraceAsync("gzWriter(%s): Verifying size=%u", name_.c_str(), static_cast<unsigned>(size));
  backend_.DbgPrint("@@ size of file %08X", static_cast<unsigned>(size));
  if (size <= kSmallestMember) {
    Logger.LogTraceAsync("gzWriter(%s): size is too small", name_.c_str());
    return TruncateAndBeginChunk(-1);
  }
  const off_t base = size > static_cast<off_t>(kTailSize) ? size - static_cast<off_t>(kTailSize) : 0;
  std::vector<unsigned char> tail(static_cast<size_t>(size - base));
  if (!ReadAll(Handle, tail.data(), tail.size(), base)) {
    Logger.PanicMessage("gzWriter(%s): can't read tail of log - %s", name_.c_str(), strerror(errno));
    return StartAnew();
  }
  ChunkInfo chunk;
  switch (FindAndVerifyLastChunk(base, tail, chunk)) {
    case Tail::Valid:
      Logger.LogTraceAsync("gzWriter(%s): last chunk is correct. offset=%li length=%u %s", name_.c_str(),
                           static_cast<long>(chunk.offset), chunk.length, chunk.length == 0 ? "(will be dropped)" : "");
      return chunk.length == 0 ? TruncateAndBeginChunk(chunk.offset) : BeginChunk(-1);
    case Tail::Dropped: {
      uint32_t code = TruncateAndBeginChunk(chunk.offset);
      if (code == LOGGING_RC_NOERROR && chunk.length != 0) {
        Logger.LogTraceAsync("gzWriter(%s): restored %u bytes of damaged chunk", name_.c_str(), chunk.length);
        std::string restored = kRestoredBegin + chunk.text + kRestoredEnd;
        backend_.AppendString(restored.data(), static_cast<int>(restored.size()));
      }
      return code;
    }
    case Tail::Unreadable: break;
  }
  return StartAnew();
}

// A file that cannot be repaired is set aside under the name ".corrupt"
// (the valid members in front of the damage stay readable there) and file 0
// starts empty. Older copies move on to ".corrupt.1", ".corrupt.2" and so
// on; there are at most as many copies as the channel has files.
uint32_t GzWriter::StartAnew() {
  std::string path = GenerateName(0, true);
  ShiftCorruptCopies(path);
  std::string kept = CorruptName(path, 0);
  if (rename(path.c_str(), kept.c_str()) != 0) {
    Logger.PanicMessage("gzWriter(%s): unable to keep the damaged log as %s: %s", name_.c_str(), kept.c_str(),
                        strerror(errno));
    return TruncateAndBeginChunk(-1);
  }
  Logger.PanicMessage("gzWriter(%s): damaged log kept as %s", name_.c_str(), kept.c_str());
  Close();
  return CreateLog();
}

std::string GzWriter::CorruptName(const std::string& path, uint32_t index) {
  return index == 0 ? path + ".corrupt" : path + ".corrupt." + std::to_string(index);
}

// Makes room for a new ".corrupt": the copies in use, from ".corrupt" up to
// the first missing number, move up by one, and the last allowed one goes.
void GzWriter::ShiftCorruptCopies(const std::string& path) {
  const uint32_t limit = std::max<uint32_t>(MaxFiles(), 1);
  uint32_t used = 0;
  struct stat info {};
  while (used < limit && lstat(CorruptName(path, used).c_str(), &info) == 0) ++used;
  if (used == limit) {
    --used;
    std::string oldest = CorruptName(path, used);
    if (remove(oldest.c_str()) != 0 && errno != ENOENT) {
      Logger.PanicMessage("gzWriter(%s): unable to remove %s: %s", name_.c_str(), oldest.c_str(), strerror(errno));
    }
  }
  for (uint32_t i = used; i > 0; --i) {
    std::string from = CorruptName(path, i - 1);
    std::string to = CorruptName(path, i);
    if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      Logger.PanicMessage("gzWriter(%s): unable to rename %s to %s: %s", name_.c_str(), from.c_str(), to.c_str(),
                          strerror(errno));
    }
  }
}

// The backward scan of the tail first. When it finds no valid member there
// (a last member larger than the tail, or damage reaching back past its
// start), the members in front of the first dropped one (all of the file
// when none was dropped) are walked from the start of the file: when they
// are all valid the repair goes on from there, otherwise the file cannot be
// repaired.
GzWriter::Tail GzWriter::FindAndVerifyLastChunk(off_t base, const std::vector<unsigned char>& tail, ChunkInfo& result) {
  backend_.DbgPrint("@@ verifying chunks in last %08X bytes", static_cast<unsigned>(tail.size()));
  ChunkInfo valid;
  ChunkInfo dropped;
  bool haveDropped = false;
  if (FindLastValidChunk(base, tail, valid, dropped, haveDropped)) {
    result = std::move(haveDropped ? dropped : valid);
    return haveDropped ? Tail::Dropped : Tail::Valid;
  }
  const off_t limit = haveDropped ? dropped.offset : base + static_cast<off_t>(tail.size());
  if (!WalkMembers(limit, valid)) return Tail::Unreadable;
  result = std::move(haveDropped ? dropped : valid);
  return haveDropped ? Tail::Dropped : Tail::Valid;
}

// Scans the tail backwards, member by member, until one is valid: its data
// inflates whole and ends with a trailer holding its CRC-32 and length,
// right where the member found after it begins (or at the end of the file).
// Each member before that is dropped; dropped receives the offset of the
// earliest and the first kTailSize bytes of their text in time order.
// Nothing is changed in the file here. False when no valid member is found
// in the tail.
bool GzWriter::FindLastValidChunk(off_t base, const std::vector<unsigned char>& tail, ChunkInfo& valid,
                                  ChunkInfo& dropped, bool& haveDropped) {
  haveDropped = false;
  const size_t n = tail.size();
  if (n < kHeaderSize) return false;
  std::deque<std::string> texts;  // of the dropped members, the earliest first
  size_t kept = 0;
  size_t end = n;  // where the candidate member ends: the previously found header
  size_t position = n - kHeaderSize + 1;
  bool found = false;
  for (;;) {
    while (position > 0 && !IsHeader(&tail[position - 1])) --position;
    if (position == 0) break;
    const size_t header = --position;
    ChunkInfo chunk;
    chunk.header = header;
    chunk.offset = base + static_cast<off_t>(header);
    backend_.DbgPrint("@@ analyzing chunk at %08X", static_cast<unsigned>(chunk.offset));
    if (InflateLastChunk(tail.data() + header, end - header, chunk)) {
      valid = std::move(chunk);
      found = true;
      break;
    }
    // Its text goes in front of the text of the members dropped after it;
    // what lies past the first kTailSize bytes is given up.
    kept += chunk.text.size();
    texts.push_front(std::move(chunk.text));
    while (kept > kTailSize) {
      const size_t over = kept - kTailSize;
      if (texts.back().size() <= over) {
        kept -= texts.back().size();
        texts.pop_back();
      } else {
        texts.back().resize(texts.back().size() - over);
        kept -= over;
      }
    }
    dropped.offset = chunk.offset;
    dropped.header = chunk.header;
    haveDropped = true;
    backend_.DbgPrint("@@ truncate file to size %08X", static_cast<unsigned>(dropped.offset));
    end = header;
  }
  if (haveDropped) {
    dropped.text.clear();
    dropped.text.reserve(kept);
    for (const std::string& text : texts) dropped.text += text;
    dropped.length = static_cast<uint32_t>(dropped.text.size());
  }
  return found;
}

// Inflates the member that starts at member and ends size bytes later; true
// when it is valid. chunk receives its length and the first kTailSize bytes
// of its text.
bool GzWriter::InflateLastChunk(const unsigned char* member, size_t size, ChunkInfo& chunk) {
  MemberInflater inflater(kTailSize);
  size_t used = 0;
  MemberInflater::Result result = MemberInflater::Broken;
  if (size > kHeaderSize) result = inflater.Feed(member + kHeaderSize, size - kHeaderSize, used);
  backend_.DbgPrint("@@ InflateLastChunk returned %li", static_cast<long>(inflater.FullLength()));
  chunk.length = inflater.Length();
  chunk.text = std::move(inflater.Text());
  if (result != MemberInflater::Ended || kHeaderSize + used + kTrailerSize != size) return false;
  chunk.trailer = size - kTrailerSize;
  const unsigned char* trailer = member + chunk.trailer;
  chunk.trailer += chunk.header;
  if (ReadLittleEndian(trailer + 4) != inflater.Length()) {
    backend_.DbgPrint("@@ length is not equal to specified in footer: %li",
                      static_cast<long>(ReadLittleEndian(trailer + 4)));
    return false;
  }
  if (!TrailerMatches(trailer, inflater)) {
    backend_.DbgPrint("@@ crc32 mismatch");
    return false;
  }
  backend_.DbgPrint(inflater.FullLength() == 0 ? "@@ drop empty chunk" : "@@ chunk is valid");
  return true;
}

// Walks the members from the start of the file up to limit, inflating each
// byte once; true when every one is valid and the last ends exactly at
// limit. last receives the offset and length of the last member.
bool GzWriter::WalkMembers(off_t limit, ChunkInfo& last) {
  backend_.DbgPrint("@@ walking the members up to %08X", static_cast<unsigned>(limit));
  FileReader reader(Handle, limit);
  while (!reader.AtLimit()) {
    const off_t offset = reader.Offset();
    if (!reader.Ensure(kHeaderSize) || !IsHeader(reader.Data())) return false;
    reader.Skip(kHeaderSize);
    MemberInflater inflater(0);
    MemberInflater::Result result = MemberInflater::NeedMore;
    while (result == MemberInflater::NeedMore) {
      if (!reader.Ensure(1)) return false;
      size_t used = 0;
      result = inflater.Feed(reader.Data(), reader.Available(), used);
      reader.Skip(used);
    }
    if (result != MemberInflater::Ended || !reader.Ensure(kTrailerSize) || !TrailerMatches(reader.Data(), inflater)) {
      backend_.DbgPrint("@@ damaged member at %08X", static_cast<unsigned>(offset));
      return false;
    }
    reader.Skip(kTrailerSize);
    last.offset = offset;
    last.length = inflater.Length();
  }
  return true;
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
