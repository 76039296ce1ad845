/*
 * Builds file-layer errors: Make looks up the code's message id in one table, fetches the text and
 * joins it with the caller's line tag. A new code needs a row in the table besides its enum value.
 */
#include "file/FileErrors.h"

#include "core/MessageTexts.h"

namespace FileErrors {
namespace {

struct CodeText {
  unsigned code;
  TextFromMessageFile id;
};
// The codes have gaps (0x4000F is followed by 0x40011), so rows are matched by value and may stand
// in any order.
constexpr CodeText kTexts[] = {
    {kReadError, TEXT_FILE_READ_ERROR},
    {kEndOfFile, TEXT_FILE_EOF},
    {kWriteError, TEXT_FILE_WRITE_ERROR},
    {kDiskFull, TEXT_FILE_DISK_FULL},
    {kSeekError, TEXT_FILE_SEEK_ERROR},
    {kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY},
    {kOpenError, TEXT_FILE_OPEN_ERROR},
    {kRemoveError, TEXT_FILE_REMOVE_ERROR},
    {kRenameError, TEXT_FILE_RENAME_ERROR},
    {kCreateError, TEXT_FILE_CREATE_ERROR},
    {kNotReady, TEXT_FILE_NOT_READY},
    {kReadOnly, TEXT_FILE_READONLY},
    {kCorrupted, TEXT_FILE_CORRUPTED},
    {kUnsupported, TEXT_FILE_UNSUPPORTED},
    {kCanceled, TEXT_FILE_CANCELED},
    {kNotFound, TEXT_FILE_NOT_FOUND},
    {kAlreadyExists, TEXT_FILE_ALREADY_EXIST},
    {kAccessDenied, TEXT_FILE_ACCESS_DENIED},
    {kLockError, TEXT_FILE_LOCK_ERROR},
    {kRestoreError, TEXT_FILE_RESTORE_ERROR},
    {kSecurityWriteError, TEXT_FILE_SECURITY_WRITE_ERROR},
};

}  // namespace

const unsigned short* TextOf(unsigned code) {
  for (const CodeText& entry : kTexts) {
    if (entry.code == code) return GetTextFromMessageFile(entry.id);
  }
  // Make passes this null on, so an unlisted code still yields an error with that code.
  return nullptr;
}

Common::Error Make(Common::LineTag tag, unsigned code) { return Common::Error(tag, code, TextOf(code)); }

}  // namespace FileErrors
