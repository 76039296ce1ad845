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
// A verifier keeps its error list and the tokens it remembers between
// calls, so one verifier serves one thread at a time.
#pragma once

#include "agentcore/BearerToken.h"
#include "agentcore/JWK.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/types.h>

namespace Quorix {

// A key set together with the public keys built from its RSA keys. Each
// public key is built at its first use and kept for the life of this object,
// so verifications that share one VerificationKeys build every key once.
// What is kept belongs to one JWK of this set (all of its fields, never its
// kid alone); a new key set is a new VerificationKeys with nothing kept. A
// key that fails to build keeps nothing and is built again at the next use,
// so its failure reads the same every time. Safe to share between threads.
class VerificationKeys {
public:
    explicit VerificationKeys(JWKSet keys);
    ~VerificationKeys();
    VerificationKeys(const VerificationKeys&) = delete;
    VerificationKeys& operator=(const VerificationKeys&) = delete;

    const JWKSet& Keys() const { return keys_; }

    // The public key of the index-th key of Keys() in set order, an RSA key,
    // owned by this object. Throws what building it throws.
    EVP_PKEY* PublicKey(std::size_t index) const;

private:
    struct Slot;
    JWKSet keys_;
    std::unique_ptr<Slot[]> slots_;  // one per key, in set order
};

// A verifier also remembers the last tokens whose signature one of its keys
// verified, by their whole text: the decoded token and which key verified
// it. A token presented again is then neither decoded nor checked with RSA
// a second time: the same text decodes to the same token, and a check of
// the same bytes with the same key gives the same answer. Every other check
// (the algorithm, the time claims against the clock, the issuer, and the
// signature against every other key tried) runs on every use. A verifier's
// keys never change, so what it remembers always belongs to its key set.
class TokenVerifier {
public:
    using Error = std::pair<std::shared_ptr<const JWK>, std::string>;

    // A verifier whose public keys are built for this verifier alone.
    TokenVerifier(JWKSet keys, const std::string& issuer);
    // A verifier that uses, and adds to, the public keys kept by `keys`.
    TokenVerifier(std::shared_ptr<const VerificationKeys> keys, const std::string& issuer);
    ~TokenVerifier();
    TokenVerifier(const TokenVerifier&) = delete;
    TokenVerifier& operator=(const TokenVerifier&) = delete;

    // True when some key verifies the token. Never throws for failures
    // derived from std::exception; they become entries of the error list.
    bool Verify(const std::string& token) const;
    bool Verify(const BearerToken& token) const;

    // The entries of the last Verify, in the order of the attempts.
    std::vector<Error> GetErrors() const;

    // Whether a key verified the signature of this token text before and
    // the token is remembered (for tests). At most kRememberedTokens are
    // kept; a full record starts again empty.
    bool Remembers(const std::string& token) const;
    static constexpr std::size_t kRememberedTokens = 256;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Quorix
