// Percent-encoding of URL texts. Stateless; any thread may call them.
#pragma once

#include <string>

namespace Korvane::Bax::Net {

// Copies ASCII letters, digits and "&-./=?_"; every other byte becomes "%"
// and two uppercase hex digits. A whole URL with its query survives intact.
std::string UrlEncode(const std::string& text);

// Replaces every "%" and the (up to) two characters after it by the byte
// they spell in hex, read like std::stoi(…, 16) reads (leading white space
// and a sign accepted, stops at the first non-hex character). "+" stays "+".
// Throws std::runtime_error("<text> : url encoding is invalid") when a "%"
// is not followed by a readable number.
std::string UrlDecode(const std::string& text);

}  // namespace Korvane::Bax::Net
