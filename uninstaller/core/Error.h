#pragma once

#include <cstdint>

#include "core/LineTag.h"
#include "core/String.h"

namespace Common {

// The uninstaller's error value: one pointer to a shared, reference-counted
// record (Error::ErrorData) holding a 32-bit code (module number in the high
// 16 bits), the LineTag of the place that made it, an optional reason (the
// next record of a chain from the outermost failure down to its cause) and a
// kind, a table of callbacks that gives the record its text and named
// fields. A null record is success. Returned and thrown by value; copying
// shares the record, which is never changed once shared.
//
// Thread safety: values sharing a record may live on different threads
// (counts change atomically). One value must not be changed on one thread
// while another thread uses it.
//
// Defining a kind of one's own: see core/ErrorKind.h.
class Error {
 public:
  struct ErrorData;
  struct ErrorMetaclass;

  // The all-zero tag, the tag of a success.
  static const LineTag SuccessTag;

  // Success.
  constexpr Error() noexcept = default;
  // Code 0 gives success without allocating; otherwise a record without text.
  Error(LineTag tag, unsigned code);
  // Code 0 gives success; otherwise a record whose text is the 8-bit text
  // (null: empty). A text of the loaded message file is referenced, any
  // other text is copied into the record.
  Error(LineTag tag, unsigned code, const char* text);
  // The same with a UTF-16 text.
  Error(LineTag tag, unsigned code, const unsigned short* text);
  // Takes over a record that already counts this value's reference (as
  // made by a kind's constructor, core/ErrorKind.h); null gives success.
  explicit Error(ErrorData* record) noexcept : data_(record) {}

  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  ~Error();

  // Does nothing; the value's one virtual operation.
  virtual void DummyVirtualMethod();

  // Sets a new PlatformError (code 0xFFF1, field "code" = errnum, text from
  // the system) made with tag as this error's reason; on a success the
  // value becomes that PlatformError. Other values sharing the record keep
  // their old reason. Returns *this.
  Error& AddPosixError(LineTag tag, int errnum);
  // The same with a tag that names the function AddPosixError.
  Error& AddPosixError(int errnum);
  // Sets reason as this error's reason, the same way. A success as the
  // reason removes the reason of an unshared record and leaves a success
  // unchanged. When memory runs out for a copy of a shared record, nothing
  // changes.
  Error& AddReason(const Error& reason);

  // Empties s; for the kinds' text callbacks.
  static void ClearString(String& s);

  bool IsSuccess() const { return data_ == nullptr; }
  // 0 for success.
  unsigned GetCode() const;
  // SuccessTag for success.
  LineTag GetLineTag() const;
  // The next error of the chain; success when there is none.
  Error GetReason() const;
  // The error's text; empty for success.
  void GetText(String& out) const;
  // Named fields through the kind; every kind answers "$module". Success has
  // no fields: 0, null, null and "". Returned texts live as long as the record.
  std::uint64_t GetNumber(const char* field) const;
  const char* GetAString(const char* field) const;
  const unsigned short* GetWString(const char* field) const;
  const char* GetFieldList() const;

  // The record, null for success; for kinds and renderers.
  const ErrorData* GetData() const { return data_; }

 private:
  ErrorData* data_ = nullptr;
};

// The process-wide success value.
extern const Error Success;

constexpr unsigned GetModuleCode(unsigned code) { return code >> 16; }
constexpr unsigned GetErrorCode(unsigned code) { return code & 0xFFFF; }

}  // namespace Common
