// An RSA key of the key set as an OpenSSL public key.
//
// OpenSSL 3 deprecates the bare RSA object, so GetRSAPtr hands out an
// EVP_PKEY with one owner in its place. Read-only after construction.
#pragma once

#include "agentcore/JWK.h"

#include <memory>
#include <string>

#include <openssl/types.h>

namespace Quorix {

struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

class JWK_RSA {
public:
    // Throws std::logic_error "JWK is not an RSA key" unless the key's kty is exactly "RSA".
    explicit JWK_RSA(std::shared_ptr<const JWK> key);

    std::string Modulus() const { return key_->Get("n"); }
    std::string PublicExp() const { return key_->Get("e"); }

    // Public key with modulus n and exponent e (base64url, big-endian; empty
    // reads as zero). The caller owns the result. Throws std::runtime_error
    // with OpenSSL's error text when OpenSSL refuses the numbers.
    EvpPkeyPtr GetRSAPtr() const;

    // PEM text of the SubjectPublicKeyInfo form ("BEGIN PUBLIC KEY").
    // Throws std::runtime_error with OpenSSL's error text on failure.
    std::string ToPublicPEM() const;

private:
    std::shared_ptr<const JWK> key_;
};

}  // namespace Quorix
