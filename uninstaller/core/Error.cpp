/*
 * Keeps a failure in one block of memory: a fixed header, then, for kinds with text, 8-byte slots
 * and the bytes of the copied strings. An Error value is a counted pointer to such a record; the
 * last release runs the metaclass destructor and goes on to the reason. Texts and fields are read
 * through the metaclass, so a kind replaces some callbacks and shares the defaults for the rest.
 * AddReason edits a record in place only while it has a single reference, and otherwise works on a
 * copy. When a new error's record cannot be allocated, a static out-of-memory record takes its
 * place.
 */
#include "core/Error.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/ErrorKind.h"
#include "core/MessageTable.h"

namespace Common {
namespace {

using ErrorData = Error::ErrorData;

constexpr unsigned kMaxStrings = 16;
constexpr std::size_t kFirstSlot = (sizeof(SizedErrorData) + 7) & ~std::size_t{7};

std::atomic<unsigned> failingAllocations{0};

std::atomic_ref<std::uint64_t> Count(ErrorData* record) { return std::atomic_ref<std::uint64_t>(record->refCount); }

void* Allocate(std::size_t size) {
  unsigned left = failingAllocations.load();
  while (left > 0) {
    // A failed exchange reloads left, so racing threads take one failure each and the counter
    // never drops below 0. After FailErrorAllocationsForTest(2) the next two calls give null and
    // the third allocates.
    if (failingAllocations.compare_exchange_weak(left, left - 1)) return nullptr;
  }
  return std::malloc(size);
}

void Retain(ErrorData* record) {
  // Relaxed is enough: the caller already has a reference, so the record cannot go away meanwhile.
  if (record) Count(record).fetch_add(1, std::memory_order_relaxed);
}

// Drops one reference; a record that reaches 0 is destroyed and its reason
// released in turn, outermost first, in a loop.
void Release(ErrorData* record) {
  while (record && Count(record).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Read before the destructor frees the record. The next turn drops the reference that the
    // record held on its reason, so a kind's destructor must not release the reason itself.
    ErrorData* reason = record->reason;
    record->metaclass->Destructor(record);
    record = reason;
  }
}

std::size_t StringBytes(const ErrorString& s) {
  if (s.wide) {
    const auto* text = static_cast<const unsigned short*>(s.text);
    std::size_t units = 0;
    while (text[units]) ++units;
    // The terminator is included: a wide "ab" takes (2 + 1) * 2 = 6 bytes.
    return (units + 1) * sizeof(unsigned short);
  }
  return std::strlen(static_cast<const char*>(s.text)) + 1;
}

std::uint64_t ReadSlot(const ErrorData* record, unsigned slot) {
  std::uint64_t value;
  std::memcpy(&value, reinterpret_cast<const char*>(record) + kFirstSlot + slot * 8, sizeof value);
  return value;
}

void WriteSlot(ErrorData* record, unsigned slot, std::uint64_t value) {
  std::memcpy(reinterpret_cast<char*>(record) + kFirstSlot + slot * 8, &value, sizeof value);
}

std::uint32_t RecordSize(const ErrorData* record) { return static_cast<const SizedErrorData*>(record)->size; }

// A new record with the bytes of record after its count, count 1, no reason.
// The count itself is not read: other threads may be changing it.
ErrorData* CopyRecord(const ErrorData* record, std::size_t size) {
  void* memory = Allocate(size);
  if (!memory) return nullptr;
  constexpr std::size_t kAfterCount = offsetof(ErrorData, code);
  static_assert(kAfterCount == sizeof(ErrorData::refCount));
  // Strings inside the record stay readable in the copy because their slots hold offsets from the
  // record's start, not addresses.
  std::memcpy(static_cast<char*>(memory) + kAfterCount, reinterpret_cast<const char*>(record) + kAfterCount,
              size - kAfterCount);
  auto* copy = static_cast<ErrorData*>(memory);
  copy->refCount = 1;
  // The bytes just copied include the reason pointer, on which the copy holds no reference.
  copy->reason = nullptr;
  return copy;
}

bool IsField(const char* field, const char* name) { return field && std::strcmp(field, name) == 0; }

// The system's text of errnum, widened byte by byte; empty when there is none.
void GetPlatformText(String& out, int errnum) {
  Error::ClearString(out);
  char buffer[256];
  // The result need not point to buffer: the GNU strerror_r may return a static string and leave
  // buffer untouched.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  if (!text) return;
  for (; *text; ++text) out.push_back(static_cast<unsigned char>(*text));
}

ErrorData* MakePlatformError(LineTag tag, int errnum) {
  void* memory = Allocate(sizeof(PlatformErrorData));
  if (!memory) {
    ErrorData* outOfMemory = _ErrorOutOfMemory();
    Retain(outOfMemory);
    return outOfMemory;
  }
  auto* record = new (memory) PlatformErrorData{};
  record->refCount = 1;
  record->code = kPlatformErrorCode;
  record->metaclass = &_ErrorMetaclass_PlatformError;
  record->tag = tag;
  record->errnum = errnum;
  return record;
}

ErrorData* _ErrorMakeCopy_PlatformError(const ErrorData* record) {
  return CopyRecord(record, sizeof(PlatformErrorData));
}

void _ErrorGetText_PlatformError(String& out, const ErrorData* record) {
  GetPlatformText(out, static_cast<const PlatformErrorData*>(record)->errnum);
}

std::uint64_t _ErrorGetNumber_PlatformError(const ErrorData* record, const char* field) {
  if (IsField(field, "code")) return static_cast<std::uint64_t>(static_cast<const PlatformErrorData*>(record)->errnum);
  return _ErrorDefaultGetNumber(record, field);
}

const char* _ErrorGetFieldList_PlatformError(const ErrorData*) { return "code,$module"; }

// The initial count of 1 belongs to no Error value, so balanced use never brings it to 0 and free
// never gets this static object. A value holding it therefore sees at least 2, which makes
// AddReason work on a copy.
SizedErrorData outOfMemoryRecord = {
    {1, kOutOfMemoryCode, nullptr, &_ErrorMetaclass_ErrorNoMessage, {0, nullptr, nullptr, 0}}, sizeof(SizedErrorData)};

}  // namespace

const char _ErrorModuleName[] = "hv_mac_uninstaller_macia64_38450";

const Error::ErrorMetaclass _ErrorMetaclass_ErrorNoMessage = {
    _ErrorDefaultDestructor, _ErrorDefaultMakeCopy,   _ErrorDefaultGetText_NoMessage, _ErrorDefaultGetNumber,
    _ErrorDefaultGetAString, _ErrorDefaultGetWString, _ErrorDefaultGetFieldList};
const Error::ErrorMetaclass _ErrorMetaclass_ErrorAMessage = {
    _ErrorDefaultDestructor, _ErrorDefaultMakeCopy,   _ErrorDefaultGetText_AString, _ErrorDefaultGetNumber,
    _ErrorDefaultGetAString, _ErrorDefaultGetWString, _ErrorDefaultGetFieldList};
const Error::ErrorMetaclass _ErrorMetaclass_ErrorWMessage = {
    _ErrorDefaultDestructor, _ErrorDefaultMakeCopy,   _ErrorDefaultGetText_WString, _ErrorDefaultGetNumber,
    _ErrorDefaultGetAString, _ErrorDefaultGetWString, _ErrorDefaultGetFieldList};
const Error::ErrorMetaclass _ErrorMetaclass_PlatformError = {
    _ErrorDefaultDestructor,         _ErrorMakeCopy_PlatformError, _ErrorGetText_PlatformError,
    _ErrorGetNumber_PlatformError,   _ErrorDefaultGetAString,      _ErrorDefaultGetWString,
    _ErrorGetFieldList_PlatformError};

const LineTag Error::SuccessTag = {0, nullptr, nullptr, 0};
// Initialised at compile time, so static initialisers in other source files can already use it.
constinit const Error Success;

ErrorData* _ErrorOutOfMemory() { return &outOfMemoryRecord; }

void FailErrorAllocationsForTest(unsigned count) { failingAllocations.store(count); }

ErrorData* _ErrorMakeRecord(const Error::ErrorMetaclass* kind, LineTag tag, unsigned code, const ErrorString* strings,
                            unsigned count) {
  if (code == 0) return nullptr;
  const std::size_t fixed = count ? kFirstSlot + count * 8 : sizeof(SizedErrorData);
  std::size_t size = fixed;
  bool referenced[kMaxStrings] = {};
  if (count > kMaxStrings) {
    // The caller receives a reference of its own, just as a fresh record comes with a count of 1.
    Retain(_ErrorOutOfMemory());
    return _ErrorOutOfMemory();
  }
  for (unsigned i = 0; i < count; ++i) {
    if (!strings[i].text) continue;
    referenced[i] = IsMessageTableText(strings[i].text);
    if (!referenced[i]) size += StringBytes(strings[i]);
  }
  // An address of the message file must never be taken for an offset.
  for (unsigned i = 0; i < count; ++i) {
    if (referenced[i] && reinterpret_cast<std::uintptr_t>(strings[i].text) < size) {
      referenced[i] = false;
      size += StringBytes(strings[i]);
    }
  }
  void* memory = Allocate(size);
  if (!memory) {
    Retain(_ErrorOutOfMemory());
    return _ErrorOutOfMemory();
  }
  auto* record = new (memory) SizedErrorData{};
  record->code = code;
  record->metaclass = kind;
  record->tag = tag;
  record->size = static_cast<std::uint32_t>(size);
  // Copied texts are packed behind the slots. For "ab" and "c", both copied, slot 0 holds fixed,
  // slot 1 holds fixed + 3, and size is fixed + 5.
  std::size_t next = fixed;
  for (unsigned i = 0; i < count; ++i) {
    std::uint64_t slot = 0;
    if (referenced[i]) {
      slot = reinterpret_cast<std::uintptr_t>(strings[i].text);
    } else if (strings[i].text) {
      const std::size_t bytes = StringBytes(strings[i]);
      std::memcpy(static_cast<char*>(memory) + next, strings[i].text, bytes);
      slot = next;
      next += bytes;
    }
    WriteSlot(record, i, slot);
  }
  record->refCount = 1;
  return record;
}

// The value tells the cases apart: 0 is a null text, a value below the record's size is an offset
// into it, and anything else is the address of a text in the message file. An offset is never 0
// because the header comes first. The slot number is not checked, so the record must have been
// made with that many strings.
const void* _ErrorGetSlot(const ErrorData* record, unsigned slot) {
  const std::uint64_t value = ReadSlot(record, slot);
  if (value == 0) return nullptr;
  if (value < RecordSize(record)) return reinterpret_cast<const char*>(record) + value;
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(value));
}

void _ErrorDefaultDestructor(ErrorData* record) { std::free(record); }

ErrorData* _ErrorDefaultMakeCopy(const ErrorData* record) { return CopyRecord(record, RecordSize(record)); }

void _ErrorDefaultGetText_NoMessage(String& out, const ErrorData*) { Error::ClearString(out); }

void _ErrorDefaultGetText_AString(String& out, const ErrorData* record) {
  Error::ClearString(out);
  // Read as unsigned char so that the byte 0xE9 becomes the unit 0x00E9, not a sign-extended
  // 0xFFE9.
  const auto* text = static_cast<const unsigned char*>(_ErrorGetSlot(record, 0));
  for (; text && *text; ++text) out.push_back(*text);
}

void _ErrorDefaultGetText_WString(String& out, const ErrorData* record) {
  Error::ClearString(out);
  if (const auto* text = static_cast<const unsigned short*>(_ErrorGetSlot(record, 0))) out.assign(text);
}

std::uint64_t _ErrorDefaultGetNumber(const ErrorData*, const char*) { return 0; }

const char* _ErrorDefaultGetAString(const ErrorData*, const char* field) {
  return IsField(field, "$module") ? _ErrorModuleName : nullptr;
}

const unsigned short* _ErrorDefaultGetWString(const ErrorData*, const char*) { return nullptr; }

const char* _ErrorDefaultGetFieldList(const ErrorData*) { return "$module"; }

Error::Error(LineTag tag, unsigned code)
    : data_(_ErrorMakeRecord(&_ErrorMetaclass_ErrorNoMessage, tag, code, nullptr, 0)) {}

Error::Error(LineTag tag, unsigned code, const char* text) {
  const ErrorString strings[] = {{text, false}};
  data_ = _ErrorMakeRecord(&_ErrorMetaclass_ErrorAMessage, tag, code, strings, 1);
}

Error::Error(LineTag tag, unsigned code, const unsigned short* text) {
  const ErrorString strings[] = {{text, true}};
  data_ = _ErrorMakeRecord(&_ErrorMetaclass_ErrorWMessage, tag, code, strings, 1);
}

Error::Error(const Error& other) noexcept : data_(other.data_) { Retain(data_); }

Error& Error::operator=(const Error& other) noexcept {
  // Retain comes first for self-assignment: a count of 1 goes to 2 and back, where the other order
  // would free the record still in use.
  Retain(other.data_);
  Release(data_);
  data_ = other.data_;
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this != &other) {
    Release(data_);
    data_ = other.data_;
    other.data_ = nullptr;
  }
  return *this;
}

Error::~Error() { Release(data_); }

void Error::DummyVirtualMethod() {}

// The temporary takes over the new record's count of 1, AddReason makes it 2, and the end of the
// temporary leaves 1 for the chain.
Error& Error::AddPosixError(LineTag tag, int errnum) { return AddReason(Error(MakePlatformError(tag, errnum))); }

Error& Error::AddPosixError(int errnum) { return AddPosixError(COMMON_LINE_TAG("AddPosixError"), errnum); }

Error& Error::AddReason(const Error& reason) {
  ErrorData* added = reason.data_;
  // Must precede the test of the count. In e.AddReason(e) with a count of 1 this makes it 2, so e
  // gets a copy whose reason is the old record, and the chain never closes on itself.
  Retain(added);
  if (!data_) {
    data_ = added;
    return *this;
  }
  // At 1 only this value refers to the record, so it may be edited in place. Acquire pairs with
  // the decrement in Release, so that whatever former owners did to the record is visible first.
  if (Count(data_).load(std::memory_order_acquire) != 1) {
    ErrorData* copy = data_->metaclass->MakeCopy(data_);
    if (!copy) {
      Release(added);
      return *this;
    }
    copy->reason = added;
    Release(data_);
    data_ = copy;
    return *this;
  }
  ErrorData* old = data_->reason;
  data_->reason = added;
  // The old reason may be the very record just added; the Retain above keeps it alive here.
  Release(old);
  return *this;
}

void Error::ClearString(String& s) { s.clear(); }

unsigned Error::GetCode() const { return data_ ? data_->code : 0; }

LineTag Error::GetLineTag() const { return data_ ? data_->tag : SuccessTag; }

Error Error::GetReason() const {
  if (!data_ || !data_->reason) return Error();
  // The constructor takes over a reference without counting it, so one is added here.
  Retain(data_->reason);
  return Error(data_->reason);
}

void Error::GetText(String& out) const {
  if (!data_) return ClearString(out);
  // The callback may call the C library, as PlatformError's does with strerror_r; asking for a
  // text must not disturb the caller's errno.
  const int saved = errno;
  data_->metaclass->GetText(out, data_);
  errno = saved;
}

std::uint64_t Error::GetNumber(const char* field) const {
  return data_ ? data_->metaclass->GetNumber(data_, field) : 0;
}

const char* Error::GetAString(const char* field) const {
  return data_ ? data_->metaclass->GetAString(data_, field) : nullptr;
}

const unsigned short* Error::GetWString(const char* field) const {
  return data_ ? data_->metaclass->GetWString(data_, field) : nullptr;
}

const char* Error::GetFieldList() const { return data_ ? data_->metaclass->GetFieldList(data_) : ""; }

}  // namespace Common
