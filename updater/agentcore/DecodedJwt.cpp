/*
 * Splits a token at its two dots and decodes each part strictly, throwing on the first one that
 * does not fit. DecodePart does the checking that the lenient Base64::UrlDecode leaves out, and
 * DecodeObject adds JSON parsing for the header and payload; the signature stays raw bytes.
 */
#include "agentcore/DecodedJwt.h"

#include "agentcore/Base64.h"
#include "utils/JsonNesting.h"

#include <stdexcept>

namespace Quorix::Internals {
namespace {

bool IsUrlAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Strict base64url: only the url alphabet, optionally followed by up to two "=".
std::vector<std::uint8_t> DecodePart(std::string part) {
    std::size_t end = part.find_last_not_of('=');
    std::size_t padding = end == std::string::npos ? part.size() : part.size() - end - 1;
    part.resize(part.size() - padding);
    // A remainder of 1 is impossible in Base64, as one character holds 6 bits and fills no byte.
    // UrlDecode would quietly stop at a foreign character, so the whole part is checked
    // beforehand.
    bool valid = padding <= 2 && part.size() % 4 != 1;
    for (char c : part) {
        valid = valid && IsUrlAlphabet(c);
    }
    if (!valid) {
        throw std::runtime_error("token part is not base64url");
    }
    return Base64::UrlDecode(part);
}

nlohmann::json DecodeObject(const std::string& part, const char* what) {
    std::vector<std::uint8_t> bytes = DecodePart(part);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Nesting is checked before the parser sees the text, so input nested too deeply never reaches
    // it.
    if (!Korvane::Bax::Utils::JsonNestingWithin(text)) {
        throw std::runtime_error(std::string("token ") + what + " is not a JSON object");
    }
    // With exceptions off, a syntax error returns a discarded value, which is_object also rejects.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) {
        throw std::runtime_error(std::string("token ") + what + " is not a JSON object");
    }
    return value;
}

}  // namespace

DecodedJwt DecodeJwt(const std::string& text) {
    std::size_t first = text.find('.');
    std::size_t second = first == std::string::npos ? first : text.find('.', first + 1);
    if (second == std::string::npos || text.find('.', second + 1) != std::string::npos) {
        throw std::runtime_error("token is not three dot-separated parts");
    }
    DecodedJwt jwt;
    jwt.token = text;
    jwt.headerPart = text.substr(0, first);
    // In "aa.bbb.cc" the dots are at 2 and 6, so this takes 3 characters from position 3.
    jwt.payloadPart = text.substr(first + 1, second - first - 1);
    jwt.header = DecodeObject(jwt.headerPart, "header");
    jwt.payload = DecodeObject(jwt.payloadPart, "payload");
    jwt.signature = DecodePart(text.substr(second + 1));
    return jwt;
}

}  // namespace Quorix::Internals
