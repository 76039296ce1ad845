// Percent-encoding of texts for URIs. Stateless; any thread may call it.
#pragma once

#include <string>

#include "core/String.h"

namespace Common {

// Groups of reserved characters that pass unencoded when their bit is set.
enum URIEncodeFlags : unsigned {
  URI_ALLOW_SLASH = 0x01,  // "/" and the backslash
  URI_ALLOW_QUESTION = 0x02,
  URI_ALLOW_COLON = 0x04,
  URI_ALLOW_AMPERSAND = 0x08,
  URI_ALLOW_EQUALS = 0x10,
  URI_ALLOW_PLUS = 0x20,
  URI_ALLOW_AT = 0x40,
  URI_ALLOW_PERCENT = 0x80,
};

// 0 lets the bytes 0x80 to 0xFF (UTF-8 of non-ASCII characters) through;
// any other value encodes them.
enum URIEncodeType : unsigned {
  URI_ENCODE_ASCII_ONLY = 0,
  URI_ENCODE_ALL = 1,
};

// text as UTF-8, each byte that may not appear as it is written as "%" and
// two lower-case hexadecimal digits, turned back into UTF-16. Line feed and
// carriage return are always encoded, so a value never splits a line of a
// request body. Throws a StringConvertError (0x260003) when the encoded text
// is not UTF-8, which a well-formed UTF-16 text never causes.
String EncodeSymbols(const String& text, unsigned flags, URIEncodeType type);

}  // namespace Common

namespace UriImpl {

// The byte-level encoder behind Common::EncodeSymbols.
std::string EncodeSymbols(const std::string& utf8, unsigned flags, Common::URIEncodeType type);

// Whether an ASCII byte passes unencoded under flags: other control bytes
// (tab included) and unreserved characters do; space, '"', '#', '<', '>',
// '[', ']', '^', '`', '{', '}', DEL, LF and CR never do; the reserved
// characters of the flag table do when their bit is set.
bool IsAllowedInUri(char byte, unsigned flags);

// UTF-8 to UTF-16; throws a StringConvertError naming the text on failure.
Common::String ToString(const std::string& utf8);

}  // namespace UriImpl
