// The error kind of a text that cannot be converted: a UTF-16 text and the
// named 8-bit field "string", the text that failed (field list
// "string,$module").
#pragma once

#include "core/Error.h"

namespace Common {

class StringConvertError : public Error {
 public:
  // Code 0 gives success; otherwise a record holding text and string (each
  // may be null).
  StringConvertError(LineTag tag, unsigned code, const unsigned short* text, const char* string);
};

extern const Error::ErrorMetaclass _ErrorMetaclass_StringConvertError;

// The code of a URI text that is not UTF-8: module 0x26, number 3.
inline constexpr unsigned kUriStringConvertCode = 0x00260003;

}  // namespace Common
