#pragma once
// The root of every file, directory and iterator of the file layer.
//
// Each object keeps one pending error. The outcome of an operation is read
// from it, not from a result code: after a call, or a whole sequence of calls
// on one object, the caller takes it with GetError(). Files and iterators keep
// their first failure and ignore most later calls until it is taken;
// directories record the outcome of their last operation.
//
// One object is used by one thread at a time; objects have no locks.
#include <cstdint>

#include "core/Error.h"

using u16 = unsigned short;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;

struct ioctl_argument;

// Always inherited as a virtual base.
class file_object {
 public:
  file_object() = default;
  file_object(const file_object&) = delete;
  file_object& operator=(const file_object&) = delete;
  virtual ~file_object() = default;
  // A control request (the codes and who answers them: file/ioctl_argument.h).
  // The default stores 0x4000E ("not supported") when no error is pending and
  // otherwise leaves the pending error alone.
  virtual void IOCTL(ioctl_argument& request);

  // Returns the pending error (sharing its record) and resets it to success.
  Common::Error GetError();
  // True while an error with a non-zero code is pending.
  bool HasError() const { return error.GetCode() != 0; }

 protected:
  Common::Error error;  // the pending error
};
