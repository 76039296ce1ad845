/*
 * Saves one directory entry as a sequence of typed chunks. The overload taking a folder finds the
 * entry, opens the file if its contents are wanted and passes both to the overload taking an
 * iterator, which decides on each chunk in turn. Small records go through WriteChunk and
 * WriteRecord, contents through BackupPlainStream, and both paths hand their buffers over in
 * Written. The first error ends the backup.
 */
#include "file/BackupHelpers.h"

#include <cstring>
#include <memory>
#include <vector>

#include "file/FileErrors.h"

namespace BackupHelpers {
namespace {

using Common::Error;

constexpr std::size_t kBufferSize = 16384;

// Packs little-endian fields into a record.
class RecordWriter {
 public:
  template <typename T>
  RecordWriter& Put(T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // Shifting fixes the byte order whatever the host uses: Put<u32>(0x10) appends 10 00 00 00.
      bytes_.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> (8 * i)));
    }
    return *this;
  }
  const std::vector<unsigned char>& Bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

bool Canceled(const backup_file_params& params) { return params.callback && params.callback->IsCanceled(); }

// The stream's pending error after a write, success when none.
Error Written(file_backup_stream* stream, std::unique_ptr<backup_buffer>& buffer) {
  stream->WriteBuffer(buffer);
  buffer.reset();  // a buffer the stream left is ours to delete
  return stream->HasError() ? stream->GetError() : Common::Success;
}

// Chunk 6: the fixed part, then the device numbers or the link text.
std::vector<unsigned char> PosixRecord(i_dir::iterator* entry, file_type type) {
  RecordWriter fixed;
  std::vector<unsigned char> tail;
  if (type == FILE_TYPE_CHAR_DEVICE || type == FILE_TYPE_BLOCK_DEVICE) {
    RecordWriter device;
    device.Put<u32>(entry->DeviceMajor()).Put<u32>(entry->DeviceMinor());
    tail = device.Bytes();
  } else if (type == FILE_TYPE_SYMLINK) {
    const u16* target = entry->SymbolicLinkTarget();
    // The cap keeps n within the 16-bit length field. A null target is stored as length 0, and the
    // length leaves out the closing zero.
    std::size_t n = 0;
    while (target && target[n] && n < 0xFFFF) ++n;
    RecordWriter link;
    link.Put<std::uint16_t>(static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i) link.Put<std::uint16_t>(target[i]);
    link.Put<std::uint16_t>(0);
    tail = link.Bytes();
  }
  // The size counts all five u32 fields, itself included, plus the tail: 28 for a device, and also
  // 28 for a link to "ab" (2 bytes of length, 4 of text, 2 of closing zero).
  fixed.Put<u32>(static_cast<u32>(20 + tail.size()))
      .Put<u32>(type)
      .Put<u32>(entry->OwnerID())
      .Put<u32>(entry->GroupID())
      .Put<u32>(entry->UnixPermissions());
  std::vector<unsigned char> record = fixed.Bytes();
  record.insert(record.end(), tail.begin(), tail.end());
  return record;
}

}  // namespace

Error WriteRecord(file_backup_stream* stream, const void* record, std::size_t size) {
  std::unique_ptr<backup_buffer> buffer(stream->Allocate(size));
  if (!buffer) return FileErrors::Make(COMMON_LINE_TAG("WriteRecord"), FileErrors::kOutOfMemory);
  // The payload starts at the buffer's offset, which the stream sets, not at the start of data.
  std::memcpy(buffer->data + buffer->offset, record, size);
  buffer->length = size;
  return Written(stream, buffer);
}

Error WriteChunk(backup_chunk_target* target, std::uint8_t type, const void* record, std::size_t size) {
  // The stream is destroyed on return, so it is gone before the next chunk's stream is created.
  std::unique_ptr<file_backup_stream> stream(target->CreateStream(type));
  if (!stream) return target->GetError();
  return WriteRecord(stream.get(), record, size);
}

Error CommonBackupFile(i_dir* dir, const file_identifier* id, const backup_file_params& params) {
  std::unique_ptr<i_dir::iterator> entry(id ? dir->GetIterator(id) : dir->GetSelfIterator());
  if (!entry) return dir->GetError();
  file_type type = entry->FileType();
  // A type raised here keeps hasData false, so no contents are opened for the folder itself.
  if (!id && type < FILE_TYPE_DIRECTORY) type = FILE_TYPE_DIRECTORY;
  std::unique_ptr<i_file> file;
  const bool hasData = type == FILE_TYPE_REGULAR || type == FILE_TYPE_DATA;
  // An empty file is not opened, so it gets no contents chunk at all rather than an empty one.
  if (hasData && !(params.flags & BACKUP_NO_CONTENTS) && entry->Size() != 0) {
    file.reset(dir->OpenI(entry.get(), true));
    if (!file) return dir->GetError();
  }
  return CommonBackupFile(file.get(), entry.get(), params);
}

Error CommonBackupFile(i_file* file, i_dir::iterator* entry, const backup_file_params& params) {
  if (!entry) return FileErrors::Make(COMMON_LINE_TAG("CommonBackupFile"), FileErrors::kOpenError);
  if (!params.target) return FileErrors::Make(COMMON_LINE_TAG("CommonBackupFile"), FileErrors::kWriteError);
  const bool attributes = !(params.flags & BACKUP_NO_ATTRIBUTES);
  const file_type type = entry->FileType();
  if (attributes) {
    u32 word = entry->DOSAttributes();
    // 0xFFFFFFFF means that the entry has no attribute word; it is replaced so that the marker
    // never reaches the chunk.
    if (word == 0xFFFFFFFF) word = type >= FILE_TYPE_DIRECTORY ? 0x10 : 0;
    RecordWriter record;
    record.Put<u32>(word);
    Error result = WriteChunk(params.target, BACKUP_CHUNK_ATTRIBUTES, record.Bytes().data(), 4);
    if (result.GetCode()) return result;
  }
  // A file that is not null is saved whatever BACKUP_NO_CONTENTS says; the caller has settled that
  // question by passing it.
  if (file) {
    std::unique_ptr<file_backup_stream> stream(params.target->CreateStream(BACKUP_CHUNK_CONTENTS));
    if (!stream) return params.target->GetError();
    Error result = BackupPlainStream(file, stream.get(), params);
    if (result.GetCode()) return result;
  }
  if (!attributes) return Common::Success;
  const i64 modification = entry->ModificationTime(), creation = entry->CreationTime();
  // The chunk is left out only when both times are 0; if one is set, both are written, 8 bytes
  // each.
  if (modification != 0 || creation != 0) {
    RecordWriter record;
    record.Put<i64>(modification).Put<i64>(creation);
    Error result = WriteChunk(params.target, BACKUP_CHUNK_TIMES, record.Bytes().data(), 16);
    if (result.GetCode()) return result;
  }
  // Devices and links need the record for their tail even when the permissions are unknown. The
  // range test relies on the order of the file_type values.
  const bool special = type >= FILE_TYPE_CHAR_DEVICE && type <= FILE_TYPE_SYMLINK;
  if (special || entry->UnixPermissions() != 0xFFFFFFFF) {
    std::vector<unsigned char> record = PosixRecord(entry, type);
    Error result = WriteChunk(params.target, BACKUP_CHUNK_POSIX, record.data(), record.size());
    if (result.GetCode()) return result;
  }
  return Common::Success;
}

Error BackupPlainStream(i_file* file, file_backup_stream* stream, const backup_file_params& params) {
  auto tag = COMMON_LINE_TAG("BackupPlainStream");
  i64 done = 0;
  for (;;) {
    if (Canceled(params)) return FileErrors::Make(tag, FileErrors::kCanceled);
    std::unique_ptr<backup_buffer> buffer(stream->Allocate(kBufferSize));
    if (!buffer) return FileErrors::Make(tag, FileErrors::kOutOfMemory);
    std::size_t got = 0;
    file->Read(buffer->data + buffer->offset, kBufferSize, got);
    // Must come before the test for 0 bytes, or a read that failed without delivering anything
    // would pass for the end of the file.
    if (file->HasError()) return file->GetError();
    if (got == 0) return Common::Success;
    buffer->length = got;
    // A cancel that arrived during the read drops the filled buffer before it is written.
    if (Canceled(params)) return FileErrors::Make(tag, FileErrors::kCanceled);
    Error result = Written(stream, buffer);
    if (result.GetCode()) return result;
    // Counts from the start of this call, not of the file: with full reads, 20000 bytes are
    // reported as 16384, then 20000.
    done += static_cast<i64>(got);
    if (params.callback) params.callback->OnProgress(done);
  }
}

}  // namespace BackupHelpers
