#pragma once
// The file layer's error codes (module 4) and their texts.
#include "core/Error.h"
#include "core/LineTag.h"

namespace FileErrors {

enum Code : unsigned {
  kReadError = 0x40001,
  kEndOfFile = 0x40002,
  kWriteError = 0x40003,
  kDiskFull = 0x40004,
  kSeekError = 0x40005,
  kOutOfMemory = 0x40006,
  kOpenError = 0x40007,
  kRemoveError = 0x40008,
  kRenameError = 0x40009,
  kCreateError = 0x4000A,
  kNotReady = 0x4000B,
  kReadOnly = 0x4000C,
  kCorrupted = 0x4000D,
  kUnsupported = 0x4000E,
  kCanceled = 0x4000F,
  kNotFound = 0x40011,
  kAlreadyExists = 0x40013,
  kAccessDenied = 0x40014,
  kLockError = 0x40017,
  kRestoreError = 0x4001A,
  kSecurityWriteError = 0x40023,
};

// The text of the code's message id: the loaded message file's, else the
// built-in English one. Null for a code the file layer does not raise.
const unsigned short* TextOf(unsigned code);

// An error of the code with its text.
Common::Error Make(Common::LineTag tag, unsigned code);

}  // namespace FileErrors
