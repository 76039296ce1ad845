// An RS256 signing key of the stand-in agent core, and the helpers that turn
// claims into signed JSON Web Tokens. Used by the stand-in and by tests that
// need tokens of their own making.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace AgentCoreStandin {

// base64url without padding.
std::string Base64UrlEncode(std::string_view bytes);

class RsaKey {
public:
    // A new key pair; throws std::runtime_error when OpenSSL fails.
    static std::shared_ptr<RsaKey> Generate(unsigned bits = 2048);
    ~RsaKey();
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    std::string ModulusB64() const;   // "n", base64url
    std::string ExponentB64() const;  // "e", base64url
    std::string PublicPem() const;    // SubjectPublicKeyInfo PEM

    // RSASSA-PKCS1-v1_5 with SHA-256 over `input`: the raw signature bytes.
    std::string Sign(std::string_view input) const;

    // The key as a member of a JSON Web Key Set.
    nlohmann::json Jwk(const std::string& kid) const;

private:
    struct Handle;
    explicit RsaKey(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

// "<b64(header)>.<b64(payload)>.<b64(RS256 signature)>"; header and payload
// are written compactly as given.
std::string SignJwt(const nlohmann::json& header, const nlohmann::json& payload, const RsaKey& key);

// Joins already encoded parts with an RS256 signature over the first two.
std::string SignJwtParts(const std::string& headerPart, const std::string& payloadPart, const RsaKey& key);

}  // namespace AgentCoreStandin
