// RS256 verification of bearer tokens against the agent core's key set.
//
// Verify tries the keys in set order and accepts the token as soon as one
// RSA key verifies, in this order: the header's "alg" is "RS256", the
// signature over the header and payload as they stand in the token, the time
// claims exp, iat and nbf against the system clock with zero leeway (absent
// claims pass), and the "iss" claim equal to the issuer. No other claim is
// looked at. Every failed attempt leaves one (key, reason) entry; a token
// that does not decode leaves one entry without key.
//
// A verifier keeps its error list between calls, so one verifier serves one
// thread at a time; build one per verification.
#pragma once

#include "agentcore/BearerToken.h"
#include "agentcore/JWK.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Quorix {

class TokenVerifier {
public:
    using Error = std::pair<std::shared_ptr<const JWK>, std::string>;

    TokenVerifier(JWKSet keys, const std::string& issuer);
    ~TokenVerifier();
    TokenVerifier(const TokenVerifier&) = delete;
    TokenVerifier& operator=(const TokenVerifier&) = delete;

    // True when some key verifies the token. Never throws for failures
    // derived from std::exception; they become entries of the error list.
    bool Verify(const std::string& token) const;
    bool Verify(const BearerToken& token) const;

    // The entries of the last Verify, in the order of the attempts.
    std::vector<Error> GetErrors() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Quorix
