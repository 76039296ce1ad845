#pragma once
// In-memory ends of the one-file backup and restore: a chunk target that
// keeps every chunk, a chunk source that hands chunks back, and a callback
// that records progress, cancels on request and answers the security
// question.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "file/file_backup_stream.h"

namespace UninstallerTest {

// One chunk a backup wrote.
struct MemoryChunk {
  std::uint8_t type = 0;
  std::string bytes;                // everything written, in order
  std::vector<std::size_t> writes;  // the payload length of each WriteBuffer
};

class MemoryChunkTarget : public backup_chunk_target {
 public:
  // A stream appending to a new chunk; null with 0x40003 pending for a type
  // in `refusedTypes`.
  file_backup_stream* CreateStream(std::uint8_t type) override;

  // The types in the order their streams were created.
  std::vector<int> Types() const;
  // The first chunk of `type`, null when there is none.
  const MemoryChunk* Find(std::uint8_t type) const;

  std::vector<MemoryChunk> chunks;
  // "create 7", "delete 7", ... in the order they happened.
  std::vector<std::string> events;
  std::set<std::uint8_t> refusedTypes;
  bool nullBuffers = false;     // Allocate answers null
  std::uint64_t headroom = 16;  // room the streams keep in front of payloads
};

// An input file over bytes in memory: every read gets all it asks for up to
// the end, as the restore expects of a chunk reader.
class MemoryInputFile : public i_file {
 public:
  explicit MemoryInputFile(std::string bytes) : bytes_(std::move(bytes)) {}
  using i_file::Read;
  void Read(void* buffer, std::size_t n, std::size_t& got) override;

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

class MemoryChunkSource : public restore_chunk_source {
 public:
  using Chunks = std::vector<std::pair<std::uint8_t, std::string>>;
  explicit MemoryChunkSource(Chunks chunks) : chunks_(std::move(chunks)) {}
  // The chunks a backup wrote, in order.
  static Chunks From(const MemoryChunkTarget& target);
  i_file* NextChunk(std::uint8_t& type) override;
  std::size_t Handed() const { return next_; }

 private:
  Chunks chunks_;
  std::size_t next_ = 0;
};

class RecordingCallback : public backup_callback {
 public:
  void OnProgress(i64 done) override { progress.push_back(done); }
  bool IsCanceled() override;
  u32 QuerySecurityWriting(const Common::Error& error, const u16* name) override;

  std::vector<i64> progress;
  // IsCanceled answers true once this many progress reports arrived (-1:
  // never).
  int cancelAfterProgress = -1;
  // IsCanceled answers true from its n-th call on (-1: never).
  int cancelAtCall = -1;
  int cancelCalls = 0;
  u32 securityAnswer = 0;
  std::vector<unsigned> securityQuestions;  // the codes asked about
};

// Little-endian fields for building chunks by hand.
std::string Le16(std::uint16_t value);
std::string Le32(std::uint32_t value);
std::string Le64(std::uint64_t value);

}  // namespace UninstallerTest
