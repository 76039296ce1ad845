/*
 * Backs up one directory entry on a POSIX system. CommonBackupFile runs first, and its failure
 * ends the backup; then the entry's path is built and its extended attributes are copied, one
 * record each, into a single chunk 7 stream. BSD flags are written while that stream is still
 * open, extended flags after it is closed. A failed attribute read or write fails the whole
 * backup, while the two flag steps give up quietly.
 */
#include "file/PosixBackupFile.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "file/BsdFlags.h"
#include "file/FileErrors.h"
#include "file/file_names.h"
#include "file/posix_file.h"

namespace {

using Common::Error;

// Atomic so that a test may set it while a backup runs; GetXattr loads it once into a local, so it
// can't turn null between the check and the call.
std::atomic<void (*)(const std::string&, const std::string&)> g_attributeHook{nullptr};

// The names of the entry's extended attributes in listing order; empty when
// they can't be listed (or the list changed between the two calls).
std::vector<std::string> GetXAttrNameList(const std::string& path) {
  // A failed listing looks like an empty one to PosixBackupFile, which then goes on without
  // writing a record.
  ssize_t size = llistxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return {};
  std::vector<char> list(static_cast<std::size_t>(size));
  if (llistxattr(path.c_str(), list.data(), list.size()) != size) return {};
  std::vector<std::string> names;
  for (std::size_t at = 0; at < list.size();) {
    // strnlen keeps the scan inside the list even if the last zero is absent. For "user.a" and
    // "user.b" the list has 14 bytes: the names start at 0 and 7, and `at` ends at 14.
    std::size_t length = strnlen(list.data() + at, list.size() - at);
    if (length > 0) names.emplace_back(list.data() + at, length);
    at += length + 1;
  }
  return names;
}

Error AttributeReadError(const std::string& path, const std::string& name) {
  return posix_file::ConvertErrorCode(COMMON_LINE_TAG("GetXattr"), FileErrors::kReadError,
                                      FileErrors::TextOf(FileErrors::kReadError), path.c_str(), name.c_str());
}

// One record of chunk 7: name length (16 bits, with the zero), value length
// (64 bits), the name and its zero, the value.
Error GetXattr(const std::string& path, const std::string& name, file_backup_stream* stream) {
  ssize_t size = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (size < 0) return AttributeReadError(path, name);
  if (auto hook = g_attributeHook.load()) hook(path, name);
  constexpr std::size_t kHeader = 10;
  const std::size_t nameBytes = name.size() + 1;
  // Room for the whole record at the size first reported: "user.a" with a 5-byte value takes 10 +
  // 7 + 5 = 22 bytes.
  std::unique_ptr<backup_buffer> buffer(stream->Allocate(kHeader + nameBytes + static_cast<std::size_t>(size)));
  if (!buffer) return FileErrors::Make(COMMON_LINE_TAG("GetXattr"), FileErrors::kOutOfMemory);
  unsigned char* record = buffer->data + buffer->offset;
  // An empty value must skip the second read, because lgetxattr with size 0 only reports the
  // length. A value that has grown since the first read no longer fits and fails; one that has
  // shrunk is accepted.
  ssize_t got =
      size == 0 ? 0
                : lgetxattr(path.c_str(), name.c_str(), record + kHeader + nameBytes, static_cast<std::size_t>(size));
  if (got < 0) return AttributeReadError(path, name);
  // The header carries the length really read, not the one first reported, so the record stays
  // consistent when the value has shrunk.
  const std::uint64_t valueLength = static_cast<std::uint64_t>(got);
  for (std::size_t i = 0; i < 2; ++i) record[i] = static_cast<unsigned char>(nameBytes >> (8 * i));
  for (std::size_t i = 0; i < 8; ++i) record[2 + i] = static_cast<unsigned char>(valueLength >> (8 * i));
  std::memcpy(record + kHeader, name.c_str(), nameBytes);
  // Drops the unused tail of the buffer, which a restore would otherwise take for the header of
  // the next record.
  buffer->length = kHeader + nameBytes + valueLength;
  stream->WriteBuffer(buffer);
  buffer.reset();
  return stream->HasError() ? stream->GetError() : Common::Success;
}

// Chunk 10 while stream 7 is still open; nothing when the entry has no
// flags or they can't be had or written.
void BackupMacFlags(const std::string& path, backup_chunk_target* target) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  const u32 flags = BsdFlags::Of(st);
  if (flags == 0) return;
  // Low byte first on every host; PosixRestoreChunkProcessor puts the four bytes together in the
  // same order.
  const unsigned char record[4] = {static_cast<unsigned char>(flags), static_cast<unsigned char>(flags >> 8),
                                   static_cast<unsigned char>(flags >> 16), static_cast<unsigned char>(flags >> 24)};
  BackupHelpers::WriteChunk(target, BACKUP_CHUNK_BSD_FLAGS, record, sizeof record);
  target->GetError();  // a missing stream is skipped like a failed write
}

// Chunk 8 for files and folders that answer "GUFL" with flags; none here.
void BackupExt2Flags(rio_dir* dir, i_dir::iterator* entry, backup_chunk_target* target) {
  const file_type type = entry->FileType();
  if (type != FILE_TYPE_REGULAR && type != FILE_TYPE_DIRECTORY) return;
  u32 flags = 0;
  if (GetExt2Flags(dir, entry->FileName(), flags).GetCode() != 0 || flags == 0) return;
  const unsigned char record[4] = {static_cast<unsigned char>(flags), static_cast<unsigned char>(flags >> 8),
                                   static_cast<unsigned char>(flags >> 16), static_cast<unsigned char>(flags >> 24)};
  BackupHelpers::WriteChunk(target, BACKUP_CHUNK_EXT2_FLAGS, record, sizeof record);
  target->GetError();
}

}  // namespace

void SetBackupAttributeHookForTest(void (*hook)(const std::string&, const std::string&)) {
  g_attributeHook.store(hook);
}

// A null `id` backs up the directory itself, and the path then stays the directory's own.
Error PosixBackupFile(rio_dir* dir, const file_identifier* id, const backup_file_params& params) {
  Error result = BackupHelpers::CommonBackupFile(dir, id, params);
  if (result.GetCode()) return result;
  std::unique_ptr<i_dir::iterator> entry(id ? dir->GetIterator(id) : dir->GetSelfIterator());
  if (!entry) return dir->GetError();
  Common::String fullPath = dir->FullPath() ? dir->FullPath() : Common::String();
  if (id && entry->FileName()) fullPath += entry->FileName();
  std::unique_ptr<char[]> converted(ConvertFileNameToASCII(fullPath.c_str()));
  if (!converted) return FileErrors::Make(COMMON_LINE_TAG("PosixBackupFile"), FileErrors::kOutOfMemory);
  const std::string path = converted.get();

  std::unique_ptr<file_backup_stream> attributes(params.target->CreateStream(BACKUP_CHUNK_XATTRS));
  if (!attributes) return params.target->GetError();
  for (const std::string& name : GetXAttrNameList(path)) {
    result = GetXattr(path, name, attributes.get());
    if (result.GetCode()) return result;
  }
  // Mac ACLs do not exist here: POSIX ACLs went out as attributes above.
  BackupMacFlags(path, params.target);
  // Ends chunk 7 before chunk 8 is started.
  attributes.reset();
  BackupExt2Flags(dir, entry.get(), params.target);
  return Common::Success;
}
