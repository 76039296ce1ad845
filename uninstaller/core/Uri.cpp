/*
 * Percent-encodes text for URIs. The wide-string entry point goes to UTF-8, the byte encoder
 * copies or escapes one byte at a time, and ToString brings the result back. Bytes below 0x80 are
 * judged by two tables, the refused list before the flag table; higher bytes depend on the encode
 * type alone.
 */
#include "core/Uri.h"

#include "core/MessageTexts.h"
#include "core/StringConversion.h"
#include "core/StringConvertError.h"

namespace UriImpl {

namespace {

struct FlaggedCharacter {
  char character;
  unsigned flag;
};

constexpr FlaggedCharacter kFlagged[] = {
    {'/', Common::URI_ALLOW_SLASH}, {'\\', Common::URI_ALLOW_SLASH},    {'?', Common::URI_ALLOW_QUESTION},
    {':', Common::URI_ALLOW_COLON}, {'&', Common::URI_ALLOW_AMPERSAND}, {'=', Common::URI_ALLOW_EQUALS},
    {'+', Common::URI_ALLOW_PLUS},  {'@', Common::URI_ALLOW_AT},        {'%', Common::URI_ALLOW_PERCENT},
};

// LF and CR are refused so that an encoded value stays on one line.
constexpr char kNeverAllowed[] = " \"#<>[]^`{}\x7f\n\r";

bool IsNeverAllowed(char byte) {
  for (char c : kNeverAllowed) {
    // The loop also visits the literal's terminating zero; skipping it means a NUL byte is not
    // refused.
    if (c != 0 && c == byte) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsAllowedInUri(char byte, unsigned flags) {
  if (IsNeverAllowed(byte)) {
    return false;
  }
  for (const FlaggedCharacter& entry : kFlagged) {
    if (entry.character == byte) {
      return (flags & entry.flag) != 0;
    }
  }
  return true;
}

std::string EncodeSymbols(const std::string& utf8, unsigned flags, Common::URIEncodeType type) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    // Unsigned, so that high bytes compare as 0x80 and above and the shift below gives an index
    // from 0 to 15: 0xE9 becomes "%e9".
    auto byte = static_cast<unsigned char>(c);
    // Without URI_ALLOW_PERCENT a "%" already in the text becomes "%25", so encoding twice escapes
    // twice.
    bool copy = byte >= 0x80 ? type == Common::URI_ENCODE_ASCII_ONLY : IsAllowedInUri(c, flags);
    if (copy) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

Common::String ToString(const std::string& utf8) {
  Common::String out;
  if (!Common::ConvertFromUtf8(out, utf8.c_str(), utf8.size())) {
    throw Common::StringConvertError(COMMON_LINE_TAG("ToString"), Common::kUriStringConvertCode,
                                     GetTextFromMessageFile(TEXT_URI_CANNOT_CONVERT_STRING), utf8.c_str());
  }
  return out;
}

}  // namespace UriImpl

namespace Common {

String EncodeSymbols(const String& text, unsigned flags, URIEncodeType type) {
  std::string utf8;
  ConvertToUtf8(utf8, text.c_str(), text.size());
  return UriImpl::ToString(UriImpl::EncodeSymbols(utf8, flags, type));
}

}  // namespace Common
