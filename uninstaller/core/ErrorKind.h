#pragma once

// The record layout of Common::Error and what a subsystem needs to define an
// error kind of its own. Holders of errors need only core/Error.h.

#include <cstddef>
#include <cstdint>

#include "core/Error.h"

namespace Common {

// The header every record starts with. refCount is changed only atomically
// (std::atomic_ref); all other fields are fixed once the record is shared.
struct Error::ErrorData {
  std::uint64_t refCount;  // values and records holding this record
  std::uint32_t code;      // never 0
  ErrorData* reason;       // one reference held; null when none
  const ErrorMetaclass* metaclass;
  LineTag tag;
};

// The callbacks of a kind. Getters answer their own field names and hand any
// other name to the default getter of the same slot, so "$module" works in
// every kind.
struct Error::ErrorMetaclass {
  // Frees the record; the caller releases its reason.
  void (*Destructor)(ErrorData* record);
  // A new equal record with count 1 and no reason; null when memory runs out.
  ErrorData* (*MakeCopy)(const ErrorData* record);
  void (*GetText)(String& out, const ErrorData* record);
  // 0 when the kind has no such number.
  std::uint64_t (*GetNumber)(const ErrorData* record, const char* field);
  // Null when the kind has no such 8-bit string.
  const char* (*GetAString)(const ErrorData* record, const char* field);
  // Null when the kind has no such UTF-16 string.
  const unsigned short* (*GetWString)(const ErrorData* record, const char* field);
  // The field names, comma-separated, without spaces.
  const char* (*GetFieldList)(const ErrorData* record);
};

// Records of every kind but PlatformError carry their size: the whole record
// with its inline copies. Kinds with a text have 64-bit string slots after
// it: the text slot first (slot 0), then one per string field in the order of
// the kind's field list, then the copies. A slot holds 0 (no string), a value
// below size (the copy's offset from the record's start) or the address of a
// text of the loaded message file.
struct SizedErrorData : Error::ErrorData {
  std::uint32_t size;
};

// PlatformError: a fixed-size record with the errno.
struct PlatformErrorData : Error::ErrorData {
  std::int32_t errnum;
};

// One string of a new record, in slot order.
struct ErrorString {
  const void* text;  // null: no string
  bool wide;         // UTF-16 (true) or 8-bit (false)
};

// Makes a sized record of kind with count (at most 16) strings in slots 0 to
// count-1 (0 strings: a record that ends after its size, as ErrorNoMessage).
// Code 0 gives null (success) without allocating. Texts of the loaded message file
// are referenced; all others are copied. When memory runs out: the
// out-of-memory record (one more reference counted).
Error::ErrorData* _ErrorMakeRecord(const Error::ErrorMetaclass* kind, LineTag tag, unsigned code,
                                   const ErrorString* strings, unsigned count);

// The string in a slot of a sized record, null when the slot is 0.
const void* _ErrorGetSlot(const Error::ErrorData* record, unsigned slot);

// The static out-of-memory record: ErrorNoMessage, code 0xFFF2, all-zero
// tag, never freed. Returns it without counting a reference.
Error::ErrorData* _ErrorOutOfMemory();

// "hv_mac_uninstaller_macia64_38450", the answer to "$module".
extern const char _ErrorModuleName[];

constexpr unsigned kPlatformErrorCode = 0xFFF1;
constexpr unsigned kOutOfMemoryCode = 0xFFF2;

// The shared callbacks.
void _ErrorDefaultDestructor(Error::ErrorData* record);
Error::ErrorData* _ErrorDefaultMakeCopy(const Error::ErrorData* record);
void _ErrorDefaultGetText_NoMessage(String& out, const Error::ErrorData* record);
void _ErrorDefaultGetText_AString(String& out, const Error::ErrorData* record);
void _ErrorDefaultGetText_WString(String& out, const Error::ErrorData* record);
std::uint64_t _ErrorDefaultGetNumber(const Error::ErrorData* record, const char* field);
const char* _ErrorDefaultGetAString(const Error::ErrorData* record, const char* field);
const unsigned short* _ErrorDefaultGetWString(const Error::ErrorData* record, const char* field);
const char* _ErrorDefaultGetFieldList(const Error::ErrorData* record);

// The core library's kinds.
extern const Error::ErrorMetaclass _ErrorMetaclass_ErrorNoMessage;
extern const Error::ErrorMetaclass _ErrorMetaclass_ErrorAMessage;
extern const Error::ErrorMetaclass _ErrorMetaclass_ErrorWMessage;
extern const Error::ErrorMetaclass _ErrorMetaclass_PlatformError;

// Test seam, only tests call it: the next count record allocations fail.
void FailErrorAllocationsForTest(unsigned count);

}  // namespace Common
