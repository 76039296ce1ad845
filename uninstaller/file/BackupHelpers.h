#pragma once
// The one-file backup: saves a directory entry as typed chunks into a chunk
// target (file/file_backup_stream.h). Each function returns success or the
// first failure; chunks written before a failure stay in the target.
//
// Chunks, in the order the target sees them: 1 attributes, 4 contents, 5
// times, 6 POSIX information (the POSIX backup adds 7 extended attributes,
// 10 BSD flags and 8 extended flags). Contents move in buffers of 16384
// bytes, with a cancel test and a progress report between buffers.
#include "file/dir.h"
#include "file/file_backup_stream.h"

namespace BackupHelpers {

// Saves the entry `id` of `dir`, or `dir` itself when `id` is null (a folder
// then never has contents): chunks 1, 4, 5, 6.
Common::Error CommonBackupFile(i_dir* dir, const file_identifier* id, const backup_file_params& params);
// The same chunks from an iterator standing on the entry, and the contents
// of `file` when it is not null.
Common::Error CommonBackupFile(i_file* file, i_dir::iterator* entry, const backup_file_params& params);
// Copies the rest of `file` into `stream`.
Common::Error BackupPlainStream(i_file* file, file_backup_stream* stream, const backup_file_params& params);

// Writes one chunk holding `size` bytes of `record` through its own stream.
Common::Error WriteChunk(backup_chunk_target* target, std::uint8_t type, const void* record, std::size_t size);
// Hands `size` bytes of `record` to `stream` in one buffer.
Common::Error WriteRecord(file_backup_stream* stream, const void* record, std::size_t size);

}  // namespace BackupHelpers
