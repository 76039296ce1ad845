// Base64 helpers of the agent-core client library.
//
// Encode writes RFC 4648 Base64 (standard alphabet, "=" padding). Decode and
// UrlDecode are lenient: they stop at the first character outside their
// alphabet and return what was decoded up to there, never failing. Stateless;
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Quorix::Internals {

class Base64 {
public:
    // Base64 text of `size` bytes at `data`; empty input gives "".
    static std::string Encode(const void* data, std::size_t size);

    // Standard alphabet. Decoding ends at the first "=" or foreign character.
    // Returns an owned buffer and the number of decoded bytes in it.
    static std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t> Decode(const std::string& text);

    // base64url without padding. Ends at the first foreign character ("=",
    // "+", "/", white space included); bits that do not fill a byte are dropped.
    static std::vector<std::uint8_t> UrlDecode(const std::string& text);
};

}  // namespace Quorix::Internals
