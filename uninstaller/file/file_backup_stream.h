#pragma once
// What the one-file backup and restore talk to. The caller of "BKUP" and
// "RSTR" supplies all of these; the file layer implements none.
//
// A backup saves one entry as a series of typed chunks (types below); the
// restore reads the same chunks back. Integers are little-endian and packed,
// times are signed 64-bit milliseconds since 1970-01-01 UTC.
#include <cstdint>
#include <memory>

#include "file/file.h"

// Chunk types.
enum backup_chunk_type : std::uint8_t {
  BACKUP_CHUNK_ATTRIBUTES = 1,      // 32-bit Windows-style attribute word
  BACKUP_CHUNK_WINDOWS_STREAM = 2,  // BackupRead stream format; restore only
  BACKUP_CHUNK_UNDEFINED = 3,       // refused before the entry exists
  BACKUP_CHUNK_CONTENTS = 4,        // the file's bytes
  BACKUP_CHUNK_TIMES = 5,           // modification time, creation time
  BACKUP_CHUNK_POSIX = 6,           // size, type, owner, group, mode [, device | link text]
  BACKUP_CHUNK_XATTRS = 7,          // extended attribute records
  BACKUP_CHUNK_EXT2_FLAGS = 8,      // 32-bit extended file flags
  BACKUP_CHUNK_TEXT_ACL = 9,        // ACL as text; restore only
  BACKUP_CHUNK_BSD_FLAGS = 10,      // 32-bit BSD file flags
};

// One block of a chunk: the payload lies at data + offset, `length` bytes of
// it; the room in front of it is the stream's own.
struct backup_buffer {
  virtual ~backup_buffer() = default;
  unsigned char* data = nullptr;
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
};

class backup_buffer_allocator {
 public:
  virtual ~backup_buffer_allocator() = default;
  // A buffer with at least `size` bytes of payload room; null when it can't.
  virtual backup_buffer* Allocate(std::uint64_t size) = 0;
};

// One chunk being written. Its failures are its pending error.
class file_backup_stream : public virtual file_object, public backup_buffer_allocator {
 public:
  // Appends the buffer's payload to the chunk. Normally takes the buffer
  // (leaving `buffer` empty); a buffer left in `buffer` stays the caller's.
  virtual void WriteBuffer(std::unique_ptr<backup_buffer>& buffer) = 0;
};

class backup_chunk_target : public virtual file_object {
 public:
  // A new stream for one chunk of `type`, owned by the caller, who deletes it
  // when the chunk is complete; null with the reason pending on the target.
  virtual file_backup_stream* CreateStream(std::uint8_t type) = 0;
};

// Called on the thread of the backup or restore, between buffers.
class backup_callback {
 public:
  virtual ~backup_callback() = default;
  // Bytes of contents done so far.
  virtual void OnProgress(i64 done) = 0;
  virtual bool IsCanceled() = 0;
  // The restore asks whether a failed owner or permission change may pass:
  // 2 lets the restore succeed, 0 fails it, anything else goes on.
  virtual u32 QuerySecurityWriting(const Common::Error& error, const u16* name) = 0;
};

// Flags of a backup.
enum : u32 {
  BACKUP_NO_CONTENTS = 4,    // no contents chunk
  BACKUP_NO_ATTRIBUTES = 8,  // none of chunks 1, 5 and 6
};

struct backup_file_params {
  backup_chunk_target* target;  // required
  backup_callback* callback;    // or null
  u32 flags;
};

class restore_chunk_source {
 public:
  virtual ~restore_chunk_source() = default;
  // A new reader over exactly the next chunk's bytes, owned by the caller,
  // and its type; null when there are no more chunks.
  virtual i_file* NextChunk(std::uint8_t& type) = 0;
};

// Flags of a restore.
enum : u32 {
  RESTORE_IGNORE_TIMES = 2,  // times chunks are not read
};

struct restore_file_params {
  restore_chunk_source* source;
  backup_callback* callback;  // or null
  u32 flags;
};
