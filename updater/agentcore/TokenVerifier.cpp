#include "agentcore/TokenVerifier.h"

#include "agentcore/DecodedJwt.h"
#include "agentcore/JWK_RSA.h"
#include "agentcore/OpenSslError.h"

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace Quorix {
namespace {

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

EvpPkeyPtr ReadPublicPem(const std::string& pem) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EvpPkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        throw std::runtime_error(Internals::TakeOpenSslError("cannot read PEM public key"));
    }
    return key;
}

// RSASSA-PKCS1-v1_5 with SHA-256 over "<header>.<payload>" as in the token.
void CheckSignature(const Internals::DecodedJwt& jwt, EVP_PKEY* key) {
    const std::string signed_text = jwt.headerPart + "." + jwt.payloadPart;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> context(EVP_MD_CTX_new());
    int verified = -1;
    if (context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1) {
        verified = EVP_DigestVerify(context.get(), jwt.signature.data(), jwt.signature.size(),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size());
    }
    ERR_clear_error();
    if (verified != 1) {
        throw std::runtime_error("signature verification failed");
    }
}

// Whole seconds of a time claim; integers beyond int64 saturate.
std::int64_t ClaimSeconds(const nlohmann::json& claim, const char* name) {
    if (!claim.is_number_integer()) {
        throw std::runtime_error(std::string(name) + " claim is not an integer");
    }
    if (claim.is_number_unsigned() &&
        claim.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return claim.get<std::int64_t>();
}

void CheckTimes(const nlohmann::json& payload) {
    using namespace std::chrono;
    const auto now = system_clock::now().time_since_epoch();
    const std::int64_t nowSeconds = duration_cast<seconds>(now).count();
    const bool pastWholeSecond = now > duration_cast<system_clock::duration>(seconds(nowSeconds));
    if (auto it = payload.find("exp"); it != payload.end()) {
        std::int64_t exp = ClaimSeconds(*it, "exp");
        if (nowSeconds > exp || (nowSeconds == exp && pastWholeSecond)) {
            throw std::runtime_error("token expired");
        }
    }
    if (auto it = payload.find("iat"); it != payload.end()) {
        if (nowSeconds < ClaimSeconds(*it, "iat")) {
            throw std::runtime_error("token issued in the future");
        }
    }
    if (auto it = payload.find("nbf"); it != payload.end()) {
        if (nowSeconds < ClaimSeconds(*it, "nbf")) {
            throw std::runtime_error("token not yet valid");
        }
    }
}

void CheckIssuer(const nlohmann::json& payload, const std::string& issuer) {
    auto it = payload.find("iss");
    if (it == payload.end()) {
        throw std::runtime_error("issuer missing");
    }
    if (!it->is_string() || it->get_ref<const std::string&>() != issuer) {
        throw std::runtime_error("issuer does not match");
    }
}

}  // namespace

struct TokenVerifier::Impl {
    JWKSet keys;
    std::string issuer;
    std::vector<Error> errors;

    // One attempt with one key; throws the reason on failure.
    void Attempt(const Internals::DecodedJwt& jwt, const std::shared_ptr<const JWK>& key) const {
        if (key->Kty() != "RSA") {
            throw std::logic_error("Unsupported key algorithm family: " + key->Kty());
        }
        EvpPkeyPtr publicKey = ReadPublicPem(JWK_RSA(key).ToPublicPEM());
        auto alg = jwt.header.find("alg");
        if (alg == jwt.header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "RS256") {
            throw std::runtime_error("wrong algorithm");
        }
        CheckSignature(jwt, publicKey.get());
        CheckTimes(jwt.payload);
        CheckIssuer(jwt.payload, issuer);
    }
};

TokenVerifier::TokenVerifier(JWKSet keys, const std::string& issuer)
    : impl_(std::make_unique<Impl>(Impl{std::move(keys), issuer, {}})) {}

TokenVerifier::~TokenVerifier() = default;

bool TokenVerifier::Verify(const std::string& token) const {
    std::optional<BearerToken> decoded;
    try {
        decoded.emplace(token);
    } catch (const std::exception& e) {
        impl_->errors.clear();
        impl_->errors.emplace_back(nullptr, e.what());
        return false;
    }
    return Verify(*decoded);
}

bool TokenVerifier::Verify(const BearerToken& token) const {
    impl_->errors.clear();
    for (const auto& key : impl_->keys) {
        try {
            impl_->Attempt(token.Jwt(), key);
            return true;
        } catch (const std::exception& e) {
            impl_->errors.emplace_back(key, e.what());
        }
    }
    return false;
}

std::vector<TokenVerifier::Error> TokenVerifier::GetErrors() const { return impl_->errors; }

}  // namespace Quorix
