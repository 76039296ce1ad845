// The decoded form of a JSON Web Token, shared by BearerToken and the
// verifier. Internal to the agent-core client library (it carries nlohmann
// JSON values); other folders use BearerToken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Quorix::Internals {

struct DecodedJwt {
    std::string token;        // the text as given
    std::string headerPart;   // base64url text of the header, as in the token
    std::string payloadPart;  // base64url text of the payload, as in the token
    nlohmann::json header;    // always a JSON object
    nlohmann::json payload;   // always a JSON object
    std::vector<std::uint8_t> signature;
};

// Splits and decodes `text`. Throws std::runtime_error unless the text is
// three dot-separated base64url parts whose first two are JSON objects.
DecodedJwt DecodeJwt(const std::string& text);

}  // namespace Quorix::Internals
