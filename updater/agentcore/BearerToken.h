// An OAuth2 bearer token in the form of a JSON Web Token.
//
// Immutable after construction; copies share the decoded form, so a token
// may be read from any number of threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace Quorix {

namespace Internals {
struct DecodedJwt;
}

class BearerToken {
public:
    // Decodes `text`. Throws a std::exception unless the text is three
    // dot-separated base64url parts whose first two are JSON objects.
    explicit BearerToken(const std::string& text);

    // The token text given at construction.
    const std::string& ToString() const;

    // True when the payload has an "exp" claim. Never throws.
    bool HasExpirationTime() const noexcept;

    // The "exp" claim (whole seconds since the epoch) as a system-clock time
    // point. Throws std::bad_cast when the claim is missing or not an integer.
    std::chrono::system_clock::time_point GetExpirationTime() const;

    // True when the header's "alg" claim is the text "RS256", the one
    // algorithm the verifier accepts. Never throws.
    bool NamesRs256() const noexcept;

    // The decoded token, for the verifier.
    const Internals::DecodedJwt& Jwt() const { return *jwt_; }
    const std::shared_ptr<const Internals::DecodedJwt>& SharedJwt() const { return jwt_; }

private:
    std::shared_ptr<const Internals::DecodedJwt> jwt_;
};

}  // namespace Quorix
